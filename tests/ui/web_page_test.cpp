// The web view running its pages: the DOM scripts see, the order of scripts and events, where a
// page's navigations go (and with which navigation type), timers on the virtual clock, evaluated
// statements, pages that run away (stopped, logged, the app going on), and pages and scripts
// served over http with the app's cookies.
#include "platform/network/HTTPCookie.h"
#include "tests/ui/web_fixture.h"

// The tests drive the fixture's one web view through load, eval, tapElement or loadRequest, then
// compare what the page, the recorder, the captured log or the loopback server holds afterwards.
// Loads and navigations progress on the main loop, so a test lets it run, with settle, turn or
// runUntil, before looking at their outcome, while eval answers at once. The view, recorder and
// folder are new for each test, but page limits, clock, alert records, cookie jar and fetch server
// belong to the process. The fixture resets the first three around each test; a test that touches
// the jar or the fetch server has to undo that itself.
TEST_F(WebPage, DocumentOperationsAsScriptsSeeThem) {
    // The body goes into a page titled T, and the statement's result is compared as text, so a
    // boolean is expected as "true" and null joined to a string as "null".
    struct Case {
        const char* body;
        const char* statement;
        const char* expected;
    } cases[] = {
        {"<p id=a>Hi <b>there</b></p>", "document.getElementById('a').textContent", "Hi there"},
        {"<p id=a>Hi <b>there</b></p>", "document.getElementById('a').innerHTML", "Hi <b>there</b>"},
        {"<p id=a>Hi</p>",
         "var a = document.getElementById('a'); a.innerHTML = '<i>x</i> &amp; y'; a.textContent + '|' + a.innerHTML",
         "x & y|<i>x</i> &amp; y"},
        {"<p id=a>Hi</p>", "var a = document.getElementById('a'); a.textContent = '<b>'; a.innerHTML", "&lt;b&gt;"},
        {"", "var d = document.createElement('div'); d.id = 'n'; d.appendChild(document.createTextNode('new'));"
             "document.body.appendChild(d); document.getElementById('n').textContent + d.parentNode.tagName",
         "newBODY"},
        {"<p id=a>x</p>", "var a = document.getElementById('a'); a.parentNode.removeChild(a) === a && "
                          "document.getElementById('a') === null",
         "true"},
        {"<a id=l href='x.html'>l</a>",
         "var l = document.getElementById('l'); l.setAttribute('data-k', 'v'); l.removeAttribute('id');"
         "l.getAttribute('href') + l.getAttribute('DATA-K') + l.getAttribute('id')",
         "x.htmlvnull"},
        {"<ul><li>1</li><li>2</li></ul>",
         "document.getElementsByTagName('li').length + ':' + document.getElementsByTagName('LI')[1].textContent",
         "2:2"},
        {"<div id=c>a<b>b</b>c</div>",
         "var c = document.getElementById('c').childNodes; c.length + c[0].nodeValue + c[1].tagName + c[1].nodeType",
         "3aB1"},
        {"<p>x</p>", "document.documentElement.tagName + document.body.tagName + document.readyState", "HTMLBODYcomplete"},
        {"<p id=s style='color: red; font-size: 2px'>s</p>",
         "var s = document.getElementById('s').style; s.color + s.fontSize + (s === document.getElementById('s').style)",
         "red2pxtrue"},
        {"<p id=a>x</p>", "document.getElementById('a') === document.getElementsByTagName('p')[0]", "true"},
        {"<p>x</p>", "try { document.body.appendChild(document.documentElement); 'no' } catch (e) { e.message }",
         "HierarchyRequestError: the node cannot be inserted here"},
        {"<p id=u>caf&eacute; \xe2\x98\x95</p>", "document.getElementById('u').textContent", "café ☕"},
        {"", "document.title = 'Made'; document.title + document.getElementsByTagName('title').length", "Made1"},
        {"", "document.createElement('DIV').tagName", "DIV"},
        {"<p id=a>x</p>", "document.getElementById('a').getElementsByTagName('*').length", "0"},
        {"", "location.href.indexOf('file://') + ':' + location.protocol + (location.pathname.slice(-9))",
         "0:file:page.html"},
        {"", "navigator.userAgent.length > 0 && window === this && window.document === document", "true"},
    };
    // Each case loads its own page, because many statements change the document and would
    // otherwise alter what the next case sees.
    for (const auto& c : cases) {
        // The head already holds one title element, so the case that sets document.title must
        // change that one: a second element would make its answer "Made2" instead of "Made1".
        ASSERT_TRUE(load(std::string("<html><head><title>T</title></head><body>") + c.body + "</body></html>"));
        EXPECT_EQ(eval(c.statement), c.expected) << c.statement;
    }
    // The page's text as its script left it, in the view's tree.
    ASSERT_TRUE(load("<title>Before</title><p id=p>old</p><script>document.getElementById('p').textContent = 'new';"
                     "document.title = 'After';</script>"));
    // From here the results are read through the view rather than by a script, which shows that
    // changes made while the page was loading reach the tree the view itself uses.
    EXPECT_EQ(web->pageTitle(), "After");
    EXPECT_EQ(web->pageText(), "new");
    EXPECT_NE(web->treeText().find("title=\"After\" text=\"new\""), std::string::npos) << web->treeText();
    eval("document.getElementById('p').style.display = 'none'");
    // The paragraph is still in the document, but pageText leaves out what display none hides.
    EXPECT_EQ(web->pageText(), "");
}

