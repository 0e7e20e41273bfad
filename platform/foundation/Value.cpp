#include "platform/foundation/Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

namespace quillan::foundation {

Data dataFromString(std::string_view text) { return Data(text.begin(), text.end()); }
std::string stringFromData(const Data& data) { return std::string(data.begin(), data.end()); }

// ---- Dictionary -------------------------------------------------------------------------

namespace {

// Equal keys have equal signatures (length, first and last byte), so comparing signatures
// first leaves a full comparison only for likely repeats.
std::uint64_t keySignature(const std::string& key) {
    if (key.empty()) return 0;
    auto byte = [](char c) { return static_cast<std::uint64_t>(static_cast<unsigned char>(c)); };
    return (static_cast<std::uint64_t>(key.size()) << 16) | (byte(key.front()) << 8) | byte(key.back());
}

} // namespace

Dictionary::Dictionary() = default;
Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    for (const auto& e : entries) set(e.first, e.second);
}
Dictionary::Dictionary(std::vector<Entry> entries) : entries_(std::move(entries)) {
    bool repeated = false;
    if (entries_.size() < kIndexedSize) {
        const std::size_t n = entries_.size();
        std::uint64_t signatures[kIndexedSize];
        for (std::size_t i = 0; i < n; ++i) signatures[i] = keySignature(entries_[i].first);
        for (std::size_t i = 1; i < n && !repeated; ++i) {
            bool alike = false;
            for (std::size_t j = 0; j < i; ++j) alike |= signatures[i] == signatures[j];
            for (std::size_t j = 0; alike && j < i && !repeated; ++j) repeated = entries_[i].first == entries_[j].first;
        }
    } else {
        // Built the way rebuildIndex() does, noticing on the way a key an earlier entry holds.
        std::size_t capacity = 32;
        while (capacity < entries_.size() * 2) capacity *= 2;
        slots_.assign(capacity, 0);
        const std::size_t mask = capacity - 1;
        for (std::size_t index = 0; index < entries_.size() && !repeated; ++index) {
            std::size_t i = std::hash<std::string_view>{}(entries_[index].first) & mask;
            for (; slots_[i] != 0 && !repeated; i = (i + 1) & mask)
                repeated = entries_[slots_[i] - 1].first == entries_[index].first;
            slots_[i] = static_cast<std::uint32_t>(index + 1);
        }
    }
    if (!repeated) return;
    std::vector<Entry> all = std::move(entries_);
    entries_.clear();
    slots_.clear();
    for (auto& entry : all) set(entry.first, std::move(entry.second));
}
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

std::size_t Dictionary::size() const { return entries_.size(); }
bool Dictionary::empty() const { return entries_.empty(); }

std::size_t Dictionary::indexOf(std::string_view key) const {
    if (!slots_.empty()) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
            std::uint32_t slot = slots_[i];
            if (slot == 0) return entries_.size();
            if (entries_[slot - 1].first == key) return slot - 1;
        }
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == key) return i;
    return entries_.size();
}

void Dictionary::indexEntry(std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(entries_[index].first) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(index + 1);
}

void Dictionary::rebuildIndex() {
    slots_.clear();
    if (entries_.size() < kIndexedSize) return;
    std::size_t capacity = 32;
    while (capacity < entries_.size() * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    for (std::size_t i = 0; i < entries_.size(); ++i) indexEntry(i);
}

void Dictionary::ensureIndex() {
    if (slots_.empty() && entries_.size() >= kIndexedSize) rebuildIndex();
}

void Dictionary::appended() {
    if (entries_.size() < kIndexedSize) return;
    if (slots_.empty() || entries_.size() * 2 > slots_.size()) rebuildIndex();
    else indexEntry(entries_.size() - 1);
}

bool Dictionary::contains(std::string_view key) const { return indexOf(key) < entries_.size(); }

const Value* Dictionary::find(std::string_view key) const {
    auto i = indexOf(key);
    return i < entries_.size() ? &entries_[i].second : nullptr;
}
Value* Dictionary::find(std::string_view key) {
    ensureIndex();
    auto i = indexOf(key);
    return i < entries_.size() ? &entries_[i].second : nullptr;
}
const Value& Dictionary::operator[](std::string_view key) const {
    const Value* v = find(key);
    return v ? *v : Value::null();
}
Value& Dictionary::operator[](std::string_view key) {
    ensureIndex();
    auto i = indexOf(key);
    if (i < entries_.size()) return entries_[i].second;
    entries_.emplace_back(std::string(key), Value());
    appended();
    return entries_.back().second;
}
void Dictionary::set(std::string_view key, Value value) { (*this)[key] = std::move(value); }
bool Dictionary::remove(std::string_view key) {
    ensureIndex();
    auto i = indexOf(key);
    if (i == entries_.size()) return false;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    rebuildIndex();
    return true;
}
void Dictionary::clear() {
    entries_.clear();
    slots_.clear();
}
std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.first);
    return out;
}
std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }
// Keys may be changed through mutable iterators, so the index cannot be trusted afterwards.
std::vector<Dictionary::Entry>::iterator Dictionary::begin() {
    slots_.clear();
    return entries_.begin();
}
std::vector<Dictionary::Entry>::iterator Dictionary::end() {
    slots_.clear();
    return entries_.end();
}

