#pragma once
// Main thread only.
// The compose-and-post screen for the two social services and the text helpers the sharing
// screens have in common.

#include "platform/ui/TextInput.h"
#include "platform/ui/ViewController.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillan::screens {

enum ShareServiceType : int { kShareServiceTwitter = 0, kShareServiceSocialNet = 1 };

// The share screen as the entry screen and the in-app browser see it: made for a service with the
// link's title and address, given a description and a thumbnail for SocialNet, its message view
// emptied, then presented and kept for the same page. The sharing code installs the real screen
// through setFactory when the shell starts; without one this plain screen only holds what would
// be posted.
class ShareViewController : public ui::ViewController {
public:
    using Factory = std::function<std::shared_ptr<ShareViewController>(int serviceType, const std::string& title,
                                                                       const std::string& url)>;
    static void setFactory(Factory factory);
    // The installed screen for the service, or this plain one.
    static std::shared_ptr<ShareViewController> create(int serviceType, const std::string& title,
                                                       const std::string& url);

    ShareViewController(int serviceType, std::string title, std::string url);

    int serviceType() const { return serviceType_; }
    const std::string& shareTitle() const { return title_; }
    const std::string& url() const { return url_; }
    const std::string& description() const { return description_; }
    virtual void setDescription(std::string d) { description_ = std::move(d); }
    const std::string& thumbnailURL() const { return thumbnailURL_; }
    virtual void setThumbnailURL(std::string u) { thumbnailURL_ = std::move(u); }
    virtual std::shared_ptr<ui::TextView> messageView();

    void loadView() override;
    // This plain screen loads nothing; the installed one says what became of its sign-in and post.
    ui::LoadOutcome loadOutcome() const override { return ui::LoadOutcome::loaded(); }

protected:
    int serviceType_;
    std::string title_, url_, description_, thumbnailURL_;

private:
    std::shared_ptr<ui::TextView> messageView_;
};

// Number of UTF-16 units of UTF-8 text.
std::size_t utf16Length(std::string_view text);
// The post description: kept whole up to 150 UTF-16 units; longer text is cut before the last
// blank within its first 150 units and gets "...". Text without a blank there is cut at 150 units
// (never inside a character) so the post still says something.
std::string shareDescription(std::string_view text);
// "%XX" → byte (invalid escapes stay as written).
std::string percentUnescape(std::string_view text);
// Every byte except letters, digits and "-._~" as "%XX", so the text is one query value.
std::string percentEscapeAll(std::string_view text);
// Text safe inside HTML text and inside a double-quoted attribute.
std::string escapeHTML(std::string_view text);
// The HTML body of a shared link.
std::string shareMailBody(const std::string& title, const std::string& href, const std::string& appName,
                          bool makerLink);

} // namespace quillan::screens
