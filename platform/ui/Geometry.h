#pragma once
// Values: any thread.
// Points, sizes, rectangles, edge insets and affine transforms in points, as screens lay
// themselves out with them.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace quillan::ui {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(Point o, Size s) : origin(o), size(s) {}
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return std::fmin(origin.x, origin.x + size.width); }
    double minY() const { return std::fmin(origin.y, origin.y + size.height); }
    double maxX() const { return std::fmax(origin.x, origin.x + size.width); }
    double maxY() const { return std::fmax(origin.y, origin.y + size.height); }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
    // The null rectangle (what two rectangles that do not meet have in common) lies at infinity,
    // so no point is in it and no offset brings it back.
    static Rect null() { return Rect(INFINITY, INFINITY, 0, 0); }
    bool isNull() const { return std::isinf(origin.x) || std::isinf(origin.y); }

    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    bool intersects(const Rect& r) const {
        return !isEmpty() && !r.isEmpty() && minX() < r.maxX() && r.minX() < maxX() && minY() < r.maxY() &&
               r.minY() < maxY();
    }
    // What both cover; the null rectangle when they do not overlap (touching edges included).
    Rect intersection(const Rect& r) const {
        if (isNull() || r.isNull()) return null();
        double x0 = std::fmax(minX(), r.minX()), y0 = std::fmax(minY(), r.minY());
        double x1 = std::fmin(maxX(), r.maxX()), y1 = std::fmin(maxY(), r.maxY());
        if (x1 <= x0 || y1 <= y0) return null();
        return Rect(x0, y0, x1 - x0, y1 - y0);
    }
    Rect offsetBy(double dx, double dy) const { return Rect(origin.x + dx, origin.y + dy, size.width, size.height); }
    Rect insetBy(double dx, double dy) const {
        return Rect(origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy);
    }
    Rect insetBy(const EdgeInsets& e) const {
        return Rect(origin.x + e.left, origin.y + e.top, size.width - e.left - e.right, size.height - e.top - e.bottom);
    }
    Rect integral() const {
        double x0 = std::floor(minX()), y0 = std::floor(minY());
        return Rect(x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0);
    }
    bool operator==(const Rect&) const = default;
};

inline const Rect kRectZero{};

// a b 0 / c d 0 / tx ty 1, applied to row vectors as the platform does: x' = a x + c y + tx.
struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static AffineTransform identity() { return {}; }
    static AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform rotation(double angle) {
        double s = std::sin(angle), co = std::cos(angle);
        return {co, s, -s, co, 0, 0};
    }
    bool isIdentity() const { return *this == AffineTransform{}; }
    // this, then t.
    AffineTransform concat(const AffineTransform& t) const {
        return {a * t.a + b * t.c, a * t.b + b * t.d, c * t.a + d * t.c, c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx,
                tx * t.b + ty * t.d + t.ty};
    }
    // The platform's "translate/rotate/scale the transform": the new step happens first.
    AffineTransform translated(double x, double y) const { return translation(x, y).concat(*this); }
    AffineTransform rotated(double angle) const { return rotation(angle).concat(*this); }
    AffineTransform scaled(double sx, double sy) const { return scale(sx, sy).concat(*this); }
    AffineTransform inverted() const {
        double det = a * d - b * c;
        if (det == 0) return *this;
        return {d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det};
    }
    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
    // The bounding box of the transformed rectangle.
    Rect apply(const Rect& r) const;
    bool operator==(const AffineTransform&) const = default;
};

inline Rect AffineTransform::apply(const Rect& r) const {
    Point p[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}), apply(Point{r.minX(), r.maxY()}),
                  apply(Point{r.maxX(), r.maxY()})};
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (auto& q : p) {
        x0 = std::fmin(x0, q.x), x1 = std::fmax(x1, q.x), y0 = std::fmin(y0, q.y), y1 = std::fmax(y1, q.y);
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

// A number as the trees and descriptions print it: printf's "%g", six significant digits.
std::string shortNumber(double v);
// Readable forms for logs and the screen tree: "{x, y}", "{w, h}", "{{x, y}, {w, h}}".
std::string toString(Point p);
std::string toString(Size s);
std::string toString(const Rect& r);
std::string toString(const EdgeInsets& e);
// The rectangle written by toString ("{{x, y}, {w, h}}"), as the keyboard notifications carry
// it; nothing for other text.
std::optional<Rect> rectFromString(std::string_view text);

} // namespace quillan::ui
