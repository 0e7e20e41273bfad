#pragma once
// The JSON writer: compact text (no white space), dictionary keys in the dictionary's own order.
// JSONDataSerializer gives bytes, JSONSerializer the same text as a string, and
// SerializedJSONData carries JSON that is already written, to be inserted verbatim.
//
// Values that cannot be written raise foundation::Exception named "NSGenericException":
// a date ("Cannot serialize data of type 'NSDate'"), and a non-finite number or a data buffer
// that is not UTF-8 ("Could not serialize object '<description>'").

#include "platform/foundation/Value.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillan::formats {

class SerializedJSONData {
public:
    explicit SerializedJSONData(foundation::Data data) : data_(std::move(data)) {}
    const foundation::Data& data() const { return data_; }

private:
    foundation::Data data_; // owned
};

// What the writer takes where a collection may hold pre-serialised JSON beside plain values.
// Deeper levels are composed by serialising them first and wrapping the bytes.
using JSONItem = std::variant<foundation::Value, SerializedJSONData>;
using JSONItemArray = std::vector<JSONItem>;
using JSONItemDictionary = std::vector<std::pair<std::string, JSONItem>>;

class JSONDataSerializer {
public:
    static std::shared_ptr<JSONDataSerializer> serializer();

    // Null, numbers (booleans as true/false), strings, arrays, dictionaries, and data buffers
    // (written as the string they hold in UTF-8).
    foundation::Data serializeObject(const foundation::Value& object) const;
    foundation::Data serializeObject(const SerializedJSONData& object) const;
    foundation::Data serializeNull() const;
    foundation::Data serializeNumber(const foundation::Value& number) const;
    foundation::Data serializeString(std::string_view string) const;
    foundation::Data serializeArray(const foundation::Array& array) const;
    foundation::Data serializeArray(const JSONItemArray& array) const;
    foundation::Data serializeDictionary(const foundation::Dictionary& dictionary) const;
    foundation::Data serializeDictionary(const JSONItemDictionary& dictionary) const;

    // The same, appending the text to `out` (no intermediate buffers for nested values).
    static void write(const foundation::Value& object, std::string& out);
    static void writeItem(const JSONItem& object, std::string& out);
    static void writeString(std::string_view string, std::string& out);
};

class JSONSerializer {
public:
    JSONSerializer();
    static std::shared_ptr<JSONSerializer> serializer();

    std::string serializeObject(const foundation::Value& object) const;
    std::string serializeObject(const SerializedJSONData& object) const;
    std::string serializeArray(const foundation::Array& array) const;
    std::string serializeArray(const JSONItemArray& array) const;
    std::string serializeDictionary(const foundation::Dictionary& dictionary) const;
    std::string serializeDictionary(const JSONItemDictionary& dictionary) const;

private:
    std::shared_ptr<JSONDataSerializer> serializer_;
};

} // namespace quillan::formats
