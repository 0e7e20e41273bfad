// The parsers' dates against ICU's own strict reading and printing, across locales, zones and
// field values (valid, out of range, DST gaps and overlaps, early years).
#include "src/content/AbstractParser.h"

#include "platform/foundation/Locale.h"

#include <gtest/gtest.h>
#include <unicode/dtfmtsym.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace quillan;
using namespace quillan::content;

namespace {

// ICU's reading and printing formats for a locale, zone and pattern, made once each: making them
// is most of what a comparison costs (a parse starts from a cleared copy of the calendar, so
// nothing of one comparison is left in the next).
struct ReferenceFormats {
    std::unique_ptr<icu::SimpleDateFormat> in, out;
};

const ReferenceFormats* referenceFormats(const std::string& locale, const std::string& zone, const std::string& pattern) {
    static std::map<std::string, ReferenceFormats> made;
    const std::string key = locale + "\n" + zone + "\n" + pattern;
    if (auto found = made.find(key); found != made.end()) return found->second.in ? &found->second : nullptr;
    ReferenceFormats& formats = made[key];
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc(locale.c_str());
    auto in = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), loc, status);
    auto out = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(AbstractParser::kNormalisedDatePattern), loc, status);
    if (U_FAILURE(status)) return nullptr;
    in->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    out->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    in->setLenient(false);
    out->setLenient(false);
    formats.in = std::move(in);
    formats.out = std::move(out);
    return &formats;
}

std::optional<std::string> reference(const std::string& locale, const std::string& zone, const std::string& text,
                                     const std::string& pattern) {
    const ReferenceFormats* formats = referenceFormats(locale, zone, pattern);
    if (!formats) return std::nullopt;
    const icu::SimpleDateFormat& in = *formats->in;
    const icu::SimpleDateFormat& out = *formats->out;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    UDate date = in.parse(input, position);
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || position.getIndex() != input.length())
        return std::nullopt;
    icu::UnicodeString printed;
    out.format(date, printed);
    std::string result;
    printed.toUTF8String(result);
    return result;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

