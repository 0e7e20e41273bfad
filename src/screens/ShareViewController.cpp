/*
 * Holds the plain share screen and the text functions used to prepare what is shared. The screen
 * only puts a message view into its own view. The text functions keep no state and work on UTF-8
 * bytes; shareDescription measures with utf16Length and cuts with the same sequence lengths, so
 * the two agree on where a character ends. shareMailBody passes each of its string arguments
 * through escapeHTML before joining them into markup.
 */
#include "src/screens/ShareViewController.h"

#include <cstdio>

namespace quillan::screens {

ShareViewController::ShareViewController(int serviceType, std::string title, std::string url)
    : serviceType_(serviceType), title_(std::move(title)), url_(std::move(url)) {}

// Made on first request, so a caller can change the text before the view is loaded; loadView then
// adds that same object.
std::shared_ptr<ui::TextView> ShareViewController::messageView() {
    if (!messageView_) messageView_ = std::make_shared<ui::TextView>(ui::Rect(0, 0, 320, 200));
    return messageView_;
}

void ShareViewController::loadView() {
    setView(std::make_shared<ui::View>(ui::Rect(0, 0, 320, 460)));
    view()->addSubview(messageView());
}

namespace {
// Length of the UTF-8 sequence led by c (stray continuation bytes count as one).
std::size_t sequenceLength(unsigned char c) {
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}
} // namespace

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(text[i]));
        // Four-byte sequences lie outside the basic plane and take a surrogate pair in UTF-16;
        // shorter ones take one unit.
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

std::string shareDescription(std::string_view text) {
    constexpr std::size_t kLimit = 150;
    if (utf16Length(text) <= kLimit) return std::string(text);
    // Byte end of the first 150 units, never splitting a character.
    std::size_t units = 0, end = 0;
    while (end < text.size()) {
        std::size_t n = sequenceLength(static_cast<unsigned char>(text[end]));
        std::size_t u = n == 4 ? 2 : 1;
        // Stops before a character that would pass the limit: at 149 units a two-unit character is
        // left out whole.
        if (units + u > kLimit) break;
        units += u;
        end += n;
    }
    // A sequence cut off at the end of the input can carry end past the last byte, hence the min.
    std::string_view head = text.substr(0, std::min(end, text.size()));
    auto blank = head.rfind(' ');
    // The blank goes too. For 200 ASCII letters with a single blank at index 140, the result is
    // the first 140 bytes plus "...".
    if (blank != std::string_view::npos) head = head.substr(0, blank);
    return std::string(head) + "...";
}

std::string percentUnescape(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be present, so a trailing "%4" is copied as it stands. Output is not
        // scanned again: "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string percentEscapeAll(std::string_view text) {
    std::string out;
    // Unsigned, so bytes from 0x80 up print as two hex digits and fit the buffer with its
    // terminator; a two-byte character such as é becomes "%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string escapeHTML(std::string_view text) {
    std::string out;
    // Each input character is looked at once, so the ampersands added here are not escaped again,
    // but text that arrives already escaped is.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string shareMailBody(const std::string& title, const std::string& href, const std::string& appName,
                          bool makerLink) {
    std::string body = "I thought you would find this interesting:<br /><br />" + escapeHTML(title) + " - <a href=\"" +
                       escapeHTML(href) + "\">" + escapeHTML(href) + "</a><br /><br />Shared from " +
                       escapeHTML(appName) + ", an iPhone app";
    if (makerLink) return body + " made with <a href=\"http://www.quillan.example/\">quillan</a>.";
    return body + ".";
}

} // namespace quillan::screens
