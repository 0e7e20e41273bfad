#pragma once
// Keyed archives: our own format, a binary property list
//   { "$archiver": "QuillanKeyedArchive", "$version": 1,
//     "$values": { key: plain value },
//     "$objects": { key: object or [objects] } }
// where an object is { "$class": name, "$values": {...}, "$objects": {...} }. Plain values and
// coded objects live apart, so no plain dictionary can pass for an object. Reading is checked:
// an archive that is not in this shape, or names a class nobody registered, is an Error in the
// "NSCocoaErrorDomain" with kCoderReadCorruptError, never a crash.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::foundation {

inline constexpr long long kCoderReadCorruptError = 4864;
inline constexpr long long kCoderValueNotFoundError = 4865;

class KeyedArchiver;
class KeyedUnarchiver;

// An object that can be archived. Its class registers a factory with
// KeyedUnarchiver::registerClass under the name it reports.
class Coding {
public:
    virtual ~Coding() = default;
    virtual std::string classNameForCoder() const = 0;
    virtual void encodeWithCoder(KeyedArchiver& coder) const = 0;
};

class KeyedArchiver {
public:
    KeyedArchiver() = default;

    // Null values are not stored (the key reads back as absent).
    void encodeObject(const Value& value, std::string_view key);
    void encodeBool(bool value, std::string_view key) { encodeObject(Value(value), key); }
    void encodeInteger(long long value, std::string_view key) { encodeObject(Value(value), key); }
    void encodeDouble(double value, std::string_view key) { encodeObject(Value(value), key); }
    // A coded object (nothing is stored for nullptr) or a list of them (null entries skipped).
    void encodeObject(const std::shared_ptr<const Coding>& object, std::string_view key);
    void encodeObjects(const std::vector<std::shared_ptr<const Coding>>& objects, std::string_view key);

    // The finished archive; nullopt (and the error) when a value has no property-list form.
    std::optional<Data> encodedData(Error* error = nullptr) const;

    static std::optional<Data> archivedDataWithRootObject(const Value& root, Error* error = nullptr);
    static std::optional<Data> archivedDataWithRootObject(const std::shared_ptr<const Coding>& root,
                                                          Error* error = nullptr);
    // Atomic: a failed write leaves the previous archive in place.
    static bool archiveRootObject(const Value& root, const std::string& path, Error* error = nullptr);
    static bool archiveRootObject(const std::shared_ptr<const Coding>& root, const std::string& path,
                                  Error* error = nullptr);

private:
    friend class KeyedUnarchiver;
    Dictionary toDictionary() const;
    std::optional<Data> takeEncodedData(Error* error);
    static Value objectEntry(const Coding& object);

    Dictionary values_;
    Dictionary objects_;
};

class KeyedUnarchiver {
public:
    using Factory = std::function<std::shared_ptr<Coding>(KeyedUnarchiver& decoder)>;

    // Makes `name` decodable; the factory reads the object's keys from the decoder it is given.
    static void registerClass(const std::string& name, Factory factory);

    // Nullopt (and the error) when the bytes are not an archive of this format.
    static std::optional<KeyedUnarchiver> create(const Data& data, Error* error = nullptr);

    bool containsValueForKey(std::string_view key) const;
    Value decodeObjectForKey(std::string_view key) const; // null when absent
    bool decodeBoolForKey(std::string_view key) const { return decodeObjectForKey(key).boolValue(); }
    long long decodeIntegerForKey(std::string_view key) const { return decodeObjectForKey(key).integerValue(); }
    double decodeDoubleForKey(std::string_view key) const { return decodeObjectForKey(key).doubleValue(); }
    // A coded object: nullptr when absent; nullptr and error() set when it is malformed or its
    // class is unknown.
    std::shared_ptr<Coding> decodeCodingObjectForKey(std::string_view key);
    std::vector<std::shared_ptr<Coding>> decodeCodingObjectsForKey(std::string_view key);
    // The first decoding failure, if any.
    const std::optional<Error>& error() const { return *sharedError_; }

    static std::optional<Value> unarchiveObjectWithData(const Data& data, Error* error = nullptr);
    static std::optional<Value> unarchiveObjectWithFile(const std::string& path, Error* error = nullptr);
    // Root objects written by archiveRootObject(Coding); nullptr and the error when unreadable.
    static std::shared_ptr<Coding> unarchiveCodingObjectWithData(const Data& data, Error* error = nullptr);
    static std::shared_ptr<Coding> unarchiveCodingObjectWithFile(const std::string& path, Error* error = nullptr);

private:
    KeyedUnarchiver(Dictionary values, Dictionary objects, std::shared_ptr<std::optional<Error>> sharedError)
        : values_(std::move(values)), objects_(std::move(objects)), sharedError_(std::move(sharedError)) {}
    static std::optional<KeyedUnarchiver> fromEntry(const Value& entry, std::string* why);
    std::shared_ptr<Coding> decodeEntry(const Value& entry);
    void fail(const std::string& why);

    Dictionary values_;
    Dictionary objects_;
    std::shared_ptr<std::optional<Error>> sharedError_; // shared with nested decoders
};

} // namespace quillan::foundation
