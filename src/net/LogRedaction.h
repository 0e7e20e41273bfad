#pragma once
// Addresses as log lines may show them: the values of query parameters that identify the device
// or carry a key, token or signature are masked to their last four characters ("****1A2B"), which
// is enough to tell two apart; a password (the address's own, or a parameter's) is masked whole
// ("****"), as every printed or logged text masks an address's password.

#include <string>
#include <string_view>

namespace quillan::net {

std::string urlForLog(std::string_view url);
// "****" and the last four characters (all of it masked when four or fewer).
std::string maskedSecret(std::string_view secret);

} // namespace quillan::net
