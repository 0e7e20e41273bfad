// The accelerometer and network commands: what they ask of the platform and the statements the
// page receives, checked by node against stub navigator objects.
#include "platform/foundation/Log.h"
#include "platform/location/LocationManager.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/UI.h"
#include "src/bridge/SensorCommands.h"
#include "src/net/Reachability.h"
#include "tests/support/ExternalPeer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quillan;
using foundation::Dictionary;
using foundation::Value;

namespace {

std::shared_ptr<ui::WebView> makeWebView() { return std::make_shared<ui::WebView>(ui::Rect{0, 0, 320, 480}); }

// The delegate is an empty weak pointer, so the commands here run with no delegate to call. The
// web view is handed over as a shared pointer; ServicesOffAnswerCodeOneAndStopKeepsTheStartedMark
// passes a temporary one and reads it back through webView(), so it relies on the command keeping
// the view alive.
template <class C>
std::shared_ptr<C> makeCommand(const std::shared_ptr<ui::WebView>& web) {
    return std::make_shared<C>(web, std::weak_ptr<bridge::WebBridgeDelegate>());
}

std::vector<std::string> scripts(const ui::WebView& web) { return web.evaluatedScripts(); }

// Runs the statements in node after `prelude` and returns what the script printed.
std::optional<std::string> runInNode(const std::string& prelude, const std::vector<std::string>& statements) {
    const std::string node = test::nodePath();
    // An empty path means node is not installed. The caller gets nullopt and skips its test, which
    // keeps that case apart from a script that ran and printed nothing.
    if (node.empty()) return std::nullopt;
    std::string script = prelude;
    // The newline keeps each statement on a line of its own, so a syntax error that node reports
    // points at one statement.
    for (const auto& statement : statements) script += statement + "\n";
    auto result = test::runProcess({node, "-e", script});
    // A non-fatal check, because ASSERT_ macros need a function returning void. A syntax error or
    // a throw in the script makes node exit non-zero, and the message then shows both node's error
    // text and the script it was given.
    EXPECT_EQ(result.status, 0) << result.err << "\n" << script;
    return result.out;
}

} // namespace

// ---- Accelerometer ------------------------------------------------------------------------------

class AccelerometerCommand : public ::testing::Test {
protected:
    // The accelerometer is one shared object, so an interval or delegate left by one test would
    // show up in the next. It is reset on both sides of each test.
    void SetUp() override { ui::Accelerometer::sharedAccelerometer().reset(); }
    void TearDown() override { ui::Accelerometer::sharedAccelerometer().reset(); }
};

TEST_F(AccelerometerCommand, FrequencyBecomesTheUpdateInterval) {
    struct Case {
        std::optional<std::string> frequency;
        double interval;
    };
    // The option is in milliseconds: "250" gives 0.25 s. Values are held between 0.04 s and 1 s,
    // so "20" and "-5" both give 0.04 and "5000" gives 1.0. A missing option, "0" and text that is
    // no number all fall back to 0.1.
    const Case cases[] = {{std::nullopt, 0.1}, {"0", 0.1},    {"20", 0.04}, {"5000", 1.0},
                          {"250", 0.25},       {"-5", 0.04},  {"x", 0.1}};
    auto web = makeWebView();
    // One command serves all the rows and is not stopped between them, so each start must set the
    // interval afresh. The last row shows it: "x" has to bring 0.04 back to 0.1.
    auto command = makeCommand<bridge::Accelerometer>(web);
    for (const auto& c : cases) {
        Dictionary options;
        if (c.frequency) options.set("frequency", Value(*c.frequency));
        command->start({}, options);
        EXPECT_DOUBLE_EQ(ui::Accelerometer::sharedAccelerometer().updateInterval(), c.interval)
            << c.frequency.value_or("(none)");
    }
}

