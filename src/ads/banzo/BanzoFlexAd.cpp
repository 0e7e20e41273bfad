#include "src/ads/banzo/BanzoFlexAd.h"

#include "src/ads/banzo/BanzoFlexAdContainerView.h"

namespace quillan::banzo {

std::shared_ptr<BanzoFlexAd> BanzoFlexAd::create(const foundation::Dictionary& markup,
                                                 std::weak_ptr<BanzoFlexAdDelegate> delegate,
                                                 std::weak_ptr<BanzoDelegateWrapper> pubDelegate,
                                                 const ui::Rect& frame) {
    auto ad = std::make_shared<BanzoFlexAd>(markup, std::move(delegate), std::move(pubDelegate), frame);
    ad->buildFlexAd();
    return ad;
}

BanzoFlexAd::BanzoFlexAd(const foundation::Dictionary& markup, std::weak_ptr<BanzoFlexAdDelegate> delegate,
                         std::weak_ptr<BanzoDelegateWrapper> pubDelegate, const ui::Rect& frame)
    : delegate_(std::move(delegate)), pubDelegate_(std::move(pubDelegate)),
      containerView_(std::make_shared<BanzoFlexAdContainerView>(frame)), decodedMarkup_(markup) {}

BanzoFlexAd::~BanzoFlexAd() {
    if (loadedTimer_) loadedTimer_->invalidate();
}

void BanzoFlexAd::buildFlexAd() {
    std::weak_ptr<BanzoFlexAd> weak = weak_from_this();
    loadedTimer_ = foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->assetsDidFinishLoading();
        },
        0.1);
}

void BanzoFlexAd::assetsDidFinishLoading() {
    loadedTimer_.reset();
    decodedMarkup_.reset();
    auto self = shared_from_this();
    if (auto delegate = delegate_.lock()) delegate->flexAdDidLoad(self);
}

ui::Size BanzoFlexAd::sizeWithValue(const foundation::Value& value, ui::Size defaultValue) {
    const foundation::Array* numbers = value.array();
    if (!numbers || numbers->size() < 2 || !(*numbers)[0].isNumber() || !(*numbers)[1].isNumber()) return defaultValue;
    return ui::Size{(*numbers)[0].doubleValue(), (*numbers)[1].doubleValue()};
}

} // namespace quillan::banzo
