#pragma once
// Message digests and keyed hashes over OpenSSL, on raw bytes.
//
// MD4 is here only for the NTLM password hash. OpenSSL 3 keeps it in its legacy provider, which
// is loaded into a library context of our own (the process's default context, and with it what
// every other caller of OpenSSL gets, stays as it was). Where that provider is not installed, a
// small implementation of our own (RFC 1320) answers instead; md4Implementation() says which.

#include "platform/foundation/Value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillan::security {

// Digests are returned as raw bytes in a std::string (16 for MD4 and MD5).
std::string md4(std::string_view bytes);
std::string md5(std::string_view bytes);
std::string hmacMD5(std::string_view key, std::string_view bytes);

enum class MD4Implementation { OpenSSLLegacyProvider, BuiltIn };
MD4Implementation md4Implementation();
// Our own MD4, whatever OpenSSL offers (tests hold both to the same vectors).
std::string builtInMD4(std::string_view bytes);

// Lower-case hexadecimal of raw bytes.
std::string hexString(std::string_view bytes);

// The 20-byte SHA-1 digest.
foundation::Data sha1(const void* bytes, std::size_t size);
inline foundation::Data sha1(const foundation::Data& data) { return sha1(data.data(), data.size()); }
inline foundation::Data sha1(std::string_view text) { return sha1(text.data(), text.size()); }

// The 32-byte SHA-256 digest.
foundation::Data sha256(const void* bytes, std::size_t size);
inline foundation::Data sha256(const foundation::Data& data) { return sha256(data.data(), data.size()); }
inline foundation::Data sha256(std::string_view text) { return sha256(text.data(), text.size()); }

// Two lower-case hexadecimal digits per byte.
std::string lowercaseHex(const foundation::Data& bytes);

// True when both texts are the same; the time taken depends only on their lengths. (Comparing
// secrets this way, a caller cannot learn one a correct byte at a time.)
bool constantTimeEquals(std::string_view a, std::string_view b);

} // namespace quillan::security
