#pragma once
// Base64 (RFC 4648 alphabet, "=" padding) in two layers: plain functions that work in caller
// buffers without allocating, and byte-buffer helpers over them (standard, URL-safe and
// line-wrapped forms).

#include "platform/foundation/Value.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace quillan::formats {

// Room for the encoded text of n bytes: ceil(n / 3) * 4 characters plus a CR LF after every
// complete 72-character line.
std::size_t EstimateBas64EncodedDataSize(std::size_t inputLength);
// Upper bound of the bytes decoded from n characters: ceil(n / 4) * 3.
std::size_t EstimateBas64DecodedDataSize(std::size_t inputLength);

// Encodes inputLength bytes into output. *ioOutputLength is the room in output on entry; when it
// is below the estimate nothing is written and 0 is returned. On success *ioOutputLength is set
// to the estimate (which, unwrapped, can exceed the characters written: hand in a zero-filled
// buffer one byte longer and read up to the first zero byte) and 1 is returned. With wrap, a
// CR LF follows every 72 characters.
int Base64EncodeData(const void* input, std::size_t inputLength, char* output, std::size_t* ioOutputLength,
                     bool wrap);
// Decodes inputLength characters into output. White space and characters outside the alphabet
// (bytes of 128 and above included) are skipped, the first "=" ends the data, a NUL byte counts
// as the value 0. Fails (0) when *ioOutputLength is below the decoded estimate; on success sets
// it to the number of bytes produced and returns 1.
int Base64DecodeData(const void* input, std::size_t inputLength, void* output, std::size_t* ioOutputLength);

// The byte-buffer helpers. Failures of the function layer throw foundation::Exception named
// "NSData+Base64AdditionsException".
namespace Base64Additions {

inline constexpr const char* kExceptionName = "NSData+Base64AdditionsException";

// Text that is not pure ASCII decodes to empty data.
foundation::Data decodeBase64ForString(std::string_view text);
// The URL-safe alphabet ("-" for "+", "_" for "/"); the standard one is read too.
foundation::Data decodeWebSafeBase64ForString(std::string_view text);

std::string encodeBase64ForData(const foundation::Data& data);
std::string encodeWebSafeBase64ForData(const foundation::Data& data);
// CR LF after every 72 characters (and after a last line of exactly 72).
std::string encodeWrappedBase64ForData(const foundation::Data& data);

} // namespace Base64Additions
} // namespace quillan::formats
