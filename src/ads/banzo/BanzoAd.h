#pragma once
// Main thread only (downloads report from their threads; the ad handles every result on the
// main thread, where the host is asked for the request parameters).
// One Banzo ad from request to click: it waits for a usable view controller, makes sure the
// browser icons are cached, asks the ad server with every targeting parameter, reads the JSON
// answer into text, images, an action or a flex ad, loads the images, reports to its
// controller, and on a click posts the click and hands the answer on.

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/network/URLConnection.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "src/ads/banzo/BanzoFlexAd.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace quillan::banzo {

class BanzoAdDelegate;
class BanzoDelegateWrapper;
class BanzoOpener;
class BanzoURLDownload;

class BanzoAd : public std::enable_shared_from_this<BanzoAd>, public BanzoFlexAdDelegate {
public:
    enum State : int {
        kCreated = 0,
        kCheckingViewController = 1,
        kLoadingIcons = 2,
        kIconsReady = 3,
        kWaitingForServer = 4,
        kLoadingImages = 5,
        kLoadingFlexAd = 6,
        kLoaded = 7,
        kFailed = 8,
        kWaitingForClick = 9,
    };
    // Formats and media.
    static constexpr int kFormatBar = 0;
    static constexpr int kFormatView = 2;
    static constexpr int kMediumText = 0;
    static constexpr int kMediumImage = 1;
    static constexpr int kMediumSearch = 2;
    // The most of an answer the ad takes. An ad is a few hundred bytes of fields, a flex ad's
    // markup (views, assets and perhaps a small page) some kilobytes; 512 KiB holds a markup of
    // thousands of views. A click's answer is one click action, a few hundred bytes; 64 KiB holds
    // it with room to spare. A longer answer fails the ad or the click as soon as its length is
    // known, with the reason.
    static constexpr std::size_t kMaximumAdReplyLength = 512 * 1024;
    static constexpr std::size_t kMaximumClickReplyLength = 64 * 1024;

    // The click record of the last click, "banzo_sc" in Caches.
    static std::string clickRecordPath();
    // Tests: the process's request count and first-request time start again.
    static void resetRequestStatistics();

    // initWithAdFormat:
    static std::shared_ptr<BanzoAd> create(int format);
    ~BanzoAd() override;

    // The group its downloads and its flex elements' pages count in among the app's loads, and the
    // ad itself from its request until it is ready or has failed (its banner's); set before
    // request(). Without one, each download counts briefly on its own.
    void setLoadGroup(std::shared_ptr<network::LoadGroup> loads) { loads_ = std::move(loads); }
    const std::shared_ptr<network::LoadGroup>& loadGroup() const { return loads_; }
    // From state 0 only: checks the view controller 0.01 s later, then goes on by itself.
    void request();
    void setSize(ui::Size size) { size_ = size; }
    void setDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate);
    void setAdDelegate(std::weak_ptr<BanzoAdDelegate> adDelegate) { adDelegate_ = std::move(adDelegate); }
    void click() { clickWithData(std::nullopt); }
    // The interaction data (when given) goes with the click as JSON.
    void clickWithData(const std::optional<foundation::Dictionary>& data);
    // The impression: the accounting pixel, then the tracking pixel, once per ad.
    void loadAccountingPixel();
    // A landing page closed after this many seconds: kept with the click record, if there is one.
    void setEngagementInterval(double seconds);
    // Loaded, or answering a click.
    bool readyForDisplay() const;

    // The parameters of the ad request, as sent; with last-click information the click record
    // is read (and removed).
    foundation::Dictionary buildParamsWithLastClickInfo(bool lastClickInfo);

    std::shared_ptr<BanzoDelegateWrapper> delegate() const { return delegate_.lock(); }
    std::shared_ptr<BanzoAdDelegate> adDelegate() const { return adDelegate_.lock(); }
    int state() const;
    bool clicked() const { return clicked_; }
    const std::optional<foundation::Dictionary>& clickData() const { return clickData_; }
    bool accountingPixelLoaded() const { return accountingPixelLoaded_; }
    const std::optional<std::string>& accountingPixelUrl() const { return accountingPixelUrl_; }
    const std::optional<std::string>& trackingPixelUrl() const { return trackingPixelUrl_; }
    int format() const { return format_; }
    int medium() const { return medium_; }
    ui::Size size() const { return size_; }
    double nextRefresh() const { return nextRefresh_; }
    const foundation::Dictionary& adData() const { return adData_; }
    const std::optional<std::string>& text() const { return text_; }
    int action() const { return action_; }
    const std::optional<std::string>& actionImageName() const { return actionImageName_; }
    const std::optional<std::string>& jsonpUrl() const { return jsonpUrl_; }
    const std::optional<std::string>& userString() const { return userString_; }
    std::shared_ptr<ui::Image> userImage() const { return userImage_; }
    std::shared_ptr<ui::Image> actionImage() const { return actionImage_; }
    std::shared_ptr<BanzoFlexAd> flexAd() const { return flexAd_; }
    const std::optional<std::string>& suggestionUrl() const { return suggestionUrl_; }
    const std::optional<std::string>& searchPlaceholder() const { return searchPlaceholder_; }
    const std::optional<std::string>& searchHelpURL() const { return searchHelpURL_; }
    std::shared_ptr<BanzoOpener> opener() const { return opener_; }
    bool openerIsSet() const { return openerIsSet_; }
    std::size_t activeDownloadCount() const;
    // Why the ad failed to load, in words ("" unless it failed).
    std::string failureReason() const;
    // Why the last click was not answered, in words ("" while none failed; a new click clears it).
    const std::string& clickFailure() const { return clickFailure_; }
    // An answer the ad's controller could do nothing with fails the click too.
    void noteClickFailure(std::string reason);

    void flexAdDidLoad(const std::shared_ptr<BanzoFlexAd>& flexAd) override;
    void flexAdDidFailLoadWithError(const std::shared_ptr<BanzoFlexAd>& flexAd,
                                    const std::optional<foundation::Error>& error) override;

    explicit BanzoAd(int format);

