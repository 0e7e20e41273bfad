/*
 * Turns values into compact JSON text by appending to a single string. write() chooses a writer by
 * the value's type, and the array and dictionary writers call it again for what they hold, so
 * nesting follows the call stack. The serialize methods that write text do so into a local string
 * and copy it out as bytes, which JSONSerializer copies once more into a string. Failures are
 * thrown: the static writers then leave the text written so far in the caller's string, while a
 * serialize method loses its local one and returns nothing.
 */
#include "src/formats/JSONDataSerializer.h"

#include "src/formats/DataScanner.h"

#include "platform/foundation/Error.h"

#include <cmath>

namespace quillan::formats {

using foundation::Array;
using foundation::Data;
using foundation::Dictionary;
using foundation::Value;

namespace {

constexpr const char* kGenericException = "NSGenericException";

// Being noreturn, it ends the path of its caller: in writeNumber a non-finite number never reaches
// the formatting below the check.
[[noreturn]] void cannotSerialize(const std::string& description) {
    throw foundation::Exception(kGenericException, "Could not serialize object '" + description + "'");
}

Data toData(const std::string& text) { return Data(text.begin(), text.end()); }
std::string toString(const Data& data) { return std::string(data.begin(), data.end()); }

// serializeNumber passes its argument here without looking at the type, so a string or null given
// as a number ends in the default case and throws.
void writeNumber(const Value& number, std::string& out) {
    switch (number.type()) {
    case Value::Type::Boolean: out += number.boolValue() ? "true" : "false"; break;
    case Value::Type::Integer: out += number.stringValue(); break;
    case Value::Type::Real: {
        // NaN and the infinities have no JSON text: writing them would give a document no
        // reader accepts.
        if (!std::isfinite(number.doubleValue())) cannotSerialize(number.description());
        // The shortest text that reads back to the same double, with the exponent written
        // without a plus sign ("1e100", not "1e+100"): the reader's number run stops at '+',
        // so the signed form would not read back.
        std::string text = number.stringValue();
        // For "1e+100" the find gives 1, the place of the 'e', so the character erased is the '+'
        // at 2. A negative exponent such as "1e-7" does not match and keeps its sign.
        if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
        out += text;
        break;
    }
    // Written from the decimal's own text and not through a double, which could round its digits.
    case Value::Type::Decimal: out += number.decimal()->text(); break;
    default: cannotSerialize(number.description());
    }
}

void writeArray(const Array& array, std::string& out) {
    out += '[';
    bool first = true;
    for (const Value& element : array) {
        // The comma goes before each element but the first, so there is none to take back at the
        // end and an empty array gives "[]".
        if (!first) out += ',';
        first = false;
        JSONDataSerializer::write(element, out);
    }
    out += ']';
}

void writeDictionary(const Dictionary& dictionary, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : dictionary) {
        if (!first) out += ',';
        first = false;
        // Keys get the same escaping as string values: a key holding a"b is written as "a\"b".
        JSONDataSerializer::writeString(key, out);
        out += ':';
        JSONDataSerializer::write(value, out);
    }
    out += '}';
}

} // namespace

std::shared_ptr<JSONDataSerializer> JSONDataSerializer::serializer() { return std::make_shared<JSONDataSerializer>(); }

