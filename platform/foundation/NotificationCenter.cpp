/*
 * Keeps a list of observations and calls the handlers whose name and sender filters match a posted
 * notification, in the order they were added. One mutex guards the list and the token counter.
 * post collects the matching handlers under it and calls them with it released, so a handler may
 * add or remove observers or post again.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace quillan::foundation {

// Not deleted at exit, so destructors of static objects can still use it.
NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter* center = new NotificationCenter(); // lives for the run
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const void* owner, std::string name, const void* sender,
                                                          Handler handler) {
    std::lock_guard lock(mutex_);
    Token token = next_++;
    observations_.push_back(
        {token, owner, std::move(name), sender, std::make_shared<Handler>(std::move(handler))});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    std::erase_if(observations_, [&](const Observation& o) { return o.token == token; });
}

void NotificationCenter::removeObserver(const void* owner) {
    // Observations added without an owner store null, so matching null here would end all of them.
    if (!owner) return;
    std::lock_guard lock(mutex_);
    std::erase_if(observations_, [&](const Observation& o) { return o.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const std::string& name, const void* sender) {
    if (!owner) return;
    std::lock_guard lock(mutex_);
    std::erase_if(observations_, [&](const Observation& o) {
        return o.owner == owner && (name.empty() || o.name == name) && (!sender || o.sender == sender);
    });
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::pair<Token, std::shared_ptr<Handler>>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& o : observations_) {
            if (!o.name.empty() && o.name != notification.name) continue;
            if (o.sender && o.sender != notification.object) continue;
            // The shared pointer keeps a handler alive while it runs, even if it removes its own
            // observation. Observers added from here on miss this post.
            matching.emplace_back(o.token, o.handler);
        }
    }
    for (auto& match : matching) {
        // An observer removed by an earlier handler of this post is not called.
        bool stillThere;
        {
            // The lock is dropped again before the call, so another thread may remove the observer
            // in between and the handler still runs.
            std::lock_guard lock(mutex_);
            stillThere = std::any_of(observations_.begin(), observations_.end(),
                                     [&](const Observation& o) { return o.token == match.first; });
        }
        if (stillThere) (*match.second)(notification);
    }
}

void NotificationCenter::post(std::string name, const void* object, Dictionary userInfo) {
    post(Notification{std::move(name), object, std::move(userInfo)});
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return observations_.size();
}

} // namespace quillan::foundation
