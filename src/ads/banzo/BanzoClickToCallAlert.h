#pragma once
// Main thread only.
// The question before a Banzo call dials ("Call <number>?", Cancel or Call), or before a text
// message starts ("Send a message to <number>?", Cancel or Message); none when its maker says
// so. Accepting pings the advertiser's acquisition URL and hands the URL to the system once the
// ping is done.

#include "platform/ui/AlertView.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::banzo {

class BanzoDelegateWrapper;
class BanzoOpener;

class BanzoClickToCallAlert : public ui::AlertView, public ui::AlertViewDelegate {
public:
    // None (and a log line) when there is no number to call.
    static std::shared_ptr<BanzoClickToCallAlert> create(const std::optional<std::string>& phoneNumberURL, bool prompt,
                                                         std::optional<std::string> acquisitionURL,
                                                         std::weak_ptr<BanzoDelegateWrapper> publisherDelegate);
    ~BanzoClickToCallAlert() override;

    // With the prompt the alert shows; without it the call starts at once.
    void show();
    void startClickToCall();
    // Any button but Cancel calls.
    void alertViewClickedButtonAtIndex(ui::AlertView& alert, int buttonIndex) override;

    const std::string& phoneNumberURL() const { return phoneNumberURL_; }
    const std::optional<std::string>& acquisitionURL() const { return acquisitionURL_; }
    bool prompt() const { return prompt_; }
    std::shared_ptr<BanzoOpener> opener() const { return opener_; }

    BanzoClickToCallAlert(std::string title, std::string cancel, std::string call, std::string phoneNumberURL,
                          bool prompt, std::optional<std::string> acquisitionURL,
                          std::weak_ptr<BanzoDelegateWrapper> publisherDelegate);

private:
    std::string phoneNumberURL_;
    std::optional<std::string> acquisitionURL_;
    bool prompt_;
    std::shared_ptr<BanzoOpener> opener_;
    std::weak_ptr<BanzoDelegateWrapper> publisherDelegate_;
};

} // namespace quillan::banzo
