#pragma once
// Main thread only.
// The full-screen search screen a search ad opens.

#include "platform/ui/Image.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::banzo {

class BanzoAd;
class BanzoDelegateWrapper;
class BanzoView;

class BanzoSearchViewController {
public:
    void setSearchBarHeight(double height) { searchBarHeight_ = height; }
    double searchBarHeight() const { return searchBarHeight_; }
    void setTileImage(std::shared_ptr<ui::Image> image) { tileImage_ = std::move(image); }
    std::shared_ptr<ui::Image> tileImage() const { return tileImage_; }
    void setSuggestionUrl(std::optional<std::string> url) { suggestionUrl_ = std::move(url); }
    const std::optional<std::string>& suggestionUrl() const { return suggestionUrl_; }
    void setPlaceholderText(std::string text) { placeholderText_ = std::move(text); }
    const std::string& placeholderText() const { return placeholderText_; }
    void setWebpageURL(std::string url) { webpageURL_ = std::move(url); }
    const std::string& webpageURL() const { return webpageURL_; }

    void presentFromView(const std::shared_ptr<BanzoView>& view, const std::shared_ptr<BanzoAd>& ad,
                         std::weak_ptr<BanzoDelegateWrapper> delegate);
    // Gives up the screen.
    void relinquishScreen();

    std::shared_ptr<BanzoAd> clickedAd() const { return ad_; }

private:
    double searchBarHeight_ = 0;
    std::shared_ptr<ui::Image> tileImage_;
    std::optional<std::string> suggestionUrl_;
    std::string placeholderText_, webpageURL_;
    std::shared_ptr<BanzoAd> ad_;
    std::weak_ptr<BanzoView> view_;
    std::weak_ptr<BanzoDelegateWrapper> delegate_;
};

} // namespace quillan::banzo
