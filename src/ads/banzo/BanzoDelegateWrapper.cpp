/*
 * Passes questions and notices from the ad code to the host app's delegate, and picks a default or
 * an older method form when the host lacks the newer one. Host and view are held weakly and locked
 * afresh in each call, so either may vanish between calls and the code then takes its fallback
 * path. Queries run on the calling thread and return at once, while notices hop to the main thread
 * through onMainThread or modalNotice. Modal notices also reach the flex ad on show, found by
 * walking from the view through its controller. Those two helpers use shared_from_this, so the
 * wrapper has to be owned by a shared_ptr.
 */
#include "src/ads/banzo/BanzoDelegateWrapper.h"

#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoAd.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoFlexAd.h"
#include "src/ads/banzo/BanzoView.h"
#include "src/ads/banzo/BanzoWire.h"

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>

namespace quillan::banzo {

using M = BanzoDelegateMethod;

// Compares the parts as numbers, so "10.0" counts as newer than "9.3", which a text comparison
// would get wrong. The first differing part decides: for "3.1.2" against "3.0" the leading 3s
// match, then 1 beats 0 and the answer is true.
bool systemVersionIsAtLeast(const std::string& version) {
    auto ours = foundation::componentsSeparatedByString(ui::Device::currentDevice().systemVersion(), ".");
    auto theirs = foundation::componentsSeparatedByString(version, ".");
    for (std::size_t i = 0; i < std::max(ours.size(), theirs.size()); ++i) {
        // A part that one side lacks counts as 0, so "3" and "3.0" are equal and reach the final
        // return.
        long long a = i < ours.size() ? foundation::parseInteger(ours[i]) : 0;
        long long b = i < theirs.size() ? foundation::parseInteger(theirs[i]) : 0;
        if (a != b) return a > b;
    }
    return true;
}

std::shared_ptr<BanzoDelegateWrapper> BanzoDelegateWrapper::create(std::weak_ptr<BanzoDelegate> delegate,
                                                                   std::weak_ptr<BanzoView> adView) {
    return std::make_shared<BanzoDelegateWrapper>(std::move(delegate), std::move(adView));
}

// Plain construction leaves the object without a shared owner, and shared_from_this in the notice
// helpers would then throw. Go through create.
BanzoDelegateWrapper::BanzoDelegateWrapper(std::weak_ptr<BanzoDelegate> delegate, std::weak_ptr<BanzoView> adView)
    : delegate_(std::move(delegate)), adView_(std::move(adView)) {}

// The lock lasts just for this check. A caller that goes on to use the host must lock it again and
// allow for its having gone.
bool BanzoDelegateWrapper::responds(BanzoDelegateMethod method) const {
    auto host = delegate_.lock();
    return host && host->respondsTo(method);
}

// Drops the notice silently when either the host or the view has gone by the time the call runs.
// Both are locked inside the call, on the main thread, so they stay alive while fn uses the
// references.
void BanzoDelegateWrapper::onMainThread(const std::function<void(BanzoDelegate&, BanzoView&)>& fn) {
    // Kept alive until the call has returned.
    auto self = shared_from_this();
    auto call = [self, fn] {
        auto host = self->delegate_.lock();
        auto view = self->adView_.lock();
        if (host && view) fn(*host, *view);
    };
    // On the main thread the call runs directly, since queueing it there and waiting would block
    // the thread that has to run it. From another thread the caller waits, so it must not hold a
    // lock that the host's handler could need.
    if (foundation::RunLoop::isMainThread()) call();
    else foundation::performOnMainThread(call, true);
}

// The four load notices share this pattern: test the host on the calling thread, which spares a
// thread switch when it does not implement the method, then deliver with the view as argument.
// They have no older form to fall back on.
void BanzoDelegateWrapper::didReceiveAd() {
    if (!responds(M::DidReceiveAd)) return;
    onMainThread([](BanzoDelegate& host, BanzoView& view) { host.didReceiveAd(view); });
}

void BanzoDelegateWrapper::didReceiveRefreshedAd() {
    if (!responds(M::DidReceiveRefreshedAd)) return;
    onMainThread([](BanzoDelegate& host, BanzoView& view) { host.didReceiveRefreshedAd(view); });
}

void BanzoDelegateWrapper::didFailToReceiveAd() {
    if (!responds(M::DidFailToReceiveAd)) return;
    onMainThread([](BanzoDelegate& host, BanzoView& view) { host.didFailToReceiveAd(view); });
}

void BanzoDelegateWrapper::didFailToReceiveRefreshedAd() {
    if (!responds(M::DidFailToReceiveRefreshedAd)) return;
    onMainThread([](BanzoDelegate& host, BanzoView& view) { host.didFailToReceiveRefreshedAd(view); });
}

// Member pointers let the five modal notices share one body. The caller must pair each method code
// with the matching member pointer, because the code is what gets tested and the pointer is what
// gets called.
void BanzoDelegateWrapper::modalNotice(BanzoDelegateMethod newForm, void (BanzoDelegate::*newCall)(BanzoView&),
                                       BanzoDelegateMethod oldForm, void (BanzoDelegate::*oldCall)(),
                                       const char* replacement, void (BanzoFlexAd::*flexCall)()) {
    auto self = shared_from_this();
    auto call = [self, newForm, newCall, oldForm, oldCall, replacement, flexCall] {
        // Comes before the host is looked at, so the flex ad hears the notice even when there is
        // no host or the host implements neither form.
        if (auto flex = self->flexAd()) ((*flex).*flexCall)();
        auto host = self->delegate_.lock();
        auto view = self->adView_.lock();
        if (!host) return;
        // The newer form wins whenever the host implements it. If the view has gone by then,
        // nothing is sent, and the older form is not tried in its place.
        if (host->respondsTo(newForm)) {
            if (view) ((*host).*newCall)(*view);
        } else if (host->respondsTo(oldForm)) {
            // Logged on every delivery through the older form, not just the first.
            QLOG(self.get(), "%s", replacement);
            ((*host).*oldCall)();
        }
    };
    if (foundation::RunLoop::isMainThread()) call();
    else foundation::performOnMainThread(call, true);
}

void BanzoDelegateWrapper::willPresentFullScreenModal() {
    modalNotice(M::WillPresentFullScreenModalFromAd, &BanzoDelegate::willPresentFullScreenModalFromAd,
                M::WillPresentFullScreenModal, &BanzoDelegate::willPresentFullScreenModal,
                "<Banzo> The delegate method willPresentFullScreenModal has been replaced by "
                "willPresentFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
                &BanzoFlexAd::willPresentFullScreenModal);
}

void BanzoDelegateWrapper::didPresentFullScreenModal() {
    modalNotice(M::DidPresentFullScreenModalFromAd, &BanzoDelegate::didPresentFullScreenModalFromAd,
                M::DidPresentFullScreenModal, &BanzoDelegate::didPresentFullScreenModal,
                "<Banzo> The delegate method didPresentFullScreenModal has been replaced by "
                "didPresentFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
                &BanzoFlexAd::didPresentFullScreenModal);
}

void BanzoDelegateWrapper::willDismissFullScreenModal() {
    modalNotice(M::WillDismissFullScreenModalFromAd, &BanzoDelegate::willDismissFullScreenModalFromAd,
                M::WillDismissFullScreenModal, &BanzoDelegate::willDismissFullScreenModal,
                "<Banzo> The delegate method willDismissFullScreenModal has been replaced by "
                "willDismissFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
                &BanzoFlexAd::willDismissFullScreenModal);
}

void BanzoDelegateWrapper::didDismissFullScreenModal() {
    modalNotice(M::DidDismissFullScreenModalFromAd, &BanzoDelegate::didDismissFullScreenModalFromAd,
                M::DidDismissFullScreenModal, &BanzoDelegate::didDismissFullScreenModal,
                "<Banzo> The delegate method didDismissFullScreenModal has been replaced by "
                "didDismissFullScreenModalFromAd:(BanzoView *)adView.  Please update your code.",
                &BanzoFlexAd::didDismissFullScreenModal);
}

void BanzoDelegateWrapper::applicationWillTerminate() {
    // applicationWillTerminateFromAd is overloaded, with and without a view, so the casts are
    // needed to choose which overload each pointer refers to. The two forms likewise have separate
    // method codes.
    modalNotice(M::ApplicationWillTerminateFromAd,
                static_cast<void (BanzoDelegate::*)(BanzoView&)>(&BanzoDelegate::applicationWillTerminateFromAd),
                M::ApplicationWillTerminateFromAdWithoutArgument,
                static_cast<void (BanzoDelegate::*)()>(&BanzoDelegate::applicationWillTerminateFromAd),
                "<Banzo> The delegate method applicationWillTerminateFromAd has been replaced by "
                "applicationWillTerminateFromAd:(BanzoView *)adView.  Please update your code.",
                &BanzoFlexAd::applicationWillTerminate);
}

// The newer form needs a live view to pass along; without one the older form is tried. When
// neither can be used the result is an empty string and a log line, so callers should be ready for
// an empty id.
std::string BanzoDelegateWrapper::publisherId() {
    auto host = delegate_.lock();
    auto view = adView_.lock();
    if (host && view && host->respondsTo(M::PublisherIdForAd)) return host->publisherIdForAd(*view);
    if (host && host->respondsTo(M::PublisherId)) {
        QLOG(this, "<Banzo> -publisherId has been deprecated and can be deleted from your code.  "
                   "-publisherIdForAd:(BanzoView *)adView is used instead.");
        return host->publisherId();
    }
    QLOG(this, "<Banzo> Must implement required method -publisherIdForAd:(BanzoView *)adView in your delegate.");
    return "";
}

std::shared_ptr<ui::ViewController> BanzoDelegateWrapper::currentViewController() {
    // Below system version 3.0 the host is not asked at all and no warning is logged, so null here
    // does not by itself mean that the host lacks the method.
    if (!systemVersionIsAtLeast("3.0")) return nullptr;
    auto host = delegate_.lock();
    auto view = adView_.lock();
    if (host && view && host->respondsTo(M::CurrentViewControllerForAd)) return host->currentViewControllerForAd(*view);
    if (host && host->respondsTo(M::CurrentViewController)) {
        QLOG(this, "<Banzo> -currentViewController has been deprecated and can be deleted from your code.  "
                   "-currentViewControllerForAd:(BanzoView *)adView is used instead.");
        return host->currentViewController();
    }
    QLOG(this,
         "<Banzo> Must implement required method -currentViewControllerForAd:(BanzoView *)adView in your delegate.");
    return nullptr;
}

// Asks the newer form, then the older one with a warning, then uses a fixed colour.
// primaryTextColor and secondaryTextColor follow the same order with other defaults.
ui::Color BanzoDelegateWrapper::adBackgroundColor() {
    auto host = delegate_.lock();
    auto view = adView_.lock();
    if (host && view && host->respondsTo(M::AdBackgroundColorForAd)) return host->adBackgroundColorForAd(*view);
    if (host && host->respondsTo(M::AdBackgroundColor)) {
        QLOG(this, "<Banzo> The delegate method adBackgroundColor has been replaced by "
                   "adBackgroundColorForAd:(BanzoView *)adView.  Please update your code.");
        return host->adBackgroundColor();
    }
    // An opaque slate blue, roughly 113, 131, 161 on a scale of 255.
    return ui::Color::rgb(0.443f, 0.514f, 0.631f, 1.0f);
}

ui::Color BanzoDelegateWrapper::primaryTextColor() {
    auto host = delegate_.lock();
    auto view = adView_.lock();
    if (host && view && host->respondsTo(M::PrimaryTextColorForAd)) return host->primaryTextColorForAd(*view);
    if (host && host->respondsTo(M::PrimaryTextColor)) {
        QLOG(this, "<Banzo> The delegate method primaryTextColor has been replaced by "
                   "primaryTextColorForAd:(BanzoView *)adView.  Please update your code.");
        return host->primaryTextColor();
    }
    return ui::Color::whiteColor();
}

ui::Color BanzoDelegateWrapper::secondaryTextColor() {
    auto host = delegate_.lock();
    auto view = adView_.lock();
    if (host && view && host->respondsTo(M::SecondaryTextColorForAd)) return host->secondaryTextColorForAd(*view);
    if (host && host->respondsTo(M::SecondaryTextColor)) {
        QLOG(this, "<Banzo> The delegate method secondaryTextColor has been replaced by "
                   "secondaryTextColorForAd:(BanzoView *)adView.  Please update your code.");
        return host->secondaryTextColor();
    }
    // Falls back through the whole primary lookup and not to a fixed colour. A host that supplies
    // just a primary colour gets it for both texts, and one that supplies neither gets white.
    return primaryTextColor();
}

std::vector<std::string> BanzoDelegateWrapper::testDevices() {
    auto host = delegate_.lock();
    // No view is needed for this query. An empty list stands both for a host without the method
    // and for one that names no devices.
    if (host && host->respondsTo(M::TestDevices)) return host->testDevices();
    return {};
}

std::optional<std::string> BanzoDelegateWrapper::testAdAction() {
    auto host = delegate_.lock();
    auto view = adView_.lock();
    if (host && view && host->respondsTo(M::TestAdActionForAd)) return host->testAdActionForAd(*view);
    // Unlike the other older forms, this one is used without a warning in the log.
    if (host && host->respondsTo(M::TestAdAction)) return host->testAdAction();
    return std::nullopt;
}

// Generates one query per line below. The wrapper's method and the host's method must share the
// name given first, and the second argument is the code tested beforehand, so a mismatched pair
// would ask about one method and call another.
#define BANZO_TEXT_QUERY(name, method)                                \
    std::optional<std::string> BanzoDelegateWrapper::name() {         \
        auto host = delegate_.lock();                                 \
        if (host && host->respondsTo(M::method)) return host->name(); \
        return std::nullopt;                                          \
    }
BANZO_TEXT_QUERY(keywords, Keywords)
BANZO_TEXT_QUERY(searchString, SearchString)
BANZO_TEXT_QUERY(gender, Gender)
BANZO_TEXT_QUERY(postalCode, PostalCode)
BANZO_TEXT_QUERY(areaCode, AreaCode)
#undef BANZO_TEXT_QUERY

std::optional<std::string> BanzoDelegateWrapper::dateOfBirthString() {
    auto host = delegate_.lock();
    // None covers three cases that callers cannot tell apart: no host, a host without the method,
    // and a host that returns no date.
    if (!host || !host->respondsTo(M::DateOfBirth)) return std::nullopt;
    auto date = host->dateOfBirth();
    if (!date) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The fixed POSIX locale keeps the digits and calendar independent of the user's settings; a
    // device locale could otherwise write the year in another calendar or with other digits.
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8("yyyyMMdd"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return std::nullopt;
    // ICU hands ownership of the new zone to the caller, hence the unique_ptr. setTimeZone copies
    // it, so freeing it on return is fine. An unknown name yields a zone that behaves as GMT, not
    // null.
    std::unique_ptr<icu::TimeZone> zone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(foundation::systemTimeZoneName())));
    // The zone decides the day. A birth date stored as local midnight two hours east of GMT is
    // 22:00 of the previous day in GMT and would print one day early without this.
    formatter.setTimeZone(*zone);
    icu::UnicodeString text;
    // ICU counts milliseconds since 1970 while unix() gives seconds, hence the factor of 1000.
    formatter.format(date->unix() * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<std::string> BanzoDelegateWrapper::locationString() {
    auto host = delegate_.lock();
    if (!host) return std::nullopt;
    // The two old location methods are reported but not called. A host that implements nothing
    // newer gets the warnings and no location.
    if (host->respondsTo(M::MayAskForLocation))
        QLOG(this, "<Banzo> -(BOOL)mayAskForLocation has been deprecated.  Implement -(double)locationLatitude, "
                   "-(double)locationLongitude, and -(NSDate *)locationTimestamp instead.");
    if (host->respondsTo(M::Location))
        QLOG(this, "<Banzo> -(CLLocation *)location has been deprecated.  Implement -(double)locationLatitude, "
                   "-(double)locationLongitude, and -(NSDate *)locationTimestamp instead.");
    // Both coordinates are required, as one alone gives no position.
    if (!host->respondsTo(M::LocationLatitude) || !host->respondsTo(M::LocationLongitude)) return std::nullopt;
    double latitude = host->locationLatitude();
    double longitude = host->locationLongitude();
    // Treats a point next to 0,0 as no location. Latitude 0 with longitude 9.5 passes, while
    // 0.0005 with 0.001 gives none, since the limit itself does not count as further. Written as a
    // negated test, so two NaN values are refused as well.
    if (!(std::fabs(latitude) > 0.001 || std::fabs(longitude) > 0.001)) return std::nullopt;
    return banzoFixed(latitude, 6) + "," + banzoFixed(longitude, 6);
}

// Independent of the coordinates: it may return a time even when locationString returns none, and
// userDemographicInfo is what ties the two together.
std::optional<std::string> BanzoDelegateWrapper::locationTimestampString() {
    auto host = delegate_.lock();
    if (!host || !host->respondsTo(M::LocationTimestamp)) return std::nullopt;
    auto when = host->locationTimestamp();
    if (!when) return std::nullopt;
    return banzoFixed(when->unix(), 6);
}

// Absent values leave their key out instead of storing an empty one. The timestamp is asked for
// once a coordinate exists, because a time without a place would say nothing.
foundation::Dictionary BanzoDelegateWrapper::userDemographicInfo() {
    foundation::Dictionary info;
    if (auto coord = locationString()) {
        info.set("d[coord]", *coord);
        if (auto when = locationTimestampString()) info.set("d[coord_timestamp]", *when);
    }
    if (auto pc = postalCode()) info.set("d[pc]", *pc);
    if (auto ac = areaCode()) info.set("d[ac]", *ac);
    if (auto g = gender()) info.set("d[gender]", *g);
    if (auto dob = dateOfBirthString()) info.set("d[dob]", *dob);
    return info;
}

std::string BanzoDelegateWrapper::adserverEndpoint() {
    auto host = delegate_.lock();
    if (host && host->respondsTo(M::AdserverEndpoint)) {
        // The host may implement the method and still return none, which leads to the default
        // address just as a missing method does.
        if (auto endpoint = host->adserverEndpoint()) return *endpoint;
    }
    return banzoAdServerURL("/ad_source.php");
}

// Each link may be missing, for instance before an ad is shown, and the first gap gives null. The
// result is a strong pointer, so the ad outlives the caller's use of it even if the view moves on.
std::shared_ptr<BanzoFlexAd> BanzoDelegateWrapper::flexAd() {
    auto view = adView_.lock();
    if (!view) return nullptr;
    auto controller = view->controller();
    if (!controller) return nullptr;
    auto ad = controller->currentlyDisplayedAd();
    return ad ? ad->flexAd() : nullptr;
}

} // namespace quillan::banzo
