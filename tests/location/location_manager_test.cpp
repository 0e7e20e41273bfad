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
