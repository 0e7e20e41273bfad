/*
 * Keeps a process-wide table of the ads and banners in use under each parent name, so that an ad
 * is not handed out twice to one parent and a banner can be found again by its hook. Beside it, a
 * process-wide heart beater posts a notification on a repeating timer. Both objects are made on
 * demand and reached through instance(), which gives nullptr before creation and after a reset.
 * Each has a mutex that covers the shared pointer but not the table's maps, so calls that use one
 * table must not overlap.
 */
#include "src/kestrel/ads/KestrelAdAssignment.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdRecords.h"
#include "src/kestrel/ads/KestrelAdView.h"

#include <mutex>

namespace quillan::kestrel {

namespace {

// Never destroyed, like the pointer it guards, so a banner that goes during static destruction can
// still lock it.
std::mutex& assignmentClassLock() {
    static auto* m = new std::mutex();
    return *m;
}
// Kept past static destruction: banners leaving with it would call back into it.
std::shared_ptr<KestrelAdAssignment>& sharedAssignment() {
    static auto* instance = new std::shared_ptr<KestrelAdAssignment>();
    return *instance;
}

std::mutex& heartBeaterClassLock() {
    static auto* m = new std::mutex();
    return *m;
}
std::shared_ptr<KestrelHeartBeater>& sharedHeartBeater() {
    static auto* instance = new std::shared_ptr<KestrelHeartBeater>();
    return *instance;
}

} // namespace

// ---- KestrelAdAssignment ----

std::shared_ptr<KestrelAdAssignment> KestrelAdAssignment::createInstance() {
    std::lock_guard lock(assignmentClassLock());
    if (!sharedAssignment()) sharedAssignment() = std::make_shared<KestrelAdAssignment>();
    return sharedAssignment();
}

std::shared_ptr<KestrelAdAssignment> KestrelAdAssignment::instance() {
    std::lock_guard lock(assignmentClassLock());
    return sharedAssignment();
}

std::shared_ptr<KestrelAdAssignment> KestrelAdAssignment::recreateInstance() {
    KESTREL_DEBUG("Kestrel: recreate KestrelAdAssignment");
    std::shared_ptr<KestrelAdAssignment> old;
    {
        std::lock_guard lock(assignmentClassLock());
        old = std::move(sharedAssignment());
        // Replaced under the same lock as the move, so no other thread finds the pointer empty in
        // between.
        sharedAssignment() = std::make_shared<KestrelAdAssignment>();
    }
    // The old table's banners go now, outside the lock: going, each gives back its ad.
    old.reset();
    // Takes the class lock again, so it has to stay outside the block above: the mutex is not
    // recursive. It answers whichever table is current by then.
    return instance();
}

void KestrelAdAssignment::resetForTesting() {
    // Declared outside the block so that the table is destroyed after the lock is released; its
    // banners may call instance() as they go, which would otherwise deadlock.
    std::shared_ptr<KestrelAdAssignment> old;
    {
        std::lock_guard lock(assignmentClassLock());
        old = std::move(sharedAssignment());
    }
}

// The result tells the caller whether it may use the ad: the ad itself when it was free, nullptr
// when this parent already has its id. An ad without an id, or a call without a parent, passes
// through untracked. Parents are independent, so ad 7 can be assigned to both "A" and "B", but not
// twice to "A".
std::shared_ptr<KestrelAd> KestrelAdAssignment::assignAd(const std::shared_ptr<KestrelAd>& ad,
                                                         const std::optional<std::string>& parentName) {
    if (!ad || !parentName || !ad->adId()) return ad;
    auto& ids = adAssignmentMap_[*parentName];
    KESTREL_DEBUG("Kestrel: Num of assigned ads[%d] found for parent[%s]", static_cast<int>(ids.size()),
                  parentName->c_str());
    if (ids.count(*ad->adId())) {
        KESTREL_DEBUG("Kestrel: Cannot assign ad[%lld] to parent[%s]", static_cast<long long>(*ad->adId()),
                      parentName->c_str());
        return nullptr;
    }
    ids.insert(*ad->adId());
    KESTREL_DEBUG("Kestrel: Assign ad[%lld] to parent[%s]", static_cast<long long>(*ad->adId()), parentName->c_str());
    return ad;
}

void KestrelAdAssignment::removeAd(const std::shared_ptr<KestrelAd>& ad, const std::optional<std::string>& parentName) {
    if (!ad || !parentName || !ad->adId()) return;
    auto it = adAssignmentMap_.find(*parentName);
    if (it == adAssignmentMap_.end()) return;
    KESTREL_DEBUG("Kestrel: Remove assigned ad[%lld] on parent[%s]", static_cast<long long>(*ad->adId()),
                  parentName->c_str());
    // Erasing an id that is not there does nothing. The parent's set stays, even when this empties
    // it.
    it->second.erase(*ad->adId());
}

void KestrelAdAssignment::removeAdsOnParentName(const std::optional<std::string>& parentName) {
    if (!parentName) return;
    KESTREL_DEBUG("Kestrel: Remove assigned ads on parent[%s]", parentName->c_str());
    // Frees the parent's ad ids for assignment again but leaves its banners alone. A name not seen
    // before gets an empty set.
    adAssignmentMap_[*parentName].clear();
}

void KestrelAdAssignment::assignBanner(const std::shared_ptr<KestrelAdView>& banner, const std::optional<std::string>& hook,
                                       const std::optional<std::string>& parentName) {
    if (!banner || !hook || !parentName) return;
    auto& hooks = bannerAssignmentMap_[*parentName];
    KESTREL_DEBUG("Kestrel: Num of assigned banners[%d] found for parent[%s]", static_cast<int>(hooks.size()),
                  parentName->c_str());
    // The first banner keeps the hook. A later one is ignored without a sign to the caller, so
    // replacing a banner takes unassignBanner first.
    if (hooks.count(*hook)) return;
    // The table shares ownership, so the banner lives at least until it is unassigned or the table
    // goes.
    hooks[*hook] = banner;
    KESTREL_DEBUG("Kestrel: Assign banner[%p] to hook[%s] and parent[%s]", static_cast<const void*>(banner.get()),
                  hook->c_str(), parentName->c_str());
}

std::shared_ptr<KestrelAdView> KestrelAdAssignment::assignedBanner(const std::optional<std::string>& hook,
                                                                   const std::optional<std::string>& parentName) const {
    if (!hook || !parentName) return nullptr;
    auto parent = bannerAssignmentMap_.find(*parentName);
    if (parent == bannerAssignmentMap_.end()) return nullptr;
    auto it = parent->second.find(*hook);
    return it == parent->second.end() ? nullptr : it->second;
}

void KestrelAdAssignment::unassignBanner(const std::optional<std::string>& hook,
                                         const std::optional<std::string>& parentName) {
    if (!hook || !parentName) return;
    auto parent = bannerAssignmentMap_.find(*parentName);
    if (parent == bannerAssignmentMap_.end()) return;
    KESTREL_DEBUG("Kestrel: Unassign banner on hook[%s] and parent[%s]", shown(hook), shown(parentName));
    // The banner may go with its entry, and going it calls back into this table.
    std::shared_ptr<KestrelAdView> banner;
    auto it = parent->second.find(*hook);
    if (it == parent->second.end()) return;
    banner = std::move(it->second);
    parent->second.erase(it);
    // By now the entry is gone, so a callback finds the hook free and the map whole. The callback
    // may change the map, so neither iterator may be used after this.
    banner.reset();
}

// ---- KestrelHeartBeater ----

std::shared_ptr<KestrelHeartBeater> KestrelHeartBeater::createAndStartInstance(double interval) {
    std::lock_guard lock(heartBeaterClassLock());
    // The interval counts just for the call that creates the beater: after a start with 30, a call
    // with 5 returns the same beater, still beating every 30 seconds. Starting happens under the
    // lock that the timer's callback also takes, so start must not beat by itself.
    if (!sharedHeartBeater()) {
        sharedHeartBeater() = std::make_shared<KestrelHeartBeater>();
        sharedHeartBeater()->start(interval);
    }
    return sharedHeartBeater();
}

std::shared_ptr<KestrelHeartBeater> KestrelHeartBeater::instance() {
    std::lock_guard lock(heartBeaterClassLock());
    return sharedHeartBeater();
}

KestrelHeartBeater::~KestrelHeartBeater() {
    if (timer_) timer_->invalidate();
}

void KestrelHeartBeater::start(double interval) {
    // Calling start again replaces the timer, so one beater never runs two.
    if (timer_) timer_->invalidate();
    // The callback looks the beater up instead of capturing it. A captured shared pointer would
    // form a cycle, the beater owning the timer and the timer the beater, and neither would go.
    // After a reset the lookup finds nothing and the beat is skipped; otherwise the local pointer
    // keeps the beater alive through its beat.
    timer_ = foundation::Timer::scheduled(interval, true, [](foundation::Timer&) {
        if (auto beater = KestrelHeartBeater::instance()) beater->heartBeat();
    });
}

void KestrelHeartBeater::heartBeat() { foundation::NotificationCenter::defaultCenter().post(kHeartBeatNotification); }

void KestrelHeartBeater::resetForTesting() {
    // Outlives the lock, so the destructor, which stops the timer, runs with the mutex free.
    std::shared_ptr<KestrelHeartBeater> old;
    {
        std::lock_guard lock(heartBeaterClassLock());
        old = std::move(sharedHeartBeater());
    }
}

} // namespace quillan::kestrel
