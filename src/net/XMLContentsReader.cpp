/*
 * Fetches the contents of a URL with one blocking request and hands that function to the XML
 * document code. Transport failures and error statuses both end as nullopt with the reason in the
 * caller's error.
 */
#include "src/net/XMLContentsReader.h"

#include "platform/foundation/Log.h"
#include "src/formats/XMLDocument.h"
#include "src/net/HTTPRequest.h"

namespace quillan::net {

std::optional<foundation::Data> readContentsOfURL(const foundation::URL& url, foundation::Error* error) {
    auto request = HTTPRequest::requestWithURL(url);
    // Documents are read as they are now, never from (or into) the download cache.
    request->setDownloadCache(nullptr);
    request->startSynchronous();
    // The error pointer may be null; the caller then learns of the failure from nullopt alone.
    if (const auto& failure = request->error()) {
        if (error) *error = *failure;
        return std::nullopt;
    }
    const int status = request->responseStatusCode();
    if (status >= 400) {
        if (error)
            *error = foundation::Error::withDescription(
                "NSCocoaErrorDomain", 256, foundation::stringWithFormat("The server answered with status %d.", status));
        return std::nullopt;
    }
    // A reply without a body gives empty data, so nullopt keeps the single meaning of a failed
    // read.
    return request->responseData().value_or(foundation::Data{});
}

bool registerXMLContentsReader() {
    formats::XMLDocument::setURLContentsReader(&readContentsOfURL);
    return true;
}

} // namespace quillan::net
