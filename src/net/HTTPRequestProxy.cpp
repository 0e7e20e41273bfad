// Choosing the proxy a request's read stream goes through.

#include "src/net/HTTPRequest.h"
#include "src/net/HTTPRequestInternal.h"

#include "platform/foundation/Log.h"
#include "platform/network/Proxy.h"
#include "platform/network/ProxyAutoConfiguration.h"

namespace quillan::net {

using namespace detail;

std::optional<network::ProxyList> HTTPRequest::proxiesForURL(const foundation::URL& url,
                                                             const foundation::URL& pacURL) {
    // The script is fetched on every call: it may change, and requests that name a script
    // expect it to be asked.
    auto script = network::downloadPACScript(pacURL, defaultTimeOutSeconds());
    if (!script) return network::ProxyList{};
    std::string reason;
    auto proxies = network::proxiesForURLFromPACScript(*script, url, &reason);
    if (!proxies) QLOG(nullptr, "The proxy script at %s failed: %s", pacURL.host().c_str(), reason.c_str());
    return proxies;
}

bool HTTPRequest::applyProxySettings() {
    if (proxyHost_.empty() && proxyPort_ == 0 && url_) {
        std::optional<network::ProxyList> proxies;
        if (PACurl_) {
            proxies = proxiesForURL(*url_, *PACurl_);
        } else {
            proxies = network::proxiesForURL(*url_, network::systemProxySettings());
            if (!proxies->empty() &&
                network::proxyEntryType(proxies->front()) == network::kProxyTypeAutoConfigurationURL) {
                const auto* scriptURL = proxies->front().find(network::kProxyAutoConfigurationURLKey);
                auto pac = scriptURL && scriptURL->string() ? foundation::URL::parse(*scriptURL->string())
                                                           : std::nullopt;
                proxies = pac ? proxiesForURL(*url_, *pac) : network::ProxyList{};
            }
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
