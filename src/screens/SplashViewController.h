#pragma once
// Main thread only.
// The intro-movie screen: plays the bundle's "splashBasic.m4v" once, full screen, then lets
// the launch go on.

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Media.h"
#include "platform/ui/ViewController.h"

#include <memory>

namespace quillan::screens {

// What the application delegate offers the intro movie: the rest of the launch (building the
// tabs). The shell's delegate implements it.
class LaunchContinuation {
public:
    virtual ~LaunchContinuation() = default;
    virtual void continueLaunching() = 0;
};

class SplashViewController : public ui::ViewController {
public:
    SplashViewController() = default;
    ~SplashViewController() override;

    std::shared_ptr<ui::MoviePlayer> theMovie() const { return theMovie_; }

    void loadView() override;
    // The intro movie's.
    ui::LoadOutcome loadOutcome() const override;
    void moviePlayBackDidFinish(const foundation::Notification& notification);
    bool shouldAutorotateToInterfaceOrientation(int orientation) override { return orientation == 1; }

private:
    std::shared_ptr<ui::MoviePlayer> theMovie_;
};

} // namespace quillan::screens
