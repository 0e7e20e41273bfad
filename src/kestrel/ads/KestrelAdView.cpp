/*
 * Shows one ad banner for a named hook and keeps it supplied with ads. Setup looks up the hook,
 * takes in an ad if given one, and subscribes to rotation and heart-beat notifications;
 * updateWithAd then builds the subviews from the hook's theme, lays them out and schedules the
 * next refresh. Each heart beat asks for an ad when the banner has none and checks whether it can
 * be seen, which pauses or resumes the refresh timer. A tap turns the banner's state into a click
 * address, kept in webUrl_, and opens a canvas, an alert or the store.
 */
#include "src/kestrel/ads/KestrelAdView.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "platform/ui/Event.h"
#include "platform/ui/Window.h"
#include "src/kestrel/KestrelAPI.h"
#include "src/kestrel/KestrelAdImpression.h"
#include "src/kestrel/KestrelProtocolData.h"
#include "src/kestrel/KestrelSession.h"
#include "src/kestrel/KestrelUtil.h"
#include "src/kestrel/ads/KestrelAdAssignment.h"
#include "src/kestrel/ads/KestrelAdCanvas.h"
#include "src/kestrel/ads/KestrelAdParser.h"

#include <algorithm>
#include <cinttypes>

namespace quillan::kestrel {

using ui::Rect;

// Characters that separate or delimit parts of an address are taken out of the legal set, so a
// hook name cannot split the query: "a&b" becomes "a%26b". The percent sign is escaped too, so
// text that is already encoded would be encoded twice ("%20" becomes "%2520").
std::string escapedQueryValue(std::string_view text) {
    static const foundation::CharacterSet allowed = foundation::CharacterSet::urlLegal().removing("!*'();:@&=+$,/?%#[]");
    return foundation::addingPercentEncoding(text, allowed);
}

namespace {

// Whole-number values of the theme's records; an absent record or value counts as 0.
double whole(const std::optional<std::int32_t>& v) { return v.value_or(0); }

// Each missing part falls back to 0 on its own: a location with x 10 and no y, with a 48 by 48
// dimension, gives (10, 0, 48, 48), and a null dimension gives a frame without area.
Rect frameOf(const std::shared_ptr<KestrelAdLocation>& location, const std::shared_ptr<KestrelAdDimension>& dimension) {
    return Rect(location ? whole(location->x()) : 0, location ? whole(location->y()) : 0,
                dimension ? whole(dimension->width()) : 0, dimension ? whole(dimension->height()) : 0);
}

Rect styleFrame(const std::shared_ptr<KestrelAdTextStyle>& style) {
    return style ? frameOf(style->location(), style->dimension()) : Rect();
}

// Null means "no font named", and callers then leave the label's font alone. A named font without
// a size is asked for at size 0.
std::shared_ptr<ui::Font> fontOf(const std::shared_ptr<KestrelAdTextStyle>& style) {
    if (!style || !style->font()) return nullptr;
    return ui::Font::fontWithName(*style->font(), style->fontSize().value_or(0));
}

// Only what the style sets is applied, so a null or empty style leaves the label's own colour and
// font in place.
void applyStyle(ui::Label& label, const std::shared_ptr<KestrelAdTextStyle>& style) {
    if (style && style->fontColor()) label.setTextColor(*style->fontColor());
    if (auto font = fontOf(style)) label.setFont(font);
}

std::int64_t nowMillis() { return KestrelProtocolData::millisecondsOf(foundation::Date::now().unix()); }

// The query both click addresses share after their base and canvas id.
std::string clickQuery(const std::string& canvasId, const std::string& hook, const std::shared_ptr<KestrelAd>& ad,
                       const std::shared_ptr<KestrelAdImpression>& impression) {
    // With no session the key reads "(null)" and sid is 0; with no impression its is 0. The query
    // is still complete, with every parameter present.
    auto session = KestrelSession::currentSession();
    std::string apiKey = session ? session->apiKey() : "(null)";
    long long sid = session ? KestrelProtocolData::millisecondsOf(session->startTime().unix()) : 0;
    long long its = impression ? impression->timeIntervalSinceSessionStart() : 0;
    // The strings behind the c_str() calls are temporaries that live until this whole return
    // expression ends, so they outlast the formatting. Moving one into a separate pointer variable
    // first would leave it dangling. The numbers are long long to match %lld.
    return foundation::stringWithFormat(
        "?apik=%s&cid=%s&adid=%s&pid=%s&sid=%lld&its=%lld&hid=%s&ac=%s&ats=%lld", apiKey.c_str(), canvasId.c_str(),
        ad ? describeNumber(ad->adId()).c_str() : "(null)", KestrelSession::phoneID().c_str(), sid, its,
        escapedQueryValue(hook).c_str(), ad ? ad->adCookieString().c_str() : "(null)", static_cast<long long>(nowMillis()));
}

} // namespace

// ---- Click addresses ----

std::string KestrelAdView::webUrlForCanvas(bool canvas, const std::string& hook, const std::shared_ptr<KestrelAd>& ad,
                                           const std::shared_ptr<KestrelAdImpression>& impression,
                                           const std::optional<std::string>& canvasOrientation) {
    // A missing canvas orientation counts as portrait, and any value other than "portrait", in
    // whatever letter case, selects the landscape page. The orientation has no effect when the
    // click does not go to a canvas.
    std::string base;
    if (!canvas) base = KestrelAPI::appStoreURL();
    else if (!canvasOrientation || foundation::equalsIgnoringCase(*canvasOrientation, "portrait")) base = KestrelAPI::canvasURL();
    else base = KestrelAPI::landscapeCanvasURL();
    return base + clickQuery(ad ? describeNumber(ad->canvasId()) : "(null)", hook, ad, impression);
}

// Same query as a banner click to the store, but the canvas id is fixed at "0" whatever the ad
// carries.
std::string KestrelAdView::webUrlForOffer(const std::string& hook, const std::shared_ptr<KestrelAd>& ad,
                                          const std::shared_ptr<KestrelAdImpression>& impression) {
    std::string url = KestrelAPI::appStoreURL() + clickQuery("0", hook, ad, impression);
    KESTREL_DEBUG("Kestrel: webUrlForOffer:ad: webUrl is %s", url.c_str());
    return url;
}

// ---- Making a banner ----

KestrelAdView::KestrelAdView() = default;

// The name under which ads are assigned to this banner's parent. A navigation controller is named
// after the controller it is showing, so banners on different screens of one stack get different
// names. Nothing is returned for a parent that is neither controller nor view, or for a navigation
// controller showing nothing.
std::optional<std::string> KestrelAdView::parentNameOf(const std::shared_ptr<ui::Responder>& parent) {
    if (auto controller = std::dynamic_pointer_cast<ui::ViewController>(parent)) {
        std::shared_ptr<ui::ViewController> named = controller;
        if (auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(controller))
            named = navigation->visibleViewController();
        if (named) return foundation::objectDescription(*named);
        return std::nullopt;
    }
    if (auto view = std::dynamic_pointer_cast<ui::View>(parent)) return foundation::objectDescription(*view);
    return std::nullopt;
}

// Construction takes two steps because init calls shared_from_this, which works only once a
// shared_ptr owns the banner; the same work in the constructor would fail.
std::shared_ptr<KestrelAdView> KestrelAdView::initWithAd(const std::shared_ptr<KestrelAd>& ad, const std::string& hook,
                                                         int x, int y, const std::shared_ptr<ui::Responder>& parent,
                                                         bool attach, const std::optional<std::string>& orientation,
                                                         const std::optional<std::string>& canvasOrientation,
                                                         bool autoRefresh) {
    auto banner = std::make_shared<KestrelAdView>();
    guardedCall([&] { banner->init(ad, hook, x, y, parent, attach, orientation, canvasOrientation, autoRefresh); });
    return banner;
}

void KestrelAdView::init(const std::shared_ptr<KestrelAd>& ad, const std::string& hook, int x, int y,
                         const std::shared_ptr<ui::Responder>& parent, bool attach,
                         const std::optional<std::string>& orientation,
                         const std::optional<std::string>& canvasOrientation, bool autoRefresh) {
    // The fixed size holds only until a layout runs. Later layouts keep this origin and take width
    // and height from the theme.
    setFrame(Rect(x, y, kWidth, kHeight));
    autoRefresh_ = autoRefresh;
    refreshTimerPaused_ = false;
    // Stays hidden until updateWithAd receives both an ad and a hook.
    setHidden(true);
    hook_ = hook;
    // Worked out once and kept, so an ad is released under the same name it was requested with
    // even if a navigation controller has since moved to another screen.
    parentName_ = parentNameOf(parent);
    if (auto controller = std::dynamic_pointer_cast<ui::ViewController>(parent)) {
        parentViewController_ = controller;
        parentView_ = controller->view();
    } else if (auto view = std::dynamic_pointer_cast<ui::View>(parent)) {
        parentView_ = view;
    }
    setBackgroundColor(ui::Color::blueColor());
    // Must exist before the updateWithAd call below, which uses the impression without a null
    // check when the banner had no earlier ad.
    adImpression_ = KestrelAdImpression::create(hook, kAdFormatBanner);
    setAutoresizingMask(ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
    orientation_ = orientation;
    canvasOrientation_ = canvasOrientation;
    adHook_ = KestrelAdParser::fastHookWithName(hook);
    // This runs before the banner is attached, so it has no window yet and the visibility check at
    // the end of updateWithAd pauses the refresh just scheduled. A later heart beat that finds the
    // banner on screen starts it again.
    if (ad && adHook_) updateWithAd(ad, adHook_);
    if (attach)
        if (auto view = parentView_.lock()) view->addSubview(std::static_pointer_cast<ui::View>(shared_from_this()));
    ui::Device::currentDevice().beginGeneratingDeviceOrientationNotifications();
    // The observers hold the banner weakly: a strong capture would let the notification center
    // keep it alive, and the destructor that removes them would never run. The raw this pointer
    // serves as the key for that removal.
    std::weak_ptr<KestrelAdView> weak = std::static_pointer_cast<KestrelAdView>(shared_from_this());
    auto& center = foundation::NotificationCenter::defaultCenter();
    center.addObserver(this, ui::kDeviceOrientationDidChangeNotification, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->updateToOrientation();
    });
    center.addObserver(this, kHeartBeatNotification, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->handleHeartBeat();
    });
    KESTREL_DEBUG("Kestrel: Initialized adView with hook[%s] at x[%d] y[%d]", hook.c_str(), x, y);
}

