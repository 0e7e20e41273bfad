/*
 * Drawing calls are written as lines of an operation log and, when the context has a bitmap,
 * carried out by cairo on an ARGB surface; a context without one keeps just the log. Colours, line
 * width, alpha and the transform live in state_ and reach cairo at the moment of drawing, while
 * the clip and antialiasing are held by cairo itself. A path built step by step stays in cairo
 * until it is filled, stroked or clipped with, and withOwnPath() lets one-off shapes, text and
 * images draw without disturbing it. A per-thread stack names the current context: begin an image
 * context, draw, take the image, then end it, in that order.
 */
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Geometry.h"

#include "platform/ui/Image.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace quillan::ui {

// Owns one cairo reference to the surface and one to the context drawing on it, both released
// here. The width and height are the clamped pixel sizes that makeImage() reads back.
struct GraphicsContext::Bitmap {
    int width = 0;
    int height = 0;
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    ~Bitmap() {
        if (cr) cairo_destroy(cr);
        if (surface) cairo_surface_destroy(surface);
    }
};

namespace {
// The components in brackets, separated by spaces, so an opaque red in RGB reads "(1 0 0 1)" in
// the log.
std::string colorText(const Color& c) {
    std::string out = "(";
    for (std::size_t i = 0; i < c.components().size(); ++i) out += (i ? " " : "") + shortNumber(c.components()[i]);
    return out + ")";
}

// RGBA 0-1 of a colour (grey and RGB models; others read as black).
void rgbaOf(const Color& c, double out[4]) {
    // A missing alpha component means opaque: a grey of 0.5 alone becomes 0.5, 0.5, 0.5, 1.
    const auto& k = c.components();
    if (c.model() == Color::kModelRGB && k.size() >= 3) {
        out[0] = k[0], out[1] = k[1], out[2] = k[2], out[3] = k.size() > 3 ? k[3] : 1;
    } else if (c.model() == Color::kModelMonochrome && !k.empty()) {
        out[0] = out[1] = out[2] = k[0], out[3] = k.size() > 1 ? k[1] : 1;
    } else {
        out[0] = out[1] = out[2] = 0, out[3] = c.alpha();
    }
    // Components may lie outside 0 to 1; they are cut to the range here, so callers can hand the
    // result straight to cairo.
    for (int i = 0; i < 4; ++i) out[i] = std::clamp(out[i], 0.0, 1.0);
}

// The context's alpha multiplies the colour's own: a colour at 0.5 drawn with alpha 0.5 covers at
// 0.25.
void setSource(cairo_t* cr, const Color& c, double alpha) {
    double k[4];
    rgbaOf(c, k);
    cairo_set_source_rgba(cr, k[0], k[1], k[2], k[3] * std::clamp(alpha, 0.0, 1.0));
}

// A cairo surface holding the image's pixels the right way up, premultiplied as cairo keeps them.
cairo_surface_t* surfaceOf(const Image& image) {
    auto up = image.upright();
    int w = up->pixelWidth(), h = up->pixelHeight();
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    // The caller owns the returned surface even when it is in an error state, so it must check the
    // status before drawing and destroy it either way.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) return s;
    // Cairo requires a flush before its pixels are touched directly and cairo_surface_mark_dirty()
    // afterwards, or it may work from stale contents.
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    // Rows are stepped by cairo's stride, which may be wider than w * 4 bytes; the source pixels
    // are packed with no gap.
    int stride = cairo_image_surface_get_stride(s);
    const auto& src = up->pixels();
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = &src[(static_cast<std::size_t>(y) * w + x) * 4];
            std::uint32_t a = p[3];
            // Scales a channel by alpha, rounding to nearest: 200 at alpha 128 gives (25600 + 127)
            // / 255 = 100.
            auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
            // ARGB32 is a 32-bit word in the machine's byte order with alpha in the top byte, so
            // the word is built by shifts rather than byte by byte.
            row[x] = a << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
        }
    }
    cairo_surface_mark_dirty(s);
    return s;
}

