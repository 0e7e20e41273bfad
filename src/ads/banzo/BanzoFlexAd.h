#pragma once
// Main thread only.
// A rich banner the ad server describes as markup: a tree of native views in one container.

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <optional>

namespace quillan::banzo {

class BanzoDelegateWrapper;
class BanzoFlexAd;
class BanzoFlexAdContainerView;

class BanzoFlexAdDelegate {
public:
    virtual ~BanzoFlexAdDelegate() = default;
    // The ad and its assets are ready.
    virtual void flexAdDidLoad(const std::shared_ptr<BanzoFlexAd>& flexAd) = 0;
    virtual void flexAdDidFailLoadWithError(const std::shared_ptr<BanzoFlexAd>& flexAd,
                                            const std::optional<foundation::Error>& error) = 0;
};

class BanzoFlexAd : public std::enable_shared_from_this<BanzoFlexAd> {
public:
    // Makes the container with the frame and builds the ad at once; a markup whose views wait
    // for nothing reports loaded 0.1 s later.
    static std::shared_ptr<BanzoFlexAd> create(const foundation::Dictionary& markup,
                                               std::weak_ptr<BanzoFlexAdDelegate> delegate,
                                               std::weak_ptr<BanzoDelegateWrapper> pubDelegate,
                                               const ui::Rect& frame);
    ~BanzoFlexAd();

    std::shared_ptr<BanzoFlexAdContainerView> containerView() const { return containerView_; }
    const std::optional<foundation::Dictionary>& decodedMarkup() const { return decodedMarkup_; }
    std::shared_ptr<BanzoFlexAdDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<BanzoFlexAdDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<BanzoDelegateWrapper> pubDelegate() const { return pubDelegate_.lock(); }
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) { pubDelegate_ = std::move(delegate); }

    // Lifecycle notices for the views of the tree.
    void applicationWillTerminate() {}
    void willPresentFullScreenModal() {}
    void didPresentFullScreenModal() {}
    void willDismissFullScreenModal() {}
    void didDismissFullScreenModal() {}

    // [width, height] of numbers, else the default.
    static ui::Size sizeWithValue(const foundation::Value& value, ui::Size defaultValue);

    BanzoFlexAd(const foundation::Dictionary& markup, std::weak_ptr<BanzoFlexAdDelegate> delegate,
                std::weak_ptr<BanzoDelegateWrapper> pubDelegate, const ui::Rect& frame);

private:
    void buildFlexAd();
    void assetsDidFinishLoading();

    std::weak_ptr<BanzoFlexAdDelegate> delegate_;
    std::weak_ptr<BanzoDelegateWrapper> pubDelegate_;
    std::shared_ptr<BanzoFlexAdContainerView> containerView_;
    std::optional<foundation::Dictionary> decodedMarkup_;
    std::shared_ptr<foundation::Timer> loadedTimer_;
};

} // namespace quillan::banzo