// Drops the observers registered under this pointer, stops pending refreshes and takes the ad out
// of the assignment table under the parent name it was requested with.
KestrelAdView::~KestrelAdView() {
    guardedCall([&] {
        foundation::NotificationCenter::defaultCenter().removeObserver(this);
        for (auto& timer : refreshes_) timer->invalidate();
        if (auto table = KestrelAdAssignment::instance()) table->removeAd(ad_, parentName_);
    });
}

// ---- Ads ----

void KestrelAdView::updateWithAd(const std::shared_ptr<KestrelAd>& ad, const std::shared_ptr<KestrelAdHook>& hook) {
    // Read before the members are overwritten. The first ad uses the impression made in init; an
    // ad that directly replaces another gets a new one, so the two are not counted on the same
    // record.
    bool hadAd = ad_ && adHook_;
    ad_ = ad;
    adHook_ = hook;
    if (ad && hook) {
        theme_ = hook->adTheme();
        if (ad->adImage()) createViewElements();
        setUserInteractionEnabled(true);
        setHidden(false);
        setAlpha(1.0);
        // A paused banner is not rescheduled here; checkBannerLocation does that when the banner
        // is seen again.
        if (autoRefresh_ && !refreshTimerPaused_) scheduleRefresh();
        if (hadAd) adImpression_ = KestrelAdImpression::create(hook_, kAdFormatBanner);
        adImpression_->updateWithAd(ad);
        // Has to follow createViewElements, which lays everything out for portrait; this call
        // applies the orientation actually wanted.
        updateToOrientation();
        KESTREL_DEBUG("Kestrel: Updated adView with ad[%s]", describeNumber(ad->adId()).c_str());
    }
    // Comes last because the check needs the banner unhidden and the impression already tied to
    // its ad. It also runs when no ad was supplied.
    checkBannerLocation();
}