TEST_F(AccelerometerCommand, SamplesFlowOnlyWhileStartedAndOncePerSample) {
    auto web = makeWebView();
    auto command = makeCommand<bridge::Accelerometer>(web);
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    // Nothing has started yet, so this sample has no receiver and must leave no statement behind
    // for the later comparison.
    accelerometer.injectSample(1, 2, 3);
    EXPECT_TRUE(scripts(*web).empty());

    command->start({}, {});
    command->start({}, Dictionary{{"frequency", Value("500")}}); // a second start only changes the interval
    EXPECT_DOUBLE_EQ(accelerometer.updateInterval(), 0.5);
    accelerometer.injectSample(0.25, -1, 9.80665);
    // The whole list is compared, so this also proves that two starts still give one statement per
    // sample. Numbers are written with six decimals: 9.80665 becomes 9.806650.
    EXPECT_EQ(scripts(*web), std::vector<std::string>{"navigator.accelerometer._onAccelUpdate(0.250000,-1.000000,9.806650);"});

    command->stop({}, {});
    // Stopping clears the delegate itself, so the next sample reaches nobody and the count stays
    // at one.
    EXPECT_FALSE(accelerometer.delegate());
    accelerometer.injectSample(1, 1, 1);
    EXPECT_EQ(scripts(*web).size(), 1u);
}

// The accelerometer has a single delegate, and the latest start takes it. Stopping may therefore
// release it only if the caller still holds it, or one page could silence another.
TEST_F(AccelerometerCommand, OneModuleStoppingLeavesAnotherRunning) {
    auto webA = makeWebView(), webB = makeWebView();
    auto a = makeCommand<bridge::Accelerometer>(webA);
    auto b = makeCommand<bridge::Accelerometer>(webB);
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();

    a->start({}, {});
    b->start({}, {}); // b takes the accelerometer
    // Nobody stopped a; isRunning turns false because the delegate is now b.
    EXPECT_FALSE(a->isRunning());
    a->stop({}, {});  // a no longer holds it: b keeps it
    accelerometer.injectSample(1, 0, 0);
    EXPECT_TRUE(scripts(*webA).empty());
    EXPECT_EQ(scripts(*webB).size(), 1u);

    a->start({}, {}); // a takes it back
    accelerometer.injectSample(0, 1, 0);
    EXPECT_EQ(scripts(*webA).size(), 1u);
    EXPECT_EQ(scripts(*webB).size(), 1u);

    a.reset(); // a command that goes away lets go of the accelerometer
    // The delegate must be null here, not a pointer to the destroyed command. It does not pass
    // back to b either, although b was started and never stopped.
    EXPECT_FALSE(accelerometer.delegate());
}

// ---- Location -------------------------------------------------------------------------------------

class LocationCommand : public ::testing::Test {
protected:
    // Whether location services are on and whether a heading is available are static settings of
    // LocationManager. Tests below switch them off, so they are put back before and after each
    // test.
    void SetUp() override { location::LocationManager::resetSimulation(); }
    void TearDown() override { location::LocationManager::resetSimulation(); }
};

TEST_F(LocationCommand, AccuracyAndDistanceFilter) {
    struct Case {
        std::string metres;
        double accuracy;
    };
    // The rows sit on both sides of each limit. Below 10 metres, negative values included, the
    // best accuracy is asked for; 10 to 99 gives ten metres, 100 to 999 a hundred, 1000 to 2999 a
    // kilometre, and 3000 gives three kilometres.
    const Case cases[] = {{"9", location::kLocationAccuracyBest},          {"10", location::kLocationAccuracyNearestTenMeters},
                          {"99", location::kLocationAccuracyNearestTenMeters}, {"100", location::kLocationAccuracyHundredMeters},
                          {"999", location::kLocationAccuracyHundredMeters}, {"1000", location::kLocationAccuracyKilometer},
                          {"2999", location::kLocationAccuracyKilometer},    {"3000", location::kLocationAccuracyThreeKilometers},
                          {"-4", location::kLocationAccuracyBest}};
    auto web = makeWebView();
    auto command = makeCommand<bridge::Location>(web);
    for (const auto& c : cases) {
        command->startLocation({}, Dictionary{{"desiredAccuracy", Value(c.metres)}, {"distanceFilter", Value("12.5")}});
        EXPECT_DOUBLE_EQ(command->locationManager()->desiredAccuracy(), c.accuracy) << c.metres;
    }
    // The distance filter is passed on as the number in the text, without the steps used for
    // accuracy.
    EXPECT_DOUBLE_EQ(command->locationManager()->distanceFilter(), 12.5);
    EXPECT_TRUE(command->locationManager()->isUpdatingLocation());
    // Starting alone tells the page nothing; statements come only with a fix or an error.
    EXPECT_TRUE(scripts(*web).empty());
}

