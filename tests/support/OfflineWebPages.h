#pragma once
// Web views in tests never reach a host off this machine: a page or script of any host but the
// loopback one is served as an empty reply, as if that server had answered with nothing. A test
// program gets this by including the header once (a test may still serve its own replies with
// Fetch::setServer, restoring these after).

#include "platform/foundation/URL.h"
#include "platform/ui/web/Fetch.h"

#include <optional>

namespace quillan::test {

inline std::optional<ui::web::FetchReply> offlineWebPage(const ui::WebRequest& request) {
    auto url = foundation::URL::parse(request.url);
    const std::string host = url ? url->host() : "";
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") return std::nullopt;
    return ui::web::FetchReply{};
}

inline bool installOfflineWebPages() {
    ui::web::Fetch::Server previous = ui::web::Fetch::setServer(offlineWebPage);
    return !previous;
}

inline const bool kOfflineWebPages = installOfflineWebPages();

} // namespace quillan::test