// The page gathers its own trace in the array named order, which the first inline script creates;
// the later scripts and both event handlers push to it, so the joined array is the order in which
// they ran.
TEST_F(WebPage, ScriptsRunInDocumentOrderThenTheLoadEvents) {
    // Serves one script over http to a page that came from a file, so the order has to hold across
    // a local script and one that arrives from a connection.
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        if (r.target == "/two.js") return HTTPServerReply::ok("order.push('two.js');", {{"Content-Type", "text/javascript"}});
        return HTTPServerReply::status_(404, "Not Found");
    });
    // Must be written before the load, since the page asks for it while it is being parsed.
    write("one.js", "order.push('one.js');");
    std::string order;
    // Reads the trace inside the finish call, not after load returns, so a finish reported before
    // the load events would lack the last entries.
    recorder->onFinish = [&](WebView& w) { order = w.stringByEvaluatingJavaScriptFromString("order.join()"); };
    // Has to exist before the load, because the script errors checked below are logged during it.
    foundation::LogCapture captured;
    ASSERT_TRUE(load("<html><head><title>Order</title><script>\n"
                     "var order = ['inline 1'];\n"
                     "document.addEventListener('DOMContentLoaded', function () { order.push('DOMContentLoaded ' + "
                     "document.readyState); });\n"
                     "window.onload = function () { order.push('onload ' + document.readyState); };\n"
                     "window.addEventListener('load', function () { order.push('load listener'); });\n"
                     "</script>\n"
                     "<script src='one.js'></script>\n"
                     "<script>order.push('inline 2');</script>\n"
                     "<script src='" + server.url("/two.js") + "'></script>\n"
                     "<script src='missing.js'></script>\n"
                     "<script type='text/template'>order.push('never');</script>\n"
                     "<script>order.push('inline 3 ' + document.readyState);\nthrow new Error('oops');</script>\n"
                     "<script>order.push('after error');</script>\n"
                     "</head><body></body></html>"));
    // The missing script and the text/template one leave no entry and hold nothing up. The
    // throwing script keeps what it pushed before its error, and the next script still runs. The
    // onload handler comes before the load listener because it was set first.
    EXPECT_EQ(order, "inline 1,one.js,inline 2,two.js,inline 3 loading,after error,DOMContentLoaded interactive,"
                     "onload complete,load listener");
    // Only the page itself is put to the delegate: the script files it pulls in cause no further
    // "ask" entries.
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"ask " + file("page.html"), "start", "finish"}));
    // The throw is on the second line of its own script but the thirteenth of the page, so the
    // logged number counts from the start of the script.
    EXPECT_TRUE(captured.contains("line 2")) << captured.text();
    EXPECT_TRUE(captured.contains("oops")) << captured.text();
    EXPECT_TRUE(captured.contains("missing.js")) << captured.text();
}

