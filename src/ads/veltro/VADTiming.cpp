/*
 * Measures intervals on the wall clock and keeps them across runs. A timing turns itself into a
 * dictionary and back; the manager saves its lists as arrays of such dictionaries under one user
 * defaults key and rebuilds them on load. The shared manager loads before anyone sees it and saves
 * on will-terminate or on release. Timings are held by shared pointer, so a caller can go on
 * starting, ending or annotating one that the manager already keeps.
 */
#include "src/ads/veltro/VADTiming.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillan::veltro {

using foundation::Dictionary;
using foundation::Value;

std::shared_ptr<VADTiming> VADTiming::initWithCategory(const std::string& category) {
    if (category.empty()) return nullptr;
    return std::make_shared<VADTiming>(category);
}

std::shared_ptr<VADTiming> VADTiming::initWithDictionaryRepresentation(const Dictionary& dictionary) {
    const Value& category = dictionary[kVADTimingCategoryKey];
    // The one condition for failure: a missing start or end doesn't stop the timing from being
    // made.
    if (!category.isString() || category.string()->empty()) return nullptr;
    auto timing = std::make_shared<VADTiming>(*category.string());
    timing->start_ = dictionary[kVADTimingStartKey].doubleValue();
    timing->end_ = dictionary[kVADTimingEndKey].doubleValue();
    // User data of another type is dropped, and the timing is still made without it.
    if (const Value* userData = dictionary.find(kVADTimingKeyUserDataKey); userData && userData->isDictionary())
        timing->userData_ = *userData->dictionary();
    return timing;
}

// Goes through the dictionary form, so a field left out of dictionaryRepresentation would be lost
// here as well as on saving. A timing constructed directly with an empty category gives null.
std::shared_ptr<VADTiming> VADTiming::copy() const { return initWithDictionaryRepresentation(dictionaryRepresentation()); }

// Setting both makes a timing that was started but not ended count 0 rather than a negative or
// huge interval.
void VADTiming::start() { start_ = end_ = foundation::Clock::now().seconds; }
void VADTiming::end() { end_ = foundation::Clock::now().seconds; }
void VADTiming::reset() { start_ = end_ = 0; }

std::uint32_t VADTiming::elapsedMilliseconds() const {
    // The clock counts seconds: a start of 10.0 and an end of 10.25 give 250.
    const double milliseconds = (end_ - start_) * 1000;
    // A clock set back between start and end must not wrap round to some 4 billion.
    if (!(milliseconds > 0)) return 0;
    // Capped at the largest 32-bit value, since converting a larger double to uint32_t is
    // undefined.
    if (milliseconds >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(milliseconds);
}

std::string VADTiming::elapsedMillisecondsString() const { return std::to_string(elapsedMilliseconds()); }

void VADTiming::setValue(const Value& value, const std::string& key) {
    // The dictionary is made only with the first value, so a timing without user data is saved
    // without that key.
    if (!userData_) userData_.emplace();
    userData_->set(key, value);
}

Value VADTiming::valueForKey(const std::string& key) const {
    if (!userData_) return Value();
    return (*userData_)[key];
}

Dictionary VADTiming::dictionaryRepresentation() const {
    Dictionary dictionary{{kVADTimingCategoryKey, Value(category_)},
                          {kVADTimingStartKey, Value(start_)},
                          {kVADTimingEndKey, Value(end_)}};
    if (userData_) dictionary.set(kVADTimingKeyUserDataKey, Value(*userData_));
    return dictionary;
}

std::string VADTiming::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("VADTiming (") + address + "): " + Value(dictionaryRepresentation()).description();
}

// ---- Manager ---------------------------------------------------------------------------------

namespace {
std::shared_ptr<VADTimingManager>& sharedSlot() {
    static std::shared_ptr<VADTimingManager> shared;
    return shared;
}
} // namespace

std::shared_ptr<VADTimingManager> VADTimingManager::sharedManager() {
    auto& shared = sharedSlot();
    if (!shared) {
        shared = std::make_shared<VADTimingManager>();
        shared->loadPersistentTimings();
        // The observer holds the manager weakly: a shared pointer in the callback would keep it
        // alive, and its destructor, which removes the observer, would never run.
        std::weak_ptr<VADTimingManager> weak = shared;
        shared->terminateObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
            ui::kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification&) {
                if (auto manager = weak.lock()) manager->savePersistentTimings();
            });
    }
    return shared;
}

void VADTimingManager::releaseSharedManager() {
    // The slot is emptied before saving, so the next sharedManager call builds a new manager from
    // what is stored. Observing ends in the destructor, which waits for the last outside holder to
    // let go.
    auto manager = std::move(sharedSlot());
    sharedSlot().reset();
    if (manager) manager->savePersistentTimings();
}

