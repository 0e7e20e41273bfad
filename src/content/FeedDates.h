#pragma once
// FeedDates reads the dates feeds write, with a Unicode date pattern, and prints them in the one
// pattern the content screens show ("EEE, d MMM yyyy h:mm:ss a"), in a given locale and time zone.
// A text reads only when the whole of it is a date in the pattern, strictly, as the platform's
// formatters read by default.
//
// Making the formatters costs more than reading a short feed, so each thread keeps the set it
// used last for the next parser with the same locale and zone:
//   auto dates = FeedDates::borrow();           // the device's current locale and zone
//   dates->format("2026-12-12T17:05:09Z", "yyyy-MM-dd'T'HH:mm:ssz");
//   FeedDates::giveBack(std::move(dates));
// One set is used by one thread at a time.

#include <memory>
#include <optional>
#include <string>

namespace quillan::content {

class FeedDates {
public:
    static constexpr const char* kNormalisedDatePattern = "EEE, d MMM yyyy h:mm:ss a";

    FeedDates(std::string locale, std::string zone);
    ~FeedDates();
    FeedDates(const FeedDates&) = delete;
    FeedDates& operator=(const FeedDates&) = delete;

    // The set this thread used last when it is for the device's current locale and zone, else a
    // new one.
    static std::unique_ptr<FeedDates> borrow();
    // Keeps the set for this thread's next borrow.
    static void giveBack(std::unique_ptr<FeedDates> dates);

    const std::string& locale() const { return locale_; }
    const std::string& zone() const { return zone_; }

    // The text read with the pattern and printed with kNormalisedDatePattern; nullopt when the
    // whole text does not read as that pattern.
    std::optional<std::string> format(const std::string& text, const std::string& pattern);

private:
    struct Formatters;
    std::string locale_;
    std::string zone_;
    std::unique_ptr<Formatters> formatters_;
};

} // namespace quillan::content
