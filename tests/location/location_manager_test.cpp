#include "platform/location/LocationManager.h"

#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace quillan;
using location::Location;
using location::LocationManager;

namespace {

struct Recorder : location::LocationManagerDelegate {
    std::vector<std::pair<Location, std::optional<Location>>> fixes;
    std::vector<foundation::Error> errors;
    bool onMain = true;
    void locationManagerDidUpdateToLocation(LocationManager&, const Location& n, const std::optional<Location>& o) override {
        onMain = onMain && foundation::RunLoop::isMainThread();
        fixes.emplace_back(n, o);
    }
    void locationManagerDidFailWithError(LocationManager&, const foundation::Error& e) override { errors.push_back(e); }
};

TEST(LocationManager, DeliversOnlyWhileUpdatingWithThePreviousFix) {
    auto manager = LocationManager::create();
    auto recorder = std::make_shared<Recorder>();
    manager->setDelegate(recorder);
    EXPECT_FALSE(manager->deliverLocation(Location(1, 2)));
    manager->startUpdatingLocation();
    EXPECT_TRUE(manager->deliverLocation(Location(1, 2)));
    // From another thread the fix still reaches the delegate on the main thread.
    std::thread worker([&] { manager->deliverLocation(Location(3, 4)); });
    foundation::RunLoop::main().runUntil([&] { return recorder->fixes.size() == 2; });
    worker.join();
    ASSERT_EQ(recorder->fixes.size(), 2u);
    EXPECT_FALSE(recorder->fixes[0].second.has_value());
    EXPECT_EQ(recorder->fixes[1].first, Location(3, 4));
    EXPECT_EQ(recorder->fixes[1].second, Location(1, 2));
    EXPECT_TRUE(recorder->onMain);
    EXPECT_EQ(manager->location(), Location(3, 4));

    EXPECT_EQ(LocationManager::simulateError(foundation::Error(location::kLocationErrorDomain, location::kLocationErrorDenied)), 1);
    ASSERT_EQ(recorder->errors.size(), 1u);
    EXPECT_EQ(recorder->errors[0].code, location::kLocationErrorDenied);

    manager->stopUpdatingLocation();
    EXPECT_EQ(LocationManager::simulateLocation(Location(5, 6)), 0);
    EXPECT_EQ(manager->startCount(), 1);
}

// The device's position reaches a manager that starts after it was set, once the caller is done
// (on the main loop's next turn), and a manager already on at once; none after it is reset.
TEST(LocationManager, TheDevicesPositionReachesManagersStartedLater) {
    auto early = LocationManager::create(), late = LocationManager::create();
    auto heardEarly = std::make_shared<Recorder>(), heardLate = std::make_shared<Recorder>();
    early->setDelegate(heardEarly);
    late->setDelegate(heardLate);
    early->startUpdatingLocation();
    LocationManager::setDevicePosition(Location(40.4, -3.7));
    ASSERT_EQ(heardEarly->fixes.size(), 1u);
    late->startUpdatingLocation();
    EXPECT_TRUE(heardLate->fixes.empty());
    ASSERT_TRUE(foundation::RunLoop::main().runUntil([&] { return !heardLate->fixes.empty(); }, 5));
    EXPECT_EQ(heardLate->fixes[0].first, Location(40.4, -3.7));
    // Started again while on: nothing more.
    late->startUpdatingLocation();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(heardLate->fixes.size(), 1u);

    LocationManager::resetSimulation();
    auto after = LocationManager::create();
    auto heardAfter = std::make_shared<Recorder>();
    after->setDelegate(heardAfter);
    after->startUpdatingLocation();
    foundation::RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_TRUE(heardAfter->fixes.empty());
}

TEST(LocationManager, DeviceSwitchesAndDistance) {
    EXPECT_TRUE(LocationManager::locationServicesEnabled());
    LocationManager::setLocationServicesEnabled(false);
    LocationManager::setAuthorizationStatus(location::AuthorizationStatus::Denied);
    EXPECT_FALSE(LocationManager::locationServicesEnabled());
    EXPECT_EQ(LocationManager::authorizationStatus(), location::AuthorizationStatus::Denied);
    LocationManager::resetSimulation();
    EXPECT_TRUE(LocationManager::locationServicesEnabled());
    EXPECT_EQ(LocationManager::authorizationStatus(), location::AuthorizationStatus::NotDetermined);
    // One degree of latitude is about 111.2 km.
    EXPECT_NEAR(Location(0, 0).distanceFromLocation(Location(1, 0)), 111195, 10);
}

} // namespace
