/*
 * Fetches the ad server's list of ads, hands the bundles and close buttons it names to loaders,
 * expands archives into the cache, and picks the cached ad for a slot. start() tidies the caches,
 * expands archives from the app bundle and sets a timer for attemptCacheLoad, whose reply comes
 * back through the connection callbacks to processReceivedData. Selection takes the database's
 * candidates through the display rules and the close-button test to keyword targeting and a
 * weighted draw. Flags, counters and the last reply live in one process-wide ProcessState, while
 * the connection and its buffer belong to the instance.
 */
#include "src/mirabel/ads/MirabelAdServer.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "src/mirabel/ads/MMBundleLoader.h"
#include "src/mirabel/ads/MMCachedAdDatabase.h"
#include "src/mirabel/ads/MMCachedAdLoader.h"
#include "src/mirabel/ads/MMCachedCloseButton.h"
#include "src/mirabel/ads/MirabelAdView.h"
#include "src/mirabel/ads/MirabelAdViewController.h"
#include "src/mirabel/ads/MirabelZip.h"
#include "src/mirabel/tracking/MMBroadcaster.h"
#include "src/mirabel/tracking/MMReachability.h"
#include "src/mirabel/tracking/MirabelAnalyticsManager.h"
#include "src/mirabel/tracking/MirabelServers.h"

#include <cmath>
#include <dirent.h>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <unordered_set>

