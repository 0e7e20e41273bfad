/*
 * Shows a feed as a table of rows and decides what a tap on one leads to: media played in place,
 * the in-app browser, a nested list for a linked feed, or an entry screen. Rows come from the
 * feed's original order, and the data source reaches the feed through a weak reference to the
 * controller. A tap stores its row in currentRow_, which the link handlers then read to find the
 * entry again. Entry screens and the browser come from a shared routes object that has to be
 * installed beforehand, while nested lists are created here. Feed callbacks let the base class act
 * first and then reload the table.
 */
#include "src/screens/FeedTableViewController.h"

#include "platform/foundation/Log.h"
#include "platform/ui/Image.h"
#include "src/core/GlobalVariables.h"
#include "src/net/Reachability.h"
#include "src/screens/NavigationBarBackground.h"

#include <algorithm>
#include <mutex>

namespace quillan::screens {

namespace {

// Guards gRoutes, which is read and replaced under this lock.
std::mutex gRoutesMutex;
std::shared_ptr<FeedListRoutes> gRoutes;
std::string gWatchPageMarker = "youtube.com/watch";

// Turns three 0 to 255 settings into a colour with full opacity, so 51 becomes 0.2 and 255 becomes
// 1.0. Without a configuration dictionary it gives nullopt, and the cell is created with no colour
// of ours.
std::optional<ui::Color> configuredColour(const char* red, const char* green, const char* blue) {
    if (!core::GlobalVariables::valueForKeyPath("configuration").isDictionary()) return std::nullopt;
    auto component = [](const char* key) {
        return static_cast<float>(core::GlobalVariables::floatForKeyPath(std::string("configuration.") + key) / 255.0);
    };
    return ui::Color::rgb(component(red), component(green), component(blue), 1.0f);
}

// Case-sensitive substring test in which missing text counts as no match. "application/rss+xml"
// therefore passes for "application/rss".
bool contains(const std::optional<std::string>& text, const char* part) {
    return text && text->find(part) != std::string::npos;
}

} // namespace

// ---- data source

FeedDataSource::FeedDataSource(std::weak_ptr<FeedTableViewController> controller) : controller_(std::move(controller)) {}

// Gives zero rows when the controller is gone or has no feed yet, so the table can be asked at any
// time.
int FeedDataSource::tableViewNumberOfRowsInSection(ui::TableView&, int) {
    auto controller = tableViewController();
    auto feed = controller ? controller->feed() : nullptr;
    return feed ? static_cast<int>(feed->entries().size()) : 0;
}

std::shared_ptr<ui::TableViewCell> FeedDataSource::tableViewCellForRowAtIndexPath(ui::TableView& table,
                                                                                  const ui::IndexPath& indexPath) {
    auto cell = std::dynamic_pointer_cast<VarietyTableCell>(
        table.dequeueReusableCellWithIdentifier(FeedTableViewController::kCellIdentifier));
    // Colours are read from the configuration when a cell is made; a reused cell is not given them
    // again here.
    if (!cell)
        cell = VarietyTableCell::create(ui::TableViewCellStyle::Default,
                                        configuredColour("row_title_red", "row_title_green", "row_title_blue"),
                                        configuredColour("row_desc_red", "row_desc_green", "row_desc_blue"),
                                        FeedTableViewController::kCellIdentifier);
    auto controller = tableViewController();
    auto feed = controller ? controller->feed() : nullptr;
    if (!feed) return cell;
    auto entries = feed->entriesInOriginalOrder();
    // The row count came from entries() but this index goes into the original-order list, so it is
    // checked against that list before use.
    if (indexPath.row < 0 || indexPath.row >= static_cast<int>(entries.size())) return cell;
    auto entry = entries[indexPath.row];
    // Thumbnails are requested lazily, when a row is first drawn without its picture.
    // feedServiceDidFinishFetchingThumbnailForEntry later reloads the row to show the result.
    if (entry->thumbnailURL() && !entry->thumbnailImage()) {
        if (auto service = controller->theFeedService()) service->fetchThumbnailForEntry(entry);
    }
    cell->setupCellWithEntry(entry, table.isEditing());
    return cell;
}

// ---- routes

void FeedTableViewController::setRoutes(std::shared_ptr<FeedListRoutes> routes) {
    std::lock_guard lock(gRoutesMutex);
    gRoutes = std::move(routes);
}

// Hands out a shared pointer copied under the lock, so a caller's routes object stays alive even
// if setRoutes replaces it meanwhile.
std::shared_ptr<FeedListRoutes> FeedTableViewController::routes() {
    std::lock_guard lock(gRoutesMutex);
    return gRoutes;
}

void FeedTableViewController::setWatchPageMarker(std::string marker) { gWatchPageMarker = std::move(marker); }
const std::string& FeedTableViewController::watchPageMarker() { return gWatchPageMarker; }

// ---- the list

std::shared_ptr<FeedTableViewController> FeedTableViewController::create(const std::string& url,
                                                                         const std::string& title) {
    return std::make_shared<FeedTableViewController>(url, title);
}

FeedTableViewController::FeedTableViewController(const std::string& url, const std::string& title)
    : FeedViewController(url, title) {}

FeedTableViewController::~FeedTableViewController() = default;

// Needs the controller to be owned by a shared_ptr already, so it cannot be called from the
// constructor; viewDidLoad is its first use here.
std::shared_ptr<FeedTableViewController> FeedTableViewController::listSelf() {
    return std::dynamic_pointer_cast<FeedTableViewController>(shared_from_this());
}

// Rows index the original order, as in the data source. No feed, a negative row or one past the
// end gives null, so callers can pass currentRow_ while it is still -1.
std::shared_ptr<content::Entry> FeedTableViewController::entryAt(int row) const {
    auto current = feed();
    if (!current || row < 0) return nullptr;
    auto entries = current->entriesInOriginalOrder();
    return row < static_cast<int>(entries.size()) ? entries[row] : nullptr;
}

void FeedTableViewController::viewDidLoad() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect(), ui::TableViewStyle::Plain);
    // The data source holds the controller weakly, so the controller owning it and the table
    // creates no ownership cycle.
    dataSource_ = std::make_shared<FeedDataSource>(listSelf());
    tableView_->setDataSource(dataSource_);
    tableView_->setRowHeight(kRowHeight);
    tableView_->setDelegate(std::weak_ptr<ui::TableViewDelegate>(listSelf()));
    setInternalScrollView(tableView_);
    view()->addSubview(tableView_);

    // With -1, entryAt finds nothing, so webLinkPressed and feedPressed do nothing until a row has
    // been chosen.
    currentRow_ = -1;
    youtubeAtRoot_ = false;
    feedAtRoot_ = false;

    // Built here but not added to this view: it is handed to the entry screen when one is opened.
    // Being momentary, neither arrow stays selected after a press.
    changePageButton_ = std::make_shared<ui::SegmentedControl>();
    changePageButton_->insertSegmentWithImage(ui::Image::imageNamed("up.png"), 0);
    changePageButton_->insertSegmentWithImage(ui::Image::imageNamed("down.png"), 1);
    changePageButton_->setSegmentedControlStyle(ui::SegmentedControlStyle::Bar);
    changePageButton_->setMomentary(true);
    changePageButton_->setFrame(ui::Rect(110, 7, 100, 30));

    // Its hidden state doubles as a flag: pushDescriptionViewWithIndexPath tells the entry screen
    // about the player when this view is visible. It is added after the table so that it lies on
    // top of it.
    mediaPlayerView_ = std::make_shared<ui::View>();
    mediaPlayerView_->setHidden(true);
    setAudioView(mediaPlayerView_);
    view()->addSubview(mediaPlayerView_);

    // The base runs last, once the table and the audio view exist and have been handed to it.
    FeedViewController::viewDidLoad();
}

