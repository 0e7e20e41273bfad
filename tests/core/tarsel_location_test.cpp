/*
 * Drives the shared TarselLocation through LocationManager's simulation calls and checks what it
 * keeps, announces and reports. A simulated fix or error is checked on the very next line without
 * turning a run loop, so it has to take effect within the simulate call itself. The shared
 * instance and the simulation state both outlive a test, so the fixture resets them.
 */
#include "src/core/TarselLocation.h"

#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

using namespace quillan;
using core::TarselLocation;
using location::Location;
using location::LocationManager;

namespace {

class TarselLocationTest : public ::testing::Test {
protected:
    // Dropping an instance left from earlier in the process lets the fresh-state checks hold, such
    // as no last location and a start count of 1.
    void SetUp() override { TarselLocation::resetSharedInstanceForTesting(); }
    void TearDown() override {
        TarselLocation::resetSharedInstanceForTesting();
        LocationManager::resetSimulation();
    }
};

TEST_F(TarselLocationTest, OneSharedInstanceThatStartsItsManager) {
    auto a = TarselLocation::sharedInstance();
    auto b = TarselLocation::sharedInstance();
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a->lastKnownLocation().has_value());
    EXPECT_FALSE(a->locationManager()->isUpdatingLocation());
    a->start();
    EXPECT_TRUE(a->locationManager()->isUpdatingLocation());
    EXPECT_EQ(a->locationManager()->startCount(), 1);
}

TEST_F(TarselLocationTest, FixesAreKeptAndAnnouncedErrorsDisableForTheRun) {
    auto service = TarselLocation::sharedInstance();
    service->start();
    int announced = 0;
    // The lambda refers to the local counter, so the token has to be removed before the test
    // returns: the centre is shared and outlives it.
    auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        core::kDidUpdateLocationNotification, service.get(), [&](const foundation::Notification&) { ++announced; });

    EXPECT_TRUE(service->islocationServicesEnabled());
    LocationManager::simulateLocation(Location(51.5, -0.12));
    EXPECT_EQ(announced, 1);
    EXPECT_EQ(service->lastKnownLocation(), Location(51.5, -0.12));

    // An error: flag set, last fix kept, no announcement.
    LocationManager::simulateError(foundation::Error(location::kLocationErrorDomain, location::kLocationErrorLocationUnknown));
    EXPECT_EQ(announced, 1);
    EXPECT_FALSE(service->islocationServicesEnabled());
    EXPECT_EQ(service->lastKnownLocation(), Location(51.5, -0.12));

    // Later fixes still update and announce, but the service stays reported as off.
    LocationManager::simulateLocation(Location(48.85, 2.35));
    EXPECT_EQ(announced, 2);
    EXPECT_EQ(service->lastKnownLocation(), Location(48.85, 2.35));
    EXPECT_FALSE(service->islocationServicesEnabled());
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(TarselLocationTest, DeviceSwitchOffReportsDisabled) {
    auto service = TarselLocation::sharedInstance();
    // The service is not started and sees no error here, so its answer has to follow the device
    // switch, in both directions.
    LocationManager::setLocationServicesEnabled(false);
    EXPECT_FALSE(service->islocationServicesEnabled());
    LocationManager::setLocationServicesEnabled(true);
    EXPECT_TRUE(service->islocationServicesEnabled());
}

} // namespace
