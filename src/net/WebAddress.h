#pragma once
// Whether text from outside (a configuration, a server's reply) is an address a request can be made
// for, and why not: the same reasons wherever such an address is given.

#include <string>
#include <string_view>

namespace quillan::net {

// Why `text` is no http or https address naming its server, or "" when it is one (or empty). The
// reasons name what such addresses are for: `use` ("feeds are loaded from") before "http and https
// addresses" for another scheme, `example` as an address of that use.
std::string whyNoWebAddress(std::string_view text, std::string_view use, std::string_view example);

} // namespace quillan::net
