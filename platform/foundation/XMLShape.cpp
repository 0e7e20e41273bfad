#include "platform/foundation/XMLShape.h"

#include "platform/foundation/XMLParser.h"

#include <libxml/encoding.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillan::foundation {

// Named, not anonymous: a unity build compiles this beside other files with helpers of the same names.
namespace xml_shape {

constexpr std::size_t npos = std::string_view::npos;

// The bytes a name of the parser's begins with and goes on with (in UTF-8, every byte of a
// character beyond ASCII is one: the scan over-counts rather than misses a name), and its blanks,
// by a table.
constexpr unsigned char kNameStart = 1, kNameByte = 2, kBlank = 4;
constexpr std::array<unsigned char, 256> kClasses = [] {
    std::array<unsigned char, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
        const bool byte = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        classes[static_cast<std::size_t>(c)] =
            static_cast<unsigned char>((start ? kNameStart : 0) | (byte ? kNameByte : 0) | (blank ? kBlank : 0));
    }
    return classes;
}();
bool isNameStart(char c) { return kClasses[static_cast<unsigned char>(c)] & kNameStart; }
bool isNameByte(char c) { return kClasses[static_cast<unsigned char>(c)] & kNameByte; }
bool isBlank(char c) { return kClasses[static_cast<unsigned char>(c)] & kBlank; }

// The '<'s among 64 bytes, as bits: the scan finds its tags 64 bytes at a time (sixteen at once
// where the processor can), as text between tags is mostly short, and a search called for each
// would cost more to call than to run.
[[gnu::always_inline]] inline std::uint64_t tagStarts(const char* p) {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const auto bits = [&](int k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lt))));
    };
    return bits(0) | bits(1) << 16 | bits(2) << 32 | bits(3) << 48;
#else
    std::uint64_t bits = 0;
    for (int k = 0; k < 64; ++k) bits |= static_cast<std::uint64_t>(p[k] == '<') << k;
    return bits;
#endif
}

// The same of the 64 bytes of a text from `at`, fewer at its end; a '<' that is its last byte, which
// begins nothing, is left out (so that every '<' given has a byte after it).
[[gnu::always_inline]] inline std::uint64_t tagStarts(const char* text, std::size_t size, std::size_t at) {
    if (at + 64 < size) [[likely]]
        return tagStarts(text + at);
    char tail[64] = {};
    if (at + 1 < size) std::memcpy(tail, text + at, size - at - 1);
    return tagStarts(tail);
}

// Where the name that goes on at `from` ends: the first byte at or after it that is no name's byte
// (or the text's end). `prefixed` is set when a ':' comes before it.
[[gnu::always_inline]] inline std::size_t nameBytesEnd(const char* s, std::size_t size, std::size_t from, bool& prefixed) {
#if defined(__SSE2__)
    // Sixteen bytes at once: letters, digits, ':', '_', '-', '.' and every byte beyond ASCII (its
    // sign bit set) are a name's bytes.
    const auto within = [](__m128i v, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(high + 1)), v));
    };
    for (; from + 16 <= size; from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
        const __m128i letters = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 'z');
        const __m128i name = _mm_or_si128(_mm_or_si128(letters, within(v, '0', ':')),
                                          _mm_or_si128(within(v, '-', '.'), _mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
        const unsigned names = static_cast<unsigned>(_mm_movemask_epi8(name) | _mm_movemask_epi8(v));
        const unsigned colons = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
        if (names != 0xFFFF) {
            const unsigned length = static_cast<unsigned>(__builtin_ctz(~names));
            prefixed |= (colons & ((1u << length) - 1)) != 0;
            return from + length;
        }
        prefixed |= colons != 0;
    }
#endif
    for (; from < size && isNameByte(s[from]); ++from) prefixed |= s[from] == ':';
    return from;
}

// The first of `a` or `b` at or after `from`; npos when neither comes.
std::size_t nextOf(std::string_view s, std::size_t from, char a, char b) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
    for (; from + 16 <= s.size(); from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + from));
        if (const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))))
            return from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; from < s.size(); ++from)
        if (s[from] == a || s[from] == b) return from;
    return npos;
}

// Where a tag's name that begins at `from` meets the first byte that may end the tag or part it
// ('>', '<', a blank or any other byte below '!'), when that is '>' or '<'; npos when it is another,
// or none comes. A tag with no blank before its '>' has no attributes: the parser takes one only
// after a blank, or at once after the name, where a name's byte would have been the name's.
[[gnu::always_inline]] inline std::size_t plainTagEnd(const char* s, std::size_t size, std::size_t from) {
#if defined(__SSE2__)
    const __m128i blank = _mm_set1_epi8(' '), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
    for (; from + 16 <= size; from += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
        const int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, blank), v));
        const int stops = low | _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)));
        if (stops) return (low & stops & -stops) ? npos : from + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stops)));
    }
#endif
    for (; from < size; ++from) {
        if (s[from] == '<' || s[from] == '>') return from;
        if (static_cast<unsigned char>(s[from]) <= ' ') return npos;
    }
    return npos;
}

constexpr const char* kTooManyLookups = "its tags would look through too many namespace declarations in scope";
constexpr double kLookupsPerDeclarationGiven = 3;

// Where the scan is among the '<'s: the 64 bytes from `block`, and those of their '<'s not yet taken.
struct Place {
    std::size_t block = 0;
    std::uint64_t starts = 0;
};

