#include "platform/foundation/PropertyList.h"

#include "platform/foundation/DecodedSize.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyListXML.h"
#include "platform/foundation/Text.h"

#include <plist/plist.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillan::foundation {

namespace {

struct PlistFree {
    void operator()(void* node) const { xmllist::freeTree(node); }
};
using Node = std::unique_ptr<void, PlistFree>;

Error corrupt(const std::string& why) {
    Error error = Error::withDescription(kCocoaErrorDomain, kPropertyListReadCorruptError,
                                         "The data couldn’t be read because it isn’t in the correct format. (" + why +
                                             ")");
    error.userInfo.set(kPropertyListReasonKey, why);
    return error;
}

Error invalid(const std::string& why) {
    return Error::withDescription(kCocoaErrorDomain, kPropertyListWriteInvalidError,
                                  "The property list could not be written: " + why);
}

bool fail(Error* error, Error e) {
    if (error) *error = std::move(e);
    return false;
}

// Binary property lists are decoded here rather than by the library, whose binary reader trusts
// its input too far (key types, shared objects). Every offset and reference is checked, an object
// that refers back to one of its containers is refused, and so is nesting beyond kMaximumDepth.
// Each reference decodes a copy of what it refers to, so what the copies occupy is counted
// against the list's allowance (PropertyList::kDecodedBytes): a container's places before what
// fills them is decoded, text and data as each copy is made.
class BinaryReader {
public:
    BinaryReader(const std::uint8_t* p, std::size_t n)
        : p_(p), n_(n), budget_(PropertyList::decodedSizeAllowed(PropertyListFormat::Binary, n)) {}

    std::optional<Value> read(std::string* why) {
        why_ = why;
        if (n_ < 8 + 32 + 1) return bad("too short");
        const std::uint8_t* trailer = p_ + n_ - 32;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        objectCount_ = be(trailer + 8, 8);
        std::uint64_t top = be(trailer + 16, 8);
        tableOffset_ = be(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return bad("bad trailer sizes");
        if (objectCount_ == 0 || top >= objectCount_) return bad("bad object count");
        std::uint64_t tableEnd = n_ - 32;
        if (tableOffset_ < 8 || tableOffset_ > tableEnd || objectCount_ > (tableEnd - tableOffset_) / offsetSize_)
            return bad("bad offset table");
        onPath_.assign(objectCount_, false);
        decodedBefore_.assign(objectCount_, false);
        if (!spend(decoded::kValue)) return overBudget();
        return object(top, 0);
    }

private:
    static std::uint64_t be(const std::uint8_t* q, unsigned size) {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) v = (v << 8) | q[i];
        return v;
    }

    std::nullopt_t bad(const std::string& reason) {
        if (why_->empty()) *why_ = reason;
        return std::nullopt;
    }

    bool spend(std::uint64_t bytes) { return budget_.spend(bytes); }

    // A list past its allowance: most often because its references repeat what it holds.
    std::nullopt_t overBudget() {
        if (!repeated_) return bad(budget_.why());
        if (why_->empty())
            *why_ = "its references repeat objects past what it holds: they would decode to more than " +
                    std::to_string(budget_.allowed()) + " bytes";
        return std::nullopt;
    }

    // Bytes [at, at+size) lie inside the object area.
    bool inside(std::uint64_t at, std::uint64_t size) const { return at <= tableOffset_ && size <= tableOffset_ - at; }

    // The element count of a marker, reading the following integer object when the nibble is 0xF.
    bool count(std::uint64_t& cursor, std::uint8_t marker, std::uint64_t& result) {
        result = marker & 0xF;
        if (result != 0xF) return true;
        if (!inside(cursor, 1)) return false;
        std::uint8_t intMarker = p_[cursor];
        if ((intMarker >> 4) != 0x1 || (intMarker & 0xF) > 3) return false;
        unsigned size = 1u << (intMarker & 0xF);
        if (!inside(cursor + 1, size)) return false;
        result = be(p_ + cursor + 1, size);
        cursor += 1 + size;
        return true;
    }

