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

// Markup the HTML parser reads without a word to the page's builder, each piece of it costing far more
// than its length: start tags it discards (a second <body>), each of a thousand attributes compared
// pairwise, and end tags of a name not open, each checked against every open element. As the page's
// source and set as markup by its script.
struct SlowMarkup {
    const char* what;
    std::string body;
    // The page's entries: its source read, then each script.
    int entries;
};

inline std::vector<SlowMarkup> slowMarkupPages() {
    // A thousand names of one to three letters, so that the page stays within the 8 MiB a page may be.
    std::string attributes;
    const std::string letters = "abcdefghijklmnopqrstuvwxyz", more = letters + "0123456789";
    for (int i = 0; i < 1000; ++i) {
        attributes += ' ';
        attributes += letters[i % 26];
        if (i >= 26) attributes += more[(i / 26) % 36];
        if (i >= 26 * 36) attributes += more[i / (26 * 36)];
    }
    std::string discarded;
    for (int i = 0; i < 2000; ++i) discarded += "<body" + attributes + ">";
    std::string unmatched;
    for (int i = 0; i < 250; ++i) unmatched += "<div>";
    unmatched.reserve(unmatched.size() + 8000000);
    for (int i = 0; i < 2000000; ++i) unmatched += "</q>";
    const std::string holder = "<div id=d></div>";
    const std::string set = "<script>document.getElementById('d').innerHTML = m;</script>";
    return {
        {"2,000 discarded <body> tags of 1,000 attributes each in the page's source", discarded, 1},
        {"2,000 discarded <body> tags of 1,000 attributes each set as markup",
         holder + "<script>var m = '<body" + attributes + ">'.repeat(2000);</script>" + set, 3},
        {"2 million end tags of names not open under 250 open elements in the page's source", unmatched, 1},
        {"2 million end tags of names not open under 250 open elements set as markup",
         holder + "<script>var m = '<div>'.repeat(250) + '</q>'.repeat(2000000);</script>" + set, 3},
    };
}

} // namespace quillan::test
