// Reads arbitrary bytes with the bridge's JSON reader (with the default limit, and with the limit
// lifted): malformed input must end in an error trace, never a crash, a read past the end or a
// hang; whatever it reads must write (plainly, and sorted and indented) and read back equal; and
// where RapidJSON reads the same bytes too, both must read the same values. RapidJSON hands its
// numbers over as text (its own conversion misreads some, such as 0e127), read here as 64-bit
// integers or as the nearest double.
#include "src/bridge/WBJSON.h"

#include <rapidjson/reader.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace quillan;
using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Builds a value from RapidJSON's reading events, with an explicit stack.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
public:
    bool Null() { return add(Value()); }
    bool Bool(bool b) { return add(Value(b)); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        std::string_view digits(text, length);
        long long integer;
        auto whole = std::from_chars(digits.data(), digits.data() + digits.size(), integer);
        if (whole.ec == std::errc() && whole.ptr == digits.data() + digits.size()) return add(Value(integer));
        double real = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), real);
        return add(Value(real));
    }
    bool String(const char* text, rapidjson::SizeType length, bool) { return add(Value(std::string(text, length))); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        keys.emplace_back(text, length);
        return true;
    }
    bool StartObject() {
        open.push_back(Value(Dictionary()));
        return true;
    }
    bool EndObject(rapidjson::SizeType) { return close(); }
    bool StartArray() {
        open.push_back(Value(Array()));
        return true;
    }
    bool EndArray(rapidjson::SizeType) { return close(); }

    Value result;

private:
    bool add(Value v) {
        if (open.empty()) {
            result = std::move(v);
        } else if (Array* a = open.back().array()) {
            a->push_back(std::move(v));
        } else {
            open.back().dictionary()->set(keys.back(), std::move(v)); // a repeated key keeps its last value
            keys.pop_back();
        }
        return true;
    }
    bool close() {
        Value done = std::move(open.back());
        open.pop_back();
        return add(std::move(done));
    }
    std::vector<Value> open;
    std::vector<std::string> keys;
};

void roundTrip(bridge::WBJsonParser& parser, const Value& value, bool readable) {
    bridge::WBJsonWriter writer;
    writer.setMaxDepth(parser.maxDepth());
    writer.setHumanReadable(readable);
    writer.setSortKeys(readable);
    auto text = writer.stringWithFragment(value);
    if (!text) std::abort(); // everything the reader makes can be written
    auto again = parser.fragmentWithString(*text);
    if (!again || !(*again == value)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    bridge::WBJsonParser parser;
    if (size % 3 == 0) parser.setMaxDepth(0);
    auto value = parser.fragmentWithString(text);
    if (!value) {
        if (parser.errorTrace().empty()) std::abort();
        return 0;
    }
    parser.objectWithString(text);
    roundTrip(parser, *value, false);
    roundTrip(parser, *value, true);

    Builder builder;
    rapidjson::Reader reader;
    rapidjson::MemoryStream stream(text.data(), text.size());
    auto result = reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag |
                               rapidjson::kParseIterativeFlag>(stream, builder);
    if (!result.IsError() && !(builder.result == *value)) std::abort();
    return 0;
}
