#pragma once
// Named notifications, delivered synchronously on the posting thread to every observer whose
// name and sender filter match.

#include "platform/foundation/Value.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillan::foundation {

struct Notification {
    std::string name;
    const void* object = nullptr; // the sender, compared by identity
    Dictionary userInfo;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    static NotificationCenter& defaultCenter();

    // An empty name observes every notification; a null sender accepts any sender. `owner`
    // groups observations so removeObserver(owner) ends them all.
    Token addObserver(const void* owner, std::string name, const void* sender, Handler handler);
    Token addObserver(std::string name, const void* sender, Handler handler) {
        return addObserver(nullptr, std::move(name), sender, std::move(handler));
    }
    void removeObserver(Token token);
    void removeObserver(const void* owner);
    void removeObserver(const void* owner, const std::string& name, const void* sender = nullptr);

    void post(const Notification& notification);
    void post(std::string name, const void* object = nullptr, Dictionary userInfo = {});

    std::size_t observerCount() const;

private:
    struct Observation {
        Token token;
        const void* owner;
        std::string name;
        const void* sender;
        std::shared_ptr<Handler> handler;
    };
    mutable std::mutex mutex_;
    std::vector<Observation> observations_;
    Token next_ = 1;
};

} // namespace quillan::foundation