// Every way a page asks to go elsewhere reaches the delegate on the next turn, with its type; a
// refused one leaves the page as it was.
TEST_F(WebPage, NavigationFromThePageIsAskedOfTheDelegate) {
    // The marker variable lives only as long as this page does, so reading it later shows whether
    // a refused navigation left the page and its script state in place.
    ASSERT_TRUE(load("<script>var marker = 1;</script>"
                     "<a id=link href='next.html'><span id=inner>next</span></a>"
                     "<a id=cancelled href='no.html' onclick='return false'>no</a>"
                     "<a id=listened href='no2.html'>no</a>"
                     "<script>document.getElementById('listened').addEventListener('click', function (e) {"
                     "  e.preventDefault(); });</script>"
                     "<form id=f action='submit.html?old=1' method=get><input name=q value='a b'>"
                     "<input type=checkbox name=c value=1 checked><input type=checkbox name=d value=2>"
                     "<textarea name=t>x&amp;y</textarea><button id=go>Go</button></form>"
                     "<form action='http://127.0.0.1:1/post' method=post><input name=x value='y&amp;z'>"
                     "<input id=send type=submit name=s value=Send></form>"
                     "<form id=stopped action='never.html' onsubmit='return false'><button id=nogo>No</button></form>"));
    // Set only after the page has loaded, since the load itself is asked of the delegate too and
    // would be refused.
    recorder->allow = [](const WebRequest&) { return false; };
    // An empty url means that the act must cause no request at all; the type of such a case is
    // then never compared.
    struct Case {
        std::function<void()> act;
        std::string url;
        WebViewNavigationType type;
    } cases[] = {
        {[&] { eval("location.href = 'a.html'"); }, file("a.html"), WebViewNavigationType::Other},
        {[&] { eval("window.location = 'b.html'"); }, file("b.html"), WebViewNavigationType::Other},
        {[&] { eval("document.location = 'c.html'"); }, file("c.html"), WebViewNavigationType::Other},
        {[&] { eval("location.assign('d.html')"); }, file("d.html"), WebViewNavigationType::Other},
        {[&] { eval("location.replace('gap://Notification.alert/x')"); }, "gap://Notification.alert/x",
         WebViewNavigationType::Other},
        {[&] { EXPECT_TRUE(web->tapElement("inner")); }, file("next.html"), WebViewNavigationType::LinkClicked},
        {[&] { eval("document.getElementById('link').click()"); }, file("next.html"), WebViewNavigationType::LinkClicked},
        {[&] { EXPECT_TRUE(web->tapElement("cancelled")); }, "", WebViewNavigationType::Other},
        {[&] { EXPECT_TRUE(web->tapElement("listened")); }, "", WebViewNavigationType::Other},
        {[&] { EXPECT_TRUE(web->tapElement("go")); }, file("submit.html") + "?q=a+b&c=1&t=x%26y",
         WebViewNavigationType::FormSubmitted},
        {[&] { EXPECT_TRUE(web->tapElement("send")); }, "http://127.0.0.1:1/post", WebViewNavigationType::FormSubmitted},
        {[&] { EXPECT_TRUE(web->tapElement("nogo")); }, "", WebViewNavigationType::Other},
        {[&] { eval("document.getElementById('f').submit()"); }, file("submit.html") + "?q=a+b&c=1&t=x%26y",
         WebViewNavigationType::FormSubmitted},
        {[&] { eval("location.href = 'gap://One.a'; location.href = 'gap://Two.b'"); }, "gap://Two.b",
         WebViewNavigationType::Other},
    };
    for (const auto& c : cases) {
        recorder->asked.clear();
        c.act();
        // The act may only queue the navigation. A delegate called from inside the script would be
        // recorded here, before the loop has turned.
        EXPECT_TRUE(recorder->asked.empty()) << c.url << ": asked before the script's turn ended";
        turn();
        if (c.url.empty()) {
            // The message after << is evaluated only when the check fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(recorder->asked.empty()) << recorder->asked.front().first.url;
        } else {
            ASSERT_EQ(recorder->asked.size(), 1u) << c.url;
            // For the get form the fields replace the action's own query, so old=1 is gone. The
            // unchecked box d and the nameless button are left out, the space in "a b" becomes a
            // plus, and the textarea's x&amp;y is read as x&y and then sent as x%26y.
            EXPECT_EQ(recorder->asked[0].first.url, c.url);
            EXPECT_EQ(recorder->asked[0].second, c.type) << c.url;
        }
        EXPECT_FALSE(web->isLoading()) << c.url;
        EXPECT_EQ(eval("marker"), "1") << c.url << ": the page stays";
    }
    // The posted form carries its fields in the body.
    recorder->asked.clear();
    // Sent a second time because the loop above compared only url and type. The delegate still
    // refuses, so the request is recorded without being loaded.
    web->tapElement("send");
    turn();
    ASSERT_EQ(recorder->asked.size(), 1u);
    EXPECT_EQ(recorder->asked[0].first.method, "POST");
    // The value y&amp;z is parsed to y&z, and its ampersand is then escaped as %26 so that it
    // cannot be taken for a field separator. The tapped submit button adds its own s=Send.
    EXPECT_EQ(foundation::stringFromData(recorder->asked[0].first.body), "x=y%26z&s=Send");
    EXPECT_EQ(recorder->asked[0].first.headers.at("Content-Type"), "application/x-www-form-urlencoded");
    // A javascript: link runs in the page and is never a load.
    recorder->asked.clear();
    // The escapes are decoded before the script runs: marker%20=%202 becomes marker = 2. The
    // delegate still refuses everything, so the change below also shows that it was not consulted.
    eval("location.href = 'javascript:marker%20=%202'");
    turn();
    EXPECT_TRUE(recorder->asked.empty());
    EXPECT_EQ(eval("marker"), "2");
}