void FeedTableViewController::viewWillAppear(bool animated) {
    FeedViewController::viewWillAppear(animated);
    tableView_->reloadData();
}

// After this tableView_ is null, which is why resize and the feed callbacks test it before
// touching the table. The next viewDidLoad builds both views again.
void FeedTableViewController::viewDidUnload() {
    FeedViewController::viewDidUnload();
    tableView_.reset();
    mediaPlayerView_.reset();
}

void FeedTableViewController::didReceiveMemoryWarning() {
    FeedViewController::didReceiveMemoryWarning();
    QLOG(this, "MEMORY WARNING IN TABLE VIEWCONTROLLER");
}

void FeedTableViewController::willAnimateRotationToInterfaceOrientation(int, double) { resize(); }

// The flag is changed before the layout, so code reached from resize already sees that the ad has
// arrived.
void FeedTableViewController::adReceivedCallback() {
    setBeforeAdLoaded(false);
    resize();
}

// Picks the table height: 367 upright, 318 upright with a loaded banner (49 less), 251 in
// landscape whether or not an ad is loaded. The null test on the table also covers
// mediaPlayerView_, since the two are created and dropped together.
void FeedTableViewController::resize() {
    if (!tableView_) return;
    bool landscape = isLandscape();
    double height = 367;
    if (landscape)
        height = 251;
    else if (adSlotConfigured() && adManager() && adManager()->adLoaded())
        height = 318;
    // The width the screen takes in this orientation (the base sets the view's frame after).
    double width = landscape ? 480 : 320;
    // The player strip covers the bottom 18 points of the table rather than shortening it. At a
    // height of 367 it starts at 349.
    mediaPlayerView_->setFrame(ui::Rect(0, height - 18, width, 18));
    tableView_->setFrame(ui::Rect(0, 0, width, height));
    tableView_->reloadData();
    FeedViewController::resize();
}

