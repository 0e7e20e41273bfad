#pragma once
// Main thread only.
// The search screen's bar: a black search bar with the advertiser's tile image on its left,
// standing on a background made of the bar's own left edge so that the two read as one bar.

#include "platform/ui/Control.h"
#include "platform/ui/Image.h"
#include "platform/ui/TextInput.h"

#include <memory>
#include <string>

namespace quillan::banzo {

class BanzoSearchBar : public ui::View {
public:
    // initWithFrame:tileImage: (no tile: the bar fills the frame).
    static std::shared_ptr<BanzoSearchBar> create(const ui::Rect& frame, std::shared_ptr<ui::Image> tileImage);
    BanzoSearchBar(const ui::Rect& frame, std::shared_ptr<ui::Image> tileImage);

    // The bar rendered, its leftmost pixel column repeated at every whole x across the frame,
    // and the tile drawn over it in its place: one image view of the frame.
    static std::shared_ptr<ui::ImageView> tileImageViewWithFrame(const ui::Rect& frame,
                                                                 const std::shared_ptr<ui::Image>& image,
                                                                 ui::SearchBar& searchBar);

    std::shared_ptr<ui::SearchBar> searchBar() const { return searchBar_; }
    std::shared_ptr<ui::ImageView> tileImageView() const { return tileImageView_; }

    // Those of the inner bar.
    const std::string& text() const { return searchBar_->text(); }
    void setText(std::string text) { searchBar_->setText(std::move(text)); }
    const std::string& placeholder() const { return searchBar_->placeholder(); }
    void setPlaceholder(std::string placeholder) { searchBar_->setPlaceholder(std::move(placeholder)); }
    std::shared_ptr<ui::SearchBarDelegate> delegate() const { return searchBar_->delegate(); }
    void setDelegate(std::weak_ptr<ui::SearchBarDelegate> delegate) { searchBar_->setDelegate(std::move(delegate)); }
    bool showsCancelButton() const { return searchBar_->showsCancelButton(); }
    // Animated.
    void setShowsCancelButton(bool shows);

    bool canBecomeFirstResponder() const override { return true; }
    bool becomeFirstResponder() override;
    bool resignFirstResponder() override;

private:
    std::shared_ptr<ui::SearchBar> searchBar_;
    std::shared_ptr<ui::ImageView> tileImageView_;
};

} // namespace quillan::banzo