    // Decodes object `index`; its place in its container is already counted.
    std::optional<Value> object(std::uint64_t index, int depth) {
        if (depth > PropertyList::kMaximumDepth) return bad("nested too deeply");
        if (onPath_[index]) return bad("cyclic object graph");
        if (decodedBefore_[index]) repeated_ = true;
        decodedBefore_[index] = true;
        std::uint64_t offset = be(p_ + tableOffset_ + index * offsetSize_, offsetSize_);
        if (offset < 8 || !inside(offset, 1)) return bad("bad object offset");
        std::uint8_t marker = p_[offset];
        std::uint8_t low = marker & 0xF;
        std::uint64_t cursor = offset + 1;
        switch (marker >> 4) {
        case 0x0:
            if (marker == 0x08) return Value(false);
            if (marker == 0x09) return Value(true);
            return bad("unsupported simple object");
        case 0x1: {
            if (low > 4) return bad("bad integer size");
            unsigned size = 1u << low;
            if (!inside(cursor, size)) return bad("truncated integer");
            // 16-byte integers carry a 64-bit value in their low half.
            std::uint64_t v = size == 16 ? be(p_ + cursor + 8, 8) : be(p_ + cursor, size);
            return Value(static_cast<long long>(v));
        }
        case 0x2: {
            if (low != 2 && low != 3) return bad("bad real size");
            unsigned size = 1u << low;
            if (!inside(cursor, size)) return bad("truncated real");
            std::uint64_t bits = be(p_ + cursor, size);
            if (size == 4) {
                auto b32 = static_cast<std::uint32_t>(bits);
                float f;
                std::memcpy(&f, &b32, 4);
                return Value(static_cast<double>(f));
            }
            double d;
            std::memcpy(&d, &bits, 8);
            return Value(d);
        }
        case 0x3: {
            if (marker != 0x33 || !inside(cursor, 8)) return bad("bad date");
            std::uint64_t bits = be(p_ + cursor, 8);
            double d;
            std::memcpy(&d, &bits, 8);
            return Value(Date{d});
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            std::uint64_t length = 0;
            if (!count(cursor, marker, length)) return bad("bad length");
            std::uint64_t bytes = (marker >> 4) == 0x6 ? length * 2 : length;
            if (length > tableOffset_ || !inside(cursor, bytes)) return bad("truncated object");
            const std::uint8_t* b = p_ + cursor;
            if ((marker >> 4) == 0x4) {
                if (!spend(decoded::data(bytes))) return overBudget();
                return Value(Data(b, b + bytes));
            }
            if ((marker >> 4) == 0x5) {
                if (!spend(decoded::text(bytes))) return overBudget();
                std::string text(reinterpret_cast<const char*>(b), bytes);
                for (unsigned char c : text)
                    if (c >= 0x80) return bad("non-ASCII byte in ASCII text");
                return Value(std::move(text));
            }
            // Counted once converted, at the length it then has (a copy's worth of the list's own).
            std::u16string units(length, u'\0');
            for (std::uint64_t i = 0; i < length; ++i)
                units[i] = static_cast<char16_t>((b[2 * i] << 8) | b[2 * i + 1]);
            std::string text = fromUTF16(units);
            if (!spend(decoded::text(text.size()))) return overBudget();
            return Value(std::move(text));
        }
        case 0x8: {
            unsigned size = low + 1u;
            if (size > 8 || !inside(cursor, size)) return bad("bad UID");
            // Read as a dictionary, whose key is text like any other.
            static const std::string kUIDKey = "CF$UID";
            if (!spend(decoded::kDictionary + decoded::kKey + decoded::text(kUIDKey.size()) + decoded::kValue))
                return overBudget();
            Dictionary d;
            d.set(kUIDKey, Value(static_cast<long long>(be(p_ + cursor, size))));
            return Value(std::move(d));
        }
        case 0xA:
        case 0xC:
        case 0xD: {
            std::uint64_t n = 0;
            if (!count(cursor, marker, n)) return bad("bad container length");
            bool dict = (marker >> 4) == 0xD;
            std::uint64_t refs = dict ? n * 2 : n;
            if (n > tableOffset_ || !inside(cursor, refs * refSize_)) return bad("truncated container");
            auto ref = [&](std::uint64_t i) { return be(p_ + cursor + i * refSize_, refSize_); };
            for (std::uint64_t i = 0; i < refs; ++i)
                if (ref(i) >= objectCount_) return bad("reference out of range");
            // The container and its places, before anything in them is decoded.
            if (!spend(dict ? decoded::kDictionary + n * (decoded::kKey + decoded::kValue)
                            : decoded::kArray + n * decoded::kValue))
                return overBudget();
            onPath_[index] = true;
            std::optional<Value> result;
            if (dict) {
                Dictionary d;
                std::uint64_t i = 0;
                for (; i < n; ++i) {
                    auto key = object(ref(i), depth + 1);
                    if (!key || !key->isString()) return bad("dictionary key is not text");
                    auto item = object(ref(n + i), depth + 1);
                    if (!item) break;
                    d.set(*key->string(), std::move(*item));
                }
                if (i == n) result = Value(std::move(d));
            } else {
                Array a;
                std::uint64_t i = 0;
                for (; i < n; ++i) {
                    auto item = object(ref(i), depth + 1);
                    if (!item) break;
                    a.push_back(std::move(*item));
                }
                if (i == n) result = Value(std::move(a));
            }
            onPath_[index] = false;
            return result;
        }
        default:
            return bad("unknown object type");
        }
    }

