#pragma once
// The analytics SDK's public front. Only the session start is wired in so far: the shell starts
// one session per launch with the application's analytics key.

#include <string>

namespace quillan::kestrel {

class KestrelAPI {
public:
    static void startSession(const std::string& applicationKey);

    // What has been started in this run (for the command line and tests).
    static int sessionsStarted();
    static std::string lastApplicationKey();
    static void resetForTesting();
};

} // namespace quillan::kestrel
