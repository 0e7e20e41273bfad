// The album grid and the photo viewer against a feed in the default store; the screens' requests
// to the feed service are recorded instead of sent.

#include "screens_fixture.h"

#include "platform/foundation/FileManager.h"
#include "src/screens/ImageResize.h"
#include "src/screens/PhotoDetailViewController.h"
#include "src/screens/PhotoThumbnailController.h"

using namespace quillan;
using namespace quillan::screens;
using content::DataStore;
using content::Entry;
using content::EntryImageReference;
using content::Feed;
using foundation::RunLoop;

namespace {

// Replaces the two methods that would contact the feed service. The rest of the grid runs as it
// is, so the counts show when it would have fetched; answers have to be delivered by calling the
// feedService methods by hand.
class RecordingGrid : public PhotoThumbnailController {
public:
    using PhotoThumbnailController::PhotoThumbnailController;
    int feedRequests = 0;
    std::vector<long long> thumbnailRequests;

protected:
    void requestFeed() override { ++feedRequests; }
    void requestThumbnail(const std::shared_ptr<Entry>& entry) override {
        // An entry without an order is recorded as -1, which no real position uses, so it would
        // stand out in the expected list.
        thumbnailRequests.push_back(entry->order().value_or(-1));
    }
};

// Does the same for the viewer's large images. The order of the list matters as well, since one
// test checks which photo is asked for first.
class RecordingViewer : public PhotoDetailViewController {
public:
    using PhotoDetailViewController::PhotoDetailViewController;
    std::vector<long long> imageRequests;

protected:
    void requestFullSizedImage(const std::shared_ptr<Entry>& entry) override {
        imageRequests.push_back(entry->order().value_or(-1));
    }
};

class PhotoAlbumTest : public ScreensTest {
protected:
    // The store is closed before its data is wiped and then opened anew, so each test starts from
    // an empty store whatever the one before it saved.
    void SetUp() override {
        ScreensTest::SetUp();
        DataStore::shutdown();
        DataStore::wipeout();
        DataStore::initializeDataStore();
    }
    void TearDown() override {
        // No decode may report into the next test.
        RunLoop::main().runUntil([] { return PhotoDetailViewController::decodesInFlight() == 0; }, 20);
        // Comes after the wait above, so that no decode is still running when the store goes away.
        DataStore::shutdown();
        ScreensTest::TearDown();
    }

    // Makes an 8 x 6 picture of one grey shade and saves it under the given name. Tests recognise
    // it later by its width of 8. The check inside is not fatal because googletest allows fatal
    // ones only in functions that return void.
    std::shared_ptr<EntryImageReference> savedImage(const std::string& name, std::uint8_t shade) {
        auto reference = DataStore::defaultStore()->createObjectOfClass<EntryImageReference>();
        reference->setFileName(name);
        EXPECT_TRUE(reference->saveImage(ui::Image::filled(8, 6, shade, shade, shade)));
        return reference;
    }

    // A stored feed "Album" of `count` photos; `withImages` gives each a saved large image.
    std::shared_ptr<Feed> album(int count, bool withImages = false) {
        auto store = DataStore::defaultStore();
        auto feed = store->createObjectOfClass<Feed>();
        // The key and the address below are the same two values that showGrid passes to the grid;
        // keep them equal, or the grid will not find the stored feed.
        feed->setKey("Album");
        feed->setUrl("http://127.0.0.1:1/album.xml");
        for (int i = 0; i < count; ++i) {
            auto entry = store->createObjectOfClass<Entry>();
            // Orders run from 0 without gaps, so an entry's order is also its button index in the
            // grid and its page index in the viewer.
            entry->setOrder(i);
            entry->setTitle("Photo " + std::to_string(i));
            // Holds markup on purpose: the viewer's caption is expected as plain text, so this one
            // must come out as Caption 0 for the first photo.
            entry->setMediaSummary("<b>Caption</b> " + std::to_string(i));
            if (withImages) entry->setFullSizedImage(savedImage("full" + std::to_string(i) + ".jpg", 200));
            feed->addEntriesObject(entry);
        }
        EXPECT_TRUE(store->save());
        return feed;
    }