TEST_F(LocationCommand, ServicesOffAnswerCodeOneAndStopKeepsTheStartedMark) {
    auto web = makeWebView();
    auto command = makeCommand<bridge::Location>(web);
    command->startLocation({}, {});
    location::LocationManager::setLocationServicesEnabled(false);
    command->stopLocation({}, {}); // services off: nothing stops
    // The mark and the running updates must stay in step: since the manager was not stopped, the
    // command still counts as started, and a later stop can finish the job.
    EXPECT_TRUE(command->locationStarted());
    EXPECT_TRUE(command->locationManager()->isUpdatingLocation());

    // A fresh command with its own web view, so its answer cannot mix with the statements of the
    // first one, which was started while services were on.
    auto second = makeCommand<bridge::Location>(makeWebView());
    foundation::LogCapture log;
    second->startLocation({}, {});
    // This answer carries an object with a code and a message, unlike errors delivered by the
    // manager, which reach the page as a plain string.
    const std::string off = "navigator.geolocation.setError({ 'code': 1, 'message': 'Location Services Not Enabled' });";
    EXPECT_EQ(scripts(*second->webView()), std::vector<std::string>{off});
    EXPECT_TRUE(log.contains(off));
    EXPECT_FALSE(second->locationManager()->isUpdatingLocation());

    location::LocationManager::setLocationServicesEnabled(true);
    // The same call that had no effect at first now clears the mark and stops the manager, because
    // services are on again.
    command->stopLocation({}, {});
    EXPECT_FALSE(command->locationStarted());
    EXPECT_FALSE(command->locationManager()->isUpdatingLocation());
}

TEST_F(LocationCommand, FixesAndHeadingsReachThePage) {
    auto web = makeWebView();
    auto command = makeCommand<bridge::Location>(web);
    command->startLocation({}, {});
    command->startHeading({}, {});
    // The second start must not double the reports: one heading is delivered below and exactly one
    // compass statement is expected.
    command->startHeading({}, {});
    // 2026-12-13 03:00:00.75 UTC.
    const foundation::Date when{1797130800.75 - foundation::kReferenceDateOffset};
    ASSERT_TRUE(command->locationManager()->deliverLocation(
        location::Location({40.4168, -3.7038}, 657.5, 12, 8, 90.1, 1.3, when)));
    ASSERT_TRUE(command->locationManager()->deliverHeading({123.5, 125.25, 5, when}));
    EXPECT_TRUE(command->locationManager()->requestHeadingCalibration());
    // The page's heading is the course of the fix. The 90.1 comes out as 90.099998 because it
    // passes through single precision on the way. Vertical accuracy is sent inside accuracy, while
    // altitudeAccuracy is the literal null.
    const std::vector<std::string> expected{
        "navigator.geolocation.setLocation({ timestamp: 1797130800, coords: { latitude: 40.416800, longitude: -3.703800, "
        "altitude: 657.500000, heading: 90.099998, speed: 1.300000, accuracy: {horizontal: 12.000000, vertical: 8.000000}, "
        "altitudeAccuracy: null } });",
        "navigator.compass.setHeading({ timestamp: 1797130800, magneticHeading: 123.500000, trueHeading: 125.250000, "
        "headingAccuracy: 5.000000 });"};
    EXPECT_EQ(scripts(*web), expected);

    command->stopHeading({}, {});
    EXPECT_FALSE(command->locationManager()->isUpdatingHeading());
    location::LocationManager::setHeadingAvailable(false);
    // Heading updates were stopped just above, so a true headingStarted could only come from this
    // call. With no heading available the command must not mark itself started.
    command->startHeading({}, {});
    EXPECT_FALSE(command->headingStarted());
}

