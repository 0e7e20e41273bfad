#include "src/ads/AdsViewController.h"

#include "platform/foundation/Log.h"
#include "src/core/GlobalVariables.h"

namespace quillan::ads {

namespace {
const ui::Rect kBannerFrame(0, 0, 320, 50);
}

bool AdsViewController::isKnownNetwork(const std::string& adType) {
    return adType == "custom" || adType == "banzo" || adType == "mirabel" || adType == "clickserve" ||
           adType == "veltro_textads" || adType == "meridian";
}

AdsViewController::AdsViewController(std::string identifier, std::weak_ptr<AdsViewControllerDelegate> host)
    : identifier_(std::move(identifier)), delegate_(std::move(host)) {}

std::shared_ptr<AdsViewController> AdsViewController::create(const std::string& identifier,
                                                             std::weak_ptr<AdsViewControllerDelegate> host) {
    auto controller = std::make_shared<AdsViewController>(identifier, std::move(host));
    controller->view()->setFrame(kBannerFrame);
    return controller;
}

void AdsViewController::loadView() {
    setView(std::make_shared<ui::View>(kBannerFrame));
    adType_ = core::GlobalVariables::textForKeyPath("configuration.ad_type").value_or("");
    adTag_ = core::GlobalVariables::textForKeyPath("configuration.ad_tag").value_or("");
    if (adType_.empty() || adTag_.empty() || !isKnownNetwork(adType_)) {
        adType_.clear();
        return; // no network: an empty view, and no banner ever loads
    }
    // None of the banner networks is linked into this build, so their banners never load; the
    // slot stays empty and the host is not told anything.
    QLOG(this, "ad network %s has no banner in this build", adType_.c_str());
}

void AdsViewController::bannerDidLoad() {
    adLoaded_ = true;
    if (auto host = delegate()) host->adReceivedCallback();
}

std::string AdsViewController::describeController() const {
    return ViewController::describeController() + " identifier=" + identifier_ +
           (adType_.empty() ? "" : " network=" + adType_) + (adLoaded_ ? " loaded" : "");
}

} // namespace quillan::ads
