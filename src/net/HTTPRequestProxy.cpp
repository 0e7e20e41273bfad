// Choosing the proxy a request's read stream goes through.

#include "src/net/HTTPRequest.h"
#include "src/net/HTTPRequestInternal.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/network/Proxy.h"
#include "platform/network/ProxyAutoConfiguration.h"

namespace quillan::net {

using namespace detail;

std::optional<network::ProxyList> HTTPRequest::proxiesForURL(const foundation::URL& url,
                                                             const foundation::URL& pacURL,
                                                             std::shared_ptr<const std::atomic<bool>> stop) {
    // The script is fetched on every call: it may change, and requests that name a script
    // expect it to be asked.
    auto script = network::downloadPACScript(pacURL, defaultTimeOutSeconds(), stop);
    if (stop && stop->load()) return std::nullopt;
    if (!script) return network::ProxyList{};
    std::string reason;
    network::PACOptions options = network::defaultPACOptions();
    options.stop = std::move(stop);
    auto proxies = network::proxiesForURLFromPACScript(*script, url, options, &reason);
    if (!proxies) QLOG(nullptr, "The proxy script at %s failed: %s", pacURL.host().c_str(), reason.c_str());
    return proxies;
}

HTTPRequest::ProxyLookup& HTTPRequest::proxyLookupLocked() const {
    if (!proxyLookup_) proxyLookup_ = std::make_unique<ProxyLookup>();
    return *proxyLookup_;
}

HTTPRequest::ProxyLookup& HTTPRequest::proxyLookup() const {
    std::lock_guard lock(propertyLock_);
    return proxyLookupLocked();
}

std::shared_ptr<std::atomic<bool>> HTTPRequest::proxyScriptStop() const {
    std::lock_guard lock(propertyLock_);
    ProxyLookup& lookup = proxyLookupLocked();
    if (!lookup.stop) lookup.stop = std::make_shared<std::atomic<bool>>(proxyScriptStopped_);
    return lookup.stop;
}

void HTTPRequest::stopProxyScript() {
    std::lock_guard lock(propertyLock_);
    proxyScriptStopped_ = true;
    if (proxyLookup_ && proxyLookup_->stop) proxyLookup_->stop->store(true);
}

void HTTPRequest::setPACurl(std::optional<foundation::URL> url) {
    std::lock_guard lock(propertyLock_);
    if (url) proxyLookupLocked().PACurl = std::move(url);
    else if (proxyLookup_) proxyLookup_->PACurl.reset();
}

std::optional<foundation::URL> HTTPRequest::PACurl() const {
    std::lock_guard lock(propertyLock_);
    return proxyLookup_ ? proxyLookup_->PACurl : std::nullopt;
}

const network::ProxyList& HTTPRequest::systemProxies() const {
    // Nothing set (the usual case): direct, without a copy of the settings or of the address.
    if (network::systemProxiesAreDirect()) return network::directProxyList();
    auto& found = proxyLookup().systemProxies;
    if (!found || found->first != *url_) found.emplace(*url_, network::proxiesForURL(*url_, network::systemProxySettings()));
    return found->second;
}

std::optional<foundation::URL> HTTPRequest::proxyScriptURL() const {
    if (!proxyHost_.empty() || proxyPort_ != 0 || !url_) return std::nullopt;
    if (const foundation::URL* named = namedProxyScript()) return *named;
    const auto& proxies = systemProxies();
    if (proxies.empty() || !network::proxyEntryHasType(proxies.front(), network::kProxyTypeAutoConfigurationURL))
        return std::nullopt;
    const auto* scriptURL = proxies.front().find(network::kProxyAutoConfigurationURLKey);
    auto pac = scriptURL && scriptURL->string() ? foundation::URL::parse(*scriptURL->string()) : std::nullopt;
    // A setting that names no usable script means going direct.
    return pac ? pac : std::optional<foundation::URL>();
}

bool HTTPRequest::awaitingProxyScript() {
    auto script = proxyScriptURL();
    if (!script || scriptProxiesForURL()) return false;
    const foundation::URL target = *url_;
    if (!isNetworkThread()) {
        // A synchronous request waits on its caller's thread anyway: nothing else runs there.
        proxyLookup().scriptProxies = ScriptProxies{target, proxiesForURL(target, *script, proxyScriptStop())};
        return false;
    }
    // The script may take its whole time limit (and its download longer): it runs off the
    // network thread, and the request goes on there when it has answered.
    auto me = self();
    const std::string mode = runLoopMode_;
    setState(RequestState::AwaitingProxyScript);
    foundation::performInBackground([me, target, script = *script, mode, stop = proxyScriptStop()] {
        auto proxies = proxiesForURL(target, script, stop);
        performOnNetworkThread(
            [me, target, proxies = std::move(proxies)] {
                std::lock_guard lock(me->cancelledLock_);
                if (me->isCancelled() || me->error_ || !me->url_ || *me->url_ != target) return;
                me->proxyLookup().scriptProxies = ScriptProxies{target, proxies};
                me->startRequest();
            },
            mode);
    });
    return true;
}

bool HTTPRequest::applyProxySettings() {
    if (proxyHost_.empty() && proxyPort_ == 0 && url_ && !namedProxyScript() && network::systemProxiesAreDirect()) {
        // Nothing set anywhere (the usual case): the one direct entry, read without a look
        // through the list. It names no host and no port, so nothing else changes.
        if (proxyType_ != network::kProxyTypeNone) lockedWrite(proxyType_, network::kProxyTypeNone);
        return true;
    }
    if (proxyHost_.empty() && proxyPort_ == 0 && url_) {
        static const network::ProxyList none;
        const network::ProxyList* proxies = nullptr;
        if (proxyScriptURL()) {
            // Asked by startRequest before the stream was made.
            if (const ScriptProxies* answered = scriptProxiesForURL(); answered && answered->proxies)
                proxies = &*answered->proxies;
        } else {
            proxies = &systemProxies();
            if (!proxies->empty() &&
                network::proxyEntryHasType(proxies->front(), network::kProxyTypeAutoConfigurationURL))
                proxies = &none; // a script setting without a usable URL
        }
        if (!proxies) {
            readStream_.reset();
            failWithError(makeError(kInternalErrorWhileBuildingRequestType,
                                    "Unable to obtain information on proxy servers needed for request"));
            return false;
        }
        if (!proxies->empty()) {
            const auto& first = proxies->front();
            lockedWrite(proxyHost_, network::proxyEntryHost(first));
            proxyPort_ = network::proxyEntryPort(first);
            lockedWrite(proxyType_, network::proxyEntryType(first));
        }
    }
    if (!proxyHost_.empty() && proxyPort_ != 0) {
        if (proxyType_.empty()) lockedWrite(proxyType_, network::kProxyTypeHTTP);
        if (proxyType_ == network::kProxyTypeSOCKS) readStream_->setSOCKSProxy(proxyHost_, proxyPort_);
        else readStream_->setHTTPProxy(proxyHost_, proxyPort_);
    }
    return true;
}

} // namespace quillan::net
