#pragma once
// Main thread only.
// A Banzo banner that looks like a search field.

#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"

namespace quillan::banzo {

class BanzoSearchAdView : public BanzoOldSchoolSingleAdView {
public:
    explicit BanzoSearchAdView(const ui::Rect& frame) : BanzoOldSchoolSingleAdView(frame) {}
};

} // namespace quillan::banzo
