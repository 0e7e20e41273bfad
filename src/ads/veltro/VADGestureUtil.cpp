/*
 * Keeps one shared object in the accelerometer's delegate chain and answers the collector's free
 * functions from it and from the platform. Samples arrive through the delegate call, are stored as
 * integers and passed on to the delegate that was there before; move_data later copies the stored
 * ones. The view walk and the reachability probe keep no state and query the platform on each
 * call.
 */
#include "src/ads/veltro/VADGestureUtil.h"

#include "platform/foundation/Runtime.h"
#include "platform/network/NetworkReachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "src/ads/veltro/TKBase64.h"
#include "src/ads/veltro/TKStackTrace.h"

#include <netinet/in.h>

namespace quillan::veltro {

std::shared_ptr<VADGestureUtil> VADGestureUtil::shared() {
    static const std::shared_ptr<VADGestureUtil> instance = std::make_shared<VADGestureUtil>();
    return instance;
}

void VADGestureUtil::initGestures() { chainAccDelegatesIfNeeded(); }

// Called again by each move_data, so if the host has installed its own delegate meanwhile, that
// one is remembered and this object takes its place again.
void VADGestureUtil::chainAccDelegatesIfNeeded() {
    auto& accelerometer = ui::Accelerometer::sharedAccelerometer();
    const auto self = shared();
    // When this object is already the delegate, hostDelegate_ must stay as it is: storing
    // delegate() would make the object its own host, and each sample would be forwarded to itself
    // without end.
    if (accelerometer.isDelegate(self.get())) {
        accelerometer.setUpdateInterval(60);
    } else {
        self->hostDelegate_ = accelerometer.delegate();
    }
    accelerometer.setDelegate(self);
}

void VADGestureUtil::accelerometerDidAccelerate(ui::Accelerometer& accelerometer,
                                               const ui::Acceleration& acceleration) {
    // The cast drops the fraction toward zero: 0.987 is stored as 98, -0.987 as -98.
    sample_[0] = static_cast<std::int32_t>(acceleration.x * 100);
    sample_[1] = static_cast<std::int32_t>(acceleration.y * 100);
    sample_[2] = static_cast<std::int32_t>(acceleration.z * 100);
    sample_[3] = static_cast<std::int32_t>(acceleration.timestamp);
    // The host's delegate is held weakly, so one that has been destroyed is skipped.
    if (auto host = hostDelegate_.lock()) host->accelerometerDidAccelerate(accelerometer, acceleration);
}

void VADGestureUtil::latestSample(std::int32_t out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = shared()->sample_[i];
}

void VADGestureUtil::resetForTesting() {
    auto self = shared();
    for (auto& value : self->sample_) value = 0;
    self->hostDelegate_.reset();
}

// True says only that *flags was written: when the flags can't be obtained it is 0 and the result
// is still true.
bool VADGestureUtil::reachability(std::uint32_t* flags) {
    if (!flags) return false;
    in_addr zero{};
    zero.s_addr = htonl(INADDR_ANY);
    *flags = network::NetworkReachabilityTarget::createWithAddress(zero)->getFlags().value_or(0);
    return true;
}

std::string VADGestureUtil::viewInheritenceHierarchy(const ui::View* view, std::size_t maxSize) {
    if (!view) return "";
    std::string chain;
    // typeid on the dereferenced pointer gives the view's actual class, not ui::View.
    for (const std::string& name : foundation::classHierarchy(typeid(*view))) chain += (chain.empty() ? "" : ":") + name;
    if (chain.size() > maxSize) chain.resize(maxSize);
    return chain;
}

namespace {

// A hidden view ends its branch, so visible subviews below it are not recorded either.
void walk(const std::shared_ptr<ui::View>& view, const ui::View* window, const std::string& stop,
          foundation::Array& records) {
    if (!view || view->isHidden()) return;
    // A frame is in its superview's coordinates, so the superview converts it to the window's; the
    // window itself has no superview and keeps its own.
    const ui::Rect frame = view->superview() ? view->superview()->convertRectToView(view->frame(), window)
                                             : view->frame();
    // The comparison with stop uses this cut chain, so a stop longer than 128 characters never
    // matches.
    const std::string chain = VADGestureUtil::viewInheritenceHierarchy(view.get(), 128);
    records.emplace_back(foundation::Dictionary{{"ViewName", foundation::Value(chain)},
                                                {"x", foundation::Value(frame.origin.x)},
                                                {"y", foundation::Value(frame.origin.y)},
                                                {"w", foundation::Value(frame.size.width)},
                                                {"h", foundation::Value(frame.size.height)}});
    if (chain == stop) return;
    for (const auto& subview : view->subviews()) walk(subview, window, stop, records);
}

} // namespace

// Without a key window the array is empty.
foundation::Array VADGestureUtil::walkViews(const std::string& stop) {
    foundation::Array records;
    const auto window = ui::Application::sharedApplication().keyWindow();
    if (window) walk(window, window.get(), stop, records);
    return records;
}

void init_gestures() { VADGestureUtil::initGestures(); }

// Chaining comes first so that samples start to flow; until one has arrived the four numbers are
// 0.
void move_data(std::int32_t out[4]) {
    VADGestureUtil::chainAccDelegatesIfNeeded();
    VADGestureUtil::latestSample(out);
}

foundation::Array walk_views(const std::string& stop) { return VADGestureUtil::walkViews(stop); }

bool is_reachable(std::uint32_t* flags) { return VADGestureUtil::reachability(flags); }

// A failed encoding comes back as an empty string.
std::string web_safe_encode(const void* bytes, std::size_t length) {
    return TKBase64::stringByWebSafeEncodingBytes(bytes, length, false).value_or("");
}

std::string hint_trace() { return TKStackTrace(); }

} // namespace quillan::veltro