// The next '<' not yet taken; npos when none is left.
[[gnu::always_inline]] inline std::size_t nextStart(const char* text, std::size_t size, Place& at) {
    while (at.starts == 0) {
        if (at.block + 64 >= size) return npos;
        at.starts = tagStarts(text, size, at.block += 64);
    }
    const std::size_t lt = at.block + static_cast<unsigned>(__builtin_ctzll(at.starts));
    at.starts &= at.starts - 1;
    return lt;
}

// The character a reference "&#...;" at the start of `text` writes (decimal, or hexadecimal after
// "&#x"); -1 when no digit follows. Past the last character there is, it stays past it.
long characterReferenced(std::string_view text) {
    std::size_t k = 2;
    const bool hexadecimal = k < text.size() && text[k] == 'x';
    if (hexadecimal) ++k;
    long value = -1;
    for (; k < text.size(); ++k) {
        const char c = text[k];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hexadecimal && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hexadecimal && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) break;
        value = std::min(std::max(value, 0L) * (hexadecimal ? 16 : 10) + digit, 0x110000L);
    }
    return value;
}

// Whether the reference at the start of `text` is to one of the five entities the language defines.
bool isPredefined(std::string_view text) {
    const std::string_view name = text.substr(1, 5);
    return name.starts_with("amp;") || name.starts_with("lt;") || name.starts_with("gt;") || name.starts_with("quot;") ||
           name.starts_with("apos;");
}

// The name a reference at the start of `text` gives, up to its ';'; empty when no ';' ends a name
// (the parser stops there).
std::string_view referencedName(std::string_view text) {
    bool prefixed = false;
    const std::size_t end = nameBytesEnd(text.data(), text.size(), 1, prefixed);
    if (end == 1 || end >= text.size() || text[end] != ';' || !isNameStart(text[1])) return {};
    return text.substr(1, end - 1);
}

// What reading each entity a document type declares costs the event-driven parser, which reads an
// entity's text anew at every reference to it (and the texts of the entities that text refers to,
// at each of their references): one short reading (near a microsecond), and one more for every
// kEntityBytesPerReading bytes of its text (4 KB of empty tags took it 25 microseconds a reading,
// 100 KB of plain text 65), plus what the references in its text weigh. An external entity is not
// read (loading is off) and a parameter entity is not read in the text: a reference weighs one. A
// name no declaration gives has no text: it weighs one, unless a parameter entity may declare it
// (in a text written with character references the scan does not read as a declaration): then as
// the costliest text the document type holds. So does a '&' a character reference writes into a
// text, which may refer to any entity. A cycle stops the parser where it closes, and so does
// nesting deeper than some forty entities: the walk charges one for the first, and past
// kDeepestEntities every entity it reaches weighs more than the bound.
constexpr std::size_t kEntityBytesPerReading = 16;
constexpr std::size_t kDeepestEntities = 64;
constexpr double kHeaviest = 1e15;

class EntityWeights {
public:
    // The declarations in a document type's text: every "<!ENTITY" in it, one in a parameter entity's
    // text or a comment too (the scan weighs more, never fewer).
    void declare(std::string_view type, bool parameterEntities) {
        parameterEntities_ = parameterEntities_ || parameterEntities;
        const std::size_t n = type.size();
        for (std::size_t at = type.find("<!ENTITY"); at != npos; at = type.find("<!ENTITY", at + 8)) {
            std::size_t k = at + 8;
            while (k < n && isBlank(type[k])) ++k;
            const bool general = !(k < n && type[k] == '%');
            if (!general)
                for (++k; k < n && isBlank(type[k]);) ++k;
            bool prefixed = false;
            const std::size_t nameEnd = nameBytesEnd(type.data(), n, k, prefixed);
            if (nameEnd == k) continue;
            Declared entity{std::string(type.substr(k, nameEnd - k)), {}, general, 0};
            for (k = nameEnd; k < n && isBlank(type[k]);) ++k;
            if (k < n && (type[k] == '"' || type[k] == '\'')) {
                const std::size_t close = type.find(type[k], k + 1);
                entity.text = type.substr(k + 1, (close == npos ? n : close) - k - 1);
            }
            declared_.push_back(std::move(entity));
        }
        weigh();
    }

    // What a reference at the start of `text` (a '&' not of a character reference) weighs.
    double of(std::string_view text) const {
        const std::string_view name = referencedName(text);
        if (name.empty()) return 1;
        if (const Declared* entity = named(name)) return entity->weight;
        return parameterEntities_ ? costliest_ : 1;
    }

private:
    struct Declared {
        std::string name;
        std::string_view text;
        bool general;
        double weight;
    };

    // Weighed twice: first with what a reference of unknown name weighs taken as one, to find the
    // costliest text, then with it.
    void weigh() {
        std::stable_sort(declared_.begin(), declared_.end(), [](const Declared& a, const Declared& b) {
            return a.general > b.general || (a.general == b.general && a.name < b.name);
        });
        costliest_ = 1;
        for (int pass = 0; pass < 2; ++pass) {
            state_.assign(declared_.size(), 0);
            weights_.assign(declared_.size(), 0);
            for (std::size_t e = 0; e < declared_.size(); ++e) weighed(e, 0);
            double most = 1;
            for (std::size_t e = 0; e < declared_.size(); ++e) {
                declared_[e].weight = weights_[e];
                most = std::max(most, weights_[e]);
            }
            costliest_ = std::max(costliest_, most);
        }
        // The first declaration of a name is the parser's: the lookup finds the first, which takes the
        // heaviest of them.
        for (std::size_t e = declared_.size(); e-- > 1;)
            if (declared_[e].general && declared_[e].name == declared_[e - 1].name)
                declared_[e - 1].weight = std::max(declared_[e].weight, declared_[e - 1].weight);
    }

