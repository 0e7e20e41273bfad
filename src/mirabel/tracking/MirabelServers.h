#pragma once
// Where the SDK's three servers are: the tracking server (uploads), the ad server (slot-zero
// lists) and the library server (close buttons and other shared content). Each has built-in
// production and test addresses; settings choose between them or name another one, which is how
// tests and the demo point the SDK at a server on 127.0.0.1.

#include <string>

namespace quillan::mirabel {

inline constexpr const char* kProductionTrackingServerURL = "http://tracking.mirabel.example/event";
inline constexpr const char* kTestTrackingServerURL = "http://tracking.test.mirabel.example/event";
inline constexpr const char* kProductionAdServerURL = "http://ads.mirabel.example/ad";
inline constexpr const char* kTestAdServerURL = "http://ads.test.mirabel.example/ad";
inline constexpr const char* kProductionLibraryServerURL = "http://content.mirabel.example/lib";
inline constexpr const char* kTestLibraryServerURL = "http://lib.test.mirabel.example/lib";

// Settings keys (read through the SDK's settings lookup).
inline constexpr const char* kMirabelTrackingServerURLKey = "MirabelTrackingServerURL";
inline constexpr const char* kTrackingServerURLKey = "MMTrackingServerURL";
inline constexpr const char* kMirabelUseTestServersKey = "MirabelUseTestServers";
inline constexpr const char* kUseTestServersKey = "MMUseTestServers";
inline constexpr const char* kMirabelAdServerURLKey = "MirabelAdServerURL";
inline constexpr const char* kAdServerURLKey = "MMAdServerURL";
inline constexpr const char* kLibServerURLKey = "MMLibServerURL";

// First match wins: "MirabelTrackingServerURL"; "MirabelUseTestServers" when it exists (test or
// production); "MMTrackingServerURL" (the address the server last gave); "MMUseTestServers" when
// it exists; production.
std::string trackingServerURL();
// "MirabelAdServerURL"; "MirabelUseTestServers" only when YES; "MMAdServerURL"; "MMUseTestServers"
// when it exists; production.
std::string adServerURL();
// "MMLibServerURL"; "MMUseTestServers" when it exists; production.
std::string libraryServerURL();

} // namespace quillan::mirabel
