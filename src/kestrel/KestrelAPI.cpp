#include "src/kestrel/KestrelAPI.h"

#include "platform/foundation/Log.h"

#include <mutex>

namespace quillan::kestrel {

namespace {
std::mutex gMutex;
int gSessions = 0;
std::string gKey;
} // namespace

void KestrelAPI::startSession(const std::string& applicationKey) {
    {
        std::lock_guard lock(gMutex);
        ++gSessions;
        gKey = applicationKey;
    }
    // The key identifies the application to the analytics service; it is not logged.
    QLOG(nullptr, "analytics session started");
}

int KestrelAPI::sessionsStarted() {
    std::lock_guard lock(gMutex);
    return gSessions;
}

std::string KestrelAPI::lastApplicationKey() {
    std::lock_guard lock(gMutex);
    return gKey;
}

void KestrelAPI::resetForTesting() {
    std::lock_guard lock(gMutex);
    gSessions = 0;
    gKey.clear();
}

} // namespace quillan::kestrel
