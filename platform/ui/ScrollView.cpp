/*
 * Scrolls a view by moving its bounds origin and keeps a table's cells in step with the part of
 * the content in view. An offset change runs through setContentOffset to the
 * didChangeContentOffset hook, where a loaded table swaps its cells, and then to the scroll
 * delegate. The table works from two maps keyed by index path: rowRects_, the geometry found by
 * the last computeLayout, and visible_, the cells now on show. Cells that leave view wait in a
 * pool by identifier until the data source asks for them. Layout has to come before the cell
 * update, because the update picks rows by their rectangles.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillan::ui {

// ---- ScrollView ----

ScrollView::ScrollView() : ScrollView(Rect()) {}
ScrollView::ScrollView(const Rect& frame) : View(frame) { setClipsToBounds(true); }

// The offset is taken as given, without clamping, so a drag can pull beyond the content. An equal
// offset returns before the hook and the delegate, which lets callers pass an unchanged offset at
// no cost.
void ScrollView::setContentOffset(Point offset, bool animated) {
    Rect b = bounds();
    if (b.origin == offset) return;
    b.origin = offset;
    setBounds(b);
    // The hook runs before the delegate hears of the scroll, so a table has already updated its
    // cells when scrollViewDidScroll asks for them.
    didChangeContentOffset();
    // The delegate may drop the last outside reference to this view; keep holds it until the
    // method returns.
    auto keep = shared_from_this();
    if (auto d = delegate()) d->scrollViewDidScroll(*this);
    // No time passes for an animated change: its end is reported in the same call. The delegate is
    // looked up again because the callback before it may have replaced it.
    if (animated)
        if (auto d = delegate()) d->scrollViewDidEndScrollingAnimation(*this);
}

// Corrects the offset just for sides whose inset shrank. With content 1000 high, a view 400 high
// and the top inset going from 60 to 0, an offset of -60 is below -0 and becomes min(0, 600) = 0.
void ScrollView::setContentInset(EdgeInsets insets) {
    noteAnimatedChange();
    const EdgeInsets before = contentInset_;
    contentInset_ = insets;
    // The new inset is already stored at this point, so the settling step of dragThrough clamps
    // against it.
    if (dragging_) return; // the finger holds the offset where it is
    // An offset that only the old, larger inset allowed comes back to the nearest edge that is
    // still in range (a list whose refresh header is tucked away again returns to its top).
    const Size s = bounds().size;
    Point o = contentOffset();
    // Content smaller than the view has no scroll range, so the range stops at 0 instead of
    // turning negative.
    const double maxX = std::max(0.0, contentSize_.width - s.width);
    const double maxY = std::max(0.0, contentSize_.height - s.height);
    if (insets.top < before.top && o.y < -insets.top) o.y = std::min(-insets.top, maxY + insets.bottom);
    if (insets.left < before.left && o.x < -insets.left) o.x = std::min(-insets.left, maxX + insets.right);
    // The far edges mirror the near ones: with a range of 600 and the bottom inset going from 50
    // to 0, an offset of 650 comes back to 600.
    if (insets.bottom < before.bottom && o.y > maxY + insets.bottom) o.y = std::max(maxY + insets.bottom, -insets.top);
    if (insets.right < before.right && o.x > maxX + insets.right) o.x = std::max(maxX + insets.right, -insets.left);
    setContentOffset(o);
}

// The upper limit is raised to at least the minimum because std::clamp is undefined when its
// limits are reversed. With a minimum of 2 and a maximum of 1, each request gives 2. The delegate
// is told even if the scale stays the same.
void ScrollView::setZoomScale(double s, bool) {
    zoom_ = std::clamp(s, minZoom_, std::max(minZoom_, maxZoom_));
    if (auto d = delegate()) {
        auto v = d->viewForZoomingInScrollView(*this);
        d->scrollViewDidEndZooming(*this, v, zoom_);
    }
}

// Moves by the least amount on each axis that brings the rectangle in. With offset 0 and height
// 400, a rectangle from 500 to 544 gives 544 - 400 = 144. The near edge is tested first, so a
// rectangle larger than the view that starts before the offset is aligned by its start.
void ScrollView::scrollRectToVisible(const Rect& rect, bool animated) {
    Point o = contentOffset();
    Size s = bounds().size;
    if (rect.minY() < o.y) o.y = rect.minY();
    else if (rect.maxY() > o.y + s.height) o.y = rect.maxY() - s.height;
    if (rect.minX() < o.x) o.x = rect.minX();
    else if (rect.maxX() > o.x + s.width) o.x = rect.maxX() - s.width;
    setContentOffset(o, animated);
}

void ScrollView::drag(Point toOffset, bool decelerate) { dragThrough({toOffset}, decelerate); }

// Plays a whole drag synchronously: begin, the offsets, end, and with decelerate the settling
// between its own two callbacks. A disabled scroll view or an empty list reports nothing at all.
// The delegate is fetched anew for each callback, since an earlier one may have changed it.
void ScrollView::dragThrough(const std::vector<Point>& offsets, bool decelerate) {
    if (!scrollEnabled_ || offsets.empty()) return;
    auto keep = shared_from_this();
    // Set before the first callback so that isDragging is true there, and so that setContentInset
    // leaves the offset alone while the drag lasts.
    dragging_ = true;
    if (auto d = delegate()) d->scrollViewWillBeginDragging(*this);
    for (auto& o : offsets) setContentOffset(o);
    dragging_ = false;
    if (auto d = delegate()) d->scrollViewDidEndDragging(*this, decelerate);
    if (!decelerate) return;
    decelerating_ = true;
    if (auto d = delegate()) d->scrollViewWillBeginDecelerating(*this);
    // Settle inside the content (and on a page when paging).
    Size s = bounds().size;
    // Read again rather than taken from the last drag offset, because the callbacks above may have
    // moved the view.
    Point o = contentOffset();
    double maxX = std::max(0.0, contentSize_.width - s.width), maxY = std::max(0.0, contentSize_.height - s.height);
    // Rounds to the nearest page: width 320 and x 500 give 1.56, so page 2 at 640. The vertical
    // axis snaps only when the content is taller than the view.
    if (paging_ && s.width > 0) o.x = std::round(o.x / s.width) * s.width;
    if (paging_ && s.height > 0 && contentSize_.height > s.height) o.y = std::round(o.y / s.height) * s.height;
    // Clamping comes after paging so that the last page cannot overshoot. With content 900 wide in
    // a 320 view the range ends at 580, and a page position of 640 is pulled back to it.
    o.x = std::clamp(o.x, -contentInset_.left, maxX + contentInset_.right);
    o.y = std::clamp(o.y, -contentInset_.top, maxY + contentInset_.bottom);
    setContentOffset(o);
    // Cleared after the settling scroll, which is therefore reported as decelerating, and before
    // the final callback, which is not.
    decelerating_ = false;
    if (auto d = delegate()) d->scrollViewDidEndDecelerating(*this);
}

// Values still at their defaults are left out, which keeps the printed tree short.
std::string ScrollView::describeProperties() const {
    std::string out = View::describeProperties();
    if (contentOffset() != Point{}) out += " offset=" + toString(contentOffset());
    if (contentSize_ != Size{}) out += " content=" + toString(contentSize_);
    if (contentInset_ != EdgeInsets{}) out += " inset=" + toString(contentInset_);
    if (paging_) out += " paging";
    return out;
}

// ---- TableViewCell ----

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, 44)), reuseIdentifier_(std::move(reuseIdentifier)), style_(style) {
    contentView_ = std::make_shared<View>(Rect(0, 0, 320, 44));
    contentView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    contentView_->setBackgroundColor(Color::clear());
    // The content view is added when the cell first takes part in a tree (shared_from_this
    // is not ready in a constructor).
}

TableViewCell::TableViewCell(const Rect& frame, std::string reuseIdentifier)
    : TableViewCell(TableViewCellStyle::Default, std::move(reuseIdentifier)) {
    setFrame(frame);
}

namespace {
// Puts the content view in the tree once, at the bottom. Calling it again does nothing while the
// content has a parent, so the label getters and setFrame can all call it freely.
void ensureContent(TableViewCell& cell, const std::shared_ptr<View>& content) {
    if (!content->superview()) cell.insertSubview(content, 0);
}
} // namespace

// The label is made on first use, from the cell's size at that moment, with 10 points free on
// either side: a 320 wide cell gives a 300 wide label. Later calls return the same object.
std::shared_ptr<Label> TableViewCell::textLabel() {
    ensureContent(*this, contentView_);
    if (!textLabel_) {
        textLabel_ = std::make_shared<Label>(Rect(10, 0, bounds().width() - 20, bounds().height()));
        textLabel_->setFont(Font::boldSystemFontOfSize(20));
        textLabel_->setBackgroundColor(Color::clear());
        textLabel_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
        contentView_->addSubview(textLabel_);
    }
    return textLabel_;
}

// Made on first use in the lower half of the cell, whatever the cell style: a 320 by 44 cell gives
// a label at (10, 22), 300 by 22.
std::shared_ptr<Label> TableViewCell::detailTextLabel() {
    ensureContent(*this, contentView_);
    if (!detailTextLabel_) {
        detailTextLabel_ = std::make_shared<Label>(Rect(10, bounds().height() / 2, bounds().width() - 20, bounds().height() / 2));
        detailTextLabel_->setFont(Font::systemFontOfSize(14));
        detailTextLabel_->setTextColor(Color::grayColor());
        detailTextLabel_->setBackgroundColor(Color::clear());
        contentView_->addSubview(detailTextLabel_);
    }
    return detailTextLabel_;
}

std::shared_ptr<ImageView> TableViewCell::imageView() {
    ensureContent(*this, contentView_);
    if (!imageView_) {
        // A square with the cell's height as its side, at the left edge.
        imageView_ = std::make_shared<ImageView>(Rect(0, 0, bounds().height(), bounds().height()));
        contentView_->addSubview(imageView_);
    }
    return imageView_;
}

// The old view is taken out before the pointer to it is lost. Null just removes it. Index 0 places
// the new view beneath the subviews already there.
void TableViewCell::setBackgroundView(std::shared_ptr<View> v) {
    if (backgroundView_) backgroundView_->removeFromSuperview();
    backgroundView_ = std::move(v);
    if (backgroundView_) {
        backgroundView_->setFrame(Rect(0, 0, bounds().width(), bounds().height()));
        insertSubview(backgroundView_, 0);
    }
}

// The three setters keep a flag and change nothing on screen; a subclass overrides them to alter
// its look.
void TableViewCell::setSelected(bool selected, bool) { selected_ = selected; }
void TableViewCell::setHighlighted(bool highlighted, bool) { highlighted_ = highlighted; }
void TableViewCell::setEditing(bool editing, bool) { editing_ = editing; }

void TableViewCell::setFrame(const Rect& frame) {
    View::setFrame(frame);
    // The table sets the frame of each cell it receives, so this is where a cell whose labels were
    // never asked for still gets its content view.
    ensureContent(*this, contentView_);
}

std::string TableViewCell::describeProperties() const {
    std::string out = View::describeProperties();
    if (indexPath_) out += " row=" + indexPath_->description();
    if (!reuseIdentifier_.empty()) out += " reuse=" + treeQuote(reuseIdentifier_);
    switch (accessoryType_) {
    case TableViewCellAccessoryType::DisclosureIndicator: out += " accessory=disclosure"; break;
    case TableViewCellAccessoryType::DetailDisclosureButton: out += " accessory=detailDisclosure"; break;
    case TableViewCellAccessoryType::Checkmark: out += " accessory=checkmark"; break;
    // The accessory type None prints nothing.
    default: break;
    }
    if (selected_) out += " selected";
    if (editing_) out += " editing";
    return out;
}

// ---- TableView ----

TableView::TableView(const Rect& frame, TableViewStyle style) : ScrollView(frame), style_(style) {
    if (style == TableViewStyle::Grouped) setBackgroundColor(Color::groupTableViewBackgroundColor());
}

// Two weak references are kept: row questions go through tableDelegate_, scroll events through the
// base class. Locking converts to the base type; an expired delegate leaves the scroll delegate
// empty too.
void TableView::setDelegate(std::weak_ptr<TableViewDelegate> delegate) {
    tableDelegate_ = delegate;
    ScrollView::setDelegate(std::weak_ptr<ScrollViewDelegate>(delegate.lock()));
}

void TableView::setTableHeaderView(std::shared_ptr<View> v) {
    if (tableHeaderView_) tableHeaderView_->removeFromSuperview();
    tableHeaderView_ = std::move(v);
    if (tableHeaderView_) addSubview(tableHeaderView_);
    // The header's height shifts all rows, so a loaded table is laid out again. Before the first
    // load the view is just stored and reloadData places it later.
    if (loaded_) reloadData();
}

void TableView::setTableFooterView(std::shared_ptr<View> v) {
    if (tableFooterView_) tableFooterView_->removeFromSuperview();
    tableFooterView_ = std::move(v);
    if (tableFooterView_) addSubview(tableFooterView_);
    if (loaded_) reloadData();
}

void TableView::setEditing(bool editing, bool animated) {
    editing_ = editing;
    // Cells outside the view need no call here, as makeCell applies the table's editing state when
    // it hands one out.
    for (auto& [ip, cell] : visible_) cell->setEditing(editing, animated);
}

// Answers from the counts of the last layout, not from the data source, so it agrees with the
// rectangles even if the data has since changed.
int TableView::numberOfRowsInSection(int section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return rowCounts_[static_cast<std::size_t>(section)];
}

double TableView::heightForRow(const IndexPath& ip) {
    if (auto d = tableDelegate())
        if (auto h = d->tableViewHeightForRowAtIndexPath(*this, ip)) return *h;
    return rowHeight_;
}

// Stacks header, sections and footer with a running y, asking for the height of each row whether
// in view or not. Three rows of 44 in a plain, untitled section lie at 0, 44 and 88 and give a
// content height of 132. Without a data source just the header and footer count. The cells in
// visible_ are not touched.
void TableView::computeLayout() {
    rowCounts_.clear();
    rowRects_.clear();
    auto ds = dataSource();
    double y = 0;
    double width = bounds().width();
    if (tableHeaderView_) {
        Rect f = tableHeaderView_->frame();
        tableHeaderView_->setFrame(Rect(0, 0, width, f.height()));
        y += f.height();
    }
    if (ds) {
        int sections = std::max(0, ds->numberOfSectionsInTableView(*this));
        auto d = tableDelegate();
        for (int s = 0; s < sections; ++s) {
            // A negative count is taken as zero, so rowCounts_ still gets one entry for each
            // section.
            int rows = std::max(0, ds->tableViewNumberOfRowsInSection(*this, s));
            rowCounts_.push_back(rows);
            std::optional<double> hh = d ? d->tableViewHeightForHeaderInSection(*this, s) : std::nullopt;
            bool titled = !ds->tableViewTitleForHeaderInSection(*this, s).empty();
            // The delegate's height wins, even 0; then a title gives the property's height; an
            // untitled section takes 10 when grouped and 0 when plain.
            y += hh ? *hh : (titled ? sectionHeaderHeight_ : (style_ == TableViewStyle::Grouped ? 10 : 0));
            for (int r = 0; r < rows; ++r) {
                double h = heightForRow({s, r});
                rowRects_[{s, r}] = Rect(0, y, width, h);
                y += h;
            }
            std::optional<double> fh = d ? d->tableViewHeightForFooterInSection(*this, s) : std::nullopt;
            bool footed = !ds->tableViewTitleForFooterInSection(*this, s).empty();
            y += fh ? *fh : (footed ? sectionFooterHeight_ : (style_ == TableViewStyle::Grouped ? 10 : 0));
        }
    }
    if (tableFooterView_) {
        Rect f = tableFooterView_->frame();
        tableFooterView_->setFrame(Rect(0, y, width, f.height()));
        y += f.height();
    }
    // The width stored here is what layoutSubviews compares with the bounds to notice a resize.
    setContentSize(Size{width, y});
}

// The index path is cleared so that a pooled cell no longer claims a row. A cell without an
// identifier could not be found again and is not pooled.
void TableView::enqueue(const std::shared_ptr<TableViewCell>& cell) {
    cell->removeFromSuperview();
    cell->indexPath_.reset();
    if (!cell->reuseIdentifier().empty()) reusePool_[cell->reuseIdentifier()].push_back(cell);
}

std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& identifier) {
    auto it = reusePool_.find(identifier);
    if (it == reusePool_.end() || it->second.empty()) return nullptr;
    // The cell pooled last goes out first, and leaves the pool before prepareForReuse runs.
    auto cell = it->second.back();
    it->second.pop_back();
    cell->prepareForReuse();
    ++reusedCells_;
    return cell;
}

// Gets a cell and makes it ready to show. The row must be in rowRects_, which both callers ensure;
// otherwise the lookup below would add an empty rectangle for it.
std::shared_ptr<TableViewCell> TableView::makeCell(const IndexPath& ip) {
    auto ds = dataSource();
    if (!ds) return nullptr;
    ++cellRequests_;
    auto cell = ds->tableViewCellForRowAtIndexPath(*this, ip);
    if (!cell)
        throw foundation::Exception(foundation::kInternalInconsistencyException,
                                    "The table's data source gave no cell for row " + ip.description());
    cell->indexPath_ = ip;
    cell->setFrame(rowRects_[ip]);
    cell->setEditing(editing_, false);
    // Selection belongs to the table, so a reused cell loses the state of its former row here.
    cell->setSelected(selected_ && *selected_ == ip, false);
    // A cell that is already in this table keeps its place. For a new one the scan counts the
    // leading cells with smaller index paths: with 0.0 and 0.2 shown, 0.1 goes in at index 1.
    if (cell->superview().get() != this) {
        // Cells sit below everything else of the table, in row order.
        std::size_t index = 0;
        for (auto& v : subviews()) {
            auto other = std::dynamic_pointer_cast<TableViewCell>(v);
            if (!other || !other->indexPath_ || !(*other->indexPath_ < ip)) break;
            ++index;
        }
        insertSubview(cell, index);
    }
    // Called last, so the delegate can override what was set above. The cell enters visible_ after
    // this returns.
    if (auto d = tableDelegate()) d->tableViewWillDisplayCell(*this, cell, ip);
    return cell;
}

// Retires cells that left the viewport, then makes the missing ones. With rows of 44, offset 100
// and height 400, rows 2 (88 to 132) to 11 (484 to 528) are shown.
void TableView::updateVisibleCells(bool reloadAll) {
    // Data source and delegate run inside the loops below and may scroll the table. A nested
    // update would change the maps being walked, so it is ignored.
    if (updating_) return;
    updating_ = true;
    auto keep = shared_from_this();
    Rect viewport(contentOffset(), bounds().size);
    if (reloadAll) {
        // All cells are pooled before new ones are requested, so a reload can reuse them.
        auto old = visible_;
        visible_.clear();
        for (auto& [ip, cell] : old) enqueue(cell);
    } else {
        for (auto it = visible_.begin(); it != visible_.end();) {
            auto rect = rowRects_.find(it->first);
            if (rect == rowRects_.end() || !rect->second.intersects(viewport)) {
                enqueue(it->second);
                // erase returns the next position, so the iterator is advanced by hand only when
                // the cell stays.
                it = visible_.erase(it);
            } else {
                ++it;
            }
        }
    }
    try {
        for (auto& [ip, rect] : rowRects_) {
            if (!rect.intersects(viewport) || visible_.count(ip)) continue;
            if (auto cell = makeCell(ip)) visible_[ip] = cell;
        }
    } catch (...) {
        // Without this reset, one failed cell request would block all later updates.
        updating_ = false;
        throw;
    }
    updating_ = false;
}

void TableView::reloadData() {
    loaded_ = true;
    computeLayout();
    // The selection is kept by position: it survives if a row with that index path still exists,
    // whatever data that row now shows.
    if (selected_ && !rowRects_.count(*selected_)) selected_.reset();
    updateVisibleCells(true);
}

// Renews cells in view, without asking for counts or heights again. A row out of view is skipped,
// since scrolling to it requests its cell anyway. The old cell is pooled first and can serve the
// same row.
void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation) {
    auto keep = shared_from_this();
    for (auto& ip : paths) {
        auto it = visible_.find(ip);
        if (it == visible_.end()) continue;
        auto old = it->second;
        visible_.erase(it);
        enqueue(old);
        if (rowRects_.count(ip))
            if (auto cell = makeCell(ip)) visible_[ip] = cell;
    }
}

// These three ignore the paths and reload everything, so the data source must already hold the
// changed data when they are called.
void TableView::reloadSections(const std::vector<int>&, TableViewRowAnimation) { reloadData(); }
void TableView::insertRowsAtIndexPaths(const std::vector<IndexPath>&, TableViewRowAnimation) { reloadData(); }
void TableView::deleteRowsAtIndexPaths(const std::vector<IndexPath>&, TableViewRowAnimation) { reloadData(); }

std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(const IndexPath& ip) const {
    auto it = visible_.find(ip);
    return it == visible_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const {
    std::vector<std::shared_ptr<TableViewCell>> out;
    for (auto& [ip, cell] : visible_) out.push_back(cell);
    return out;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const {
    std::vector<IndexPath> out;
    for (auto& [ip, cell] : visible_) out.push_back(ip);
    return out;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell* cell) const {
    for (auto& [ip, c] : visible_)
        if (c.get() == cell) return ip;
    return std::nullopt;
}

// The point is in content coordinates, like the row rectangles. Headers, footers and section gaps
// give no row.
std::optional<IndexPath> TableView::indexPathForRowAtPoint(Point p) const {
    for (auto& [ip, rect] : rowRects_)
        if (rect.contains(p)) return ip;
    return std::nullopt;
}

Rect TableView::rectForRowAtIndexPath(const IndexPath& ip) const {
    auto it = rowRects_.find(ip);
    return it == rowRects_.end() ? Rect() : it->second;
}

// For a row from 440 to 484 in a view 400 high, Top gives 440, Middle 262 and Bottom 84, before
// the clamp to the content. An unknown row has an empty rectangle and moves nothing.
void TableView::scrollToRowAtIndexPath(const IndexPath& ip, TableViewScrollPosition position, bool animated) {
    Rect r = rectForRowAtIndexPath(ip);
    if (r.isEmpty()) return;
    double h = bounds().height();
    double y = contentOffset().y;
    switch (position) {
    case TableViewScrollPosition::Top: y = r.minY(); break;
    case TableViewScrollPosition::Middle: y = r.midY() - h / 2; break;
    case TableViewScrollPosition::Bottom: y = r.maxY() - h; break;
    case TableViewScrollPosition::None: return scrollRectToVisible(r, animated);
    }
    y = std::clamp(y, 0.0, std::max(0.0, contentSize().height - h));
    setContentOffset({contentOffset().x, y}, animated);
}

// Selects without telling the delegate; the callbacks belong to tapRowAtIndexPath. No path, or a
// path without a row, clears the selection.
void TableView::selectRowAtIndexPath(const std::optional<IndexPath>& ip, bool animated, TableViewScrollPosition position) {
    if (selected_)
        if (auto c = cellForRowAtIndexPath(*selected_)) c->setSelected(false, animated);
    selected_ = ip && rowRects_.count(*ip) ? ip : std::nullopt;
    if (!selected_) return;
    if (auto c = cellForRowAtIndexPath(*selected_)) c->setSelected(true, animated);
    if (position != TableViewScrollPosition::None) scrollToRowAtIndexPath(*selected_, position, animated);
}

void TableView::deselectRowAtIndexPath(const IndexPath& ip, bool animated) {
    if (auto c = cellForRowAtIndexPath(ip)) c->setSelected(false, animated);
    if (selected_ && *selected_ == ip) selected_.reset();
}

// Acts out a user's tap. The delegate may refuse it or redirect it to another row; the old row is
// deselected and reported before the new one is selected. Tapping the selected row again reports
// only the new selection.
void TableView::tapRowAtIndexPath(const IndexPath& ip) {
    if (!loaded_) reloadData();
    if (!rowRects_.count(ip)) return;
    if (!(editing_ ? allowsSelectionDuringEditing_ : allowsSelection_)) return;
    auto keep = shared_from_this();
    auto d = tableDelegate();
    std::optional<IndexPath> target = ip;
    if (d) target = d->tableViewWillSelectRowAtIndexPath(*this, ip);
    if (!target) return;
    if (selected_ && *selected_ != *target) {
        // Copied because deselecting resets selected_, and the callback still needs the path.
        auto old = *selected_;
        deselectRowAtIndexPath(old, false);
        if (d) d->tableViewDidDeselectRowAtIndexPath(*this, old);
    }
    selectRowAtIndexPath(target, false, TableViewScrollPosition::None);
    if (d) d->tableViewDidSelectRowAtIndexPath(*this, *target);
}

void TableView::tapAccessoryButtonForRowAtIndexPath(const IndexPath& ip) {
    if (!loaded_) reloadData();
    if (!rowRects_.count(ip)) return;
    auto keep = shared_from_this();
    if (auto d = tableDelegate()) d->tableViewAccessoryButtonTappedForRowWithIndexPath(*this, ip);
}

// Asks the data source to delete and leaves the table as it is; the rows change when the data
// source then calls for an update or reload. Before the first load there are no rows, so nothing
// happens.
void TableView::deleteRowByUser(const IndexPath& ip) {
    auto ds = dataSource();
    if (!ds || !rowRects_.count(ip) || !ds->tableViewCanEditRowAtIndexPath(*this, ip)) return;
    ds->tableViewCommitEditingStyle(*this, TableViewCellEditingStyle::Delete, ip);
}

void TableView::didChangeContentOffset() {
    if (loaded_) updateVisibleCells(false);
}

// The first layout pass loads the data. Later passes lay out again when the width differs, and
// update the cells in any case, because a changed height alone also brings rows in or out.
void TableView::layoutSubviews() {
    if (!loaded_) return reloadData();
    if (contentSize().width != bounds().width()) {
        // A new width (rotation): rows are laid out again and the cells in view follow.
        computeLayout();
        for (auto& [ip, cell] : visible_)
            if (rowRects_.count(ip)) cell->setFrame(rowRects_[ip]);
    }
    updateVisibleCells(false);
}

std::string TableView::describeProperties() const {
    std::string out = ScrollView::describeProperties();
    out += style_ == TableViewStyle::Grouped ? " grouped" : "";
    out += " rows=[";
    // Lists row counts by section, so sections of 3, 0 and 2 rows print as rows=[3, 0, 2].
    for (std::size_t i = 0; i < rowCounts_.size(); ++i) out += (i ? ", " : "") + std::to_string(rowCounts_[i]);
    out += "]";
    if (selected_) out += " selected=" + selected_->description();
    if (editing_) out += " editing";
    return out;
}

} // namespace quillan::ui
