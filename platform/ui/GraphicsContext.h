#pragma once
// Values: any thread.
// A drawing context that records every operation as a line of text (what a view's drawRect
// drew, for tests and the screen tree). A context made for an image also paints every
// operation into that image's pixels, through cairo: coordinates run from the top left corner
// downwards, as in a view, and colours blend by their alpha and the context's.

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <string>
#include <vector>

namespace quillan::ui {

class Image;

// A path built once and added to contexts as often as needed: its elements in order.
class Path {
public:
    struct Element {
        enum class Kind { MoveTo, LineTo, ArcTo, Close } kind;
        Point p1, p2;   // MoveTo and LineTo use p1; ArcTo goes through p1 towards p2
        double radius = 0;
        bool operator==(const Element&) const = default;
    };
    void moveToPoint(double x, double y) { elements_.push_back({Element::Kind::MoveTo, {x, y}, {}, 0}); }
    void addLineToPoint(double x, double y) { elements_.push_back({Element::Kind::LineTo, {x, y}, {}, 0}); }
    void addArcToPoint(double x1, double y1, double x2, double y2, double radius) {
        elements_.push_back({Element::Kind::ArcTo, {x1, y1}, {x2, y2}, radius});
    }
    void closeSubpath() { elements_.push_back({Element::Kind::Close, {}, {}, 0}); }
    const std::vector<Element>& elements() const { return elements_; }
    bool isEmpty() const { return elements_.empty(); }

private:
    std::vector<Element> elements_;
};

// Colours at locations 0 … 1 along a gradient.
class Gradient {
public:
    // Locations evenly spaced from 0 to 1 when none are given (or not one per colour).
    explicit Gradient(std::vector<Color> colors, std::vector<double> locations = {});
    const std::vector<Color>& colors() const { return colors_; }
    const std::vector<double>& locations() const { return locations_; }
    std::string description() const;

private:
    std::vector<Color> colors_;
    std::vector<double> locations_;
};

// Whether a gradient also fills beyond its start and its end with its first and last colour.
enum GradientDrawingOptions : unsigned {
    kGradientDrawsBeforeStartLocation = 1 << 0,
    kGradientDrawsAfterEndLocation = 1 << 1,
};

// Interpolation qualities, numbered as the platform numbers them (none samples the nearest
// pixel; every other quality blends neighbours).
enum InterpolationQuality : int {
    kInterpolationDefault = 0, kInterpolationNone = 1, kInterpolationLow = 2, kInterpolationHigh = 3,
    kInterpolationMedium = 4
};

class GraphicsContext {
public:
    GraphicsContext();
    // A bitmap context of the given size in points (scale 1), transparent at first.
    explicit GraphicsContext(Size bitmapSize, bool opaque = false);
    ~GraphicsContext();
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // State.
    void saveGState();
    void restoreGState();
    void setFillColor(const Color& c);
    void setStrokeColor(const Color& c);
    void setLineWidth(double w);
    void translateCTM(double x, double y);
    void scaleCTM(double sx, double sy);
    void rotateCTM(double angle);
    void concatCTM(const AffineTransform& t);
    const AffineTransform& ctm() const { return state_.ctm; }
    void setInterpolationQuality(int quality);
    // Every later fill, stroke, image and gradient is painted at this alpha as well (0 … 1).
    void setAlpha(double alpha);
    double alpha() const { return state_.alpha; }
    void setShouldAntialias(bool on);

    // Shapes.
    void fillRect(const Rect& r);
    void strokeRect(const Rect& r);
    void clearRect(const Rect& r);
    void beginPath();
    void moveToPoint(double x, double y);
    void addLineToPoint(double x, double y);
    void addArcToPoint(double x1, double y1, double x2, double y2, double radius);
    void addArc(double x, double y, double radius, double startAngle, double endAngle, bool clockwise);
    void addRect(const Rect& r);
    // A closed subpath: the ellipse inside the rectangle.
    void addEllipseInRect(const Rect& r);
    // A closed subpath: the rectangle with its corners rounded to the radius (at most half the
    // shorter side).
    void addRoundedRect(const Rect& r, double radius);
    void closePath();
    // Adds every element of the path to the current path.
    void addPath(const Path& path);
    void fillPath();
    void strokePath();
    // Fill then stroke the current path.
    void drawPath();
    // Strokes one straight line (common enough to get its own entry).
    void strokeLine(Point from, Point to);
    void fillEllipseInRect(const Rect& r);
    void strokeEllipseInRect(const Rect& r);

    // Clipping: later painting is limited to the current path (which it consumes) or to the
    // rectangle, within the clip already in force. Restoring the state gives the clip back.
    void clip();
    void clipToRect(const Rect& r);

    // Gradients fill the whole clip: linear from the start to the end point, radial from the
    // start circle to the end circle; beyond them only as the options say.
    void drawLinearGradient(const Gradient& gradient, Point start, Point end, unsigned options = 0);
    void drawRadialGradient(const Gradient& gradient, Point startCenter, double startRadius, Point endCenter,
                            double endRadius, unsigned options = 0);

    // Everything drawn between begin and end is composed first and then painted at the alpha
    // in force when the layer began (how a view's alpha applies to it and its subviews).
    void beginTransparencyLayer();
    void endTransparencyLayer();

    // Images and text.
    void drawImage(const Image& image, const Rect& r);
    void drawImageAtPoint(const Image& image, Point p);
    void drawText(const std::string& text, const Rect& r, const Font& font,
                  LineBreakMode mode = LineBreakMode::WordWrap);
    void drawTextAtPoint(const std::string& text, Point p, const Font& font);

    // The recorded operations, one per line.
    const std::vector<std::string>& operations() const { return ops_; }
    std::string text() const;
    bool hasBitmap() const { return bitmap_ != nullptr; }
    // The picture drawn so far (bitmap contexts only; else null).
    std::shared_ptr<Image> makeImage() const;

    // The current context of the thread (drawRect and image contexts push themselves).
    static GraphicsContext* current();
    static void push(GraphicsContext* context);
    static void pop();

private:
    struct State {
        Color fill = Color::blackColor();
        Color stroke = Color::blackColor();
        double lineWidth = 1;
        AffineTransform ctm;
        double alpha = 1;
        int interpolation = kInterpolationDefault;
    };
    void record(std::string op);
    struct Bitmap;
    // The bitmap with the current transform applied to its cairo context, or null.
    Bitmap* target();
    // Runs a painting step on a path of its own, leaving the current path as it was.
    template <class Fn> void withOwnPath(Fn&& fn);

    State state_;
    std::vector<State> saved_;
    std::vector<double> layerAlphas_;
    std::vector<std::string> ops_;
    std::unique_ptr<Bitmap> bitmap_;
};

// The platform's image-context helpers: begin a bitmap context of a size, draw into it, take
// the image, end.
void beginImageContext(Size size, bool opaque = false);
GraphicsContext* currentContext();
std::shared_ptr<Image> imageFromCurrentImageContext();
void endImageContext();

} // namespace quillan::ui
