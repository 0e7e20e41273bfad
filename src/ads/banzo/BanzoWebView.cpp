/*
 * Shows an ad's web page and decides what becomes of each link in it. The view is its own web view
 * delegate: a request goes to a listener that decides links, or else to the commands of the banzo
 * scheme or to the address rules, which load it here, compose mail, play a movie or hand it to an
 * opener. Openers are kept by link text in one capped map, so repeated taps share one. A finished
 * load is told to the page, then to analytics, then to the listener; a failure goes to the
 * listener or an alert.
 */
#include "src/ads/banzo/BanzoWebView.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/URL.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Application.h"
#include "src/ads/banzo/BanzoAnalyticsData.h"
#include "src/ads/banzo/BanzoLocalizer.h"
#include "src/ads/banzo/BanzoModalViewController.h"
#include "src/ads/banzo/BanzoOpener.h"
#include "src/ads/banzo/BanzoURLDownload.h"
#include "src/ads/banzo/BanzoUtil.h"
#include "src/ads/banzo/BanzoVideoViewController.h"
#include "src/ads/banzo/BanzoWire.h"
#include "src/formats/JavaScript.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace quillan::banzo {

std::shared_ptr<BanzoWebView> BanzoWebView::create(const ui::Rect& frame) {
    // Its page, alert and openers belong to the main thread, so the last release from any other
    // thread hands the destruction to the main loop without waiting for it.
    std::shared_ptr<BanzoWebView> view(new BanzoWebView(frame), [](BanzoWebView* dying) {
        if (foundation::RunLoop::isMainThread()) {
            delete dying;
            return;
        }
        foundation::performOnMainThread([dying] { delete dying; }, false);
    });
    // The view is its own delegate. This is set here and not in the constructor because
    // shared_from_this needs a shared pointer that already owns the object.
    view->setDelegate(std::static_pointer_cast<BanzoWebView>(view->Responder::shared_from_this()));
    return view;
}

BanzoWebView::BanzoWebView(const ui::Rect& frame) : ui::WebView(frame) {
    // Page loads count as background traffic and get the same total timeout as the SDK's own
    // downloads.
    setFetchPolicy(ui::WebFetchPolicy::backgroundTraffic(BanzoURLDownload::kTotalTimeoutInterval));
    setScalesPageToFit(true);
    setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight |
                        ui::kAutoresizingFlexibleTopMargin | ui::kAutoresizingFlexibleBottomMargin);
    setOpaque(false);
    setBackgroundColor(ui::Color::black());
}

BanzoWebView::~BanzoWebView() {
    openers_.clear();
    analytics_.reset();
    // An alert still on screen is taken down without animation, since the view that put it up is
    // going away.
    if (failAlert_ && failAlert_->isVisible()) failAlert_->dismissWithClickedButtonIndex(0, false);
}

void BanzoWebView::setTransparent(bool transparent) {
    transparent_ = transparent;
    if (transparent) {
        setOpaque(false);
        setBackgroundColor(ui::Color::clear());
    } else {
        setOpaque(true);
    }
}

void BanzoWebView::setPubDelegate(std::weak_ptr<BanzoDelegateWrapper> delegate) {
    pubDelegate_ = delegate;
    // Openers received the delegate when they were made, so the ones already in the map have to be
    // told of the new one too.
    for (auto& [link, opener] : openers_) opener->setPublisherDelegate(delegate);
}

// ---- Events to the page ----------------------------------------------------------------------------

