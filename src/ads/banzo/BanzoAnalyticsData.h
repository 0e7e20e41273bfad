#pragma once
// Main thread only.
// Page views inside the SDK's landing pages, videos and browsers: each visited page is posted
// as one form record to the ad server's "/ad_source.php". One object is shared by the screens
// that one click action opens.

#include "platform/foundation/Value.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quillan::banzo {

class BanzoURLDownload;

class BanzoAnalyticsDataDelegate {
public:
    virtual ~BanzoAnalyticsDataDelegate() = default;
    // A visit's post ended (sent or not).
    virtual void analyticsProcesssedVisit(const std::string& /*pageURL*/) {}
};

class BanzoAnalyticsData : public std::enable_shared_from_this<BanzoAnalyticsData> {
public:
    // Without a site id or a host the object stays inert and never sends anything.
    static std::shared_ptr<BanzoAnalyticsData> create(std::optional<std::string> siteID,
                                                      std::optional<std::string> publisherID,
                                                      std::optional<std::string> httpHost);
    ~BanzoAnalyticsData();

    // Posts one record for the page (nothing for an empty URL); extra parameters are appended
    // escaped, and the object's first visit carries "startvisit=1".
    void recordVisit(const std::string& pageURL, const foundation::Dictionary& extraParams = {});
    // The form body of a visit, as recordVisit sends it.
    std::string bodyForVisit(const std::string& pageURL, const foundation::Dictionary& extraParams, bool firstVisit) const;

    const std::optional<std::string>& analyticsSiteID() const { return siteID_; }
    const std::optional<std::string>& publisherID() const { return publisherID_; }
    const std::optional<std::string>& httpHostName() const { return host_; }
    std::shared_ptr<BanzoAnalyticsDataDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<BanzoAnalyticsDataDelegate> delegate) { delegate_ = std::move(delegate); }
    int visitsRecorded() const { return visitsRecorded_; }
    bool isInert() const { return !activeDownloads_.has_value(); }

    BanzoAnalyticsData(std::optional<std::string> siteID, std::optional<std::string> publisherID,
                       std::optional<std::string> httpHost);

private:
    void postDidEnd(const std::shared_ptr<BanzoURLDownload>& download);

    std::optional<std::string> siteID_, publisherID_, host_;
    std::weak_ptr<BanzoAnalyticsDataDelegate> delegate_;
    // None while inert.
    std::optional<std::set<std::shared_ptr<BanzoURLDownload>>> activeDownloads_;
    int visitsRecorded_ = 0;
};

} // namespace quillan::banzo