// Takes the current ad out of the assignment table before asking for the next, so the request is
// made with the old assignment already dropped. Without a parser both ad and hook are null;
// updateWithAd then stores the nulls, and the next heart beat tries again.
void KestrelAdView::refreshWithAd() {
    guardedCall([&] {
        if (auto table = KestrelAdAssignment::instance()) table->removeAd(ad_, parentName_);
        // Until this session's reply is published the current parser may be mid-parse on the
        // report thread: the banner looks in the parser every other lookup uses.
        auto parser = KestrelAdParser::lookupInstance();
        auto ad = parser ? parser->adWithHook(hook_, parentName_) : nullptr;
        auto hook = parser ? parser->hookWithName(hook_) : nullptr;
        updateWithAd(ad, hook);
    });
}

// With no ad the location check runs twice, once inside updateWithAd and once here. That starts no
// second timer, because the first check clears the paused flag.
void KestrelAdView::handleHeartBeat() {
    if (!ad_ || !adHook_) refreshWithAd();
    checkBannerLocation();
}

// Queues one refresh; the cycle continues because refreshWithAd leads back here through
// updateWithAd. Timers that are no longer valid are dropped first so the list does not grow, but
// pending ones are kept, so callers must not schedule twice. The delay is read now, so a new
// server value counts from the next scheduling: 20 seconds if unset, while -1 would read as
// 4294967295.
void KestrelAdView::scheduleRefresh() {
    double delay = static_cast<double>(KestrelAdProperties::getBannerRefreshInSeconds());
    std::weak_ptr<KestrelAdView> weak = std::static_pointer_cast<KestrelAdView>(shared_from_this());
    std::erase_if(refreshes_, [](const auto& timer) { return !timer->isValid(); });
    refreshes_.push_back(foundation::performAfterDelay(
        [weak] {
            if (auto self = weak.lock()) self->refreshWithAd();
        },
        delay));
}