// An accepted navigation loads in place: the old page's unload handlers run before the new page's
// scripts, and the new page is in the history.
TEST_F(WebPage, AcceptedNavigationUnloadsThePageFirst) {
    // The alert carries the document's title, so each message tells which page was current when it
    // was raised.
    write("next.html", "<title>Second</title><script>alert('hello from ' + document.title);</script><p>second</p>");
    ASSERT_TRUE(load("<title>First</title><script>window.onunload = function () { alert('bye from ' + "
                     "document.title); };</script><p>first</p>"));
    eval("location.href = 'next.html'");
    // Waits for the new title as well as the end of loading. The navigation is only queued by the
    // statement, so settle alone could return while the first page is still showing and nothing
    // has begun to load.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return web->pageTitle() == "Second" && !web->isLoading(); }, 10));
    turn();
    std::vector<std::string> messages;
    for (const auto& alert : AlertView::shownAlerts()) messages.push_back(alert->message());
    // The unload handler still reads "First", so it ran while the old document was in place and
    // not after the new one had taken over.
    EXPECT_EQ(messages, (std::vector<std::string>{"bye from First", "hello from Second"}));
    EXPECT_EQ(web->pageText(), "second");
    EXPECT_EQ(web->request().url, file("next.html"));
    EXPECT_TRUE(web->canGoBack());
    // Going back is a load of its own, so it has to settle before the text is read.
    web->goBack();
    ASSERT_TRUE(settle());
    EXPECT_EQ(web->pageText(), "first");
}

TEST_F(WebPage, TimersRunOnTheMainLoopsClock) {
    // Switched before the load so that the page's timers are set against the virtual clock from
    // the start and fire only when advance moves it.
    foundation::Clock::useVirtual(foundation::Date{1000});
    ASSERT_TRUE(load("<script>var fired = [];"
                     "setTimeout(function () { fired.push('t1'); }, 1000);"
                     "var never = setTimeout(function () { fired.push('never'); }, 500); clearTimeout(never);"
                     "var n = 0; var iv = setInterval(function () { fired.push('i' + (++n));"
                     "  if (n == 3) clearInterval(iv); }, 300);"
                     "setTimeout(\"fired.push('string')\", 2000);"
                     "setTimeout(function (a, b) { fired.push(a + b); }, 1500, 'x', 'y');</script>"));
    EXPECT_EQ(eval("fired.join()"), "");
    // At 0.25 s nothing is due yet: the earliest timer left is the interval at 0.3 s, the one set
    // for 0.5 s having been cleared at once.
    advance(0.25);
    EXPECT_EQ(eval("fired.join()"), "");
    advance(3);
    // By 3.25 s the interval has fired at 0.3, 0.6 and 0.9 s and cleared itself on the third, then
    // come t1 at 1 s, the callback given x and y as arguments at 1.5 s, and the timer given as
    // source text at 2 s.
    EXPECT_EQ(eval("fired.join()"), "i1,i2,i3,t1,xy,string");
    // A page left takes its timers with it.
    eval("setInterval(function () { alert('old page'); }, 100)");
    ASSERT_TRUE(load("<p>next</p>", "next.html"));
    // One second covers about ten periods of the old page's interval, so a timer that outlived its
    // page would show an alert.
    advance(1);
    EXPECT_TRUE(AlertView::shownAlerts().empty());
}

