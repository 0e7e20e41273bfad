#include "src/bridge/InvokedUrlCommand.h"

#include "platform/foundation/Text.h"

namespace quillan::bridge {

namespace {

std::string decoded(std::string_view piece) {
    if (piece.find('%') == std::string_view::npos) return std::string(piece);
    auto text = foundation::removingPercentEncoding(piece);
    return text ? std::move(*text) : std::string(piece);
}

} // namespace

InvokedUrlCommand InvokedUrlCommand::newFromUrl(std::string_view url) {
    InvokedUrlCommand command;
    // scheme "://" authority, then the path, the query after "?" and a fragment after "#".
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return command;
    std::size_t authorityStart = colon + 3;
    std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    std::string_view host = url.substr(authorityStart, authorityEnd - authorityStart);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    if (auto portColon = host.rfind(':'); portColon != std::string_view::npos) host = host.substr(0, portColon);
    command.command_ = std::string(host);

    std::size_t queryStart = url.find_first_of("?#", authorityEnd);
    std::size_t pathEnd = queryStart == std::string_view::npos ? url.size() : queryStart;
    bool hasQuery = queryStart != std::string_view::npos && url[queryStart] == '?';
    // Arguments begin after the "/" that follows the host; nothing after the host, none.
    if (authorityEnd < url.size() && url[authorityEnd] == '/') {
        std::string_view text = url.substr(authorityEnd + 1, pathEnd - authorityEnd - 1);
        bool nonEmptyQuery = hasQuery && queryStart + 1 < url.size() && url[queryStart + 1] != '#';
        if (!nonEmptyQuery && !text.empty() && text.back() == '/') text.remove_suffix(1);
        for (const std::string& piece : foundation::componentsSeparatedByString(text, "/"))
            command.arguments_.push_back(decoded(piece));
    }

    if (hasQuery) {
        std::size_t end = url.find('#', queryStart + 1);
        std::string_view query = url.substr(queryStart + 1, (end == std::string_view::npos ? url.size() : end) - queryStart - 1);
        if (!query.empty())
            for (const std::string& pair : foundation::componentsSeparatedByString(query, "&")) {
                auto pieces = foundation::componentsSeparatedByString(pair, "=");
                if (pieces.size() < 2) continue;
                command.options_.set(decoded(pieces[0]), foundation::Value(decoded(pieces[1])));
            }
    }

    auto parts = foundation::componentsSeparatedByString(command.command_, ".");
    if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty()) {
        command.className_ = parts[0];
        command.methodName_ = parts[1];
    }
    return command;
}

} // namespace quillan::bridge
