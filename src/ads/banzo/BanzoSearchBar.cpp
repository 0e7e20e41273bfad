/*
 * Builds a search bar that shares its frame with a tile image, and makes the background that joins
 * the two. The constructor places and styles the parts, create stacks them, and the remaining
 * methods pass on to the inner bar. The background is a snapshot of the bar, so the bar's look has
 * to be settled before it is made.
 */
#include "src/ads/banzo/BanzoSearchBar.h"

#include "platform/ui/GraphicsContext.h"
#include "src/ads/banzo/BanzoOldSchoolSingleAdView.h"

#include <cmath>

namespace quillan::banzo {

BanzoSearchBar::BanzoSearchBar(const ui::Rect& frame, std::shared_ptr<ui::Image> tileImage) : ui::View(frame) {
    const double width = frame.width(), height = frame.height();
    if (tileImage) {
        const ui::Rect tile = BanzoOldSchoolSingleAdView::rectForTileImage(tileImage, frame);
        const double left = tile.maxX();
        searchBar_ = std::make_shared<ui::SearchBar>(ui::Rect(left, 0, width - left, height));
        // Tinted ahead of the background, which copies a pixel column from the bar as it looks at
        // that moment. The later call covers the bar without a tile.
        searchBar_->setTintColor(ui::Color::blackColor());
        tileImageView_ = tileImageViewWithFrame(ui::Rect(0, 0, width, height), tileImage, *searchBar_);
        tileImageView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    } else {
        searchBar_ = std::make_shared<ui::SearchBar>(ui::Rect(0, 0, width, height));
    }
    setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    searchBar_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth);
    searchBar_->setTintColor(ui::Color::blackColor());
    searchBar_->traits().autocorrectionType = ui::TextAutocorrectionType::No;
    searchBar_->traits().autocapitalizationType = ui::TextAutocapitalizationType::None;
    searchBar_->setShowsCancelButton(true);
}

// Use this rather than the constructor, which attaches no subviews. The background spans the whole
// frame, so it goes in first and the search bar lies above it.
std::shared_ptr<BanzoSearchBar> BanzoSearchBar::create(const ui::Rect& frame, std::shared_ptr<ui::Image> tileImage) {
    auto bar = std::make_shared<BanzoSearchBar>(frame, std::move(tileImage));
    if (bar->tileImageView_) bar->addSubview(bar->tileImageView_);
    bar->addSubview(bar->searchBar_);
    return bar;
}

std::shared_ptr<ui::ImageView> BanzoSearchBar::tileImageViewWithFrame(const ui::Rect& frame,
                                                                      const std::shared_ptr<ui::Image>& image,
                                                                      ui::SearchBar& searchBar) {
    auto rendered = searchBar.renderedImage();
    // One pixel wide and as tall as the rendering; each draw below stretches it to the frame's
    // height. A 320 wide frame takes 320 draws, at x from 0 to 319. Without a rendering the tile
    // is drawn alone.
    std::shared_ptr<ui::Image> column =
        rendered ? rendered->cropped(ui::Rect(0, 0, 1, rendered->pixelHeight())) : nullptr;
    ui::GraphicsContext context(frame.size);
    if (column)
        for (double x = 0; x < frame.width(); x += 1) context.drawImage(*column, ui::Rect(x, 0, 1, frame.height()));
    BanzoOldSchoolSingleAdView::drawTileImage(context, image,
                                              BanzoOldSchoolSingleAdView::rectForTileImage(image, frame));
    auto view = std::make_shared<ui::ImageView>(context.makeImage());
    view->setFrame(frame);
    return view;
}

void BanzoSearchBar::setShowsCancelButton(bool shows) { searchBar_->setShowsCancelButton(shows, true); }

bool BanzoSearchBar::becomeFirstResponder() { return searchBar_->becomeFirstResponder(); }

bool BanzoSearchBar::resignFirstResponder() { return searchBar_->resignFirstResponder(); }

} // namespace quillan::banzo
