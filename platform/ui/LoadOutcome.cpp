/*
 * Turns a web view's state into one outcome by asking in turn whether it was stopped, is loading,
 * failed, got an error status or has no page. The first match wins, so the order of the checks
 * decides what is reported.
 */
#include "platform/ui/LoadOutcome.h"

#include "platform/network/URLRequest.h"
#include "platform/ui/WebView.h"

namespace quillan::ui {

std::string serverAnsweredReason(int statusCode) {
    return "the server answered " + std::to_string(statusCode) + " " +
           network::URLResponse::localizedStringForStatusCode(statusCode);
}

LoadOutcome webPageOutcome(const WebView& web) {
    const std::string shown = web.request().url;
    // The address field is left empty for a stopped page, so the reason carries the address in
    // brackets.
    if (web.isPageStopped()) {
        const std::string reason = web.pageStopReason();
        return LoadOutcome::failed("", "the page was stopped: " + (reason.empty() ? "it passed its limits" : reason) +
                                           (shown.empty() ? "" : " (" + shown + ")"),
                                   "");
    }
    if (web.isLoading()) return LoadOutcome::loading(shown);
    if (const auto& failure = web.lastLoadFailure()) {
        const std::string reason = failure->localizedDescription();
        return LoadOutcome::failed(web.lastFailedURL(), reason.empty() ? "the load failed" : reason);
    }
    if (const int status = web.pageStatusCode(); status >= 400) return LoadOutcome::failed(shown, serverAnsweredReason(status));
    if (shown.empty()) return LoadOutcome::notLoaded("it was given no page to load");
    return LoadOutcome::loaded();
}

} // namespace quillan::ui
