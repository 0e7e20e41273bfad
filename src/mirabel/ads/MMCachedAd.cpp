/*
 * Turns the dictionaries that describe ads into records, and answers from a record where its files
 * lie, whether a slot may show it and how often it was shown. initWithDictionary makes a new
 * record with a default for what is missing, while updateWithDictionary applies an instruction to
 * an existing one and mostly leaves absent keys alone. Both pass values through the same small
 * converters, which check types, ranges and file names, so the rules further down can rely on the
 * stored form. The blockedBy methods answer true when the ad must not show; the matches methods
 * compare it with a slot. Selections and impressions change the record first and are then saved.
 */
#include "src/mirabel/ads/MMCachedAd.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Image.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MirabelAdServer.h"
#include "src/mirabel/tracking/MMReachability.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <fnmatch.h>
#include <random>

namespace quillan::mirabel {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace {

// One provider for the whole process, empty until setBuiltInImageProvider is called; callers test
// it before they call it.
MMCachedAd::BuiltInImageProvider& builtInImages() {
    static auto* provider = new MMCachedAd::BuiltInImageProvider();
    return *provider;
}

std::uint32_t freshRandomValue() {
    static std::random_device device;
    return device();
}

// Other kinds of value, such as an array, read as false.
bool boolOf(const Value& value) { return (value.isNumber() || value.isString()) && value.boolValue(); }

std::optional<std::string> textOf(const Value& value) {
    if (const std::string* text = value.string()) return *text;
    return std::nullopt;
}

// Gives nothing for a value that is no array, where lowercaseArray gives an empty one.
std::optional<Array> arrayOf(const Value& value) {
    if (const Array* array = value.array()) return *array;
    return std::nullopt;
}

std::optional<Dictionary> dictionaryOf(const Value& value) {
    if (const Dictionary* dictionary = value.dictionary()) return *dictionary;
    return std::nullopt;
}

// A file name or folder name the bundle gives: kept only when it is one path component.
std::optional<std::string> componentOf(const Value& value, const char* what) {
    auto text = textOf(value);
    // A refused name becomes a missing one and the ad is still made. A value that is not text
    // gives nothing too, but without a log line.
    if (text && !isSinglePathComponent(*text)) {
        manager().log("refused the %s \"%s\" of an ad: it is not a single file name", what, text->c_str());
        return std::nullopt;
    }
    return text;
}

// The name of a folder in an ad cache (an ad id, a close button): kept only when it may name one.
std::optional<std::string> cacheNameOf(const Value& value, const char* what) {
    auto text = textOf(value);
    if (text && !isCacheFolderName(*text)) {
        manager().log("refused the %s \"%s\" of an ad: it cannot name a folder of the ad cache", what, text->c_str());
        return std::nullopt;
    }
    return text;
}

// A rectangle's or a size's width and height: "{{x, y}, {w, h}}" / "{w, h}" texts, or the
// dictionaries {"X", "Y", "Width", "Height"} property lists store them as.
std::optional<ui::Size> sizeOfRectValue(const Value& value) {
    // For example "{{0, 0}, {320, 50}}" gives 320 by 50; the origin is dropped.
    if (const std::string* text = value.string()) {
        if (auto rect = ui::rectFromString(*text)) return rect->size;
        return std::nullopt;
    }
    if (const Dictionary* d = value.dictionary())
        return ui::Size{(*d)["Width"].doubleValue(), (*d)["Height"].doubleValue()};
    return std::nullopt;
}

std::optional<ui::Size> sizeOfSizeValue(const Value& value) {
    if (const std::string* text = value.string()) {
        // A size is read by the rectangle parser once an origin is put before it: "{320, 50}"
        // becomes "{{0, 0}, {320, 50}}".
        if (auto rect = ui::rectFromString("{{0, 0}, " + *text + "}")) return rect->size;
        return std::nullopt;
    }
    if (const Dictionary* d = value.dictionary())
        return ui::Size{(*d)["Width"].doubleValue(), (*d)["Height"].doubleValue()};
    return std::nullopt;
}

// Casting a double outside int's range is undefined, so it is clamped first: 320.9 gives 320, 1e12
// gives 2147483647, and NaN or an infinity gives 0.
int truncated(double points) {
    if (!std::isfinite(points)) return 0;
    return static_cast<int>(std::clamp(points, -2147483648.0, 2147483647.0));
}

std::shared_ptr<ui::Image> imageOf(const Value& value) {
    if (const foundation::Data* bytes = value.data()) return ui::Image::imageWithData(*bytes);
    return nullptr;
}

} // namespace

// The device's zone and calendar for the date texts of bundles ("yyyy-MM-dd HH:mm:ss" or
// "yyyy-MM-dd"), made again when the zone changes. Nothing lenient: a month 13 does not read.
std::optional<Date> dateFromLocalText(const std::string& text, const char* pattern) {
    if (!foundation::mayReadAsDate(text)) return std::nullopt;
    struct Formatter {
        std::unique_ptr<icu::SimpleDateFormat> format;
        std::string zone;
    };
    // One formatter per pattern and thread. Parsing changes an ICU formatter's own state, so
    // threads cannot share one without a lock.
    thread_local std::map<std::string, Formatter> formatters;
    Formatter& f = formatters[pattern];
    std::string zone = foundation::systemTimeZoneName();
    if (!f.format || f.zone != zone) {
        UErrorCode status = U_ZERO_ERROR;
        f.format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                           icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status)) {
            // An empty entry makes the next call try again instead of using a formatter that was
            // not set up.
            f.format.reset();
            return std::nullopt;
        }
        // The order matters: the zone and the leniency are set on the calendar the formatter
        // holds, so a calendar adopted after them would bring back its defaults. The formatter
        // owns both adopted objects.
        f.format->adoptCalendar(new icu::GregorianCalendar(status));
        f.format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
        f.format->setLenient(false);
        f.zone = zone;
    }
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    icu::ParsePosition position(0);
    UDate parsed = f.format->parse(source, position);
    // ICU may stop early without an error, so the whole text must also have been used: a date
    // followed by other words does not read as the date alone.
    if (position.getErrorIndex() >= 0 || position.getIndex() != source.length()) return std::nullopt;
    // ICU counts milliseconds, Date::fromUnix takes seconds.
    return Date::fromUnix(parsed / 1000.0);
}

