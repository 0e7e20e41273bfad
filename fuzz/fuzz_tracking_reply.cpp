// The tracking server's reply, as the broadcaster acts on it: any bytes are a text, an HTML page
// or an ECActionResponse (or none), and acting on them never crashes, never confirms a row the
// upload did not carry, and never loses a queued row.
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelTrackedEventDatabase.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace quillan;
using namespace quillan::mirabel;

namespace {

constexpr std::uint32_t kSentRun = 7;
constexpr std::uint32_t kLaterRun = 8;

struct Setting {
    std::shared_ptr<MirabelTrackedEventDatabase> queue;
    std::vector<MirabelTrackedEvent> sent;
};

// A sandbox of its own and a queue in memory holding an upload's rows (ids 1 to 3, the run's
// start among them) and a later run's row that shares id 1.
Setting& setting() {
    static Setting* s = [] {
        auto* made = new Setting();
        std::string home = (std::filesystem::temp_directory_path() / "quillan-fuzz-tracking-XXXXXX").string();
        if (!::mkdtemp(home.data())) std::abort();
        foundation::setHomeDirectory(home);
        foundation::Clock::useVirtual(foundation::Date{700000000});
        foundation::setLogSink([](const std::string&) {}); // the SDK's log lines are not the point here
        made->queue = std::make_shared<MirabelTrackedEventDatabase>(":memory:");
        MirabelAnalyticsManager::sharedInstance().setTrackedEventDB(made->queue);
        MMBroadcaster::setAdInstructionsHandler([](const std::vector<std::string>&) {});
        const char* types[] = {"MMRunStartEvent", "A", "B"};
        for (std::uint32_t id = 1; id <= 3; ++id) {
            auto event = MirabelTrackedEvent::blank();
            event.eventID = id;
            event.runID = kSentRun;
            event.eventType = types[id - 1];
            event.timestamp = foundation::Date{700000000};
            if (!made->queue->insertTrackedEventToQueue(event)) std::abort();
            made->sent.push_back(event);
        }
        auto later = MirabelTrackedEvent::blank();
        later.eventID = 1;
        later.runID = kLaterRun;
        later.eventType = "Later";
        later.timestamp = foundation::Date{700000001};
        if (!made->queue->insertTrackedEventToQueue(later)) std::abort();
        return made;
    }();
    return *s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Setting& s = setting();
    auto broadcaster = MMBroadcaster::sharedInstance();
    broadcaster->setEventsInFlight(s.sent);
    broadcaster->processReceivedData(foundation::Data(data, data + size));

    auto queued = s.queue->retrieveQueuedEvents();
    if (!queued) std::abort();
    bool laterQueued = false;
    for (const auto& event : *queued) laterQueued |= event.runID == kLaterRun;
    if (!laterQueued) std::abort(); // a row of another run was confirmed

    // The next input starts from the same queue and state.
    s.queue->database().exec("UPDATE v2TrackedEvents SET wasBroadcast = 0;", nullptr);
    // Only when a reply stopped tracking: storing a setting writes the defaults file to disk.
    auto& manager = MirabelAnalyticsManager::sharedInstance();
    if (manager.isShutdown()) manager.setShutdown(false);
    MMBroadcaster::resetForTesting();
    MMBroadcaster::setAdInstructionsHandler([](const std::vector<std::string>&) {});
    return 0;
}