VADTimingManager::~VADTimingManager() {
    if (terminateObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

// The pointer leads into timings_ and holds only until a category is added, since growing the
// vector may move its entries.
std::vector<std::shared_ptr<VADTiming>>* VADTimingManager::listFor(const std::string& category) {
    for (auto& [name, list] : timings_)
        if (name == category) return &list;
    return nullptr;
}

const std::vector<std::shared_ptr<VADTiming>>* VADTimingManager::listFor(const std::string& category) const {
    for (const auto& [name, list] : timings_)
        if (name == category) return &list;
    return nullptr;
}

// An empty category gives null; addTiming ignores it and the caller gets the null back.
std::shared_ptr<VADTiming> VADTimingManager::managedTimingForCategory(const std::string& category) {
    auto timing = VADTiming::initWithCategory(category);
    addTiming(timing);
    return timing;
}

void VADTimingManager::addTiming(const std::shared_ptr<VADTiming>& timing) {
    if (!timing) return;
    auto* list = listFor(timing->category());
    if (!list) {
        timings_.emplace_back(timing->category(), std::vector<std::shared_ptr<VADTiming>>{});
        // Taken after the entry is added, when its place in the vector is settled.
        list = &timings_.back().second;
    }
    // Compares pointers, not contents, so a copy of a kept timing counts as another one.
    if (std::find(list->begin(), list->end(), timing) != list->end()) return;
    // Newest means added last, whatever the start times say; newestTimingForCategory relies on
    // this and just takes the front.
    list->insert(list->begin(), timing);
}

void VADTimingManager::removeTiming(const std::shared_ptr<VADTiming>& timing) {
    if (!timing) return;
    // The category stays even when its list becomes empty, so it keeps its place and allCategories
    // still names it.
    if (auto* list = listFor(timing->category())) std::erase(*list, timing);
}

void VADTimingManager::removeAllTimingsForCategory(const std::string& category) {
    if (auto* list = listFor(category)) list->clear();
}

std::vector<std::shared_ptr<VADTiming>> VADTimingManager::timingsForCategory(const std::string& category) const {
    const auto* list = listFor(category);
    return list ? *list : std::vector<std::shared_ptr<VADTiming>>{};
}

std::shared_ptr<VADTiming> VADTimingManager::newestTimingForCategory(const std::string& category) const {
    const auto* list = listFor(category);
    return list && !list->empty() ? list->front() : nullptr;
}

std::vector<std::string> VADTimingManager::allCategories() const {
    std::vector<std::string> categories;
    for (const auto& entry : timings_) categories.push_back(entry.first);
    return categories;
}

std::vector<std::shared_ptr<VADTiming>> VADTimingManager::allTimings() const {
    std::vector<std::shared_ptr<VADTiming>> all;
    // Newest first within each category, but the categories follow one another, so the whole is
    // not in order of time.
    for (const auto& entry : timings_) all.insert(all.end(), entry.second.begin(), entry.second.end());
    return all;
}

void VADTimingManager::savePersistentTimings() const {
    // Built from nothing and stored whole, so timings removed since the last save vanish from the
    // defaults too.
    Dictionary stored;
    for (const auto& [category, list] : timings_) {
        foundation::Array dictionaries;
        for (const auto& timing : list) dictionaries.emplace_back(timing->dictionaryRepresentation());
        stored.set(category, Value(std::move(dictionaries)));
    }
    auto defaults = foundation::UserDefaults::standardUserDefaults();
    defaults->setObject(Value(std::move(stored)), kVADTimingsUserDefaultsKey);
    // Asks for the write at once, because the app may be about to end.
    defaults->synchronize();
}

void VADTimingManager::loadPersistentTimings() {
    const Dictionary stored = foundation::UserDefaults::standardUserDefaults()->dictionaryForKey(kVADTimingsUserDefaultsKey);
    for (const auto& [category, value] : stored) {
        if (!value.isArray()) continue;
        std::vector<std::shared_ptr<VADTiming>> list;
        for (const Value& item : *value.array())
            if (item.isDictionary())
                if (auto timing = VADTiming::initWithDictionaryRepresentation(*item.dictionary()))
                    list.push_back(std::move(timing));
        // The saved list replaces the one in memory rather than joining it: loading twice makes no
        // duplicates, but unsaved timings of that category are dropped. Categories without a saved
        // array stay as they are.
        if (auto* existing = listFor(category)) *existing = std::move(list);
        else timings_.emplace_back(category, std::move(list));
    }
}

} // namespace quillan::veltro