private:
    void checkViewController();
    void loadBrowserIcons();
    void requestAdFromServer();
    void loadAdWithData(const foundation::Data& data);
    void loadImages(const std::string& imageURL);
    void requestDidSucceed();
    void requestDidFail(std::string reason);
    void clickAnswered(const std::optional<foundation::Dictionary>& response);
    void clickFailed(std::string reason);
    void writeClickRecord();
    std::optional<std::string> readClickRecord();

    // Starts a download whose results come back to downloadDidEnd on the main thread; an answer
    // longer than `maximumLength` (0: the download's own limit) fails it.
    void startDownload(const std::string& url, const std::string& identifier, bool inBackground,
                       const std::optional<foundation::Data>& body = std::nullopt, const std::string& contentType = "",
                       std::size_t maximumLength = 0);
    void downloadDidEnd(const std::shared_ptr<BanzoURLDownload>& download, bool succeeded);

    mutable std::recursive_mutex mutex_; // the ad's lock
    std::shared_ptr<network::LoadGroup> loads_;
    network::LoadGroup::Hold loading_;
    std::weak_ptr<BanzoDelegateWrapper> delegate_;
    std::weak_ptr<BanzoAdDelegate> adDelegate_;
    int state_ = kCreated;
    std::set<std::shared_ptr<BanzoURLDownload>> activeDownloads_;
    bool clicked_ = false;
    std::optional<foundation::Dictionary> clickData_;
    std::string clickFailure_;
    bool accountingPixelLoaded_ = false;
    std::optional<std::string> accountingPixelUrl_, trackingPixelUrl_;
    int format_;
    int medium_ = kMediumText;
    ui::Size size_;
    double nextRefresh_ = -1;
    foundation::Dictionary adData_;
    std::optional<std::string> text_;
    int action_ = 0;
    std::optional<std::string> actionImageName_, jsonpUrl_, userString_;
    std::shared_ptr<ui::Image> userImage_, actionImage_;
    std::shared_ptr<BanzoFlexAd> flexAd_;
    std::optional<std::string> suggestionUrl_, searchPlaceholder_, searchHelpURL_;
    std::shared_ptr<BanzoOpener> opener_;
    bool openerIsSet_ = false;
    std::shared_ptr<foundation::Timer> checkTimer_;
    std::string failureReason_;
};

} // namespace quillan::banzo
