// Bytes as a web page with scripts: loaded into a web view, its scripts run (a script it names is
// served the same bytes; nothing goes to the network), its timers run for a bounded two seconds of
// virtual time, an element tapped, text typed into it, the history walked and a statement
// evaluated, all under a short deadline, a small heap and small budgets (log lines, alerts, the
// main thread's share). No crash, hang or leak.
#include "platform/foundation/Date.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/WebView.h"
#include "platform/ui/web/Fetch.h"
#include "platform/ui/web/Page.h"

#include <cstdint>
#include <memory>
#include <string>

using namespace quillan;

namespace {

std::string current;

void turns(int count) {
    for (int i = 0; i < count; ++i)
        foundation::RunLoop::main().runMode(foundation::kDefaultRunLoopMode, foundation::Clock::now());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        foundation::setLogSink([](const std::string&) {});
        foundation::Clock::useVirtual(foundation::Date{0});
        ui::web::PageLimits limits;
        limits.secondsPerEntry = 0.05;
        limits.memoryBytes = 16u << 20;
        limits.maximumTimers = 100;
        limits.busyWindow = 1;
        limits.logBurst = 50;
        limits.alertsWaiting = 2;
        limits.refusalsToStop = 20;
        ui::WebView::setPageLimits(limits);
        ui::web::Fetch::setServer([](const ui::WebRequest& request) {
            ui::web::FetchReply reply;
            if (request.url.size() > 3 && request.url.compare(request.url.size() - 3, 3, ".js") == 0) reply.body = current;
            else reply.statusCode = 404;
            return std::optional<ui::web::FetchReply>(reply);
        });
        return true;
    }();
    (void)ready;
    current.assign(reinterpret_cast<const char*>(data), size);
    {
        auto web = std::make_shared<ui::WebView>(ui::Rect(0, 0, 320, 480));
        web->loadHTMLString(current, "http://page.test/dir/page.html");
        for (int i = 0; i < 20 && web->isLoading(); ++i) turns(1);
        for (int i = 0; i < 20; ++i) {
            foundation::Clock::advance(0.1);
            turns(2);
        }
        web->tapElement("a");
        turns(3);
        web->typeText("typed");
        web->typeText("more", "a");
        web->go(-1);
        turns(3);
        (void)web->stringByEvaluatingJavaScriptFromString("document.body.innerHTML");
        (void)web->pageText();
        (void)web->treeText();
    }
    // Pages left behind go on the next turn.
    turns(3);
    ui::AlertView::clearRecords();
    return 0;
}
