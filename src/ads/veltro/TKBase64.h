#pragma once
// Base64 for the Veltro ads code, in the standard alphabet and in the URL- and file-name-safe
// one. Unlike the lenient coder of src/formats, decoding here is strict: a byte outside the
// alphabet, misplaced padding or left-over bits fail the whole text. Each operation gives
// nothing for empty input, for input that does not decode, and for a decoded length of zero.
// Any thread.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::veltro {

class TKBase64 {
public:
    // Standard alphabet, padding always written.
    static std::optional<foundation::Data> encodeData(const foundation::Data& data);
    static std::optional<foundation::Data> encodeBytes(const void* bytes, std::size_t length);
    static std::optional<std::string> stringByEncodingData(const foundation::Data& data);
    static std::optional<std::string> stringByEncodingBytes(const void* bytes, std::size_t length);

    // Standard alphabet, padding required.
    static std::optional<foundation::Data> decodeData(const foundation::Data& data);
    static std::optional<foundation::Data> decodeBytes(const void* bytes, std::size_t length);
    // Text that is not pure ASCII gives nothing.
    static std::optional<foundation::Data> decodeString(std::string_view text);

    // Web-safe alphabet ("-" and "_"), padding written only when asked for.
    static std::optional<foundation::Data> webSafeEncodeData(const foundation::Data& data, bool padded);
    static std::optional<foundation::Data> webSafeEncodeBytes(const void* bytes, std::size_t length, bool padded);
    static std::optional<std::string> stringByWebSafeEncodingData(const foundation::Data& data, bool padded);
    static std::optional<std::string> stringByWebSafeEncodingBytes(const void* bytes, std::size_t length,
                                                                   bool padded);

    // Web-safe alphabet, padding not required (but checked where it is written).
    static std::optional<foundation::Data> webSafeDecodeData(const foundation::Data& data);
    static std::optional<foundation::Data> webSafeDecodeBytes(const void* bytes, std::size_t length);
    static std::optional<foundation::Data> webSafeDecodeString(std::string_view text);

    // The coding itself, into a caller's buffer: the number of bytes written, 0 for failure
    // (also when destLength is too small).
    static std::size_t baseEncode(const unsigned char* src, std::size_t srcLength, char* dest,
                                  std::size_t destLength, const char* charset, bool padded);
    static std::size_t baseDecode(const unsigned char* src, std::size_t srcLength, unsigned char* dest,
                                  std::size_t destLength, const char* charset, bool requirePadding);

    static constexpr const char* kStandardCharset =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr const char* kWebSafeCharset =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

private:
    static std::optional<std::string> baseEncode(const void* bytes, std::size_t length, const char* charset,
                                                 bool padded);
    static std::optional<foundation::Data> baseDecode(const void* bytes, std::size_t length, const char* charset,
                                                      bool requirePadding);
};

} // namespace quillan::veltro
