// The DOM module and ad pages use, as the page engine speaks it: setters that work (the form sends
// what the page set), class names and lists, innerText, resolved links, selectors, events a page
// makes and sends, typing with its input and change events, window.open and the history reaching
// the delegate; what the engine does not do (layout, styles) throws an error that names it.
#include "tests/ui/web_fixture.h"

#include <string_view>

namespace {

using WebDOM = WebPage;

} // namespace

// Form controls set by script: the form submits what the page set.
TEST_F(WebDOM, SettersWorkAndTheFormSendsWhatThePageSet) {
    ASSERT_TRUE(load("<form id=f action='send.html'>"
                     "<select id=s name=s><option>a<option value=bee>b<option>c</select>"
                     "<select id=none name=none><option>x<option>y</select>"
                     "<input id=c type=checkbox name=c value=1>"
                     "<input id=off type=checkbox name=off value=1 checked>"
                     "<input id=r1 type=radio name=r value=one checked><input id=r2 type=radio name=r value=two>"
                     "<input id=t name=t value=old><textarea id=a name=a>old</textarea></form>"));
    recorder->allow = [](const WebRequest&) { return false; };
    struct Case {
        const char* statement;
        const char* expected;
    } cases[] = {
        {"document.getElementById('s').value", "a"},
        {"var s = document.getElementById('s'); s.value = 'bee'; s.value + s.selectedIndex", "bee1"},
        {"document.getElementById('s').getElementsByTagName('option')[1].selected", "true"},
        {"var s = document.getElementById('s'); s.selectedIndex = 2; s.value", "c"},
        {"var s = document.getElementById('s'); s.value = 'bee'; s.value", "bee"},
        {"var n = document.getElementById('none'); n.value = 'nothing'; '[' + n.value + ']' + n.selectedIndex", "[]-1"},
        {"var c = document.getElementById('c'); c.checked = true; c.checked", "true"},
        {"var o = document.getElementById('off'); o.checked = false; o.checked", "false"},
        {"document.getElementById('r2').checked = true; document.getElementById('r1').checked", "false"},
        {"var t = document.getElementById('t'); t.value = 'new words'; t.value", "new words"},
        {"var a = document.getElementById('a'); a.value = 'area'; a.value", "area"},
    };
    for (const auto& c : cases) EXPECT_EQ(eval(c.statement), c.expected) << c.statement;
    recorder->asked.clear();
    eval("document.getElementById('f').submit()");
    turn();
    ASSERT_EQ(recorder->asked.size(), 1u);
    EXPECT_EQ(recorder->asked[0].first.url, file("send.html") + "?s=bee&c=1&r=two&t=new+words&a=area");
}