bool Dictionary::operator==(const Dictionary& other) const {
    if (size() != other.size()) return false;
    for (const auto& e : entries_) {
        const Value* v = other.find(e.first);
        if (!v || !(*v == e.second)) return false;
    }
    return true;
}

// ---- Value ------------------------------------------------------------------------------

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(bool b) : v_(b) {}
Value::Value(int i) : v_(static_cast<long long>(i)) {}
Value::Value(long i) : v_(static_cast<long long>(i)) {}
Value::Value(long long i) : v_(i) {}
Value::Value(unsigned i) : v_(static_cast<long long>(i)) {}
Value::Value(unsigned long i) : v_(static_cast<long long>(i)) {}
Value::Value(unsigned long long i) : v_(static_cast<long long>(i)) {}
Value::Value(double d) : v_(d) {}
Value::Value(const char* s) : v_(std::string(s ? s : "")) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(foundation::Data d) : v_(std::move(d)) {}
Value::Value(foundation::Date d) : v_(d) {}
Value::Value(foundation::Array a) : v_(Box<foundation::Array>(std::move(a))) {}
Value::Value(foundation::Dictionary d) : v_(Box<foundation::Dictionary>(std::move(d))) {}
Value::Value(foundation::Decimal d) : v_(d) {}
Value::Value(const Value&) = default;
Value& Value::operator=(const Value&) = default;

const Value& Value::null() {
    static const Value kNull;
    return kNull;
}

const std::string* Value::string() const { return std::get_if<std::string>(&v_); }
const Data* Value::data() const { return std::get_if<foundation::Data>(&v_); }
const Date* Value::date() const { return std::get_if<foundation::Date>(&v_); }
const Array* Value::array() const {
    auto* b = std::get_if<Box<foundation::Array>>(&v_);
    return b ? b->p.get() : nullptr;
}
Array* Value::array() {
    auto* b = std::get_if<Box<foundation::Array>>(&v_);
    return b ? b->p.get() : nullptr;
}
const Dictionary* Value::dictionary() const {
    auto* b = std::get_if<Box<foundation::Dictionary>>(&v_);
    return b ? b->p.get() : nullptr;
}
Dictionary* Value::dictionary() {
    auto* b = std::get_if<Box<foundation::Dictionary>>(&v_);
    return b ? b->p.get() : nullptr;
}
const Decimal* Value::decimal() const { return std::get_if<foundation::Decimal>(&v_); }

bool Value::boolValue() const {
    switch (type()) {
    case Type::Boolean: return std::get<bool>(v_);
    case Type::Integer: return std::get<long long>(v_) != 0;
    case Type::Real: return std::get<double>(v_) != 0.0;
    case Type::Decimal: return !std::get<foundation::Decimal>(v_).isZero();
    case Type::String: return parseBool(std::get<std::string>(v_));
    default: return false;
    }
}

