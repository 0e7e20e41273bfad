#include "src/content/FeedDates.h"

#include "platform/foundation/Locale.h"

#include <unicode/basictz.h>
#include <unicode/calendar.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numsys.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/tztrans.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

namespace quillan::content {

// Every date goes through ICU with the device's locale and zone, strictly (as the platform's
// formatters are by default) and only when the whole text is the date. Reading a date through
// SimpleDateFormat costs several microseconds, most of it in its general number parser, so the
// two shapes feeds write most ("Sat, 12 Dec 2026 17:05:09" and "2026-12-12T17:05:09Z") are read
// here by hand when they appear exactly so: fields of plain Gregorian years, each in its range,
// away from a change of the zone's offset, are counted into an instant by hand; others go into a
// clone of the formatter's own strict calendar, which validates them as the formatter would. The
// result is printed from the instant's fields with the locale's own names. Anything else, a locale whose calendar is
// not Gregorian or whose digits are not ASCII, and every other pattern take the ICU formatters.

struct FeedDates::Formatters {
    std::string locale;
    std::string zone;
    std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formatters;

    bool fastPrepared = false;
    bool fastUsable = false;
    std::unique_ptr<icu::Calendar> local; // the device zone
    std::unique_ptr<icu::Calendar> utc;
    std::map<std::string, int, std::less<>> weekdays; // short name → 1...7
    std::map<std::string, int, std::less<>> months;   // short name → 0...11
    std::vector<std::string> weekdayNames, monthNames, amPm;

