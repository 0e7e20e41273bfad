/*
 * Shows a feed entry as a table row, split between a custom-drawn view and two labels laid over
 * it. setupCellWithEntry hands the entry to the view, measures the headline and places the labels;
 * drawRect later adds background, thumbnail and date from the same entry. The configured colours
 * are kept in the view, so that applyViewColours can restore them after a touch has turned the
 * text white. Cells are reused, so setup has to set again whatever an earlier row may have
 * changed.
 */
#include "src/screens/VarietyTableCell.h"

#include "platform/foundation/RunLoop.h"
#include "platform/ui/Font.h"
#include "platform/ui/Image.h"

#include <algorithm>

namespace quillan::screens {

namespace {

constexpr const char* kTwitterSearch = "twitterSearch";
constexpr const char* kTwitterUserTimeline = "twitterUserTimeline";
// Measuring height: tall enough for any headline.
constexpr double kUnboundedHeight = 1e6;

// An entry without a type matches nothing and gets the ordinary layout.
bool isType(const content::Entry& entry, const char* type) {
    auto t = entry.type();
    return t && *t == type;
}

} // namespace

double thumbnailBoxForEntry(const content::Entry& entry) {
    return isType(entry, kTwitterSearch) ? 48 : 75;
}

VarietyView::VarietyView(const ui::Rect& frame)
    : ui::View(frame), buttonGradientImg_(ui::Image::imageNamed("variety_background.png")) {}

void VarietyView::drawRect(ui::GraphicsContext& context, const ui::Rect& rect) {
    auto parent = superview();
    ui::Rect p = parent ? parent->bounds() : bounds();
    // The view takes the size of its superview at each drawing, so the positions below follow the
    // row's current width and height.
    setFrame(ui::Rect(0, 0, p.size.width, p.size.height));
    context.clearRect(rect);
    // Left out while the row is touched, so that the cleared area lets the selection behind it
    // show.
    if (paintBackground_ && buttonGradientImg_) {
        context.drawImageAtPoint(*buttonGradientImg_, ui::Point{0, 0});
        // A second copy continues the background on rows wider than 320 points.
        context.drawImageAtPoint(*buttonGradientImg_, ui::Point{320, 0});
    }
    if (!entry_) return;
    double ind = isEditing_ ? 35 : 0;
    double box = thumbnailBoxForEntry(*entry_);
    context.setFillColor(highlighted_ ? ui::Color::whiteColor() : ui::Color::lightGrayColor());
    // In a 320-point row without a thumbnail the date starts at x 10 and is 275 wide. With a
    // 75-point box it starts at x 85 and is 200 wide.
    double textWidth = p.size.width - 40;
    double dateX = 10;
    auto reference = entry_->thumbnailImage();
    // The entry can refer to a thumbnail whose image is not there; the date then starts at the
    // left as if there were none.
    auto thumbnail = reference ? reference->ImageObject() : nullptr;
    if (thumbnail) {
        ui::Size size = thumbnail->size();
        // Centres the image in its box, which starts at (5, 10): a 75 by 50 image in the 75-point
        // box is drawn at (5, 22.5).
        context.drawImageAtPoint(*thumbnail,
                                 ui::Point{(box - size.width) / 2 + 5 + ind, (box - size.height) / 2 + 10});
        textWidth -= box + 5;
        dateX = box + 10;
    } else {
        textWidth -= 5 + ind;
    }
    if (auto updated = entry_->updated()) {
        auto font = ui::Font::systemFontOfSize(9);
        context.drawText(*updated, ui::Rect(dateX + ind, p.size.height - 15, textWidth, font->lineHeight()), *font,
                         ui::LineBreakMode::TailTruncation);
    }
}

std::string VarietyView::describeProperties() const {
    std::string out = ui::View::describeProperties();
    if (!entry_) return out;
    if (auto updated = entry_->updated()) out += " date=" + ui::treeQuote(*updated);
    auto reference = entry_->thumbnailImage();
    // The same test as in drawRect, so the description reports a thumbnail just when one would be
    // drawn.
    auto thumbnail = reference ? reference->ImageObject() : nullptr;
    if (thumbnail) {
        ui::Size size = thumbnail->size();
        out += " thumbnail=" + std::to_string(static_cast<int>(size.width)) + "x" +
               std::to_string(static_cast<int>(size.height));
    } else {
        out += " thumbnail=none";
    }
    return out;
}

VarietyTableCell::VarietyTableCell(ui::TableViewCellStyle style, const std::string& reuseIdentifier)
    : ui::TableViewCell(style, reuseIdentifier) {}

std::shared_ptr<VarietyTableCell> VarietyTableCell::create(ui::TableViewCellStyle style,
                                                           std::optional<ui::Color> titleColor,
                                                           std::optional<ui::Color> descColor,
                                                           const std::string& reuseIdentifier) {
    auto cell = std::make_shared<VarietyTableCell>(style, reuseIdentifier);
    cell->setBackgroundView(std::make_shared<ui::ImageView>(ui::Image::imageNamed("variety_background.png")));

    // The drawing view is added before the labels and therefore lies beneath them; otherwise its
    // background would cover the text.
    cell->varietyView_ = std::make_shared<VarietyView>(cell->bounds());
    cell->varietyView_->setAutoresizingMask(ui::kAutoresizingFlexibleWidth | ui::kAutoresizingFlexibleHeight);
    // Stored as given, absent colours included; the grey defaults are chosen where the labels are
    // coloured.
    cell->varietyView_->setCellHeadlineColor(titleColor);
    cell->varietyView_->setCellSummaryColor(descColor);
    cell->addSubview(cell->varietyView_);

    cell->headlineLabel_ = std::make_shared<ui::Label>();
    cell->headlineLabel_->setBackgroundColor(ui::Color::clearColor());
    cell->headlineLabel_->setFont(ui::Font::boldSystemFontOfSize(15));
    cell->headlineLabel_->setUserInteractionEnabled(false);
    cell->headlineLabel_->setTextColor(titleColor.value_or(ui::Color::darkGrayColor()));

    cell->summaryLabel_ = std::make_shared<ui::Label>();
    cell->summaryLabel_->setBackgroundColor(ui::Color::clearColor());
    cell->summaryLabel_->setFont(ui::Font::fontWithName("GeezaPro", 11));
    cell->summaryLabel_->setTextColor(descColor.value_or(ui::Color::grayColor()));

    cell->addSubview(cell->headlineLabel_);
    cell->addSubview(cell->summaryLabel_);
    return cell;
}

void VarietyTableCell::applyViewColours() {
    // Without configured colours the labels keep the platform greys they started with.
    ui::Color headline = varietyView_->cellHeadlineColor().value_or(ui::Color::darkGrayColor());
    ui::Color summary = varietyView_->cellSummaryColor().value_or(ui::Color::grayColor());
    auto entry = varietyView_->entry();
    headlineLabel_->setTextColor(headline);
    // Timeline rows hide the headline, so the summary stands in for it and takes its colour.
    summaryLabel_->setTextColor(entry && isType(*entry, kTwitterUserTimeline) ? headline : summary);
}

void VarietyTableCell::setupCellWithEntry(const std::shared_ptr<content::Entry>& entry, bool editing) {
    // The layout is computed from the drawing view's present width, so the cell must have its
    // width before setup. The entry must not be null.
    double cw = varietyView_->frame().size.width;
    double ind = editing ? 35 : 0;
    double box = thumbnailBoxForEntry(*entry);
    // Goes by the reference, not the loaded image: the labels leave room for a picture that is
    // still to come and need not move when it arrives.
    bool hasThumbnail = entry->thumbnailImage() != nullptr;
    bool timeline = isType(*entry, kTwitterUserTimeline);

    // The entry has to be set before the colours, because applyViewColours reads its type.
    varietyView_->setEntry(entry);
    applyViewColours();
    varietyView_->setHighlighted(false);
    varietyView_->setPaintBackground(true);
    varietyView_->setIsEditing(editing);
    varietyView_->setNeedsDisplay();

    std::string title = entry->title().value_or("");
    headlineLabel_->setText(title);
    const ui::Font& font = *headlineLabel_->font();
    // Measured with practically unlimited height, so the result tells how many lines the whole
    // title would need.
    ui::Size s = ui::sizeWithFont(title, font, ui::Size{cw - 40, kUnboundedHeight}, ui::LineBreakMode::WordWrap);
    if (hasThumbnail)
        s = ui::sizeWithFont(title, font, ui::Size{cw - 40 - box - 10, kUnboundedHeight}, ui::LineBreakMode::WordWrap);

    double summaryTop;
    // A height above 25 means the 15-point bold title wraps. The headline then gets two lines and
    // the summary spans 42 to 82; a one-line title leaves the summary 27 to 77.
    if (s.height > 25) {
        headlineLabel_->setNumberOfLines(2);
        summaryLabel_->setNumberOfLines(2);
        summaryLabelHeight_ = 40;
        summaryTop = 42;
    } else {
        headlineLabel_->setNumberOfLines(1);
        summaryLabel_->setNumberOfLines(3);
        summaryLabelHeight_ = 50;
        summaryTop = 27;
    }
    // Longer titles are held to 38 points, the room for two lines, and the label cuts off the
    // rest.
    headlineLabelHeight_ = std::min(s.height, 38.0);

    // A reused cell may come from a timeline row: every row sets both labels' look again.
    headlineLabel_->setHidden(timeline);
    // Replaces the lines, height and top chosen above: the summary moves up into the hidden
    // headline's place and spans 5 to 75.
    if (timeline) {
        summaryLabel_->setFont(ui::Font::boldSystemFontOfSize(14));
        summaryLabel_->setNumberOfLines(5);
        summaryLabelHeight_ = 70;
        summaryTop = 5;
    } else {
        summaryLabel_->setFont(ui::Font::fontWithName("GeezaPro", 11));
    }

    double x = ind + 10;
    headlineLabel_->setFrame(ui::Rect(x, 5, s.width, headlineLabelHeight_));
    // A reused cell must not keep the summary of the row it showed before.
    summaryLabel_->setText(entry->formattedDescription().value_or(""));
    summaryLabel_->setFrame(ui::Rect(x, summaryTop, cw - 40, summaryLabelHeight_));

    // Both labels move right of the box and keep their vertical places. At width 320 with a
    // 75-point box they start at 85 and are 200 wide; editing moves the start to 120.
    if (hasThumbnail) {
        double left = box + 10 + ind;
        double width = cw - 40 - box - 5;
        ui::Rect h = headlineLabel_->frame();
        headlineLabel_->setFrame(ui::Rect(left, h.origin.y, width, h.size.height));
        ui::Rect d = summaryLabel_->frame();
        summaryLabel_->setFrame(ui::Rect(left, d.origin.y, width, d.size.height));
    }

    // Rows with a media link or a location get the detail button, the others a plain arrow.
    setAccessoryType(entry->getMediaLink() || entry->geoPoint() ? ui::TableViewCellAccessoryType::DetailDisclosureButton
                                                                : ui::TableViewCellAccessoryType::DisclosureIndicator);
    varietyView_->setNeedsDisplay();
}

// Undoes what touchesBegan changed: selection, text colours and the painted background.
void VarietyTableCell::unHighlight() {
    setSelected(false, false);
    setHighlighted(false, false);
    applyViewColours();
    varietyView_->setHighlighted(false);
    varietyView_->setPaintBackground(true);
    varietyView_->setNeedsDisplay();
}

void VarietyTableCell::touchesBegan(const ui::TouchSet& touches, const ui::Event& event) {
    setSelected(true, false);
    // Set directly on the labels; the configured colours stay untouched in the drawing view for
    // applyViewColours.
    headlineLabel_->setTextColor(ui::Color::whiteColor());
    summaryLabel_->setTextColor(ui::Color::whiteColor());
    varietyView_->setHighlighted(true);
    varietyView_->setPaintBackground(false);
    varietyView_->setNeedsDisplay();
    ui::TableViewCell::touchesBegan(touches, event);
}

void VarietyTableCell::touchesMoved(const ui::TouchSet& touches, const ui::Event& event) {
    // Once the cell has lost its highlight, for instance because the list began to scroll, the
    // touched look is taken back without waiting for the end of the touch.
    if (!isHighlighted()) {
        setSelected(false, false);
        applyViewColours();
        varietyView_->setHighlighted(false);
        varietyView_->setPaintBackground(true);
        varietyView_->setNeedsDisplay();
    }
    ui::TableViewCell::touchesMoved(touches, event);
}

void VarietyTableCell::touchesEnded(const ui::TouchSet& touches, const ui::Event& event) {
    std::weak_ptr<VarietyTableCell> weak = std::static_pointer_cast<VarietyTableCell>(shared_from_this());
    // Deferred so that the base class handles the end of the touch while the row still looks
    // selected. The weak reference lets the cell go in the meantime.
    foundation::performAfterDelay(
        [weak] {
            if (auto cell = weak.lock()) cell->unHighlight();
        },
        0);
    ui::TableViewCell::touchesEnded(touches, event);
}

void VarietyTableCell::prepareForReuse() {
    // Empty frames keep the old row's text out of sight until setupCellWithEntry places the labels
    // again.
    headlineLabel_->setFrame(ui::Rect());
    summaryLabel_->setFrame(ui::Rect());
}

} // namespace quillan::screens