// Each call of the DOM pages use, against the document it leaves.
TEST_F(WebDOM, ClassesTextLinksSelectorsAndEvents) {
    const std::string page =
        "<div id=box class='card wide'><p class=lead>Harbour <b>tides</b></p><p>Second<br>line</p>"
        "<a id=l href='walks.html?x=1'>walks</a><img id=i src='/img/pier.png'>"
        "<ul><li class=item data-k=v1>one<li class='item last' data-k=v2>two</ul></div>"
        "<span id=hidden style='display: none'>unseen</span><script>var seen = [];</script>";
    struct Case {
        const char* statement;
        std::string expected;
    } cases[] = {
        {"document.getElementById('box').className", "card wide"},
        {"var b = document.getElementById('box'); b.className = 'plain'; b.getAttribute('class')", "plain"},
        {"var l = document.getElementById('box').classList; l.add('x', 'y'); l.remove('wide');"
         "l.toggle('card'); l.toggle('z', true); l.value + '|' + l.length + l.contains('x') + l.contains('card')",
         "x y z|3truefalse"},
        {"try { document.body.classList.add('a b'); } catch (e) { e.message }",
         "InvalidCharacterError: a class name with a blank"},
        // Reading the argument runs the page's code, which changes the class names first.
        {"var b = document.getElementById('box');"
         "b.classList.add({toString: function () { b.className = 'long '.repeat(1000); return 'q'; }}); b.className",
         "long q"},
        {"document.getElementById('box').innerText", "Harbour tides\nSecond\nline\nwalks\none\ntwo"},
        {"var p = document.getElementsByTagName('p')[1]; p.innerText = 'a\\nb'; p.innerHTML", "a<br>b"},
        {"document.body.innerText.indexOf('unseen')", "-1"},
        {"document.getElementById('l').href", "file://" + folder.path() + "/walks.html?x=1"},
        {"document.getElementById('i').src", "file:///img/pier.png"},
        {"var l = document.getElementById('l'); l.href = 'x.html'; l.getAttribute('href') + ' ' + l.href.slice(-6)",
         "x.html x.html"},
        {"location.hash", ""},
        {"document.querySelector('p.lead b').textContent", "tides"},
        {"document.querySelectorAll('li').length", "2"},
        {"document.querySelector('#box > ul > .last').textContent", "two"},
        {"document.querySelectorAll('[data-k]').length + ':' + document.querySelector('[data-k=v2]').textContent +"
         "document.querySelector(\"li[data-k^='v1']\").textContent",
         "2:twoone"},
        {"document.querySelectorAll('b, img, #l').length", "3"},
        {"document.querySelectorAll('div li.item').length + document.querySelectorAll('body > li').length", "2"},
        {"document.getElementById('box').querySelector('p').className", "lead"},
        {"document.getElementsByClassName('item').length + document.getElementsByClassName('item last').length", "3"},
        {"try { document.querySelector('a:hover'); } catch (e) { e.name + ': ' + e.message }",
         "SyntaxError: 'a:hover' is not a selector the page engine supports: pseudo-classes are not supported (at "
         "character 2)"},
        {"var b = document.getElementById('box'); b.addEventListener('ping', function (e) {"
         " seen.push(e.type + ' ' + (e.target === b) + ' ' + e.detail.n); });"
         "document.body.addEventListener('ping', function (e) { seen.push('body ' + e.bubbles); });"
         "var ok = b.dispatchEvent(new CustomEvent('ping', {bubbles: true, detail: {n: 7}}));"
         "ok + ' ' + seen.join(', ')",
         "true ping true 7, body true"},
        {"var e = document.createEvent('Event'); e.initEvent('tap', false, true); var b = document.body;"
         "b.addEventListener('tap', function (ev) { ev.preventDefault(); });"
         "b.dispatchEvent(e) + ' ' + e.defaultPrevented",
         "false true"},
        {"var got = ''; window.addEventListener('hi', function (e) { got = e.type; });"
         "window.dispatchEvent(new Event('hi')); got",
         "hi"},
        {"try { Event('x'); } catch (e) { e.message }", "Event must be called with new"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(load("<title>DOM</title>" + page));
        EXPECT_EQ(eval(c.statement), c.expected) << c.statement;
    }
}

// Selectors that mix child and descendant combinators match as the markup says, also where the
// nearest ancestor that fits part of the selector is not the one the parts before it need.
TEST_F(WebDOM, SelectorsMixingChildAndDescendantCombinators) {
    ASSERT_TRUE(load("<article id=top><section id=s1><div id=d1 class=x><section id=s2><div id=d2>"
                     "<span id=t>tide</span></div></section></div></section></article>"
                     "<script>function ids(s) {"
                     " return document.querySelectorAll(s).map(function (e) { return e.id; }).join(' '); }</script>"));
    struct Case {
        const char* selector;
        const char* ids;
    } cases[] = {
        // The nearest section (s2) is not a child of the article: s1 is.
        {"article > section div span", "t"},
        {"article > section div", "d1 d2"},
        {"article > section > div div > span", "t"},
        {"html > body > article > section > div span", "t"},
        // The nearest div.x (d1) is the one; a section above it that is a section's child is not.
        {"div.x > section div", "d2"},
        {"section > div.x section > div > span", "t"},
        {"div section > div span", "t"},
        {"article section section span", "t"},
        {"body > article div > span, #s1 > div", "d1 t"},
        {"article > section > div.x > section > div > span", "t"},
        // No way to place them.
        {"article > div", ""},
        {"article > section > div > span", ""},
        {"section section section span", ""},
        {"section > section span", ""},
        {"body > html span", ""},
        {"div.x > div span", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(eval("ids('" + std::string(c.selector) + "')"), c.ids) << c.selector;
}

// Selectors read as style sheets write them: escapes decoded in names and quoted values, names that
// never start with a digit, the values of HTML's keyword attributes compared ignoring case (and no
// others), and what the engine leaves out named, wherever it stands.
TEST_F(WebDOM, SelectorsReadEscapesCaseAndWhatIsNotANameAsBrowsersDo) {
    ASSERT_TRUE(load("<p id=10 data-k='a-b'>ten</p><p id=dash data-k='a\\2d b' lang=en-GB>x</p>"
                     "<p id=dotted class='a.b -c --d' data-k=\"it's\" rel='Nofollow external'>x</p>"
                     "<p id=wide data-k='caf\xc3\xa9 \xf0\x9f\x8c\x8a'>x</p>"
                     "<input id=box type=Checkbox><input id=field type=TEXT data-k=CHECKBOX>"
                     "<script>function q(s) { try {"
                     " return document.querySelectorAll(s).map(function (e) { return e.id; }).join(' ');"
                     "} catch (e) { return e.name + ': ' + e.message.slice(e.message.indexOf('supports: ') + 10); } }"
                     "</script>"));
    struct Case {
        const char* selector;
        const char* answer; // the ids found, or the error
    } cases[] = {
        // Escapes: up to six hex digits (a blank after them is part of them), or any other character.
        {R"(#\31 0)", "10"},
        {R"(#\0000310)", "10"},
        {R"([data-k="a\2d b"])", "10"},
        {R"([data-k=a\2d b])", "10"},
        {R"([data-k='a\\2d b'])", "dash"},
        {R"(.a\.b)", "dotted"},
        {R"([data-k='it\'s'])", "dotted"},
        {"[data-k=\"it'\\\ns\"]", "dotted"},
        {R"([data-k='caf\e9  \1f30a'])", "wide"},
        {R"(#da\sh, #\64 ash)", "dash"},
        {R"(\*)", ""},
        {R"(*#\31 0)", "10"},
        // Names may start with '-' or "--", never with a digit.
        {".-c, .--d", "dotted"},
        {"#10", "SyntaxError: an id that starts with a digit (at character 2)"},
        {".1x", "SyntaxError: a class name that starts with a digit (at character 2)"},
        {"1li", "SyntaxError: an element name that starts with a digit (at character 1)"},
        {"p#-1", "SyntaxError: an id that starts with '-' and a digit (at character 3)"},
        {"[2k]", "SyntaxError: an attribute name that starts with a digit (at character 2)"},
        {"[data-k=10]", "SyntaxError: an attribute value not quoted that starts with a digit (at character 9)"},
        {"[data-k=\"a\nb\"]", "SyntaxError: a quoted value that does not end (at character 11)"},
        // HTML's keyword attributes are compared ignoring case; others are not.
        {"input[type=checkbox]", "box"},
        {"input[type='CHECKBOX']", "box"},
        {"[type^=chE], [type$=XT]", "box field"},
        {"[type*=ECKb], [type~=text]", "box field"},
        {"[lang|=EN]", "dash"},
        {"[rel~=NOFOLLOW]", "dotted"},
        {R"([data-k=checkbox], [data-k*=eck], #BOX, .A\.B)", ""},
        // What the engine leaves out is named, after a blank too.
        {"p +p", "SyntaxError: sibling combinators are not supported (at character 3)"},
        {"p ~ p", "SyntaxError: sibling combinators are not supported (at character 3)"},
        {"p :first-child", "SyntaxError: pseudo-classes are not supported (at character 3)"},
        {"p > :hover", "SyntaxError: pseudo-classes are not supported (at character 5)"},
        {"p, ::before", "SyntaxError: pseudo-elements are not supported (at character 4)"},
        {"*|p", "SyntaxError: namespaces are not supported (at character 2)"},
        {"p > > p", "SyntaxError: no element to match (at character 5)"},
    };
    for (const auto& c : cases) {
        // The selector as a script's string.
        std::string quoted;
        for (const char ch : std::string_view(c.selector)) {
            if (ch == '\\' || ch == '\'') quoted += '\\';
            quoted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
        }
        EXPECT_EQ(eval("q('" + quoted + "')"), c.answer) << c.selector;
    }
}

// What the engine does not do is an error that names it, never a silent wrong value; it is logged.
TEST_F(WebDOM, LayoutReadsThrowATypeErrorThatNamesThem) {
    ASSERT_TRUE(load("<div id=d>x</div>"));
    struct Case {
        const char* read;
        const char* name;
    } cases[] = {
        {"document.getElementById('d').offsetHeight", "offsetHeight"},
        {"document.body.offsetWidth", "offsetWidth"},
        {"document.body.clientHeight", "clientHeight"},
        {"document.body.scrollTop", "scrollTop"},
        {"document.body.getBoundingClientRect()", "getBoundingClientRect"},
        {"window.getComputedStyle(document.body)", "getComputedStyle"},
    };
    for (const auto& c : cases) {
        const std::string said = "TypeError: " + std::string(c.name) + " is not supported";
        EXPECT_EQ(eval("try { " + std::string(c.read) + "; 'read' } catch (e) { e.name + ': ' + e.message }").rfind(said, 0), 0u)
            << c.read;
        foundation::LogCapture log;
        EXPECT_EQ(eval(c.read), "");
        EXPECT_TRUE(log.contains(said)) << log.text();
    }
    // Scrolling the page does nothing, as window.scrollTo does.
    EXPECT_EQ(eval("document.body.scrollTop = 10; 'set'"), "set");
}

// Typing reaches the page's control as a user's would: the value grows, then input and change.
TEST_F(WebDOM, TypingRaisesInputAndChange) {
    ASSERT_TRUE(load("<input id=first type=checkbox><input id=name value='Ann'><textarea id=note></textarea>"
                     "<p id=out></p><script>var heard = [];"
                     "document.body.addEventListener('input', function (e) { heard.push('input ' + e.target.id + '=' + e.target.value); });"
                     "document.getElementById('note').onchange = function () { heard.push('change note'); };"
                     "document.addEventListener('change', function (e) { heard.push('change ' + e.target.id); });"
                     "</script>"));
    EXPECT_TRUE(web->typeText(" Lee"));
    EXPECT_TRUE(web->typeText("Tides at six", "note"));
    EXPECT_FALSE(web->typeText("x", "first")) << "a checkbox takes no typing";
    EXPECT_FALSE(web->typeText("x", "missing"));
    EXPECT_EQ(eval("heard.join(', ')"),
              "input name=Ann Lee, change name, input note=Tides at six, change note, change note");
    EXPECT_EQ(eval("document.getElementById('note').value"), "Tides at six");
}

// window.open and the history go through the delegate with their navigation types; a fragment only
// moves within the page.
TEST_F(WebDOM, WindowOpenAndHistoryReachTheDelegate) {
    write("one.html", "<title>One</title><p>one</p>");
    write("two.html", "<title>Two</title><p>two</p>");
    ASSERT_TRUE(load("<title>Start</title>", "start.html"));
    web->loadRequest(WebRequest(file("one.html")));
    ASSERT_TRUE(settle());
    web->loadRequest(WebRequest(file("two.html")));
    ASSERT_TRUE(settle());
    EXPECT_EQ(eval("history.length"), "3");

    struct Case {
        const char* statement;
        std::string asked;
        WebViewNavigationType type;
        const char* title; // the page shown afterwards
    } cases[] = {
        {"history.back()", file("one.html"), WebViewNavigationType::BackForward, "One"},
        {"history.forward()", file("two.html"), WebViewNavigationType::BackForward, "Two"},
        {"history.go(-2)", file("start.html"), WebViewNavigationType::BackForward, "Start"},
        {"history.go(5)", "", WebViewNavigationType::Other, "Start"},
        {"window.open('one.html') === null", file("one.html"), WebViewNavigationType::Other, "One"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        recorder->asked.clear();
        eval(c.statement);
        EXPECT_TRUE(recorder->asked.empty()) << "asked before the script's turn ended";
        turn();
        ASSERT_TRUE(settle());
        turn();
        if (c.asked.empty()) {
            EXPECT_TRUE(recorder->asked.empty());
        } else {
            ASSERT_FALSE(recorder->asked.empty());
            EXPECT_EQ(recorder->asked[0].first.url, c.asked);
            EXPECT_EQ(recorder->asked[0].second, c.type);
        }
        EXPECT_EQ(web->pageTitle(), c.title);
    }
    EXPECT_EQ(eval("history.length"), "2") << "window.open took the place of what lay ahead";

    // A refused walk leaves the page where it is.
    recorder->allow = [](const WebRequest&) { return false; };
    recorder->asked.clear();
    eval("history.back()");
    turn();
    ASSERT_EQ(recorder->asked.size(), 1u);
    EXPECT_EQ(web->pageTitle(), "One");
    recorder->allow = [](const WebRequest&) { return true; };

    // location.hash: asked as any navigation, but only the address changes (no load) and the page
    // hears hashchange; the history has the entry.
    eval("var marker = 'kept'; var changes = []; window.addEventListener('hashchange', function (e) {"
         " changes.push(e.newURL.slice(-5) + ' ' + location.hash); });");
    recorder->asked.clear();
    recorder->log.clear();
    eval("location.hash = 'tide'");
    turn();
    ASSERT_EQ(recorder->asked.size(), 1u);
    EXPECT_EQ(recorder->asked[0].first.url, file("one.html") + "#tide");
    EXPECT_EQ(recorder->asked[0].second, WebViewNavigationType::Other);
    EXPECT_EQ(recorder->log, (std::vector<std::string>{"ask " + file("one.html") + "#tide"})) << "no load";
    EXPECT_EQ(eval("marker + ' ' + changes.join()"), "kept #tide #tide");
    EXPECT_EQ(web->request().url, file("one.html") + "#tide");
    EXPECT_EQ(eval("history.length"), "3");
    eval("location.hash = '#tide'");
    turn();
    EXPECT_EQ(recorder->asked.size(), 1u) << "the same fragment goes nowhere";
}