    const std::uint8_t* p_;
    std::size_t n_;
    std::string* why_ = nullptr;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    decoded::Budget budget_;
    std::vector<bool> onPath_;
    std::vector<bool> decodedBefore_;
    bool repeated_ = false; // an object was decoded more than once
};

// Binary property lists are written here too: straight from the values to the bytes, without a
// tree of library nodes in between (archives are written on every change of what they hold, so
// this is on hot paths), and with dates kept whole rather than cut to 32-bit seconds. Short text
// is stored once however often it occurs (dictionary keys repeat in every archived object); text
// too long to live inside a string is stored at each place, since each place decodes to a copy
// of it: the list then grows with what it decodes to, and stays within its allowance.
class BinaryWriter {
public:
    // One writer per thread, its tables kept between writes: archives are written again and
    // again at much the same size, and fresh tables each time cost more than the writing.
    static BinaryWriter& forThisThread() {
        thread_local BinaryWriter writer;
        return writer;
    }

    std::optional<Data> write(const Value& root, std::string* why) {
        objects_.clear();
        children_.clear();
        stack_.clear();
        strings_.clear();
        offsets_.clear();
        why_ = why;
        if (!flatten(root, 0)) return std::nullopt;
        Data out;
        out.reserve(64 + objects_.size() * 12);
        static const char magic[] = "bplist00";
        out.insert(out.end(), magic, magic + 8);
        unsigned refSize = sizeFor(objects_.size() - 1);
        for (const auto& object : objects_) {
            offsets_.push_back(out.size());
            emit(object, refSize, out);
        }
        std::uint64_t tableOffset = out.size();
        unsigned offsetSize = sizeFor(tableOffset);
        out.reserve(out.size() + offsets_.size() * offsetSize + 32);
        for (std::uint64_t offset : offsets_) appendBigEndian(offset, offsetSize, out);
        out.insert(out.end(), 6, 0);
        out.push_back(static_cast<std::uint8_t>(offsetSize));
        out.push_back(static_cast<std::uint8_t>(refSize));
        appendBigEndian(objects_.size(), 8, out);
        appendBigEndian(0, 8, out); // the root is the first object
        appendBigEndian(tableOffset, 8, out);
        strings_.clear(); // its views point into the value just written
        return out;
    }

private:
    struct Object {
        const Value* value = nullptr; // null for text (a key or a string value)
        std::string_view text;
        std::size_t firstChild = 0;   // into children_
        std::size_t childCount = 0;   // references (a dictionary's keys, then its values)
    };

    static unsigned sizeFor(std::uint64_t largest) {
        if (largest <= 0xFF) return 1;
        if (largest <= 0xFFFF) return 2;
        if (largest <= 0xFFFFFFFFu) return 4;
        return 8;
    }