// A row with a media link plays it and stays on the list; other rows go on to
// pushDescriptionViewWithIndexPath. The accessory button skips the media test, so it is the way to
// open the page of a playable entry.
void FeedTableViewController::tableViewDidSelectRowAtIndexPath(ui::TableView& table, const ui::IndexPath& indexPath) {
    table.deselectRowAtIndexPath(indexPath, true);
    currentRow_ = indexPath.row;
    auto entry = entryAt(indexPath.row);
    if (!entry) {
        table.deselectRowAtIndexPath(indexPath, false);
        return;
    }
    if (auto media = entry->getMediaLink()) {
        if (media->isAudio())
            playAudioWithLink(*media);
        else
            playVideoWithLink(*media);
        // Redraws the tapped row through the data source once playback has been requested.
        table.reloadRowsAtIndexPaths({indexPath}, ui::TableViewRowAnimation::None);
        return;
    }
    pushDescriptionViewWithIndexPath(indexPath);
}

void FeedTableViewController::tableViewAccessoryButtonTappedForRowWithIndexPath(ui::TableView&,
                                                                                const ui::IndexPath& indexPath) {
    pushDescriptionViewWithIndexPath(indexPath);
}

void FeedTableViewController::pushDescriptionViewWithIndexPath(const ui::IndexPath& indexPath) {
    // Must be set before the handlers below run, because webLinkPressed, feedPressed and
    // gotoWebpageView take no row and look it up here.
    currentRow_ = indexPath.row;
    auto entry = entryAt(indexPath.row);
    if (!entry) return;
    auto links = entry->linksInOriginalOrder();
    if (!links.empty()) {
        // The first link alone decides the route. Its address is tested before its type, so a
        // watch page wins even if the link is also typed as a feed.
        const auto& first = links.front();
        auto type = first->type();
        if (contains(first->href(), watchPageMarker().c_str())) {
            youtubeAtRoot_ = true;
            webLinkPressed();
        } else if (contains(type, "application/rss") || contains(type, "application/rdf") ||
                   contains(type, "application/atom")) {
            feedAtRoot_ = true;
            feedPressed();
        }
    }
    // The flags record that a link route was chosen, not that it succeeded. With no internet a
    // watch link opens nothing, and no entry screen takes its place.
    if (!youtubeAtRoot_ && !feedAtRoot_) {
        QLOG(this, "entries for feed controller %s", feedKey().c_str());
        auto router = routes();
        auto navigation = navigationController();
        auto screen = router ? router->entryScreen(feed(), indexPath.row,
                                                   mediaPlayerView_ && !mediaPlayerView_->isHidden(), changePageButton_,
                                                   module_)
                             : nullptr;
        if (screen && navigation)
            navigation->pushViewController(screen, true);
        else if (!router)
            QLOG(this, "no entry screen to open row %d", indexPath.row);
    }
    // Cleared on the way out so that this row's route does not block the entry screen for the next
    // one.
    youtubeAtRoot_ = false;
    feedAtRoot_ = false;
}

