#pragma once
// Main thread only.
// The navigation bar's header-image background (the shell, the feed lists and the album use it):
// an image view behind the bar's items, found again by its tag.

#include "platform/ui/Bars.h"
#include "platform/ui/Image.h"

#include <memory>

namespace quillan::screens::UINavigationBarCategory {

inline constexpr int kHeaderBackgroundTag = 1234;

// Nothing when the image is absent or the bar already has a view with the tag.
void setBackgroundImage(ui::NavigationBar& bar, const std::shared_ptr<ui::Image>& image, int tag);
void removeBackgroundWithTag(ui::NavigationBar& bar, int tag);
// Sends the tagged view behind the bar's items again (after a push or pop).
void resetBackground(ui::NavigationBar& bar, int tag);

} // namespace quillan::screens::UINavigationBarCategory
