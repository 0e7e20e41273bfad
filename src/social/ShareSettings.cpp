/*
 * Gathers the values a share needs and builds the texts sent out. Credentials, host, login and key
 * are worked out afresh on each call from the configuration, user defaults or keychain, with
 * built-in constants behind them, so no state is kept here. For a tweet the functions run in
 * order: shouldShortenLink decides, shortenRequestURL builds the request, shortLinkFromReply reads
 * the answer and twitterMessage joins title and link. A SocialNet post needs only
 * streamAttachment.
 */
#include "src/social/ShareSettings.h"

#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/security/Keychain.h"
#include "src/formats/JSONDataSerializer.h"
#include "src/formats/KeychainItem.h"
#include "src/formats/XMLNode.h"
#include "src/social/socialnet/SNSettings.h"

namespace quillan::social {

using foundation::Value;

namespace {

// Trims before testing for emptiness, so a setting of nothing but blanks counts as absent and
// gives the fallback.
std::string textSetting(const char* key, const char* fallback) {
    std::string text(foundation::asciiTrim(foundation::UserDefaults::standardUserDefaults()->stringForKey(key)));
    return text.empty() ? std::string(fallback) : text;
}

// Unlike textSetting, the stored text is not trimmed: a secret is used exactly as the keychain
// item holds it, and only an empty one gives the fallback.
std::string keychainSetting(const char* item, const char* fallback) {
    std::string text = formats::KeychainItem(item).objectForKey(security::kSecValueData).stringValue();
    return text.empty() ? std::string(fallback) : text;
}

// A credential is usable when it is non-empty text.
std::optional<std::string> credential(const Value& value) {
    if (const std::string* text = value.string(); text && !text->empty()) return *text;
    return std::nullopt;
}

} // namespace

// A value that is not an array leaves the four optionals empty, so both services take their
// configured values.
ShareCredentials shareCredentials(const Value& thirdPartyAuths) {
    std::optional<std::string> snKey, snSecret, twKey, twSecret;
    if (const auto* entries = thirdPartyAuths.array()) {
        for (const Value& entry : *entries) {
            const Value& fields = entry["fields"];
            const std::string company = fields["company"].stringValue();
            if (company == "1") {
                // Key and secret are assigned together even when one is unusable, so a later entry
                // replaces an earlier one whole. If the first "1" entry has both and a second has
                // only a key, snSecret ends up empty and the configured pair is used.
                snKey = credential(fields["key"]);
                snSecret = credential(fields["secret"]);
            } else if (company == "2") {
                twKey = credential(fields["key"]);
                twSecret = credential(fields["secret"]);
            }
        }
    }
    ShareCredentials out;
    // A pair is taken only when complete, so a key from the configuration is never joined with a
    // secret from the settings. In the else branch key and secret fall back separately, each to
    // its own built-in value.
    if (snKey && snSecret) {
        out.socialNetKey = *snKey;
        out.socialNetSecret = *snSecret;
    } else {
        out.socialNetKey = textSetting(kShareSocialNetKeySetting, kBuiltInSocialNetKey);
        out.socialNetSecret = keychainSetting(kShareSocialNetSecretItem, kBuiltInSocialNetSecret);
    }
    if (twKey && twSecret) {
        out.twitterKey = *twKey;
        out.twitterSecret = *twSecret;
    } else {
        out.twitterKey = textSetting(kShareTwitterKeySetting, kBuiltInTwitterKey);
        out.twitterSecret = keychainSetting(kShareTwitterSecretItem, kBuiltInTwitterSecret);
    }
    return out;
}

std::string shortenerHost() {
    // As the address is written to be sent (a server name in another script by IDNA): the request
    // made of it goes out as it is.
    auto url = foundation::URL::parse(textSetting(kShortenerHostSetting, kShortenerDefaultHost));
    // Scheme and host are both required, because the result is used as the start of a full
    // address; a setting with a bare server name gives the default host.
    std::string text = url && !url->scheme().empty() && !url->host().empty() ? url->absoluteString()
                                                                             : std::string(kShortenerDefaultHost);
    while (!text.empty() && text.back() == '/') text.pop_back();
    // Trailing slashes are gone by now, so the "/shorten" that shortenRequestURL appends does not
    // follow a second slash.
    return text;
}

std::string shortenerLogin() { return textSetting(kShortenerLoginSetting, kShortenerDefaultLogin); }
std::string shortenerAPIKey() { return textSetting(kShortenerAPIKeySetting, kShortenerDefaultAPIKey); }

bool shouldShortenLink(std::string_view link, std::string_view title) {
    // Both lengths are in UTF-16 units, as in twitterMessage. A 20-unit link with a 95-unit title
    // is left alone: with the ": " between them the message is 117 units.
    return foundation::utf16Length(link) > 20 || foundation::utf16Length(title) >= 96;
}

std::optional<std::string> shortenRequestURL(std::string_view longLink) {
    // Callers must handle the empty result; the share screen then posts the long link.
    if (!foundation::isValidUTF8(longLink)) return std::nullopt;
    auto value = [](std::string_view text) { return socialNetEscapeQueryComponent(std::string(text)); };
    // The host is joined unescaped because it is already an address, while each query value passes
    // through the escaping helper exactly once. Keep the "&apiKey=" spelling in step with
    // maskedShortenRequestURL, which searches for it.
    return shortenerHost() + "/shorten?version=" + value(kShortenerAPIVersion) + "&longUrl=" + value(longLink) +
           "&login=" + value(shortenerLogin()) + "&apiKey=" + value(shortenerAPIKey()) +
           "&format=" + value(kShortenerFormat);
}

std::string maskedShortenRequestURL(const std::string& requestURL) {
    constexpr std::string_view key = "&apiKey=";
    const auto at = requestURL.find(key);
    if (at == std::string::npos) return requestURL;
    // Only the text between "&apiKey=" and the next '&' is replaced: "&apiKey=abc&format=xml"
    // becomes "&apiKey=********&format=xml". The mask has a fixed width, so it doesn't show the
    // key's length. An address without the marker is returned unchanged.
    const auto start = at + key.size();
    const auto end = requestURL.find('&', start);
    return requestURL.substr(0, start) + "********" + (end == std::string::npos ? "" : requestURL.substr(end));
}

std::string shortLinkFromReply(const std::optional<foundation::Data>& reply, const std::string& longLink) {
    // Each failing step, from a missing reply to an empty node, returns the long link, so the
    // caller can go on without an error path.
    if (!reply || reply->empty()) return longLink;
    auto document = formats::XMLDocument::initWithData(*reply);
    if (!document) return longLink;
    auto nodes = document->nodesForXPath(kShortURLPath);
    if (nodes.empty() || !nodes.front()) return longLink;
    std::optional<std::string> text = nodes.front()->stringValue();
    if (!text || text->empty()) return longLink;
    return *text;
}

std::string prefixOfUTF16Units(std::string_view text, std::size_t units) {
    std::size_t used = 0, end = 0;
    while (end < text.size()) {
        const auto lead = static_cast<unsigned char>(text[end]);
        // The lead byte gives the length of the UTF-8 sequence; a stray continuation byte counts
        // as one byte.
        std::size_t bytes = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Keeps a sequence cut off at the end of the text from carrying `end` past it.
        bytes = std::min(bytes, text.size() - end);
        // Four-byte characters lie above U+FFFF and take a surrogate pair in UTF-16, the others
        // one unit. With a limit of 2, an "a" followed by an emoji gives "a", since 1 + 2 exceeds
        // 2.
        const std::size_t width = bytes == 4 ? 2 : 1;
        if (used + width > units) break;
        used += width;
        end += bytes;
    }
    return std::string(text.substr(0, end));
}

std::string twitterMessage(const std::string& title, const std::string& link) {
    const std::size_t linkLength = foundation::utf16Length(link);
    std::string shownTitle = title;
    if (linkLength <= 135) {
        // 135 is the limit of 140 less three units for "..." and two for ": ". With a 20-unit link
        // the room is 115, so a 120-unit title becomes 115 + 3 units and the message 118 + 2 + 20
        // = 140.
        const std::size_t room = 135 - linkLength;
        if (foundation::utf16Length(title) > room) shownTitle = prefixOfUTF16Units(title, room) + "...";
    }
    return shownTitle + ": " + link;
}

std::string streamAttachment(const std::string& title, const std::string& link, const std::string& description,
                             const std::string& thumbnail, bool tarselPublish) {
    // Built as a value tree and written by the serializer, so quotes or backslashes in a title
    // need no escaping here.
    foundation::Dictionary attachment{
        {"name", title},
        {"href", link},
        {"description", description},
        {"media", foundation::Array{Value(foundation::Dictionary{{"type", "image"}, {"src", thumbnail}, {"href", link}})}}};
    if (tarselPublish)
        attachment.set("properties",
                       foundation::Dictionary{
                           {"Brought to you by", foundation::Dictionary{{"text", kMakerName}, {"href", kMakerSite}}}});
    std::string out;
    formats::JSONDataSerializer::write(Value(std::move(attachment)), out);
    return out;
}

} // namespace quillan::social