// One pass with the same result as replacing backslash, quote, slash, \b \f \n \r \t in turn
// (backslashes first, so no escape is doubled). The other control characters below 0x20 are
// written as \u00XX so the output is always valid JSON; everything else, non-ASCII included,
// is written as it is.
void JSONDataSerializer::writeString(std::string_view string, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the text and its two quotes, which is exact when nothing needs an escape; each
    // escape makes the string grow beyond it.
    out.reserve(out.size() + string.size() + 2);
    out += '"';
    // Start of the bytes not yet copied. Plain bytes are only passed over and go out as one run
    // when an escape or the end is met: for a/b, the slash at 1 copies "a", sets this to 2 and
    // adds the escape, and the append after the loop copies "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < string.size(); ++i) {
        // Unsigned, because where char is signed the bytes of non-ASCII characters would be
        // negative, fall below 0x20 and be escaped as control characters.
        auto c = static_cast<unsigned char>(string[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        out.append(string.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '/': out += "\\/"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            break;
        }
    }
    out.append(string.data() + plain, string.size() - plain);
    out += '"';
}

// There is no default case: a type added to Value without a case here would append nothing,
// leaving a gap in the surrounding text.
void JSONDataSerializer::write(const Value& object, std::string& out) {
    switch (object.type()) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Boolean:
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::Decimal: writeNumber(object, out); break;
    case Value::Type::String: writeString(*object.string(), out); break;
    case Value::Type::Array: writeArray(*object.array(), out); break;
    case Value::Type::Dictionary: writeDictionary(*object.dictionary(), out); break;
    case Value::Type::Data: {
        const Data& bytes = *object.data();
        // Checked before anything is appended, since writeString passes bytes from 0x80 up through
        // unexamined.
        if (!isValidUTF8(bytes.data(), bytes.data() + bytes.size())) cannotSerialize(object.description());
        writeString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), out);
        break;
    }
    case Value::Type::Date:
        throw foundation::Exception(kGenericException, "Cannot serialize data of type 'NSDate'");
    }
}

void JSONDataSerializer::writeItem(const JSONItem& object, std::string& out) {
    // The bytes go in as they are, without quotes or escapes, so they must already be one complete
    // JSON value for the text around them to stay valid.
    if (const auto* serialized = std::get_if<SerializedJSONData>(&object))
        out.append(serialized->data().begin(), serialized->data().end());
    else
        write(std::get<Value>(object), out);
}

Data JSONDataSerializer::serializeObject(const Value& object) const {
    std::string out;
    write(object, out);
    return toData(out);
}

Data JSONDataSerializer::serializeObject(const SerializedJSONData& object) const { return object.data(); }

Data JSONDataSerializer::serializeNull() const { return toData("null"); }

Data JSONDataSerializer::serializeNumber(const Value& number) const {
    std::string out;
    writeNumber(number, out);
    return toData(out);
}

Data JSONDataSerializer::serializeString(std::string_view string) const {
    std::string out;
    writeString(string, out);
    return toData(out);
}

Data JSONDataSerializer::serializeArray(const Array& array) const {
    std::string out;
    writeArray(array, out);
    return toData(out);
}

// Writes its own brackets and commas because writeArray takes plain values only. The number 1
// followed by wrapped bytes {"a":2} gives [1,{"a":2}].
Data JSONDataSerializer::serializeArray(const JSONItemArray& array) const {
    std::string out = "[";
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (i) out += ',';
        writeItem(array[i], out);
    }
    out += ']';
    return toData(out);
}

Data JSONDataSerializer::serializeDictionary(const Dictionary& dictionary) const {
    std::string out;
    writeDictionary(dictionary, out);
    return toData(out);
}

// The pairs come from a vector, so they are written in its order, and a key that occurs twice is
// written twice.
Data JSONDataSerializer::serializeDictionary(const JSONItemDictionary& dictionary) const {
    std::string out = "{";
    for (std::size_t i = 0; i < dictionary.size(); ++i) {
        if (i) out += ',';
        writeString(dictionary[i].first, out);
        out += ':';
        writeItem(dictionary[i].second, out);
    }
    out += '}';
    return toData(out);
}

JSONSerializer::JSONSerializer() : serializer_(JSONDataSerializer::serializer()) {}

std::shared_ptr<JSONSerializer> JSONSerializer::serializer() { return std::make_shared<JSONSerializer>(); }

std::string JSONSerializer::serializeObject(const Value& object) const { return toString(serializer_->serializeObject(object)); }
// The bytes are already JSON, so they bypass serializer_.
std::string JSONSerializer::serializeObject(const SerializedJSONData& object) const { return toString(object.data()); }
std::string JSONSerializer::serializeArray(const Array& array) const { return toString(serializer_->serializeArray(array)); }
std::string JSONSerializer::serializeArray(const JSONItemArray& array) const { return toString(serializer_->serializeArray(array)); }
std::string JSONSerializer::serializeDictionary(const Dictionary& dictionary) const {
    return toString(serializer_->serializeDictionary(dictionary));
}
std::string JSONSerializer::serializeDictionary(const JSONItemDictionary& dictionary) const {
    return toString(serializer_->serializeDictionary(dictionary));
}

} // namespace quillan::formats
