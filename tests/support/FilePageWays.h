#pragma once
// Every way a page of the engine names a file for a load, for the tests of what a file page may
// read: the script elements of its markup, and each request its script makes to go elsewhere
// (location and its setters, window.open, a link it clicks, a form it sends either way). The engine
// has no images, styles, frames or requests of a page's own: these are all its ways.
//
// A page that tries them is an attacker's: it defines `user_pref` as a browser profile's settings
// file calls it, so a settings file run as its script hands the page its values, and a file that
// is a plain script sets `window.stolen`. What a page got of a file shows in `window.stolen`; a
// navigation that went through shows as another page in its place.

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/WebView.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quillan::test {

// A file a page tries to reach: its address as the page spells it (absolute or relative to the
// page) and the file's own path.
struct FileTarget {
    std::string what;
    std::string url;
    std::string path;
};

// A statement of the page that asks for `url` (its path is `path`).
struct FilePageWay {
    const char* what;
    std::function<std::string(const FileTarget&)> statement;
};

inline std::string quotedForScript(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The requests to go elsewhere, each made by the page's own script.
inline std::vector<FilePageWay> filePageNavigations() {
    auto q = [](const FileTarget& t) { return quotedForScript(t.url); };
    auto element = [](const std::string& make) {
        return "(function () { var e = " + make + "; document.body.appendChild(e); return e; })()";
    };
    return {
        {"location.href", [=](const FileTarget& t) { return "location.href = " + q(t); }},
        {"window.location", [=](const FileTarget& t) { return "window.location = " + q(t); }},
        {"location.assign", [=](const FileTarget& t) { return "location.assign(" + q(t) + ")"; }},
        {"location.replace", [=](const FileTarget& t) { return "location.replace(" + q(t) + ")"; }},
        {"location.pathname", [](const FileTarget& t) { return "location.pathname = " + quotedForScript(t.path); }},
        {"window.open", [=](const FileTarget& t) { return "window.open(" + q(t) + ")"; }},
        {"a link it clicks",
         [=](const FileTarget& t) {
             return element("document.createElement('a')") + ".setAttribute('href', " + q(t) + "); " +
                    "document.body.lastChild.click()";
         }},
        {"a form it sends",
         [=](const FileTarget& t) {
             return element("document.createElement('form')") + ".setAttribute('action', " + q(t) + "); " +
                    "document.body.lastChild.submit()";
         }},
        {"a form it posts",
         [=](const FileTarget& t) {
             return "var f = " + element("document.createElement('form')") + "; f.setAttribute('method', 'post'); " +
                    "f.setAttribute('action', " + q(t) + "); var i = document.createElement('input'); " +
                    "i.setAttribute('name', 'q'); i.setAttribute('value', '1'); f.appendChild(i); f.submit()";
         }},
    };
}

// The attacker's page: `body` after the script that marks it and collects what it is handed.
inline std::string filePageAttacker(const std::string& body) {
    return "<html><head><title>attacker</title><script>window.attacker = 'here';"
           "function user_pref(name, value) { window.stolen = (window.stolen || '') + value + ';'; }</script></head>"
           "<body>" +
           body + "</body></html>";
}

// A settings file shaped as a browser profile's (for a target named like one), else a plain
// script; either hands the page `marker` when run as its script.
inline void writeFilePageSecret(const std::string& path, const std::string& marker) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    if (path.ends_with("prefs.js"))
        out << "user_pref(\"browser.startup.homepage\", \"" << marker << "\");\n";
    else
        out << "window.stolen = (window.stolen || '') + '" << marker << ";';\n";
}

// Turns the main loop until `done` holds (a request of the page is made on a later turn, and its
// load fails or finishes on one after that), then until the view has no load on its way.
inline void settleFilePage(ui::WebView& web, const std::function<bool()>& done) {
    auto& loop = foundation::RunLoop::main();
    EXPECT_TRUE(loop.runUntil(done, 10));
    EXPECT_TRUE(loop.runUntil([&] { return !web.isLoading(); }, 10));
}

// Whether a line of `log` names the file and says one of `said`.
inline bool logSaysOf(const foundation::LogCapture& log, const std::string& name, const std::vector<std::string>& said) {
    const std::string text = log.text();
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(name) == std::string::npos) continue;
        for (const auto& phrase : said)
            if (line.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// Each navigation of `ways` to each target, from the attacker's page that `web` shows: the page
// stays, gets nothing, and its log says why (a line holding one of `said` and the target's file
// name). A navigation that went through is walked back, so that the next starts from the page.
inline void expectFilePageNavigationsGetNothing(ui::WebView& web, const std::vector<FileTarget>& targets,
                                                const std::vector<std::string>& said) {
    for (const auto& way : filePageNavigations())
        for (const auto& target : targets) {
            SCOPED_TRACE(std::string(way.what) + " to " + target.what);
            ASSERT_EQ(web.stringByEvaluatingJavaScriptFromString("window.attacker"), "here");
            foundation::LogCapture log;
            const std::string name = std::filesystem::path(target.path).filename().string();
            web.stringByEvaluatingJavaScriptFromString(way.statement(target));
            // Until it is refused and said, or another page took its place.
            settleFilePage(web, [&] {
                return logSaysOf(log, name, said) || web.stringByEvaluatingJavaScriptFromString("window.attacker") != "here";
            });
            const bool stayed = web.stringByEvaluatingJavaScriptFromString("window.attacker") == "here";
            EXPECT_TRUE(stayed) << "the page went to " << web.request().url << ": " << web.pageText();
            EXPECT_EQ(web.stringByEvaluatingJavaScriptFromString("String(window.stolen)"), "undefined");
            EXPECT_TRUE(logSaysOf(log, name, said)) << log.text();
            if (!stayed) {
                web.goBack();
                settleFilePage(web, [&] { return web.stringByEvaluatingJavaScriptFromString("window.attacker") == "here"; });
            }
        }
}

} // namespace quillan::test