TEST(FeedDates, AgreeWithICUAcrossLocalesAndZones) {
    const char* locales[] = {"en_US", "en_GB", "fr_FR", "de_DE", "ja_JP", "ar_EG", "th_TH", "es_ES"};
    const char* zones[] = {"UTC", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"};
    const int years[] = {0, 999, 1582, 1600, 1900, 2000, 2024, 2026, 9999};
    const int days[] = {0, 1, 7, 28, 29, 30, 31, 32};
    const int hours[] = {0, 1, 2, 3, 11, 12, 13, 23, 24};
    const int minutes[] = {0, 30, 59, 60};
    const char* offsets[] = {"Z", "+05:30", "-0800", "+2300", "+14:00", "-00:00", "+24:00", "+0560", "z", "+5:30"};
    std::mt19937 random(7);
    int compared = 0;
    for (const char* locale : locales) {
        for (const char* zone : zones) {
            foundation::setCurrentLocaleIdentifier(locale);
            foundation::setSystemTimeZoneName(zone);
            RSSParser parser(nullptr, {});
            UErrorCode status = U_ZERO_ERROR;
            icu::DateFormatSymbols symbols{icu::Locale(locale), status};
            int32_t wc = 0, mc = 0;
            const icu::UnicodeString* weekdays = symbols.getShortWeekdays(wc);
            const icu::UnicodeString* months = symbols.getShortMonths(mc);
            auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
            for (int i = 0; i < 120; ++i) {
                std::string weekday, month;
                weekdays[1 + random() % 7].toUTF8String(weekday);
                int m = static_cast<int>(random() % 12);
                months[m].toUTF8String(month);
                int year = pick(years), day = pick(days), hour = pick(hours), minute = pick(minutes);
                int second = static_cast<int>(random() % 61);
                // DST changes in New York in 2026: 8 March 02:00 skipped, 1 November 01:00 repeated.
                if (i % 10 == 0) {
                    year = 2026;
                    m = i % 20 == 0 ? 2 : 10;
                    months[m].toUTF8String(month);
                    day = i % 20 == 0 ? 8 : 1;
                    hour = i % 20 == 0 ? 2 : 1;
                }
                char y[16];
                std::snprintf(y, sizeof y, "%04d", year);
                std::string first = weekday + ", " + std::to_string(day) + " " + month + " " + y + " " + two(hour) + ":" +
                                    two(minute) + ":" + two(second);
                std::string second2 = std::string(y) + "-" + two(m + 1) + "-" + two(day) + "T" + two(hour) + ":" +
                                      two(minute) + ":" + two(second) + pick(offsets);
                for (const auto& [text, pattern] :
                     {std::pair{first, parser.dateFormatArray()[0]}, std::pair{second2, parser.dateFormatArray()[1]}}) {
                    SCOPED_TRACE(std::string(locale) + " " + zone + " " + text);
                    EXPECT_EQ(parser.formatDate(text, pattern), reference(locale, zone, text, pattern));
                    ++compared;
                }
            }
        }
    }
    foundation::setCurrentLocaleIdentifier("en_US");
    foundation::setSystemTimeZoneName("");
    EXPECT_GT(compared, 7000);
}

// Every quarter hour of the days around changes of offset (summer time, half-hour shifts, a
// skipped day): wall times that are skipped, repeated, or plain but close to a change.
TEST(FeedDates, AgreeWithICUAroundChangesOfOffset) {
    struct Change {
        const char* zone;
        int year, month, day; // month 1-based
    };
    const Change changes[] = {{"America/New_York", 2026, 3, 8},  {"America/New_York", 2026, 11, 1},
                              {"Australia/Lord_Howe", 2026, 4, 5}, {"Australia/Lord_Howe", 2026, 10, 4},
                              {"Europe/London", 2026, 3, 29},     {"Pacific/Apia", 2011, 12, 30}};
    const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int compared = 0;
    for (const Change& change : changes) {
        foundation::setCurrentLocaleIdentifier("en_US");
        foundation::setSystemTimeZoneName(change.zone);
        RSSParser parser(nullptr, {});
        for (int offset = -4; offset <= 4; ++offset) {
            int day = change.day + offset, month = change.month, year = change.year;
            const int length = month == 2 ? 28 : (month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31);
            if (day < 1) {
                month = month == 1 ? 12 : month - 1;
                year -= change.month == 1 ? 1 : 0;
                day += month == 2 ? 28 : (month == 4 || month == 6 || month == 9 || month == 11 ? 30 : 31);
            } else if (day > length) {
                day -= length;
                year += month == 12 ? 1 : 0;
                month = month == 12 ? 1 : month + 1;
            }
            for (int minutes = 0; minutes < 24 * 60; minutes += 15) {
                const std::string text = "Sun, " + std::to_string(day) + " " + monthNames[month - 1] + " " +
                                         std::to_string(year) + " " + two(minutes / 60) + ":" + two(minutes % 60) + ":07";
                SCOPED_TRACE(std::string(change.zone) + " " + text);
                ASSERT_EQ(parser.formatDate(text, parser.dateFormatArray()[0]),
                          reference("en_US", change.zone, text, parser.dateFormatArray()[0]));
                ++compared;
            }
        }
    }
    foundation::setSystemTimeZoneName("");
    EXPECT_EQ(compared, 6 * 9 * 96);
}

// A feed's date text no date is written in goes no further than the parser's own reading: ICU's
// takes time growing with the square of a run of digits (a megabyte of them, half a minute), and
// fractional seconds of 35 digits or more had it divide by zero, ending the process. Dates of any
// real length, nanoseconds and all, read as ICU reads them.
TEST(FeedDates, TextNoDateIsWrittenInIsNotGivenToICU) {
    foundation::setCurrentLocaleIdentifier("en_US");
    foundation::setSystemTimeZoneName("UTC");
    RSSParser parser(nullptr, {});
    const std::string fraction = parser.dateFormatArray()[2]; // yyyy-MM-dd'T'HH:mm:SS
    const std::string rfc822 = parser.dateFormatArray()[0];
    const struct {
        std::string text;
        const std::string& pattern;
        bool read;
    } cases[] = {
        {"2026-03-08T07:30:123456789", fraction, true},
        {"2026-03-08T07:30:" + std::string(40, '1'), fraction, false},
        {"2026-03-08T07:30:" + std::string(10, '1'), fraction, false},
        {"Sun, 8 Mar " + std::string(1000000, '9') + " 07:30:00", rfc822, false},
        {"Sun, 8 Mar 2026 07:30:00" + std::string(200, ' '), rfc822, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        const auto read = parser.formatDate(c.text, c.pattern);
        EXPECT_EQ(read.has_value(), c.read);
        if (c.read) {
            EXPECT_EQ(read, reference("en_US", "UTC", c.text, c.pattern));
        }
    }
    foundation::setSystemTimeZoneName("");
}

} // namespace
