#pragma once
// Main thread only.
// The banner of a flex ad: the view that holds the ad's view tree.

#include "src/ads/banzo/BanzoSingleAdView.h"

namespace quillan::banzo {

class BanzoFlexAdContainerView : public BanzoSingleAdView {
public:
    explicit BanzoFlexAdContainerView(const ui::Rect& frame) : BanzoSingleAdView(frame) {}
};

} // namespace quillan::banzo
