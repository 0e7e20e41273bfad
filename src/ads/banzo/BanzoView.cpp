/*
 * Builds a banner slot and passes the host's calls on to its controller. A request makes the view
 * and the controller, ties each to the other and starts the first ad request before the view is
 * returned. From then on the view tells the controller of size and layout changes, and its
 * destructor cancels the controller's refreshes.
 */
#include "src/ads/banzo/BanzoView.h"

#include "platform/ui/WebView.h"
#include "src/ads/banzo/BanzoController.h"
#include "src/ads/banzo/BanzoDelegateWrapper.h"
#include "src/ads/banzo/BanzoWire.h"

namespace quillan::banzo {

std::string BanzoView::version() { return kBanzoVersion; }

std::shared_ptr<BanzoView> BanzoView::requestAdWithDelegate(std::weak_ptr<BanzoDelegate> delegate,
                                                            std::shared_ptr<network::LoadGroup> loads) {
    return requestAdOfSize(ui::Size{320, 48}, std::move(delegate), std::move(loads));
}

std::shared_ptr<BanzoView> BanzoView::requestAdOfSize(ui::Size size, std::weak_ptr<BanzoDelegate> delegate,
                                                      std::shared_ptr<network::LoadGroup> loads) {
    auto view = std::make_shared<BanzoViewInternal>(ui::Rect(0, 0, size.width, size.height));
    // The slot keeps the size it was asked for when its superview resizes; the other autoresizing
    // flags stay as they were.
    view->setAutoresizingMask(view->autoresizingMask() &
                              ~(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight));
    view->setBackgroundColor(ui::Color::clear());
    auto controller = BanzoController::create(std::move(delegate), view);
    // Both sides must match for format 0: 320 by 48 gives 0, while 320 by 50 gives 2.
    controller->setFormat(size.width == 320 && size.height == 48 ? 0 : 2);
    controller->setLoadGroup(std::move(loads));
    view->setController(controller);
    controller->startFirstAdRequest();
    return view;
}

void BanzoView::requestFreshAd() {
    auto controller = this->controller();
    if (controller && !controller->hasServerSuppliedRefreshRate()) controller->requestFreshAd();
}

std::shared_ptr<BanzoDelegate> BanzoView::delegate() const {
    auto controller = this->controller();
    return controller ? controller->delegate() : nullptr;
}

void BanzoView::sharePagesWith(ui::WebView& webView) { webView.joinPageBudget(pagesBudget_); }

void BanzoView::setDelegate(std::weak_ptr<BanzoDelegate> delegate) {
    if (auto controller = this->controller()) controller->setDelegate(std::move(delegate));
}

BanzoViewInternal::~BanzoViewInternal() {
    if (!controller_) return;
    // The controller is shared and may outlive this view, so its link here is cut first; a link to
    // a different view is left alone.
    if (controller_->viewIs(this)) controller_->setView({});
    controller_->cancelRefreshes();
    controller_.reset();
}

void BanzoViewInternal::setFrame(const ui::Rect& frame) {
    if (controller_) controller_->checkNewBounds(frame);
    BanzoView::setFrame(frame);
}

void BanzoViewInternal::setBounds(const ui::Rect& bounds) {
    if (controller_) controller_->checkNewBounds(bounds);
    BanzoView::setBounds(bounds);
}

void BanzoViewInternal::layoutSubviews() {
    if (controller_) controller_->centerSubview();
}

} // namespace quillan::banzo
