#include "platform/ui/GraphicsContext.h"

#include "platform/ui/Image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace quillan::ui {

struct GraphicsContext::Bitmap {
    int width;
    int height;
    std::vector<std::uint8_t> rgba;
};

namespace {
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

std::string colorText(const Color& c) {
    std::string out = "(";
    for (std::size_t i = 0; i < c.components().size(); ++i) out += (i ? " " : "") + num(c.components()[i]);
    return out + ")";
}

// RGBA 0-255 of a colour (grey and RGB models; others read as black).
void rgbaOf(const Color& c, double out[4]) {
    const auto& k = c.components();
    if (c.model() == Color::kModelRGB && k.size() >= 3) {
        out[0] = k[0], out[1] = k[1], out[2] = k[2], out[3] = k.size() > 3 ? k[3] : 1;
    } else if (c.model() == Color::kModelMonochrome && !k.empty()) {
        out[0] = out[1] = out[2] = k[0], out[3] = k.size() > 1 ? k[1] : 1;
    } else {
        out[0] = out[1] = out[2] = 0, out[3] = c.alpha();
    }
}

void blend(std::uint8_t* px, double r, double g, double b, double a) {
    a = std::clamp(a, 0.0, 1.0);
    double da = px[3] / 255.0;
    double oa = a + da * (1 - a);
    auto mix = [&](std::uint8_t d, double s) {
        if (oa <= 0) return std::uint8_t(0);
        double v = (s * 255 * a + d * da * (1 - a)) / oa;
        return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
    };
    px[0] = mix(px[0], r), px[1] = mix(px[1], g), px[2] = mix(px[2], b);
    px[3] = static_cast<std::uint8_t>(std::clamp(std::lround(oa * 255), 0L, 255L));
}

thread_local std::vector<GraphicsContext*> contextStack;
thread_local std::vector<std::unique_ptr<GraphicsContext>> imageContexts;
} // namespace

GraphicsContext::GraphicsContext(Size size, bool opaque) : bitmap_(std::make_unique<Bitmap>()) {
    bitmap_->width = std::max(0, static_cast<int>(std::lround(size.width)));
    bitmap_->height = std::max(0, static_cast<int>(std::lround(size.height)));
    bitmap_->rgba.assign(static_cast<std::size_t>(bitmap_->width) * bitmap_->height * 4, 0);
    if (opaque)
        for (std::size_t i = 3; i < bitmap_->rgba.size(); i += 4) bitmap_->rgba[i] = 255;
}

GraphicsContext::GraphicsContext() = default;
GraphicsContext::~GraphicsContext() = default;

void GraphicsContext::record(std::string op) { ops_.push_back(std::move(op)); }

void GraphicsContext::saveGState() { saved_.push_back(state_); }
void GraphicsContext::restoreGState() {
    if (saved_.empty()) return;
    state_ = saved_.back();
    saved_.pop_back();
}
void GraphicsContext::setFillColor(const Color& c) { state_.fill = c; }
void GraphicsContext::setStrokeColor(const Color& c) { state_.stroke = c; }
void GraphicsContext::setLineWidth(double w) { state_.lineWidth = w; }
void GraphicsContext::translateCTM(double x, double y) { state_.ctm = state_.ctm.translated(x, y); }
void GraphicsContext::scaleCTM(double sx, double sy) { state_.ctm = state_.ctm.scaled(sx, sy); }
void GraphicsContext::rotateCTM(double a) { state_.ctm = state_.ctm.rotated(a); }
void GraphicsContext::concatCTM(const AffineTransform& t) { state_.ctm = t.concat(state_.ctm); }
void GraphicsContext::setInterpolationQuality(int) {}

void GraphicsContext::paintRect(const Rect& r, const Color& c) {
    if (!bitmap_) return;
    Rect d = state_.ctm.apply(r);
    double rgba[4];
    rgbaOf(c, rgba);
    int x0 = std::max(0, static_cast<int>(std::floor(d.minX() + 0.5)));
    int y0 = std::max(0, static_cast<int>(std::floor(d.minY() + 0.5)));
    int x1 = std::min(bitmap_->width, static_cast<int>(std::floor(d.maxX() + 0.5)));
    int y1 = std::min(bitmap_->height, static_cast<int>(std::floor(d.maxY() + 0.5)));
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            blend(&bitmap_->rgba[(static_cast<std::size_t>(y) * bitmap_->width + x) * 4], rgba[0], rgba[1], rgba[2], rgba[3]);
}