namespace quillan::mirabel {

using foundation::Array;
using foundation::Date;
using foundation::Dictionary;
using foundation::Value;

namespace {

// Bundles expand into "<parent of the destination>/.MMStaging-XXXXXX" first.
constexpr const char* kStagingPrefix = ".MMStaging-";

// What one process keeps of the ad server, whichever instance asks.
struct ProcessState {
    // Holds the server alive for the rest of the process, or until resetForTesting replaces the
    // whole state.
    std::shared_ptr<MirabelAdServer> theInstance;
    // True until the first request is built in this process. While it is true, cacheLoadInterval
    // defaults to 0, so any earlier load date counts as old enough.
    bool firstTimeLaunched = true;
    double initialCacheLoadAttemptInterval = 5.0;
    // Cleared by pauseMediaDownload and set by resumeMediaDownload; downloadAdsFromAdServer reads
    // it before each ad, so a pause takes effect in the middle of a list.
    bool manualDownloadingAllowed = true;
    bool onceOnlyTasksCompleted = false;
    bool adsOnDevice = false;
    bool slotZeroRequestFailed = false;
    // Counts the listed ads dealt with so far, including those whose caps of 0 kept them from
    // being handed to a loader.
    unsigned numberAdsDownloaded = 0;
    // The position reached in the current pass over the list in manual mode. resumeMediaDownload
    // sets it back to 0 so that the pass skips what numberAdsDownloaded already covers.
    unsigned adsDownloadedThisRun = 0;
    // Names of close buttons whose download has been started, so that several ads sharing a button
    // do not fetch it several times.
    std::set<std::string> activeCloseButtonDownloads;
    // The last reply that could be decoded, kept so that resumeMediaDownload can go through its
    // list again without a new request.
    std::optional<MMSlotZeroResponse> mmSlotZeroResponse;
    std::shared_ptr<foundation::Timer> attemptTimer;
    // True from start() until the attempt timer fires; isBusy reports it.
    bool firstAttemptPending = false;
    MirabelAdServer::RandomNumberSource random;
    // Why the last cache load brought no ads, in words ("" when it brought some, or before one).
    std::string cacheLoadProblem;
};

// The state is allocated once and never deleted, so code that still runs while the process exits
// can use it.
ProcessState& state() {
    static auto* s = new ProcessState();
    return *s;
}

// Makers by class name, kept apart from ProcessState so that resetForTesting leaves the
// registrations in place.
std::map<std::string, MirabelAdServer::AdViewControllerMaker>& controllerClasses() {
    static auto* classes = new std::map<std::string, MirabelAdServer::AdViewControllerMaker>();
    return *classes;
}

std::uint32_t drawRandomNumber() {
    // A source set through setRandomNumberSource replaces the device, which makes the draw in
    // nextAdFromRotation repeatable.
    if (state().random) return state().random();
    static std::random_device device;
    return device();
}

bool settingBool(const char* key) { return MirabelAnalyticsManager::objectForKey(key).boolValue(); }

std::string joined(const std::vector<std::string>& texts) { return foundation::componentsJoinedByString(texts, ", "); }

// Moves the folder `fresh` to `target`; a folder already there moves into `staging` first (and
// goes with it), so an old folder that cannot be removed never keeps the new one out. False, with
// the old folder back in place, when a move fails.
bool replaceFolder(const std::string& fresh, const std::string& target, const std::string& staging) {
    auto& files = foundation::FileManager::defaultManager();
    foundation::Error error;
    std::optional<std::string> replaced;
    if (files.fileExistsAtPath(target)) {
        // The old folder gets a holder of its own because `fresh` usually sits in `staging` under
        // the same name as the target: moving the target straight into `staging` would collide
        // with it. mkdtemp writes the final name over the six X's in place.
        std::string holder = staging + "/.MMReplaced-XXXXXX";
        if (!::mkdtemp(holder.data())) {
            manager().logInternal("could not make a folder to move %s aside in", target.c_str());
            return false;
        }
        replaced = holder + "/" + foundation::lastPathComponent(target);
        if (!files.moveItemAtPath(target, *replaced, &error)) {
            manager().logInternal("could not move %s aside: %s", target.c_str(), error.localizedDescription().c_str());
            return false;
        }
    }
    // The target name is free by now, so this move puts the complete new folder in place in one
    // step.
    if (files.moveItemAtPath(fresh, target, &error)) return true;
    manager().logInternal("could not move the expanded folder to %s: %s", target.c_str(),
                          error.localizedDescription().c_str());
    // Reached only after the new folder failed to move in; the old one goes back so that the cache
    // keeps what it had.
    if (replaced && !files.moveItemAtPath(*replaced, target, &error))
        manager().logInternal("could not put %s back: %s", target.c_str(), error.localizedDescription().c_str());
    return false;
}

bool isHTTPURL(const std::string& text) {
    auto url = foundation::URL::parse(text);
    // A host is required as well as the scheme, so text such as "http:" alone does not pass and
    // startCacheLoad reports it as no web address.
    if (!url || url->host().empty()) return false;
    std::string scheme = foundation::asciiLowercase(url->scheme());
    return scheme == "http" || scheme == "https";
}

std::string describeDateForLog(const std::optional<Date>& date) {
    return date ? foundation::stringWithFormat("%.0f", date->unix()) : "(null)";
}

// Where the tracking server's ad instructions go once the ad side is up.
void installAdInstructionsHandler() {
    MMBroadcaster::setAdInstructionsHandler([](const std::vector<std::string>& instructions) {
        // The database is looked up on each call and not captured, so the handler follows a
        // database replaced through resetSharedInstance and does nothing when there is none.
        if (auto database = MMCachedAdDatabase::sharedInstance()) database->updateAdInfo(instructions);
    });
}

} // namespace

// ---- Creation and lifecycle ------------------------------------------------------------------------------

MirabelAdServer::MirabelAdServer() = default;

MirabelAdServer::~MirabelAdServer() {
    // The termination observer was added under this object's address, so it has to go before the
    // address can be reused.
    foundation::NotificationCenter::defaultCenter().removeObserver(this);
    // A request still running is cancelled here; no reply can be processed once the instance is
    // gone.
    if (connection_) connection_->cancel();
}

std::shared_ptr<MirabelAdServer> MirabelAdServer::sharedServer() {
    // Tested before the existing instance is returned, so after a shutdown callers get null even
    // if a server was created earlier.
    if (manager().isShutdownWithErrorMessage("Cannot start the ad server")) return nullptr;
    auto& s = state();
    if (s.theInstance) return s.theInstance;
    // A version mismatch is tested on every call until an instance exists, and nothing is stored
    // for it, so each such call logs and returns null again.
    if (!trackerVersionIsOK()) return nullptr;
    manager().logInternal("starting ad server (%s build %d)", versionString().c_str(), buildNumber());
    auto server = std::make_shared<MirabelAdServer>();
    // The instance takes its databases once, here. Either may be null, which is why the methods
    // below test adDB_ and closebuttonDB_ before use.
    server->adDB_ = MMCachedAdDatabase::sharedInstance();
    server->closebuttonDB_ = MMCachedCloseButtonDatabase::sharedInstance();
    s.theInstance = server;
    installAdInstructionsHandler();
    // A slot-zero list still on its way when the app quits is given up.
    std::weak_ptr<MirabelAdServer> weak = server;
    // The block holds the server weakly: a strong reference would let the notification center keep
    // it alive, and the destructor that removes the observer would not run.
    foundation::NotificationCenter::defaultCenter().addObserver(
        server.get(), ui::kApplicationWillTerminateNotification, nullptr, [weak](const foundation::Notification&) {
            auto self = weak.lock();
            if (!self || !self->connection_) return;
            // Once connection_ is empty, a late callback from the cancelled connection no longer
            // matches it and is ignored.
            self->connection_->cancel();
            self->connection_.reset();
            self->receivedData_.reset();
        });
    return server;
}

std::shared_ptr<MirabelAdServer> MirabelAdServer::initWithCacheLoadAttemptInterval(double seconds) {
    // The interval is stored before the server is asked for and is read later by start(). It is
    // therefore kept even when sharedServer returns null, and has no effect on a timer already
    // running.
    state().initialCacheLoadAttemptInterval = seconds;
    return sharedServer();
}

void MirabelAdServer::setCacheLoadAttemptIntervalToZero() { state().initialCacheLoadAttemptInterval = 0; }

void MirabelAdServer::resetForTesting() {
    auto& s = state();
    // The timer and the connection are stopped before the state that refers to them is
    // overwritten, so neither can fire into the fresh state.
    if (s.attemptTimer) s.attemptTimer->invalidate();
    if (s.theInstance && s.theInstance->connection_) s.theInstance->connection_->cancel();
    MMBundleLoader::cancelAllForTesting();
    MMCachedAdLoader::dropWaitingVersions();
    // This also drops the random number source, the last reply and the state's hold on the
    // instance. A caller that still owns the old server keeps an object the state no longer knows.
    s = ProcessState();
    MMCachedAdDatabase::resetSharedInstance();
    MMCachedCloseButtonDatabase::resetSharedInstance();
}

bool MirabelAdServer::isBusy() { return state().firstAttemptPending; }

const std::string& MirabelAdServer::cacheLoadProblem() { return state().cacheLoadProblem; }

bool MirabelAdServer::isFetching() {
    const auto& s = state();
    // Covers both halves of a cache load: the request for the list, and the bundle loaders that
    // follow from it.
    return (s.theInstance && s.theInstance->connection_) || MMBundleLoader::activeLoaderCount() > 0;
}

void MirabelAdServer::start() {
    // House-keeping comes first so that the caches are tidied and expired ads gone before
    // expandOnboardAds looks at which folders exist and asks for room for new ones.
    houseKeeping();
    expandOnboardAds();
    scheduleAttempt(state().initialCacheLoadAttemptInterval, true);
}

void MirabelAdServer::scheduleAttempt(double delay, bool first) {
    auto& s = state();
    // There is one timer for the process: a new schedule replaces the pending one, so a retry and
    // a first attempt never both fire.
    if (s.attemptTimer) s.attemptTimer->invalidate();
    if (first) s.firstAttemptPending = true;
    std::weak_ptr<MirabelAdServer> weak = weak_from_this();
    s.attemptTimer = foundation::performAfterDelay(
        [weak] {
            // The handle is cleared before the attempt runs. attemptCacheLoad may schedule a
            // retry, and clearing afterwards would throw away the handle of that new timer.
            state().attemptTimer.reset();
            state().firstAttemptPending = false;
            // The timer holds the server weakly, so a server released in the meantime simply has
            // no attempt made.
            if (auto server = weak.lock()) server->attemptCacheLoad();
        },
        delay);
}

void MirabelAdServer::houseKeeping() {
    auto& s = state();
    // The tidying runs once for the process; resetForImmediateAdDownload and resetForTesting clear
    // the flag so that it can run again.
    if (s.onceOnlyTasksCompleted) return;
    if (adDB_) {
        // The per-run tables are cleared here because they count within one run. Clearing them
        // later would wipe impressions that passesAdRules tests against maxRunImpressions.
        adDB_->clearRunImpressions();
        adDB_->clearRunForecasting();
        adDB_->clearWebViewLocating();
        adDB_->deleteExpiredAds();
        adDB_->cleanUpCacheFolder();
        // The bound is applied last, after expired ads and stray folders have gone, so that valid
        // ads do not give way to leftovers.
        adDB_->keepCacheWithinBound();
    }
    if (closebuttonDB_) {
        closebuttonDB_->cleanUpCacheFolder();
        closebuttonDB_->keepCacheWithinBound();
    }
    // Staging folders an interrupted expansion (or a removal that failed) left behind.
    auto& files = foundation::FileManager::defaultManager();
    // Staging folders are made beside the cache folders, in their common parent, so the parent is
    // the folder to search. An expansion into a folder with another parent would leave remains
    // that this loop does not find.
    const std::string mirabel = foundation::stringByDeletingLastPathComponent(cachedAdsFolderPath());
    if (auto entries = files.contentsOfDirectoryAtPath(mirabel))
        for (const auto& name : *entries) {
            std::string why;
            // Only names with the staging prefix are touched, which leaves the two cache folders
            // in the same parent alone. A folder that cannot be removed is logged and does not
            // stop the loop.
            if (foundation::hasPrefix(name, kStagingPrefix) && !MirabelZip::removeItem(mirabel + "/" + name, &why))
                manager().logInternal("could not remove the staging folder %s: %s", name.c_str(), why.c_str());
        }
    s.onceOnlyTasksCompleted = true;
    s.activeCloseButtonDownloads.clear();
}

void MirabelAdServer::expandOnboardAds() {
    // Collects the names of the folders already in the cache, so an archive that was expanded in
    // an earlier run is not expanded again at each start.
    std::set<std::string> cached;
    for (const auto& path : cachedAdPaths()) cached.insert(foundation::lastPathComponent(path));
    auto entries = foundation::FileManager::defaultManager().contentsOfDirectoryAtPath(foundation::bundleDirectory());
    if (!entries) return;
    for (const auto& file : *entries) {
        if (foundation::pathExtension(file) != "zip") continue;
        const std::string name = foundation::stringByDeletingPathExtension(file);
        // For "ad7.zip" the name is "ad7": it must be acceptable as a cache folder name and must
        // not be cached yet.
        if (!isCacheFolderName(name) || cached.count(name)) continue;
        manager().logInternal("expanding onboard ad: %s", file.c_str());
        expandOnboardAdAtPath(foundation::bundleDirectory() + "/" + file);
    }
}

void MirabelAdServer::expandOnboardAdAtPath(const std::string& path) {
    const std::string name = foundation::stringByDeletingPathExtension(foundation::lastPathComponent(path));
    // Tested again here because this method can be called directly with a path, without going
    // through expandOnboardAds.
    if (!isCacheFolderName(name)) return;
    // Without the database nothing is cached: a folder needs its row.
    if (!adDB_) return;
    // The admission is obtained before anything is unpacked: it supplies the limit while the
    // archive expands and makes the room once the bundle has proved usable.
    auto admission = adDB_->admit(name);
    // The bundle counts as good only with an Info.plist that holds a dictionary, because
    // loadInfoForAdAtPath needs one to write the ad's row.
    auto hasInfo = [](const std::string& folder) {
        auto info = foundation::PropertyList::readFile(folder + "/Info.plist");
        return info && info->isDictionary();
    };
    if (!expandZipFileAtPath(path, cachedAdsFolderPath(), name, &admission, hasInfo)) return;
    loadInfoForAdAtPath(cachedAdsFolderPath() + "/" + name);
    // If the info did not lead to a row for this name, the folder just moved in has no owner and
    // is removed again.
    adDB_->removeFolderWithoutRow(name);
}

void MirabelAdServer::loadInfoForAdAtPath(const std::string& folder) {
    auto info = foundation::PropertyList::readFile(folder + "/Info.plist");
    if (!info || !info->isDictionary() || !adDB_) return;
    // An ad from an expanded bundle is stored with the HTML controller class, whatever its info
    // says about its type.
    adDB_->updateOrInsertCachedAdFromDictionary(
        Dictionary{{"resourceDict", *info}, {"className", Value(kMMHTMLAdViewController)}});
}

void MirabelAdServer::deleteAllAdArtifacts() {
    if (adDB_) {
        adDB_->cleanUpCacheFolder();
        adDB_->deleteAllAds();
    }
    if (closebuttonDB_) {
        closebuttonDB_->cleanUpCacheFolder();
        closebuttonDB_->deleteAllCloseButtons();
    }
}

void MirabelAdServer::resetForImmediateAdDownload() {
    auto& s = state();
    // Clears the once-only flag, so the next start() tidies the caches again.
    s.onceOnlyTasksCompleted = false;
    s.adsOnDevice = false;
    s.slotZeroRequestFailed = false;
    // A null date makes lastCacheLoadDate return nothing, and attemptCacheLoad then loads without
    // comparing any interval.
    MirabelAnalyticsManager::setObject(Value(), kMMLastCacheLoadDate);
}

// ---- Cache load ---------------------------------------------------------------------------------------------

void MirabelAdServer::attemptCacheLoad() {
    auto& m = manager();
    if (!m.isTracking()) {
        // On the branches that start no load, the ad side is marked ready at once, so that ads
        // cached earlier can be shown without waiting for the server.
        anyAdsOnDevice();
        return;
    }
    m.logInternal("checking if a cache load is needed and possible");
    if (cacheLoadDisabled()) {
        m.log("cache load disabled");
        anyAdsOnDevice();
        return;
    }
    // The status is refreshed first, since the next test reads the stored code and would otherwise
    // act on an old one.
    m.updateConnStatus();
    if (m.internetConnectionStatusCode() == kNotConnected) {
        m.log("skipping cache load - no connection to server");
        // Having no connection is the one case here that schedules another attempt by itself; the
        // attempt then runs all of these tests again.
        retryCacheLoadAgainLater();
        anyAdsOnDevice();
        return;
    }
    // No date means no load has succeeded yet, or the date was reset; there is then nothing to
    // measure an interval from.
    auto last = lastCacheLoadDate();
    if (!last) {
        m.logDebugOrInternal("never connected - attempting cache load");
        startCacheLoad();
        return;
    }
    const double elapsed = Date::now().timeIntervalSince(*last);
    const double interval = cacheLoadInterval();
    // With the default of 7200 seconds, a load 7000 seconds ago is too recent and one 7300 seconds
    // ago is not. On the first attempt of a process the default is 0, so any date in the past is
    // enough.
    if (elapsed > interval) {
        m.logDebugOrInternal("max time between cache updates reached - attempting cache load");
        startCacheLoad();
    } else if (cacheDebugEnabled()) {
        // The debug setting overrides only the interval. The tests for tracking, disabled loads
        // and the network have already been passed at this point.
        m.logInternal("debugging - attempting cache load");
        startCacheLoad();
    } else {
        m.log("skipping cache load - time since last update is less than %.2f seconds", interval);
        anyAdsOnDevice();
    }
}

void MirabelAdServer::retryCacheLoadAgainLater() { scheduleAttempt(cacheLoadRetryDelay(), false); }

void MirabelAdServer::startCacheLoad() {
    manager().log("starting cache load");
    auto request = slotZeroURLRequest();
    std::shared_ptr<network::URLConnection> connection;
    // The address comes from a setting, so it is tested for http or https with a host before a
    // connection is made for it.
    if (request && isHTTPURL(request->url().absoluteString()))
        connection = network::URLConnection::connectionWithRequest(
            *request, std::weak_ptr<network::URLConnectionDelegate>(shared_from_this()), false);
    if (!connection) {
        manager().logInternal("can't create a connection for %s",
                              request ? request->url().absoluteString().c_str() : configURL().c_str());
        state().cacheLoadProblem = "the ad server's address (" + configURL() + ") is no web address";
        manager().logDebug("ad server connection could not be established");
        return;
    }
    // Both limits are set before the start: one bounds how much of a reply is taken into memory,
    // the other how long the whole request may last.
    connection->setMaximumResponseLength(kMaximumSlotZeroReplyLength);
    connection->setTotalTimeoutInterval(kMMAdRequestDeadline);
    // The list and everything it leads to (each bundle and close button it names, however many)
    // count among the app's loads for one allowance in all: the group is heritable, the list is
    // fetched on its behalf, and so the loaders start on its behalf as the list comes in.
    auto group = network::LoadGroup::heritableGroup(network::URLConnection::kBriefLoadingCountInterval);
    network::LoadGroup::Scope onTheListsBehalf(group);
    connection->setLoadGroup(group);
    // connection_ is set and the buffer emptied before start(), because each callback compares its
    // connection with this member and ignores one that differs.
    connection_ = connection;
    receivedData_ = foundation::Data();
    // 0 stands for no response seen yet; processReceivedData then goes by the body alone.
    responseStatus_ = 0;
    connection_->start();
}

std::optional<network::URLRequest> MirabelAdServer::slotZeroURLRequest() {
    auto& m = manager();
    // From here on cacheLoadInterval defaults to 7200 seconds for this process, whether or not the
    // request succeeds.
    state().firstTimeLaunched = false;
    // Without a location fix both coordinates are sent as 0.
    double latitude = 0, longitude = 0;
    if (const auto& fix = m.currentLocation()) {
        latitude = fix->coordinate().latitude;
        longitude = fix->coordinate().longitude;
    }
    const ui::Rect frame = determineAppResolution();
    // Fractions of a point are cut off. A frame of 320 by 480 gives "AR=320x480&SR=320x480": both
    // pairs come from the first window's frame.
    const int w = static_cast<int>(frame.width()), h = static_cast<int>(frame.height());
    const std::string resolution = foundation::stringWithFormat("AR=%dx%d&SR=%dx%d", w, h, w, h);
    const std::string text = foundation::stringWithFormat(
        "%s?%s=%s&%s=%s&p=1&d=%s&v=%s&build=%s.%d&udid=%s&lat=%f&lon=%f&%s", configURL().c_str(), "appID",
        m.appIdentifier().c_str(), "appv", m.appVersion().c_str(), MirabelAnalyticsManager::deviceHardware().c_str(),
        m.systemVersion().c_str(), versionString().c_str(), buildNumber(), m.md5DeviceID().c_str(), latitude, longitude,
        resolution.c_str());
    m.logInternal("contacting ad server: %s", text.c_str());
    auto url = foundation::URL::parse(text);
    // The settings and device texts go into the address as they are, so the result may fail to
    // parse; startCacheLoad then reports that no connection could be made.
    if (!url) return std::nullopt;
    return network::URLRequest(*url);
}

ui::Rect MirabelAdServer::determineAppResolution() {
    auto windows = ui::Application::sharedApplication().windows();
    if (windows.empty() || !windows.front()) return ui::Rect();
    return windows.front()->frame();
}

void MirabelAdServer::didReceiveResponse(const std::shared_ptr<network::URLConnection>& connection,
                                         const network::URLResponse& response) {
    // A callback of a connection that has been cancelled or replaced is ignored, so its data
    // cannot mix with that of the current request.
    if (connection != connection_) return;
    // A further response for the same request, as after a redirect, starts the body afresh.
    receivedData_ = foundation::Data();
    responseStatus_ = response.statusCode();
}

void MirabelAdServer::didReceiveData(const std::shared_ptr<network::URLConnection>& connection,
                                     const foundation::Data& data) {
    if (connection != connection_) return;
    if (!receivedData_) receivedData_ = foundation::Data();
    receivedData_->insert(receivedData_->end(), data.begin(), data.end());
}

void MirabelAdServer::connectionDidFinishLoading(const std::shared_ptr<network::URLConnection>& connection) {
    if (connection != connection_) return;
    // Processing calls out to the delegate and the loaders; this reference keeps the server alive
    // even if one of them lets go of it.
    auto self = shared_from_this();
    // The connection is cleared and the body moved out before processing, so whatever runs during
    // processing sees the request as finished and may start another.
    connection_.reset();
    foundation::Data body = receivedData_ ? std::move(*receivedData_) : foundation::Data();
    receivedData_.reset();
    processReceivedData(body);
}

void MirabelAdServer::didFailWithError(const std::shared_ptr<network::URLConnection>& connection,
                                       const foundation::Error& error) {
    if (connection != connection_) return;
    // Clearing the connection makes isFetching stop counting this request. The cached ads and the
    // last reply are left as they are.
    connection_.reset();
    receivedData_.reset();
    manager().logInternal("ad server connection failed! Error: %s %s", error.localizedDescription().c_str(),
                          error.userInfo[network::kURLErrorFailingURLStringKey].stringValue().c_str());
    const std::string why = error.localizedDescription();
    state().cacheLoadProblem = "could not reach the ad server" + (why.empty() ? std::string() : ": " + why);
    manager().logDebug("could not fetch ad cache instructions");
}

void MirabelAdServer::processReceivedData(const foundation::Data& body) {
    // A status of the server's own says more than what its body then fails to be.
    const bool answered = responseStatus_ == 0 || (responseStatus_ >= 200 && responseStatus_ < 300);
    const std::string status = answered ? "" : "the ad server answered " + std::to_string(responseStatus_);
    // The list is a serialized record and not markup, so a leading '<' marks a web page, such as a
    // login or error page sent in place of the list.
    if (!body.empty() && body[0] == '<') {
        state().cacheLoadProblem = answered ? "the ad server answered with a web page, not its list of ads" : status;
        recordCacheLoadFail();
        auto text = foundation::stringFromData(body, foundation::kISOLatin1StringEncoding);
        manager().logDebugOrInternal("received an unexpected HTML response from the ad server: %s",
                                     text.value_or("").c_str());
        return;
    }
    std::string why;
    auto response = decodeRecord<MMSlotZeroResponse>(body, &why);
    if (!response) {
        // Bytes that are no reply at all count as a failed load; the cache keeps what it has.
        state().cacheLoadProblem = !answered    ? status
                                   : body.empty() ? "the ad server's answer was empty"
                                                  : "the ad server's answer is no list of ads: " + why;
        recordCacheLoadFail();
        manager().logDebugOrInternal("could not read the ad server's reply: %s", why.c_str());
        return;
    }
    // The reply is stored before the downloads begin, because the delegate called during them may
    // pause and later resume, and resuming needs the stored list.
    state().mmSlotZeroResponse = *response;
    // An empty list is still a successful load: the date is recorded and the next load waits the
    // full interval, while the problem text says why no ads came.
    state().cacheLoadProblem = response->adDownloads.empty() ? "the ad server listed no ads" : "";
    recordCacheLoadSuccess();
    downloadAdsFromAdServer(*response);
    // The names are put right first, since downloadAnyNewCloseButtons goes by the close-button
    // names it reads back from the database.
    if (adDB_) adDB_->fixCloseButtonNameValues();
    downloadAnyNewCloseButtons();
}

// Reports the load with the number of failures before it and the seconds since the last success.
// Both are read before the lines below overwrite them.
void MirabelAdServer::recordCacheLoadSuccess() {
    auto last = lastCacheLoadDate();
    double since = last ? Date::now().timeIntervalSince(*last) : 0;
    // A success 90.7 seconds ago is reported as 90. A missing date, or one in the future after a
    // clock change, gives 0, since converting a negative double to an unsigned type is undefined.
    manager().trackEvent(kMMADAdConfigFetch, cacheLoadAttemptsSinceLastConnect(),
                         since > 0 ? static_cast<unsigned long>(since) : 0UL);
    MirabelAnalyticsManager::setObject(Value(0), kMMAttemptsSinceLastCacheLoad);
    MirabelAnalyticsManager::setObject(Value(Date::now()), kMMLastCacheLoadDate);
}

void MirabelAdServer::recordCacheLoadFail() {
    // Only the count changes. The load date stays as it was, so a failure does not make the next
    // attempt wait a new interval.
    MirabelAnalyticsManager::setObject(Value(cacheLoadAttemptsSinceLastConnect() + 1), kMMAttemptsSinceLastCacheLoad);
}

int MirabelAdServer::cacheLoadAttemptsSinceLastConnect() {
    return static_cast<int>(foundation::UserDefaults::standardUserDefaults()->integerForKey(kMMAttemptsSinceLastCacheLoad));
}

std::optional<Date> MirabelAdServer::lastCacheLoadDate() {
    Value stored = foundation::UserDefaults::standardUserDefaults()->objectForKey(kMMLastCacheLoadDate);
    // A stored value of another type counts as no date, and attemptCacheLoad then treats the
    // device as one that has never loaded.
    if (const Date* date = stored.date()) return *date;
    return std::nullopt;
}

bool MirabelAdServer::cacheLoadDisabled() { return settingBool(kMMCacheLoadDisabled); }

bool MirabelAdServer::cacheDebugEnabled() {
    // An unset level compares unequal, so debugging stays off without the setting.
    return MirabelAnalyticsManager::stringForKey(kMMCacheDebugLevel) == std::optional<std::string>(kDebugCode);
}

double MirabelAdServer::cacheLoadInterval() {
    Value interval = MirabelAnalyticsManager::objectForKey(kMMCacheLoadInterval);
    // A stored setting wins over both defaults, also on the first attempt, and an explicit 0 is
    // respected because only null counts as unset.
    if (!interval.isNull()) return static_cast<float>(interval.doubleValue());
    return state().firstTimeLaunched ? 0.0 : 7200.0;
}

double MirabelAdServer::cacheLoadRetryDelay() {
    Value delay = MirabelAnalyticsManager::objectForKey(kMMCacheLoadRetryDelay);
    if (!delay.isNull()) return static_cast<float>(delay.doubleValue());
    // Two minutes between attempts while there is no network, unless a setting says otherwise.
    return 120.0;
}

// ---- Downloads ------------------------------------------------------------------------------------------------

void MirabelAdServer::downloadAdsFromAdServer(const MMSlotZeroResponse& response) {
    auto& s = state();
    // A list of thousands would fill the cache and the download queue with one reply.
    const std::size_t listed = response.adDownloads.size();
    const std::size_t taken = std::min(listed, kMaximumAdsPerReply);
    if (taken < listed)
        manager().log("taking the first %zu of the %zu ads the ad server listed", taken, listed);
    // The span only points into the response, so the caller's response must stay unchanged until
    // this method returns.
    const std::span<const MMAdDownload> downloads(response.adDownloads.data(), taken);
    const unsigned count = static_cast<unsigned>(downloads.size());
    // The server's order decides which of its ads the cache keeps when not all fit.
    if (adDB_) {
        std::vector<std::pair<std::string, int>> order;
        // Only the ads taken are put in the order; those cut off above are not part of it.
        for (const auto& download : downloads) order.emplace_back(download.adID, download.adVersion);
        adDB_->setServerOrder(std::move(order));
    }
    for (const auto& download : downloads) {
        // The pause is tested first on purpose: adNotAlreadyDownloaded advances a counter, and ads
        // passed over during a pause must not move it.
        if (!s.manualDownloadingAllowed || !adNotAlreadyDownloaded()) continue;
        if (auto delegate = delegate_.lock()) delegate->downloadingAd(s.numberAdsDownloaded + 1, count);
        bool handOver = true;
        if (download.__isset.adControlPlist) {
            auto control = foundation::PropertyList::read(foundation::dataFromString(download.adControlPlist));
            const Dictionary* keys = control ? control->dictionary() : nullptr;
            // A key that is absent, or a control text that does not parse, counts as unlimited, so
            // only an explicit 0 stops the download.
            auto cap = [&](const char* key) -> long long {
                const Value* value = keys ? keys->find(key) : nullptr;
                return value ? value->integerValue() : kUnlimitedImpressions;
            };
            // An ad capped at 0 could never be shown, so its bundle is not fetched. With
            // maxImpressions 5 and maxRunImpressions 0 it is left out as well, since either zero
            // is enough.
            if (cap("maxImpressions") == 0 || cap("maxRunImpressions") == 0) handOver = false;
        }
        if (handOver) downloadAd(download);
        // Counted even when not handed over, so that the position in the list and the number told
        // to the delegate keep in step.
        ++s.numberAdsDownloaded;
    }
}

void MirabelAdServer::downloadAd(const MMAdDownload& download) {
    // An exception from one ad is caught and logged here, so the loop in downloadAdsFromAdServer
    // goes on to the next ad.
    try {
        auto loader = mmCachedAdLoader();
        std::string url = download.bundleURL;
        // The address ends at its first blank: "ad.zip extra" becomes "ad.zip".
        std::size_t blank = url.find_first_of(" \t\n\r\v\f");
        if (blank != std::string::npos) url.erase(blank);
        // A control text that is absent or holds no dictionary leaves this empty, which the loader
        // can tell from an empty dictionary.
        std::optional<Dictionary> control;
        if (download.__isset.adControlPlist) {
            auto parsed = foundation::PropertyList::read(foundation::dataFromString(download.adControlPlist));
            if (parsed && parsed->isDictionary()) control = *parsed->dictionary();
        }
        loader->downloadAd(download.adID, download.adVersion, control, url);
    } catch (const std::exception& e) {
        manager().logDebug("Exception Handled: %s %s", "std::exception", e.what());
    }
}

bool MirabelAdServer::adNotAlreadyDownloaded() {
    // Outside manual mode nothing is skipped here and the counter does not move.
    if (!isManualMediaDownload()) return true;
    auto& s = state();
    // Compares the old position, then advances it. After a pause with 2 ads done, a resumed pass
    // starts at 0: positions 0 and 1 are below 2 and are skipped, and position 2 is fetched. The
    // caller then raises numberAdsDownloaded to 3, which lets position 3 through too.
    return s.adsDownloadedThisRun++ >= s.numberAdsDownloaded;
}

void MirabelAdServer::pauseMediaDownload() {
    if (!isManualMediaDownload()) return;
    state().manualDownloadingAllowed = false;
    manager().logDebug("Manual media downloads paused");
}

void MirabelAdServer::resumeMediaDownload() {
    if (!isManualMediaDownload()) return;
    auto& s = state();
    s.manualDownloadingAllowed = true;
    if (s.mmSlotZeroResponse) {
        // The pass starts again at the head of the list, and adNotAlreadyDownloaded skips the part
        // that is done.
        s.adsDownloadedThisRun = 0;
        // A copy is walked because the delegate called on the way could cause the stored reply to
        // be replaced, which would leave the span in downloadAdsFromAdServer dangling.
        MMSlotZeroResponse kept = *s.mmSlotZeroResponse;
        downloadAdsFromAdServer(kept);
    }
    manager().logDebug("Manual media downloads allowed to resume");
}

bool MirabelAdServer::isManualMediaDownload() { return settingBool(kMMManualMediaDownload); }

std::shared_ptr<MMCachedAdLoader> MirabelAdServer::mmCachedAdLoader() { return MMCachedAdLoader::create(); }

std::shared_ptr<MMCachedCloseButtonLoader> MirabelAdServer::mmCachedCloseButtonLoader() {
    return MMCachedCloseButtonLoader::create();
}

void MirabelAdServer::downloadAnyNewCloseButtons() {
    if (!adDB_) return;
    auto ads = adDB_->retrieveAllAds();
    if (!ads) return;
    // All the names are gathered first, because the refusals to forget are those of buttons that
    // no cached ad uses any more.
    std::set<std::string> named;
    for (const auto& ad : *ads)
        if (ad->closeButtonLibID) named.insert(*ad->closeButtonLibID);
    if (closebuttonDB_) closebuttonDB_->forgetRefusalsExcept(named);
    // Several ads may name the same button; the set of active downloads lets only the first of
    // them start a fetch.
    for (const auto& ad : *ads)
        if (ad->closeButtonLibID) verfiyThenDownloadCloseButtonByName(*ad->closeButtonLibID);
}

void MirabelAdServer::verfiyThenDownloadCloseButtonByName(const std::string& name) {
    // Despite its name, blockedByCloseButtonNameAvailability answers true when the button is
    // missing, so a cached button ends here.
    if (!blockedByCloseButtonNameAvailability(name)) return;
    auto& active = state().activeCloseButtonDownloads;
    if (active.count(name)) return;
    if (closebuttonDB_ && closebuttonDB_->refusedForRoom(name, 0)) {
        // Fetched and refused before: fetched again once it would fit.
        manager().logInternal("not fetching close button %s again: it does not fit in the close-button cache",
                              name.c_str());
        return;
    }
    // Marked before the loader starts, so a second request for the name during the start finds it
    // active.
    active.insert(name);
    mmCachedCloseButtonLoader()->downloadCloseButton(name, configLibURL() + "/closebuttons/" + name + ".zip");
}

bool MirabelAdServer::blockedByCloseButtonNameAvailability(const std::string& name) {
    return !cachedCloseButtonNames().count(name);
}

std::set<std::string> MirabelAdServer::cachedCloseButtonNames() {
    // The names are read from the database on each call. Without a database the set is empty and
    // every button counts as missing.
    std::set<std::string> names;
    if (!closebuttonDB_) return names;
    if (auto buttons = closebuttonDB_->retrieveAllCloseButtons())
        for (const auto& button : *buttons)
            if (button->closebuttonName) names.insert(*button->closebuttonName);
    return names;
}

void MirabelAdServer::loadAdsForSlotZeroArray(const Array& ads) {
    manager().logInternal("starting ad loads for slot zero data");
    for (const Value& entry : ads) {
        const Dictionary* ad = entry.dictionary();
        // Entries that are no dictionary are passed over, and the rest of the array is still
        // loaded.
        if (!ad) continue;
        const Value& lastMod = (*ad)["lastModDate"];
        std::optional<Date> date;
        if (lastMod.isNumber()) date = Date::fromUnix(static_cast<float>(lastMod.doubleValue()));
        mmCachedAdLoader()->loadAd((*ad)["adID"].stringValue(), date, (*ad)["bundleURL"].stringValue());
    }
}

const std::set<std::string>& MirabelAdServer::activeCloseButtonDownloads() { return state().activeCloseButtonDownloads; }

const std::optional<MMSlotZeroResponse>& MirabelAdServer::slotZeroResponse() const { return state().mmSlotZeroResponse; }

// ---- Bundles and records ---------------------------------------------------------------------------------------

bool MirabelAdServer::expandZipFileAtPath(const std::string& zipPath, const std::string& toPath,
                                          const std::string& folderName, MMBundleCache::Admission* admission,
                                          const std::function<bool(const std::string& folder)>& isGood) {
    // The folder name becomes part of paths that are created and replaced, so it is checked before
    // anything else happens.
    if (!isCacheFolderName(folderName) || !checkDirPath(toPath)) return false;
    auto& files = foundation::FileManager::defaultManager();
    // A folder of its own beside the destination, on the same file system, so the finished
    // folder moves into place at once and a cut or hostile archive leaves nothing half-written.
    std::string staging = foundation::stringByDeletingLastPathComponent(toPath) + "/" + kStagingPrefix + "XXXXXX";
    // mkdtemp needs the six X's at the end and replaces them in the string, so two expansions at
    // once get different folders.
    if (!::mkdtemp(staging.data())) {
        manager().logInternal("could not make a folder to expand %s in", zipPath.c_str());
        return false;
    }
    // The command is one string split into arguments, so a blank in a path has to be encoded or it
    // would cut the path in two.
    const auto escape = [](const std::string& path) {
        return foundation::addingPercentEncoding(path, foundation::CharacterSet::urlLegal());
    };
    // These are the usual unzip options: quiet, overwrite without asking, expand into the staging
    // folder, and leave out the __MACOSX entries.
    const std::string command = escape(zipPath) + " -q -o -d " + escape(staging) + " -x __MACOSX/*";
    // The cache is only counted against while the archive expands: nothing in it goes before
    // the bundle is known good.
    const int result = MirabelZip::unzip(command, admission ? admission->allowance() : MirabelZip::Allowance());
    // The archive must hold a top-level folder with the expected name; only that folder moves to
    // the cache.
    const std::string staged = staging + "/" + folderName;
    // The tests below run from cheap to costly, and room is made last: other bundles may have to
    // go for it, which must not happen for an archive that proves unusable.
    bool moved = false;
    if (result != MirabelZip::kOK) {
        manager().logInternal("could not expand %s (unzip result %d)", zipPath.c_str(), result);
    } else if (!files.isDirectory(staged)) {
        manager().logInternal("%s holds no folder %s", zipPath.c_str(), folderName.c_str());
    } else if (isGood && !isGood(staged)) {
        manager().logInternal("%s holds no usable folder %s", zipPath.c_str(), folderName.c_str());
    } else if (!admission || admission->makeRoom(MirabelZip::footprint(staged))) {
        moved = replaceFolder(staged, toPath + "/" + folderName, staging);
    }
    // Everything else the archive held (a "__MACOSX" folder too), and any folder replaced; what
    // cannot be removed now stays in the staging folder for the next start's house-keeping.
    std::string why;
    // Removed after success and failure alike, because the archive's other contents and any
    // replaced folder are still inside.
    if (!MirabelZip::removeItem(staging, &why))
        manager().logInternal("could not remove the staging folder of %s: %s", zipPath.c_str(), why.c_str());
    return moved;
}

bool MirabelAdServer::setUpAdFromURL(const foundation::URL& url) {
    std::optional<foundation::Value> value;
    // A file is read directly. An http or https address is fetched while the caller waits, within
    // the same size and time limits as the ad list; other schemes give no value and so false.
    if (url.isFileURL()) {
        value = foundation::PropertyList::readFile(url.path());
    } else if (isHTTPURL(url.absoluteString())) {
        network::URLRequest request(url);
        request.setNetworkServiceType(network::URLRequestNetworkServiceType::Background);
        auto bytes = network::URLConnection::sendSynchronousRequest(request, nullptr, nullptr,
                                                                    kMaximumSlotZeroReplyLength, kMMAdRequestDeadline);
        if (bytes) value = foundation::PropertyList::read(*bytes);
    }
    if (!value || !value->isDictionary()) return false;
    return setUpAdFromDictionary(*value->dictionary());
}

bool MirabelAdServer::setUpAdFromDictionary(const Dictionary& dictionary) {
    // An ad already in the database is left as it is, so this call adds ads but does not update
    // them.
    if (adDB_ && adDB_->haveAdWithID(dictionary["adID"].stringValue())) return false;
    loadAdFromDictionary(dictionary);
    return true;
}

void MirabelAdServer::loadAdFromDictionary(const Dictionary& dictionary) {
    auto ad = MMCachedAd::initWithDictionary(dictionary);
    // A class name given in the dictionary is kept; otherwise the type number decides, and a type
    // with no class of its own gets the HTML controller.
    if (!ad->avcClassName)
        ad->avcClassName = defaultAvcClassNameForAdType(static_cast<unsigned>(dictionary["adType"].integerValue()));
    if (adDB_) adDB_->updateOrInsertCachedAd(*ad);
}

namespace {

std::set<std::string> foldersIn(const std::string& folder) {
    std::set<std::string> paths;
    auto& files = foundation::FileManager::defaultManager();
    auto entries = files.contentsOfDirectoryAtPath(folder);
    if (!entries) return paths;
    for (const auto& name : *entries)
        if (files.isDirectory(folder + "/" + name)) paths.insert(folder + "/" + name);
    return paths;
}

} // namespace

std::set<std::string> MirabelAdServer::cachedAdPaths() { return foldersIn(cachedAdsFolderPath()); }

std::set<std::string> MirabelAdServer::cachedCloseButtonPaths() { return foldersIn(cachedCloseButtonsFolderPath()); }

bool MirabelAdServer::checkDirPath(const std::string& path) {
    auto& files = foundation::FileManager::defaultManager();
    // Nothing is created when the path already exists, so this can be called before each
    // expansion.
    if (files.fileExistsAtPath(path)) return true;
    return files.createDirectoryAtPath(path, true);
}

std::string MirabelAdServer::cachedAdsFolderPath() {
    // The "Mirabel" parent matters as much as the folder: expandZipFileAtPath makes its staging
    // folders there and houseKeeping sweeps it. Both caches must stay under the same parent for
    // the sweep to cover them.
    return MirabelAnalyticsManager::libraryDirectory() + "/Mirabel/MMAdCache";
}

std::string MirabelAdServer::cachedCloseButtonsFolderPath() {
    return MirabelAnalyticsManager::libraryDirectory() + "/Mirabel/MMCloseButtonCache";
}

// ---- Settings, URLs and tables -----------------------------------------------------------------------------------

std::string MirabelAdServer::configURL() { return adServerURL(); }

std::string MirabelAdServer::configLibURL() { return libraryServerURL(); }

void MirabelAdServer::setConfigURL(const std::string& url) {
    MirabelAnalyticsManager::setString(url, kMirabelAdServerURLKey);
}

bool MirabelAdServer::areGesturesShared() { return settingBool(kMirabelShareGesturesWithApp); }

bool MirabelAdServer::isMediaOverrideDisabled() {
    // The first key that exists decides, even when its value is false, so
    // kMirabelDisableAdDataOverride takes precedence over kMMDisableAdDataOverride.
    for (const char* key : {kMirabelDisableAdDataOverride, kMMDisableAdDataOverride})
        if (MirabelAnalyticsManager::keyExists(key)) return settingBool(key);
    return false;
}

std::string MirabelAdServer::nameForSlotType(int slotType) {
    // The numbers are the same slot types as in frameSizeForSlotType, so a new type needs a case
    // in both.
    switch (slotType) {
    case 1: return "300x50 Portrait Banner";
    case 2: return "300x75 Portrait Banner";
    case 3: return "320x50 Portrait Banner";
    case 4: return "480x48 Landscape Banner";
    case 5: return "320x480 Portrait Interstitial";
    case 6: return "480x320 Landscape Interstitial";
    case 7: return "480x320 Landscape Movie";
    case 8: return "200x70 Portrait Banner";
    case 9: return "320x65 Portrait Banner";
    default: return "Other";
    }
}

ui::Size MirabelAdServer::frameSizeForSlotType(int slotType) {
    switch (slotType) {
    case 1: return {300, 50};
    case 2: return {300, 75};
    case 3: return {320, 50};
    case 4: return {480, 48};
    case 5: return {320, 480};
    // Type 7 has the same size as type 6, so a search by size alone cannot tell the movie slot
    // from the interstitial.
    case 6: return {480, 320};
    case 7: return {480, 320};
    case 8: return {200, 70};
    case 9: return {320, 65};
    // An unknown type gives an empty size, which the selection methods treat as no size given.
    default: return {0, 0};
    }
}

std::string MirabelAdServer::defaultAvcClassNameForAdType(unsigned adType) {
    // Types 1, 4 and 7 are images, 2, 5 and 8 animations and 10 a movie. Everything else, such as
    // 3, 6 and 9, is shown by the HTML controller.
    switch (adType) {
    case 1:
    case 4:
    case 7: return kMMImageAdViewController;
    case 2:
    case 5:
    case 8: return kMMAnimatedAdViewController;
    case 10: return kMMMovieAdViewController;
    default: return kMMHTMLAdViewController;
    }
}

std::string MirabelAdServer::defaultAvcClassNameForMainFile(const std::optional<std::string>& mainFile) {
    // The extension decides: "intro.mp4" gives the movie controller and "pic.gif" the image
    // controller. No main file, or an extension not listed here, gives the HTML controller.
    const std::string extension = mainFile ? foundation::pathExtension(*mainFile) : "";
    for (const char* e : {"html", "htm"})
        if (extension == e) return kMMHTMLAdViewController;
    for (const char* e : {"png", "jpg", "jpeg", "gif"})
        if (extension == e) return kMMImageAdViewController;
    for (const char* e : {"3gp", "3gpp", "3g2", "3gp2", "mp4", "m4v", "mov", "qt", "mqv"})
        if (extension == e) return kMMMovieAdViewController;
    return kMMHTMLAdViewController;
}

bool MirabelAdServer::trackerVersionIsOK() {
    // Version text and build number must both equal those of the analytics library, because the
    // two libraries share settings and classes; sharedServer makes no server otherwise.
    if (versionString() != MirabelAnalyticsManager::versionString()) {
        QLOG(nullptr,
             "The Mirabel ad library version (%s) must match the analtyics  library version number (%s). The ad "
             "library cannot be loaded.",
             versionString().c_str(), MirabelAnalyticsManager::versionString().c_str());
        return false;
    }
    if (buildNumber() != MirabelAnalyticsManager::buildNumber()) {
        QLOG(nullptr,
             "The Mirabel ad library build number (%d) must match the analytics library build number (%d). The ad "
             "library cannot be loaded.",
             buildNumber(), MirabelAnalyticsManager::buildNumber());
        return false;
    }
    return true;
}

// ---- Selection ------------------------------------------------------------------------------------------------------

void MirabelAdServer::setRandomNumberSource(RandomNumberSource source) { state().random = std::move(source); }

std::shared_ptr<MMCachedAd> MirabelAdServer::nextAdForAdView(const MMAdSlot& slot) {
    // Type 0 means no type given, so a slot with neither a type nor a size cannot be matched to
    // any ad.
    if (slot.adSlotType == 0 && slot.adSlotSize.width == 0 && slot.adSlotSize.height == 0) {
        manager().logDebugOrInternal("error - a valid slot type or slot size must be specified");
        return nullptr;
    }
    // Two stages: availableAdsForAdView drops the ads that may not be shown now, and
    // nextAdFromList chooses among the rest by key, keywords and weight.
    return nextAdFromList(availableAdsForAdView(slot), slot.adSlotKey, slot.adSlotKeywords, slot.adBlockKeywords);
}

MMCachedAdList MirabelAdServer::availableAdsForAdView(const MMAdSlot& slot) {
    if (!adDB_) return {};
    // A type takes precedence: the slot's size is used only when the type is 0.
    std::optional<MMCachedAdList> candidates = slot.adSlotType != 0 ? adDB_->retrieveAdsForSlotType(slot.adSlotType, true)
                                                                    : adDB_->retrieveAdsForSlotSize(slot.adSlotSize);
    if (!candidates) return {};
    return qualifiedAdsFromList(*candidates, slot);
}

namespace {

// What the rules read, read once for a whole candidate list: what the cached-ads folder holds, the
// network status, the time and this run's impressions of each ad.
std::unordered_set<std::string> cacheFolderEntries() {
    // One pass over the folder (no paths built, nothing sorted): a cache holds a folder an ad.
    std::unordered_set<std::string> names;
    // A folder that cannot be opened gives an empty set, so no ad's folder is found in it. The
    // entries "." and ".." are in the set as well, as readdir returns them.
    if (DIR* folder = ::opendir(MirabelAdServer::cachedAdsFolderPath().c_str())) {
        while (const dirent* entry = ::readdir(folder)) names.emplace(entry->d_name);
        ::closedir(folder);
    }
    return names;
}

// A snapshot for one selection: every candidate is judged against the same time, network status
// and folder contents. It goes out of date, so make a new one for each selection.
struct RuleContext {
    std::unordered_set<std::string> cacheFolder = cacheFolderEntries();
    int networkStatus = MMReachability::sharedReachability().internetConnectionStatus();
    Date now = Date::now();
    // Computed from `now`, which must stay declared above it, since members are initialized in the
    // order of their declaration.
    int secondOfDay = MMCachedAd::secondsSinceStartOfDay(now);
    std::map<std::string, int> runImpressions;