std::string BanzoWebView::loadedPayload() const {
    // Orientations 1 and 2 count as portrait and any other value does not. The flag goes out as
    // the quoted text "true" or "false", so page script has to compare it as a string: a non-empty
    // string is true in JavaScript even when it reads "false".
    const int orientation = ui::Device::currentDevice().orientation();
    std::string out = "{\"sdkVersion\":" + banzoScriptString(kBanzoVersion, '"') +
                      ",\"ua\":" + banzoScriptString(BanzoURLDownload::userAgent(), '"') +
                      ",\"portrait\":" + (orientation == 1 || orientation == 2 ? "\"true\"" : "\"false\"") +
                      ",\"width\":" + banzoGeneral(bounds().width(), 15) +
                      ",\"height\":" + banzoGeneral(bounds().height(), 15);
    // The key is left out altogether when there is no value, so the page must allow for its
    // absence.
    if (auto isu = BanzoURLDownload::hashedISU()) out += ",\"isu\":" + banzoScriptString(*isu, '"');
    return out + "}";
}

void BanzoWebView::notifyHtmlOfEvent(const std::string& name) {
    // Just the "loaded" event carries data. Any other name, say "shown", runs
    // banzo.onEvent('shown', null) in the page.
    std::string payload = name == "loaded" ? loadedPayload() : "null";
    stringByEvaluatingJavaScriptFromString("banzo.onEvent(" + banzoScriptString(name, '\'') + ", " + payload + ")");
}

// ---- Openers ---------------------------------------------------------------------------------------

std::shared_ptr<BanzoOpener> BanzoWebView::openerForLink(const std::string& link, const std::optional<std::string>& json) {
    // A link seen before gets its first opener back, and the json passed this time is not looked
    // at. This lookup comes before the limit, so links already known go on working once the map is
    // full.
    if (auto found = openers_.find(link); found != openers_.end()) return found->second;
    // What a page's links make is kept for the web view's life: so much and no more.
    if (openers_.size() >= kMaximumOpeners) {
        logAboutPage("<Banzo> Ignoring " + link + ": the page's links have made " + std::to_string(kMaximumOpeners) +
                     " click actions already.");
        return nullptr;
    }
    std::shared_ptr<BanzoOpener> opener;
    if (json) {
        opener = BanzoOpener::createWithJSON(foundation::dataFromString(*json), pubDelegate_);
    } else {
        opener = BanzoOpener::create();
        opener->setPublisherDelegate(pubDelegate_);
    }
    // An opener that could not be made from the json is not stored: it takes no place under the
    // limit, and the next tap on the link tries again.
    if (opener) openers_[link] = opener;
    return opener;
}

void BanzoWebView::launchApplicationThroughOpener(const std::string& url) {
    if (auto opener = openerForLink(url, std::nullopt)) opener->launchNewApplication(url, pubDelegate_);
}

// ---- The link decision -----------------------------------------------------------------------------

bool BanzoWebView::webViewShouldStartLoadWithRequest(ui::WebView& webView, const ui::WebRequest& request,
                                                     ui::WebViewNavigationType type) {
    // A listener that decides links has the whole say, banzo commands included; nothing below runs
    // for it.
    if (auto listener = listener_.lock(); listener && listener->decidesLinks())
        return listener->banzoWebViewShouldStartLoad(webView, request, type);
    auto url = foundation::URL::parse(request.url);
    if (!url) return false;
    // A banzo address is an instruction and never a page, so the load is refused whatever the
    // command returns.
    if (foundation::lowercaseString(url->scheme()) == "banzo") {
        runCommand(*url, request.url, type);
        return false;
    }
    return launchWithOpenerOrReturnYESForBrowser(request.url);
}