// The answer is always a string, and an empty one stands for several outcomes: undefined, null, a
// thrown error, a statement that does not parse, a declaration without a value, and a result whose
// toString throws. A caller cannot tell these apart from the answer alone.
TEST_F(WebPage, EvaluatedStatementsAnswerTheirResultAsText) {
    ASSERT_TRUE(load("<title>Values</title><script>var v = 5;</script>"));
    struct Case {
        const char* statement;
        const char* expected;
    } cases[] = {
        {"1 + 2", "3"},
        {"'a' + 'b'", "ab"},
        {"JSON.stringify({a: [1, 'x'], b: null})", "{\"a\":[1,\"x\"],\"b\":null}"},
        {"undefined", ""},
        {"null", ""},
        {"throw new Error('no')", ""},
        {"(", ""},
        {"var w = 6", ""},
        {"v * w", "30"},
        {"true", "true"},
        {"({})", "[object Object]"},
        {"1 / 4", "0.25"},
        {"document.title", "Values"},
        {"({ toString: function () { throw 1; } })", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.statement), c.expected) << c.statement;
    // Every statement handed to the view is recorded, including the one that does not parse, while
    // the script in the loaded page is not counted.
    EXPECT_EQ(web->evaluatedScripts().size(), std::size(cases));
    // A test's answer overrides the page's; the statement still runs.
    web->setScriptAnswer("v = 7", "answered");
    EXPECT_EQ(eval("v = 7"), "answered");
    // Reads 7 rather than 5, so the assignment took effect although its answer was replaced. This
    // statement has no set answer and gets the page's own.
    EXPECT_EQ(eval("v"), "7");
}