    const Declared* named(std::string_view name) const {
        const auto generals = std::partition_point(declared_.begin(), declared_.end(), [](const Declared& d) { return d.general; });
        const auto found = std::lower_bound(declared_.begin(), generals, name,
                                            [](const Declared& d, std::string_view n) { return d.name < n; });
        return found != generals && found->name == name ? &*found : nullptr;
    }

    double weighed(std::size_t e, std::size_t depth) {
        if (state_[e] == 2) return weights_[e];
        if (state_[e] == 1) return 1; // a cycle, which the parser refuses where it closes
        if (depth > kDeepestEntities) return kHeaviest;
        state_[e] = 1;
        const std::string_view text = declared_[e].text;
        double weight = 1 + static_cast<double>(text.size() / kEntityBytesPerReading);
        for (std::size_t amp = text.find('&'); amp != npos && weight < kHeaviest; amp = text.find('&', amp + 1)) {
            const std::string_view from = text.substr(amp);
            if (from.size() > 1 && from[1] == '#') {
                if (characterReferenced(from) == '&') weight += costliest_;
                continue;
            }
            if (isPredefined(from)) continue;
            const std::string_view name = referencedName(from);
            if (name.empty()) continue;
            if (const Declared* entity = named(name))
                weight += weighed(static_cast<std::size_t>(entity - declared_.data()), depth + 1);
            else
                weight += parameterEntities_ ? costliest_ : 1;
        }
        weights_[e] = std::min(weight, kHeaviest);
        state_[e] = 2;
        return weights_[e];
    }

    std::vector<Declared> declared_;
    std::vector<char> state_;
    std::vector<double> weights_;
    double costliest_ = 1;
    bool parameterEntities_ = false;
};

// A start tag as the scan read it.
struct Tag {
    std::size_t attributes = 0;
    // Of those, the namespaces it declares ("xmlns", "xmlns:p") and the other names with a prefix,
    // each of which the parser looks up among the declarations in scope.
    std::size_t declarations = 0;
    std::size_t prefixed = 0;
    // Ended by "/>": no element is left open.
    bool closed = false;
};

class Scan {
public:
    // `followingScopes`: the namespaces in scope are followed, tag by tag, and the lookups among them
    // charged; otherwise the tags and declarations are only counted (see needsScopes).
    Scan(std::string_view text, bool followingScopes) : s_(text), n_(text.size()), following_(followingScopes) {}

    // Whether the lookups the scan counted may pass the bound, so that a scan following the scopes
    // must tell: each tag looks among at most all the declarations the text makes, so unless those
    // times the lookups its tags make may pass it, they cannot. (A document type may declare
    // namespaces by default or in an entity's text, read again at each reference: one with any
    // declaration is followed.)
    bool needsScopes() const {
        if (following_ || declarationsMade() == 0) return false;
        return sawDocumentType_ || mostLookups() > static_cast<double>(XMLShape::kMaximumNamespaceLookups);
    }

    XMLShape run() {
        // The next '<' is looked for among the bits of the block of 64 bytes it is in; the loop keeps
        // its place in locals, which the slow paths take from and give back to i_.
        const char* const text = s_.data();
        const std::size_t size = n_;
        std::size_t i = 0;
        Place at{0, tagStarts(text, size, 0)};
        // Nothing in scope, no document type: an end tag and a tag of no attributes need nothing done
        // but the tag counted.
        bool quiet = true;
        std::uint64_t tags = 0;
        for (;;) {
            const std::size_t lt = quiet ? skim(at, i, tags) : nextStart(text, size, at);
            if (lt == npos) break;
            if (lt == kTagRead) {
                if (!shape_.readable) break;
                quiet = isQuiet();
                continue;
            }
            if (lt < i) [[unlikely]]
                continue;
            const char next = text[lt + 1];
            if (!quiet && chargesText_) [[unlikely]] {
                i_ = i;
                chargeReferences(lt);
                if (!shape_.readable) break;
            }
            if (next == '/') {
                i = lt + 2;
                i_ = lt;
                close();
                quiet = isQuiet();
                continue;
            }
            if (isNameStart(next)) [[likely]] {
                // Most tags have no attributes: their name ends at their '>' (or at a '<', where the
                // parser's reading of them ends too), which the scan reads on from.
                if (const std::size_t end = plainTagEnd(text, size, lt + 2); end != npos) [[likely]] {
                    const bool gt = text[end] == '>';
                    i = end + gt;
                    ++tags;
                    if (quiet) continue;
                    Tag read;
                    read.closed = gt && text[end - 1] == '/';
                    i_ = i;
                    counted(lt, read);
                } else {
                    i_ = lt;
                    const Tag read = startTag();
                    ++tags;
                    if (shape_.readable) counted(lt, read);
                    i = i_;
                }
            } else {
                i_ = lt;
                other(next);
                i = i_;
            }
            if (!shape_.readable) break;
            quiet = isQuiet();
            // Whole blocks read past (by a long tag) are not looked at.
            if (i >= at.block + 64) at = {i, tagStarts(text, size, i)};
        }
        if (chargesText_ && shape_.readable) {
            i_ = i;
            chargeReferences(n_);
        }
        tagLookups_ += tags;
        shape_.namespaceLookups = following_ ? static_cast<double>(lookups_) : mostLookups();
        return shape_;
    }

private:
    // The declarations the tags of entities' texts may make: as many as the document type's marks,
    // where it may write any.
    double entityDeclarations() const {
        return declaredInEntities_ ? static_cast<double>(shape_.declarationMarks) : 0;
    }
    // Every declaration the text may make, and the most lookups the tags counted may make among them.
    double declarationsMade() const {
        return static_cast<double>(declarations_ + declaredByDefault_) + entityDeclarations();
    }
    double mostLookups() const { return static_cast<double>(tagLookups_) * declarationsMade(); }