    // Opens the grid the way the app would: into a navigation controller, view loaded, then about
    // to appear. Call album first if the grid should find a stored feed; without it the grid
    // behaves as on a first launch.
    std::shared_ptr<RecordingGrid> showGrid() {
        grid = std::make_shared<RecordingGrid>("http://127.0.0.1:1/album.xml", "Album");
        nav = std::make_shared<ui::NavigationController>(grid);
        nav->view();
        grid->view();
        grid->viewWillAppear(false);
        return grid;
    }

    // The selection is set before the view loads, so that the first layout and the first requests
    // start from that photo and not from photo 0.
    std::shared_ptr<RecordingViewer> showViewer(const std::shared_ptr<Feed>& feed, int selected) {
        viewer = std::make_shared<RecordingViewer>(feed);
        viewer->setSelectedIndex(selected);
        nav = std::make_shared<ui::NavigationController>(viewer);
        nav->view();
        viewer->view();
        viewer->viewWillAppear(false);
        viewer->viewDidAppear(false);
        return viewer;
    }

    // Returns the pages that hold a picture at this moment, in rising order, so a test can compare
    // them with a plain list. Decodes finish later than the call that starts them, so let them
    // settle before trusting the answer.
    std::vector<int> pagesWithImages() const {
        std::vector<int> pages;
        for (std::size_t i = 0; i < viewer->photoImageViews().size(); ++i)
            if (viewer->photoImageViews()[i]->photoImageView()->image()) pages.push_back(static_cast<int>(i));
        return pages;
    }
    // Runs the main loop until no decode is left and returns false if the limit of 20 runs out
    // first. The counter is static and so covers all viewers, not just the one on screen.
    bool settle() {
        return RunLoop::main().runUntil([] { return PhotoDetailViewController::decodesInFlight() == 0; }, 20);
    }

    std::shared_ptr<RecordingGrid> grid;
    std::shared_ptr<RecordingViewer> viewer;
    std::shared_ptr<ui::NavigationController> nav;
};

} // namespace

// ---- Grid ---------------------------------------------------------------------------------------

TEST(ThumbnailGridLayoutTest, ColumnsRowsAndContentHeight) {
    // Orientation 1 gives four columns, 3 and 4 give six. Rows round up: 9 photos need 3 rows of
    // four or 2 rows of six. The height does not fall below 440, even for no photos, and grows
    // once the rows need more, as with 21 photos in 6 rows at 516.
    struct Case {
        std::size_t count;
        int orientation, columns, rows;
        double height;
    } cases[] = {{0, 1, 4, 0, 440}, {9, 1, 4, 3, 440}, {9, 3, 6, 2, 440}, {9, 4, 6, 2, 440}, {21, 1, 4, 6, 516}};
    for (const auto& c : cases) {
        const auto layout = ThumbnailGridLayout::forCount(c.count, c.orientation);
        EXPECT_EQ(layout.columns, c.columns) << c.count << "/" << c.orientation;
        EXPECT_EQ(layout.rows, c.rows) << c.count << "/" << c.orientation;
        EXPECT_DOUBLE_EQ(layout.contentHeight, c.height) << c.count << "/" << c.orientation;
    }
    // With six columns, index 7 is in row 1, column 1. Each step is 78, a button of 70 and a gap
    // of 8, after a margin of 8, so both coordinates are 86.
    EXPECT_EQ(ThumbnailGridLayout::forCount(9, 3).frameForIndex(7), ui::Rect(8 + 78, 8 + 78, 70, 70));
}

