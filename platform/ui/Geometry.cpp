#include "platform/ui/Geometry.h"

#include <cstdio>

namespace quillan::ui {

namespace {
std::string num(double v) {
    char buf[32];
    if (v == static_cast<long long>(v)) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    else std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}
} // namespace

std::string toString(Point p) { return "{" + num(p.x) + ", " + num(p.y) + "}"; }
std::string toString(Size s) { return "{" + num(s.width) + ", " + num(s.height) + "}"; }
std::string toString(const Rect& r) { return "{" + toString(r.origin) + ", " + toString(r.size) + "}"; }
std::string toString(const EdgeInsets& e) {
    return "{" + num(e.top) + ", " + num(e.left) + ", " + num(e.bottom) + ", " + num(e.right) + "}";
}

} // namespace quillan::ui