// The corner of a tangent arc: from the current point towards p1, turning towards p2 along a
// circle of the radius that touches both lines.
void arcTo(cairo_t* cr, double x1, double y1, double x2, double y2, double r) {
    // With no current point there is no first line to be tangent to, so the corner point merely
    // starts the path.
    if (!cairo_has_current_point(cr)) {
        cairo_move_to(cr, x1, y1);
        return;
    }
    double x0, y0;
    cairo_get_current_point(cr, &x0, &y0);
    // Both vectors point away from the corner p1, one back to the current point and one on to p2,
    // so the angle between them is the corner's inner angle.
    double v1x = x0 - x1, v1y = y0 - y1, v2x = x2 - x1, v2y = y2 - y1;
    double l1 = std::hypot(v1x, v1y), l2 = std::hypot(v2x, v2y);
    // A radius of 0 or a side of no length leaves a plain corner, and returning here also avoids
    // dividing by a zero length below.
    if (r <= 0 || l1 == 0 || l2 == 0) {
        cairo_line_to(cr, x1, y1);
        return;
    }
    v1x /= l1, v1y /= l1, v2x /= l2, v2y /= l2;
    // The sign of the cross product tells which way the corner turns, and its size is close to 0
    // when the sides are parallel.
    double cross = v1x * v2y - v1y * v2x;
    double cosine = std::clamp(v1x * v2x + v1y * v2y, -1.0, 1.0);
    if (std::fabs(cross) < 1e-12) { // the three points on one line
        cairo_line_to(cr, x1, y1);
        return;
    }
    double half = std::acos(cosine) / 2;
    // The tangent points lie r / tan(half) from the corner and the centre r / sin(half) along the
    // bisector. From (0, 0) with p1 (10, 0), p2 (10, 10) and radius 2, half is 45 degrees, the
    // tangent points are (8, 0) and (10, 2), and the centre is (8, 2).
    double along = r / std::tan(half);
    double t1x = x1 + v1x * along, t1y = y1 + v1y * along;
    double t2x = x1 + v2x * along, t2y = y1 + v2y * along;
    double bx = v1x + v2x, by = v1y + v2y, bl = std::hypot(bx, by);
    double cx = x1 + bx / bl * r / std::sin(half), cy = y1 + by / bl * r / std::sin(half);
    double a1 = std::atan2(t1y - cy, t1x - cx), a2 = std::atan2(t2y - cy, t2x - cx);
    cairo_line_to(cr, t1x, t1y);
    // The sweep must take the short way round the corner. In the example above cross is -1 and the
    // angles run from -90 to 0 degrees, so they grow; a corner turning the other way needs the
    // falling sweep.
    if (cross < 0) cairo_arc(cr, cx, cy, r, a1, a2);
    else cairo_arc_negative(cr, cx, cy, r, a1, a2);
}

// Adds a closed rounded rectangle as a subpath of its own. Negative sizes are normalised first,
// and the radius is held to half the shorter side: 10 by 4 with radius 5 is drawn with radius 2.
void roundedRect(cairo_t* cr, const Rect& rect, double radius) {
    double x = rect.minX(), y = rect.minY(), w = rect.width() < 0 ? -rect.width() : rect.width(),
           h = rect.height() < 0 ? -rect.height() : rect.height();
    double r = std::clamp(radius, 0.0, std::min(w, h) / 2);
    // Starts a fresh subpath so that the first arc is not joined by a line to whatever point came
    // before. The four arcs then run round the corners, and cairo adds the straight sides between
    // them.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void ellipse(cairo_t* cr, const Rect& r) {
    // A zero extent would give cairo a scale of 0, which it treats as an error that stops the
    // whole context from drawing.
    if (r.width() == 0 || r.height() == 0) return;
    cairo_matrix_t saved;
    cairo_get_matrix(cr, &saved);
    cairo_new_sub_path(cr);
    // Draws a unit circle under a matrix moved to the centre and scaled to the half sizes. Cairo
    // converts points as they are added, so the shape keeps its form after the matrix is put back.
    cairo_translate(cr, r.midX(), r.midY());
    cairo_scale(cr, r.width() / 2, r.height() / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cr);
    // The matrix is restored before the caller strokes, otherwise the line width would be
    // stretched along with the circle.
    cairo_set_matrix(cr, &saved);
}

// Adds to the clip the side of the line through `at` (perpendicular to `direction`) that the
// direction points to (or, with `away`, the other side).
void clipHalfPlane(cairo_t* cr, Point at, double dx, double dy, bool away) {
    double l = std::hypot(dx, dy);
    // Without a direction there is no side to choose, so the clip stays as it was.
    if (l == 0) return;
    dx /= l, dy /= l;
    if (away) dx = -dx, dy = -dy;
    const double far = 1e6;
    // The normal runs along the line, and the half-plane is a rectangle reaching `far` both ways
    // along it and `far` to the wanted side. For a line through (0, 0) with direction (1, 0) it
    // covers x from 0 to 1e6 and y from -1e6 to 1e6.
    double nx = -dy, ny = dx;
    cairo_new_path(cr);
    cairo_move_to(cr, at.x + nx * far, at.y + ny * far);
    cairo_line_to(cr, at.x + nx * far + dx * far, at.y + ny * far + dy * far);
    cairo_line_to(cr, at.x - nx * far + dx * far, at.y - ny * far + dy * far);
    cairo_line_to(cr, at.x - nx * far, at.y - ny * far);
    cairo_close_path(cr);
    cairo_clip(cr);
}

