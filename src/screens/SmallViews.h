#pragma once
// Main thread only.
// Small views several screens share: the rounded loading panel, the drawn rounded view and the
// progress panel the login screen shows while its request runs.

#include "platform/ui/Control.h"
#include "platform/ui/View.h"

#include <memory>
#include <string>

namespace quillan::screens {

// A dark rounded panel with a spinner and one line of text; the caller sets its frame.
class CustomActivityView : public ui::View {
public:
    // Use create: the subviews are added once the panel is shared.
    explicit CustomActivityView(const std::string& title);
    static std::shared_ptr<CustomActivityView> create(const std::string& title);

    std::shared_ptr<ui::ActivityIndicatorView> indicatorView() const { return indicatorView_; }
    std::shared_ptr<ui::Label> labelView() const { return labelView_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ActivityIndicatorView> indicatorView_;
    std::shared_ptr<ui::Label> labelView_;
};

// A view that draws one filled rounded rectangle over its bounds.
class UIViewRounded : public ui::View {
public:
    using ui::View::View;
    // 10 points, held to half the width and then to half the height.
    static double cornerRadiusForSize(ui::Size size);
    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
};

// The progress panel shown while a message or a login is sent: a dark rounded panel with a
// spinner in the middle and a caption ("Sending Message" until changed) along its top.
class SendingMessageView : public ui::View {
public:
    // Use create: the subviews are added once the panel is shared.
    explicit SendingMessageView(const ui::Rect& frame);
    static std::shared_ptr<SendingMessageView> create(const ui::Rect& frame);

    std::shared_ptr<ui::Label> labelView() const { return labelView_; }
    std::shared_ptr<ui::ActivityIndicatorView> indicatorView() const { return indicatorView_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> labelView_;
    std::shared_ptr<ui::ActivityIndicatorView> indicatorView_;
};

} // namespace quillan::screens