    icu::SimpleDateFormat* formatter(const std::string& pattern) {
        auto it = formatters.find(pattern);
        if (it != formatters.end()) return it->second.get();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale loc(locale.c_str());
        auto f = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern), loc, status);
        if (U_FAILURE(status)) f.reset();
        if (f) {
            f->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
            f->setLenient(false);
        }
        return formatters.emplace(pattern, std::move(f)).first->second.get();
    }

    static std::string utf8(const icu::UnicodeString& s) {
        std::string out;
        s.toUTF8String(out);
        return out;
    }

    void prepareFast() {
        fastPrepared = true;
        icu::SimpleDateFormat* in = formatter(kFirstPattern);
        icu::SimpleDateFormat* out = formatter(kNormalisedDatePattern);
        if (!in || !out) return;
        if (std::strcmp(in->getCalendar()->getType(), "gregorian") != 0) return;
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::NumberingSystem> digits(icu::NumberingSystem::createInstance(icu::Locale(locale.c_str()), status));
        if (U_FAILURE(status) || !digits || std::strcmp(digits->getName(), "latn") != 0) return;
        const icu::DateFormatSymbols* symbols = out->getDateFormatSymbols();
        int32_t count = 0;
        const icu::UnicodeString* w = symbols->getShortWeekdays(count);
        if (count < 8) return;
        weekdayNames.assign(8, std::string());
        for (int i = 1; i <= 7; ++i) weekdays[weekdayNames[i] = utf8(w[i])] = i;
        const icu::UnicodeString* m = symbols->getShortMonths(count);
        if (count < 12) return;
        for (int i = 0; i < 12; ++i) months[utf8(m[i])] = i;
        for (int i = 0; i < 12; ++i) monthNames.push_back(utf8(m[i]));
        const icu::UnicodeString* a = symbols->getAmPmStrings(count);
        if (count < 2) return;
        amPm = {utf8(a[0]), utf8(a[1])};
        // Names that are empty or hold the separators would make the hand reading ambiguous.
        auto plain = [](const std::string& name) { return !name.empty() && name.find_first_of(" ,:") == std::string::npos; };
        if (!std::all_of(weekdayNames.begin() + 1, weekdayNames.end(), plain) ||
            !std::all_of(monthNames.begin(), monthNames.end(), plain))
            return;
        if (weekdays.size() != 7 || months.size() != 12) return;
        local.reset(in->getCalendar()->clone());
        utc.reset(in->getCalendar()->clone());
        if (!local || !utc) return;
        utc->setTimeZone(*icu::TimeZone::getGMT());
        fastUsable = true;
    }

    // The local fields of years 1600 to 9999 (well past the Julian change-over, where the
    // calendar is plainly Gregorian), by arithmetic from the zone's offset at that instant;
    // false for any other date, which the calendar itself reads.
    bool plainFields(UDate date, int& year, int& month, int& day, int& weekday, int& hourOfDay, int& minute,
                     int& second) const {
        constexpr double kDay = 86400000.0;
        // 1600-01-01 and 10000-01-01, in days from 1970-01-01.
        constexpr double kFirstDay = -135140.0, kEndDay = 2932897.0;
        if (!(date >= (kFirstDay + 1) * kDay && date < (kEndDay - 1) * kDay)) return false;
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        local->getTimeZone().getOffset(date, false, raw, dst, status);
        if (U_FAILURE(status)) return false;
        const double localMillis = date + raw + dst;
        const double days = std::floor(localMillis / kDay);
        if (days < kFirstDay || days >= kEndDay) return false;
        const auto millisOfDay = static_cast<long long>(std::floor(localMillis - days * kDay));
        if (millisOfDay < 0 || millisOfDay >= 86400000LL) return false;
        // Civil date from a day count (days since 0000-03-01 in 400-year eras).
        const long long z = static_cast<long long>(days) + 719468;
        const long long era = z / 146097; // z is positive in the range above
        const long long dayOfEra = z - era * 146097;
        const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
        const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
        const long long mp = (5 * dayOfYear + 2) / 153;
        day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
        month = static_cast<int>(mp < 10 ? mp + 2 : mp - 10); // 0-based
        year = static_cast<int>(yearOfEra + era * 400 + (month <= 1 ? 1 : 0));
        weekday = static_cast<int>(((static_cast<long long>(days) % 7 + 7 + 4) % 7) + 1); // 1 = Sunday
        hourOfDay = static_cast<int>(millisOfDay / 3600000);
        minute = static_cast<int>(millisOfDay / 60000 % 60);
        second = static_cast<int>(millisOfDay / 1000 % 60);
        return true;
    }

    // "yyyy" at least four digits, the others as written.
    std::optional<std::string> print(UDate date) {
        int era = 1, year, month, day, weekday, hour, minute, second, half;
        int hourOfDay;
        UErrorCode status = U_ZERO_ERROR;
        if (plainFields(date, year, month, day, weekday, hourOfDay, minute, second)) {
            hour = hourOfDay % 12;
            half = hourOfDay / 12;
        } else {
            local->setTime(date, status);
            era = local->get(UCAL_ERA, status);
            year = local->get(UCAL_YEAR, status);
            month = local->get(UCAL_MONTH, status);
            day = local->get(UCAL_DATE, status);
            weekday = local->get(UCAL_DAY_OF_WEEK, status);
            hour = local->get(UCAL_HOUR, status);
            minute = local->get(UCAL_MINUTE, status);
            second = local->get(UCAL_SECOND, status);
            half = local->get(UCAL_AM_PM, status);
        }
        if (U_FAILURE(status) || era != 1 || month < 0 || month > 11 || weekday < 1 || weekday > 7 || half < 0 || half > 1)
            return std::nullopt;
        if (year < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
            char numbers[64];
            std::snprintf(numbers, sizeof numbers, "%04d", year);
            std::string out = weekdayNames[weekday] + ", " + std::to_string(day) + " " + monthNames[month] + " " + numbers;
            std::snprintf(numbers, sizeof numbers, " %d:%02d:%02d ", hour == 0 ? 12 : hour, minute, second);
            return out + numbers + amPm[half];
        }
        // The same text as "%04d" and " %d:%02d:%02d " give, without the printf machinery: the
        // pieces are written into one buffer, and the text made of it at its size.
        const std::string& weekdayName = weekdayNames[weekday];
        const std::string& monthName = monthNames[month];
        const std::string& half12 = amPm[half];
        // Numbers take at most 10 digits each; the names are as long as the locale makes them.
        const std::size_t most = weekdayName.size() + monthName.size() + half12.size() + 64;
        char small[160];
        std::unique_ptr<char[]> large;
        char* const start = most <= sizeof small ? small : (large = std::make_unique<char[]>(most)).get();
        char* t = start;
        auto put = [&t](std::string_view piece) {
            std::memcpy(t, piece.data(), piece.size());
            t += piece.size();
        };
        put(weekdayName);
        *t++ = ',';
        *t++ = ' ';
        t = putNumber(t, day, 1);
        *t++ = ' ';
        put(monthName);
        *t++ = ' ';
        t = putNumber(t, year, 4);
        *t++ = ' ';
        t = putNumber(t, hour == 0 ? 12 : hour, 1);
        *t++ = ':';
        t = putNumber(t, minute, 2);
        *t++ = ':';
        t = putNumber(t, second, 2);
        *t++ = ' ';
        put(half12);
        return std::string(start, static_cast<std::size_t>(t - start));
    }

    // A non-negative number in decimal, zero-padded to at least `width` digits, written at `at`;
    // the end of what was written.
    static char* putNumber(char* at, int value, int width) {
        // Days, hours, minutes and seconds: one or two digits, written at once.
        if (value >= 0 && value < 100 && width <= 2) {
            if (value >= 10 || width == 2) *at++ = static_cast<char>('0' + value / 10);
            *at++ = static_cast<char>('0' + value % 10);
            return at;
        }
        char digits[16];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        for (int i = n; i < width; ++i) *at++ = '0';
        while (n > 0) *at++ = digits[--n];
        return at;
    }

    // A name is a few letters: compared in place, without a library call for its bytes.
    static bool sameName(const std::string& known, std::string_view name) {
        if (known.size() != name.size()) return false;
        for (std::size_t i = 0; i < name.size(); ++i)
            if (known[i] != name[i]) return false;
        return true;
    }
    // The names are few and short, and all different (prepareFast): a look along them is the
    // cheapest lookup.
    bool isWeekdayName(std::string_view name) const {
        for (std::size_t i = 1; i < weekdayNames.size(); ++i)
            if (sameName(weekdayNames[i], name)) return true;
        return false;
    }
    int monthNamed(std::string_view name) const {
        for (std::size_t i = 0; i < monthNames.size(); ++i)
            if (sameName(monthNames[i], name)) return static_cast<int>(i);
        return -1;
    }

    static constexpr const char* kFirstPattern = "EEE, d MMM yyyy HH:mm:ss";
    static constexpr const char* kSecondPattern = "yyyy-MM-dd'T'HH:mm:ssz";

    // Reads `count` ASCII digits (between min and max of them) at pos.
    static bool digitsAt(std::string_view text, std::size_t& pos, std::size_t min, std::size_t max, int& value) {
        std::size_t start = pos;
        value = 0;
        while (pos < text.size() && pos - start < max && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + (text[pos++] - '0');
        return pos - start >= min;
    }
    // The literals are single characters: one is compared in place.
    static bool literalAt(std::string_view text, std::size_t& pos, char literal) {
        if (pos >= text.size() || text[pos] != literal) return false;
        ++pos;
        return true;
    }

    // Days from 1970-01-01 to a Gregorian date (month 0-based, year positive).
    static long long daysFromCivil(int year, int month, int day) {
        const int m = month + 1;
        const long long y = year - (m <= 2 ? 1 : 0);
        const long long era = y / 400;
        const long long yearOfEra = y - era * 400;
        const long long dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
        const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
        return era * 146097 + dayOfEra - 719468;
    }

    static int daysInMonth(int year, int month) {
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 1 && leap ? 29 : kDays[month];
    }

    // The wall-clock time of fields that lie in years 1600 to 9999 (plainly Gregorian) with each
    // one in its range, in milliseconds as if it were UTC; false for anything else, which the
    // strict calendar judges.
    static bool plainWallTime(int year, int month, int day, int hour, int minute, int second, double& wall) {
        if (year < 1600 || year > 9999 || month < 0 || month > 11 || day < 1 || day > daysInMonth(year, month) ||
            hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
            return false;
        wall = (static_cast<double>(daysFromCivil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0 + second) * 1000.0;
        return true;
    }

    // The instants [spanFrom, spanTo) between two changes of the device zone's offset, around the
    // last date read here (dates of one feed lie close together), and the offset over them.
    double spanFrom = 0, spanTo = -1;
    int32_t spanOffset = 0;

    bool findSpan(UDate around) {
        const auto* zone = dynamic_cast<const icu::BasicTimeZone*>(&local->getTimeZone());
        if (!zone) return false;
        UErrorCode status = U_ZERO_ERROR;
        int32_t raw = 0, dst = 0;
        zone->getOffset(around, false, raw, dst, status);
        if (U_FAILURE(status)) return false;
        icu::TimeZoneTransition transition;
        double from = -HUGE_VAL, to = HUGE_VAL;
        if (zone->getPreviousTransition(around, true, transition)) from = transition.getTime();
        if (zone->getNextTransition(around, false, transition)) to = transition.getTime();
        spanFrom = from;
        spanTo = to;
        spanOffset = raw + dst;
        return true;
    }

    // The instant of local wall-clock fields without the calendar, when the zone's offset stays
    // the same for two days either side of it (more than any change of offset ever moved a
    // clock): the wall time is then neither skipped nor repeated, and this is the one instant the
    // calendar gives. False near a change, and for fields plainWallTime leaves to the calendar.
    bool plainLocalTime(int year, int month, int day, int hour, int minute, int second, UDate& out) {
        double wall = 0;
        if (!plainWallTime(year, month, day, hour, minute, second, wall)) return false;
        constexpr double kMargin = 2 * 86400000.0;
        auto inSpan = [&] {
            const double t = wall - spanOffset;
            return t - kMargin >= spanFrom && t + kMargin < spanTo;
        };
        if (!inSpan() && !(findSpan(wall - local->getTimeZone().getRawOffset()) && inSpan())) return false;
        out = wall - spanOffset;
        return true;
    }

    // Sets the fields on a cleared strict calendar; the time, or nullopt when the calendar
    // refuses them (31 February, hour 24, ...), as the formatter would.
    static std::optional<UDate> timeOf(icu::Calendar& cal, int year, int month, int day, int hour, int minute, int second) {
        cal.clear();
        cal.set(UCAL_YEAR, year);
        cal.set(UCAL_MONTH, month);
        cal.set(UCAL_DATE, day);
        cal.set(UCAL_HOUR_OF_DAY, hour);
        cal.set(UCAL_MINUTE, minute);
        cal.set(UCAL_SECOND, second);
        UErrorCode status = U_ZERO_ERROR;
        UDate t = cal.getTime(status);
        if (U_FAILURE(status)) return std::nullopt;
        return t;
    }

    // handled = false when the text is not in the exact shape read here.
    std::optional<std::string> fast(std::string_view text, std::string_view pattern, bool& handled) {
        handled = false;
        const bool first = pattern == kFirstPattern;
        if (!first && pattern != kSecondPattern) return std::nullopt;
        if (!fastPrepared) prepareFast();
        if (!fastUsable) return std::nullopt;
        std::size_t pos = 0;
        int year, month, day, hour, minute, second;
        std::optional<UDate> date;
        if (first) {
            std::size_t comma = text.find(", ");
            if (comma == std::string_view::npos || !isWeekdayName(text.substr(0, comma))) return std::nullopt;
            pos = comma + 2;
            if (!digitsAt(text, pos, 1, 2, day) || !literalAt(text, pos, ' ')) return std::nullopt;
            std::size_t blank = text.find(' ', pos);
            if (blank == std::string_view::npos) return std::nullopt;
            month = monthNamed(text.substr(pos, blank - pos));
            if (month < 0) return std::nullopt;
            pos = blank + 1;
            if (!digitsAt(text, pos, 4, 4, year) || !literalAt(text, pos, ' ') || !digitsAt(text, pos, 2, 2, hour) ||
                !literalAt(text, pos, ':') || !digitsAt(text, pos, 2, 2, minute) || !literalAt(text, pos, ':') ||
                !digitsAt(text, pos, 2, 2, second) || pos != text.size())
                return std::nullopt;
            handled = true;
            UDate plain = 0;
            if (plainLocalTime(year, month, day, hour, minute, second, plain)) date = plain;
            else date = timeOf(*local, year, month, day, hour, minute, second);
        } else {
            int mm;
            if (!digitsAt(text, pos, 4, 4, year) || !literalAt(text, pos, '-') || !digitsAt(text, pos, 2, 2, mm) ||
                !literalAt(text, pos, '-') || !digitsAt(text, pos, 2, 2, day) || !literalAt(text, pos, 'T') ||
                !digitsAt(text, pos, 2, 2, hour) || !literalAt(text, pos, ':') || !digitsAt(text, pos, 2, 2, minute) ||
                !literalAt(text, pos, ':') || !digitsAt(text, pos, 2, 2, second))
                return std::nullopt;
            int offset = 0; // minutes east of UTC
            if (literalAt(text, pos, 'Z')) {
                offset = 0;
            } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                int sign = text[pos++] == '-' ? -1 : 1;
                int oh, om;
                if (!digitsAt(text, pos, 2, 2, oh)) return std::nullopt;
                literalAt(text, pos, ':');
                if (!digitsAt(text, pos, 2, 2, om) || oh > 23 || om > 59) return std::nullopt;
                offset = sign * (oh * 60 + om);
            } else {
                return std::nullopt;
            }
            if (pos != text.size()) return std::nullopt;
            handled = true;
            double wall = 0;
            if (plainWallTime(year, mm - 1, day, hour, minute, second, wall)) date = wall;
            else date = timeOf(*utc, year, mm - 1, day, hour, minute, second);
            if (date) *date -= offset * 60000.0;
        }
        if (!date) return std::nullopt;
        auto printed = print(*date);
        if (!printed) handled = false; // out of the plain range: let ICU print it
        return printed;
    }
};

FeedDates::FeedDates(std::string locale, std::string zone)
    : locale_(locale), zone_(zone), formatters_(std::make_unique<Formatters>()) {
    formatters_->locale = std::move(locale);
    formatters_->zone = std::move(zone);
}

FeedDates::~FeedDates() = default;

namespace {
std::unique_ptr<FeedDates>& spare() {
    static thread_local std::unique_ptr<FeedDates> dates;
    return dates;
}
} // namespace

std::unique_ptr<FeedDates> FeedDates::borrow() {
    std::string locale = foundation::currentLocaleIdentifier();
    std::string zone = foundation::systemTimeZoneName();
    std::unique_ptr<FeedDates>& kept = spare();
    if (kept && kept->locale_ == locale && kept->zone_ == zone) return std::move(kept);
    return std::make_unique<FeedDates>(std::move(locale), std::move(zone));
}

void FeedDates::giveBack(std::unique_ptr<FeedDates> dates) {
    if (dates) spare() = std::move(dates);
}

std::optional<std::string> FeedDates::format(const std::string& text, const std::string& pattern) {
    bool handled = false;
    auto quick = formatters_->fast(text, pattern, handled);
    if (handled) return quick;
    if (!foundation::mayReadAsDate(text)) return std::nullopt;

    icu::SimpleDateFormat* in = formatters_->formatter(pattern);
    icu::SimpleDateFormat* out = formatters_->formatter(kNormalisedDatePattern);
    if (!in || !out) return std::nullopt;
    icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    UDate date = in->parse(input, position);
    // The whole text must be the date: "… 17:00:00 GMT" is not the first pattern.
    if (position.getErrorIndex() >= 0 || position.getIndex() == 0 || position.getIndex() != input.length())
        return std::nullopt;
    icu::UnicodeString printed;
    out->format(date, printed);
    return Formatters::utf8(printed);
}

} // namespace quillan::content