// Text is drawn through cairo's font caches and fontconfig, which keep what they loaded until the
// program ends. Both are emptied at exit so that the program ends owning no memory of theirs.
struct FontCachesAtExit {
    ~FontCachesAtExit() {
        // Cairo is reset first because its font caches hold fontconfig objects, which must be let
        // go before FcFini().
        cairo_debug_reset_static_data();
        FcFini();
    }
};
// The local static is built on the first call, from selectFont(), so a program that draws no text
// does no font cleanup at exit. Later calls do nothing more.
void keepFontCachesUntilExit() { static FontCachesAtExit once; }

// Does not own its contexts: whoever pushes one must keep it alive until it is popped. Being
// thread_local, a context pushed on one thread is not current on another.
thread_local std::vector<GraphicsContext*> contextStack;
// Owns the contexts made by beginImageContext(), innermost last; contextStack holds plain pointers
// to them.
thread_local std::vector<std::unique_ptr<GraphicsContext>> imageContexts;
} // namespace

// ---- Gradient ----

Gradient::Gradient(std::vector<Color> colors, std::vector<double> locations)
    : colors_(std::move(colors)), locations_(std::move(locations)) {
    // When the counts differ the given locations are dropped and the colours spread evenly: three
    // colours land at 0, 0.5 and 1. A single colour goes to 0, which avoids dividing by zero.
    // Later code relies on both lists having the same length.
    if (locations_.size() != colors_.size()) {
        locations_.clear();
        for (std::size_t i = 0; i < colors_.size(); ++i)
            locations_.push_back(colors_.size() == 1 ? 0.0 : static_cast<double>(i) / (colors_.size() - 1));
    }
}

std::string Gradient::description() const {
    std::string out = "[";
    for (std::size_t i = 0; i < colors_.size(); ++i)
        out += (i ? ", " : "") + colorText(colors_[i]) + " at " + shortNumber(locations_[i]);
    return out + "]";
}

// ---- GraphicsContext ----

GraphicsContext::GraphicsContext(Size size, bool opaque) : bitmap_(std::make_unique<Bitmap>()) {
    // Sizes are rounded to whole pixels, halves away from zero, then held to 0 through 32767, so
    // 10.5 becomes 11 and a negative size becomes 0.
    bitmap_->width = std::clamp(static_cast<int>(std::lround(size.width)), 0, 32767);
    bitmap_->height = std::clamp(static_cast<int>(std::lround(size.height)), 0, 32767);
    bitmap_->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap_->width, bitmap_->height);
    bitmap_->cr = cairo_create(bitmap_->surface);
    // The new surface starts fully transparent; an opaque context begins as solid black instead.
    if (opaque) {
        cairo_set_source_rgb(bitmap_->cr, 0, 0, 0);
        cairo_paint(bitmap_->cr);
    }
}

// Leaves bitmap_ null: target() then returns null, drawing calls stop after recording, and
// makeImage() returns null.
GraphicsContext::GraphicsContext() = default;
// Defined here because Bitmap is complete only in this file, and destroying bitmap_ needs its full
// definition.
GraphicsContext::~GraphicsContext() = default;

void GraphicsContext::record(std::string op) { ops_.push_back(std::move(op)); }

// The gate to cairo for path and drawing calls: it loads the current transform into cairo and
// returns null when there is nothing to draw on. The transform methods change just state_.ctm, so
// skipping this call would draw with an old matrix. Points already in the path keep the place they
// had when added.
GraphicsContext::Bitmap* GraphicsContext::target() {
    if (!bitmap_) return nullptr;
    const AffineTransform& t = state_.ctm;
    cairo_matrix_t m;
    cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
    // A transform that cannot be inverted (a scale of 0) draws nothing; cairo would refuse it.
    if (t.a * t.d - t.b * t.c == 0) return nullptr;
    cairo_set_matrix(bitmap_->cr, &m);
    return bitmap_.get();
}

