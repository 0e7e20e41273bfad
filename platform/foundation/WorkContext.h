#pragma once
// On whose behalf work runs now. A context is set for a stretch of code (WorkContext::Scope) and
// travels with the work that code hands on: a timer or a perform made under it runs under it, as
// do the operations and background jobs queued under it. What the context is for is its owner's
// business (the network layer's load groups attribute connections to the ad that started them);
// this layer only carries it. A context is the calling thread's: a thread started for its own
// sake (a network thread running its loop for the whole run) starts with none.

#include <functional>
#include <memory>

namespace quillan::foundation {

class WorkContext {
public:
    virtual ~WorkContext() = default;

    // The context of the calling thread now (null: none).
    static std::shared_ptr<WorkContext> current();

    // Sets `context` (null too: work of nobody's) for as long as it lives; the one before comes
    // back after.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<WorkContext> context);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<WorkContext> previous_;
    };

    // `fn` made to run under the context current now (as it is when there is none).
    template <typename Fn>
    static Fn bind(Fn fn) {
        auto context = current();
        if (!context || !fn) return fn;
        return Fn([context = std::move(context), fn = std::move(fn)](auto&&... args) mutable {
            Scope scope(context);
            return fn(std::forward<decltype(args)>(args)...);
        });
    }
};

} // namespace quillan::foundation