// Opens the current row's first link in the browser, and quietly does nothing without an entry, a
// connection or a link. A link with no address is passed on as an empty string.
void FeedTableViewController::webLinkPressed() {
    auto entry = entryAt(currentRow_);
    if (!entry || !net::NetworkCheck::hasInternet()) return;
    auto links = entry->linksInOriginalOrder();
    if (links.empty()) return;
    gotoWebpageView(links.front()->href().value_or(""));
}

void FeedTableViewController::feedPressed() {
    auto entry = entryAt(currentRow_);
    if (!entry || !net::NetworkCheck::hasInternet()) return;
    auto links = entry->linksInOriginalOrder();
    if (links.empty()) return;
    gotoRootView(links.front()->href().value_or(""));
}

void FeedTableViewController::gotoWebpageView(const std::string& url) {
    auto router = routes();
    if (!router) {
        QLOG(this, "no in-app browser to open %s", url.c_str());
        return;
    }
    WebpageRoute route;
    route.feed = feed();
    route.storyIndex = currentRow_;
    route.entryURL = url;
    auto entry = entryAt(currentRow_);
    // The title is passed along only when the entry has one and the display setting is on;
    // otherwise route.title keeps its default.
    if (entry && entry->title() && core::GlobalVariables::boolForKeyPath("display_details_title"))
        route.title = entry->title();
    auto browser = router->webpageScreen(route);
    auto navigation = navigationController();
    if (!browser || !navigation) return;
    // The bar is shown and its header background removed before the push, so the browser arrives
    // under a plain, visible bar.
    navigation->setNavigationBarHidden(false);
    UINavigationBarCategory::removeBackgroundWithTag(*navigation->navigationBar(),
                                                     UINavigationBarCategory::kHeaderBackgroundTag);
    navigation->pushViewController(browser, true);
    router->showWebPageView(browser);
}

// Opens a linked feed as another list of this same class. Spaces in the entry's title become
// underscores for the name given to create, so "Top News" becomes "Top_News", and the title on
// screen is then blanked.
void FeedTableViewController::gotoRootView(const std::string& url) {
    auto entry = entryAt(currentRow_);
    std::string title = entry ? entry->title().value_or("") : "";
    std::replace(title.begin(), title.end(), ' ', '_');
    auto list = create(url, title);
    list->setTitle("");
    list->setModule(module_); // the linked feed's entries still belong to this tab's module
    if (auto navigation = navigationController()) navigation->pushViewController(list, true);
}

// The base handles the fetched feed before the reload, so the rows are drawn from the state it
// leaves. The table may not exist when a fetch completes.
void FeedTableViewController::feedServiceDidFetchFeed(const content::FeedServicePtr& service,
                                                      const std::shared_ptr<content::Feed>& fetched) {
    FeedViewController::feedServiceDidFetchFeed(service, fetched);
    if (tableView_) tableView_->reloadData();
}

void FeedTableViewController::feedServiceDidFailFetchingFeedWithError(const content::FeedServicePtr& service,
                                                                      const foundation::Error& error) {
    FeedViewController::feedServiceDidFailFetchingFeedWithError(service, error);
    if (tableView_) tableView_->reloadData();
}

void FeedTableViewController::feedServiceDidFinishFetchingFeed(const content::FeedServicePtr& service) {
    FeedViewController::feedServiceDidFinishFetchingFeed(service);
    if (tableView_) tableView_->reloadData();
}

