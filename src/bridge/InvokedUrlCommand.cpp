#include "src/bridge/InvokedUrlCommand.h"

#include "platform/foundation/Text.h"

#include <optional>

namespace quillan::bridge {

namespace {

std::string decoded(std::string_view piece) {
    if (piece.find('%') == std::string_view::npos) return std::string(piece);
    auto text = foundation::removingPercentEncoding(piece);
    return text ? std::move(*text) : std::string(piece);
}

// Whether `text` splits at `separator` into more than `most` pieces; the count stops there, so a
// page's 2 MiB of separators are not all looked at.
bool morePiecesThan(std::string_view text, char separator, std::size_t most) {
    std::size_t pieces = 1;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + 1))
        if (++pieces > most) return true;
    return false;
}

// Calls `each` with every piece of `text` between separators, as views into it.
template <class Each> void forEachPiece(std::string_view text, char separator, Each each) {
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        each(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return;
        start = at + 1;
    }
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
    std::optional<std::string_view> path;
    if (authorityEnd < url.size() && url[authorityEnd] == '/') {
        std::string_view text = url.substr(authorityEnd + 1, pathEnd - authorityEnd - 1);
        bool nonEmptyQuery = hasQuery && queryStart + 1 < url.size() && url[queryStart + 1] != '#';
        if (!nonEmptyQuery && !text.empty() && text.back() == '/') text.remove_suffix(1);
        path = text;
    }
    std::string_view query;
    if (hasQuery) {
        std::size_t end = url.find('#', queryStart + 1);
        query = url.substr(queryStart + 1, (end == std::string_view::npos ? url.size() : end) - queryStart - 1);
    }

    if (path && morePiecesThan(*path, '/', kMaximumArguments))
        command.refusal_ = "it has more than " + std::to_string(kMaximumArguments) + " arguments";
    else if (morePiecesThan(query, '&', kMaximumOptions))
        command.refusal_ = "it has more than " + std::to_string(kMaximumOptions) + " options";
    if (!command.refusal_.empty()) return command;

    if (path) forEachPiece(*path, '/', [&](std::string_view piece) { command.arguments_.push_back(decoded(piece)); });
    if (!query.empty())
        forEachPiece(query, '&', [&](std::string_view pair) {
            // "key=value"; text after a second "=" is not the value's, and a pair without "=" is none.
            const std::size_t equals = pair.find('=');
            if (equals == std::string_view::npos) return;
            const std::string_view value = pair.substr(equals + 1);
            command.options_.set(decoded(pair.substr(0, equals)), foundation::Value(decoded(value.substr(0, value.find('=')))));
        });

    const std::size_t point = host.find('.');
    if (point != std::string_view::npos && point > 0 && point + 1 < host.size() &&
        host.find('.', point + 1) == std::string_view::npos) {
        command.className_ = std::string(host.substr(0, point));
        command.methodName_ = std::string(host.substr(point + 1));
    }
    return command;
}

} // namespace quillan::bridge