long long Value::integerValue() const {
    switch (type()) {
    case Type::Boolean: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return std::get<long long>(v_);
    case Type::Real: {
        double d = std::get<double>(v_);
        if (std::isnan(d)) return 0;
        if (d >= 9.2233720368547758e18) return std::numeric_limits<long long>::max();
        if (d <= -9.2233720368547758e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    case Type::Decimal: return std::get<foundation::Decimal>(v_).integerValue();
    case Type::String: return parseInteger(std::get<std::string>(v_));
    default: return 0;
    }
}

double Value::doubleValue() const {
    switch (type()) {
    case Type::Boolean: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Type::Integer: return static_cast<double>(std::get<long long>(v_));
    case Type::Real: return std::get<double>(v_);
    case Type::Decimal: return std::get<foundation::Decimal>(v_).doubleValue();
    case Type::String: return parseDouble(std::get<std::string>(v_));
    default: return 0.0;
    }
}

std::string Value::stringValue() const {
    switch (type()) {
    case Type::String: return std::get<std::string>(v_);
    case Type::Boolean: return std::get<bool>(v_) ? "1" : "0";
    case Type::Integer: return std::to_string(std::get<long long>(v_));
    case Type::Real: return formatDouble(std::get<double>(v_));
    case Type::Decimal: return std::get<foundation::Decimal>(v_).text();
    default: return {};
    }
}

const Value& Value::operator[](std::string_view key) const {
    const Dictionary* d = dictionary();
    return d ? (*d)[key] : null();
}

const Value& Value::at(std::size_t index) const {
    const Array* a = array();
    return a && index < a->size() ? (*a)[index] : null();
}

std::size_t Value::count() const {
    if (const Array* a = array()) return a->size();
    if (const Dictionary* d = dictionary()) return d->size();
    return 0;
}

namespace {
// A boolean, integer or decimal number as a decimal (for exact comparison).
Decimal asDecimal(const Value& number) {
    if (const Decimal* d = number.decimal()) return *d;
    return Decimal::fromInteger(number.integerValue());
}
} // namespace

bool Value::operator==(const Value& other) const {
    // Numbers compare by value across integer, real and boolean, as the platform's do.
    if (isNumber() && other.isNumber()) {
        if (isReal() || other.isReal()) return doubleValue() == other.doubleValue();
        if (isDecimal() || other.isDecimal()) return asDecimal(*this) == asDecimal(other);
        return integerValue() == other.integerValue();
    }
    if (type() != other.type()) return false;
    switch (type()) {
    case Type::Null: return true;
    case Type::String: return *string() == *other.string();
    case Type::Data: return *data() == *other.data();
    case Type::Date: return date()->seconds == other.date()->seconds;
    case Type::Array: return *array() == *other.array();
    case Type::Dictionary: return *dictionary() == *other.dictionary();
    default: return false;
    }
}

namespace {

bool isPlainWord(const std::string& s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '.' || c == '/' || c == '$' || c == ':';
    });
}

std::string quoted(const std::string& s) {
    if (isPlainWord(s)) return s;
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

void describe(const Value& v, std::string& out, int indent) {
    std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
    switch (v.type()) {
    case Value::Type::Null: out += "<null>"; break;
    case Value::Type::Boolean: out += v.boolValue() ? "1" : "0"; break;
    case Value::Type::Integer:
    case Value::Type::Real:
    case Value::Type::Decimal: out += v.stringValue(); break;
    case Value::Type::String: out += quoted(*v.string()); break;
    case Value::Type::Data: {
        static const char* hex = "0123456789abcdef";
        out += "<";
        std::size_t i = 0;
        for (auto b : *v.data()) {
            if (i && i % 4 == 0) out += ' ';
            out += hex[b >> 4];
            out += hex[b & 15];
            ++i;
        }
        out += ">";
        break;
    }
    case Value::Type::Date: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "<date %.3f>", v.date()->seconds);
        out += buf;
        break;
    }
    case Value::Type::Array: {
        out += "(\n";
        const auto& a = *v.array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            out += pad + "    ";
            describe(a[i], out, indent + 1);
            out += i + 1 < a.size() ? ",\n" : "\n";
        }
        out += pad + ")";
        break;
    }
    case Value::Type::Dictionary: {
        out += "{\n";
        for (const auto& [key, value] : *v.dictionary()) {
            out += pad + "    " + quoted(key) + " = ";
            describe(value, out, indent + 1);
            out += ";\n";
        }
        out += pad + "}";
        break;
    }
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

} // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

bool parseBool(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

long long parseInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) overflow = true;
        else magnitude = magnitude * 10 + digit;
    }
    constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
        if (overflow || magnitude > kMax + 1) return std::numeric_limits<long long>::min();
        return magnitude == kMax + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    }
    if (overflow || magnitude > kMax) return std::numeric_limits<long long>::max();
    return static_cast<long long>(magnitude);
}

double parseDouble(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    std::size_t start = i;
    if (i < text.size() && text[i] == '+') start = ++i; // from_chars takes no '+'
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + text.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Keep the sign and the magnitude's direction, as strtod does.
        bool negative = start < text.size() && text[start] == '-';
        std::string_view rest = text.substr(start + (negative ? 1 : 0));
        bool tiny = rest.find_first_of("eE") != std::string_view::npos &&
                    rest.find("e-") != std::string_view::npos;
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc()) return 0.0;
    (void)ptr;
    return value;
}

std::string formatDouble(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, ptr);
}

} // namespace quillan::foundation
