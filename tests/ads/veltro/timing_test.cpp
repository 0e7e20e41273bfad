// Timings of requests and clicks: elapsed time on the virtual clock, the manager's order, and
// timings that survive a relaunch through the user defaults.
#include "src/ads/veltro/VADTiming.h"

#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

namespace {

using namespace quillan;
using veltro::VADTiming;
using veltro::VADTimingManager;

// The shared manager is process-wide, so it is released both before and after a test; otherwise
// timings made in one test would show up in the order and counts checked by the next.
class VeltroTiming : public testing::Test {
protected:
    void SetUp() override {
        // Virtual time begins at 1000 rather than 0, so a startSeconds() of 0 after reset() can
        // only be the cleared value and not a start taken at the beginning of the clock.
        foundation::Clock::useVirtual(foundation::Date{1000});
        VADTimingManager::releaseSharedManager();
    }
    void TearDown() override {
        // The manager goes while the clock is still virtual and sandbox_ still exists, since
        // members are destroyed only after TearDown has returned.
        VADTimingManager::releaseSharedManager();
        foundation::Clock::useReal();
    }
    quillan::test::Sandbox sandbox_;
};

TEST_F(VeltroTiming, ElapsedMillisecondsRunFromStartToEnd) {
    EXPECT_EQ(VADTiming::initWithCategory(""), nullptr);
    auto timing = VADTiming::initWithCategory("request");
    timing->start();
    // The step is 1234.5 ms and the count expected after end() is 1234, so the half millisecond is
    // lost. Until end() is called the count is 0, not the time elapsed so far.
    foundation::Clock::advance(1.2345);
    EXPECT_EQ(timing->elapsedMilliseconds(), 0u) << "started and never ended";
    timing->end();
    EXPECT_EQ(timing->elapsedMilliseconds(), 1234u);
    EXPECT_EQ(timing->elapsedMillisecondsString(), "1234");
    timing->reset();
    EXPECT_EQ(timing->startSeconds(), 0);
    EXPECT_EQ(timing->elapsedMilliseconds(), 0u);
}

// Here the end lies 40 s before the start. The count is compared as unsigned, where -40000 would
// read as a huge number, so a negative interval has to be held at zero.
TEST_F(VeltroTiming, AnIntervalEndingBeforeItStartsCountsZero) {
    auto timing = VADTiming::initWithDictionaryRepresentation(
        {{"category", foundation::Value("request")}, {"start", foundation::Value(50.0)}, {"end", foundation::Value(10.0)}});
    ASSERT_TRUE(timing);
    EXPECT_EQ(timing->elapsedMilliseconds(), 0u);
    EXPECT_EQ(timing->elapsedMillisecondsString(), "0");
}

TEST_F(VeltroTiming, DictionaryFormCarriesUserDataOnlyWhenThereIsSome) {
    auto timing = VADTiming::initWithCategory("click");
    EXPECT_FALSE(timing->dictionaryRepresentation().contains("userData"));
    timing->setValue(foundation::Value("ai-1"), "click_str");
    // A copy has equal user data but is an object of its own, hence the comparison of the raw
    // pointers below.
    auto copy = timing->copy();
    EXPECT_EQ(copy->valueForKey("click_str"), foundation::Value("ai-1"));
    EXPECT_EQ(copy->keysAndValues(), timing->keysAndValues());
    EXPECT_NE(copy.get(), timing.get());
    EXPECT_NE(timing->description().find("VADTiming (0x"), std::string::npos);
    EXPECT_NE(timing->description().find("click_str"), std::string::npos);
}

TEST_F(VeltroTiming, ManagerKeepsNewestFirstAndEachTimingOnce) {
    auto manager = VADTimingManager::sharedManager();
    EXPECT_EQ(manager->newestTimingForCategory("request"), nullptr);
    EXPECT_TRUE(manager->timingsForCategory("request").empty());
    auto first = manager->managedTimingForCategory("request");
    auto click = manager->managedTimingForCategory("click");
    auto second = manager->managedTimingForCategory("request");
    // Adding a timing the manager already holds neither duplicates it nor moves it to the front:
    // the list stays second, first.
    manager->addTiming(first);
    EXPECT_EQ(manager->timingsForCategory("request"), (std::vector{second, first}));
    EXPECT_EQ(manager->newestTimingForCategory("request"), second);
    // Categories come in the order they were first used; sorted by name, "click" would lead.
    EXPECT_EQ(manager->allCategories(), (std::vector<std::string>{"request", "click"}));
    // The list runs category by category and newest first within one. So click comes last although
    // it was created before second.
    EXPECT_EQ(manager->allTimings(), (std::vector{second, first, click}));
    manager->removeTiming(second);
    EXPECT_EQ(manager->newestTimingForCategory("request"), first);
    manager->removeAllTimingsForCategory("request");
    EXPECT_EQ(manager->newestTimingForCategory("request"), nullptr);
}

TEST_F(VeltroTiming, TimingsWithUserDataSurviveARelaunch) {
    {
        // The inner block drops the test's own handles to the manager and timings before the
        // relaunch, so the checks below can't be looking at the old objects.
        auto manager = VADTimingManager::sharedManager();
        auto older = manager->managedTimingForCategory("click");
        older->start();
        foundation::Clock::advance(2);
        older->end();
        auto newer = manager->managedTimingForCategory("click");
        newer->start();
        // The two intervals differ, 2 s and 0.5 s, so after reloading, the durations tell which
        // timing is which and show that newest first survived the round trip.
        foundation::Clock::advance(0.5);
        newer->end();
        newer->setValue(foundation::Value("ai=42"), "click_str");
        foundation::NotificationCenter::defaultCenter().post(ui::kApplicationWillTerminateNotification);
    }
    // A new run: nothing in memory survives, the saved file is read again.
    VADTimingManager::releaseSharedManager();
    foundation::UserDefaults::resetStandardUserDefaults();
    auto manager = VADTimingManager::sharedManager();
    const auto clicks = manager->timingsForCategory("click");
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0]->elapsedMilliseconds(), 500u);
    EXPECT_EQ(clicks[0]->valueForKey("click_str"), foundation::Value("ai=42"));
    EXPECT_EQ(clicks[1]->elapsedMilliseconds(), 2000u);
    // The older click had no user data and is restored all the same, with an empty set.
    EXPECT_TRUE(clicks[1]->keysAndValues().empty());
}

TEST_F(VeltroTiming, WillTerminateSavesWithoutARelease) {
    auto manager = VADTimingManager::sharedManager();
    manager->managedTimingForCategory("request")->start();
    foundation::NotificationCenter::defaultCenter().post(ui::kApplicationWillTerminateNotification);
    // Read while the manager is still alive, so the notification alone must have written it. The
    // stored form maps a category to an array of timing dictionaries, and a timing that was
    // started but not ended is included.
    const auto stored = foundation::UserDefaults::standardUserDefaults()->dictionaryForKey("veltro_timings");
    ASSERT_TRUE(stored["request"].isArray());
    EXPECT_EQ(stored["request"].count(), 1u);
    EXPECT_EQ(stored["request"].at(0)["category"], foundation::Value("request"));
}

} // namespace