TEST_F(LocationCommand, FailuresAnswerTheirReceiverAndStopUpdates) {
    struct Case {
        long long code;
        std::string statement;
    };
    // The error code picks the receiver: a heading failure goes to the compass, the denied code to
    // geolocation. Both rows use the same text, whose quotes and line break must arrive escaped
    // inside a double-quoted string.
    const Case cases[] = {
        {location::kLocationErrorHeadingFailure, "navigator.compass.setError(\"Compass \\\"lost\\\"\\n\");"},
        {location::kLocationErrorDenied, "navigator.geolocation.setError(\"Compass \\\"lost\\\"\\n\");"},
    };
    for (const auto& c : cases) {
        // A failure ends the updates, so each row needs a command and web view of its own.
        auto web = makeWebView();
        auto command = makeCommand<bridge::Location>(web);
        command->startLocation({}, {});
        command->startHeading({}, {});
        ASSERT_TRUE(command->locationManager()->deliverError(
            foundation::Error::withDescription(location::kLocationErrorDomain, c.code, "Compass \"lost\"\n")));
        EXPECT_EQ(scripts(*web), std::vector<std::string>{c.statement});
        // This holds for the heading row too: a compass failure also ends the location updates.
        EXPECT_FALSE(command->locationStarted());
        EXPECT_FALSE(command->locationManager()->isUpdatingLocation());
    }
}

// ---- Network --------------------------------------------------------------------------------------

class NetworkCommand : public ::testing::Test {
protected:
    void SetUp() override {
        source = std::make_shared<network::FixedReachabilityFlagSource>();
        // The flag source is set for the whole process. It replaces real lookups, so the answers
        // depend only on the flags below and not on the machine's network; TearDown takes it away
        // again.
        network::NetworkReachabilityTarget::setFlagSource(source);
        net::Reachability::sharedReachability().reset();
        source->setFlags("0.0.0.0", network::kReachabilityFlagsReachable);
        source->setFlags("169.254.0.0", network::kReachabilityFlagsReachable | network::kReachabilityFlagsIsDirect);
        source->setFlags("news.example", network::kReachabilityFlagsReachable |
                                             network::kReachabilityFlagsTransientConnection |
                                             network::kReachabilityFlagsIsWWAN);
        source->setFlags("10.0.0.7", network::kReachabilityFlagsReachable);
    }
    void TearDown() override {
        net::Reachability::sharedReachability().reset();
        network::NetworkReachabilityTarget::setFlagSource(nullptr);
    }
    std::shared_ptr<network::FixedReachabilityFlagSource> source;
};

TEST_F(NetworkCommand, AnswersWithTheStateOfTheHostOrAddress) {
    struct Case {
        bridge::WebBridgeCommand::Arguments arguments;
        Dictionary options;
        std::string statement; // empty: nothing evaluated
    };
    // Without a second argument the answer goes to navigator.network.updateReachability, otherwise
    // to the named function. "TRUE" for isIpAddress moves the text from hostName to ipAddress,
    // while "no" acts like a missing option. A host with no flags set has status 0. An empty name
    // counts as a missing one.
    const Case cases[] = {
        {{"news.example"}, {},
         "navigator.network.updateReachability({ hostName: 'news.example', ipAddress: '', remoteHostStatus: 1, "
         "internetConnectionStatus: 2, localWiFiConnectionStatus: 2  });"},
        {{"10.0.0.7", "page.onReach"}, Dictionary{{"isIpAddress", Value("TRUE")}},
         "page.onReach({ hostName: '', ipAddress: '10.0.0.7', remoteHostStatus: 2, internetConnectionStatus: 2, "
         "localWiFiConnectionStatus: 2  });"},
        {{"unknown.example", "cb"}, Dictionary{{"isIpAddress", Value("no")}},
         "cb({ hostName: 'unknown.example', ipAddress: '', remoteHostStatus: 0, internetConnectionStatus: 2, "
         "localWiFiConnectionStatus: 2  });"},
        {{}, {}, ""},
        {{""}, {}, ""},
    };
    for (const auto& c : cases) {
        auto web = makeWebView();
        auto command = makeCommand<bridge::Network>(web);
        foundation::LogCapture log;
        command->isReachable(c.arguments, c.options);
        if (c.statement.empty()) {
            EXPECT_TRUE(scripts(*web).empty());
            EXPECT_TRUE(log.contains("Network.startReachability: Missing 1st argument (hostName)."));
        } else {
            // Compared character by character, so even the two spaces before the closing brace are
            // part of what is expected.
            EXPECT_EQ(scripts(*web), std::vector<std::string>{c.statement});
        }
    }
}

