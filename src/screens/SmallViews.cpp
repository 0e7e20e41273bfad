/*
 * Draws two dark translucent panels with a caption over a spinner, and a green rounded rectangle.
 * The panels' constructors style the children and start the spinner, create attaches them, and
 * layoutSubviews places them from the current frame. The rounded rectangle is traced as one path,
 * with its radius limited by the size it is drawn at.
 */
#include "src/screens/SmallViews.h"

#include <algorithm>
#include <cmath>

namespace quillan::screens {

// Takes no frame, so the children get their places when layoutSubviews runs after the owner has
// sized the panel.
CustomActivityView::CustomActivityView(const std::string& title) {
    setAlpha(0.8);
    setBackgroundColor(ui::Color::blackColor());
    layer().cornerRadius = 12;
    layer().masksToBounds = true;
    setClipsToBounds(true);

    labelView_ = std::make_shared<ui::Label>();
    labelView_->setText(title);
    labelView_->setTextColor(ui::Color::whiteColor());
    labelView_->setBackgroundColor(ui::Color::clearColor());
    labelView_->setAdjustsFontSizeToFitWidth(true);

    indicatorView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
    indicatorView_->startAnimating();
}

std::shared_ptr<CustomActivityView> CustomActivityView::create(const std::string& title) {
    auto panel = std::make_shared<CustomActivityView>(title);
    panel->addSubview(panel->labelView_);
    panel->addSubview(panel->indicatorView_);
    return panel;
}

// In a panel of 120 by 100 the spinner goes to (50, 40) and the caption is 100 wide from x 10.
void CustomActivityView::layoutSubviews() {
    const ui::Rect f = frame();
    indicatorView_->setFrame(ui::Rect(f.width() / 2 - 10, f.height() / 2 - 10, 25, 25));
    const double labelWidth = std::trunc(f.width() - 20);
    labelView_->setFrame(ui::Rect(std::trunc((f.width() - labelWidth) / 2), 10, labelWidth, 30));
}

double UIViewRounded::cornerRadiusForSize(ui::Size size) {
    // Starts at 10 and shrinks to half the shorter side, so that two corners on one side never
    // overlap: 100 by 12 gives 6.
    double radius = 10;
    if (size.width / 2 < 10) radius = size.width / 2;
    if (radius > size.height / 2) radius = size.height / 2;
    return radius;
}

void UIViewRounded::drawRect(ui::GraphicsContext& context, const ui::Rect&) {
    const ui::Rect b = bounds();
    const double r = cornerRadiusForSize(b.size);
    context.setFillColor(ui::Color::greenColor());
    context.setStrokeColor(ui::Color::clearColor());
    context.setLineWidth(1.0);
    context.beginPath();
    // Starts halfway up the left edge, so every corner, the first included, is reached along a
    // straight side. Each arc aims at the middle of the next side, and the last one heads back to
    // the start.
    context.moveToPoint(b.minX(), b.midY());
    context.addArcToPoint(b.minX(), b.minY(), b.midX(), b.minY(), r);
    context.addArcToPoint(b.maxX(), b.minY(), b.maxX(), b.midY(), r);
    context.addArcToPoint(b.maxX(), b.maxY(), b.midX(), b.maxY(), r);
    context.addArcToPoint(b.minX(), b.maxY(), b.minX(), b.midY(), r);
    context.closePath();
    context.drawPath();
}

SendingMessageView::SendingMessageView(const ui::Rect& frame) : ui::View(frame) {
    setBackgroundColor(ui::Color::blackColor());
    setAlpha(0.8);
    layer().cornerRadius = 12;
    layer().masksToBounds = true;
    setClipsToBounds(true);

    labelView_ = std::make_shared<ui::Label>();
    labelView_->setText("Sending Message");
    labelView_->setTextColor(ui::Color::whiteColor());
    labelView_->setBackgroundColor(ui::Color::clearColor());
    labelView_->setAdjustsFontSizeToFitWidth(true);

    indicatorView_ = std::make_shared<ui::ActivityIndicatorView>(ui::ActivityIndicatorViewStyle::White);
    indicatorView_->startAnimating();
    // Comes last because it places the label and spinner made above. Called from a constructor, it
    // runs this class's version even when a subclass overrides it.
    layoutSubviews();
}

std::shared_ptr<SendingMessageView> SendingMessageView::create(const ui::Rect& frame) {
    auto panel = std::make_shared<SendingMessageView>(frame);
    panel->addSubview(panel->indicatorView_);
    panel->addSubview(panel->labelView_);
    return panel;
}

void SendingMessageView::layoutSubviews() {
    const ui::Rect f = frame();
    indicatorView_->setFrame(ui::Rect(f.width() / 2 - 10, f.height() / 2 - 10, 25, 25));
    // Whole points, so the caption is not drawn blurred across pixel edges.
    const double labelWidth = std::max(0.0, std::trunc(f.width() - 20));
    // A frame narrower than 20 gives the caption no width instead of a negative one: at a width of
    // 10 it is 0 wide from x 5.
    labelView_->setFrame(ui::Rect(std::trunc((f.width() - labelWidth) / 2), 10, labelWidth, 30));
}

} // namespace quillan::screens
