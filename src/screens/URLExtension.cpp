/*
 * Cuts a mailto link into recipient and query fields and fills a mail composer with them.
 * Splitting is done on the raw text and decoding on the single pieces, so escaped separators
 * remain part of a value.
 */
#include "src/screens/URLExtension.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/screens/ShareViewController.h"

#include <map>

namespace quillan::screens::URLExtension {

std::string decodeMailtoPiece(std::string_view piece) {
    std::string decoded = percentUnescape(piece);
    // "%FF" decodes to a lone byte that is not UTF-8, so the piece comes back as "%FF".
    if (!foundation::isValidUTF8(decoded)) return std::string(piece);
    return decoded;
}

std::shared_ptr<ui::MailComposeViewController>
composerWithInfoFromUrl(std::string_view mailtoURL, std::weak_ptr<ui::MailComposeViewControllerDelegate> delegate) {
    auto composer = std::make_shared<ui::MailComposeViewController>();
    composer->setMailComposeDelegate(std::move(delegate));

    // The resource specifier: everything after the scheme's colon. A fragment belongs to no
    // address and no field.
    std::string_view rest = mailtoURL;
    if (auto colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
    // Cut before the query is looked for: "mailto:X?subject=Hi#top" leaves "X?subject=Hi".
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (!rest.empty()) composer->setToRecipients({decodeMailtoPiece(rest)});

    std::map<std::string, std::string, std::less<>> fields;
    while (!query.empty()) {
        const auto amp = query.find('&');
        // Without a further "&", amp is npos and substr takes all that is left; the next line then
        // empties the query and ends the loop.
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        // "body=a%26b" is one pair here and its value becomes "a&b"; decoding earlier would have
        // split it in two.
        fields[decodeMailtoPiece(pair.substr(0, eq))] = decodeMailtoPiece(pair.substr(eq + 1));
    }
    // An absent field reads as an empty string, so subject and body are set either way.
    const auto field = [&](std::string_view name) {
        auto found = fields.find(name);
        return found == fields.end() ? std::string() : found->second;
    };
    const std::string subject = field("subject"), body = field("body");
    QLOG(nullptr, "subject = %s", subject.c_str());
    QLOG(nullptr, "body = %s", body.c_str());
    composer->setSubject(subject);
    composer->setMessageBody(body, false);
    return composer;
}

} // namespace quillan::screens::URLExtension