// ---- What node makes of the statements ------------------------------------------------------------

TEST_F(NetworkCommand, NodeReadsTheStatementsAsSent) {
    auto web = makeWebView();
    // The fixture resets only the network objects, so this test has to reset the accelerometer,
    // and further down the location simulation, by itself.
    ui::Accelerometer::sharedAccelerometer().reset();
    auto accelerometer = makeCommand<bridge::Accelerometer>(web);
    auto networkCommand = makeCommand<bridge::Network>(web);
    accelerometer->start({}, {});
    ui::Accelerometer::sharedAccelerometer().injectSample(-0.5, 0.125, 1);
    accelerometer->stop({}, {});
    // A single quote, double quotes, a line break, a backslash and U+2028, a Unicode line
    // separator. Written raw, these could end or break a JavaScript string literal. The text is
    // used twice, since host names go out in single quotes and error messages in double quotes.
    const std::string hostile = "it's \"a\"\nhost\\\u2028";
    networkCommand->isReachable({hostile}, {});
    location::LocationManager::resetSimulation();
    auto locationCommand = makeCommand<bridge::Location>(web);
    locationCommand->startLocation({}, {});
    // The negative vertical accuracy and course must reach the page as they are, and the .9 of the
    // timestamp must be dropped.
    locationCommand->locationManager()->deliverLocation(
        location::Location({-33.5, 151.25}, 3, 5, -1, -1, 0.5, foundation::Date::fromUnix(1797130800.9)));
    // Code 0 is sent to geolocation, the only error receiver the stub below defines.
    locationCommand->locationManager()->deliverError(
        foundation::Error::withDescription(location::kLocationErrorDomain, 0, hostile));
    // The stubs collect what they receive and print it once as the process exits. A statement
    // calling anything not defined here throws, and runInNode then fails on the exit status.
    const std::string prelude = R"JS(
const out = [];
const navigator = {
  accelerometer: { _onAccelUpdate(x, y, z) { out.push({x, y, z}); } },
  network: { updateReachability(r) { out.push(r); } },
  geolocation: { setLocation(p) { out.push(p); }, setError(e) { out.push({error: e}); } },
};
process.on('exit', () => process.stdout.write(JSON.stringify(out)));
)JS";
    // All three commands share one web view, so the statements run, and the results are printed,
    // in the order of the calls above.
    auto printed = runInNode(prelude, scripts(*web));
    if (!printed) GTEST_SKIP() << "node missing";
    // JSON.stringify leaves U+2028 as it is.
    const std::string expected = R"([{"x":-0.5,"y":0.125,"z":1},{"hostName":"it's \"a\"\nhost\\)" "\u2028"
                                 R"(","ipAddress":"","remoteHostStatus":0,"internetConnectionStatus":2,"localWiFiConnectionStatus":2},)"
        R"({"timestamp":1797130800,"coords":{"latitude":-33.5,"longitude":151.25,"altitude":3,"heading":-1,"speed":0.5,)"
        R"("accuracy":{"horizontal":5,"vertical":-1},"altitudeAccuracy":null}},{"error":"it's \"a\"\nhost\\)" "\u2028"
        R"("}])";
    // The escapes in the expected text are those JSON adds when printing; the values themselves
    // must equal what was sent. Numbers lose their padding, so 3.000000 prints as 3. U+2028 is
    // spliced in from ordinary literals because a raw string would not translate its escape.
    EXPECT_EQ(*printed, expected);
}