// Returns true when the command was known and had its argument, even if no opener or controller
// was there to carry it out. False means an unknown command, a missing argument or a launch or
// open that did not come from a tap.
bool BanzoWebView::runCommand(const foundation::URL& url, const std::string& link, ui::WebViewNavigationType type) {
    const std::string command = url.host();
    const foundation::Dictionary arguments = BanzoURLDownload::dictionaryFromQueryString(url.query());
    if ((command == "launch" || command == "open") && type != ui::WebViewNavigationType::LinkClicked) {
        // What opens a screen or leaves the app follows a tap on a link of the page: not a
        // page's script on its own, a redirect, or an address the SDK was given to load.
        // Said within the page's log allowance: a page may ask again and again.
        logAboutPage("<Banzo> Ignoring " + link + ": it did not come from a tap on the page.");
        return false;
    }
    if (command == "launch") {
        const foundation::Value* target = arguments.find("url");
        if (!target || !target->isString()) return false;
        // The target goes through the same address rules as a plain link. True means it is a page
        // this view could load itself, and it is then shown in the opener's browser instead, so
        // the ad's page stays where it is. That opener is kept under the whole banzo link, not
        // under the target.
        if (launchWithOpenerOrReturnYESForBrowser(*target->string()))
            if (auto opener = openerForLink(link, std::nullopt)) opener->displayBrowser(*target->string(), pubDelegate_);
        return true;
    }
    if (command == "open") {
        const foundation::Value* vars = arguments.find("vars");
        if (!vars || !vars->isString()) return false;
        // The vars argument is script, not data: it is evaluated in the page and its result is the
        // JSON the opener is made from. With vars=adInfo, the page's adInfo expression supplies
        // the text.
        std::string json = stringByEvaluatingJavaScriptFromString(*vars->string());
        if (auto opener = openerForLink(link, json)) opener->open();
        return true;
    }
    if (command == "closecanvas") {
        if (auto controller = banzoViewController()) controller->relinquishScreen();
        return true;
    }
    // "log" and any other command do nothing.
    return false;
}

namespace {

// A movie the older player plays in the SDK's own player.
bool isMovieAddress(const foundation::URL& url) {
    static const char* movies[] = {"mp4", "mov", "qt", "mqv", "m4v", "3gp", "3gpp", "3g2", "3gp2"};
    // The match is on the address's extension alone, in lower case, so clip.MP4 counts as a movie
    // and a movie served without an extension does not.
    const std::string extension = foundation::lowercaseString(url.pathExtension());
    return std::any_of(std::begin(movies), std::end(movies), [&](const char* movie) { return extension == movie; });
}

// A web page the web view shows itself: neither a video-site watch page nor the store.
bool isOwnWebPage(const foundation::URL& url, const std::string& text) {
    const std::string scheme = foundation::lowercaseString(url.scheme());
    if (scheme != "http" && scheme != "https") return false;
    const std::string host = url.host();
    const std::string path = url.path();
    // Both the host and the path must match. On the video site, a path starting with /watch or /v/
    // is a video, while /about is an ordinary page this view shows itself. The two hosts come from
    // settings, with defaults.
    const bool videoSite = (host == banzoSetting(BanzoWebView::kVideoSiteHostSetting, BanzoWebView::kVideoSiteHostDefault) ||
                            host == banzoSetting(BanzoWebView::kVideoSiteMobileHostSetting,
                                                 BanzoWebView::kVideoSiteMobileHostDefault)) &&
                           (foundation::hasPrefix(path, "/watch") || foundation::hasPrefix(path, "/v/"));
    return !videoSite && !BanzoOpener::isITunesURL(text);
}

} // namespace

// Tells whether an address can load in this view with no help from an opener. The newer movie
// player makes movie addresses count as pages too; with the older one they are left for the opener
// to play.
bool BanzoWebView::loadsItself(const std::string& text) {
    auto url = foundation::URL::parse(text);
    if (!url) return false;
    if (foundation::lowercaseString(url->scheme()) == "about") return true;
    return isOwnWebPage(*url, text) && (BanzoVideoViewController::hasNewMovieAPI() || !isMovieAddress(*url));
}