// Runs fn with an empty path and then puts back the path the caller was building, since cairo has
// a single current path and does not include it in cairo_save(). If fn changes the matrix it must
// restore it, because the copied path is in user coordinates and is added back under the matrix
// then in force. Clips made by fn stay in effect unless fn saves and restores around them.
template <class Fn> void GraphicsContext::withOwnPath(Fn&& fn) {
    Bitmap* b = target();
    if (!b) return;
    cairo_path_t* kept = cairo_copy_path(b->cr);
    cairo_new_path(b->cr);
    fn(b->cr);
    cairo_new_path(b->cr);
    if (kept->status == CAIRO_STATUS_SUCCESS) cairo_append_path(b->cr, kept);
    cairo_path_destroy(kept);
}

void GraphicsContext::saveGState() {
    saved_.push_back(state_);
    // Cairo's state is saved beside state_ because the clip and antialiasing are set on cairo
    // alone. The two stacks must stay in step.
    if (bitmap_) cairo_save(bitmap_->cr);
}

void GraphicsContext::restoreGState() {
    // A restore without a matching save is ignored, which also keeps cairo from entering its error
    // state for an unmatched restore.
    if (saved_.empty()) return;
    state_ = saved_.back();
    saved_.pop_back();
    if (bitmap_) cairo_restore(bitmap_->cr);
}

void GraphicsContext::setFillColor(const Color& c) { state_.fill = c; }
void GraphicsContext::setStrokeColor(const Color& c) { state_.stroke = c; }
void GraphicsContext::setLineWidth(double w) { state_.lineWidth = w; }
// The new step applies before the existing transform, so it is measured in current units: after a
// scale of 2, translating by 10 moves the drawing 20 pixels. concatCTM() follows the same order.
void GraphicsContext::translateCTM(double x, double y) { state_.ctm = state_.ctm.translated(x, y); }
void GraphicsContext::scaleCTM(double sx, double sy) { state_.ctm = state_.ctm.scaled(sx, sy); }
void GraphicsContext::rotateCTM(double a) { state_.ctm = state_.ctm.rotated(a); }
void GraphicsContext::concatCTM(const AffineTransform& t) { state_.ctm = t.concat(state_.ctm); }
void GraphicsContext::setInterpolationQuality(int quality) { state_.interpolation = quality; }

void GraphicsContext::setAlpha(double alpha) {
    state_.alpha = std::clamp(alpha, 0.0, 1.0);
    record("alpha " + shortNumber(state_.alpha));
}

void GraphicsContext::setShouldAntialias(bool on) {
    if (bitmap_) cairo_set_antialias(bitmap_->cr, on ? CAIRO_ANTIALIAS_DEFAULT : CAIRO_ANTIALIAS_NONE);
}

void GraphicsContext::fillRect(const Rect& r) {
    // Recorded before the bitmap is consulted, so the log has the call even when nothing can be
    // drawn. Colour setters write no line of their own; the colour shows up here, with the shape
    // that uses it.
    record("fillRect " + toString(r) + " " + colorText(state_.fill));
    withOwnPath([&](cairo_t* cr) {
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        setSource(cr, state_.fill, state_.alpha);
        cairo_fill(cr);
    });
}

void GraphicsContext::strokeRect(const Rect& r) {
    record("strokeRect " + toString(r) + " " + colorText(state_.stroke) + " width " + shortNumber(state_.lineWidth));
    withOwnPath([&](cairo_t* cr) {
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        setSource(cr, state_.stroke, state_.alpha);
        cairo_set_line_width(cr, state_.lineWidth);
        cairo_stroke(cr);
    });
}