    static void appendBigEndian(std::uint64_t value, unsigned size, Data& out) {
        for (int shift = static_cast<int>(size - 1) * 8; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }

    static void appendHeader(std::uint8_t type, std::uint64_t count, Data& out) {
        if (count < 15) {
            out.push_back(static_cast<std::uint8_t>(type << 4 | count));
            return;
        }
        out.push_back(static_cast<std::uint8_t>(type << 4 | 0xF));
        unsigned size = sizeFor(count);
        out.push_back(static_cast<std::uint8_t>(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
        appendBigEndian(count, size, out);
    }

    bool fail(const char* why) {
        *why_ = why;
        return false;
    }

    std::optional<std::uint64_t> text(std::string_view t, bool key) {
        if (!isValidUTF8(t) || t.find('\0') != std::string_view::npos) {
            fail(key ? "a key that is not UTF-8 (or holds NUL)" : "text that is not UTF-8 (or holds NUL)");
            return std::nullopt;
        }
        if (t.size() > decoded::textInPlace()) {
            Object object;
            object.text = t;
            objects_.push_back(object);
            return objects_.size() - 1;
        }
        auto [it, added] = strings_.try_emplace(t, objects_.size());
        if (added) {
            Object object;
            object.text = t;
            objects_.push_back(object);
        }
        return it->second;
    }

    // Gives the value (and everything in it) object numbers; the value's own comes first.
    std::optional<std::uint64_t> add(const Value& value, int depth) {
        if (depth > PropertyList::kMaximumDepth) {
            fail("nested too deeply");
            return std::nullopt;
        }
        switch (value.type()) {
        case Value::Type::Null: fail("a null value has no property-list form"); return std::nullopt;
        case Value::Type::String: return text(*value.string(), false);
        case Value::Type::Array:
        case Value::Type::Dictionary: {
            std::uint64_t index = objects_.size();
            objects_.push_back(Object{&value, {}, 0, 0});
            // The references collect on a stack (each nested container takes its own off before
            // this one goes on), then move to the container's contiguous run of children_.
            std::size_t base = stack_.size();
            if (const Array* array = value.array()) {
                for (const Value& item : *array) {
                    auto ref = add(item, depth + 1);
                    if (!ref) return std::nullopt;
                    stack_.push_back(*ref);
                }
            } else {
                const Dictionary& dictionary = *value.dictionary();
                for (const auto& entry : dictionary) {
                    auto ref = text(entry.first, true);
                    if (!ref) return std::nullopt;
                    stack_.push_back(*ref);
                }
                for (const auto& entry : dictionary) {
                    auto ref = add(entry.second, depth + 1);
                    if (!ref) return std::nullopt;
                    stack_.push_back(*ref);
                }
            }
            objects_[index].firstChild = children_.size();
            objects_[index].childCount = stack_.size() - base;
            children_.insert(children_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(base), stack_.end());
            stack_.resize(base);
            return index;
        }
        default:
            objects_.push_back(Object{&value, {}, 0, 0});
            return objects_.size() - 1;
        }
    }

    bool flatten(const Value& root, int depth) { return add(root, depth).has_value(); }

    void emit(const Object& object, unsigned refSize, Data& out) const {
        if (!object.value) {
            bool ascii = std::all_of(object.text.begin(), object.text.end(), [](char c) { return (c & 0x80) == 0; });
            if (ascii) {
                appendHeader(0x5, object.text.size(), out);
                out.insert(out.end(), object.text.begin(), object.text.end());
            } else {
                std::u16string units = toUTF16(object.text);
                appendHeader(0x6, units.size(), out);
                for (char16_t u : units) appendBigEndian(u, 2, out);
            }
            return;
        }
        const Value& value = *object.value;
        switch (value.type()) {
        case Value::Type::Boolean: out.push_back(value.boolValue() ? 0x09 : 0x08); break;
        case Value::Type::Integer: {
            long long v = value.integerValue();
            auto u = static_cast<std::uint64_t>(v);
            unsigned size = v < 0 ? 8 : sizeFor(u);
            out.push_back(static_cast<std::uint8_t>(0x10 | (size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3)));
            appendBigEndian(u, size, out);
            break;
        }
        // The form has no exact decimals: they are stored as reals, as in XML.
        case Value::Type::Real:
        case Value::Type::Decimal:
            out.push_back(0x23);
            appendBigEndian(std::bit_cast<std::uint64_t>(value.doubleValue()), 8, out);
            break;
        case Value::Type::Date:
            out.push_back(0x33);
            appendBigEndian(std::bit_cast<std::uint64_t>(value.date()->seconds), 8, out);
            break;
        case Value::Type::Data: {
            const Data& d = *value.data();
            appendHeader(0x4, d.size(), out);
            out.insert(out.end(), d.begin(), d.end());
            break;
        }
        case Value::Type::Array:
        case Value::Type::Dictionary: {
            bool dictionary = value.isDictionary();
            appendHeader(dictionary ? 0xD : 0xA, dictionary ? object.childCount / 2 : object.childCount, out);
            for (std::size_t i = 0; i < object.childCount; ++i) appendBigEndian(children_[object.firstChild + i], refSize, out);
            break;
        }
        default: break;
        }
    }

    std::string* why_ = nullptr;
    std::vector<Object> objects_;
    std::vector<std::uint64_t> children_;
    std::vector<std::uint64_t> stack_;
    std::vector<std::uint64_t> offsets_;
    std::unordered_map<std::string_view, std::uint64_t> strings_;
};

// ---- libplist nodes <-> Value --------------------------------------------------------------------

// The node's value; its place in its container is already counted against `budget`, the rest of
// what it occupies is counted here.
std::optional<Value> toValue(plist_t node, int depth, decoded::Budget& budget, std::string* why) {
    auto overBudget = [&]() -> std::optional<Value> {
        *why = budget.why();
        return std::nullopt;
    };
    if (!node) {
        *why = "missing value";
        return std::nullopt;
    }
    if (depth > PropertyList::kMaximumDepth) {
        *why = "nested too deeply";
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Stored as 64 bits two's complement; negative integers come back as such.
        return Value(static_cast<long long>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* s = plist_get_string_ptr(node, &length);
        if (!s) length = 0;
        if (!budget.spend(decoded::text(length))) return overBudget();
        std::string text(s ? s : "", length);
        if (!isValidUTF8(text)) {
            *why = "text is not UTF-8";
            return std::nullopt;
        }
        return Value(std::move(text));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* d = plist_get_data_ptr(node, &length);
        if (!d) length = 0;
        if (!budget.spend(decoded::data(length))) return overBudget();
        return Value(Data(reinterpret_cast<const std::uint8_t*>(d), reinterpret_cast<const std::uint8_t*>(d) + length));
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return Value(Date{static_cast<double>(sec) + static_cast<double>(usec) / 1e6});
    }
    case PLIST_UID: {
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        if (!budget.spend(decoded::kDictionary + decoded::kKey + decoded::kValue)) return overBudget();
        Dictionary d;
        d.set("CF$UID", Value(static_cast<long long>(uid)));
        return Value(std::move(d));
    }
    case PLIST_ARRAY: {
        Array array;
        std::uint32_t size = plist_array_get_size(node);
        if (!budget.spend(decoded::kArray + std::uint64_t{size} * decoded::kValue)) return overBudget();
        array.reserve(size);
        for (std::uint32_t i = 0; i < size; ++i) {
            auto item = toValue(plist_array_get_item(node, i), depth + 1, budget, why);
            if (!item) return std::nullopt;
            array.push_back(std::move(*item));
        }
        return Value(std::move(array));
    }
    case PLIST_DICT: {
        Dictionary dict;
        const std::uint32_t size = plist_dict_get_size(node);
        if (!budget.spend(decoded::kDictionary + std::uint64_t{size} * (decoded::kKey + decoded::kValue)))
            return overBudget();
        // Room for the entries counted, rather than what growing one at a time would leave.
        dict.reserve(size);
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it) return Value(std::move(dict));
        while (true) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!key || !item) {
                std::free(key);
                break;
            }
            std::string k(key);
            std::free(key);
            if (!budget.spend(decoded::text(k.size()))) {
                std::free(it);
                return overBudget();
            }
            if (!isValidUTF8(k)) {
                *why = "key is not UTF-8";
                std::free(it);
                return std::nullopt;
            }
            auto v = toValue(item, depth + 1, budget, why);
            if (!v) {
                std::free(it);
                return std::nullopt;
            }
            dict.set(k, std::move(*v));
        }
        std::free(it);
        return Value(std::move(dict));
    }
    default:
        *why = "unknown value type";
        return std::nullopt;
    }
}

plist_t toNode(const Value& value, int depth, std::string* why) {
    if (depth > PropertyList::kMaximumDepth) {
        *why = "nested too deeply";
        return nullptr;
    }
    switch (value.type()) {
    case Value::Type::Null:
        *why = "a null value has no property-list form";
        return nullptr;
    case Value::Type::Boolean: return plist_new_bool(value.boolValue() ? 1 : 0);
    case Value::Type::Integer: return plist_new_uint(static_cast<std::uint64_t>(value.integerValue()));
    // The form has no exact decimals: they are stored as reals.
    case Value::Type::Real:
    case Value::Type::Decimal: return plist_new_real(value.doubleValue());
    case Value::Type::String:
        if (!isValidUTF8(*value.string()) || value.string()->find('\0') != std::string::npos) {
            *why = "text that is not UTF-8 (or holds NUL)";
            return nullptr;
        }
        return plist_new_string(value.string()->c_str());
    case Value::Type::Data: {
        const Data& d = *value.data();
        return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Value::Type::Date: {
        // The library's XML form counts whole seconds in 32 bits; dates beyond it are clamped.
        double s = value.date()->seconds;
        if (!std::isfinite(s)) s = 0;
        double whole = std::floor(s);
        whole = std::fmax(whole, static_cast<double>(std::numeric_limits<std::int32_t>::min()));
        whole = std::fmin(whole, static_cast<double>(std::numeric_limits<std::int32_t>::max()));
        auto usec = static_cast<std::int32_t>(std::lround((s - whole) * 1e6));
        if (usec >= 1000000 || usec < 0) usec = 0;
        return plist_new_date(static_cast<std::int32_t>(whole), usec);
    }
    case Value::Type::Array: {
        Node array(plist_new_array());
        for (const Value& item : *value.array()) {
            plist_t child = toNode(item, depth + 1, why);
            if (!child) return nullptr;
            plist_array_append_item(array.get(), child);
        }
        return array.release();
    }
    case Value::Type::Dictionary: {
        Node dict(plist_new_dict());
        for (const auto& [key, item] : *value.dictionary()) {
            if (!isValidUTF8(key) || key.find('\0') != std::string::npos) {
                *why = "a key that is not UTF-8 (or holds NUL)";
                return nullptr;
            }
            plist_t child = toNode(item, depth + 1, why);
            if (!child) return nullptr;
            plist_dict_set_item(dict.get(), key.c_str(), child);
        }
        return dict.release();
    }
    }
    *why = "unknown value type";
    return nullptr;
}

// Whether the text (past any mark) starts as an XML document does: blanks, then a declaration, a
// comment or a document type, or the <plist> element.
bool looksLikeXMLDocument(std::string_view text) {
    const std::size_t i = text.find_first_not_of(" \t\r\n");
    if (i == std::string_view::npos || i + 1 >= text.size() || text[i] != '<') return false;
    return text[i + 1] == '?' || text[i + 1] == '!' || text.substr(i).starts_with("<plist") ||
           std::string_view("<plist").starts_with(text.substr(i));
}

} // namespace

std::optional<Value> PropertyList::read(const Data& bytes, Error* error, PropertyListFormat* format) {
    auto refuse = [&](const std::string& why) -> std::optional<Value> {
        fail(error, corrupt(why));
        return std::nullopt;
    };
    if (bytes.empty()) return refuse("it is empty");
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() / 2) return refuse("too large");
    const auto* p = bytes.data();
    std::size_t n = bytes.size();
    bool binary = n >= 8 && std::memcmp(p, "bplist00", 8) == 0;
    std::string why;
    if (binary) {
        auto value = BinaryReader(p, n).read(&why);
        if (!value) return refuse(why);
        if (format) *format = PropertyListFormat::Binary;
        return value;
    }
    // The text forms are read in UTF-8: the byte-order mark some editors write before it is passed
    // over, and a list in another encoding is refused, naming it. Strings files (old-style text)
    // may be UTF-16 with its mark, as they often are; the old-style reader reads those.
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
        if (n == 0) return refuse("it is empty");
    }
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    if (const std::string encoding = xmllist::otherEncoding(text); !encoding.empty()) {
        const auto decoded = xmllist::hasUTF16Mark(text) ? stringFromBytes(p, n, kUTF16StringEncoding) : std::nullopt;
        if (!decoded || looksLikeXMLDocument(*decoded)) return refuse(xmllist::writtenInAnotherEncoding(encoding));
    }
    // Only text that looks like an XML document goes to the XML parser; anything else is read as
    // the old-style text form (which may itself start with '<' for data).
    if (!looksLikeXMLDocument(text)) {
        auto value = readOldStyle(text, error);
        if (value && format) *format = PropertyListFormat::OldStyle;
        return value;
    }
    if (std::string why = xmllist::notUTF8(text); !why.empty()) return refuse(why);
    if (const void* nul = std::memchr(p, 0, n)) {
        const std::string_view text(reinterpret_cast<const char*>(p), n);
        const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p);
        return refuse("line " + std::to_string(xmllist::lineAt(text, at)) + ": a NUL byte, which XML may not hold");
    }
    const std::uint64_t allowed = decodedSizeAllowed(PropertyListFormat::XML, n);
    std::uint64_t treeBytes = 0;
    if (decoded::Budget structure(allowed); !(why = xmllist::structureProblem(p, n, structure, treeBytes)).empty())
        return refuse(why);
    plist_t root = nullptr;
    plist_from_xml(reinterpret_cast<const char*>(p), static_cast<std::uint32_t>(n), &root);
    Node owned(root);
    // The library says nothing of why; that is looked for only now, on the way out.
    if (!root) return refuse(xmllist::whyRefused(p, n));
    // The library's tree stands until the last value is made of it.
    decoded::Budget budget(allowed);
    if (!budget.spend(treeBytes + decoded::kValue)) return refuse(budget.why());
    auto value = toValue(root, 0, budget, &why);
    if (!value) return refuse(why);
    if (format) *format = PropertyListFormat::XML;
    return value;
}

