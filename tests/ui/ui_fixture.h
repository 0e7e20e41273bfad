#pragma once
// A fresh application for each UI test: no delegate, windows, alerts or animations left over.

#include "platform/foundation/RunLoop.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"

#include <gtest/gtest.h>

class UiTest : public ::testing::Test {
protected:
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }
    static void resetAll() {
        quillan::ui::Application::sharedApplication().reset();
        quillan::ui::Device::currentDevice().reset();
        quillan::ui::AlertView::clearRecords();
        quillan::ui::ActionSheet::clearRecords();
        quillan::ui::View::clearCommittedAnimations();
        quillan::ui::Transaction::reset();
    }
};

// Moves the virtual clock and lets the timers that fell due fire.
inline void advanceVirtualClock(double seconds) {
    quillan::foundation::Clock::advance(seconds);
    quillan::foundation::RunLoop::main().runMode(quillan::foundation::kDefaultRunLoopMode,
                                                 quillan::foundation::Clock::now());
}