    // What skim gives when it read a tag through that left the scan no longer quiet.
    static constexpr std::size_t kTagRead = npos - 1;

    // Passes the tags that need no more than reading while no namespace is in scope and no document
    // type was read: end tags, and start tags, each counted in `tags`, `end` set past the last. The
    // first '<' that needs more (a comment, a declaration, an instruction), kTagRead after a tag that
    // left the scan no longer quiet (or refused it), npos at the end. Kept apart from the rest, so
    // that all it needs stays in registers.
    [[gnu::noinline]] std::size_t skim(Place& at, std::size_t& end, std::uint64_t& tags) {
        const char* const text = s_.data();
        const std::size_t size = n_;
        Place place = at;
        std::size_t passed = end;
        std::uint64_t counted = 0;
        std::size_t found = npos;
        for (;;) {
            while (place.starts == 0) {
                if (place.block + 64 >= size) goto done;
                place.starts = tagStarts(text, size, place.block += 64);
            }
            const std::size_t lt = place.block + static_cast<unsigned>(__builtin_ctzll(place.starts));
            place.starts &= place.starts - 1;
            // (No tag the scan reads through holds a '<': each '<' here is past the last tag read.)
            const char next = text[lt + 1];
            if (next == '/') continue;
            if (!isNameStart(next)) {
                // A comment, CDATA section or instruction matters only once an element is in scope
                // (see enter); a document type always.
                if (next == '!' && s_.substr(lt).starts_with("<!DOCTYPE")) {
                    found = lt;
                    break;
                }
                continue;
            }
            ++counted;
            // Most tags have no attributes: their name ends at their '>' (or at a '<', where the
            // parser's reading of them ends too), which the scan reads on from.
            if (const std::size_t stop = plainTagEnd(text, size, lt + 2); stop != npos) [[likely]] {
                passed = stop + (text[stop] == '>');
                continue;
            }
            i_ = lt;
            const Tag read = startTag();
            if (shape_.readable) this->counted(lt, read);
            passed = i_;
            if (!shape_.readable || !isQuiet()) {
                found = kTagRead;
                break;
            }
            // Whole blocks read past (by a long tag) are not looked at.
            if (passed >= place.block + 64) place = {passed, tagStarts(text, size, passed)};
        }
    done:
        at = place;
        end = passed;
        tags += counted;
        return found;
    }

    char at(std::size_t k) const { return k < n_ ? s_[k] : '\0'; }