void FeedTableViewController::feedServiceDidFinishFetchingThumbnailForEntry(
    const content::FeedServicePtr&, const std::shared_ptr<content::Entry>& entry) {
    if (!entry) return; // a failed request names no row
    auto reference = entry->thumbnailImage();
    auto picture = reference ? reference->ImageObject() : nullptr;
    if (picture) {
        ui::Size size = picture->size();
        // Pictures of 25 points or less on either side are left as they are. Others are scaled to
        // fit a square box with their proportions kept: 200 by 100 in a box of 50 gives f = 4 and
        // a result of 50 by 25. Smaller ones are enlarged the same way.
        if (size.width > 25 && size.height > 25) {
            double box = thumbnailBoxForEntry(*entry);
            double f = std::max(size.width / box, size.height / box);
            reference->saveImage(picture->scaledToSize(ui::Size{size.width / f, size.height / f}));
        }
    }
    // The entry's order serves as its row number, since rows follow the original order. The range
    // check drops a late thumbnail whose row the table no longer has.
    auto order = entry->order();
    if (tableView_ && order && *order >= 0 && *order < tableView_->numberOfRowsInSection(0))
        tableView_->reloadRowsAtIndexPaths({ui::IndexPath::indexPathForRow(static_cast<int>(*order), 0)},
                                           ui::TableViewRowAnimation::None);
}

std::vector<std::string> FeedTableViewController::summaryLines() const {
    std::vector<std::string> lines;
    // The remarks go around the rows: the module's mistake first, the banner's line last.
    std::vector<std::string> remarks = remarkLines();
    // remarkLines puts the module problem first under this same condition, so front() exists here
    // and is that problem. Changing the order there would break this split.
    if (!moduleProblem().empty()) {
        lines.push_back(remarks.front());
        remarks.erase(remarks.begin());
    }
    for (auto& line : statusLines()) lines.push_back(std::move(line));
    auto current = feed();
    auto entries = current ? current->entriesInOriginalOrder() : std::vector<std::shared_ptr<content::Entry>>{};
    for (const auto& entry : entries) {
        // A row with a media link plays it when tapped: say which.
        std::string mark;
        if (auto media = entry->getMediaLink()) mark = media->isAudio() ? "[audio] " : "[video] ";
        std::string row = "- " + mark + summaryExcerpt(entry->title().value_or("(untitled)"));
        if (auto updated = entry->updated(); updated && !updated->empty()) row += " | " + *updated;
        lines.push_back(std::move(row));
        auto links = entry->linksInOriginalOrder();
        // Lists the first link, the same one that decides where the row leads.
        if (!links.empty())
            if (auto href = links.front()->href(); href && !href->empty()) lines.push_back("  link: " + *href);
        // A description identical to the title is skipped, so the same text is not printed twice.
        if (auto text = entry->formattedDescription(); text && !text->empty() && text != entry->title())
            lines.push_back("  " + summaryExcerpt(*text));
    }
    // What became of the load is the outcome's to say (loadOutcome).
    if (entries.empty() && loadOutcome().kind == LoadOutcome::Kind::Loaded) lines.push_back("(no entries)");
    for (auto& line : remarks) lines.push_back(std::move(line));
    return lines;
}

// The module problem has to stay first, because summaryLines takes it off the front. The banner
// setting's problem is reported only when there is no ad manager to describe itself.
std::vector<std::string> FeedTableViewController::remarkLines() const {
    std::vector<std::string> lines;
    if (!moduleProblem().empty()) lines.push_back(moduleProblem());
    if (auto banner = adManager()) lines.push_back(banner->summaryLine());
    else if (const auto setting = ads::AdsViewController::slotSetting(); !setting.problem.empty())
        lines.push_back("banner: none: " + setting.problem);
    return lines;
}

// Gives one line per entry, such as "Storm | no thumbnail" for one without a date. A thumbnail
// counts once its picture is actually held, not merely referenced. Without a feed the text is
// empty.
std::string FeedTableViewController::rowsText() const {
    std::string out;
    auto current = feed();
    if (!current) return out;
    for (const auto& entry : current->entriesInOriginalOrder()) {
        auto reference = entry->thumbnailImage();
        out += entry->title().value_or("(untitled)");
        if (auto updated = entry->updated()) out += " | " + *updated;
        out += reference && reference->ImageObject() ? " | thumbnail\n" : " | no thumbnail\n";
    }
    return out;
}

} // namespace quillan::screens