std::optional<Value> PropertyList::readFile(const std::string& path, Error* error, PropertyListFormat* format) {
    auto bytes = FileManager::defaultManager().contentsAtPath(path, error);
    if (!bytes) return std::nullopt;
    auto value = read(*bytes, error, format);
    if (!value && error) error->userInfo.set(kFilePathErrorKey, path);
    return value;
}

std::string PropertyList::reasonOf(const Error& error) {
    if (const std::string* why = error.userInfo[kPropertyListReasonKey].string(); why && !why->empty()) return *why;
    return error.localizedDescription();
}

namespace {

std::optional<Dictionary> rootDictionary(std::optional<Value> value, const Error& error, std::string* why) {
    if (value && value->isDictionary()) return std::move(*value->dictionary());
    if (!why) return std::nullopt;
    if (!value) {
        *why = PropertyList::reasonOf(error);
        return std::nullopt;
    }
    const char* root = "an array";
    switch (value->type()) {
    case Value::Type::Boolean: root = "a boolean"; break;
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::Decimal: root = "a number"; break;
    case Value::Type::String: root = "a string"; break;
    case Value::Type::Data: root = "data"; break;
    case Value::Type::Date: root = "a date"; break;
    default: break;
    }
    *why = std::string("its root is ") + root + ", not a dictionary";
    return std::nullopt;
}

} // namespace