    // At a '<' followed by `next`, neither a tag's name nor its end's '/'. Comments, CDATA sections
    // and instructions are read through, not over: the parser ends one early at a character it does
    // not take (or an instruction with no name at once) and reads on from there as markup. A tag in
    // one is counted as any other, and an end tag in one closes only what opened in it.
    void other(char next) {
        const std::string_view rest = s_.substr(i_);
        if (next == '!') {
            if (rest.starts_with("<!DOCTYPE") && i_ >= documentTypeEnd_) {
                documentType();
                return;
            }
            if (rest.starts_with("<!--")) enter(comments_, i_ + 4);
            else if (rest.starts_with("<![CDATA[")) enter(sections_, i_ + 9);
        } else if (next == '?') {
            enter(instructions_, i_ + 2);
        }
        // Else a '<' the parser reads as an error: it holds no attributes.
        ++i_;
    }
    void refuse(std::size_t where, std::string why) {
        shape_.readable = false;
        shape_.offset = where;
        shape_.line = static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(where), '\n')) + 1;
        shape_.why = std::move(why);
    }

    // A start tag read: what the parser's lookups and defaults cost charged, and the element opened
    // unless the tag closed it.
    [[gnu::always_inline]] void counted(std::size_t tag, const Tag& read) {
        // Tags in a document type's text are read as tags only where the parser gives the
        // declaration up (or in an entity's text, charged where it is used), before any default.
        if (defaulted_ && tag >= documentTypeEnd_) {
            charge(tag, 1, read.attributes);
            if (!shape_.readable) return;
        }
        // Any default given may be a prefixed attribute, or a declaration where the document type
        // may declare namespaces.
        const std::size_t declared = read.declarations + declaredByDefault_;
        const std::size_t prefixed = read.prefixed + defaulted_;
        if (!following_) {
            // Counted once the tag has been: `tagLookups_` has its one already.
            tagLookups_ += prefixed + declared;
            declarations_ += read.declarations;
            return;
        }
        chargeLookups(tag, prefixed, declared);
        if (!read.closed && (declared || !scopes_.empty())) open(declared);
    }

    // For each start tag, the parser looks for the element's prefix, and for each prefixed attribute
    // its prefix, among the declarations in scope from the last one declared, to the first where none
    // is found; the tree it builds walks its ancestors' declarations alike. Its own declarations are
    // each compared with those before them. What that costs is bounded over the document.
    [[gnu::always_inline]] void chargeLookups(std::size_t where, std::size_t prefixed, std::size_t declared) {
        if ((inScope_ | declared) == 0) return;
        // Each factor is at most the text's length, and the sum stops growing past the bound.
        lookups_ += static_cast<std::uint64_t>(1 + prefixed + declared) * (inScope_ + declared);
        if (lookups_ > XMLShape::kMaximumNamespaceLookups) refuse(where, kTooManyLookups);
    }

    // The namespaces in scope: the declarations of each open element that made any, with the
    // number of elements open (counted only while some are in scope) when it opened. An end tag
    // closes the last element opened, whatever its name, as the parser's does.
    [[gnu::always_inline]] void open(std::size_t declared) {
        if (declared) {
            scopes_.push_back({depth_, declared});
            inScope_ += declared;
            updateChargesText();
        }
        ++depth_;
    }
    [[gnu::always_inline]] void close() {
        if (scopes_.empty()) return;
        // An end tag in a comment, a CDATA section, an instruction or a document type may be none:
        // there it closes only an element opened there (so the scan's open elements hold the
        // parser's, and more).
        if (i_ < zoneEnd_ && depth_ <= floor_) return;
        --depth_;
        while (!scopes_.empty() && scopes_.back().depth >= depth_) {
            inScope_ -= scopes_.back().declarations;
            scopes_.pop_back();
        }
        if (scopes_.empty()) depth_ = floor_ = 0;
        updateChargesText();
    }

    // Where a comment, CDATA section or instruction whose text begins at `from` ends at the latest:
    // at the first terminator after it (found once for all those it ends), else at the end.
    struct Zone {
        std::string_view terminator;
        std::size_t found = 0;
        bool searched = false;
    };
    // In one begun inside another, the elements open as the later began are kept: the earlier may be
    // none (ended early), the later real. One begun where no element is in scope keeps none.
    void enter(Zone& zone, std::size_t from) {
        if (!zone.searched || (zone.found != npos && zone.found < from)) {
            zone.found = s_.find(zone.terminator, from);
            zone.searched = true;
        }
        floor_ = depth_;
        zoneEnd_ = std::max(zoneEnd_, zone.found == npos ? n_ : zone.found + zone.terminator.size());
    }

    // The defaults the document type declares are given to every start tag of their element, each
    // compared with the tag's attributes and the defaults given before it: `tags` tags of
    // `attributes` each cost the parser that many steps at most. Past the budget the document is
    // refused at `where`, before which it was within it.
    void charge(std::size_t where, double tags, std::size_t attributes) {
        if (defaulted_ == 0 || !shape_.readable) return;
        const double d = static_cast<double>(defaulted_);
        defaulting_ += tags * d * (d + static_cast<double>(attributes));
        if (defaulting_ > static_cast<double>(XMLShape::kMaximumDefaultingSteps))
            refuse(where, "the default attributes its document type declares would be given to its elements too "
                          "many times");
    }
    // No namespace in scope, no default declared, no reference that may cost: tags need only be read.
    bool isQuiet() const { return scopes_.empty() && !chargesText_ && !(inScope_ | defaulted_ | declaredByDefault_); }
    // Whether a reference in the text may cost anything: only a document type declares entities, and
    // one costs where it holds tags or namespaces are in scope.
    void updateChargesText() { chargesText_ = sawDocumentType_ && (entityTags_ || inScope_ || declaresEntities_); }
    // A reference in the text before `end` may stand for an entity whose text holds tags: each is
    // charged as all the tags the entities' texts hold, with as many attributes and declarations as
    // the document type's marks allow. The parser reads an entity's text with every declaration in
    // scope given to it anew (each time, where it reads the text for each reference): a declaration
    // given costs it about three lookups. (A character reference, "&#...;", and the five entities
    // the language defines are read without any text.)
    void chargeReferences(std::size_t end) {
        // Looked for only as far as `end`: the text beyond is the tags' and the next text's.
        for (std::size_t amp = nextReference(i_, end); amp != npos && shape_.readable; amp = nextReference(amp + 1, end)) {
            if (at(amp + 1) == '#') continue;
            if (entityTags_ && amp >= documentTypeEnd_)
                charge(amp, static_cast<double>(entityTags_), shape_.declarationMarks);
            if (isPredefinedReference(amp)) continue;
            if (amp >= documentTypeEnd_ && !readsEntity(amp, amp)) break;
            if (!following_) continue;
            // (In floating point: an entity's tags, times the marks, times the declarations in scope
            // may pass what an integer holds.)
            const double marks = static_cast<double>(shape_.declarationMarks);
            const double inScope = static_cast<double>(inScope_);
            const double charged = kLookupsPerDeclarationGiven * inScope +
                                   static_cast<double>(entityTags_) * (1 + marks) * (inScope + entityDeclarations());
            if (charged > static_cast<double>(XMLShape::kMaximumNamespaceLookups - lookups_)) {
                lookups_ = XMLShape::kMaximumNamespaceLookups + 1;
                refuse(amp, kTooManyLookups);
            } else {
                lookups_ += static_cast<std::uint64_t>(charged);
            }
        }
    }

    // The first '&' at or after `from` and before `end`; npos when none is.
    std::size_t nextReference(std::size_t from, std::size_t end) const {
        if (from >= end) return npos;
        const void* found = std::memchr(s_.data() + from, '&', end - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - s_.data()) : npos;
    }
    // Whether the reference at `amp` is to one of the five entities the language defines.
    bool isPredefinedReference(std::size_t amp) const { return isPredefined(s_.substr(amp, 6)); }
    // A reference to an entity a document type may have declared: in the text, the parser reads the
    // entity's text anew for each, as a document of its own; in an attribute's value, the tree
    // builder gives each a node of its own. Near a microsecond each for a short text, and each weighs
    // what reading the entity's text costs (see EntityWeights): past the bound, of the references or
    // of what they weigh, the document is refused at `where`; false then.
    bool readsEntity(std::size_t where, std::size_t amp) {
        if (!declaresEntities_) return true;
        ++entityReadings_;
        entityWeight_ += entities_.of(s_.substr(amp, 1024));
        const double bound = static_cast<double>(XMLShape::kMaximumEntityReadings);
        if (entityReadings_ > XMLShape::kMaximumEntityReadings)
            refuse(where, "it refers to the entities its document type declares more than " +
                              std::to_string(XMLShape::kMaximumEntityReadings) + " times");
        else if (entityWeight_ > bound)
            refuse(where, "it refers to the entities its document type declares more often than the length of "
                          "their texts allows");
        return shape_.readable;
    }
    // The references in a quoted value from `from` to `end`, of the start tag at `tag`, counted as
    // those in the text are (a character reference or one of the five the language defines gives
    // only text); past the bound the document is refused at the tag. False then.
    bool valueReadsEntities(std::size_t tag, std::size_t from, std::size_t end) {
        for (std::size_t amp = nextReference(from, end); amp != npos; amp = nextReference(amp + 1, end)) {
            if (at(amp + 1) == '#' || isPredefinedReference(amp)) continue;
            if (!readsEntity(tag, amp)) return false;
        }
        return true;
    }

    // Reads a start tag through: its attributes, as far as they were counted, and how it ended. The
    // references in its values are counted where those in the text are; the tags of a document whose
    // type declares no entity are read without looking into their values.
    Tag startTag() {
        return declaresEntities_ && i_ >= documentTypeEnd_ ? startTagReading<true>() : startTagReading<false>();
    }
    template <bool valuesRead>
    Tag startTagReading() {
        const std::size_t tag = i_;
        const char* const s = s_.data();
        const std::size_t n = n_;
        bool elementPrefixed = false;
        std::size_t k = nameBytesEnd(s, n, i_ + 1, elementPrefixed);
        Tag read;
        for (;;) {
            while (k < n && isBlank(s[k])) ++k;
            if (k >= n) break;
            const char c = s[k];
            if (c == '>') {
                ++k;
                break;
            }
            if (c == '/' && k + 1 < n && s[k + 1] == '>') {
                k += 2;
                read.closed = true;
                break;
            }
            if (c == '<') break; // the parser's reading of the tag ends here; the next one begins
            if (!isNameStart(c)) {
                // The parser gives the tag up at what is no attribute; going on counts more, never fewer.
                ++k;
                continue;
            }
            const std::size_t name = k;
            bool prefixed = false;
            k = nameBytesEnd(s, n, k, prefixed);
            const std::string_view attribute(s + name, k - name);
            if (attribute.starts_with("xmlns") && (attribute.size() == 5 || attribute[5] == ':')) ++read.declarations;
            else read.prefixed += prefixed;
            shape_.mostAttributes = std::max(shape_.mostAttributes, ++read.attributes);
            if (read.attributes > XMLShape::kMaximumAttributes) {
                i_ = k;
                refuse(tag, "an element in it has more than " + std::to_string(XMLShape::kMaximumAttributes) +
                                " attributes");
                return read;
            }
            while (k < n && isBlank(s[k])) ++k;
            if (k >= n || s[k] != '=') continue;
            ++k;
            while (k < n && isBlank(s[k])) ++k;
            if (k >= n) break;
            const char quote = s[k];
            if (quote != '"' && quote != '\'') continue;
            // A '<' in the value ends the parser's reading of the tag (the value read so far is kept).
            const std::size_t end = nextOf(s_, k + 1, quote, '<');
            if constexpr (valuesRead) {
                if (!valueReadsEntities(tag, k + 1, end == npos ? n : end)) {
                    i_ = k;
                    return read;
                }
            }
            if (end == npos) {
                k = n;
                break;
            }
            k = end;
            if (s[k] == '<') break;
            ++k;
        }
        i_ = k;
        return read;
    }

    // The declaration to its end, its internal subset's marks counted: outside quotes a quoted
    // value begun, a '#' or a '%'; inside an entity's or any other quoted value an '=', a '&', a
    // '%', a '#' or the other quote. Comments and instructions in the subset count as the rest.
    // The marks of its attribute-list declarations bound the defaults any element is given (all its
    // marks do, once a parameter entity may stand for declarations), and the '<'s of its quoted
    // values the tags an entity's text may add. The parser may give the declaration up where it
    // meets what is none and read on from there as markup: the scan then reads it again for tags.
    void documentType() {
        const std::size_t start = i_;
        sawDocumentType_ = true;
        i_ += 9;
        std::size_t& marks = shape_.declarationMarks;
        bool subset = false, attributeList = false, parameterEntity = false, writesXmlns = false;
        while (i_ < n_) {
            const char c = s_[i_];
            const std::size_t before = marks;
            if (c == '"' || c == '\'') {
                ++marks;
                const std::size_t end = s_.find(c, i_ + 1);
                const std::size_t stop = end == npos ? n_ : end;
                for (std::size_t k = i_ + 1; k < stop; ++k) {
                    const char v = s_[k];
                    if (v == '=' || v == '&' || v == '%' || v == '#' || v == '"' || v == '\'') ++marks;
                    if (v == '%') parameterEntity = true;
                    if (v == '<') ++entityTags_;
                    // An entity's text is read with its character references written out: one may
                    // write the '<' of a tag, or a letter of "xmlns".
                    if (v == '&' && k + 1 < stop && s_[k + 1] == '#') {
                        const long written = characterReferenced(s_.substr(k, stop - k));
                        if (written == '<') ++entityTags_;
                        if (written > 0 && written < 0x80 && std::string_view("xmlns").find(static_cast<char>(written)) != npos)
                            writesXmlns = true;
                    }
                }
                i_ = stop == n_ ? n_ : stop + 1;
            } else {
                if (c == '#' || c == '%') ++marks;
                if (c == '%') parameterEntity = true;
                if (c == '<' && s_.substr(i_).starts_with("<!ATTLIST")) attributeList = true;
                if (c == '<' && s_.substr(i_).starts_with("<!ENTITY")) declaresEntities_ = true;
                if (c == '[') subset = true;
                else if (c == ']') subset = false;
                else if (c == '>' && !subset) {
                    ++i_;
                    break;
                } else if (c == '>') {
                    attributeList = false;
                }
                ++i_;
            }
            if (attributeList) defaulted_ += marks - before;
            if (marks > XMLShape::kMaximumDeclarationMarks) {
                refuse(start, "its document type declaration holds more than " +
                                  std::to_string(XMLShape::kMaximumDeclarationMarks) +
                                  " declarations, defaults and references");
                return;
            }
        }
        if (parameterEntity) defaulted_ = std::max(defaulted_, marks);
        if (declaresEntities_) entities_.declare(s_.substr(start, i_ - start), parameterEntity);
        updateChargesText();
        // Where the declaration writes "xmlns", or may write it by character references, defaults
        // may declare namespaces, given to every tag of their element, and so may the tags of an
        // entity's text.
        if (writesXmlns || s_.substr(start, i_ - start).find("xmlns") != npos) {
            declaredInEntities_ = true;
            if (defaulted_) declaredByDefault_ = defaulted_;
        }
        // Read again for tags, as a comment is, to its end.
        floor_ = depth_;
        zoneEnd_ = std::max(zoneEnd_, i_);
        documentTypeEnd_ = i_;
        i_ = start + 9;
    }

    struct Scope {
        std::size_t depth;
        std::size_t declarations;
    };

    std::string_view s_;
    std::size_t n_;
    std::size_t i_ = 0;
    XMLShape shape_;
    // What the document types seen so far declare: defaults an element may be given at most, and
    // tags their entities' texts hold; and the steps giving defaults has cost so far.
    std::size_t defaulted_ = 0;
    std::size_t entityTags_ = 0;
    double defaulting_ = 0;
    bool sawDocumentType_ = false;
    bool chargesText_ = false;
    // Whether a document type declares entities, and the references to them the text has made.
    bool declaresEntities_ = false;
    std::size_t entityReadings_ = 0;
    // What each entity's reading weighs, and what the references so far weighed.
    EntityWeights entities_;
    double entityWeight_ = 0;
    // Where the last document type read ends: tags before it were read in its text.
    std::size_t documentTypeEnd_ = 0;
    // Namespaces the defaults may declare on every tag; whether the document type may write a
    // declaration anywhere.
    std::size_t declaredByDefault_ = 0;
    bool declaredInEntities_ = false;
    // The namespaces in scope, and the lookups among them so far.
    std::vector<Scope> scopes_;
    std::size_t depth_ = 0;
    std::size_t inScope_ = 0;
    std::uint64_t lookups_ = 0;
    // Followed or only counted: the start tags and their prefixed attributes and declarations (each
    // a lookup a tag makes), and the declarations made.
    bool following_;
    std::uint64_t tagLookups_ = 0;
    std::uint64_t declarations_ = 0;
    // The comment, CDATA section, instruction or document type the scan is in, to where it may end,
    // and the elements open as it began, which an end tag in it does not close.
    std::size_t zoneEnd_ = 0;
    std::size_t floor_ = 0;
    Zone comments_{"-->"}, sections_{"]]>"}, instructions_{"?>"};
};