void KestrelAdView::cancelScheduledRefresh() {
    for (auto& timer : refreshes_) timer->invalidate();
    refreshes_.clear();
}

// Tests validity rather than an empty list, since spent timers stay in it until the next
// scheduling.
bool KestrelAdView::hasScheduledRefresh() const {
    return std::any_of(refreshes_.begin(), refreshes_.end(), [](const auto& timer) { return timer->isValid(); });
}

// ---- Visibility ----

bool KestrelAdView::isVisibleInKeyWindow() const {
    // Only a banner in the key window itself counts, and only its own hidden flag is tested here.
    auto key = ui::Application::sharedApplication().keyWindow();
    auto own = window();
    if (!key || own != key || isHidden()) return false;
    Rect visible = visibleRect();
    if (visible.isNull() || visible.isEmpty()) return false;
    // The middle of the visible part decides: in a 320 by 480 window a middle at (160, 470) counts
    // as seen and one at (160, 500) does not, even if the banner's top edge still shows.
    ui::Point middle = convertPointToView({visible.midX(), visible.midY()}, key.get());
    return key->bounds().contains(middle);
}

// Unseen banners lose their pending refreshes and set the paused flag, which also keeps
// updateWithAd from scheduling more. Calling this repeatedly is harmless, as each branch acts on
// state that it then settles.
void KestrelAdView::checkBannerLocation() {
    guardedCall([&] {
        if (!isVisibleInKeyWindow()) {
            refreshTimerPaused_ = true;
            cancelScheduledRefresh();
            return;
        }
        // The state is only moved forward: an impression already at visible or beyond is not set
        // back by later heart beats.
        if (ad_ && adImpression_ && adImpression_->currentState() < kAdStateVisible)
            adImpression_->updateWithResult(kAdStateVisible);
        // Resuming starts a full delay, not the remainder: with 20 seconds set, a banner that left
        // the screen after 15 waits another 20 once it is seen again.
        if (autoRefresh_ && refreshTimerPaused_) {
            scheduleRefresh();
            refreshTimerPaused_ = false;
        }
    });
}

