#pragma once
// The parts of an absolute URL the network layer needs (scheme, host, explicit port, path),
// and resolution of a reference against a base, on libcurl's URL parser.

#include <optional>
#include <string>

namespace quillan::network {

struct URLParts {
    std::string scheme;      // lower case
    std::string host;        // lower case; IPv6 without brackets
    std::optional<int> port; // only when the URL names one
    std::string path;        // "/" when empty
    std::string query;       // without "?"
    std::string user, password;
    std::string absolute;    // normalised absolute form
};

std::optional<URLParts> parseURL(const std::string& url);
// `reference` resolved against `base` (RFC 3986); nullopt when either is unusable.
std::optional<std::string> resolveURL(const std::string& base, const std::string& reference);

} // namespace quillan::network