// `bytes` decoded into UTF-8 by `decoder` (the parser's own, which this closes) as far as they
// decode, and the rest as they stand: past a byte it cannot decode, the parser reads on in Latin-1.
std::string decoded(std::string_view bytes, xmlCharEncodingHandlerPtr decoder) {
    auto decoding = decodedByLibxml(bytes, decoder);
    if (!decoding) return std::string(bytes);
    decoding->text.append(bytes.substr(bytes.size() - decoding->undecoded));
    return std::move(decoding->text);
}

// The encodings an XML declaration at the start of ASCII-structured bytes may name: the quoted
// value after each "encoding" in it (its first kilobyte, to its "?>" or else its first '>'), at
// most four. The parser reads the declaration by rules of its own: every name it might take is
// looked at.
std::vector<std::string> declaredEncodings(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!bytes.starts_with("<?xml")) return {};
    std::string_view declaration = bytes.substr(0, 1024);
    const std::size_t end = declaration.find("?>");
    declaration = declaration.substr(0, end != std::string_view::npos ? end : declaration.find('>'));
    std::vector<std::string> names;
    for (std::size_t at = declaration.find("encoding"); at != std::string_view::npos && names.size() < 4;
         at = declaration.find("encoding", at + 8)) {
        const std::size_t open = declaration.find_first_of("\"'", at + 8);
        if (open == std::string_view::npos) break;
        const std::size_t close = declaration.find(declaration[open], open + 1);
        if (close == std::string_view::npos) break;
        std::string name(declaration.substr(open + 1, close - open - 1));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

// The parser's decoder for an encoding named, when it is not ASCII-structured; nullptr otherwise.
xmlCharEncodingHandlerPtr decoderNamed(const std::string& name) {
    if (name.empty()) return nullptr;
    xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(name.c_str());
    if (handler && handler->name && XMLShape::asciiStructured(handler->name)) {
        xmlCharEncCloseFunc(handler);
        return nullptr;
    }
    return handler;
}

// Both scans in one: refused when either is, counting the more of each.
void add(XMLShape& shape, const XMLShape& other) {
    if (shape.readable && !other.readable) {
        shape.readable = false;
        shape.why = other.why;
        shape.line = other.line;
        shape.offset = 0;
    }
    shape.mostAttributes = std::max(shape.mostAttributes, other.mostAttributes);
    shape.declarationMarks = std::max(shape.declarationMarks, other.declarationMarks);
    shape.namespaceLookups = std::max(shape.namespaceLookups, other.namespaceLookups);
}

// Most texts declare no namespaces, or a few around all their tags: counting tags and declarations
// tells those apart from the texts whose scopes must be followed, which are scanned again so.
// (`following`: followed however few they are.)
XMLShape scanned(std::string_view text, bool following) {
    if (following) return Scan(text, true).run();
    Scan counting(text, false);
    XMLShape shape = counting.run();
    if (!counting.needsScopes()) return shape;
    return Scan(text, true).run();
}

// The bytes in the encoding the parser reads them in (see of).
XMLShape shapeOf(std::string_view bytes, std::string_view encoding, bool following) {
    initXMLLibrary();
    const auto scan = [&](std::string_view text) { return scanned(text, following); };
    const auto decodedShape = [&](xmlCharEncodingHandlerPtr decoder) {
        XMLShape shape = scan(decoded(bytes, decoder));
        shape.offset = 0;
        return shape;
    };
    // An encoding named: the parser reads the bytes in it, whatever they say. One it does not know
    // is no hint at all: it goes by the bytes' first four then, and not by their declaration.
    if (!encoding.empty())
        if (xmlCharEncodingHandlerPtr known = xmlFindCharEncodingHandler(std::string(encoding).c_str())) {
            xmlCharEncCloseFunc(known);
            xmlCharEncodingHandlerPtr decoder = decoderNamed(std::string(encoding));
            return decoder ? decodedShape(decoder) : scan(bytes);
        }
    const xmlCharEncoding marked = bytes.size() >= 4
                                       ? xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(bytes.data()), 4)
                                       : XML_CHAR_ENCODING_NONE;
    if (marked != XML_CHAR_ENCODING_NONE && marked != XML_CHAR_ENCODING_UTF8)
        if (xmlCharEncodingHandlerPtr decoder = xmlGetCharEncodingHandler(marked)) return decodedShape(decoder);
    XMLShape shape = scan(bytes);
    if (!encoding.empty()) return shape;
    for (const std::string& name : declaredEncodings(bytes))
        if (xmlCharEncodingHandlerPtr decoder = decoderNamed(name)) add(shape, decodedShape(decoder));
    return shape;
}

} // namespace xml_shape

XMLShape XMLShape::of(std::string_view bytes, std::string_view encoding) {
    return xml_shape::shapeOf(bytes, encoding, false);
}

XMLShape XMLShape::followingScopes(std::string_view bytes, std::string_view encoding) {
    return xml_shape::shapeOf(bytes, encoding, true);
}

bool XMLShape::asciiStructured(std::string_view encoding) {
    std::string name;
    for (char c : encoding)
        if (c != '-' && c != '_' && c != ' ' && c != '.') name += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    static constexpr std::array<std::string_view, 27> kPrefixes = {
        "utf8",     "usascii", "ascii",   "iso8859",    "iso88591", "latin",  "windows125", "cp125", "koi8",
        "shiftjis", "sjis",    "mskanji", "windows31j", "cp932",    "eucjp",  "euckr",      "euccn", "cp949",
        "uhc",      "gbk",     "gb2312",  "gb18030",    "cp936",    "big5",   "tis620",     "windows874", "macintosh"};
    return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

} // namespace quillan::foundation
