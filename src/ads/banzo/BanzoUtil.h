/*
 * Declares static calls that set or read the label inside a button or table cell and that create
 * cells, sparing the caller the check for a missing label. Buttons and cells come in by reference
 * and need only live through the call, while new cells go back as shared pointers.
 */
#pragma once
// Main thread only.
// Helpers that smooth over differences between system versions for the SDK's screens.

#include "platform/ui/Color.h"
#include "platform/ui/Control.h"
#include "platform/ui/Font.h"
#include "platform/ui/ScrollView.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::banzo {

class BanzoUtil {
public:
    // Never animated.
    static void setStatusBarHidden(bool hidden, bool animated);
    static void setFontForUIButton(ui::Button& button, std::shared_ptr<ui::Font> font);
    static void setFontForUITableViewCell(ui::TableViewCell& cell, std::shared_ptr<ui::Font> font);
    // None if the cell has no text label; an empty string means that the label is there but blank.
    static std::optional<std::string> textForUITableViewCell(ui::TableViewCell& cell);
    static void setTextColorForUITableViewCell(ui::TableViewCell& cell, const ui::Color& color);
    static void setTextForUITableViewCell(ui::TableViewCell& cell, const std::string& text);
    static std::shared_ptr<ui::TableViewCell> newTableViewCellWithStyle(ui::TableViewCellStyle style,
                                                                        const std::string& cellIdentifier);
    static std::shared_ptr<ui::TableViewCell> newTableViewCellWithStyle(ui::TableViewCellStyle style,
                                                                        const std::string& cellIdentifier,
                                                                        const std::string& text);
};

} // namespace quillan::banzo