// ---- Elements and layout ----

void KestrelAdView::removeViewElements() {
    // The banner also holds these views as subviews, so resetting the members alone would leave
    // the old ones on screen beneath the new.
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>>{
             icon_, landscapeBackground_, portraitBackground_, sellMessageLabel_, appNameLabel_, advertiserLabel_})
        if (view) view->removeFromSuperview();
    icon_.reset();
    landscapeBackground_.reset();
    portraitBackground_.reset();
    sellMessageLabel_.reset();
    appNameLabel_.reset();
    advertiserLabel_.reset();
}

// Replaces all subviews with new ones for the current ad and theme. Everything starts with
// portrait frames and styles, so applyOrientationLayout must follow, as it does in updateWithAd.
// That later pass changes frames, fonts and hidden flags but not text colours, which stay those of
// the portrait styles. A null theme gives empty frames and unstyled labels.
void KestrelAdView::createViewElements() {
    removeViewElements();
    auto theme = theme_;
    KESTREL_DEBUG("Kestrel: Updating adView with adImageId[%s] dimension[%s]",
                  ad_ ? describeNumber(ad_->imageId()).c_str() : "(null)",
                  theme ? foundation::stringWithFormat("%gx%g", portraitFrame().size.width, portraitFrame().size.height).c_str()
                        : "(null)");
    icon_ = std::make_shared<ui::ImageView>(portraitIconFrame());
    icon_->setImage(ad_ ? ad_->adImage() : nullptr);
    KESTREL_DEBUG("Kestrel: Icon image created at[%g,%g]", icon_->frame().origin.x, icon_->frame().origin.y);

    sellMessageLabel_ = std::make_shared<ui::Label>(portraitSellMessageFrame());
    if (theme && theme->sellMessage()) sellMessageLabel_->setText(*theme->sellMessage());
    sellMessageLabel_->setTextAlignment(ui::TextAlignment::Left);
    applyStyle(*sellMessageLabel_, theme ? theme->portraitSellMessageTextStyle() : nullptr);
    sellMessageLabel_->setAdjustsFontSizeToFitWidth(true);
    sellMessageLabel_->setNumberOfLines(2);
    sellMessageLabel_->setBackgroundColor(ui::Color::clearColor());
    KESTREL_DEBUG("Kestrel: Sales message label created at[%g,%g]", sellMessageLabel_->frame().origin.x,
                  sellMessageLabel_->frame().origin.y);

    appNameLabel_ = std::make_shared<ui::Label>(portraitAppNameFrame());
    if (ad_ && ad_->adText()) appNameLabel_->setText(*ad_->adText());
    appNameLabel_->setTextAlignment(ui::TextAlignment::Left);
    applyStyle(*appNameLabel_, theme ? theme->portraitAppNameTextStyle() : nullptr);
    appNameLabel_->setBackgroundColor(ui::Color::clearColor());
    KESTREL_DEBUG("Kestrel: App name label created at[%g,%g]", appNameLabel_->frame().origin.x,
                  appNameLabel_->frame().origin.y);

    advertiserLabel_ = std::make_shared<ui::Label>(portraitAdvertiserFrame());
    if (ad_ && ad_->advertiser()) advertiserLabel_->setText(*ad_->advertiser());
    applyStyle(*advertiserLabel_, theme ? theme->portraitAdvertiserTextStyle() : nullptr);
    advertiserLabel_->setBackgroundColor(ui::Color::clearColor());
    // The advertiser is shown in landscape only; the layout pass unhides it there.
    advertiserLabel_->setHidden(true);
    KESTREL_DEBUG("Kestrel: Advertiser label created at[%g,%g]", advertiserLabel_->frame().origin.x,
                  advertiserLabel_->frame().origin.y);

    // Both backgrounds are made up front, so changing orientation only switches which one is
    // hidden.
    portraitBackground_ = std::make_shared<ui::ImageView>(theme ? theme->portraitAdImage() : nullptr);
    landscapeBackground_ = std::make_shared<ui::ImageView>(theme ? theme->landscapeAdImage() : nullptr);

    // Later subviews draw over earlier ones: the icon lies beneath both backgrounds, and the
    // labels lie above them. Reordering these calls changes what covers what.
    addSubview(icon_);
    addSubview(landscapeBackground_);
    addSubview(portraitBackground_);
    addSubview(sellMessageLabel_);
    addSubview(appNameLabel_);
    addSubview(advertiserLabel_);
    setBackgroundColor(ui::Color::grayColor());
}

