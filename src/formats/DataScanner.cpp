/*
 * Walks a cursor over a shared, read-only byte buffer and recognises strings, character runs,
 * numbers and comments. setData establishes start_, end_ and current_ together, and the scan
 * methods then move current_ forward between the other two. A scan that returns false leaves the
 * cursor where it was, so callers can try alternatives in turn. Text handed out goes through
 * giveRun or is a copy of the string that was matched.
 */
#include "src/formats/DataScanner.h"

#include "platform/foundation/Error.h"

#include <algorithm>
#include <cstring>

namespace quillan::formats {

using foundation::Data;

CharacterSet CharacterSet::characterSetWithCharactersInString(std::string_view characters) {
    CharacterSet set;
    set.addCharactersInString(characters);
    return set;
}

void CharacterSet::addCharactersInString(std::string_view characters) {
    // The cast keeps bytes above 127 from becoming negative indexes. Membership is per byte, so a
    // multi-byte UTF-8 character adds each of its bytes separately.
    for (char c : characters) members_[static_cast<std::uint8_t>(c)] = true;
}

bool isValidUTF8(const std::uint8_t* p, const std::uint8_t* end) {
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = utf8SequenceLength(p, end);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

namespace NSCharacterSet_Extensions {
std::u32string_view linebreaksCharacterSet() {
    // Static, because the returned view points into the array and must outlive the call.
    static constexpr char32_t kBreaks[] = {0x000A, 0x000C, 0x000D, 0x0085, 0x2028, 0x2029};
    return std::u32string_view(kBreaks, 6);
}
} // namespace NSCharacterSet_Extensions

namespace {

const std::shared_ptr<const Data>& emptyData() {
    static const std::shared_ptr<const Data> kEmpty = std::make_shared<const Data>();
    return kEmpty;
}

} // namespace

DataScanner::DataScanner() {
    doubleCharacters_ = CharacterSet::characterSetWithCharactersInString("0123456789eE-.");
    DataScanner::setData(emptyData());
}

DataScanner::DataScanner(Data data) : DataScanner() { DataScanner::setData(std::move(data)); }

DataScanner::~DataScanner() = default;

std::shared_ptr<DataScanner> DataScanner::scannerWithData(Data data) {
    return std::make_shared<DataScanner>(std::move(data));
}

void DataScanner::setData(std::shared_ptr<const Data> data) {
    if (!data) data = emptyData();
    // Setting the buffer that is already in place doesn't rewind the scan; use setScanLocation(0)
    // for that.
    if (data == data_) return;
    data_ = std::move(data);
    start_ = data_->data();
    end_ = start_ + data_->size();
    current_ = start_;
}

// Wraps the bytes in a new shared buffer, so unlike the overload above this starts from the
// beginning even for equal content.
void DataScanner::setData(Data data) { setData(std::make_shared<const Data>(std::move(data))); }

void DataScanner::setScanLocation(std::size_t location) {
    // A location past the end becomes the end, which keeps current_ within the buffer.
    current_ = start_ + std::min(location, length());
}

// Bytes that aren't valid UTF-8 give an empty string, yet the calling scan still succeeds and
// moves on.
void DataScanner::giveRun(const std::uint8_t* begin, const std::uint8_t* end, std::string* into) {
    if (!into) return;
    if (isValidUTF8(begin, end))
        into->assign(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
    else
        into->clear();
}

bool DataScanner::scanUTF8String(const char* text, std::string* into) {
    return text && scanString(std::string_view(text), into);
}

bool DataScanner::scanString(std::string_view text, std::string* into) {
    if (static_cast<std::size_t>(end_ - current_) < text.size()) return false;
    if (std::memcmp(current_, text.data(), text.size()) != 0) return false;
    current_ += text.size();
    if (into) into->assign(text);
    return true;
}

bool DataScanner::scanCharactersFromSet(const CharacterSet& set, std::string* into) {
    const std::uint8_t* p = current_;
    while (p < end_ && set.characterIsMember(*p)) ++p;
    if (p == current_) return false;
    giveRun(current_, p, into);
    current_ = p;
    return true;
}

// If no member follows, the run extends to the end of the data and still counts as success;
// scanUpToString fails in that case.
bool DataScanner::scanUpToCharactersFromSet(const CharacterSet& set, std::string* into) {
    const std::uint8_t* p = current_;
    while (p < end_ && !set.characterIsMember(*p)) ++p;
    if (p == current_) return false;
    giveRun(current_, p, into);
    current_ = p;
    return true;
}

bool DataScanner::scanUpToString(std::string_view text, std::string* into) {
    if (text.empty()) return false;
    const std::uint8_t* found = std::search(current_, end_, text.begin(), text.end(),
                                            [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    if (found == end_) return false;
    giveRun(current_, found, into);
    current_ = found;
    return true;
}

bool DataScanner::scanNumber(double* number) {
    // The whole run of number characters is taken before it is converted, so "1-2" is consumed as
    // one token. '+' isn't in the set, and "+5" returns false.
    const std::uint8_t* p = current_;
    while (p < end_ && doubleCharacters_.characterIsMember(*p)) ++p;
    if (p == current_) return false;
    if (number)
        *number = foundation::parseDouble(
            std::string_view(reinterpret_cast<const char*>(current_), static_cast<std::size_t>(p - current_)));
    current_ = p;
    return true;
}

std::string DataScanner::remainingString() const {
    std::string out;
    giveRun(current_, end_, &out);
    return out;
}

bool DataScanner::scanCStyleComment(std::string* comment) {
    if (!scanString("/*")) return false;
    std::string text;
    if (!scanUpToString("*/", &text))
        throw foundation::Exception("NSGenericException",
                                    "Started to scan a C style comment but it wasn't terminated.");
    if (text.find("/*") != std::string::npos)
        throw foundation::Exception("NSGenericException", "C style comments should not be nested.");
    if (!scanString("*/"))
        throw foundation::Exception("NSGenericException", "C style comment did not end correctly.");
    if (comment) *comment = std::move(text);
    return true;
}

namespace {

// Length of the line break at `p` (LF, FF, CR, or U+0085/U+2028/U+2029 in UTF-8), else 0.
std::size_t lineBreakAt(const std::uint8_t* p, const std::uint8_t* end) {
    if (p >= end) return 0;
    if (*p == 0x0A || *p == 0x0C || *p == 0x0D) return 1;
    if (end - p >= 2 && p[0] == 0xC2 && p[1] == 0x85) return 2;
    if (end - p >= 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) return 3;
    return 0;
}

} // namespace

bool DataScanner::scanCPlusPlusStyleComment(std::string* comment) {
    if (!scanString("//")) return false;
    const std::uint8_t* p = current_;
    while (p < end_ && lineBreakAt(p, end_) == 0) ++p;
    std::string text;
    // The text is taken before the breaks are skipped, so it holds no line end. The loop then
    // consumes all adjoining breaks: CR LF goes as two, and empty lines after the comment go with
    // it.
    giveRun(current_, p, &text);
    while (std::size_t n = lineBreakAt(p, end_)) p += n;
    current_ = p;
    if (comment) *comment = std::move(text);
    return true;
}

} // namespace quillan::formats