std::optional<Dictionary> PropertyList::readDictionary(const Data& bytes, std::string* why) {
    Error error;
    auto value = read(bytes, &error);
    return rootDictionary(std::move(value), error, why);
}

std::optional<Dictionary> PropertyList::readDictionaryFile(const std::string& path, std::string* why) {
    Error error;
    auto value = readFile(path, &error);
    return rootDictionary(std::move(value), error, why);
}

std::size_t decoded::textInPlace() {
    static const std::size_t inPlace = std::string().capacity();
    return inPlace;
}

namespace {

// What `value` occupies beyond its place in its container.
std::uint64_t decodedSizeBeyondPlace(const Value& value, int depth) {
    switch (value.type()) {
    case Value::Type::String: return decoded::text(value.string()->size());
    case Value::Type::Data: return decoded::data(value.data()->size());
    case Value::Type::Array: {
        std::uint64_t size = decoded::kArray;
        if (depth > PropertyList::kMaximumDepth) return size; // no list holds it
        for (const Value& item : *value.array()) size += decoded::kValue + decodedSizeBeyondPlace(item, depth + 1);
        return size;
    }
    case Value::Type::Dictionary: {
        std::uint64_t size = decoded::kDictionary;
        if (depth > PropertyList::kMaximumDepth) return size;
        for (const auto& [key, item] : *value.dictionary())
            size += decoded::kKey + decoded::text(key.size()) + decoded::kValue + decodedSizeBeyondPlace(item, depth + 1);
        return size;
    }
    // Numbers, booleans and dates live inside their value; a decimal reads back as a real.
    default: return 0;
    }
}

// Why no list of `value` is written, being of `bytes` bytes (none would be read), or "".
std::string pastItsAllowance(const Value& value, PropertyListFormat format, std::uint64_t bytes) {
    return decoded::pastAllowance(PropertyList::decodedSize(value), bytes, PropertyList::decodedSizeAllowed(format, bytes));
}

} // namespace