// Returns true when the web view should load the address itself. False means that it was handed to
// the composer or an opener, or that nothing is done with it, as for text that does not parse. The
// order of the tests matters: file and mailto must be caught before the last step, which launches
// whatever is left.
bool BanzoWebView::launchWithOpenerOrReturnYESForBrowser(const std::string& text) {
    auto url = foundation::URL::parse(text);
    if (!url) return false;
    if (loadsItself(text)) return true;
    const std::string scheme = foundation::lowercaseString(url->scheme());
    if (scheme == "file") return false;
    if (scheme == "mailto" && mailComposeControllerExists()) {
        // For mailto:x?cc=y,z&subject=Hi the rest is split at the first question mark into "x" and
        // "cc=y,z&subject=Hi". The fields then give the cc list y and z and the subject Hi; a
        // field that is missing gives an empty list or an empty text.
        std::string rest = text.substr(text.find(':') + 1);
        std::string to = rest, query;
        if (auto mark = rest.find('?'); mark != std::string::npos) {
            to = rest.substr(0, mark);
            query = rest.substr(mark + 1);
        }
        foundation::Dictionary fields = BanzoURLDownload::dictionaryFromQueryString(query);
        auto list = [&](const char* key) {
            std::vector<std::string> out;
            if (const foundation::Value* value = fields.find(key); value && value->isString())
                for (auto& part : foundation::componentsSeparatedByString(*value->string(), ",")) out.push_back(part);
            return out;
        };
        auto text = [&](const char* key) {
            const foundation::Value* value = fields.find(key);
            return value && value->isString() ? *value->string() : std::string();
        };
        // Escapes are decoded after the split, so an escaped question mark in the recipient is not
        // taken for the start of the fields. A recipient whose escapes cannot be decoded is used
        // as written.
        std::string decodedTo = foundation::replacingPercentEscapes(to, foundation::kUTF8StringEncoding).value_or(to);
        presentComposer({decodedTo}, list("cc"), list("bcc"), text("subject"), text("body"));
        return false;
    }
    if (isOwnWebPage(*url, text)) {
        // A movie on the older player (every other page of this kind loads itself).
        if (auto opener = openerForLink(text, std::nullopt)) opener->displayMovie(text, pubDelegate_);
        return false;
    }
    // Calls and messages among them ask first, as every launch of one does.
    launchApplicationThroughOpener(text);
    return false;
}

// ---- Mail ------------------------------------------------------------------------------------------

// The platform always has the mail composer.
bool BanzoWebView::mailComposeControllerExists() { return true; }

void BanzoWebView::presentComposer(std::vector<std::string> to, std::vector<std::string> cc,
                                   std::vector<std::string> bcc, const std::string& subject, const std::string& body) {
    auto composer = std::make_shared<ui::MailComposeViewController>();
    // The composer reports back to this view, which closes it in
    // mailComposeControllerDidFinishWithResult.
    composer->setMailComposeDelegate(
        std::static_pointer_cast<BanzoWebView>(Responder::shared_from_this()));
    composer->setToRecipients(std::move(to));
    composer->setCcRecipients(std::move(cc));
    composer->setBccRecipients(std::move(bcc));
    composer->setSubject(subject);
    composer->setMessageBody(body, false);
    auto controller = banzoViewController();
    // With no controller to present on, the composer is dropped without a word.
    if (!controller) return;
    // One composer at a time, however often the page asks.
    if (controller->modalViewController()) {
        logAboutPage("<Banzo> The mail composer is not shown: another screen is shown already.");
        return;
    }
    controller->presentModalViewController(composer, true);
}

void BanzoWebView::mailWithSubject(const std::string& subject, const std::string& body) {
    // The composer is used when the device can send mail and there is a controller to present it;
    // otherwise the message goes out as a mailto address.
    if (mailComposeControllerExists() && ui::MailComposeViewController::canSendMail() && banzoViewController()) {
        presentComposer({}, {}, {}, subject, body);
        return;
    }
    launchMailAppOnDevice(subject, body);
}

void BanzoWebView::launchMailAppOnDevice(const std::string& subject, const std::string& body) {
    // Goes straight to the opener, because launchWithOpenerOrReturnYESForBrowser would turn a
    // mailto address back into the composer. Encoding the texts keeps an ampersand in the subject
    // from starting a new field.
    launchApplicationThroughOpener("mailto:?subject=" + BanzoURLDownload::encodeURL(subject) +
                                   "&body=" + BanzoURLDownload::encodeURL(body));
}