TEST_F(PhotoAlbumTest, CachedFeedShowsAtOnceAndAFetchStartsAnyway) {
    album(9);
    showGrid();
    EXPECT_TRUE(grid->feedIsLoaded());
    // A stored feed does not replace the fetch: the buttons are there at once, and one request
    // still goes out to refresh them.
    EXPECT_EQ(grid->feedRequests, 1);
    ASSERT_TRUE(grid->loadingIndicatorView());
    EXPECT_TRUE(grid->loadingIndicatorView()->isAnimating());
    ASSERT_EQ(grid->imageButtons().size(), 9u);
    // Four columns put index 5 in row 1, column 1. After the rotation below there are six, and
    // index 7 takes that same place.
    EXPECT_EQ(grid->imageButtons()[5]->frame(), ui::Rect(8 + 78, 8 + 78, 70, 70));
    EXPECT_EQ(grid->photosScrollView()->contentSize().height, 440);
    // No thumbnail is saved: every button asks for one.
    EXPECT_EQ(grid->thumbnailRequests, (std::vector<long long>{0, 1, 2, 3, 4, 5, 6, 7, 8}));

    // Turning the screen lays the grid out again from the same feed, so the number of buttons must
    // stay at nine. It also hides the navigation bar.
    grid->rotateToInterfaceOrientation(3);
    ASSERT_EQ(grid->imageButtons().size(), 9u);
    EXPECT_EQ(grid->imageButtons()[7]->frame(), ui::Rect(8 + 78, 8 + 78, 70, 70));
    EXPECT_TRUE(nav->isNavigationBarHidden());
}

TEST_F(PhotoAlbumTest, AFetchedFeedFillsTheGridOfAFirstLaunch) {
    showGrid(); // nothing stored yet
    EXPECT_FALSE(grid->feedIsLoaded());
    EXPECT_TRUE(grid->imageButtons().empty());
    // The album is stored only now, after the grid has looked for it, so the buttons can come from
    // nothing but this notice. The service argument may be null.
    grid->feedServiceDidFetchFeed(nullptr, album(6));
    EXPECT_TRUE(grid->feedIsLoaded());
    // The indicator is removed when the fetch ends, not just stopped, so the getter returns null.
    EXPECT_FALSE(grid->loadingIndicatorView());
    ASSERT_EQ(grid->imageButtons().size(), 6u);
    EXPECT_EQ(grid->imageButtons()[5]->superview(), grid->photosScrollView());
}

TEST_F(PhotoAlbumTest, AnEmptyFeedGivesNoButtons) {
    album(0);
    showGrid();
    EXPECT_TRUE(grid->imageButtons().empty());
    // An empty grid keeps the minimum height instead of shrinking to nothing.
    EXPECT_EQ(grid->photosScrollView()->contentSize().height, 440);
}

TEST_F(PhotoAlbumTest, AThumbnailArrivingAfterARotationReachesTheRebuiltButton) {
    auto feed = album(9);
    showGrid();
    // Held on purpose: while this pointer lives, the old button's address cannot be reused, so the
    // comparison with the rebuilt one is reliable.
    auto before = grid->buttonForOrder(4);
    grid->rotateToInterfaceOrientation(3);
    // Looked up again by order, because a rotation throws the buttons away. The same lookup has to
    // be used when a thumbnail arrives, or the picture would go to a button that is no longer
    // shown.
    auto rebuilt = grid->buttonForOrder(4);
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, before);
    EXPECT_EQ(rebuilt->superview(), grid->photosScrollView());

    auto entry = feed->entriesInOriginalOrder()[4];
    // The picture is stored with the entry before the notice is sent, since the notice carries
    // only the entry and the grid reads the thumbnail from there.
    entry->setThumbnailImage(savedImage("thumb4.jpg", 90));
    grid->feedServiceDidFinishFetchingThumbnailForEntry(nullptr, entry);
    auto image = rebuilt->backgroundImageForState(ui::kControlStateNormal);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixelWidth(), 8);
    // The old button may still have some background of its own, so the test rules out only the new
    // picture, known by its width of 8.
    EXPECT_FALSE(before->backgroundImageForState(ui::kControlStateNormal) &&
                 before->backgroundImageForState(ui::kControlStateNormal)->pixelWidth() == 8);
}