// Without an orientation, or with any word other than "landscape" in whatever letter case, the
// banner is laid out as portrait.
bool KestrelAdView::inLandscape() const { return orientation_ && foundation::equalsIgnoringCase(*orientation_, "landscape"); }

// Works from the stored orientation_, not from the device's current position, and can be repeated
// at will. The null checks matter because the subviews exist only once an ad with an image has
// arrived, while a rotation notification can come earlier.
void KestrelAdView::applyOrientationLayout() {
    bool landscape = inLandscape();
    setFrame(landscape ? landscapeFrame() : portraitFrame());
    if (icon_) icon_->setFrame(landscape ? landscapeIconFrame() : portraitIconFrame());
    if (sellMessageLabel_) sellMessageLabel_->setFrame(landscape ? landscapeSellMessageFrame() : portraitSellMessageFrame());
    if (appNameLabel_) appNameLabel_->setFrame(landscape ? landscapeAppNameFrame() : portraitAppNameFrame());
    if (advertiserLabel_) {
        advertiserLabel_->setFrame(landscape ? landscapeAdvertiserFrame() : portraitAdvertiserFrame());
        advertiserLabel_->setHidden(!landscape);
    }
    if (landscapeBackground_) landscapeBackground_->setHidden(!landscape);
    if (portraitBackground_) portraitBackground_->setHidden(landscape);
    // A style that names no font leaves the label with the font it already had, which may be the
    // one set for the other orientation.
    if (theme_) {
        auto appName = landscape ? theme_->landscapeAppNameTextStyle() : theme_->portraitAppNameTextStyle();
        auto sell = landscape ? theme_->landscapeSellMessageTextStyle() : theme_->portraitSellMessageTextStyle();
        if (appNameLabel_)
            if (auto font = fontOf(appName)) appNameLabel_->setFont(font);
        if (sellMessageLabel_)
            if (auto font = fontOf(sell)) sellMessageLabel_->setFont(font);
    }
}

void KestrelAdView::updateToOrientation() { applyOrientationLayout(); }

// Keeps the banner where it is and changes only its size: at (0, 20) with a theme dimension of 320
// by 48 the result is (0, 20, 320, 48). With no theme or dimension the size is 0 by 0.
Rect KestrelAdView::portraitFrame() const {
    auto d = theme_ ? theme_->portraitAdDimension() : nullptr;
    return Rect(frame().origin.x, frame().origin.y, d ? whole(d->width()) : 0, d ? whole(d->height()) : 0);
}
Rect KestrelAdView::landscapeFrame() const {
    auto d = theme_ ? theme_->landscapeAdDimension() : nullptr;
    return Rect(frame().origin.x, frame().origin.y, d ? whole(d->width()) : 0, d ? whole(d->height()) : 0);
}
// Unlike the banner's own frame, the icon and label frames take their origin from the theme, and
// it is relative to the banner because they are its subviews.
Rect KestrelAdView::portraitIconFrame() const {
    return theme_ ? frameOf(theme_->portraitAppImageLocation(), theme_->portraitAppImageDimension()) : Rect();
}
Rect KestrelAdView::landscapeIconFrame() const {
    return theme_ ? frameOf(theme_->landscapeAppImageLocation(), theme_->landscapeAppImageDimension()) : Rect();
}
Rect KestrelAdView::portraitSellMessageFrame() const {
    return styleFrame(theme_ ? theme_->portraitSellMessageTextStyle() : nullptr);
}
Rect KestrelAdView::portraitAppNameFrame() const { return styleFrame(theme_ ? theme_->portraitAppNameTextStyle() : nullptr); }
Rect KestrelAdView::portraitAdvertiserFrame() const {
    return styleFrame(theme_ ? theme_->portraitAdvertiserTextStyle() : nullptr);
}
Rect KestrelAdView::landscapeSellMessageFrame() const {
    return styleFrame(theme_ ? theme_->landscapeSellMessageTextStyle() : nullptr);
}
Rect KestrelAdView::landscapeAppNameFrame() const {
    return styleFrame(theme_ ? theme_->landscapeAppNameTextStyle() : nullptr);
}
Rect KestrelAdView::landscapeAdvertiserFrame() const {
    return styleFrame(theme_ ? theme_->landscapeAdvertiserTextStyle() : nullptr);
}

