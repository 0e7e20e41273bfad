#pragma once
// Main thread only.
// The device's one accelerometer: every user shares it. It sends samples to a single delegate
// (held weakly: whoever set it may go away) at the update interval last asked for. Nothing here
// measures motion; tests and the demo inject the samples.

#include <memory>

namespace quillan::ui {

struct Acceleration {
    double x = 0, y = 0, z = 0;
    double timestamp = 0; // seconds since 1970, the moment of the sample
};

class Accelerometer;

class AccelerometerDelegate {
public:
    virtual ~AccelerometerDelegate() = default;
    virtual void accelerometerDidAccelerate(Accelerometer& accelerometer, const Acceleration& acceleration) = 0;
};

class Accelerometer {
public:
    static Accelerometer& sharedAccelerometer();

    // Seconds between samples.
    double updateInterval() const { return updateInterval_; }
    void setUpdateInterval(double seconds) { updateInterval_ = seconds; }
    std::shared_ptr<AccelerometerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<AccelerometerDelegate> delegate) { delegate_ = std::move(delegate); }
    // True when `candidate` is the delegate now.
    bool isDelegate(const AccelerometerDelegate* candidate) const;

    // A sample as the hardware would send it: to the delegate, if there is one. The timestamp is
    // the clock's now when none is given.
    void injectSample(double x, double y, double z);
    void injectSample(const Acceleration& acceleration);

    // Tests: no delegate, the default interval.
    void reset();

private:
    Accelerometer() = default;
    double updateInterval_ = 0.1;
    std::weak_ptr<AccelerometerDelegate> delegate_;
};

} // namespace quillan::ui