TEST_F(PhotoAlbumTest, AFailedThumbnailChangesNothing) {
    auto feed = album(3);
    showGrid();
    // Keeps the image objects themselves. The comparison at the end is by pointer, so even an
    // equal picture set anew would be noticed.
    std::vector<std::shared_ptr<ui::Image>> images;
    for (auto& b : grid->imageButtons()) images.push_back(b->backgroundImageForState(ui::kControlStateNormal));
    // A null entry is how a failed fetch is reported here; the grid must accept it without
    // touching any button.
    grid->feedServiceDidFinishFetchingThumbnailForEntry(nullptr, nullptr);
    // An entry that still has no saved thumbnail.
    grid->feedServiceDidFinishFetchingThumbnailForEntry(nullptr, feed->entriesInOriginalOrder()[1]);
    for (std::size_t i = 0; i < images.size(); ++i)
        EXPECT_EQ(grid->imageButtons()[i]->backgroundImageForState(ui::kControlStateNormal), images[i]);
}

TEST_F(PhotoAlbumTest, PullingWhileLoadingStartsNothingAndAFailureKeepsTheGrid) {
    album(5);
    showGrid();
    // Sent by hand because the recorded request starts nothing, so the grid would not hear that
    // loading began.
    grid->feedServiceDidStartFetchingFeedForUrl(nullptr, "http://127.0.0.1:1/album.xml");
    ASSERT_TRUE(grid->isLoading());
    grid->photosScrollView()->drag(ui::Point{0, -80});
    // Still the one request made when the grid appeared. The inset of 0 on the next line shows
    // that the refresh header was not opened either.
    EXPECT_EQ(grid->feedRequests, 1);
    EXPECT_EQ(grid->photosScrollView()->contentInset().top, 0);

    // A failed fetch ends the loading state but must leave the five buttons from the stored feed
    // alone.
    grid->feedServiceDidFailFetchingFeedWithError(nullptr, foundation::Error("HTTPRequestErrorDomain", 2));
    EXPECT_FALSE(grid->isLoading());
    EXPECT_FALSE(grid->loadingIndicatorView());
    EXPECT_EQ(grid->imageButtons().size(), 5u);

    // The very same pull now counts, as loading is over. This shows that it was the loading state,
    // not the distance, that blocked the first one.
    grid->photosScrollView()->drag(ui::Point{0, -80});
    EXPECT_EQ(grid->feedRequests, 2);
    // The inset holds the header open while the new fetch runs; without it the list would slide
    // back over the status text.
    EXPECT_EQ(grid->photosScrollView()->contentInset().top, 60);
    EXPECT_EQ(grid->refreshHeaderView()->currentStatus(), kRefreshStatusLoading);
}

TEST_F(PhotoAlbumTest, WithoutNetworkPullingSaysSoAndFetchesNothing) {
    album(2);
    showGrid();
    // Ends the first fetch, so that the missing second request can be put down to the lost network
    // and not to a fetch still under way.
    grid->feedServiceDidFailFetchingFeedWithError(nullptr, foundation::Error("HTTPRequestErrorDomain", 2));
    setNetwork(false, false);
    grid->photosScrollView()->drag(ui::Point{0, -80});
    EXPECT_EQ(grid->feedRequests, 1);
    EXPECT_EQ(grid->refreshHeaderView()->currentStatus(), kRefreshStatusNoNetwork);
}

TEST_F(PhotoAlbumTest, TappingAThumbnailOpensTheViewerAtIt) {
    album(4);
    showGrid();
    grid->imageButtons()[2]->tap();
    // The cast gives null if the tap pushed nothing, because the grid itself would still be on
    // top.
    auto detail = std::dynamic_pointer_cast<PhotoDetailViewController>(nav->topViewController());
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->selectedIndex(), 2);
    EXPECT_TRUE(detail->hidesBottomBarWhenPushed());
}

TEST(PhotoThumbnailFactoryTest, KeepsTheURLAndTheTitleAsKey) {
    // Needs no store or network, because the view is never loaded and a grid does not look for its
    // feed before that. For the same reason the feed still counts as not loaded at the end.
    auto screen = PhotoThumbnailController::initWithFeedURL("http://example.invalid/a.xml", "Pictures");
    EXPECT_EQ(screen->title(), "Pictures");
    EXPECT_EQ(screen->feedKey(), "Pictures");
    EXPECT_EQ(screen->photoFeedURLString(), "http://example.invalid/a.xml");
    EXPECT_FALSE(screen->feedIsLoaded());
}

