/*
 * Each visit becomes one form body and one background post. recordVisit builds the body, starts a
 * download and keeps it in a set; when the download ends, sent or not, postDidEnd drops it from
 * the set and tells the delegate. The set's existence is also the inert flag: without it visits
 * are still counted, but nothing is posted. Destroying the object cancels the posts still in the
 * set.
 */
#include "src/ads/banzo/BanzoAnalyticsData.h"

#include "platform/foundation/Date.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoWire.h"

namespace quillan::banzo {

std::shared_ptr<BanzoAnalyticsData> BanzoAnalyticsData::create(std::optional<std::string> siteID,
                                                                std::optional<std::string> publisherID,
                                                                std::optional<std::string> httpHost) {
    return std::make_shared<BanzoAnalyticsData>(std::move(siteID), std::move(publisherID), std::move(httpHost));
}

BanzoAnalyticsData::BanzoAnalyticsData(std::optional<std::string> siteID, std::optional<std::string> publisherID,
                                       std::optional<std::string> httpHost)
    : siteID_(std::move(siteID)), publisherID_(std::move(publisherID)), host_(std::move(httpHost)) {
    if (siteID_ && host_) activeDownloads_.emplace();
}

BanzoAnalyticsData::~BanzoAnalyticsData() {
    if (!activeDownloads_) return;
    for (const auto& download : *activeDownloads_) download->cancel();
}

std::string BanzoAnalyticsData::bodyForVisit(const std::string& pageURL, const foundation::Dictionary& extraParams,
                                             bool firstVisit) const {
    // A missing id is sent as an empty field, so the record keeps the same fields. The fixed text
    // below is already escaped by hand: "h%5BHTTP_HOST%5D" is h[HTTP_HOST].
    auto encode = [](const std::optional<std::string>& text) { return BanzoURLDownload::encodeURL(text.value_or("")); };
    // The site and publisher ids are escaped like every other value, so neither can add
    // fields of its own to the record.
    std::string body = "rt=1&ex=1&a=" + encode(siteID_) + "&p=" + BanzoURLDownload::encodeURL(pageURL) +
                       "&o=" + BanzoURLDownload::hashedISU().value_or("") + "&v=" + kBanzoRequestVersion +
                       "&z=" + banzoFixed(foundation::Date::now().unix(), 6) + "&h%5BHTTP_HOST%5D=" + encode(host_) +
                       "&h%5BHTTP_REFERER%5D=http%3A%2F%2F" + encode(publisherID_);
    for (const auto& [key, value] : extraParams) {
        body += "&" + BanzoURLDownload::encodeURL(key) + "=" +
                BanzoURLDownload::encodeURL(value.isString() ? *value.string() : value.stringValue());
    }
    if (firstVisit) body += "&startvisit=1";
    return body;
}

void BanzoAnalyticsData::recordVisit(const std::string& pageURL, const foundation::Dictionary& extraParams) {
    if (pageURL.empty()) return;
    // The first visit is told by the count before it goes up. Since the count rises whatever
    // becomes of the post, "startvisit=1" is not sent again after a failure.
    std::string body = bodyForVisit(pageURL, extraParams, visitsRecorded_ == 0);
    ++visitsRecorded_;
    if (!activeDownloads_) return;
    auto download = BanzoURLDownload::create();
    // The set owns the download and the download keeps this handler, so a strong pointer here
    // would form a cycle until the post ended.
    std::weak_ptr<BanzoAnalyticsData> weak = weak_from_this();
    auto ended = [weak](const std::shared_ptr<BanzoURLDownload>& d) {
        if (auto self = weak.lock()) self->postDidEnd(d);
    };
    download->setDelegate(weak_from_this());
    download->setSuccessSelector(ended);
    download->setFailureSelector(ended);
    download->setIdentifier(pageURL);
    download->setCachePolicy(4);
    // The set keeps the download alive once this function returns. It goes in before the start, so
    // postDidEnd finds it however soon the end is reported.
    activeDownloads_->insert(download);
    download->loadContentsOfURLAtString(banzoAdServerURL("/ad_source.php"), foundation::dataFromString(body), "");
}

void BanzoAnalyticsData::postDidEnd(const std::shared_ptr<BanzoURLDownload>& download) {
    // The page is copied out first and the delegate called last, when the set no longer holds this
    // download.
    std::string page = download->identifier();
    if (activeDownloads_) activeDownloads_->erase(download);
    download->cancel();
    if (auto delegate = delegate_.lock()) delegate->analyticsProcesssedVisit(page);
}

} // namespace quillan::banzo
