#include "src/ads/banzo/BanzoSearchViewController.h"

namespace quillan::banzo {

void BanzoSearchViewController::presentFromView(const std::shared_ptr<BanzoView>& view,
                                                const std::shared_ptr<BanzoAd>& ad,
                                                std::weak_ptr<BanzoDelegateWrapper> delegate) {
    view_ = view;
    ad_ = ad;
    delegate_ = std::move(delegate);
}

void BanzoSearchViewController::relinquishScreen() { ad_.reset(); }

} // namespace quillan::banzo
