#pragma once
// Main thread only.
// One row of a feed list: the drawing view paints the row background, the thumbnail and the
// date; two labels carry the headline and the summary.

#include "platform/ui/Control.h"
#include "platform/ui/ScrollView.h"
#include "src/content/Entities.h"

#include <memory>
#include <optional>
#include <string>

namespace quillan::screens {

// Thumbnails fit a square box of this side; "twitterSearch" entries a smaller one.
double thumbnailBoxForEntry(const content::Entry& entry);

class VarietyView : public ui::View {
public:
    explicit VarietyView(const ui::Rect& frame);

    std::shared_ptr<content::Entry> entry() const { return entry_; }
    void setEntry(std::shared_ptr<content::Entry> entry) { entry_ = std::move(entry); }
    std::shared_ptr<ui::Image> buttonGradientImg() const { return buttonGradientImg_; }
    const std::optional<ui::Color>& cellHeadlineColor() const { return cellHeadlineColor_; }
    void setCellHeadlineColor(std::optional<ui::Color> c) { cellHeadlineColor_ = std::move(c); }
    const std::optional<ui::Color>& cellSummaryColor() const { return cellSummaryColor_; }
    void setCellSummaryColor(std::optional<ui::Color> c) { cellSummaryColor_ = std::move(c); }
    bool paintBackground() const { return paintBackground_; }
    void setPaintBackground(bool on) { paintBackground_ = on; }
    bool highlighted() const { return highlighted_; }
    void setHighlighted(bool on) { highlighted_ = on; }
    bool isEditing() const { return isEditing_; }
    void setIsEditing(bool on) { isEditing_ = on; }

    void drawRect(ui::GraphicsContext& context, const ui::Rect& rect) override;
    // What the row draws: its date and its thumbnail's size (or none).
    std::string describeProperties() const override;

private:
    std::shared_ptr<content::Entry> entry_;
    std::shared_ptr<ui::Image> buttonGradientImg_;
    std::optional<ui::Color> cellHeadlineColor_;
    std::optional<ui::Color> cellSummaryColor_;
    bool paintBackground_ = true;
    bool highlighted_ = false;
    bool isEditing_ = false;
};

class VarietyTableCell : public ui::TableViewCell {
public:
    // Use create: the drawing view and the labels are added once the cell is shared.
    VarietyTableCell(ui::TableViewCellStyle style, const std::string& reuseIdentifier);
    static std::shared_ptr<VarietyTableCell> create(ui::TableViewCellStyle style, std::optional<ui::Color> titleColor,
                                                    std::optional<ui::Color> descColor,
                                                    const std::string& reuseIdentifier);

    // The drawing view (not the platform cell's own content view).
    std::shared_ptr<VarietyView> contentView() const { return varietyView_; }
    std::shared_ptr<ui::Label> headlineLabel() const { return headlineLabel_; }
    std::shared_ptr<ui::Label> summaryLabel() const { return summaryLabel_; }
    double headlineLabelHeight() const { return headlineLabelHeight_; }
    double summaryLabelHeight() const { return summaryLabelHeight_; }

    void setupCellWithEntry(const std::shared_ptr<content::Entry>& entry, bool editing);
    void unHighlight();

    void touchesBegan(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesMoved(const ui::TouchSet& touches, const ui::Event& event) override;
    void touchesEnded(const ui::TouchSet& touches, const ui::Event& event) override;
    void prepareForReuse() override;

private:
    void applyViewColours();

    std::shared_ptr<VarietyView> varietyView_;
    std::shared_ptr<ui::Label> headlineLabel_;
    std::shared_ptr<ui::Label> summaryLabel_;
    double headlineLabelHeight_ = 0;
    double summaryLabelHeight_ = 0;
};

} // namespace quillan::screens