// A page that would hang or exhaust the app is stopped at its limit, logged with its URL and left
// inert, in whatever entry it runs away; the view and the app go on.
TEST_F(WebPage, RunawayPagesAreStoppedAndTheAppGoesOn) {
    // The limits are set for all views through a static call, so they would reach later tests if
    // TearDown did not put the defaults back. Here they are small, 0.2 s and 8 MiB, to keep each
    // runaway short.
    web::PageLimits limits;
    limits.secondsPerEntry = 0.2;
    limits.memoryBytes = 8u << 20;
    WebView::setPageLimits(limits);
    // Made by one script, run by the next (each entry has its own deadline).
    const std::string hostileRegExp =
        "var a = []; for (var i = 0; i < 8000; i++) a.push(String.fromCharCode(0x4e00 + 2 * i));"
        "var re = new RegExp('[' + a.join('') + 'a]*b'), text = new Array(20001).join('a');</script>"
        "<script>re.test(text);";
    // A null then means that the page runs away while loading; otherwise then is the tap, timer or
    // statement that sets it off once the load has ended. The text in logged tells which limit
    // must have stopped it, so a memory case that ran into the time limit would fail.
    struct Case {
        std::string html;
        std::function<void(WebPage&)> then;
        const char* logged;
        // A page meant to run out of memory gets time enough on a busy machine to do so.
        double secondsPerEntry = 0.2;
    } cases[] = {
        {"<script>while (true) {}</script>", nullptr, "time limit"},
        {"<script>for (;;) { try { for (;;) {} } catch (e) {} }</script>", nullptr, "time limit"},
        {"<script>var s = 'x'; for (var i = 0; i < 30; i++) s += s;</script>", nullptr, "out of memory", 30},
        {"<script>var t = 'x'; for (var i = 0; i < 21; i++) t += t;</script>"
         "<script>for (;;) document.body.appendChild(document.createTextNode(t));</script>",
         nullptr, "out of memory", 30},
        {"<script>" + hostileRegExp + "</script>", nullptr, "time limit"},
        {"<script>Array.prototype.indexOf.call({ length: 2147483647 }, 1);</script>", nullptr, "time limit"},
        {"<button id=b onclick='for (;;) {}'>b</button>", [](WebPage& t) { t.web->tapElement("b"); }, "time limit"},
        {"<script>setInterval(function () { for (;;) {} }, 100);</script>",
         [](WebPage& t) {
             // Starts the virtual clock at the present moment, so the interval set under the real
             // clock stays due about 0.1 s ahead and the 0.2 s advance reaches it.
             foundation::Clock::useVirtual(foundation::Clock::now());
             t.advance(0.2);
         },
         "time limit"},
        {"<p>x</p>", [](WebPage& t) { t.eval("for (;;) {}"); }, "time limit"},
    };
    for (const auto& c : cases) {
        // The two memory cases raise the time to 30 s. One doubles a string towards 2^30
        // characters; the other keeps appending text nodes of 2^21 characters, so text held by the
        // document has to count against the limit too.
        limits.secondsPerEntry = c.secondsPerEntry;
        WebView::setPageLimits(limits);
        // A new capture for each case, so a message logged for an earlier page cannot satisfy the
        // checks for this one.
        foundation::LogCapture captured;
        ASSERT_TRUE(load("<title>Runaway</title>" + c.html));
        if (c.then) c.then(*this);
        // This holds for the script that catches everything in an endless loop as well: the stop
        // is not an exception that a page can swallow to carry on.
        EXPECT_TRUE(web->isPageStopped()) << c.html;
        EXPECT_TRUE(captured.contains(file("page.html") + ": the page was stopped")) << c.html << captured.text();
        EXPECT_TRUE(captured.contains(c.logged)) << c.html << captured.text();
        EXPECT_EQ(eval("1 + 1"), "") << "inert";
        // In the case whose page has a button b the element is still there, so the refusal comes
        // from the page being stopped; the other pages have no such element.
        EXPECT_FALSE(web->tapElement("b"));
        EXPECT_EQ(web->pageTitle(), "Runaway") << "its document can still be read";
        // Undoes the virtual clock of the interval case, so the next load waits on real time.
        foundation::Clock::useReal();
        // The next page runs as usual.
        ASSERT_TRUE(load("<script>var ok = 40 + 2;</script>", "next.html"));
        // The same view is used again, so being stopped belongs to the page and ends when another
        // one is loaded.
        EXPECT_FALSE(web->isPageStopped());
        EXPECT_EQ(eval("ok"), "42");
    }
    // Deep recursion is the script's own error: logged, and only that script ends.
    WebView::setPageLimits(web::PageLimits{});
    foundation::LogCapture captured;
    // The recursion has no end and the addition after the call keeps every frame alive, so the
    // stack runs out. The second script shows that the page carries on afterwards.
    ASSERT_TRUE(load("<script>function f(n) { return f(n + 1) + 1; } f(0);</script><script>var after = 1;</script>"));
    EXPECT_FALSE(web->isPageStopped());
    EXPECT_TRUE(captured.contains("RangeError")) << captured.text();
    EXPECT_EQ(eval("after"), "1");
}