void GraphicsContext::paintLine(Point a, Point b, const Color& c, double width) {
    if (!bitmap_) return;
    double half = std::max(0.5, width / 2);
    if (a.y == b.y) return paintRect(Rect(std::min(a.x, b.x), a.y - half, std::fabs(b.x - a.x), 2 * half), c);
    if (a.x == b.x) return paintRect(Rect(a.x - half, std::min(a.y, b.y), 2 * half, std::fabs(b.y - a.y)), c);
    double len = std::hypot(b.x - a.x, b.y - a.y);
    int steps = static_cast<int>(std::ceil(len));
    for (int i = 0; i <= steps; ++i) {
        double t = steps ? static_cast<double>(i) / steps : 0;
        paintRect(Rect(a.x + (b.x - a.x) * t - half, a.y + (b.y - a.y) * t - half, 2 * half, 2 * half), c);
    }
}

void GraphicsContext::fillRect(const Rect& r) {
    record("fillRect " + toString(r) + " " + colorText(state_.fill));
    paintRect(r, state_.fill);
}

void GraphicsContext::strokeRect(const Rect& r) {
    record("strokeRect " + toString(r) + " " + colorText(state_.stroke) + " width " + num(state_.lineWidth));
    paintLine({r.minX(), r.minY()}, {r.maxX(), r.minY()}, state_.stroke, state_.lineWidth);
    paintLine({r.maxX(), r.minY()}, {r.maxX(), r.maxY()}, state_.stroke, state_.lineWidth);
    paintLine({r.maxX(), r.maxY()}, {r.minX(), r.maxY()}, state_.stroke, state_.lineWidth);
    paintLine({r.minX(), r.maxY()}, {r.minX(), r.minY()}, state_.stroke, state_.lineWidth);
}

void GraphicsContext::clearRect(const Rect& r) {
    record("clearRect " + toString(r));
    if (!bitmap_) return;
    Rect d = state_.ctm.apply(r);
    for (int y = std::max(0, static_cast<int>(d.minY())); y < std::min(bitmap_->height, static_cast<int>(d.maxY())); ++y)
        for (int x = std::max(0, static_cast<int>(d.minX())); x < std::min(bitmap_->width, static_cast<int>(d.maxX())); ++x)
            for (int k = 0; k < 4; ++k) bitmap_->rgba[(static_cast<std::size_t>(y) * bitmap_->width + x) * 4 + k] = 0;
}

void GraphicsContext::beginPath() {
    path_.clear();
    pathStarts_.clear();
    record("beginPath");
}
void GraphicsContext::moveToPoint(double x, double y) {
    path_.push_back({x, y});
    pathStarts_.push_back({x, y});
    record("moveTo " + toString(Point{x, y}));
}
void GraphicsContext::addLineToPoint(double x, double y) {
    path_.push_back({x, y});
    record("lineTo " + toString(Point{x, y}));
}
void GraphicsContext::addArcToPoint(double x1, double y1, double x2, double y2, double radius) {
    path_.push_back({x1, y1});
    record("arcTo " + toString(Point{x1, y1}) + " " + toString(Point{x2, y2}) + " radius " + num(radius));
}
void GraphicsContext::addArc(double x, double y, double radius, double start, double end, bool clockwise) {
    path_.push_back({x + radius * std::cos(end), y + radius * std::sin(end)});
    record("arc " + toString(Point{x, y}) + " radius " + num(radius) + " from " + num(start) + " to " + num(end) +
           (clockwise ? " clockwise" : ""));
}
void GraphicsContext::addRect(const Rect& r) {
    path_.push_back(r.origin);
    record("rect " + toString(r));
}
void GraphicsContext::closePath() {
    if (!pathStarts_.empty()) path_.push_back(pathStarts_.back());
    record("closePath");
}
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
    path_.clear();
}
void GraphicsContext::strokePath() {
    record("strokePath " + colorText(state_.stroke) + " width " + num(state_.lineWidth));
    for (std::size_t i = 1; i < path_.size(); ++i) paintLine(path_[i - 1], path_[i], state_.stroke, state_.lineWidth);
    path_.clear();
}
void GraphicsContext::drawPath() {
    record("drawPath " + colorText(state_.fill) + " " + colorText(state_.stroke) + " width " + num(state_.lineWidth));
    for (std::size_t i = 1; i < path_.size(); ++i) paintLine(path_[i - 1], path_[i], state_.stroke, state_.lineWidth);
    path_.clear();
}
void GraphicsContext::strokeLine(Point from, Point to) {
    record("strokeLine " + toString(from) + " " + toString(to) + " " + colorText(state_.stroke) + " width " +
           num(state_.lineWidth));
    paintLine(from, to, state_.stroke, state_.lineWidth);
}

