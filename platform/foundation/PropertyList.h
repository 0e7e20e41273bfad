#pragma once
// Property lists: XML and binary, read into and written from Value. Reading never trusts its
// input: anything that is not a well-formed property list (wrong magic, truncated, cyclic,
// absurdly deep, or decoding to far more than it holds) is an Error in the "NSCocoaErrorDomain" with
// kPropertyListReadCorruptError, which says why: the line where the reader knows it ("line 7:
// Opening and ending tag mismatch: string line 7 and strin"), what of a binary list is wrong ("bad
// offset table"). The reason alone is under kPropertyListReasonKey (see reasonOf).
// Files are written atomically (temporary file + rename), so a failed write keeps the old file.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::foundation {

inline constexpr long long kPropertyListReadCorruptError = 3840;
inline constexpr long long kPropertyListWriteInvalidError = 3851;
// Where a refusal's error keeps the reader's reason alone, beside its description.
inline constexpr const char* kPropertyListReasonKey = "NSDebugDescription";

enum class PropertyListFormat { XML, Binary, OldStyle };

class PropertyList {
public:
    // Containers nested deeper than this are refused, so hostile input cannot exhaust the stack.
    static constexpr int kMaximumDepth = 512;
    // What reading a list may take. Decoded values are counted at what they occupy (decodedSize):
    // each value, each dictionary key beside its value, each container's own block, and text and
    // data too long to live inside their value, at every place they are decoded to (a list may
    // store a text once and refer to it from many places; each place holds a copy). An XML list
    // is first parsed by the library into a tree of its own, several times what the values of
    // short elements take, which stands beside the values until the last is made: it is counted
    // too, at what the library allocates for each element and its text. A list of n bytes may
    // take kDecodedBytes, or n times the allowance per byte of its form when that is more: the
    // text forms spell every value out (XML with tags of a dozen bytes), so what they hold in
    // earnest takes a few times their size (an XML list of short texts under keys, as the
    // writer lays it out, about nine with the library's tree); the binary form refers to values
    // by number and is tighter. A list past its allowance is refused as corrupt; a container's
    // places are counted before what fills them is decoded, and an XML list's values and the
    // library's tree before the document is parsed, so such a list costs little to refuse. The
    // writers refuse (kPropertyListWriteInvalidError) a value whose list would be past it: what
    // they write reads back.
    static constexpr std::uint64_t kDecodedBytes = 16u << 20;
    static constexpr std::uint64_t kDecodedBytesPerBinaryByte = 10;
    static constexpr std::uint64_t kDecodedBytesPerXMLByte = 10;
    static constexpr std::uint64_t kDecodedBytesPerOldStyleByte = 8;
    // What reading a list of the value would decode to, in bytes (see above), without the
    // library's tree of an XML list.
    static std::uint64_t decodedSize(const Value& value);
    // What reading a list of `bytes` bytes in `format` may take.
    static std::uint64_t decodedSizeAllowed(PropertyListFormat format, std::uint64_t bytes);

    // Reads any of the three formats (old-style text when the bytes are neither binary nor an XML
    // document), telling which one it was when `format` is given. The text forms are read in UTF-8,
    // a byte-order mark before it passed over; text in another encoding (UTF-16 or UTF-32, or what
    // an XML declaration names for text beyond ASCII) is refused with a reason that names it, but
    // for old-style text in UTF-16 with its mark, as strings files often are. Integers read as
    // integers, reals as reals, <true/>/<false/> as booleans, dates as dates, data as data, and
    // a keyed-archive UID as the dictionary {"CF$UID": n}.
    static std::optional<Value> read(const Data& bytes, Error* error = nullptr, PropertyListFormat* format = nullptr);
    static std::optional<Value> readFile(const std::string& path, Error* error = nullptr,
                                         PropertyListFormat* format = nullptr);
    // Why a read failed, from the error it set: the reader's reason alone for a list it refused,
    // the error's description for any other (a file that cannot be opened).
    static std::string reasonOf(const Error& error);
    // The dictionary at the root of the list, or nothing, `why` then telling why: the reader's
    // reason (reasonOf), or what the root is instead ("its root is an array, not a dictionary").
    static std::optional<Dictionary> readDictionary(const Data& bytes, std::string* why = nullptr);
    static std::optional<Dictionary> readDictionaryFile(const std::string& path, std::string* why = nullptr);
    // Null values cannot be stored in a property list: writing one is an error
    // (kPropertyListWriteInvalidError) and nothing is written.
    static std::optional<Data> write(const Value& value, PropertyListFormat format, Error* error = nullptr);
    // The old-style text form and its strings-file variant (`"key" = "value";` pairs without
    // braces, as Localizable.strings files are written): UTF-8, or UTF-16 with a byte-order mark.
    // Every scalar reads as a string, data as data.
    static std::optional<Value> readOldStyle(std::string_view text, Error* error = nullptr);
    // Every key and string quoted; numbers, booleans and dates as quoted text; data as <hex>.
    // A value whose text would decode past its allowance is refused (kPropertyListWriteInvalidError).
    static std::optional<std::string> writeOldStyle(const Value& value, Error* error = nullptr);
    // Written atomically, with the given permissions.
    static bool writeFile(const Value& value, const std::string& path, PropertyListFormat format = PropertyListFormat::XML,
                          Error* error = nullptr, unsigned permissions = 0600);
};

} // namespace quillan::foundation
