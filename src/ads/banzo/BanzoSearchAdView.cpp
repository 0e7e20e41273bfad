/*
 * Composes a search-style banner into one bitmap and sends its taps to a search screen. Setting an
 * ad lays out label, tile and bar from right and left edges, renders an off-screen search bar, and
 * flattens everything into a picture. Drawing then only copies that picture, so a change to the
 * ad's text or colours shows after the next setAd.
 */
#include "src/ads/banzo/BanzoSearchAdView.h"

#include "platform/ui/Font.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/TextInput.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoDelegate.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoSearchBar.h"

namespace quillan::banzo {

using ui::Rect;
using ui::Size;

void BanzoSearchAdView::setAd(const std::shared_ptr<BanzoAd>& ad) {
    BanzoOldSchoolSingleAdView::setAd(ad);
    // Cleared before the null check, so that removing the ad also drops the old picture and
    // layout.
    pictureView_.reset();
    layout_ = Layout();
    if (!ad) return;
    const Rect bounds = this->bounds();
    const double width = bounds.width(), height = bounds.height();
    auto wrapper = ad->delegate();

    const ui::Font font("Helvetica", 9.5);
    const std::string label = BanzoLocalizer::sharedLocalizer().localizedStringForKey("Ads by Banzo");
    const Size labelSize = ui::sizeWithFont(label, font, Size{40, height});
    layout_.labelRect =
        Rect(width - 4 - labelSize.width, (height - labelSize.height) / 2, labelSize.width, labelSize.height * 2.2);
    auto tile = ad->userImage();
    layout_.tileRect = rectForTileImage(tile, bounds);
    const double left = layout_.tileRect.maxX();
    // The bar fills the gap between tile and label: in a 320 wide banner with a 40 wide tile at
    // the left edge and a 36 wide label, it runs from 40 to 280, where the label starts.
    layout_.searchBarRect = Rect(left, 0, width - left - labelSize.width - 4, height);

    auto bar = std::make_shared<ui::SearchBar>(layout_.searchBarRect);
    bar->setTintColor(wrapper ? wrapper->adBackgroundColor() : ui::Color::rgb(0.443f, 0.514f, 0.631f, 1.0f));
    bar->setPlaceholder(ad->text().value_or(""));
    // Rendered only after tint and placeholder are set, since the image is a snapshot.
    auto barImage = bar->renderedImage();
    auto background = BanzoSearchBar::tileImageViewWithFrame(bounds, tile, *bar);

    ui::GraphicsContext context(bounds.size);
    if (auto image = background->image()) context.drawImageAtPoint(*image, ui::Point{0, 0});
    if (barImage) context.drawImage(*barImage, layout_.searchBarRect);
    context.setFillColor(wrapper ? wrapper->primaryTextColor() : ui::Color::whiteColor());
    context.drawText(label, layout_.labelRect, font);
    pictureView_ = std::make_shared<ui::ImageView>(context.makeImage());
    setNeedsDisplay();
}

void BanzoSearchAdView::drawRect(ui::GraphicsContext& context, const Rect&) {
    auto ad = this->ad();
    if (!ad) return;
    noteFirstRender();
    if (auto picture = pictureView_ ? pictureView_->image() : nullptr)
        context.drawImageAtPoint(*picture, ui::Point{0, 0});
    // Asked for on each draw that has an ad, even when there is no picture.
    ad->loadAccountingPixel();
}

void BanzoSearchAdView::clickDidHappen() {
    auto ad = this->ad();
    if (!ad) return;
    // The ad's text steps in only when the search placeholder is absent; an empty one is passed on
    // as it is.
    const std::string placeholder = ad->searchPlaceholder().value_or(ad->text().value_or(""));
    if (auto controller = ad->adDelegate())
        controller->displaySearchWithAd(ad, placeholder, ad->searchHelpURL().value_or(""));
}

} // namespace quillan::banzo