void GraphicsContext::drawImage(const Image& image, const Rect& r) {
    record("drawImage " + toString(image.size()) + (image.name().empty() ? "" : " \"" + image.name() + "\"") + " in " +
           toString(r));
    if (!bitmap_) return;
    auto up = image.upright();
    Rect d = state_.ctm.apply(r);
    int x0 = std::max(0, static_cast<int>(std::floor(d.minX() + 0.5)));
    int y0 = std::max(0, static_cast<int>(std::floor(d.minY() + 0.5)));
    int x1 = std::min(bitmap_->width, static_cast<int>(std::floor(d.maxX() + 0.5)));
    int y1 = std::min(bitmap_->height, static_cast<int>(std::floor(d.maxY() + 0.5)));
    if (d.width() <= 0 || d.height() <= 0 || up->pixelWidth() == 0 || up->pixelHeight() == 0) return;
    const auto& src = up->pixels();
    for (int y = y0; y < y1; ++y) {
        int sy = std::clamp(static_cast<int>((y + 0.5 - d.minY()) * up->pixelHeight() / d.height()), 0, up->pixelHeight() - 1);
        for (int x = x0; x < x1; ++x) {
            int sx = std::clamp(static_cast<int>((x + 0.5 - d.minX()) * up->pixelWidth() / d.width()), 0, up->pixelWidth() - 1);
            const std::uint8_t* s = &src[(static_cast<std::size_t>(sy) * up->pixelWidth() + sx) * 4];
            blend(&bitmap_->rgba[(static_cast<std::size_t>(y) * bitmap_->width + x) * 4], s[0] / 255.0, s[1] / 255.0,
                  s[2] / 255.0, s[3] / 255.0);
        }
    }
}

void GraphicsContext::drawImageAtPoint(const Image& image, Point p) {
    drawImage(image, Rect(p, image.size()));
}

void GraphicsContext::drawText(const std::string& text, const Rect& r, const Font& font, LineBreakMode) {
    record("drawText \"" + text + "\" in " + toString(r) + " font " + font.description() + " " + colorText(state_.fill));
}

void GraphicsContext::drawTextAtPoint(const std::string& text, Point p, const Font& font) {
    record("drawText \"" + text + "\" at " + toString(p) + " font " + font.description() + " " + colorText(state_.fill));
}

std::string GraphicsContext::text() const {
    std::ostringstream out;
    for (auto& op : ops_) out << op << "\n";
    return out.str();
}

std::shared_ptr<Image> GraphicsContext::makeImage() const {
    if (!bitmap_) return nullptr;
    return std::make_shared<Image>(bitmap_->width, bitmap_->height, bitmap_->rgba);
}

GraphicsContext* GraphicsContext::current() { return contextStack.empty() ? nullptr : contextStack.back(); }
void GraphicsContext::push(GraphicsContext* c) { contextStack.push_back(c); }
void GraphicsContext::pop() {
    if (!contextStack.empty()) contextStack.pop_back();
}

void beginImageContext(Size size, bool opaque) {
    imageContexts.push_back(std::make_unique<GraphicsContext>(size, opaque));
    GraphicsContext::push(imageContexts.back().get());
}

GraphicsContext* currentContext() { return GraphicsContext::current(); }

std::shared_ptr<Image> imageFromCurrentImageContext() {
    auto* c = GraphicsContext::current();
    return c ? c->makeImage() : nullptr;
}

void endImageContext() {
    if (imageContexts.empty()) return;
    if (GraphicsContext::current() == imageContexts.back().get()) GraphicsContext::pop();
    imageContexts.pop_back();
}

} // namespace quillan::ui