void BanzoWebView::mailComposeControllerDidFinishWithResult(ui::MailComposeViewController& composer,
                                                            ui::MailComposeResult, const foundation::Error*) {
    // The result and the error are not looked at: sent, saved, cancelled or failed, the composer
    // is closed in the same way.
    becomeFirstResponder();
    composer.dismissModalViewControllerAnimated(true);
}

// ---- Loads -----------------------------------------------------------------------------------------

void BanzoWebView::webViewDidStartLoad(ui::WebView& webView) {
    if (auto listener = listener_.lock()) listener->banzoWebViewDidStartLoad(webView);
}

void BanzoWebView::webViewDidFinishLoad(ui::WebView& webView) {
    notifyHtmlOfEvent("loaded");
    if (analytics_) {
        const std::string page = request().url;
        // A visit is recorded when the address differs from the last one recorded. Reloading page
        // A adds nothing, while going from A to B and back to A records three visits.
        if (page != lastAnalyticsPageURL_) {
            lastAnalyticsPageURL_ = page;
            foundation::Dictionary extra;
            std::string title = stringByEvaluatingJavaScriptFromString("document.title");
            if (!title.empty()) extra.set("title", title);
            analytics_->recordVisit(page, extra);
        }
    }
    if (auto listener = listener_.lock()) listener->banzoWebViewDidFinishLoad(webView);
}

// Picks the English text that serves as the localizer's key, or nothing when the failure is to
// stay silent. The domain is checked just for code 102; the other codes are matched by number
// whatever their domain.
std::optional<std::string> BanzoWebView::messageKeyForError(const foundation::Error& error) {
    const long long code = error.code;
    if (error.domain == ui::kWebKitErrorDomain && code == 102) return std::nullopt;
    if (code == -999) return std::nullopt;
    switch (code) {
    case -1001: case -1004: case -1005: case -1008: case -1009: case -2000: return "Couldn't connect to that page.";
    case -1103: return "That page is too large to load.";
    case -1000: case -1002: return "That page is not supported.";
    case -1100: case -1101: return "That file can't be displayed.";
    default: break;
    }
    // Both ends of the ranges count. Code -1202 passes the switch and gets the "not secure" text
    // here, while -1003 matches nothing and stays silent.
    if (code >= -1204 && code <= -1200) return "That page is not secure.";
    if (code >= -3005 && code <= -3000) return "That file can't be displayed.";
    return std::nullopt;
}

void BanzoWebView::webViewDidFailLoadWithError(ui::WebView& webView, const foundation::Error& error) {
    // A listener that handles failures replaces the alert and the warning in the log.
    if (auto listener = listener_.lock(); listener && listener->handlesFailures()) {
        listener->banzoWebViewDidFailLoad(webView, error);
        return;
    }
    auto key = messageKeyForError(error);
    if (!key) return;
    auto& localizer = BanzoLocalizer::sharedLocalizer();
    std::string message = localizer.localizedStringForKey(*key);
    QLOG(this, "<Banzo> Warning: %s", message.c_str());
    // One alert serves all failures of this view. Its title and button are localized at the first
    // failure, and later ones change the message alone.
    if (!failAlert_)
        failAlert_ = ui::AlertView::create(localizer.localizedStringForKey("Problem Loading Page"), "", {},
                                           localizer.localizedStringForKey("OK"));
    failAlert_->setMessage(message);
    failAlert_->show();
}

// ---- Script text -----------------------------------------------------------------------------------

std::string banzoScriptString(std::string_view text, char quote) {
    // The quotes are part of the result, so callers add none of their own. Event names use single
    // quotes and payload values double ones.
    return quote + formats::escapeJavaScriptString(text) + quote;
}

} // namespace quillan::banzo
