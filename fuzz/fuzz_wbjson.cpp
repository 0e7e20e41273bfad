// Reads arbitrary bytes with the bridge's JSON reader (with the default limit, and with the limit
// lifted): malformed input must end in an error trace, never a crash, a read past the end or a
// hang; whatever it reads must write (plainly, and sorted and indented) and read back equal; and
// where RapidJSON reads the same bytes too, both must read the same values.
#include "src/bridge/WBJSON.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quillan;
using foundation::Array;
using foundation::Decimal;
using foundation::Dictionary;
using foundation::Value;

namespace {

Value fromRapid(const rapidjson::Value& v) {
    if (v.IsNull()) return Value();
    if (v.IsBool()) return Value(v.GetBool());
    if (v.IsInt64()) return Value(static_cast<long long>(v.GetInt64()));
    if (v.IsUint64()) return Value(*Decimal::parse(std::to_string(v.GetUint64())));
    if (v.IsNumber()) return Value(v.GetDouble());
    if (v.IsString()) return Value(std::string(v.GetString(), v.GetStringLength()));
    if (v.IsArray()) {
        Array a;
        for (const auto& e : v.GetArray()) a.push_back(fromRapid(e));
        return Value(std::move(a));
    }
    Dictionary d;
    for (const auto& m : v.GetObject()) d.set(std::string(m.name.GetString(), m.name.GetStringLength()), fromRapid(m.value));
    return Value(std::move(d));
}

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

    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag | rapidjson::kParseIterativeFlag>(
        text.data(), text.size());
    if (!doc.HasParseError() && !(fromRapid(doc) == *value)) std::abort();
    return 0;
}
