/*
 * Keeps one current context per thread, which nested scopes replace and put back.
 */
#include "platform/foundation/WorkContext.h"

namespace quillan::foundation {

namespace {
thread_local std::shared_ptr<WorkContext> tCurrentWorkContext;
}

std::shared_ptr<WorkContext> WorkContext::current() { return tCurrentWorkContext; }

WorkContext::Scope::Scope(std::shared_ptr<WorkContext> context) : previous_(std::move(tCurrentWorkContext)) {
    tCurrentWorkContext = std::move(context);
}

// Scopes must end on their own thread, innermost first, or the wrong context returns.
WorkContext::Scope::~Scope() { tCurrentWorkContext = std::move(previous_); }

} // namespace quillan::foundation
