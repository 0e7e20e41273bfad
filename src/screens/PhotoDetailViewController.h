#pragma once
// Main thread only.
// The photo viewer: one photo per page in a paging scroll view with a 10-point black gap, large
// images downloaded from the chosen photo onwards, decoded only for the page in view and its two
// neighbours; a tap hides or shows every caption together with the navigation bar.

#include "platform/ui/ScrollView.h"
#include "src/content/Entities.h"
#include "src/content/FeedService.h"
#include "src/screens/MasterController.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillan::screens {

// The caption panel's height when a page is made.
inline constexpr int CAPTION_VIEW_HEIGHT_POTRAIT = 125;
inline constexpr const char* kNoFullSizedImageText = "No full-sized image currently available.";

// The translucent panel with a photo's title and caption.
class CaptionView : public ui::View {
public:
    // Use create: the labels are added once the panel is shared.
    CaptionView(const ui::Rect& frame, const std::string& title, const std::string& description);
    static std::shared_ptr<CaptionView> create(const ui::Rect& frame, const std::string& title,
                                               const std::string& description);
    std::shared_ptr<ui::Label> titleLabel() const { return titleLabel_; }
    std::shared_ptr<ui::Label> descriptionLabel() const { return descriptionLabel_; }
    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::Label> descriptionLabel_;
};

class PhotoDetailViewController;

// One page of the viewer.
class PhotoDetailView : public ui::View {
public:
    // Use create: the subviews are added once the page is shared.
    PhotoDetailView(const ui::Rect& frame, std::shared_ptr<content::Entry> entry, int tag,
                    std::weak_ptr<PhotoDetailViewController> delegate);
    static std::shared_ptr<PhotoDetailView> create(const ui::Rect& frame, std::shared_ptr<content::Entry> entry, int tag,
                                                   std::weak_ptr<PhotoDetailViewController> delegate);

    std::shared_ptr<content::Entry> entry() const { return entry_; }
    std::shared_ptr<CaptionView> captionView() const { return captionView_; }
    std::shared_ptr<ui::ImageView> photoImageView() const { return photoImageView_; }
    void setPhotoImageView(std::shared_ptr<ui::ImageView> view) { photoImageView_ = std::move(view); }
    std::shared_ptr<ui::ActivityIndicatorView> activityView() const { return activityView_; }
    std::shared_ptr<ui::Label> imageStatusLabel() const { return imageStatusLabel_; }
    std::shared_ptr<ui::Button> imageButton() const { return imageButton_; }
    bool isCaptionVisble() const { return isCaptionVisble_; }
    bool fullSizedImageDownloaded() const { return fullSizedImageDownloaded_; }
    void setFullSizedImageDownloaded(bool on) { fullSizedImageDownloaded_ = on; }

    void layoutSubviews() override;
    void showCaptionView();
    void hideCaptionView();
    void toggleCaptionView();

    // Which decode the page waits for: a decode that finishes after the page was released or
    // asked again is dropped.
    std::uint64_t decodeGeneration() const { return decodeGeneration_; }
    std::uint64_t nextDecodeGeneration() { return ++decodeGeneration_; }

private:
    void build(const ui::Rect& frame);

    std::shared_ptr<content::Entry> entry_;
    std::shared_ptr<CaptionView> captionView_;
    std::weak_ptr<PhotoDetailViewController> delegate_;
    std::shared_ptr<ui::ImageView> photoImageView_;
    std::shared_ptr<ui::ActivityIndicatorView> activityView_;
    std::shared_ptr<ui::Label> imageStatusLabel_;
    std::shared_ptr<ui::Button> imageButton_;
    bool isCaptionVisble_ = true;
    bool fullSizedImageDownloaded_ = false;
    std::uint64_t decodeGeneration_ = 0;
};

class PhotoDetailViewController : public MasterController,
                                  public ui::ScrollViewDelegate,
                                  public content::FeedServiceDelegate {
public:
    // The viewer of the feed's photos; the feed is looked up again in the default store by its key.
    static std::shared_ptr<PhotoDetailViewController> initWithFeed(const std::shared_ptr<content::Feed>& feed);
    explicit PhotoDetailViewController(const std::shared_ptr<content::Feed>& feed);
    ~PhotoDetailViewController() override;

    // The nearest page for a horizontal content offset.
    static int pageForOffset(double offsetX, double pageWidth);

    int selectedIndex() const { return selectedIndex_; }
    void setSelectedIndex(int index) { selectedIndex_ = index; }
    std::shared_ptr<content::Feed> photoFeed() const { return photoFeed_; }
    std::shared_ptr<ui::ScrollView> scrollView() const { return scrollView_; }
    const std::vector<std::shared_ptr<PhotoDetailView>>& photoImageViews() const { return photoImageViews_; }
    content::FeedServicePtr theFeedService() const { return theFeedService_; }
    void setTheFeedService(content::FeedServicePtr service) { theFeedService_ = std::move(service); }

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void viewDidUnload() override;
    void didReceiveMemoryWarning() override;
    bool shouldAutorotateToInterfaceOrientation(int) override { return true; }
    void didRotateFromInterfaceOrientation(int fromOrientation) override;

    void scrollViewDidScroll(ui::ScrollView& scrollView) override;
    void scrollViewDidEndDecelerating(ui::ScrollView& scrollView) override;

    void feedServiceDidFetchFullSizedImageForEntry(const content::FeedServicePtr& service,
                                                   const std::shared_ptr<content::Entry>& entry) override;
    void feedServiceDidFailFetchingFullSizedImageWithError(const content::FeedServicePtr& service,
                                                           const foundation::Error& error) override;

    void layoutPhotos();
    void presentImageViews();
    void createImageForPhotoView(const std::shared_ptr<PhotoDetailView>& page);
    void imageButtonAction(const std::shared_ptr<ui::Control>& sender);
    // Large pictures brought within 960 x 640 (aspect fill); others, and null, unchanged.
    static std::shared_ptr<ui::Image> resizeImage(const std::shared_ptr<ui::Image>& image);
    // Decodes started and not yet handed back on the main thread (all screens).
    static int decodesInFlight();
    // Failed when a full-sized photo could not be loaded (the last such failure).
    LoadOutcome loadOutcome() const override;

protected:
    // The request the screen makes of its feed service (a seam for tests).
    virtual void requestFullSizedImage(const std::shared_ptr<content::Entry>& entry);

private:
    std::shared_ptr<PhotoDetailViewController> self() { return std::static_pointer_cast<PhotoDetailViewController>(shared_from_this()); }
    double pageWidth() const;
    std::shared_ptr<content::Feed> photoFeed_;
    std::vector<std::shared_ptr<content::Entry>> entries_;
    int selectedIndex_ = 0;
    std::shared_ptr<ui::ScrollView> scrollView_;
    std::vector<std::shared_ptr<PhotoDetailView>> photoImageViews_;
    content::FeedServicePtr theFeedService_;
    // Images that failed stay failed for the screen's life, across the services it makes.
    std::shared_ptr<content::FailedImages> failedImages_ = std::make_shared<content::FailedImages>();
    std::string imageFailure_;
};

} // namespace quillan::screens
