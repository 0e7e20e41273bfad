#pragma once
// Pages whose markup the HTML parser would take far longer than its length to read, and whose
// strings built from the tree would pass a page's cap (its markup read, a form's body): the web
// view's tests load them as module pages and as remote ads, the app's tests in a whole run.

#include <string>
#include <vector>

namespace quillan::test {

struct HostileMarkup {
    const char* what;
    // The page's body, after whatever a test puts before it.
    std::string body;
    // Why the page is stopped, as its log line says.
    const char* reason;
};

inline std::vector<HostileMarkup> hostileMarkupPages() {
    std::string element = "<div";
    for (int i = 0; i < 100000; ++i) element += " a" + std::to_string(i);
    return {
        {"an element of 100,000 attributes in the page's source", element + ">x</div>",
         "an element in its markup has more than 1000 attributes"},
        {"an element of 100,000 attributes set as markup",
         "<div id=d></div><script>var a = []; for (var i = 0; i < 100000; i++) a.push('a' + i);"
         "document.getElementById('d').innerHTML = '<div ' + a.join(' ') + '>x</div>';</script>",
         "an element in its markup has more than 1000 attributes"},
        {"its markup read over 48 MiB of quotes in attributes",
         "<script>var q = '\"'.repeat(8 << 20); for (var i = 0; i < 6; i++)"
         " document.body.appendChild(document.createElement('div')).setAttribute('data-q', q); q = null;</script>"
         "<script>document.body.innerHTML.length;</script>",
         "it ran out of memory"},
        {"a form of a 16 MiB field sent again and again",
         "<form id=f method=post action='http://127.0.0.1:9/'><textarea name=t></textarea></form>"
         "<script>document.querySelector('textarea').textContent = '\"'.repeat(16 << 20);</script>"
         "<script>for (;;) document.getElementById('f').submit();</script>",
         "it kept pushing past its limits (addresses)"},
    };
}

} // namespace quillan::test
