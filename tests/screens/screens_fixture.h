/*
 * Gives screen tests a known starting state and puts the process-wide singletons back afterwards,
 * so that one test's network, clock or alerts don't leak into the next. Tests derive from
 * ScreensTest, change reachability through setNetwork and build links with makeLink.
 * NotificationCounter stands apart from the fixture and records what is posted to the default
 * notification center.
 */
#pragma once
// A fresh application, network and player for each screen test; links made in a private store.

#include "platform/foundation/Date.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/UI.h"
#include "src/content/DataStore.h"
#include "src/content/Entities.h"
#include "src/net/Reachability.h"
#include "src/screens/MoviePlayers.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

class ScreensTest : public ::testing::Test {
protected:
    // A derived SetUp has to call this one before using setNetwork, which dereferences source. The
    // flag source is installed before the shared reachability is reset, and the flags are filled
    // in last.
    void SetUp() override {
        resetUi();
        source = std::make_shared<quillan::network::FixedReachabilityFlagSource>();
        quillan::network::NetworkReachabilityTarget::setFlagSource(source);
        quillan::net::Reachability::sharedReachability().reset();
        quillan::net::NetworkCheck::resetShownMessage();
        setNetwork(true, false);
        quillan::ui::MoviePlayer::setOffersView(true);
        quillan::screens::MoviePlayerController::resetSharedInstance();
    }
    // Also undoes the virtual clock and the time zone, which SetUp here leaves alone but derived
    // fixtures set.
    void TearDown() override {
        quillan::screens::MoviePlayerController::resetSharedInstance();
        quillan::ui::MoviePlayer::setOffersView(true);
        quillan::net::Reachability::sharedReachability().reset();
        quillan::network::NetworkReachabilityTarget::setFlagSource(nullptr);
        quillan::foundation::Clock::useReal();
        quillan::foundation::setSystemTimeZoneName("");
        resetUi();
    }
    static void resetUi() {
        quillan::ui::Application::sharedApplication().reset();
        quillan::ui::Device::currentDevice().reset();
        quillan::ui::AlertView::clearRecords();
        quillan::ui::ActionSheet::clearRecords();
        quillan::ui::View::clearCommittedAnimations();
    }

    // Both routes are written on each call, so a call replaces the whole network state. Wi-Fi
    // needs the direct flag as well as the reachable one.
    void setNetwork(bool internet, bool wifi) {
        using namespace quillan::network;
        source->setFlags("0.0.0.0", internet ? unsigned(kReachabilityFlagsReachable) : 0u);
        source->setFlags("169.254.0.0", wifi ? unsigned(kReachabilityFlagsReachable | kReachabilityFlagsIsDirect) : 0u);
    }

    std::shared_ptr<quillan::content::EntryLink> makeLink(const std::string& href,
                                                          std::optional<std::string> type) {
        // Made on first use and then shared by the test's later links; the member keeps it alive
        // as long as the fixture.
        if (!store) store = quillan::content::DataStore::create();
        auto link = store->createObjectOfClass<quillan::content::EntryLink>();
        link->setHref(href);
        link->setType(std::move(type));
        return link;
    }

    std::shared_ptr<quillan::network::FixedReachabilityFlagSource> source;
    std::shared_ptr<quillan::content::DataStore> store;
};

// Counts the notifications of the given names while alive.
class NotificationCounter {
public:
    explicit NotificationCounter(std::initializer_list<const char*> names) {
        for (const char* name : names)
            quillan::foundation::NotificationCenter::defaultCenter().addObserver(
                this, name, nullptr, [this](const quillan::foundation::Notification& n) {
                    ++counts[n.name];
                    last[n.name] = n;
                });
    }
    // The callback captures this, so it has to be unregistered before the maps it writes to are
    // destroyed.
    ~NotificationCounter() { quillan::foundation::NotificationCenter::defaultCenter().removeObserver(this); }
    int count(const std::string& name) const {
        auto it = counts.find(name);
        return it == counts.end() ? 0 : it->second;
    }
    int total() const {
        int sum = 0;
        for (auto& [name, n] : counts) sum += n;
        return sum;
    }
    // Only the counts restart; last still holds notifications from before the call.
    void clear() { counts.clear(); }
    std::map<std::string, int> counts;
    std::map<std::string, quillan::foundation::Notification> last;
};
