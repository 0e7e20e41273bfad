#pragma once
// Main thread only.
// The device probes the SDK's signal collector reads: the latest accelerometer sample (the SDK
// chains itself in as the accelerometer's delegate and passes every sample on to the host's),
// the visible view tree, the reachability of the default route, Base64 and a stack trace.

#include "platform/foundation/Value.h"
#include "platform/ui/Accelerometer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quillan::ui {
class View;
}

namespace quillan::veltro {

class VADGestureUtil : public ui::AccelerometerDelegate {
public:
    static void initGestures();
    // Becomes the shared accelerometer's delegate, remembering the host's; when it already is,
    // only slows the samples to one a minute.
    static void chainAccDelegatesIfNeeded();
    // The reachability flags of the default route into *flags; false when flags is null.
    static bool reachability(std::uint32_t* flags);
    // The class name and its platform base classes, ":" between, cut to maxSize characters.
    static std::string viewInheritenceHierarchy(const ui::View* view, std::size_t maxSize);
    // Records ("ViewName", "x", "y", "w", "h") of the key window's visible views, depth first;
    // a view whose class chain equals `stop` is recorded but its subviews are not visited.
    static foundation::Array walkViews(const std::string& stop);

    // The latest sample: x, y, z times 100 and the timestamp in whole seconds.
    static void latestSample(std::int32_t out[4]);

    void accelerometerDidAccelerate(ui::Accelerometer& accelerometer, const ui::Acceleration& acceleration) override;

    // Tests: no sample, no remembered host delegate.
    static void resetForTesting();

private:
    static std::shared_ptr<VADGestureUtil> shared();
    std::int32_t sample_[4] = {0, 0, 0, 0};
    std::weak_ptr<ui::AccelerometerDelegate> hostDelegate_;
};

// The signal collector's entry points.
void init_gestures();
void move_data(std::int32_t out[4]);
foundation::Array walk_views(const std::string& stop);
bool is_reachable(std::uint32_t* flags);
std::string web_safe_encode(const void* bytes, std::size_t length);
std::string hint_trace();

} // namespace quillan::veltro
