#pragma once
// Date: seconds since 2001-01-01 00:00:00 UTC, as the platform counts them; and the clock every
// timer, time-out and "now" in the program reads, which tests can switch to a virtual one.

#include <compare>
#include <cstdint>

namespace quillan::foundation {

// Seconds between the Unix epoch and 2001-01-01 UTC.
inline constexpr double kReferenceDateOffset = 978307200.0;

struct Date {
    double seconds = 0; // since the reference date

    static Date now();
    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kReferenceDateOffset}; }
    static Date distantFuture() { return Date{63113904000.0}; }
    static Date distantPast() { return Date{-63114076800.0}; }
    double unix() const { return seconds + kReferenceDateOffset; }
    Date addingSeconds(double s) const { return Date{seconds + s}; }
    double timeIntervalSince(Date other) const { return seconds - other.seconds; }
    double timeIntervalSinceNow() const { return seconds - now().seconds; }

    auto operator<=>(const Date&) const = default;
};

// The program's clock. Real by default; a test may switch to a virtual clock that only moves
// when advanced, which also fires the timers of every run loop that fall due.
class Clock {
public:
    static Date now();
    static bool isVirtual();
    static void useVirtual(Date start = Date{0});
    static void useReal();
    // Moves the virtual clock forward and wakes every run loop so due timers fire.
    static void advance(double seconds);
};

} // namespace quillan::foundation
