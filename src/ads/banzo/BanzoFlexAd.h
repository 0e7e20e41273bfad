#pragma once
// Main thread only.
// A rich banner the ad server describes as markup: a tree of native views in one container.

#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"
#include "src/ads/banzo/BanzoFlexAdViewProtocol.h"

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillan::banzo {

class BanzoDelegateWrapper;
class BanzoFlexAd;
class BanzoFlexAdContainerView;

inline constexpr const char* kBanzoFlexAdErrorDomain = "kBanzoFlexAdErrorDomain";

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
    // for nothing reports loaded 0.1 s later. A failure reaches the delegate before this returns.
    // The pages of its web elements count in `loads` among the app's loads (its ad's group), else
    // each element's on its own.
    static std::shared_ptr<BanzoFlexAd> create(const foundation::Dictionary& markup,
                                               std::weak_ptr<BanzoFlexAdDelegate> delegate,
                                               std::weak_ptr<BanzoDelegateWrapper> pubDelegate,
                                               const ui::Rect& frame,
                                               std::shared_ptr<network::LoadGroup> loads = nullptr);
    ~BanzoFlexAd();

    std::shared_ptr<BanzoFlexAdContainerView> containerView() const { return containerView_; }
    // The last movie element of the markup.
    std::shared_ptr<ui::View> movieView() const { return movieView_.lock(); }
    const std::optional<foundation::Dictionary>& decodedMarkup() const { return decodedMarkup_; }
    std::shared_ptr<BanzoFlexAdDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<BanzoFlexAdDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<BanzoDelegateWrapper> pubDelegate() const { return pubDelegate_.lock(); }
    void setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) { pubDelegate_ = std::move(delegate); }
    // Views still waiting for their asset.
    long downloadCount() const;

    // From the elements that wait for their asset, on any thread. A failure names, when it can,
    // what the element loads and why it could not be had.
    void assetLoaded();
    void assetFailedToLoad(std::string address = {}, std::string reason = {});
    // The first element that failed, as it said it ("" where it did not).
    struct FailedAsset {
        std::string address;
        std::string reason;
    };
    FailedAsset failedAsset() const;

    // Every web view of the tree is told of the event ("movie.started", …).
    void notifyOfMovieEvent(const std::string& event);

    // Lifecycle notices, sent depth first to every view of the tree.
    void applicationWillTerminate();
    void willPresentFullScreenModal();
    void didPresentFullScreenModal();
    void willDismissFullScreenModal();
    void didDismissFullScreenModal();

    // Markup values. Each reads the raw value in its form and answers the default when it cannot:
    // numbers (a number or a string holding one) must be finite, integers must fit their field,
    // and geometry, colours and transforms are arrays of numbers read by index.
    static bool boolWithValue(const foundation::Value& value, bool defaultValue);
    static long long integerWithValue(const foundation::Value& value, long long defaultValue,
                                      long long minimum = std::numeric_limits<int>::min(),
                                      long long maximum = std::numeric_limits<int>::max());
    static double floatWithValue(const foundation::Value& value, double defaultValue);
    static ui::Rect rectWithValue(const foundation::Value& value, ui::Rect defaultValue);
    static ui::Point pointWithValue(const foundation::Value& value, ui::Point defaultValue);
    static ui::Size sizeWithValue(const foundation::Value& value, ui::Size defaultValue);
    static std::optional<ui::Color> colorWithValue(const foundation::Value& value, std::optional<ui::Color> defaultValue);
    static ui::AffineTransform affineTransformWithValue(const foundation::Value& value, ui::AffineTransform defaultValue);
    static ui::Transform3D transform3DWithValue(const foundation::Value& value, ui::Transform3D defaultValue);
    static ui::FillMode fillModeWithValue(const foundation::Value& value, ui::FillMode defaultValue);
    static ui::MediaTimingFunction timingFunctionWithValue(const foundation::Value& value, const std::string& defaultName);
    enum class DefaultValueProvider { From, To };
    // Nothing for an unknown type code.
    static std::optional<ui::AnimationValue> valueOfType(const std::string& type, const foundation::Value& value,
                                                         DefaultValueProvider provider);
    // Red, green, blue, alpha; a grey as its white three times; nothing for another model.
    static std::optional<foundation::Array> arrayWithColor(const std::optional<ui::Color>& color);
    static bool isAcceptedKeypath(const std::string& keyPath);
    static std::optional<ui::AnimationValue> defaultAnimationFromValueWithValueType(const std::string& type);
    static std::optional<ui::AnimationValue> defaultAnimationToValueWithValueType(const std::string& type);
    static void setObjectIfNotNull(const std::optional<foundation::Value>& object, foundation::Dictionary& dictionary,
                                   const std::string& key);

    BanzoFlexAd(const foundation::Dictionary& markup, std::weak_ptr<BanzoFlexAdDelegate> delegate,
                std::weak_ptr<BanzoDelegateWrapper> pubDelegate, const ui::Rect& frame);

private:
    // Asset name to its URL, looked up by name for every image view of the markup.
    using AssetTable = std::unordered_map<std::string, std::string>;

    void buildFlexAd();
    std::vector<std::shared_ptr<ui::View>> viewsFromArray(const foundation::Array& views, const AssetTable& assets);
    std::shared_ptr<ui::View> viewOfType(const std::string& type, const foundation::Dictionary& markup,
                                         const ui::Rect& frame, const AssetTable& assets,
                                         std::function<void()>& startAsset);
    std::shared_ptr<ui::AnimationGroup> animationGroupFromArray(const foundation::Array& animations,
                                                                const foundation::Dictionary* properties);
    static std::shared_ptr<ui::Animation> basicAnimationFromDictionary(const foundation::Dictionary& markup);
    static std::shared_ptr<ui::Animation> keyframeAnimationFromDictionary(const foundation::Dictionary& markup);
    void assetsDidFinishLoading();
    void didFailWithError(const std::optional<foundation::Error>& error);
    void sendToTree(void (BanzoFlexAdViewProtocol::*notice)());

    std::weak_ptr<BanzoFlexAdDelegate> delegate_;
    std::weak_ptr<BanzoDelegateWrapper> pubDelegate_;
    std::shared_ptr<network::LoadGroup> loads_;
    std::shared_ptr<BanzoFlexAdContainerView> containerView_;
    std::weak_ptr<ui::View> movieView_;
    std::optional<foundation::Dictionary> decodedMarkup_;
    std::shared_ptr<foundation::Timer> loadedTimer_;
    mutable std::mutex lock_;
    long downloadCount_ = 0;
    std::optional<FailedAsset> failedAsset_;
    // While the tree is built from the markup, the markup must stay: an element ready at once
    // does not finish the load then, the ad reports as if nothing waited.
    bool building_ = false;
};

} // namespace quillan::banzo
