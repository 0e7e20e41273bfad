#pragma once
// The request engine as the XML tree's reader of remote documents: XMLDocument's
// initWithContentsOfURL reads http and https URLs through it (the tree comes before the engine,
// so the engine registers itself; see HTTPRequest.cpp).

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

#include <optional>

namespace quillan::net {

// The URL's contents from one synchronous request on the calling thread, past the download
// cache. A request that fails gives its error; a reply with an error status (400 and up) gives
// NSCocoaErrorDomain 256 naming the status.
std::optional<foundation::Data> readContentsOfURL(const foundation::URL& url, foundation::Error* error);

// Makes readContentsOfURL the XML tree's reader; returns true.
bool registerXMLContentsReader();

} // namespace quillan::net
