/*
 * Passes injected samples to the one weakly held delegate, stamping those given as bare x, y and z
 * with the current time.
 */
#include "platform/ui/Accelerometer.h"

#include "platform/foundation/Date.h"

namespace quillan::ui {

Accelerometer& Accelerometer::sharedAccelerometer() {
    static Accelerometer accelerometer;
    return accelerometer;
}

// An expired delegate matches nothing, and neither does a null candidate, because the locked
// pointer must be non-null before the addresses are compared.
bool Accelerometer::isDelegate(const AccelerometerDelegate* candidate) const {
    auto current = delegate_.lock();
    return current && current.get() == candidate;
}

void Accelerometer::injectSample(double x, double y, double z) {
    injectSample(Acceleration{x, y, z, foundation::Clock::now().unix()});
}

void Accelerometer::injectSample(const Acceleration& acceleration) {
    // Held while it runs: the delegate may clear itself from inside the callback.
    if (auto delegate = delegate_.lock()) delegate->accelerometerDidAccelerate(*this, acceleration);
}

void Accelerometer::reset() {
    updateInterval_ = 0.1;
    delegate_.reset();
}

} // namespace quillan::ui
