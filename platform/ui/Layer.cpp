/*
 * Holds each added animation as an entry: a cloned copy, the time it was added and up to two
 * timers on the current run loop, one for the did-start handler and one for the end. The end
 * timer, removal by key and removal of the whole list meet in stopEntry, which marks the entry
 * ended, drops its timers and calls the did-stop handler last. That handler may change or destroy
 * the layer, so callers that go on afterwards check a weak pointer to alive_.
 */
#include "platform/ui/Layer.h"

#include "platform/foundation/RunLoop.h"

#include <algorithm>
#include <cmath>

namespace quillan::ui {

using foundation::RunLoop;
using foundation::Timer;

struct Layer::Entry {
    std::string key;
    std::shared_ptr<Animation> animation;
    foundation::Date addedAt;
    bool ended = false;
    std::shared_ptr<Timer> startTimer;
    std::shared_ptr<Timer> endTimer;

    void cancelTimers() {
        if (startTimer) startTimer->invalidate();
        if (endTimer) endTimer->invalidate();
        startTimer.reset();
        endTimer.reset();
    }
};

namespace {
// Timers of animations run in every common mode, so animations end while a scroll is tracked too.
std::shared_ptr<Timer> scheduleAfter(double seconds, std::function<void()> fn) {
    // A negative delay counts as zero, so -1.5 seconds fires as 0 would.
    auto timer = Timer::create(std::max(0.0, seconds), false, [fn = std::move(fn)](Timer&) { fn(); });
    RunLoop::current().addTimer(timer, foundation::kRunLoopCommonModes);
    return timer;
}
} // namespace

Layer::~Layer() {
    // Nothing is told: the layer and whatever it shows are gone.
    for (auto& e : entries_) e->cancelTimers();
}

void Layer::addTransition(std::string type, std::string key, std::string subtype) {
    ui::Transition t;
    t.setType(std::move(type));
    t.setSubtype(std::move(subtype));
    addAnimation(t, key);
}

void Layer::addAnimation(const Animation& animation, const std::string& keyGiven) {
    auto copy = animation.clone();
    std::string key = keyGiven;
    if (auto* t = dynamic_cast<const ui::Transition*>(copy.get())) {
        // The default key is set before the removal below, so a second unkeyed transition replaces
        // the first. Other animations without a key are held side by side.
        if (key.empty()) key = kTransitionKey;
        transitions.push_back({t->type(), key, t->subtype()});
    }
    // Removing the old animation calls its did-stop handler, which may destroy this layer. The
    // weak pointer is a local, so it can still be asked afterwards.
    std::weak_ptr<int> alive = alive_;
    if (!key.empty()) removeAnimationForKey(key);
    if (alive.expired()) return;

    auto entry = std::make_shared<Entry>();
    entry->key = key;
    entry->animation = copy;
    entry->addedAt = foundation::Clock::now();
    entries_.push_back(entry);

    std::weak_ptr<Entry> weak = entry;
    if (copy->didStartHandler()) {
        entry->startTimer = scheduleAfter(copy->beginTime(), [weak] {
            auto e = weak.lock();
            if (!e) return;
            e->startTimer.reset();
            if (auto handler = e->animation->didStartHandler()) handler(*e->animation);
        });
    }
    double end = copy->endTime();
    // An animation without a finite end gets no end timer and stays until it is removed.
    if (std::isfinite(end)) {
        entry->endTimer = scheduleAfter(end, [this, weak] {
            // The entry is alive only while this layer holds it, so the layer is alive too.
            if (auto e = weak.lock()) stopEntry(e, true);
        });
    }
}

void Layer::detach(const std::shared_ptr<Entry>& entry) {
    entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
}

void Layer::stopEntry(const std::shared_ptr<Entry>& entry, bool finished) {
    bool wasRunning = !entry->ended;
    entry->ended = true;
    entry->cancelTimers();
    // A finished animation that is not removed on completion stays with `ended` set. Removing it
    // later detaches it without telling the handler again.
    if (!finished || entry->animation->isRemovedOnCompletion()) detach(entry);
    if (!wasRunning) return;
    // Told last: the handler may add, remove or replace animations of this very layer.
    if (auto handler = entry->animation->didStopHandler()) handler(*entry->animation, finished);
}

void Layer::removeAnimationForKey(const std::string& key) {
    if (key.empty()) return;
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->key == key; });
    if (it == entries_.end()) return;
    // A copy of the pointer, because stopEntry takes a reference and detach erases the list's own
    // element while the entry is still in use.
    auto entry = *it;
    stopEntry(entry, false);
}

void Layer::removeAllAnimations() {
    // A copy is walked because stopEntry erases from entries_. Animations that a handler adds
    // meanwhile are not in it and stay.
    auto all = entries_;
    std::weak_ptr<int> alive = alive_;
    for (auto& e : all) {
        if (alive.expired()) return;
        stopEntry(e, false);
    }
}

std::shared_ptr<const Animation> Layer::animationForKey(const std::string& key) const {
    if (key.empty()) return nullptr;
    for (const auto& e : entries_)
        if (e->key == key) return e->animation;
    return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& e : entries_)
        if (!e->key.empty()) keys.push_back(e->key);
    return keys;
}

std::vector<Layer::HeldAnimation> Layer::animations() const {
    std::vector<HeldAnimation> out;
    for (const auto& e : entries_) out.push_back({e->key, e->animation, e->addedAt, e->ended});
    return out;
}

} // namespace quillan::ui
