// The request's class utilities: the gzip codec (zlib), Base64 for Basic authorization, RFC 1123
// dates, MIME types, and text decoding of response bodies.
#include "src/net/HTTPRequest.h"
#include "src/net/HTTPRequestInternal.h"

#include "platform/foundation/Locale.h"
#include "platform/network/MIMEType.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>

namespace quillan::net {

using foundation::Data;
using foundation::Date;

namespace {
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kMaxInflationChunk = std::size_t{1} << 20;

std::atomic<std::size_t>& inMemoryBodyLimit() {
    static std::atomic<std::size_t> limit{HTTPRequest::kDefaultMaxInMemoryBodySize};
    return limit;
}

// Bytes left to read from `f`, when it can tell (a file or a memory stream; not a pipe).
std::optional<unsigned long long> bytesLeft(std::FILE* f) {
    long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return std::nullopt;
    long end = std::ftell(f);
    if (std::fseek(f, here, SEEK_SET) != 0 || end < here) return std::nullopt;
    return static_cast<unsigned long long>(end - here);
}
} // namespace

std::size_t HTTPRequest::maxInMemoryBodySize() { return inMemoryBodyLimit().load(); }
void HTTPRequest::setMaxInMemoryBodySize(std::size_t bytes) { inMemoryBodyLimit().store(bytes); }

std::size_t HTTPRequest::maxResponseBodySize() const {
    const std::size_t classWide = maxInMemoryBodySize();
    return maxResponseBodySize_ != 0 && maxResponseBodySize_ < classWide ? maxResponseBodySize_ : classWide;
}

// ---- Compression --------------------------------------------------------------------------

std::optional<Data> HTTPRequest::compressData(const Data& data) {
    if (data.empty()) return data;
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    Data out(kChunk);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (true) {
        if (z.total_out >= out.size()) out.resize(out.size() + kChunk);
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        status = deflate(&z, Z_FINISH);
        if (status == Z_STREAM_END) break;
        if (status != Z_OK && status != Z_BUF_ERROR) {
            deflateEnd(&z);
            return std::nullopt;
        }
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

int HTTPRequest::compressDataFromSource(std::FILE* source, std::FILE* destination) {
    z_stream z{};
    int status = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) return status;
    unsigned char in[kChunk], out[kChunk];
    int flush = Z_NO_FLUSH;
    do {
        z.avail_in = static_cast<uInt>(std::fread(in, 1, kChunk, source));
        if (std::ferror(source)) {
            deflateEnd(&z);
            return -1;
        }
        flush = std::feof(source) ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = in;
        do {
            z.avail_out = kChunk;
            z.next_out = out;
            status = deflate(&z, flush);
            std::size_t have = kChunk - z.avail_out;
            if (std::fwrite(out, 1, have, destination) != have || std::ferror(destination)) {
                deflateEnd(&z);
                return -1;
            }
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return status == Z_STREAM_END ? 0 : -1;
}

int HTTPRequest::compressDataFromFile(const std::string& sourcePath, const std::string& destinationPath) {
    std::FILE* source = std::fopen(sourcePath.c_str(), "rb");
    if (!source) return -1;
    std::FILE* destination = std::fopen(destinationPath.c_str(), "wb");
    if (!destination) {
        std::fclose(source);
        return -1;
    }
    int result = compressDataFromSource(source, destination);
    std::fclose(source);
    if (std::fclose(destination) != 0 && result == 0) result = -1;
    return result;
}

std::optional<Data> HTTPRequest::uncompressZippedData(const Data& data, int* zlibResult) {
    return uncompressZippedData(data, maxInMemoryBodySize(), zlibResult);
}

std::optional<Data> HTTPRequest::uncompressZippedData(const Data& data, std::size_t limit, int* zlibResult) {
    if (zlibResult) *zlibResult = 0;
    if (data.empty()) return data;
    z_stream z{};
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = inflateInit2(&z, 15 + 32);
    if (status != Z_OK) {
        if (zlibResult) *zlibResult = status;
        return std::nullopt;
    }
    // The output may reach the limit but not pass it: one byte more tells the two apart. It is
    // gathered in chunks and put together once whole, each chunk freed as it is copied, so no
    // more than the output and one chunk are ever held (a growing buffer would hold its old and
    // new copies at once).
    const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
    const std::size_t chunkSize = std::clamp<std::size_t>(data.size() + data.size() / 2, kChunk, kMaxInflationChunk);
    // A gzip body ends with its length (modulo 4 GiB): when deflate could make that much of the
    // body, the first chunk is given that size, so a body that says its length truly inflates into
    // one buffer, neither copied nor touched twice. One that lies costs what a true one would.
    std::size_t firstChunk = chunkSize;
    constexpr std::size_t kGzipTrailer = 8, kLargestDeflateRatio = 1032;
    if (data.size() >= 18 && data[0] == 0x1F && data[1] == 0x8B) {
        const std::uint8_t* end = data.data() + data.size();
        const std::size_t stated = std::size_t{end[-4]} | std::size_t{end[-3]} << 8 | std::size_t{end[-2]} << 16 |
                                   std::size_t{end[-1]} << 24;
        if (stated > chunkSize && stated / kLargestDeflateRatio <= data.size() - kGzipTrailer)
            firstChunk = std::min(stated, ceiling);
    }
    std::vector<Data> chunks;
    std::size_t lastUsed = 0;
    while (true) {
        if (chunks.empty() || lastUsed == chunks.back().size()) {
            if (z.total_out >= ceiling) {
                inflateEnd(&z);
                if (zlibResult) *zlibResult = Z_MEM_ERROR;
                return std::nullopt;
            }
            chunks.emplace_back(std::min<std::size_t>(chunks.empty() ? firstChunk : chunkSize, ceiling - z.total_out));
            lastUsed = 0;
        }
        Data& chunk = chunks.back();
        z.next_out = chunk.data() + lastUsed;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(chunk.size() - lastUsed, UINT_MAX));
        const uLong before = z.total_out;
        status = inflate(&z, Z_SYNC_FLUSH);
        lastUsed += z.total_out - before;
        if (status == Z_STREAM_END) break;
        if (status == Z_OK) continue;
        if (status == Z_BUF_ERROR && z.avail_out == 0) continue;
        // Any other result, including input that ends before the gzip stream does.
        if (status == Z_BUF_ERROR || status == Z_NEED_DICT) status = Z_DATA_ERROR;
        inflateEnd(&z);
        if (zlibResult) *zlibResult = status;
        return std::nullopt;
    }
    const std::size_t total = z.total_out;
    if (inflateEnd(&z) != Z_OK) {
        if (zlibResult) *zlibResult = Z_STREAM_ERROR;
        return std::nullopt;
    }
    // The byte past the limit may be the body's last: it is past the limit all the same.
    if (total > limit) {
        if (zlibResult) *zlibResult = Z_MEM_ERROR;
        return std::nullopt;
    }
    chunks.back().resize(lastUsed);
    // A first chunk that its stated length made larger than the body gives back its room.
    if (chunks.back().capacity() > kMaxInflationChunk && lastUsed < chunks.back().capacity() / 2) chunks.back().shrink_to_fit();
    if (chunks.size() == 1) return std::move(chunks.front());
    Data out;
    out.reserve(total);
    for (Data& chunk : chunks) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        Data().swap(chunk);
    }
    return out;
}

int HTTPRequest::uncompressZippedDataFromSource(std::FILE* source, std::FILE* destination) {
    // When the size cannot be told, the in-memory limit alone.
    const unsigned long long allowed = detail::inflationAllowance(bytesLeft(source).value_or(0));
    z_stream z{};
    int status = inflateInit2(&z, 15 + 32);
    if (status != Z_OK) return status;
    unsigned char in[kChunk], out[kChunk];
    do {
        z.avail_in = static_cast<uInt>(std::fread(in, 1, kChunk, source));
        if (std::ferror(source)) {
            inflateEnd(&z);
            return -1;
        }
        if (z.avail_in == 0) break;
        z.next_in = in;
        do {
            z.avail_out = kChunk;
            z.next_out = out;
            status = inflate(&z, Z_NO_FLUSH);
            if (status == Z_NEED_DICT) status = Z_DATA_ERROR;
            if (status == Z_DATA_ERROR || status == Z_MEM_ERROR || status == Z_STREAM_ERROR) {
                inflateEnd(&z);
                return status;
            }
            std::size_t have = kChunk - z.avail_out;
            if (z.total_out > allowed) {
                inflateEnd(&z);
                return Z_MEM_ERROR;
            }
            if (std::fwrite(out, 1, have, destination) != have || std::ferror(destination)) {
                inflateEnd(&z);
                return -1;
            }
        } while (z.avail_out == 0);
    } while (status != Z_STREAM_END);
    inflateEnd(&z);
    return status == Z_STREAM_END ? 0 : Z_DATA_ERROR;
}

int HTTPRequest::uncompressZippedDataFromFile(const std::string& sourcePath, const std::string& destinationPath) {
    std::FILE* destination = std::fopen(destinationPath.c_str(), "wb");
    if (!destination) return 1;
    std::FILE* source = std::fopen(sourcePath.c_str(), "rb");
    if (!source) {
        std::fclose(destination);
        return -1;
    }
    int result = uncompressZippedDataFromSource(source, destination);
    std::fclose(source);
    if (std::fclose(destination) != 0 && result == 0) result = -1;
    return result;
}

// ---- Base64, dates, MIME types ------------------------------------------------------------

std::string HTTPRequest::base64forData(const Data& data) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (i + 2 < data.size()) v |= data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < data.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::optional<Date> HTTPRequest::dateFromRFC1123String(const std::string& text) {
    if (!foundation::mayReadAsDate(text)) return std::nullopt;
    std::size_t colons = 0;
    for (char c : text)
        if (c == ':') ++colons;
    std::string pattern = std::string(text.find(',') != std::string::npos ? "EEE, " : "") + "dd MMM yyyy HH:mm" +
                          (colons == 2 ? ":ss" : "") + " z";
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8(pattern), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    format.setLenient(false);
    icu::ParsePosition position(0);
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    UDate parsed = format.parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    return Date::fromUnix(parsed / 1000.0);
}

std::optional<std::string> HTTPRequest::mimeTypeForFileAtPath(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    std::string ext = std::filesystem::path(path).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    return network::mimeTypeForExtension(ext).value_or("application/octet-stream");
}

// ---- Text -----------------------------------------------------------------------------------

std::optional<std::string> HTTPRequest::responseString() const {
    auto data = responseData();
    if (!data) return std::nullopt;
    // Text that is not valid in its encoding reads as nothing, never as a guess.
    return foundation::stringFromData(*data, responseEncoding_);
}

} // namespace quillan::net