void GraphicsContext::clearRect(const Rect& r) {
    record("clearRect " + toString(r));
    withOwnPath([&](cairo_t* cr) {
        // The save and restore bring the normal operator back. CLEAR makes the covered pixels
        // transparent whatever the fill colour and alpha are.
        cairo_save(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        cairo_fill(cr);
        cairo_restore(cr);
    });
}

void GraphicsContext::beginPath() {
    record("beginPath");
    if (Bitmap* b = target()) cairo_new_path(b->cr);
}

void GraphicsContext::moveToPoint(double x, double y) {
    record("moveTo " + toString(Point{x, y}));
    if (Bitmap* b = target()) cairo_move_to(b->cr, x, y);
}

void GraphicsContext::addLineToPoint(double x, double y) {
    record("lineTo " + toString(Point{x, y}));
    if (Bitmap* b = target()) {
        if (cairo_has_current_point(b->cr)) cairo_line_to(b->cr, x, y);
        else cairo_move_to(b->cr, x, y);
    }
}

void GraphicsContext::addArcToPoint(double x1, double y1, double x2, double y2, double radius) {
    record("arcTo " + toString(Point{x1, y1}) + " " + toString(Point{x2, y2}) + " radius " + shortNumber(radius));
    if (Bitmap* b = target()) arcTo(b->cr, x1, y1, x2, y2, radius);
}

// When the path already has a current point, cairo joins it to the start of the arc with a
// straight line. A negative radius is recorded but adds nothing.
void GraphicsContext::addArc(double x, double y, double radius, double start, double end, bool clockwise) {
    record("arc " + toString(Point{x, y}) + " radius " + shortNumber(radius) + " from " + shortNumber(start) + " to " +
           shortNumber(end) + (clockwise ? " clockwise" : ""));
    Bitmap* b = target();
    if (!b || radius < 0) return;
    // Angles grow from the x axis towards the y axis; "clockwise" runs against them.
    if (clockwise) cairo_arc_negative(b->cr, x, y, radius, start, end);
    else cairo_arc(b->cr, x, y, radius, start, end);
}

void GraphicsContext::addRect(const Rect& r) {
    record("rect " + toString(r));
    if (Bitmap* b = target()) cairo_rectangle(b->cr, r.x(), r.y(), r.width(), r.height());
}

void GraphicsContext::addEllipseInRect(const Rect& r) {
    record("ellipse " + toString(r));
    if (Bitmap* b = target()) ellipse(b->cr, r);
}

void GraphicsContext::addRoundedRect(const Rect& r, double radius) {
    record("roundedRect " + toString(r) + " radius " + shortNumber(radius));
    if (Bitmap* b = target()) roundedRect(b->cr, r, radius);
}

void GraphicsContext::closePath() {
    record("closePath");
    if (Bitmap* b = target(); b && cairo_has_current_point(b->cr)) cairo_close_path(b->cr);
}

// Replays the elements through the public methods, so each is logged and transformed like a direct
// call. The elements join the path being built; call beginPath() first for a fresh one.
void GraphicsContext::addPath(const Path& path) {
    for (const Path::Element& element : path.elements()) {
        switch (element.kind) {
        case Path::Element::Kind::MoveTo: moveToPoint(element.p1.x, element.p1.y); break;
        case Path::Element::Kind::LineTo: addLineToPoint(element.p1.x, element.p1.y); break;
        case Path::Element::Kind::ArcTo:
            addArcToPoint(element.p1.x, element.p1.y, element.p2.x, element.p2.y, element.radius);
            break;
        case Path::Element::Kind::Close: closePath(); break;
        }
    }
}

void GraphicsContext::fillPath() {
    record("fillPath " + colorText(state_.fill));
    if (Bitmap* b = target()) {
        setSource(b->cr, state_.fill, state_.alpha);
        // Filling consumes the path, so a second fillPath() or strokePath() needs a new one.
        // drawPath() is the way to use one path for both.
        cairo_fill(b->cr);
    }
}

void GraphicsContext::strokePath() {
    record("strokePath " + colorText(state_.stroke) + " width " + shortNumber(state_.lineWidth));
    if (Bitmap* b = target()) {
        setSource(b->cr, state_.stroke, state_.alpha);
        // Cairo applies the transform to the line width at the time of the stroke, so width 1
        // under a scale of 2 is 2 pixels wide.
        cairo_set_line_width(b->cr, state_.lineWidth);
        cairo_stroke(b->cr);
    }
}

void GraphicsContext::drawPath() {
    record("drawPath " + colorText(state_.fill) + " " + colorText(state_.stroke) + " width " +
           shortNumber(state_.lineWidth));
    if (Bitmap* b = target()) {
        setSource(b->cr, state_.fill, state_.alpha);
        // The fill must keep the path for the stroke that follows. The stroke comes second so that
        // the inner half of the line is not covered by the fill.
        cairo_fill_preserve(b->cr);
        setSource(b->cr, state_.stroke, state_.alpha);
        cairo_set_line_width(b->cr, state_.lineWidth);
        cairo_stroke(b->cr);
    }
}

void GraphicsContext::strokeLine(Point from, Point to) {
    record("strokeLine " + toString(from) + " " + toString(to) + " " + colorText(state_.stroke) + " width " +
           shortNumber(state_.lineWidth));
    withOwnPath([&](cairo_t* cr) {
        cairo_move_to(cr, from.x, from.y);
        cairo_line_to(cr, to.x, to.y);
        setSource(cr, state_.stroke, state_.alpha);
        cairo_set_line_width(cr, state_.lineWidth);
        cairo_stroke(cr);
    });
}

void GraphicsContext::fillEllipseInRect(const Rect& r) {
    record("fillEllipse " + toString(r) + " " + colorText(state_.fill));
    withOwnPath([&](cairo_t* cr) {
        ellipse(cr, r);
        setSource(cr, state_.fill, state_.alpha);
        cairo_fill(cr);
    });
}

void GraphicsContext::strokeEllipseInRect(const Rect& r) {
    record("strokeEllipse " + toString(r) + " " + colorText(state_.stroke) + " width " + shortNumber(state_.lineWidth));
    withOwnPath([&](cairo_t* cr) {
        ellipse(cr, r);
        setSource(cr, state_.stroke, state_.alpha);
        cairo_set_line_width(cr, state_.lineWidth);
        cairo_stroke(cr);
    });
}

void GraphicsContext::clip() {
    record("clip");
    // Narrows the current clip to its overlap with the path and consumes the path. A clip cannot
    // be widened again except by returning to a state saved with saveGState().
    if (Bitmap* b = target()) cairo_clip(b->cr);
}

void GraphicsContext::clipToRect(const Rect& r) {
    record("clipToRect " + toString(r));
    // There is deliberately no save and restore inside: the clip has to outlast this call, while
    // the caller's path is still put back.
    withOwnPath([&](cairo_t* cr) {
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        cairo_clip(cr);
    });
}

namespace {
// Adds the colours at their locations, held to 0 through 1. The context's alpha is left out
// because the gradient is later painted with it as a whole.
void addStops(cairo_pattern_t* pattern, const Gradient& gradient) {
    for (std::size_t i = 0; i < gradient.colors().size(); ++i) {
        double k[4];
        rgbaOf(gradient.colors()[i], k);
        cairo_pattern_add_color_stop_rgba(pattern, std::clamp(gradient.locations()[i], 0.0, 1.0), k[0], k[1], k[2], k[3]);
    }
}
} // namespace

void GraphicsContext::drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned options) {
    record("linearGradient " + gradient.description() + " from " + toString(start) + " to " + toString(end) +
           " options " + std::to_string(options));
    if (gradient.colors().empty()) return;
    withOwnPath([&](cairo_t* cr) {
        bool before = options & kGradientDrawsBeforeStartLocation, after = options & kGradientDrawsAfterEndLocation;
        cairo_pattern_t* pattern = cairo_pattern_create_linear(start.x, start.y, end.x, end.y);
        addStops(pattern, gradient);
        // The save and restore confine the side clips and the gradient source to this call.
        cairo_save(cr);
        if (before || after) {
            // Padding extends both ways; the side not asked for is cut off at its line.
            cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
            // With start at x = 0, end at x = 100 and just the "after" option, padding would also
            // colour x below 0; this clip keeps x from 0 up.
            if (!before) clipHalfPlane(cr, start, end.x - start.x, end.y - start.y, false);
            if (!after) clipHalfPlane(cr, end, end.x - start.x, end.y - start.y, true);
        } else {
            // With neither option, what lies beyond the two end lines stays untouched.
            cairo_pattern_set_extend(pattern, CAIRO_EXTEND_NONE);
        }
        cairo_set_source(cr, pattern);
        // A gradient covers the whole current clip, so callers limit it by clipping first.
        cairo_paint_with_alpha(cr, state_.alpha);
        cairo_restore(cr);
        cairo_pattern_destroy(pattern);
    });
}