// ---- Viewer -------------------------------------------------------------------------------------

TEST_F(PhotoAlbumTest, OpenedAtTheLastPhotoTheViewerAsksForItFirstThenWraps) {
    auto feed = album(5);
    showViewer(feed, 4);
    // Requests begin at the selected photo so that the visible page is served first, then go on
    // past the end: 4, then (4 + 1) % 5 = 0, and so on up to 3.
    EXPECT_EQ(viewer->imageRequests, (std::vector<long long>{4, 0, 1, 2, 3}));
    // A page takes 330 points, the 320 of the screen and a gap of 10, so page 4 starts at 1320.
    EXPECT_EQ(viewer->scrollView()->contentOffset().x, 4 * 330);
    // Nothing is downloaded yet: every page keeps its spinner.
    EXPECT_TRUE(viewer->photoImageViews()[4]->activityView()->isAnimating());
    // The stored summary has bold tags around the first word; the label must show the text without
    // them.
    EXPECT_EQ(viewer->photoImageViews()[0]->captionView()->descriptionLabel()->text(), "Caption 0");
}

TEST_F(PhotoAlbumTest, SavedImagesNeedNoRequestAndShowOnTheirPage) {
    auto feed = album(3, true);
    showViewer(feed, 1);
    EXPECT_TRUE(viewer->imageRequests.empty());
    // The pictures are saved but still have to be decoded, and that ends later, on the main loop.
    // Checking the pages before this point would depend on timing.
    ASSERT_TRUE(settle());
    // With three photos and the middle one selected, both others are neighbours, so all pages hold
    // a picture.
    EXPECT_EQ(pagesWithImages(), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(viewer->photoImageViews()[1]->activityView()->isAnimating());
    EXPECT_TRUE(viewer->photoImageViews()[1]->imageStatusLabel()->isHidden());
}

TEST_F(PhotoAlbumTest, SettledOnPageFiveOnlyItAndItsNeighboursHoldImages) {
    auto feed = album(10, true);
    showViewer(feed, 0);
    ASSERT_TRUE(settle());
    // Page 0 has no page before it, so only two pages are filled although every photo has a saved
    // image.
    EXPECT_EQ(pagesWithImages(), (std::vector<int>{0, 1}));
    const double width = viewer->scrollView()->frame().width();
    // Moves the content to page 5, which is 5 * 330 = 1650. The end of the scroll is then reported
    // by hand, and that report is what makes the viewer work out the new page.
    viewer->scrollView()->setContentOffset(ui::Point{5 * width, 0});
    viewer->scrollViewDidEndDecelerating(*viewer->scrollView());
    EXPECT_EQ(viewer->selectedIndex(), 5);
    ASSERT_TRUE(settle());
    // Pages 0 and 1 have given up their pictures again. This keeps the number of decoded images in
    // memory at three at most, however long the album is.
    EXPECT_EQ(pagesWithImages(), (std::vector<int>{4, 5, 6}));
}

TEST_F(PhotoAlbumTest, ALargeImageArrivingShowsOnItsPageOrTheMissingText) {
    auto feed = album(3);
    showViewer(feed, 0);
    // Taken from the viewer's own feed, so the pictures are set on the very entries that the
    // viewer reads.
    auto entries = viewer->photoFeed()->entriesInOriginalOrder();
    entries[0]->setFullSizedImage(savedImage("late0.jpg", 40));
    // The notice makes the viewer look for the entry's saved image and decode it, so the picture
    // is on the page only after settling.
    viewer->feedServiceDidFetchFullSizedImageForEntry(nullptr, entries[0]);
    ASSERT_TRUE(settle());
    EXPECT_EQ(pagesWithImages(), (std::vector<int>{0}));
    // A finished download that saved nothing.
    viewer->feedServiceDidFetchFullSizedImageForEntry(nullptr, entries[1]);
    // The entry has no image even though its download is reported as finished. Nothing more will
    // come, so the page must show the text and stop its spinner instead of waiting on.
    EXPECT_EQ(viewer->photoImageViews()[1]->imageStatusLabel()->text(), kNoFullSizedImageText);
    EXPECT_FALSE(viewer->photoImageViews()[1]->activityView()->isAnimating());
}

TEST_F(PhotoAlbumTest, ADecodeForAReleasedPageIsDropped) {
    auto feed = album(6, true);
    showViewer(feed, 0);
    // Moved on before the decodes report: pages 0 and 1 must not get their images back.
    viewer->setSelectedIndex(4);
    // Called straight after the selection changes, with no settling in between, so the decodes
    // begun for page 0 and its neighbour may still be running when their pages are released.
    viewer->presentImageViews();
    ASSERT_TRUE(settle());
    // Page 4 of six has a neighbour on both sides. A decode that reports late has to check that
    // its page is still wanted, or 0 and 1 would show up in this list.
    EXPECT_EQ(pagesWithImages(), (std::vector<int>{3, 4, 5}));
}

TEST_F(PhotoAlbumTest, RotatingReLaysThePagesAndKeepsTheCurrentOneInView) {
    auto feed = album(4);
    showViewer(feed, 2);
    // The system gives the turned screen its new size before it says the rotation is done.
    viewer->view()->setFrame(ui::Rect(0, 0, 480, 300));
    ASSERT_TRUE(viewer->rotateToInterfaceOrientation(3));
    // The gap of 10 is added to the new width as well: 480 + 10 = 490.
    EXPECT_EQ(viewer->scrollView()->frame().width(), 490);
    // The offset must be worked out again from the page number. Left at the old 2 * 330 = 660, it
    // would lie between two pages of the new width.
    EXPECT_EQ(viewer->scrollView()->contentOffset().x, 2 * 490);
    EXPECT_EQ(viewer->scrollView()->contentSize(), (ui::Size{4 * 490, 300}));
    // Pages start 490 apart but are 480 wide, so the gap lies between them and is not part of a
    // picture.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(viewer->photoImageViews()[i]->frame(), ui::Rect(i * 490, 0, 480, 300)) << i;
}

TEST_F(PhotoAlbumTest, ATapTogglesEveryCaptionAndTheBar) {
    auto feed = album(2);
    showViewer(feed, 0);
    // A tap on one page must reach the others too; otherwise captions would come and go while
    // swiping.
    viewer->photoImageViews()[0]->imageButton()->tap();
    for (auto& page : viewer->photoImageViews()) EXPECT_FALSE(page->isCaptionVisble());
    EXPECT_TRUE(viewer->isNavigationBarHidden());
    // Tapped on the other page this time, which shows that the pages share one state: it brings
    // everything back instead of hiding it a second time.
    viewer->photoImageViews()[1]->imageButton()->tap();
    for (auto& page : viewer->photoImageViews()) EXPECT_TRUE(page->isCaptionVisble());
    EXPECT_FALSE(viewer->isNavigationBarHidden());
}

TEST(PhotoDetailPagingTest, PageForOffsetIsTheNearestPage) {
    // The page changes at the half-way point, and the half itself belongs to the next page: with a
    // width of 330, 164 is page 0 and 165 is page 1; 494 is page 1 and 495 is page 2. An offset
    // before the start, such as -10, counts as page 0.
    struct Case {
        double offset;
        int page;
    } cases[] = {{0, 0}, {-10, 0}, {164, 0}, {165, 1}, {330, 1}, {494, 1}, {495, 2}, {1650, 5}};
    for (const auto& c : cases) EXPECT_EQ(PhotoDetailViewController::pageForOffset(c.offset, 330), c.page) << c.offset;
}

// ---- Resizing -----------------------------------------------------------------------------------

TEST(ImageResizeTest, AspectFillAndFitScaleTable) {
    // Fill scales by the larger ratio of the two sides, fit by the smaller. For 100 x 300 into 60
    // x 60 the ratios are 0.6 and 0.2, so fill gives 60 x 180 and fit gives 20 x 60. Fill does not
    // crop: the result may be larger than the bounds.
    struct Case {
        int w, h;
        ui::ContentMode mode;
        double bw, bh;
        int outW, outH;
    } cases[] = {
        {200, 100, ui::ContentMode::ScaleAspectFill, 100, 100, 200, 100},
        {200, 100, ui::ContentMode::ScaleAspectFit, 100, 100, 100, 50},
        {100, 300, ui::ContentMode::ScaleAspectFill, 60, 60, 60, 180},
        {100, 300, ui::ContentMode::ScaleAspectFit, 60, 60, 20, 60},
    };
    for (const auto& c : cases) {
        auto image = ui::Image::filled(c.w, c.h, 10, 20, 30);
        auto out = Resize::resizedImageWithContentMode(*image, c.mode, ui::Size{c.bw, c.bh}, 1);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->pixelWidth(), c.outW);
        EXPECT_EQ(out->pixelHeight(), c.outH);
    }
    try {
        Resize::resizedImageWithContentMode(*ui::Image::filled(2, 2, 0, 0, 0), ui::ContentMode::ScaleToFill,
                                            ui::Size{1, 1}, 1);
        // Reached only when nothing was thrown. By default googletest records the failure and
        // returns, so the handler below does not catch it.
        FAIL() << "mode 0 accepted";
    } catch (const foundation::Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        // The message carries the numeric value of the mode, and ScaleToFill is 0.
        EXPECT_EQ(e.reason(), "Unsupported content mode: 0");
    }
}

