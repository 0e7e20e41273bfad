#pragma once
// Values: any thread.
// A drawing context that records every operation as a line of text (what a view's drawRect
// drew, for tests and the screen tree). A context made for an image also paints the
// operations it can into that image's pixels (rectangles, lines, images).

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/Geometry.h"

#include <memory>
#include <string>
#include <vector>

namespace quillan::ui {

class Image;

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
    void closePath();
    void fillPath();
    void strokePath();
    // Fill then stroke the current path.
    void drawPath();
    // Strokes one straight line (common enough to get its own entry).
    void strokeLine(Point from, Point to);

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
    };
    void record(std::string op);
    void paintRect(const Rect& r, const Color& c);
    void paintLine(Point a, Point b, const Color& c, double width);

    State state_;
    std::vector<State> saved_;
    std::vector<std::string> ops_;
    std::vector<Point> path_;       // points of the current path (outline only)
    std::vector<Point> pathStarts_; // subpath starts
    struct Bitmap;
    std::unique_ptr<Bitmap> bitmap_;
};

// The platform's image-context helpers: begin a bitmap context of a size, draw into it, take
// the image, end.
void beginImageContext(Size size, bool opaque = false);
GraphicsContext* currentContext();
std::shared_ptr<Image> imageFromCurrentImageContext();
void endImageContext();

} // namespace quillan::ui