void GraphicsContext::drawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius,
                                         Point endCenter, double endRadius, unsigned options) {
    record("radialGradient " + gradient.description() + " from " + toString(startCenter) + " radius " +
           shortNumber(startRadius) + " to " + toString(endCenter) + " radius " + shortNumber(endRadius) + " options " +
           std::to_string(options));
    if (gradient.colors().empty()) return;
    withOwnPath([&](cairo_t* cr) {
        bool before = options & kGradientDrawsBeforeStartLocation, after = options & kGradientDrawsAfterEndLocation;
        cairo_pattern_t* pattern = cairo_pattern_create_radial(startCenter.x, startCenter.y, std::max(0.0, startRadius),
                                                               endCenter.x, endCenter.y, std::max(0.0, endRadius));
        addStops(pattern, gradient);
        cairo_pattern_set_extend(pattern, before || after ? CAIRO_EXTEND_PAD : CAIRO_EXTEND_NONE);
        cairo_save(cr);
        if (after && !before && startRadius > 0) {
            // Everything but the inside of the start circle.
            cairo_new_path(cr);
            // Under the even-odd rule a point inside both the rectangle and the circle counts as
            // outside, which makes the circle a hole. The rule is put back by cairo_restore().
            cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
            cairo_rectangle(cr, -1e6, -1e6, 2e6, 2e6);
            cairo_new_sub_path(cr);
            cairo_arc(cr, startCenter.x, startCenter.y, startRadius, 0, 2 * M_PI);
            cairo_clip(cr);
        } else if (before && !after) {
            cairo_new_path(cr);
            // Padding past the end is not wanted here, so painting is limited to the end circle.
            cairo_arc(cr, endCenter.x, endCenter.y, std::max(0.0, endRadius), 0, 2 * M_PI);
            cairo_clip(cr);
        }
        cairo_set_source(cr, pattern);
        cairo_paint_with_alpha(cr, state_.alpha);
        cairo_restore(cr);
        cairo_pattern_destroy(pattern);
    });
}