TEST(ImageResizeTest, ResizeImageOnlyShrinksLargePictures) {
    auto large = ui::Image::filled(1920, 1280, 1, 2, 3);
    auto out = PhotoDetailViewController::resizeImage(large);
    ASSERT_TRUE(out);
    // Both sides are halved, 1920 x 1280 to 960 x 640, so the proportions stay the same.
    EXPECT_EQ(out->pixelWidth(), 960);
    EXPECT_EQ(out->pixelHeight(), 640);
    auto small = ui::Image::filled(960, 640, 1, 2, 3);
    // Compared by pointer: a picture that is already small enough is handed back as it is, without
    // a copy. The next line shows that null gives null.
    EXPECT_EQ(PhotoDetailViewController::resizeImage(small), small);
    EXPECT_FALSE(PhotoDetailViewController::resizeImage(nullptr));
}

TEST(ImageResizeTest, EveryOrientationIsDrawnUpright) {
    // 2 x 3 stored pixels, each its own colour.
    std::vector<std::uint8_t> rgba;
    // The red values run 10, 50, 90 and so on up to 210, which fits in a byte and tells the six
    // pixels apart, so a wrong turn or mirroring shows up in the comparison.
    for (int i = 0; i < 6; ++i) rgba.insert(rgba.end(), {static_cast<std::uint8_t>(40 * i + 10), 0, 0, 255});
    // Goes through the values 0 to 7 of the orientation type.
    for (int o = 0; o < 8; ++o) {
        auto image = std::make_shared<ui::Image>(2, 3, rgba, static_cast<ui::ImageOrientation>(o));
        auto upright = image->upright();
        // Drawn at the image's own size, so nothing is scaled and the pixels can be compared
        // exactly with those of upright.
        auto out = Resize::resizedImage(*image, image->size(), 0);
        ASSERT_TRUE(out) << o;
        // The stored picture is 2 x 3, so a turn by a quarter must swap the sides. The sizes are
        // checked first, because comparing pixels means little if they differ.
        ASSERT_EQ(out->pixelWidth(), upright->pixelWidth()) << o;
        ASSERT_EQ(out->pixelHeight(), upright->pixelHeight()) << o;
        EXPECT_EQ(out->pixels(), upright->pixels()) << "orientation " << o;
    }
}

TEST(ImageResizeTest, CroppedImageIsThePartInside) {
    auto image = ui::Image::filled(4, 4, 9, 9, 9);
    // The part starts at 1,1 and reaches down to the lower edge, 1 + 3 = 4. Its sides differ, so a
    // mix-up of width and height would be noticed. The picture has one colour, so the test covers
    // the size of the part, not its position.
    auto part = Resize::croppedImage(*image, ui::Rect(1, 1, 2, 3));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->pixelWidth(), 2);
    EXPECT_EQ(part->pixelHeight(), 3);
}
