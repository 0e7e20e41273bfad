#pragma once
// The scaling check: every reader of outside input, each given inputs of the shapes that make a
// reader slow (repetition, nesting, many attributes or declarations in scope, dot segments, long
// runs of one character, many short lines...), grown from n to 2n and 4n while the processor time
// it takes is measured. A reader whose time more than about doubles with its input (2.5 times per
// doubling), or that takes more than a tenth of a second at the bound its door holds outside input
// to (unless a clock of its own stops it), is a fault. A growth in time is counted in instructions
// too, by callgrind where valgrind is installed, and stands only if the count grows as fast: a busy
// machine, or memory outgrowing the caches, makes time grow where the work does not. See
// scripts/scaling-check.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillan::scaling {

// One way of growing one reader's input.
struct Case {
    std::string reader; // who reads it, and where ("XML property list (PropertyList::read)")
    std::string shape;  // what grows ("dictionary of n keys")
    // The input holding n of what grows.
    std::function<std::string(std::size_t n)> make;
    // Reads it as the app does.
    std::function<void(const std::string& input)> read;
    // The most the door lets through, in bytes of this input (0: the door holds it to no size).
    std::size_t bound = 0;
    // What holds it there ("8 MiB reply", "2 MiB address").
    std::string door;
    // A clock of its own stops the reader (a page's entry, a proxy script's time limit): its cost
    // at the bound is shown but is no fault.
    bool clocked = false;
    // The n the search for a measurable size starts from.
    std::size_t first = 16;
    // Where the door counts something other than bytes (an image's pixels), the n it lets through.
    std::size_t boundUnits = 0;
    // When given, called with each input before its reads are timed: what the app has done before
    // the reader runs (a page parsed before its text is printed) is kept out of the reader's time.
    std::function<void(const std::string& input)> prepare = {};
    // No code of the app's calls it (a helper kept for its callers to come): its cost at the bound is
    // shown, and is no fault until something calls it, when its caller's door is its own.
    bool uncalled = false;
};

class Registry {
public:
    void add(Case c) { cases_.push_back(std::move(c)); }
    const std::vector<Case>& cases() const { return cases_; }

private:
    std::vector<Case> cases_;
};

// Each area adds its readers.
void addAddressReaders(Registry&);
void addMarkupReaders(Registry&);
void addJSONReaders(Registry&);
void addPropertyListReaders(Registry&);
void addNetworkReaders(Registry&);
void addServiceReaders(Registry&);
void addTextReaders(Registry&);

// Helpers for making inputs.
std::string repeat(std::string_view piece, std::size_t times);
// open × n, then middle, then close × n.
std::string nest(std::string_view open, std::string_view middle, std::string_view close, std::size_t times);
// What the repeated piece gives with "%" replaced by the running index (0, 1, 2...).
std::string numbered(std::string_view piece, std::size_t times);
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * 1024;

// Where the readers that keep files find the home they may write in.
const std::string& scratchHome();

} // namespace quillan::scaling