void GraphicsContext::beginTransparencyLayer() {
    record("beginTransparencyLayer");
    // Contents are drawn at full alpha into a group, and the saved alpha is applied once when the
    // group is painted. At alpha 0.5, two overlapping opaque shapes therefore fade as one picture,
    // without the lower one showing through.
    layerAlphas_.push_back(state_.alpha);
    state_.alpha = 1;
    // Cairo saves its state when a group is pushed and restores it when popped, so saveGState()
    // and restoreGState() pairs must lie wholly inside or wholly outside the layer.
    if (bitmap_) cairo_push_group(bitmap_->cr);
}

void GraphicsContext::endTransparencyLayer() {
    // An end without a begin is ignored and leaves no line in the log.
    if (layerAlphas_.empty()) return;
    record("endTransparencyLayer");
    double alpha = layerAlphas_.back();
    layerAlphas_.pop_back();
    // The alpha from before the layer returns even if setAlpha() was called inside it.
    state_.alpha = alpha;
    if (!bitmap_) return;
    cairo_t* cr = bitmap_->cr;
    cairo_pop_group_to_source(cr);
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_paint_with_alpha(cr, alpha);
    cairo_restore(cr);
    // Drop the group as the source so it is freed now.
    cairo_set_source_rgb(cr, 0, 0, 0);
}

void GraphicsContext::drawImage(const Image& image, const Rect& r) {
    record("drawImage " + toString(image.size()) + (image.name().empty() ? "" : " \"" + image.name() + "\"") + " in " +
           toString(r));
    if (r.width() == 0 || r.height() == 0) return;
    withOwnPath([&](cairo_t* cr) {
        cairo_surface_t* surface = surfaceOf(image);
        int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
        if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS && w > 0 && h > 0) {
            cairo_save(cr);
            // The clip is needed because the padding set below extends the picture's edge pixels
            // without limit; without it they would fill everything around the rectangle.
            cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
            cairo_clip(cr);
            cairo_translate(cr, r.x(), r.y());
            // Maps image pixels to the target size: a picture 20 pixels wide drawn 10 wide is
            // scaled by 0.5.
            cairo_scale(cr, r.width() / w, r.height() / h);
            cairo_set_source_surface(cr, surface, 0, 0);
            cairo_pattern_t* pattern = cairo_get_source(cr);
            // Padding keeps the edges of a stretched picture from fading into the clear.
            cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
            // Nearest keeps hard pixel edges when interpolation is off; other quality settings
            // share the bilinear filter.
            cairo_pattern_set_filter(pattern, state_.interpolation == kInterpolationNone ? CAIRO_FILTER_NEAREST
                                                                                         : CAIRO_FILTER_BILINEAR);
            cairo_paint_with_alpha(cr, state_.alpha);
            cairo_restore(cr);
        }
        cairo_surface_destroy(surface);
    });
}

void GraphicsContext::drawImageAtPoint(const Image& image, Point p) {
    // Uses the image's own size as the rectangle, so a current scale still applies.
    drawImage(image, Rect(p, image.size()));
}

namespace {
// Text in the platform's default face (cairo's "sans-serif") at the font's size, bold or italic
// as its name says.
void selectFont(cairo_t* cr, const Font& font) {
    keepFontCachesUntilExit();
    const std::string& name = font.fontName();
    bool italic = name.find("Italic") != std::string::npos || name.find("Oblique") != std::string::npos;
    cairo_select_font_face(cr, "sans-serif", italic ? CAIRO_FONT_SLANT_ITALIC : CAIRO_FONT_SLANT_NORMAL,
                           font.isBold() ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, std::max(0.0, font.pointSize()));
}
} // namespace

