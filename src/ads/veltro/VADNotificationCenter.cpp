/*
 * Carries messages between an ad page and native code in both directions. A "gmsg" URL is checked,
 * split into a name and a dictionary of values, and posted as a notification; the other way, a
 * name and dictionary become a JavaScript call evaluated in the web view. Parsing applies the
 * scheme test and the value limit itself, so the posting methods drop a bad URL without a report.
 */
#include "src/ads/veltro/VADNotificationCenter.h"

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Text.h"
#include "platform/ui/WebView.h"
#include "src/formats/JavaScript.h"

#include <cctype>

namespace quillan::veltro {

namespace {

// The scheme of a URL text: what comes before the first ":" when that is a valid scheme.
std::string schemeOf(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return "";
    // A "/" or space before the colon means it is no scheme: "a/b:c" gives "". Lower-casing the
    // result makes "GMSG:" match as well.
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
    }
    return foundation::asciiLowercase(url.substr(0, colon));
}

} // namespace

VADNotificationCenter& VADNotificationCenter::defaultCenter() {
    static VADNotificationCenter center;
    return center;
}

bool VADNotificationCenter::isNotificationURL(const std::string& url) { return schemeOf(url) == "gmsg"; }

// Gives the reason for refusing the URL, or an empty string when it is acceptable.
std::string VADNotificationCenter::refusal(const std::string& url) {
    // The query: from the first "?" to a "#" (none before the fragment's).
    const std::size_t end = url.find('#');
    // A missing "#" or "?" is npos, the largest value: without "#" the query runs to the end, and
    // without "?" the test below returns at once.
    const std::size_t question = url.find('?');
    if (question >= end) return "";
    // Counted up to the first past the bound: a page's 2 MiB of "&" are not all looked at.
    std::size_t items = 1;
    // Each "&" counts, even around empty items, so "a=1&&b=2" is three values although parsing
    // keeps two.
    for (std::size_t at = url.find('&', question); at < end; at = url.find('&', at + 1))
        if (++items > kMaximumValues) return "it has more than " + std::to_string(kMaximumValues) + " values";
    return "";
}

bool VADNotificationCenter::parseNotificationURL(const std::string& url, std::string& name,
                                                 foundation::Dictionary& userInfo) {
    if (!isNotificationURL(url) || !refusal(url).empty()) return false;
    // gmsg://host/path?query#fragment: the host is not used.
    std::string rest = url.substr(url.find(':') + 1);
    // The fragment goes first, so a "?" inside it is not taken for the start of the query.
    if (const auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    std::string query;
    if (const auto question = rest.find('?'); question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.resize(question);
    }
    std::string path;
    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        path = slash == std::string::npos ? "" : rest.substr(slash);
    } else {
        path = rest;
    }
    name = path.empty() ? "" : path.substr(1);
    // A name with broken percent escapes is kept as it was written; values below are treated
    // alike.
    if (auto unescaped = foundation::removingPercentEncoding(name)) name = *unescaped;
    userInfo = {};
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Only the first "=" divides, so "a=b=c" gives a the value "b=c". Keys are not unescaped.
        if (const auto equals = item.find('='); equals != std::string::npos) {
            const std::string raw = item.substr(equals + 1);
            userInfo.set(item.substr(0, equals), foundation::Value(foundation::removingPercentEncoding(raw).value_or(raw)));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return true;
}

void VADNotificationCenter::postNotificationFromURL(const std::string& url, const void* object) {
    std::string name;
    foundation::Dictionary userInfo;
    if (!parseNotificationURL(url, name, userInfo)) return;
    post(name, object, std::move(userInfo));
}

// The URL is copied into the task and parsed only when the delay is over. The task also holds this
// center by plain pointer, so the center must outlive the delay.
void VADNotificationCenter::postNotificationFromURL(const std::string& url, const void* object, double delay) {
    // The object is compared by identity only; a receiver that has gone simply no longer matches.
    foundation::performAfterDelay([this, url, object] { postNotificationFromURL(url, object); }, delay);
}

// The name "load" with a = 1 gives receiveMessage('load', {'a':'1'}): numbers arrive in the page
// as strings. Names, keys and values are all escaped, as a bare quote in one would end its literal
// and break the statement.
std::string VADNotificationCenter::jsNotificationStatement(const std::string& name,
                                                           const foundation::Dictionary& userInfo) {
    using formats::escapeJavaScriptString;
    std::string statement = "textads.mobileads.afmanotify.receiveMessage('" + escapeJavaScriptString(name) + "', {";
    bool first = true;
    for (const auto& [key, value] : userInfo) {
        if (!first) statement += ',';
        first = false;
        statement += "'" + escapeJavaScriptString(key) + "':'" + escapeJavaScriptString(value.stringValue()) + "'";
    }
    return statement + "})";
}

void VADNotificationCenter::postJSNotification(const std::string& name, const foundation::Dictionary& userInfo,
                                               ui::WebView& webView) {
    webView.stringByEvaluatingJavaScriptFromString(jsNotificationStatement(name, userInfo));
}

} // namespace quillan::veltro