std::uint64_t PropertyList::decodedSize(const Value& value) { return decoded::kValue + decodedSizeBeyondPlace(value, 0); }

std::uint64_t PropertyList::decodedSizeAllowed(PropertyListFormat format, std::uint64_t bytes) {
    const std::uint64_t perByte = format == PropertyListFormat::Binary ? kDecodedBytesPerBinaryByte
                                  : format == PropertyListFormat::XML  ? kDecodedBytesPerXMLByte
                                                                       : kDecodedBytesPerOldStyleByte;
    return std::max(kDecodedBytes, perByte * bytes);
}

std::optional<Data> PropertyList::write(const Value& value, PropertyListFormat format, Error* error) {
    if (format == PropertyListFormat::OldStyle) {
        auto text = writeOldStyle(value, error);
        if (!text) return std::nullopt;
        return Data(text->begin(), text->end());
    }
    std::string why;
    if (format == PropertyListFormat::Binary) {
        auto data = BinaryWriter::forThisThread().write(value, &why);
        if (data) why = pastItsAllowance(value, format, data->size());
        if (!why.empty()) {
            fail(error, invalid(why));
            return std::nullopt;
        }
        return data;
    }
    Node root(toNode(value, 0, &why));
    if (!root) {
        fail(error, invalid(why));
        return std::nullopt;
    }
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root.get(), &out, &length);
    if (!out) {
        fail(error, invalid("the encoder failed"));
        return std::nullopt;
    }
    Data data(reinterpret_cast<std::uint8_t*>(out), reinterpret_cast<std::uint8_t*>(out) + length);
    plist_to_xml_free(out);
    // Read, the list's values stand beside the library's tree of it; and a list the reader would
    // refuse for the time the library takes over it (see structureProblem) is not written either.
    std::uint64_t treeBytes = 0;
    decoded::Budget unbounded(std::numeric_limits<std::uint64_t>::max());
    const std::string slow = xmllist::structureProblem(data.data(), data.size(), unbounded, treeBytes);
    if (why = decoded::pastAllowance(decodedSize(value) + treeBytes, data.size(), decodedSizeAllowed(format, data.size()));
        !why.empty() || !(why = slow).empty()) {
        fail(error, invalid(why));
        return std::nullopt;
    }
    return data;
}

bool PropertyList::writeFile(const Value& value, const std::string& path, PropertyListFormat format, Error* error,
                             unsigned permissions) {
    auto data = write(value, format, error);
    if (!data) return false;
    return FileManager::defaultManager().writeAtomically(path, *data, error, permissions);
}

} // namespace quillan::foundation
