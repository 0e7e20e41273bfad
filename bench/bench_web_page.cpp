// The demo's Guide page loaded into a web view and run to its load event (parse, the page's heap
// and DOM, its script, DOMContentLoaded and load), beside the bare libxml2 HTML parse of the same
// bytes.
#include "bench/support/ratio.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/WebView.h"

#include <benchmark/benchmark.h>
#include <libxml/HTMLparser.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace quillan;

namespace {

const std::string& guidePage() {
    static const std::string page = [] {
        std::ifstream in(std::string(QUILLAN_SOURCE_DIR) + "/demo/bundle/webbridge_www/Guide/index.html",
                         std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    return page;
}

void BM_WebViewLoad(benchmark::State& state) {
    const std::string& page = guidePage();
    auto web = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 480));
    for (auto _ : state) {
        web->loadHTMLString(page, "file:///bundle/webbridge_www/Guide/index.html");
        foundation::RunLoop::main().runUntil([&] { return !web->isLoading(); }, 10);
        if (web->pageTitle() != "Harbour Guide") state.SkipWithError("the page did not load");
    }
}
BENCHMARK(BM_WebViewLoad);

void BM_BareLibxml2(benchmark::State& state) {
    const std::string& page = guidePage();
    for (auto _ : state) {
        htmlDocPtr doc = htmlReadMemory(page.data(), static_cast<int>(page.size()), nullptr, "UTF-8",
                                        HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                            HTML_PARSE_NONET | HTML_PARSE_NODEFDTD);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
    }
}
BENCHMARK(BM_BareLibxml2);

} // namespace

int main(int argc, char** argv) {
    if (guidePage().empty()) return 1;
    return bench::runWithRatio(argc, argv, "web_page", "BM_WebViewLoad", "BM_BareLibxml2");
}