// Wraps the text to the rectangle's width and draws the lines from the top down, cutting off what
// falls outside the rectangle.
void GraphicsContext::drawText(const std::string& text, const Rect& r, const Font& font, LineBreakMode mode) {
    record("drawText \"" + text + "\" in " + toString(r) + " font " + font.description() + " " + colorText(state_.fill));
    if (text.empty()) return;
    withOwnPath([&](cairo_t* cr) {
        cairo_save(cr);
        cairo_rectangle(cr, r.x(), r.y(), r.width(), r.height());
        cairo_clip(cr);
        selectFont(cr, font);
        setSource(cr, state_.fill, state_.alpha);
        auto lines = wrapText(text, font, r.width(), mode);
        // Cairo places text by its baseline, so the first one lies an ascender below the top edge.
        double y = r.minY() + font.ascender();
        for (const auto& line : lines) {
            // Stops at the first line whose top is at or below the bottom edge. With ascender 12,
            // line height 16 and a rectangle from 0 to 40, lines start at 0, 16 and 32; the third
            // is cut by the clip and the one at 48 is not drawn.
            if (y - font.ascender() >= r.maxY()) break;
            cairo_move_to(cr, r.minX(), y);
            cairo_show_text(cr, line.c_str());
            y += font.lineHeight();
        }
        cairo_restore(cr);
    });
}

void GraphicsContext::drawTextAtPoint(const std::string& text, Point p, const Font& font) {
    record("drawText \"" + text + "\" at " + toString(p) + " font " + font.description() + " " + colorText(state_.fill));
    if (text.empty()) return;
    withOwnPath([&](cairo_t* cr) {
        selectFont(cr, font);
        setSource(cr, state_.fill, state_.alpha);
        // The point is the top left of the text, not its baseline. The text is neither wrapped nor
        // clipped to a box.
        cairo_move_to(cr, p.x, p.y + font.ascender());
        cairo_show_text(cr, text.c_str());
    });
}

std::string GraphicsContext::text() const {
    std::ostringstream out;
    for (auto& op : ops_) out << op << "\n";
    return out.str();
}

// Copies the bitmap into a new image with straight alpha, undoing the premultiplied form cairo
// keeps. Drawing in a transparency layer that is still open is not included, as it sits in the
// group until endTransparencyLayer().
std::shared_ptr<Image> GraphicsContext::makeImage() const {
    if (!bitmap_) return nullptr;
    cairo_surface_flush(bitmap_->surface);
    int w = bitmap_->width, h = bitmap_->height;
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
    const unsigned char* data = cairo_image_surface_get_data(bitmap_->surface);
    int stride = cairo_image_surface_get_stride(bitmap_->surface);
    // If cairo has no pixel data, as after a failed surface, the loop is skipped and the
    // zero-filled buffer yields a transparent image.
    for (int y = 0; data && y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = row[x], a = p >> 24;
            std::uint8_t* out = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
            // Divides the alpha back out, rounding to nearest and holding the result to 255; alpha
            // 0 gives 0 instead of a division by zero. The round trip can lose a step: 200 at
            // alpha 128 is stored as 100 and comes back as (25500 + 64) / 128 = 199.
            auto straight = [a](std::uint32_t c) {
                return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
            };
            out[0] = straight(p >> 16 & 0xFF), out[1] = straight(p >> 8 & 0xFF), out[2] = straight(p & 0xFF);
            out[3] = static_cast<std::uint8_t>(a);
        }
    }
    return std::make_shared<Image>(w, h, std::move(rgba));
}

GraphicsContext* GraphicsContext::current() { return contextStack.empty() ? nullptr : contextStack.back(); }
void GraphicsContext::push(GraphicsContext* c) { contextStack.push_back(c); }
void GraphicsContext::pop() {
    if (!contextStack.empty()) contextStack.pop_back();
}

// Calls may nest: the new context becomes current, and the one before it is current again after
// the matching endImageContext().
void beginImageContext(Size size, bool opaque) {
    imageContexts.push_back(std::make_unique<GraphicsContext>(size, opaque));
    GraphicsContext::push(imageContexts.back().get());
}

GraphicsContext* currentContext() { return GraphicsContext::current(); }

std::shared_ptr<Image> imageFromCurrentImageContext() {
    auto* c = GraphicsContext::current();
    // Reads whichever context is on top of the stack, so it must be called before
    // endImageContext(). The result is null when there is no current context or it has no bitmap.
    return c ? c->makeImage() : nullptr;
}

void endImageContext() {
    if (imageContexts.empty()) return;
    // Popped before the context is destroyed, so the stack does not keep a pointer to it. Contexts
    // pushed since the matching begin must be popped before this call, because the pop happens
    // only when the innermost image context is on top.
    if (GraphicsContext::current() == imageContexts.back().get()) GraphicsContext::pop();
    imageContexts.pop_back();
}

} // namespace quillan::ui
