#pragma once
// The banner slot of the feed and entry screens: one controller per hosting screen, showing the
// banner of the one network the configuration names ("configuration.ad_type", publisher id
// "configuration.ad_tag"). The host places the view once a banner has loaded.

#include "platform/ui/ViewController.h"

#include <memory>
#include <string>

namespace quillan::ads {

class AdsViewControllerDelegate {
public:
    virtual ~AdsViewControllerDelegate() = default;
    // A banner has loaded (adLoaded is now true): the host places the banner's view.
    virtual void adReceivedCallback() {}
};

class AdsViewController : public ui::ViewController {
public:
    // The networks a configuration may name.
    static bool isKnownNetwork(const std::string& adType);

    // The host is kept weakly; the view is loaded at once with the banner frame (0, 0, 320, 50).
    static std::shared_ptr<AdsViewController> create(const std::string& identifier,
                                                     std::weak_ptr<AdsViewControllerDelegate> host);

    const std::string& identifier() const { return identifier_; }
    std::shared_ptr<AdsViewControllerDelegate> delegate() const { return delegate_.lock(); }
    bool adLoaded() const { return adLoaded_; }
    // The network chosen from the configuration when the view loaded ("" for none).
    const std::string& adType() const { return adType_; }
    const std::string& adTag() const { return adTag_; }

    // A network reports a loaded banner: adLoaded becomes true and the host is told.
    void bannerDidLoad();

    void loadView() override;
    std::string describeController() const override;

    AdsViewController(std::string identifier, std::weak_ptr<AdsViewControllerDelegate> host);

private:
    std::string identifier_;
    std::weak_ptr<AdsViewControllerDelegate> delegate_;
    bool adLoaded_ = false;
    std::string adType_, adTag_;
};

} // namespace quillan::ads
