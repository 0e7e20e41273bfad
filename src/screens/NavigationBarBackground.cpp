/*
 * Keeps an image view at the back of a navigation bar, using its tag as the only record of it. The
 * same tag must therefore be passed to set, reset and remove it, and removing or resetting an
 * absent one does nothing.
 */
#include "src/screens/NavigationBarBackground.h"

#include "platform/ui/Control.h"

namespace quillan::screens::UINavigationBarCategory {

void setBackgroundImage(ui::NavigationBar& bar, const std::shared_ptr<ui::Image>& image, int tag) {
    if (!image || bar.viewWithTag(tag)) return;
    auto background = std::make_shared<ui::ImageView>(image);
    // The height follows the bar, both now and later through the resizing mask; the width stays
    // 320.
    background->setFrame(ui::Rect(0, 0, 320, bar.frame().height()));
    bar.setTranslucent(false);
    background->setTag(tag);
    background->setAutoresizingMask(ui::kAutoresizingFlexibleHeight);
    bar.addSubview(background);
    bar.sendSubviewToBack(background);
}

void removeBackgroundWithTag(ui::NavigationBar& bar, int tag) {
    if (auto view = bar.viewWithTag(tag)) view->removeFromSuperview();
}

void resetBackground(ui::NavigationBar& bar, int tag) {
    if (auto view = bar.viewWithTag(tag)) bar.sendSubviewToBack(view);
}

} // namespace quillan::screens::UINavigationBarCategory
