#pragma once
// Where the SocialNet Connect client finds the service: the REST server, the REST server for video
// uploads and the web host of the login, permission and publish pages. Each is a user default
// holding a base address (scheme, host and optional port); an empty or unreadable setting means
// the default. Tests and the demo point them at 127.0.0.1.

#include "platform/foundation/URL.h"

#include <string>

namespace quillan::social {

inline constexpr const char* kSocialNetRESTServerSetting = "socialnet_rest_server";
inline constexpr const char* kSocialNetVideoRESTServerSetting = "socialnet_video_rest_server";
inline constexpr const char* kSocialNetWebHostSetting = "socialnet_web_host";

inline constexpr const char* kSocialNetDefaultRESTServer = "https://api.socialnet.example";
inline constexpr const char* kSocialNetDefaultVideoRESTServer = "https://api-video.socialnet.example";
inline constexpr const char* kSocialNetDefaultWebHost = "https://www.socialnet.example";

// The base addresses, without a trailing "/" ("https://api.socialnet.example").
std::string socialNetRESTServer();
std::string socialNetVideoRESTServer();
std::string socialNetWebHost();
// The host name of a base address ("api.socialnet.example"); "" when it has none.
std::string socialNetHostOf(const std::string& base);

// A query component: every byte but letters, digits and "-._~!$'()*,:@/?" escaped as %XX, so
// "&", "=", "+" and "#" inside a value can never start another parameter or end the query.
std::string socialNetEscapeQueryComponent(const std::string& text);

} // namespace quillan::social