namespace {

std::string describeDate(const std::optional<Date>& date) {
    if (!date) return "(null)";
    // Rounds down where a cast would round towards zero, so half a second before 1970 prints as
    // 1969-12-31 23:59:59.
    double unix = std::floor(date->unix());
    // Seconds outside this range are printed as a plain number, not as a calendar date.
    if (unix < -62135596800.0 || unix > 253402300799.0) return foundation::stringWithFormat("%.0f", unix);
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return text;
}

std::string describe(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

std::string describe(const std::optional<Array>& array) { return array ? Value(*array).description() : "(null)"; }

std::string describe(const std::optional<Dictionary>& dictionary) {
    return dictionary ? Value(*dictionary).description() : "(null)";
}

} // namespace

// Numbers and texts are clamped, not wrapped: 3000000000 gives 2147483647. Any other kind of value
// gives 0, so callers that must tell a missing key from a zero check for the key themselves.
int int32Of(const Value& value) {
    if (!value.isNumber() && !value.isString()) return 0;
    return static_cast<int>(std::clamp<long long>(value.integerValue(), std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

bool isSinglePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
    // character. "a/b" and "a\b" are refused, "a..b" is accepted.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Builds the path only; whether a file is there is not checked.
std::optional<std::string> pathInsideFolder(const std::string& folder, const std::optional<std::string>& name) {
    if (!name || !isSinglePathComponent(*name)) return std::nullopt;
    return folder + "/" + *name;
}

bool isCacheFolderName(std::string_view name) {
    if (!isSinglePathComponent(name)) return false;
    // Compares the start of the name, so files the database names after itself with an ending are
    // covered too. Both caches' names are refused for either cache. Without this an ad's id could
    // point at the database instead of a folder.
    for (std::string_view own : {kMMAdCacheDatabaseFile, kMMCloseButtonCacheDatabaseFile})
        if (name.substr(0, own.size()) == own) return false;
    return true;
}

std::optional<std::string> cacheFolderPath(const std::string& cacheFolder, const std::optional<std::string>& name) {
    if (!name || !isCacheFolderName(*name)) return std::nullopt;
    return cacheFolder + "/" + *name;
}

// Elements that are not texts are left out, so positions in the result may differ from those in
// the array.
std::vector<std::string> stringsOfArray(const std::optional<Array>& array) {
    std::vector<std::string> out;
    if (!array) return out;
    for (const Value& element : *array)
        if (const std::string* text = element.string()) out.push_back(*text);
    return out;
}

// ---- Making and changing a record -------------------------------------------------------------------

MMCachedAd::MMCachedAd() : randomValue(freshRandomValue()) {}

void MMCachedAd::setBuiltInImageProvider(BuiltInImageProvider provider) { builtInImages() = std::move(provider); }

// Has two modes. For an instruction, frame, size, width and height are applied in turn and the
// later one wins: a 320 by 50 viewFrame, a 300 by 250 viewSize and a width of 280 end as 280 by
// 250. For a new record one source gives the size, then width and height override it.
void MMCachedAd::readSize(const Dictionary& d, bool eachWhenPresent) {
    if (eachWhenPresent) {
        // An instruction: the frame, then the size, each when it is there.
        if (const Value* frame = d.find("viewFrame"))
            if (auto size = sizeOfRectValue(*frame)) width = truncated(size->width), height = truncated(size->height);
        if (const Value* size = d.find("viewSize"))
            if (auto s = sizeOfSizeValue(*size)) width = truncated(s->width), height = truncated(s->height);
    } else {
        // The first key present decides, and the slot type's size is used only when neither is
        // there. adSlotType must therefore be set before this call.
        std::optional<ui::Size> size;
        if (const Value* frame = d.find("viewFrame")) size = sizeOfRectValue(*frame);
        else if (const Value* viewSize = d.find("viewSize")) size = sizeOfSizeValue(*viewSize);
        else size = MirabelAdServer::frameSizeForSlotType(adSlotType);
        if (size) width = truncated(size->width), height = truncated(size->height);
    }
    if (const Value* w = d.find("width")) width = truncated(w->doubleValue());
    if (const Value* h = d.find("height")) height = truncated(h->doubleValue());
}

// A refused id does not stop the record from being made; it then has no folder, and path() gives
// nothing. Some lines depend on earlier ones: readSize needs adSlotType, and the default
// avcClassName needs mainFile.
std::shared_ptr<MMCachedAd> MMCachedAd::initWithDictionary(const Dictionary& d) {
    auto ad = std::make_shared<MMCachedAd>();
    ad->adID = cacheNameOf(d["adID"], "id");
    ad->adVersion = int32Of(d["adVersion"]);
    ad->mainFile = componentOf(d["mainFile"], "main file");
    ad->expandedMainFile = componentOf(d["expandedMainFile"], "expanded main file");
    ad->expandedTitle = textOf(d["expandedTitle"]);
    ad->fetchDate = dateFromObject(d["fetchDate"], Date::now());
    ad->lastModDate = dateFromObject(d["lastModDate"], std::nullopt);
    // A negative value wraps to a large unsigned one here; loggingDescription casts it back to
    // int.
    ad->adType = static_cast<unsigned>(int32Of(d["adType"]));
    ad->adSlotType = int32Of(d["adSlotType"]);
    ad->clipType = int32Of(d["clipType"]);
    ad->readSize(d, false);
    ad->expandedWidth = int32Of(d["expandedWidth"]);
    ad->expandedHeight = int32Of(d["expandedHeight"]);
    ad->image = imageOf(d["image"]);
    // The sources are tried in order: image, then imageData, then the built-in image of that name.
    // A later one is used only when the earlier ones gave no picture.
    if (!ad->image) ad->image = imageOf(d["imageData"]);
    ad->imageName = textOf(d["imageName"]);
    if (!ad->image && ad->imageName && builtInImages()) ad->image = builtInImages()(*ad->imageName);
    ad->clickThroughURLString = textOf(d["clickThroughURLString"]);
    ad->htmlResources = dictionaryOf(d["htmlResources"]);
    ad->otherResources = dictionaryOf(d["otherResources"]);
    // A new record starts at zero even when the dictionary has an "impressions" key;
    // updateWithDictionary does read that key.
    ad->impressions = 0;
    // The check for the key keeps a missing limit (unlimited) apart from one given as 0, which
    // int32Of alone could not do.
    ad->maxImpressions = d.contains("maxImpressions") ? int32Of(d["maxImpressions"]) : kUnlimitedImpressions;
    ad->maxRunImpressions = d.contains("maxRunImpressions") ? int32Of(d["maxRunImpressions"]) : kUnlimitedImpressions;
    // Without dates the ad is open at both ends. A text that does not read leaves the date empty,
    // which blocks nothing either.
    ad->startDate = dateFromObject(d["startDate"], Date::distantPast());
    ad->endDate = dateFromObject(d["endDate"], Date::distantFuture());
    ad->displayTimeSlices = arrayOf(d["displayTimeSlices"]);
    ad->blockList = lowercaseArray(d["blockList"]);
    ad->slotTargetKey = textOf(d["slotTargetKey"]);
    ad->slotTargetNames = lowercaseArray(d["slotTargetNames"]);
    ad->slotTargetKeywords = lowercaseArray(d["slotTargetKeywords"]);
    ad->avcClassName = textOf(d["avcClassName"]);
    if (!ad->avcClassName) ad->avcClassName = MirabelAdServer::defaultAvcClassNameForMainFile(ad->mainFile);
    ad->isTest = boolOf(d["isTest"]);
    ad->displaysCloseButton = boolOf(d["displaysCloseButton"]);
    ad->closeButtonLibID = cacheNameOf(d["closeButtonLibID"], "close button");
    // A text is turned into its number here; any other kind of value is treated as an empty text.
    // Without the key the field keeps its initial value.
    if (const Value* orientation = d.find("closeButtonOrientation"))
        ad->closeButtonOrientation = closebuttonOrientationStringtoInt(orientation->isString() ? *orientation->string() : "");
    if (const Value* weight = d.find("adWeight")) ad->adWeight = static_cast<float>(weight->doubleValue());
    ad->trackingPixels = arrayOf(d["trackingPixels"]);
    ad->notForAdRotation = boolOf(d["notForAdRotation"]);
    ad->transparentBackground = boolOf(d["transparentView"]);
    ad->minimumNetwork = MMReachability::networkStatusFromString(textOf(d["minNetwork"]).value_or(""));
    return ad;
}

// Changes the record in place and returns it. A key that is present but holds an unusable value
// often clears its field, so presence and validity are separate questions for each line below.
MMCachedAd& MMCachedAd::updateWithDictionary(const Dictionary& d) {
    auto has = [&](const char* key) { return d.contains(key); };
    if (has("adID"))
        if (auto id = cacheNameOf(d["adID"], "id")) adID = id;
    if (has("adVersion")) adVersion = int32Of(d["adVersion"]);
    if (has("mainFile")) mainFile = componentOf(d["mainFile"], "main file");
    if (has("expandedMainFile")) expandedMainFile = componentOf(d["expandedMainFile"], "expanded main file");
    if (has("expandedTitle")) expandedTitle = textOf(d["expandedTitle"]);
    if (has("fetchDate")) fetchDate = dateFromObject(d["fetchDate"], Date::now());
    if (has("lastModDate")) lastModDate = dateFromObject(d["lastModDate"], std::nullopt);
    if (has("adType")) adType = static_cast<unsigned>(int32Of(d["adType"]));
    if (has("adSlotType")) adSlotType = int32Of(d["adSlotType"]);
    if (has("clipType")) clipType = int32Of(d["clipType"]);
    readSize(d, true);
    if (has("expandedWidth")) expandedWidth = int32Of(d["expandedWidth"]);
    if (has("expandedHeight")) expandedHeight = int32Of(d["expandedHeight"]);
    if (has("image"))
        if (auto picture = imageOf(d["image"])) image = picture;
    if (has("imageData") && !image) image = imageOf(d["imageData"]);
    if (has("imageName")) {
        imageName = textOf(d["imageName"]);
        if (!image && imageName && builtInImages()) image = builtInImages()(*imageName);
    }
    if (has("clickThroughURLString")) clickThroughURLString = textOf(d["clickThroughURLString"]);
    if (has("htmlResources")) htmlResources = dictionaryOf(d["htmlResources"]);
    if (has("otherResources")) otherResources = dictionaryOf(d["otherResources"]);
    if (has("impressions")) impressions = int32Of(d["impressions"]);
    if (has("maxImpressions")) maxImpressions = int32Of(d["maxImpressions"]);
    if (has("maxRunImpressions")) maxRunImpressions = int32Of(d["maxRunImpressions"]);
    // The current date is the fallback for a value that is neither number nor text. A text that
    // does not read clears the date, since dateFromISO8601String does not use the fallback.
    if (has("startDate")) startDate = dateFromObject(d["startDate"], startDate);
    if (has("endDate")) endDate = dateFromObject(d["endDate"], endDate);
    if (has("displayTimes")) displayTimeSlices = arrayOf(d["displayTimes"]);
    // Kept in the case it came in, unlike in initWithDictionary. This changes no match, as
    // stringMatchesWithPattern ignores case; the same holds for slotTargetKeywords.
    if (has("blockList")) blockList = arrayOf(d["blockList"]);
    if (has("slotTargetKey")) slotTargetKey = textOf(d["slotTargetKey"]);
    // Must be lower-cased, because matchesSlotName compares for equality with a lower-cased name.
    if (has("slotTargetNames")) slotTargetNames = lowercaseArray(d["slotTargetNames"]);
    if (has("slotTargetKeywords")) slotTargetKeywords = arrayOf(d["slotTargetKeywords"]);
    // Set on every call, whether or not the key is there: without it the class follows from
    // mainFile as it stands after the lines above.
    avcClassName = textOf(d["avcClassName"]);
    if (!avcClassName) avcClassName = MirabelAdServer::defaultAvcClassNameForMainFile(mainFile);
    if (has("isTest")) isTest = boolOf(d["isTest"]);
    if (has("minNetwork")) minimumNetwork = MMReachability::networkStatusFromString(textOf(d["minNetwork"]).value_or(""));
    if (has("displaysCloseButton")) displaysCloseButton = boolOf(d["displaysCloseButton"]);
    if (has("closeButtonLibID")) {
        const Value& name = d["closeButtonLibID"];
        // cacheNameOf takes texts only, so a numeric id such as 12 is first turned into "12".
        closeButtonLibID = cacheNameOf(name.isNumber() ? Value(name.stringValue()) : name, "close button");
    }
    // An instruction gives the number itself, where initWithDictionary reads a text and converts
    // it.
    if (has("closeButtonOrientation")) closeButtonOrientation = int32Of(d["closeButtonOrientation"]);
    if (has("adWeight")) adWeight = static_cast<float>(d["adWeight"].doubleValue());
    if (has("trackingPixels")) trackingPixels = arrayOf(d["trackingPixels"]);
    if (has("notForAdRotation")) notForAdRotation = boolOf(d["notForAdRotation"]);
    if (has("transparentView")) transparentBackground = boolOf(d["transparentView"]);
    return *this;
}

// ---- Files --------------------------------------------------------------------------------------------

std::optional<std::string> MMCachedAd::path() const {
    // Nothing when the id is missing or may not name a cache folder; the methods below that build
    // on it then give nothing or false.
    return cacheFolderPath(MirabelAdServer::cachedAdsFolderPath(), adID);
}

// The id is checked when the folder path is made and the file name when it is joined on, so a
// value assigned to either field directly is checked as well.
std::optional<std::string> MMCachedAd::mainFilePath() const {
    auto folder = path();
    return folder ? pathInsideFolder(*folder, mainFile) : std::nullopt;
}

std::optional<std::string> MMCachedAd::expandedMainFilePath() const {
    auto folder = path();
    return folder ? pathInsideFolder(*folder, expandedMainFile) : std::nullopt;
}

bool MMCachedAd::availableInCacheFolder() const {
    auto folder = path();
    return folder && foundation::FileManager::defaultManager().fileExistsAtPath(*folder);
}

// The same question as above, answered from a listing the caller has read, so that going through
// many ads does not ask the file system for each.
bool MMCachedAd::availableInCacheFolder(const std::unordered_set<std::string>& cachedAdsFolderEntries) const {
    return adID && isCacheFolderName(*adID) && cachedAdsFolderEntries.count(*adID);
}

// ---- Conversions --------------------------------------------------------------------------------------

std::optional<Date> MMCachedAd::dateFromObject(const Value& object, const std::optional<Date>& defaultDate) {
    // Numbers are seconds since 1970, texts are local dates. The default covers a missing value or
    // one of another kind.
    if (object.isNumber()) return dateFromTimeIntervalNumber(object, defaultDate);
    if (const std::string* text = object.string()) return dateFromISO8601String(*text, defaultDate);
    return defaultDate;
}

// Reads the text in the device's zone, with no zone of its own. The default is not used: a text
// that does not read gives nothing, which blockedByStartEndDates takes as no limit.
std::optional<Date> MMCachedAd::dateFromISO8601String(const std::string& text, const std::optional<Date>&) {
    return dateFromLocalText(text, "yyyy-MM-dd HH:mm:ss");
}

std::optional<Date> MMCachedAd::dateFromTimeIntervalString(const std::optional<std::string>& text,
                                                           const std::optional<Date>& defaultDate) {
    if (!text) return defaultDate;
    // Already rounded to single precision here; the same rounding in dateFromTimeIntervalNumber
    // then changes nothing more.
    return dateFromTimeIntervalNumber(Value(static_cast<double>(static_cast<float>(Value(*text).doubleValue()))),
                                      defaultDate);
}

// For example 1400000050 becomes 1400000000 and 1400000100 becomes 1400000128. Times compared with
// such a date can be off by up to 64 seconds.
std::optional<Date> MMCachedAd::dateFromTimeIntervalNumber(const Value& number, const std::optional<Date>& defaultDate) {
    if (!number.isNumber()) return defaultDate;
    // Single precision, as the bundles have always been read: present-day times land on a
    // multiple of 128 seconds.
    return Date::fromUnix(static_cast<double>(static_cast<float>(number.doubleValue())));
}

// The comparison is exact, case included, so "vertical" gives 2, as does an empty text.
int MMCachedAd::closebuttonOrientationStringtoInt(const std::string& text) {
    if (text == "Vertical") return 0;
    if (text == "Horizonal") return 1;
    return 2;
}

// A value that is no array gives an empty array, never nothing. Elements that are not texts stay
// in their places unchanged.
Array MMCachedAd::lowercaseArray(const Value& array) {
    Array out;
    const Array* elements = array.array();
    if (!elements) return out;
    for (const Value& element : *elements) {
        if (const std::string* text = element.string()) out.push_back(Value(foundation::lowercaseString(*text)));
        else out.push_back(element);
    }
    return out;
}

// The arguments must keep the number, order and types of the format's fields, as the compiler may
// not check them. The strings behind the c_str() calls are temporaries that live until this one
// expression ends, so none of the pointers may be stored.
std::string MMCachedAd::loggingDescription() const {
    return foundation::stringWithFormat(
        "Ad (%s) - adID: %s, fetchDate: %s, lastModDate: %s, lastDisplayDate: %s, adType: %d, adSlotType: %d, "
        "clipType: %d, height: %d, width: %d, image: %s, clickThroughURLString: %s, otherResources: %s, "
        "impressions: %d, maxImpressions: %d, maxRunImpressions: %d, startDate: %s, endDate: %s, "
        "displayTimeSlices: %s, blockList: %s, slotTargetKey: %s, slotTargetKeywords: %s, avcClassName: %s, "
        "closeButtonLibID %s, closeButtonOrientation %d, adWeight %f trackingPixels %s notForAdRotation %d "
        "transparentBackground %d",
        isTest ? "Test" : "Live", describe(adID).c_str(), describeDate(fetchDate).c_str(),
        describeDate(lastModDate).c_str(), describeDate(lastDisplayDate).c_str(), static_cast<int>(adType), adSlotType,
        clipType, height, width,
        image ? foundation::stringWithFormat("<image %dx%d>", image->pixelWidth(), image->pixelHeight()).c_str()
              : "(null)",
        describe(clickThroughURLString).c_str(), describe(otherResources).c_str(), impressions, maxImpressions,
        maxRunImpressions, describeDate(startDate).c_str(), describeDate(endDate).c_str(),
        describe(displayTimeSlices).c_str(), describe(blockList).c_str(), describe(slotTargetKey).c_str(),
        describe(slotTargetKeywords).c_str(), describe(avcClassName).c_str(), describe(closeButtonLibID).c_str(),
        closeButtonOrientation, static_cast<double>(adWeight), describe(trackingPixels).c_str(), notForAdRotation ? 1 : 0,
        transparentBackground ? 1 : 0);
}

// ---- Rules ------------------------------------------------------------------------------------------------

bool MMCachedAd::matchesSlotName(const std::optional<std::string>& name) const {
    // An ad without target names fits any slot, and a slot without a name takes any ad.
    // matchesSlotTargetKey does the opposite: a missing key on either side is no match.
    if (!name || name->empty() || !slotTargetNames || slotTargetNames->empty()) return true;
    // A candidate list asks the same slot name of every ad: lower-cased once.
    thread_local std::string lastName, lower;
    // The name is not empty at this point, so the first call on a thread always fills the pair.
    if (*name != lastName) {
        lower = foundation::lowercaseString(*name);
        lastName = *name;
    }
    for (const Value& element : *slotTargetNames)
        if (const std::string* text = element.string(); text && *text == lower) return true;
    return false;
}

bool MMCachedAd::matchesSlotTargetKey(const std::optional<std::string>& key) const {
    if (!key || key->empty() || !slotTargetKey || slotTargetKey->empty()) return false;
    return foundation::equalsIgnoringCase(*key, *slotTargetKey);
}

bool MMCachedAd::hasSlotTargetKeywords() const { return slotTargetKeywords && !slotTargetKeywords->empty(); }

namespace {

// A keyword of the slot against a pattern of the ad (texts only).
bool anyPairMatches(const std::vector<std::string>& strings, const Array& patterns) {
    // Tries each string against the patterns and stops at the first hit, so the work grows with
    // the product of both lists when nothing matches.
    for (const auto& string : strings)
        for (const Value& pattern : patterns)
            if (const std::string* text = pattern.string(); text && MMCachedAd::stringMatchesWithPattern(string, *text))
                return true;
    return false;
}

} // namespace

// False when either side has no keywords; a caller that wants to treat an untargeted ad
// differently can ask hasSlotTargetKeywords.
bool MMCachedAd::matchesSlotTargetKeywords(const std::vector<std::string>& keywords) const {
    if (keywords.empty() || !hasSlotTargetKeywords()) return false;
    return anyPairMatches(keywords, *slotTargetKeywords);
}

// Two crossed tests, either of which blocks: the block keywords passed in against the ad's target
// keywords, and the keywords passed in against the ad's block list. A block keyword "casino" stops
// an ad that targets "cas*". The ad's side is the pattern in both, so an asterisk in a passed
// keyword is an ordinary character.
bool MMCachedAd::blockedByBlockKeywords(const std::vector<std::string>& blockKeywords,
                                        const std::vector<std::string>& keywords) const {
    if (!blockKeywords.empty() && hasSlotTargetKeywords() &&
        anyPairMatches(blockKeywords, *slotTargetKeywords))
        return true;
    if (!keywords.empty() && blockList && !blockList->empty() && anyPairMatches(keywords, *blockList))
        return true;
    return false;
}

// The pattern must cover the whole string: "sport*" matches "Sports news", "sport" does not. No
// path flag is given, so an asterisk also runs across slashes. An error from fnmatch counts as no
// match.
bool MMCachedAd::stringMatchesWithPattern(const std::string& string, const std::string& pattern) {
    // Shell wildcards only: nothing from an ad's data becomes a regular expression.
    return ::fnmatch(pattern.c_str(), string.c_str(), FNM_CASEFOLD) == 0;
}

bool MMCachedAd::blockedByNetworkRequirements() const {
    return blockedByNetworkRequirements(MMReachability::sharedReachability().internetConnectionStatus());
}

// Relies on the status values rising with the quality of the network: a minimum of 2 blocks status
// 1 and lets 2 through.
bool MMCachedAd::blockedByNetworkRequirements(int networkStatus) const { return networkStatus < minimumNetwork; }

bool MMCachedAd::blockedByStartEndDates() const { return blockedByStartEndDates(Date::now()); }

// Both ends belong to the period: an ad is not blocked at exactly its start or its end.
bool MMCachedAd::blockedByStartEndDates(Date now) const {
    // A date that did not read blocks nothing.
    if (startDate && now < *startDate) return true;
    if (endDate && now > *endDate) return true;
    return false;
}

// Gives the wall clock's time as seconds, 0 to 86399: 09:30:15 is 9 * 3600 + 30 * 60 + 15 = 34215.
// On a day when the clocks change this differs from the seconds that have really passed since
// midnight. A failure in ICU gives 0, the same as midnight.
int MMCachedAd::secondsSinceStartOfDay(Date date) {
    // The device's calendar in its zone, made again when the zone changes.
    thread_local std::unique_ptr<icu::Calendar> calendar;
    thread_local std::string calendarZone;
    const std::string zone = foundation::systemTimeZoneName();
    UErrorCode status = U_ZERO_ERROR;
    if (!calendar || calendarZone != zone) {
        calendar = std::make_unique<icu::GregorianCalendar>(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)), status);
        if (U_FAILURE(status)) {
            // Dropped so that the next call makes a new one; calendarZone is set only after
            // success.
            calendar.reset();
            return 0;
        }
        calendarZone = zone;
    }
    // ICU calls do nothing once status holds a failure, so the one check at the end covers all
    // four.
    calendar->setTime(date.unix() * 1000.0, status);
    int hour = calendar->get(UCAL_HOUR_OF_DAY, status);
    int minute = calendar->get(UCAL_MINUTE, status);
    int second = calendar->get(UCAL_SECOND, status);
    return U_FAILURE(status) ? 0 : hour * 3600 + minute * 60 + second;
}

bool MMCachedAd::blockedByTimeSlices() const {
    // Tested here as well as in the overload, so an ad without slices costs no clock or calendar
    // work.
    if (!displayTimeSlices || displayTimeSlices->empty()) return false;
    return blockedByTimeSlices(secondsSinceStartOfDay(Date::now()));
}

// One window that holds t is enough, and both its ends count: 32400 to 61200 allows 34215 and
// 61200 but not 61201. A window whose start is after its end holds no time, so a span over
// midnight takes two slices.
bool MMCachedAd::blockedByTimeSlices(int t) const {
    if (!displayTimeSlices || displayTimeSlices->empty()) return false;
    for (const Value& slice : *displayTimeSlices) {
        const Dictionary* window = slice.dictionary();
        // Such an entry opens no window, so a list made up of nothing else blocks the ad all day.
        if (!window) continue;
        // A missing start or end leaves that side of the day open.
        long long start = window->contains("startTime") ? (*window)["startTime"].integerValue() : 0;
        long long end = window->contains("endTime") ? (*window)["endTime"].integerValue() : 86400;
        if (start <= t && t <= end) return false;
    }
    return true;
}

bool MMCachedAd::blockedByRunImpressions() const {
    // A limit below 1 means none, and is settled before the database is asked. Without a database
    // or an id there is no count to compare, and the ad is let through.
    if (maxRunImpressions < 1) return false;
    auto database = MMCachedAdDatabase::sharedInstance();
    if (!database || !adID) return false;
    return blockedByRunImpressions(database->runImpressionsForAdID(*adID));
}

// With a limit of 3, counts 0 to 2 pass and 3 blocks. The limit is tested again so that callers
// with their own count can use this overload directly.
bool MMCachedAd::blockedByRunImpressions(int impressionsThisRun) const {
    return maxRunImpressions >= 1 && impressionsThisRun >= maxRunImpressions;
}

// ---- Bookkeeping ------------------------------------------------------------------------------------------

void MMCachedAd::recordSelection() {
    // Set before saving, as the database is handed the record itself.
    lastDisplayDate = Date::now();
    if (auto database = MMCachedAdDatabase::sharedInstance()) database->saveSelectionDateForAd(*this);
}

void MMCachedAd::recordImpression() {
    // Raised in memory first, so the record that is saved carries the new count and the record
    // counts even when there is nowhere to save it.
    ++impressions;
    manager().logDebug("Impression Update for Ad:%s Count:%d", describe(adID).c_str(), impressions);
    // The server saves when there is one; the database is written directly only without it, so one
    // impression is not handed to both from here.
    if (auto server = MirabelAdServer::sharedServer()) server->saveImpressionDataForAd(*this);
    else if (auto database = MMCachedAdDatabase::sharedInstance()) database->saveImpressionDataForAd(*this);
}

} // namespace quillan::mirabel
