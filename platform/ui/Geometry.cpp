/*
 * Writes geometry values as brace-delimited text and reads rectangles back from it. A rectangle is
 * written by joining its point and size forms, which gives the nested braces that rectFromString()
 * expects.
 */
#include "platform/ui/Geometry.h"

#include <cstdio>
#include <cstdlib>

namespace quillan::ui {

namespace {
// Whole numbers in full, where "%g" would write large ones with an exponent.
std::string num(double v) {
    if (v == static_cast<long long>(v)) return std::to_string(static_cast<long long>(v));
    return shortNumber(v);
}
} // namespace

std::string shortNumber(double v) {
    char buf[32];
    // Keeps six significant digits, so 0.1234567 becomes "0.123457" and does not read back
    // exactly.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string toString(Point p) { return "{" + num(p.x) + ", " + num(p.y) + "}"; }
std::string toString(Size s) { return "{" + num(s.width) + ", " + num(s.height) + "}"; }
std::string toString(const Rect& r) { return "{" + toString(r.origin) + ", " + toString(r.size) + "}"; }
std::string toString(const EdgeInsets& e) {
    return "{" + num(e.top) + ", " + num(e.left) + ", " + num(e.bottom) + ", " + num(e.right) + "}";
}

std::optional<Rect> rectFromString(std::string_view text) {
    // Four numbers in "{{x, y}, {w, h}}"; braces, commas and blanks separate them.
    double v[4];
    std::size_t i = 0, n = 0;
    // strtod needs a terminating null, which a string_view need not have.
    const std::string s(text);
    auto separator = [](char c) { return c == '{' || c == '}' || c == ',' || c == ' '; };
    while (i < s.size()) {
        if (separator(s[i])) {
            ++i;
            continue;
        }
        // A fifth number fails here, before it could be written past v.
        if (n == 4) return std::nullopt;
        const char* begin = s.c_str() + i;
        char* end = nullptr;
        v[n++] = std::strtod(begin, &end);
        if (end == begin) return std::nullopt;
        i += static_cast<std::size_t>(end - begin);
    }
    // Four bare numbers are not enough: "1, 2, 3, 4" is rejected for lack of "{{".
    if (n != 4 || s.find("{{") == std::string::npos) return std::nullopt;
    return Rect(v[0], v[1], v[2], v[3]);
}

} // namespace quillan::ui
