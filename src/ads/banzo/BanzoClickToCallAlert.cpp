/*
 * Turns the phone or text link from an ad's click into a question and, on a yes, into a launch.
 * The factory checks the link, cuts a readable number out of it for the title and makes the alert
 * its own delegate, so that a button press comes back to the same object. The accepted prompt and
 * the promptless path both end in startClickToCall, which pings first and then gives the
 * unshortened link to an opener.
 */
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
    // A text message is asked about the same way, in words of its own.
    const bool message = foundation::lowercaseString(phoneNumberURL->substr(0, 4)) == "sms:";
    std::string number = message ? phoneNumberURL->substr(4) : *phoneNumberURL;
    if (!message && foundation::lowercaseString(number.substr(0, 4)) == "tel:") number = number.substr(4);
    number = foundation::replacingOccurrences(foundation::replacingOccurrences(number, "tel:", ""), "//", "");
    if (number.empty()) {
        QLOG(nullptr, "<Banzo> Empty phone number in click response.");
        return nullptr;
    }
    auto& localizer = BanzoLocalizer::sharedLocalizer();
    // The downloaded question is filled by putting the number where "%@" stands; nothing else in
    // it is read as a conversion.
    std::string title = foundation::replacingOccurrences(
        localizer.localizedStringForKey(message ? "Send a message to %@?" : "Call %@?"), "%@", number);
    auto alert = std::make_shared<BanzoClickToCallAlert>(
        std::move(title), localizer.localizedStringForKey("Cancel"),
        localizer.localizedStringForKey(message ? "Message" : "Call"), *phoneNumberURL, prompt,
        std::move(acquisitionURL), std::move(publisherDelegate));
    // A weak reference to itself makes no ownership cycle. It needs the finished shared pointer,
    // so the constructor could not set it.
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
    // The opener is shared and may outlive the alert, so its link to the publisher is cut here.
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
    // Held in a member so that the opener outlives this call; a second start replaces it.
    opener_ = BanzoOpener::create();
    // Answered here (or started unasked by a caller of our own): the launch does not ask again.
    opener_->launchConfirmedApplication(phoneNumberURL_, publisherDelegate_);
}

} // namespace quillan::banzo
