// Response heads and bodies as a server may send them: the header block parser, the header
// readings the request engine makes (cookies, keep-alive terms, charset, dates) and the gzip
// inflater in memory and over streams, with the in-memory body limit set low so that small
// inputs reach it. Input: a header block, then optionally "\0" and a body.
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/network/HTTPCookie.h"
#include "platform/network/HTTPMessage.h"
#include "src/net/HTTPRequest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using namespace quillan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string_view head = input.substr(0, split);
    std::string_view body = split == std::string_view::npos ? input : input.substr(split + 1);

    static const auto url = *foundation::URL::parse("http://www.example.test/dir/page");
    if (auto message = network::HTTPMessage::responseFromHeaderBlock(head)) {
        auto headers = message->allHeaderFields();
        auto cookies = network::HTTPCookie::cookiesWithResponseHeaderFields(headers, url);
        for (const auto& c : cookies) (void)c.matchesURL(url, foundation::Date::now());
        if (auto keepAlive = message->headerFieldValue("Keep-Alive")) (void)net::HTTPRequest::keepAliveTimeout(*keepAlive);
        if (auto type = message->headerFieldValue("Content-Type")) (void)foundation::stringEncodingOfIANACharsetName(*type);
        if (auto date = message->headerFieldValue("Last-Modified")) (void)net::HTTPRequest::dateFromRFC1123String(*date);
        if (auto expires = message->headerFieldValue("Expires")) (void)network::HTTPCookie::parseCookieDate(*expires);
    }

    static const std::size_t limit = [] {
        net::HTTPRequest::setMaxInMemoryBodySize(64 * 1024);
        return net::HTTPRequest::maxInMemoryBodySize();
    }();
    foundation::Data bytes(body.begin(), body.end());
    int code = 0;
    auto inflated = net::HTTPRequest::uncompressZippedData(bytes, &code);
    if (inflated && inflated->size() > limit) __builtin_trap();
    if (!inflated && code == 0) __builtin_trap(); // a failure always says why
    if (inflated && !inflated->empty()) {
        auto again = net::HTTPRequest::compressData(*inflated);
        if (!again || net::HTTPRequest::uncompressZippedData(*again) != inflated) __builtin_trap();
    }
    if (!bytes.empty()) {
        std::FILE* in = fmemopen(bytes.data(), bytes.size(), "rb");
        std::FILE* out = std::tmpfile();
        if (in && out) {
            const int result = net::HTTPRequest::uncompressZippedDataFromSource(in, out);
            // A file may pass the limit only as far as 100 times the compressed size.
            const long written = std::ftell(out);
            if (written < 0 || static_cast<std::size_t>(written) > std::max(limit, bytes.size() * 100)) __builtin_trap();
            if (result == 0 && inflated && static_cast<std::size_t>(written) != inflated->size()) __builtin_trap();
        }
        if (in) std::fclose(in);
        if (out) std::fclose(out);
    }
    return 0;
}