// ---- Clicks ----

void KestrelAdView::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    // One touch with a tap count of at least 1 is enough; null touches are skipped.
    bool tapped = std::any_of(touches.begin(), touches.end(), [](const auto& touch) { return touch && touch->tapCount() >= 1; });
    // A drag that ends here belongs to whatever it began in (a canvas row passes it to its list).
    if (!tapped) return View::touchesEnded(touches, event);
    guardedCall([&] {
        if (adImpression_) adImpression_->updateWithResult(kAdStateTapped);
        // A missing hook, a missing action and an action of 0 all end up as the default action.
        int action = adHook_ ? static_cast<int>(adHook_->clickAction().value_or(0)) : 0;
        if (action == 0) action = kDefaultClickAction;
        KESTREL_DEBUG("Kestrel: Hook[%s] is configured with clickAction[%d]", hook_.c_str(), action);
        // A canvas opens only for action 1 and an ad whose canvas id is at least 1. Action 1 with
        // canvas id 0 is neither a canvas nor an alert click, so it gets the store address and
        // goes straight to showAppStore.
        bool canvasClick = ad_ && static_cast<int>(ad_->canvasId().value_or(0)) >= 1 && action == 1;
        bool alertClick = action == 2;
        // Kept in a member because the alert is answered after this method has returned, and
        // showAppStore reads the address then.
        webUrl_ = webUrlForCanvas(canvasClick, hook_, ad_, adImpression_, canvasOrientation_);
        KESTREL_DEBUG("Kestrel: Click url[%s]", webUrl_.c_str());
        if (canvasClick) {
            auto canvas = KestrelAdCanvasViewController::create(webUrl_, adImpression_, ad_, adDelegate_,
                                                                canvasOrientation_, canvasAnimated_);
            // The canvas is pushed only when the parent is itself a navigation controller. A plain
            // controller, a view parent or a parent that has since gone gives null here, and the
            // canvas gets its own window.
            auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(parentViewController_.lock());
            if (navigation) {
                KESTREL_DEBUG("Kestrel: Add canvasController to navigationController");
                navigation->pushViewController(canvas, true);
            } else {
                KESTREL_DEBUG("Kestrel: Create canvas window");
                canvas->createCanvasWindow();
            }
        } else if (alertClick) {
            // Recorded when the alert is put up, before any answer, so it says nothing about
            // whether the user went on to the store.
            if (adImpression_) adImpression_->updateWithResult(kAdStateStoreAlertShown);
            auto self = std::static_pointer_cast<KestrelAdView>(shared_from_this());
            ui::AlertView::create("", "You will now be taken to the App Store. There is no obligation to purchase.",
                                  std::weak_ptr<ui::AlertViewDelegate>(self), "Don't Allow", {"OK"})
                ->show();
        } else {
            showAppStore();
        }
    });
}

// Any button but cancel goes on to the store, with the address worked out at the tap.
void KestrelAdView::alertViewClickedButtonAtIndex(ui::AlertView& alert, int buttonIndex) {
    guardedCall([&] {
        if (buttonIndex != alert.cancelButtonIndex()) showAppStore();
    });
}

// Reached directly from a tap or through the alert. webUrl_ must already be set, which
// touchesEnded does before either path. The impression is handed along with the request.
void KestrelAdView::showAppStore() {
    ui::Application::sharedApplication().setNetworkActivityIndicatorVisible(true);
    auto referral = std::make_shared<KestrelAdAppStoreConnectionDelegate>(adImpression_);
    referral->openReferralURL(webUrl_);
}

} // namespace quillan::kestrel