// An http page and its script come through the platform's connection, with the app's cookies
// going out and coming back into the shared store; the page sees the User-Agent it was fetched
// with.
TEST_F(WebPage, HttpPagesAndScriptsShareTheAppsCookies) {
    // The page's cookie is set by its own reply, and the script it names is then asked of the same
    // server, so the second request can show whether that cookie was already stored.
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        if (r.target == "/page")
            return HTTPServerReply::ok("<title>Remote</title><p id=p>waiting</p><script src='/app.js'></script>",
                                       {{"Content-Type", "text/html; charset=utf-8"},
                                        {"Set-Cookie", "page=1; Path=/"}});
        if (r.target == "/app.js")
            return HTTPServerReply::ok("document.getElementById('p').textContent = 'ran \\u2713';",
                                       {{"Content-Type", "application/javascript"}});
        return HTTPServerReply::status_(404, "Not Found", "<p>nothing here</p>");
    });
    auto url = foundation::URL::parse(server.url("/"));
    auto& jar = network::HTTPCookieStorage::sharedHTTPCookieStorage();
    // Stored before the first load, so that the request for the page itself can carry it.
    jar.setCookies(network::HTTPCookie::cookiesFromSetCookieValue("app=7; Path=/", *url));

    web->loadRequest(WebRequest(server.url("/page")));
    ASSERT_TRUE(settle());
    EXPECT_EQ(recorder->log.back(), "finish");
    EXPECT_EQ(web->pageTitle(), "Remote");
    EXPECT_EQ(web->pageText(), "ran ✓");
    auto requests = server.receivedRequests();
    ASSERT_EQ(requests.size(), 2u);
    // An exact match, so the shared jar must hold no other cookie for this address when the test
    // starts.
    EXPECT_EQ(requests[0].header("Cookie"), "app=7");
    // Only searched for, since app=7 may be sent along with it and the order of the two is not
    // what is tested.
    EXPECT_NE(requests[1].header("Cookie").find("page=1"), std::string::npos) << requests[1].header("Cookie");
    // The script's request is compared with what the page reads from navigator, so the two must
    // come from the same value.
    EXPECT_EQ(requests[1].header("User-Agent"), eval("navigator.userAgent"));
    bool kept = false;
    for (const auto& c : jar.cookiesForURL(*url)) kept = kept || c.name == "page";
    EXPECT_TRUE(kept);

    // A page the server does not have still loads (its error page); a server that is not there fails.
    web->loadRequest(WebRequest(server.url("/missing")));
    ASSERT_TRUE(settle());
    EXPECT_EQ(web->pageText(), "nothing here");
    web->loadRequest(WebRequest(test::refusedURL("/page")));
    // settle waits only for loading to stop, so it is true after a failed load as well; the
    // recorder's last entry tells which it was.
    ASSERT_TRUE(settle());
    // rfind with position 0 tests for a prefix: the load must have failed, whatever its error
    // number.
    EXPECT_EQ(recorder->log.back().rfind("fail ", 0), 0u) << recorder->log.back();
    EXPECT_EQ(web->pageText(), "nothing here") << "the page before stays";
    // The jar outlives the test, and cookies left in it would go out with later requests to the
    // same address.
    jar.removeAll();
}

// A server's redirect is asked of the delegate like any other load; refused, the load is
// interrupted.
TEST_F(WebPage, ServerRedirectsAreAskedOfTheDelegate) {
    LoopbackHTTPServer server([](const HTTPServerRequest& r) {
        if (r.target == "/away") return HTTPServerReply::status_(302, "Found").with("Location", "private:done?x=1");
        if (r.target == "/moved") return HTTPServerReply::status_(302, "Found").with("Location", "/landing");
        return HTTPServerReply::ok("<title>Landed</title>");
    });
    // Refuses the private scheme alone, so both first requests and the redirect to /landing pass
    // and only the last redirect is stopped.
    recorder->allow = [](const WebRequest& r) { return r.scheme() != "private"; };
    web->loadRequest(WebRequest(server.url("/moved")));
    ASSERT_TRUE(settle());
    EXPECT_EQ(web->pageTitle(), "Landed");
    // The view's request is the address it ended at, with the relative /landing resolved against
    // the server, not the /moved that was asked for.
    EXPECT_EQ(web->request().url, server.url("/landing"));
    web->loadRequest(WebRequest(server.url("/away")));
    ASSERT_TRUE(settle());
    // The last question put to the delegate is the redirect's target, which it refuses although it
    // allowed /away itself.
    EXPECT_EQ(recorder->asked.back().first.url, "private:done?x=1");
    EXPECT_EQ(recorder->log.back(), "fail " + std::to_string(kWebKitErrorFrameLoadInterrupted));
}

// Served replies stand in for outside hosts in tests; statements run even with no page loaded.
TEST_F(WebPage, TestServedPagesAndEmptyViews) {
    EXPECT_EQ(eval("typeof document.body"), "object");
    // setServer hands back the server that was set before, which is kept so that it can be
    // restored: the setting is static and the fixture does not reset it.
    auto before = web::Fetch::setServer([](const WebRequest& r) -> std::optional<web::FetchReply> {
        // An empty optional declines the request, so this server answers for example.test
        // addresses only.
        if (r.url.find("example.test") == std::string::npos) return std::nullopt;
        web::FetchReply reply;
        // Only the body is filled in; the reply's defaults are enough for it to load as a page
        // with a title.
        reply.body = "<title>Served</title>";
        return reply;
    });
    web->loadRequest(WebRequest("http://www.example.test/a"));
    ASSERT_TRUE(settle());
    web::Fetch::setServer(before);
    EXPECT_EQ(web->pageTitle(), "Served");
}
