#pragma once
// Which ads and banners each parent screen shows (so one ad is never shown twice on a parent,
// and a hook of a parent has one banner), and the one-second heartbeat that drives banner
// refresh. Both are shared for the process; the assignment table is replaced at every session
// start. Main thread, apart from the creation of the shared instances, which is locked.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quillan::foundation {
class Timer;
}

namespace quillan::kestrel {

class KestrelAd;
class KestrelAdView;

inline constexpr const char* kHeartBeatNotification = "KestrelHeartBeatNotification";

class KestrelAdAssignment {
public:
    // The shared table, made once.
    static std::shared_ptr<KestrelAdAssignment> createInstance();
    static std::shared_ptr<KestrelAdAssignment> instance();
    // A new empty table in place of the old one (whose banners are let go).
    static std::shared_ptr<KestrelAdAssignment> recreateInstance();

    // The ad, when the parent may show it (recorded then); nothing when the parent already
    // shows it. Without a parent name (or an ad id) the ad is answered and nothing recorded.
    std::shared_ptr<KestrelAd> assignAd(const std::shared_ptr<KestrelAd>& ad, const std::optional<std::string>& parentName);
    void removeAd(const std::shared_ptr<KestrelAd>& ad, const std::optional<std::string>& parentName);
    void removeAdsOnParentName(const std::optional<std::string>& parentName);

    // Records the banner for the hook of the parent, unless one is recorded there already.
    void assignBanner(const std::shared_ptr<KestrelAdView>& banner, const std::optional<std::string>& hook,
                      const std::optional<std::string>& parentName);
    std::shared_ptr<KestrelAdView> assignedBanner(const std::optional<std::string>& hook,
                                                  const std::optional<std::string>& parentName) const;
    void unassignBanner(const std::optional<std::string>& hook, const std::optional<std::string>& parentName);

    const std::map<std::string, std::set<std::int64_t>>& adAssignmentMap() const { return adAssignmentMap_; }
    const std::map<std::string, std::map<std::string, std::shared_ptr<KestrelAdView>>>& bannerAssignmentMap() const {
        return bannerAssignmentMap_;
    }

    static void resetForTesting();

private:
    std::map<std::string, std::set<std::int64_t>> adAssignmentMap_;
    // Owns the banners it holds.
    std::map<std::string, std::map<std::string, std::shared_ptr<KestrelAdView>>> bannerAssignmentMap_;
};

class KestrelHeartBeater {
public:
    // The shared heartbeat, made and started once.
    static std::shared_ptr<KestrelHeartBeater> createAndStartInstance(double interval);
    static std::shared_ptr<KestrelHeartBeater> instance();
    ~KestrelHeartBeater();

    // A repeating timer on the current run loop posting the heartbeat.
    void start(double interval);
    // Posts "KestrelHeartBeatNotification" (no object).
    void heartBeat();

    // Tests: the heartbeat stopped and forgotten.
    static void resetForTesting();

private:
    std::shared_ptr<foundation::Timer> timer_;
};

} // namespace quillan::kestrel
