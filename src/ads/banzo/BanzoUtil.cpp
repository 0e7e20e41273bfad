/*
 * Reaches through a button or table cell to the label inside it, to set its font, colour or text
 * or to read its text, and builds new cells. Where there is no label, the setters do nothing.
 */
#include "src/ads/banzo/BanzoUtil.h"

#include "platform/ui/Application.h"

namespace quillan::banzo {

// The second argument is ignored: the platform call is given false for its animation, whatever the
// caller passes.
void BanzoUtil::setStatusBarHidden(bool hidden, bool) {
    ui::Application::sharedApplication().setStatusBarHidden(hidden, false);
}

void BanzoUtil::setFontForUIButton(ui::Button& button, std::shared_ptr<ui::Font> font) {
    if (auto label = button.titleLabel()) label->setFont(std::move(font));
}

void BanzoUtil::setFontForUITableViewCell(ui::TableViewCell& cell, std::shared_ptr<ui::Font> font) {
    if (auto label = cell.textLabel()) label->setFont(std::move(font));
}

// Nothing is returned when the cell has no label, which a caller can tell apart from a label whose
// text is empty.
std::optional<std::string> BanzoUtil::textForUITableViewCell(ui::TableViewCell& cell) {
    if (auto label = cell.textLabel()) return label->text();
    return std::nullopt;
}

void BanzoUtil::setTextColorForUITableViewCell(ui::TableViewCell& cell, const ui::Color& color) {
    if (auto label = cell.textLabel()) label->setTextColor(color);
}

void BanzoUtil::setTextForUITableViewCell(ui::TableViewCell& cell, const std::string& text) {
    if (auto label = cell.textLabel()) label->setText(text);
}

std::shared_ptr<ui::TableViewCell> BanzoUtil::newTableViewCellWithStyle(ui::TableViewCellStyle style,
                                                                        const std::string& cellIdentifier) {
    return std::make_shared<ui::TableViewCell>(style, cellIdentifier);
}

// Builds on the other overload and then sets the text on the new cell's label, so a cell without
// one comes back with no text.
std::shared_ptr<ui::TableViewCell> BanzoUtil::newTableViewCellWithStyle(ui::TableViewCellStyle style,
                                                                        const std::string& cellIdentifier,
                                                                        const std::string& text) {
    auto cell = newTableViewCellWithStyle(style, cellIdentifier);
    setTextForUITableViewCell(*cell, text);
    return cell;
}

} // namespace quillan::banzo
