#include "src/ads/banzo/BanzoClickToCallAlert.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/Text.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoOpener.h"

namespace quillan::banzo {

std::shared_ptr<BanzoClickToCallAlert> BanzoClickToCallAlert::create(
    const std::optional<std::string>& phoneNumberURL, bool prompt, std::optional<std::string> acquisitionURL,
    std::weak_ptr<BanzoDelegateWrapper> publisherDelegate) {
    if (!phoneNumberURL) {
        QLOG(nullptr, "<Banzo> No phone number in click response.");
        return nullptr;
    }
    std::string number = foundation::replacingOccurrences(
        foundation::replacingOccurrences(*phoneNumberURL, "tel:", ""), "//", "");
    if (number.empty()) {
        QLOG(nullptr, "<Banzo> Empty phone number in click response.");
        return nullptr;
    }
    auto& localizer = BanzoLocalizer::sharedLocalizer();
    // The downloaded question is filled by putting the number where "%@" stands; nothing else in
    // it is read as a conversion.
    std::string title = foundation::replacingOccurrences(localizer.localizedStringForKey("Call %@?"), "%@", number);
    auto alert = std::make_shared<BanzoClickToCallAlert>(
        std::move(title), localizer.localizedStringForKey("Cancel"), localizer.localizedStringForKey("Call"),
        *phoneNumberURL, prompt, std::move(acquisitionURL), std::move(publisherDelegate));
    alert->setDelegate(std::weak_ptr<ui::AlertViewDelegate>(alert));
    return alert;
}

BanzoClickToCallAlert::BanzoClickToCallAlert(std::string title, std::string cancel, std::string call,
                                             std::string phoneNumberURL, bool prompt,
                                             std::optional<std::string> acquisitionURL,
                                             std::weak_ptr<BanzoDelegateWrapper> publisherDelegate)
    : ui::AlertView(std::move(title), "", {}, std::move(cancel), {std::move(call)}),
      phoneNumberURL_(std::move(phoneNumberURL)), acquisitionURL_(std::move(acquisitionURL)), prompt_(prompt),
      publisherDelegate_(std::move(publisherDelegate)) {}

BanzoClickToCallAlert::~BanzoClickToCallAlert() {
    if (opener_) opener_->setPublisherDelegate({});
}

void BanzoClickToCallAlert::show() {
    if (prompt_) ui::AlertView::show();
    else startClickToCall();
}

void BanzoClickToCallAlert::alertViewClickedButtonAtIndex(ui::AlertView&, int buttonIndex) {
    if (buttonIndex != cancelButtonIndex()) startClickToCall();
}

void BanzoClickToCallAlert::startClickToCall() {
    if (acquisitionURL_) BanzoOpener::fireAccountingURL(acquisitionURL_);
    opener_ = BanzoOpener::create();
    opener_->launchNewApplication(phoneNumberURL_, publisherDelegate_);
}

} // namespace quillan::banzo