    int runImpressionsOf(const MMCachedAd& ad) const {
        // An ad without an ID, or one with no impressions in this run, counts as 0.
        auto it = ad.adID ? runImpressions.find(*ad.adID) : runImpressions.end();
        return it == runImpressions.end() ? 0 : it->second;
    }
};

// Tests 3 to 7 of a candidate: its folder, the network, its dates, its time slices, this run's
// cap. The first that fails is logged and answers false.
bool passesAdRules(const MMCachedAd& ad, const RuleContext& context) {
    auto& m = manager();
    const std::string id = ad.adID.value_or("(null)");
    if (!ad.availableInCacheFolder(context.cacheFolder)) {
        m.logInternal("qualifiedAds - blocked ad because it doesn't exist in the cached ads folder (%s)", id.c_str());
        return false;
    }
    if (ad.blockedByNetworkRequirements(context.networkStatus)) {
        m.logInternal("qualifiedAds - blocked ad because the network is not fast enough (%s)",
                      MMReachability::stringFromNetworkStatus(context.networkStatus).c_str());
        return false;
    }
    if (ad.blockedByStartEndDates(context.now)) {
        m.logInternal("qualifiedAds - blocked ad because current time not within start and end dates (%s - %s)",
                      describeDateForLog(ad.startDate).c_str(), describeDateForLog(ad.endDate).c_str());
        return false;
    }
    if (ad.blockedByTimeSlices(context.secondOfDay)) {
        // The log line dereferences the slices, so it relies on blockedByTimeSlices answering true
        // only for an ad that has them.
        m.logInternal("qualifiedAds - blocked ad because current time not within display time slices (%s)",
                      Value(*ad.displayTimeSlices).description().c_str());
        return false;
    }
    if (ad.blockedByRunImpressions(context.runImpressionsOf(ad))) {
        m.logInternal("qualifiedAds - blocked ad because run limit reached (%d)", ad.maxRunImpressions);
        return false;
    }
    return true;
}

} // namespace

MMCachedAdList MirabelAdServer::qualifiedAdsFromList(const MMCachedAdList& ads, const MMAdSlot& slot) {
    auto& m = manager();
    MMCachedAdList qualified;
    bool unnamedCloseButton = false;
    // Built once before the loop; building it per ad would read the folder and the network status
    // again for each candidate.
    RuleContext context;
    // The counts for all ads come from one query, where qualifiedAd asks for a single ad.
    if (adDB_) context.runImpressions = adDB_->runImpressionsByAdID();
    // Read only when the first ad with a close button has passed the other tests, then reused for
    // the rest of the list.
    std::optional<std::set<std::string>> cachedButtons;
    for (const auto& ad : ads) {
        const std::string id = ad->adID.value_or("(null)");
        if (ad->notForAdRotation) {
            m.logInternal("qualifiedAds - blocked ad because the ad is not for primary display, only 3rd party ad "
                          "serving (%s)",
                          id.c_str());
            continue;
        }
        if (!ad->matchesSlotName(slot.adSlotKey)) {
            m.logInternal("qualifiedAds - blocked ad because the slot name didn't qualify (%s)", id.c_str());
            continue;
        }
        if (!passesAdRules(*ad, context)) continue;
        if (ad->displaysCloseButton) {
            if (!ad->closeButtonLibID) {
                // Only noted here; the repair runs once after the loop, however many ads need it.
                // The ad sits out this selection and can qualify in a later one.
                unnamedCloseButton = true;
                continue;
            }
            if (!cachedButtons) cachedButtons = cachedCloseButtonNames();
            if (!cachedButtons->count(*ad->closeButtonLibID)) {
                // The ad is left out this time, but its button is requested, so it can qualify
                // once the button is in the cache.
                verfiyThenDownloadCloseButtonByName(*ad->closeButtonLibID);
                continue;
            }
        }
        // The order of the candidates is kept, which matters because nextAdFromList may simply
        // take the first.
        qualified.push_back(ad);
    }
    if (unnamedCloseButton && adDB_) adDB_->fixCloseButtonNameValues();
    return qualified;
}

std::shared_ptr<MMCachedAd> MirabelAdServer::nextAdFromList(const MMCachedAdList& ads,
                                                            const std::optional<std::string>& key,
                                                            const std::vector<std::string>& keywords,
                                                            const std::vector<std::string>& blockKeywords) {
    if (ads.empty()) return nullptr;
    // Without a key or keywords there is nothing to target by: the first ad in the list's order is
    // taken and no draw is made.
    if ((!key || key->empty()) && keywords.empty()) return ads.front();
    MMCachedAdList remaining;
    remaining.reserve(ads.size());
    // The log level is a settings lookup: read once for the list, not once an ad.
    const bool internalLog = MirabelAnalyticsManager::internalLoggingEnabled();
    const bool debugLog = MirabelAnalyticsManager::debugLoggingEnabled();
    for (const auto& ad : ads) {
        // Block keywords are tested before everything else, so a matching target key does not save
        // a blocked ad.
        if (ad->blockedByBlockKeywords(blockKeywords, keywords)) {
            if (internalLog)
                manager().logInternal("nextAd - blocked ad with keywords (%s) because of block keywords (%s)",
                                      joined(keywords).c_str(), joined(blockKeywords).c_str());
        } else if (ad->matchesSlotTargetKey(key)) {
            // A target key match ends the search at once, ahead of ads already collected by
            // keyword and without a draw.
            return ad;
        } else if (ad->matchesSlotTargetKeywords(keywords)) {
            if (debugLog) manager().logDebug("nextAd - Found slot keykeyword match on %s", joined(keywords).c_str());
            // Ads with matching keywords join the draw on equal terms with ads that have no target
            // keywords. An ad whose own keywords do not match joins neither group and drops out.
            remaining.push_back(ad);
        } else if (!ad->hasSlotTargetKeywords()) {
            remaining.push_back(ad);
        }
    }
    return nextAdFromRotation(remaining);
}

std::shared_ptr<MMCachedAd> MirabelAdServer::nextAdFromRotation(const MMCachedAdList& ads) {
    // Targeting may have removed every candidate, and the slot then gets no ad.
    if (ads.empty()) return nullptr;
    if (ads.size() == 1) return ads.front();
    float sum = 0;
    for (const auto& ad : ads) sum += ad->adWeight;
    // Scales the weights so that they add up to 100. Weights 1 and 3 give a scale of 25 and
    // running totals of 25 and 100: a draw of 0 to 24 takes the first ad, 25 to 99 the second.
    const float scale = 100.0f / sum;
    // The remainder by 101 gives whole numbers from 0 to 100, both included.
    const float r = static_cast<float>(drawRandomNumber() % 101);
    float cumulative = 0;
    for (const auto& ad : ads) {
        cumulative += ad->adWeight * scale;
        if (r < cumulative) return ad;
    }
    // r = 100, a rounding remainder, or no weight at all: the last ad.
    return ads.back();
}

std::shared_ptr<MMCachedAd> MirabelAdServer::nextAdForAdViewWithID(const MMAdSlot& slot, const std::string& adID) {
    if (slot.adSlotType == 0 && slot.adSlotSize.width == 0 && slot.adSlotSize.height == 0) {
        manager().logDebugOrInternal("error - a valid slot type or slot size must be specified");
        return nullptr;
    }
    // The slot is only required to state a type or a size; the ad is then looked up by ID alone,
    // without the display rules or targeting.
    return nextAdForAdViewWithIDWithoutSlot(adID);
}

std::shared_ptr<MMCachedAd> MirabelAdServer::nextAdForAdViewWithIDWithoutSlot(const std::string& adID) {
    return adDB_ ? adDB_->adWithID(adID) : nullptr;
}

std::shared_ptr<MMCachedAd> MirabelAdServer::nextAdForSlotType(int slotType) {
    if (!adDB_) return nullptr;
    auto ads = adDB_->retrieveAdsForSlotType(slotType, true);
    // Takes the first ad the database returns for the type, without the display rules, targeting
    // or a draw.
    return ads && !ads->empty() ? ads->front() : nullptr;
}

bool MirabelAdServer::adFitsSlot(const MMSlotData& slot, const std::string& adID) {
    auto ad = adDB_ ? adDB_->adWithID(adID) : nullptr;
    if (ad) {
        // Either the slot type or the exact width and height must agree, so an ad of another type
        // still fits a slot of the same size.
        const bool fits = ad->adSlotType == slot.adSlotType ||
                          (ad->width == slot.adSlotWidth && ad->height == slot.adSlotHeight);
        // The order matters: the display rules come before the targeting, and a missing close
        // button found by qualifiedAd starts its download.
        if (fits && qualifiedAd(*ad, slot.adSlotID) &&
            isAdValidForSlot(*ad, slot.adSlotID, stringsOfArray(slot.slotTargetKeywords), stringsOfArray(slot.blockList)))
            return true;
    }
    // Written for every refusal, also when the type did match; the log lines of qualifiedAd and
    // isAdValidForSlot tell which test failed. An unknown ad shows as type 0.
    manager().logDebug("qualifiedAds - blocked adSlotTypes did not match  ad:%d slot:%d", ad ? ad->adSlotType : 0,
                       slot.adSlotType);
    return false;
}

bool MirabelAdServer::qualifiedAd(MMCachedAd& ad, const std::optional<std::string>&) {
    RuleContext context;
    // Only this ad's count is read, since the context serves a single ad here.
    if (ad.adID && adDB_) context.runImpressions[*ad.adID] = adDB_->runImpressionsForAdID(*ad.adID);
    if (!passesAdRules(ad, context)) return false;
    if (!ad.displaysCloseButton) return true;
    if (!ad.closeButtonLibID) {
        // Asks for the missing names to be filled in and lets the ad through, whereas
        // qualifiedAdsFromList leaves such an ad out of its round.
        if (adDB_) adDB_->fixCloseButtonNameValues();
        return true;
    }
    if (blockedByCloseButtonNameAvailability(*ad.closeButtonLibID)) {
        manager().logInternal("qualifiedAds - blocked ad because no close button (%s)", ad.closeButtonLibID->c_str());
        verfiyThenDownloadCloseButtonByName(*ad.closeButtonLibID);
        return false;
    }
    return true;
}

bool MirabelAdServer::isAdValidForSlot(const MMCachedAd& ad, const std::optional<std::string>& key,
                                       const std::vector<std::string>& keywords,
                                       const std::vector<std::string>& blockKeywords) {
    bool valid = true;
    // A block is remembered and not returned at once, so the match lines below are still logged
    // for a blocked ad.
    if (ad.blockedByBlockKeywords(blockKeywords, keywords)) {
        manager().logDebug("isAdValidForSlot - blocked ad with keywords (%s) because of block keywords (%s)",
                           joined(keywords).c_str(), joined(blockKeywords).c_str());
        valid = false;
    }
    // The key is dereferenced for the log, so matchesSlotTargetKey must not answer true for an
    // absent key.
    if (ad.matchesSlotTargetKey(key)) manager().logDebug("isAdValidForSlot - Found slot key match on %s", key->c_str());
    if (ad.matchesSlotTargetKeywords(keywords)) {
        manager().logDebug("isAdValidForSlot - Found slot keykeyword match on %s", joined(keywords).c_str());
        return valid;
    }
    // No keyword matched: an ad with target keywords of its own is refused, while one without any
    // is open to every slot unless it was blocked above.
    return ad.hasSlotTargetKeywords() ? false : valid;
}

// ---- View controllers -----------------------------------------------------------------------------------------------

void MirabelAdServer::registerAdViewControllerClass(const std::string& className, AdViewControllerMaker maker) {
    // Registering a name again replaces its maker. The name is also given to the runtime's class
    // names, and unregisterAdViewControllerClass has to undo both.
    controllerClasses()[className] = std::move(maker);
    foundation::registerClassName(className);
}

void MirabelAdServer::unregisterAdViewControllerClass(const std::string& className) {
    controllerClasses().erase(className);
    foundation::unregisterClassName(className);
}

namespace {

std::shared_ptr<ui::ViewController> makeController(const std::string& className) {
    auto it = controllerClasses().find(className);
    // An entry with an empty maker is treated like a missing one, because calling an empty
    // std::function throws.
    if (it == controllerClasses().end() || !it->second) {
        QLOG(nullptr, "Failed to load class: Make sure -ObjC linker flag set: %s", className.c_str());
        return nullptr;
    }
    return it->second();
}

} // namespace

std::shared_ptr<ui::ViewController> MirabelAdServer::adViewControllerForAd(const MMCachedAd& ad) {
    // The class stored with the ad wins over the default for its type, so an ad can ask for any
    // controller registered under that name.
    return makeController(ad.avcClassName ? *ad.avcClassName : defaultAvcClassNameForAdType(ad.adType));
}

std::shared_ptr<ui::ViewController> MirabelAdServer::adViewControllerOfType(unsigned adType) {
    return makeController(defaultAvcClassNameForAdType(adType));
}

// ---- For the ad views ---------------------------------------------------------------------------------------------------

bool MirabelAdServer::refreshAdViewController(const std::shared_ptr<MirabelAdViewController>& controller) {
    // False without a controller or without an ad view; otherwise the view's own answer to loading
    // an ad.
    auto adView = controller ? controller->adView() : nullptr;
    return adView && adView->loadAd();
}

bool MirabelAdServer::saveImpressionDataForAd(const MMCachedAd& ad) {
    return adDB_ && adDB_->saveImpressionDataForAd(ad);
}

bool MirabelAdServer::incrementRunForecastingForAdSlotID(const std::string& slotID, const std::string& currentAdID,
                                                         int slotType, ui::Size slotSize,
                                                         const std::vector<std::string>& blockList,
                                                         const std::vector<std::string>& slotTargetKeywords) {
    if (!adDB_ || !adDB_->incrementRunForecastingForAdSlotID(slotID, currentAdID, slotType, slotSize, blockList,
                                                             slotTargetKeywords))
        return false;
    // The totals are read back after the increment, so the forecasting event includes the display
    // just counted.
    if (auto counts = adDB_->runForecastingData()) manager().getForecastingEvent().addNumbersFromDictionary(*counts);
    return true;
}

void MirabelAdServer::prepareWithWebView(int slotType, const std::string& slotName,
                                         const std::vector<std::string>& keywords,
                                         const std::vector<std::string>& blockKeywords, const std::string& webView) {
    // Nothing is recorded when the manager is unavailable, and the manager is asked first, before
    // the database is looked at.
    if (manager().isUnavailableWithErrorMessage("Cannot prepare the ad") || !adDB_) return;
    // The slot is described by its type with an empty size here, and by its size with type 0 in
    // prepareWithWebViewWithSize. These are the same conventions by which nextAdForAdView tells a
    // type from a size.
    adDB_->incrementWebViewLocatingForAdSlotID(slotName, "", slotType, ui::Size{}, blockKeywords, keywords, webView);
    manager().logInternal("adSlot retrieved:%s %d %s", webView.c_str(), slotType, slotName.c_str());
}

void MirabelAdServer::prepareWithWebViewWithSize(ui::Size size, const std::string& slotName,
                                                 const std::vector<std::string>& keywords,
                                                 const std::vector<std::string>& blockKeywords,
                                                 const std::string& webView) {
    if (manager().isUnavailableWithErrorMessage("Cannot prepare the ad") || !adDB_) return;
    adDB_->incrementWebViewLocatingForAdSlotID(slotName, "", 0, size, blockKeywords, keywords, webView);
    manager().logInternal("adSlot retrieved:%s %d %s", webView.c_str(), 0, slotName.c_str());
}

// False until an attempt has reached anyAdsOnDevice, and false again after
// resetForImmediateAdDownload.
bool MirabelAdServer::readyForDisplayingAds() { return state().adsOnDevice; }

bool MirabelAdServer::anyAdsOnDevice() {
    // Sets the flag without looking into the cache, so readiness means that waiting for this
    // attempt is over; a selection can still find no ad.
    state().adsOnDevice = true;
    return true;
}

bool MirabelAdServer::adControlDownloadFailed() { return state().slotZeroRequestFailed; }

} // namespace quillan::mirabel
