#pragma once
// What the share screen needs to reach the services: the application keys of Twitter and
// SocialNet (from the configuration's "third_party_auths", else the built-in pairs), the link
// shortener's address and account, and the text rules of a Twitter message.
//
// Keys and the shortener's address and account are user defaults; the two application secrets
// live in keychain items. An absent setting or item means the built-in value.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::social {

inline constexpr const char* kShortenerHostSetting = "shortener_api_host";
inline constexpr const char* kShortenerLoginSetting = "shortener_login";
inline constexpr const char* kShortenerAPIKeySetting = "shortener_api_key";
inline constexpr const char* kShareTwitterKeySetting = "twitter_consumer_key";
inline constexpr const char* kShareSocialNetKeySetting = "socialnet_api_key";
// Keychain items.
inline constexpr const char* kShareTwitterSecretItem = "twitter_consumer_secret";
inline constexpr const char* kShareSocialNetSecretItem = "socialnet_api_secret";
// The Twitter access-token reply: a keychain item (an older version kept it in the user defaults
// under the same name).
inline constexpr const char* kTwitterAuthDataKey = "authData";

inline constexpr const char* kShortenerDefaultHost = "https://api.shortener.example";
inline constexpr const char* kShortenerDefaultLogin = "orvent";
inline constexpr const char* kShortenerDefaultAPIKey = "R_4f1c8b7e2a9d05c6e3b7a1f8d2c9e046";
inline constexpr const char* kShortenerAPIVersion = "2.0.1";
inline constexpr const char* kShortenerFormat = "xml";
inline constexpr const char* kShortURLPath = "/bitly/results/nodeKeyVal/shortUrl";
// The longest shortener reply taken. A reply is a few hundred bytes of XML; its reader (the XML
// tree and a path query, on the main thread with no clock) took seconds for 64 MiB, all a
// download would otherwise hold.
inline constexpr std::size_t kShortenerReplyLength = 64 * 1024;

inline constexpr const char* kBuiltInSocialNetKey = "3c9e01f7a2b84d6e95f0c1a7d3e8b246";
inline constexpr const char* kBuiltInSocialNetSecret = "b7d2e4a9c1f0386e5a4b9d2c7e1f0a83";
inline constexpr const char* kBuiltInTwitterKey = "Qm7TzR2pLx9WvB4nHc8KdE";
inline constexpr const char* kBuiltInTwitterSecret = "Hn4TqW8zLc2VbR6mXp0KdJ5sYf9GuA3eNw7CiZ1oP";

// Named in the "Brought to you by" property of a stream post.
inline constexpr const char* kMakerName = "quillan";
inline constexpr const char* kMakerSite = "http://www.quillan.example/";

struct ShareCredentials {
    std::string socialNetKey, socialNetSecret;
    std::string twitterKey, twitterSecret;
    bool operator==(const ShareCredentials&) const = default;
};

// Reads "third_party_auths" (each element's "fields": "company" "1" SocialNet, "2" Twitter, with
// "key" and "secret"; a later element of a company replaces an earlier one). A service left
// without a key or without a secret takes its configured pair (settings, else built in).
ShareCredentials shareCredentials(const foundation::Value& thirdPartyAuths);

// The shortener's base address, login and key (settings, else the defaults above).
std::string shortenerHost();
std::string shortenerLogin();
std::string shortenerAPIKey();

// Whether a link is shortened before the message is written: links over 20 UTF-16 units, or
// titles of 96 or more.
bool shouldShortenLink(std::string_view link, std::string_view title);
// The shortening request for a long link, each query value escaped once as a query component;
// none when the link is not text that can be escaped (not UTF-8).
std::optional<std::string> shortenRequestURL(std::string_view longLink);
// The same address with the key's value masked, for log lines.
std::string maskedShortenRequestURL(const std::string& requestURL);
// The short link of a shortener reply ("/bitly/results/nodeKeyVal/shortUrl", first node, not
// empty), else `longLink`.
std::string shortLinkFromReply(const std::optional<foundation::Data>& reply, const std::string& longLink);

// The first `units` UTF-16 units of the text, never splitting a character (a character that
// would straddle the limit is left out).
std::string prefixOfUTF16Units(std::string_view text, std::size_t units);
// "title: link", the title cut to 135 − length(link) units plus "..." when longer, so a cut
// message is 140 units; a link over 135 units keeps the title whole.
std::string twitterMessage(const std::string& title, const std::string& link);
inline constexpr std::size_t kTwitterMessageLimit = 140;

// The stream post's attachment as JSON: name, href, description, media (one image linking to the
// link) and, for a tarsel publication, the "Brought to you by" property.
std::string streamAttachment(const std::string& title, const std::string& link, const std::string& description,
                             const std::string& thumbnail, bool tarselPublish);

} // namespace quillan::social
