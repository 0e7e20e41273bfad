#pragma once
// How long ad requests and clicks took, measured here and reported with the next request. A
// VADTiming is one interval of a category with free user data; VADTimingManager keeps them by
// category, newest first, and saves them in the user defaults (on will-terminate and when it is
// released), so a measurement taken just before the app ends reaches the next run's first
// request. Main thread only.

#include "platform/foundation/Value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillan::veltro {

inline constexpr const char* kVADTimingCategoryKey = "category";
inline constexpr const char* kVADTimingStartKey = "start";
inline constexpr const char* kVADTimingEndKey = "end";
inline constexpr const char* kVADTimingKeyUserDataKey = "userData";
inline constexpr const char* kVADTimingsUserDefaultsKey = "veltro_timings";

class VADTiming {
public:
    // Nothing for an empty category.
    static std::shared_ptr<VADTiming> initWithCategory(const std::string& category);
    // Nothing unless the dictionary names a category.
    static std::shared_ptr<VADTiming> initWithDictionaryRepresentation(const foundation::Dictionary& dictionary);
    std::shared_ptr<VADTiming> copy() const;

    explicit VADTiming(std::string category) : category_(std::move(category)) {}

    // Start and end both become now; end() moves only the end.
    void start();
    void end();
    void reset();

    // (end - start) in whole milliseconds; an interval that ends before it starts counts 0.
    std::uint32_t elapsedMilliseconds() const;
    std::string elapsedMillisecondsString() const;
    const std::string& category() const { return category_; }
    double startSeconds() const { return start_; }
    double endSeconds() const { return end_; }

    // User data.
    void setValue(const foundation::Value& value, const std::string& key);
    foundation::Value valueForKey(const std::string& key) const;
    foundation::Dictionary keysAndValues() const { return userData_.value_or(foundation::Dictionary{}); }

    foundation::Dictionary dictionaryRepresentation() const;
    std::string description() const;

private:
    std::string category_;
    double start_ = 0, end_ = 0;
    std::optional<foundation::Dictionary> userData_;
};

class VADTimingManager {
public:
    // Made on first use, with the saved timings loaded, and saving them on will-terminate.
    static std::shared_ptr<VADTimingManager> sharedManager();
    // Saves, stops observing, and forgets the shared manager.
    static void releaseSharedManager();

    VADTimingManager() = default;
    ~VADTimingManager();
    VADTimingManager(const VADTimingManager&) = delete;
    VADTimingManager& operator=(const VADTimingManager&) = delete;

    // A new timing of the category, added (not started).
    std::shared_ptr<VADTiming> managedTimingForCategory(const std::string& category);
    // At the front of its category; a timing already kept is not added again.
    void addTiming(const std::shared_ptr<VADTiming>& timing);
    void removeTiming(const std::shared_ptr<VADTiming>& timing);
    void removeAllTimingsForCategory(const std::string& category);
    std::vector<std::shared_ptr<VADTiming>> timingsForCategory(const std::string& category) const;
    std::shared_ptr<VADTiming> newestTimingForCategory(const std::string& category) const;
    std::vector<std::string> allCategories() const;
    std::vector<std::shared_ptr<VADTiming>> allTimings() const;

    void savePersistentTimings() const;
    void loadPersistentTimings();

private:
    // Categories in the order first seen, each list newest first.
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<VADTiming>>>> timings_;
    std::uint64_t terminateObserver_ = 0;

    std::vector<std::shared_ptr<VADTiming>>* listFor(const std::string& category);
    const std::vector<std::shared_ptr<VADTiming>>* listFor(const std::string& category) const;
};

} // namespace quillan::veltro
