/*
 * Models scroll views and tables as state that changes at once, with callbacks made inside the
 * call that caused them. A table is a scroll view that hooks offset changes and layout passes to
 * keep cells for the rows in view. Its data source supplies counts and cells, and its delegate
 * answers heights and hears about taps and scrolling. Both are held weakly, so someone else must
 * keep them alive. Cells belong to the table while shown or pooled, and the table alone writes
 * their index paths.
 */
#pragma once
// Main thread only.
// Scroll views and tables. A test drags a scroll view with `drag` (the delegate hears what a
// user's drag produces) and taps table rows with `tapRowAtIndexPath`.

#include "platform/ui/Control.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillan::ui {

class ScrollView;

// Each callback has a default body, so an implementer overrides just what it needs. They run
// synchronously and may call back into the view, for example to change its offset.
class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    // Sent for each real change of offset, by code as well as by a drag; setting the same offset
    // again sends nothing.
    virtual void scrollViewDidScroll(ScrollView&) {}
    virtual void scrollViewWillBeginDragging(ScrollView&) {}
    // The flag tells whether the two decelerating callbacks follow.
    virtual void scrollViewDidEndDragging(ScrollView&, bool /*willDecelerate*/) {}
    virtual void scrollViewWillBeginDecelerating(ScrollView&) {}
    virtual void scrollViewDidEndDecelerating(ScrollView&) {}
    // Follows scrollViewDidScroll within the same setContentOffset call.
    virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
    // A null answer does not stop the zoom; it is passed on to scrollViewDidEndZooming as it is.
    virtual std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) { return nullptr; }
    virtual void scrollViewDidEndZooming(ScrollView&, const std::shared_ptr<View>&, double /*scale*/) {}
    virtual bool scrollViewShouldScrollToTop(ScrollView&) { return true; }
    virtual void scrollViewDidScrollToTop(ScrollView&) {}
};

enum class ScrollViewIndicatorStyle { Default = 0, Black, White };

// Has to be owned by a shared_ptr before it scrolls, because the offset and drag methods call
// shared_from_this to stay alive through delegate callbacks.
class ScrollView : public View {
public:
    ScrollView();
    explicit ScrollView(const Rect& frame);

    // The content offset is the bounds origin.
    Point contentOffset() const { return bounds().origin; }
    // Does not limit the offset to the content; a caller that wants that clamps first, as
    // scrollToRowAtIndexPath does.
    void setContentOffset(Point offset, bool animated = false);
    Size contentSize() const { return contentSize_; }
    // Leaves the offset where it is, even if the content is now too small for it.
    void setContentSize(Size size) { contentSize_ = size; }
    EdgeInsets contentInset() const { return contentInset_; }
    // Unlike setContentSize, this may move the offset and so reach the delegate.
    void setContentInset(EdgeInsets insets);
    EdgeInsets scrollIndicatorInsets() const { return indicatorInsets_; }
    // Independent of the content inset: setting either one leaves the other unchanged.
    void setScrollIndicatorInsets(EdgeInsets insets) { indicatorInsets_ = insets; }
    bool isPagingEnabled() const { return paging_; }
    void setPagingEnabled(bool on) { paging_ = on; }
    bool isScrollEnabled() const { return scrollEnabled_; }
    // Switches off drag and dragThrough only. Offsets set by code, including scrollRectToVisible,
    // still take effect.
    void setScrollEnabled(bool on) { scrollEnabled_ = on; }
    bool bounces() const { return bounces_; }
    void setBounces(bool on) { bounces_ = on; }
    bool alwaysBounceVertical() const { return alwaysBounceVertical_; }
    void setAlwaysBounceVertical(bool on) { alwaysBounceVertical_ = on; }
    bool showsVerticalScrollIndicator() const { return showsVertical_; }
    void setShowsVerticalScrollIndicator(bool on) { showsVertical_ = on; }
    bool showsHorizontalScrollIndicator() const { return showsHorizontal_; }
    void setShowsHorizontalScrollIndicator(bool on) { showsHorizontal_ = on; }
    ScrollViewIndicatorStyle indicatorStyle() const { return indicatorStyle_; }
    void setIndicatorStyle(ScrollViewIndicatorStyle s) { indicatorStyle_ = s; }
    bool scrollsToTop() const { return scrollsToTop_; }
    void setScrollsToTop(bool on) { scrollsToTop_ = on; }
    double minimumZoomScale() const { return minZoom_; }
    // The current scale is not adjusted when a limit changes; the limits apply at the next
    // setZoomScale.
    void setMinimumZoomScale(double s) { minZoom_ = s; }
    double maximumZoomScale() const { return maxZoom_; }
    void setMaximumZoomScale(double s) { maxZoom_ = s; }
    double zoomScale() const { return zoom_; }
    void setZoomScale(double s, bool animated = false);
    bool isDragging() const { return dragging_; }
    // True just during the settling step of a drag made with decelerate, so in practice it is seen
    // from inside delegate callbacks.
    bool isDecelerating() const { return decelerating_; }
    bool isTracking() const { return dragging_; }
    void scrollRectToVisible(const Rect& rect, bool animated);
    void flashScrollIndicators() {}

    // Gives a strong reference for the length of the use, or null once the delegate is gone, so
    // callers test it each time.
    std::shared_ptr<ScrollViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<ScrollViewDelegate> delegate) { delegate_ = std::move(delegate); }

    // Test: a user's drag that ends at the offset (beyond the content when pulled). With
    // `decelerate` the view then settles (on a page boundary when paging) and reports it.
    void drag(Point toOffset, bool decelerate = false);
    // Test: a drag through several offsets (did-scroll for each), released at the last.
    void dragThrough(const std::vector<Point>& offsets, bool decelerate = false);

    std::string describeProperties() const override;

protected:
    // For subclasses that must follow the offset. It runs after the bounds have changed and before
    // the delegate is told; TableView uses it to swap cells.
    virtual void didChangeContentOffset() {}

private:
    Size contentSize_;
    EdgeInsets contentInset_;
    EdgeInsets indicatorInsets_;
    bool paging_ = false;
    bool scrollEnabled_ = true;
    bool bounces_ = true;
    bool alwaysBounceVertical_ = false;
    bool showsVertical_ = true;
    bool showsHorizontal_ = true;
    ScrollViewIndicatorStyle indicatorStyle_ = ScrollViewIndicatorStyle::Default;
    bool scrollsToTop_ = true;
    // With both limits at 1 the scale is fixed: setZoomScale(2) still gives 1 until the maximum is
    // raised.
    double minZoom_ = 1, maxZoom_ = 1, zoom_ = 1;
    bool dragging_ = false;
    bool decelerating_ = false;
    // Weak because a delegate often owns the view; a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<ScrollViewDelegate> delegate_;
};

// Names a row by section and position, both counted from 0, and serves as the key of the table's
// maps.
struct IndexPath {
    int section = 0;
    int row = 0;
    // The argument order is the reverse of the field order: indexPathForRow(3, 1) is row 3 of
    // section 1 and prints as 1.3.
    static IndexPath indexPathForRow(int row, int section) { return {section, row}; }
    // Compares fields in the order they are declared, section first, so 0.9 comes before 1.0. The
    // maps rely on this to walk rows from top to bottom; swapping the two fields would break that.
    auto operator<=>(const IndexPath&) const = default;
    std::string description() const { return std::to_string(section) + "." + std::to_string(row); }
};

// Grouped sets its own background and leaves 10 points above and below a section that has neither
// a height from the delegate nor a title.
enum class TableViewStyle { Plain = 0, Grouped };
enum class TableViewCellStyle { Default = 0, Value1, Value2, Subtitle };
enum class TableViewCellAccessoryType { None = 0, DisclosureIndicator, DetailDisclosureButton, Checkmark };
enum class TableViewCellSelectionStyle { None = 0, Blue, Gray };
enum class TableViewCellEditingStyle { None = 0, Delete, Insert };
enum class TableViewCellSeparatorStyle { None = 0, SingleLine, SingleLineEtched };
// Accepted by the update methods, which change the rows at once whichever value is passed.
enum class TableViewRowAnimation { Fade = 0, Right, Left, Top, Bottom, None, Middle };
// None has two meanings: scrollToRowAtIndexPath makes the smallest move that shows the row, while
// selectRowAtIndexPath does not scroll at all.
enum class TableViewScrollPosition { None = 0, Top, Middle, Bottom };

// A row's view, whose labels and image live in a content view and are created when first asked
// for. Selection, editing state and index path are copies the table pushes in each time it hands
// the cell out, so the table's own values are the ones to trust.
class TableViewCell : public View {
public:
    explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default, std::string reuseIdentifier = "");
    // The older form: a frame and an identifier.
    TableViewCell(const Rect& frame, std::string reuseIdentifier);

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    TableViewCellStyle style() const { return style_; }
    // Returned as it stands: it joins the cell's subviews through the label and image getters or
    // setFrame, not through this call.
    std::shared_ptr<View> contentView() const { return contentView_; }
    std::shared_ptr<Label> textLabel();
    std::shared_ptr<Label> detailTextLabel();
    std::shared_ptr<ImageView> imageView();
    TableViewCellAccessoryType accessoryType() const { return accessoryType_; }
    void setAccessoryType(TableViewCellAccessoryType t) { accessoryType_ = t; }
    std::shared_ptr<View> accessoryView() const { return accessoryView_; }
    void setAccessoryView(std::shared_ptr<View> v) { accessoryView_ = std::move(v); }
    TableViewCellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(TableViewCellSelectionStyle s) { selectionStyle_ = s; }
    std::shared_ptr<View> backgroundView() const { return backgroundView_; }
    void setBackgroundView(std::shared_ptr<View> v);
    std::shared_ptr<View> selectedBackgroundView() const { return selectedBackgroundView_; }
    // Stored without touching the subviews, unlike setBackgroundView.
    void setSelectedBackgroundView(std::shared_ptr<View> v) { selectedBackgroundView_ = std::move(v); }
    bool isSelected() const { return selected_; }
    // The table calls this for each cell it hands out, also with false, so an override must cope
    // with repeated calls that change nothing.
    virtual void setSelected(bool selected, bool animated);
    bool isHighlighted() const { return highlighted_; }
    virtual void setHighlighted(bool highlighted, bool animated);
    bool isEditing() const { return editing_; }
    virtual void setEditing(bool editing, bool animated);
    int indentationLevel() const { return indentationLevel_; }
    void setIndentationLevel(int l) { indentationLevel_ = l; }
    // Called before the table hands the cell out again.
    virtual void prepareForReuse() {}

    // Where the table placed it (for the tree and tests).
    std::optional<IndexPath> indexPath() const { return indexPath_; }

    // Also attaches the content view, so a subclass that overrides this has to call it.
    void setFrame(const Rect& frame) override;
    std::string describeProperties() const override;

private:
    // Lets the table write indexPath_, for which there is no public setter.
    friend class TableView;
    // Set at construction and without a setter, so a cell goes back to the same pool each time.
    // Empty means it is not reused.
    std::string reuseIdentifier_;
    TableViewCellStyle style_;
    std::shared_ptr<View> contentView_;
    // Null until the getter is first called; the same holds for the detail label and the image
    // view.
    std::shared_ptr<Label> textLabel_;
    std::shared_ptr<Label> detailTextLabel_;
    std::shared_ptr<ImageView> imageView_;
    TableViewCellAccessoryType accessoryType_ = TableViewCellAccessoryType::None;
    std::shared_ptr<View> accessoryView_;
    TableViewCellSelectionStyle selectionStyle_ = TableViewCellSelectionStyle::Blue;
    std::shared_ptr<View> backgroundView_;
    std::shared_ptr<View> selectedBackgroundView_;
    bool selected_ = false;
    bool highlighted_ = false;
    bool editing_ = false;
    int indentationLevel_ = 0;
    // Set by makeCell and cleared when the cell is pooled, so it is empty for a cell that holds no
    // row.
    std::optional<IndexPath> indexPath_;
};

class TableView;

// Counts and cells are the two answers an implementer must give. Counts are asked at each layout,
// cells as rows come into view, so the two have to describe the same data between reloads.
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfSectionsInTableView(TableView&) { return 1; }
    virtual int tableViewNumberOfRowsInSection(TableView&, int section) = 0;
    // Must not return null: the table throws an exception in that case. The usual body asks
    // dequeueReusableCellWithIdentifier first and makes a cell when that gives null.
    virtual std::shared_ptr<TableViewCell> tableViewCellForRowAtIndexPath(TableView&, const IndexPath&) = 0;
    // Layout uses just whether the title is empty: a non-empty one reserves sectionHeaderHeight,
    // unless the delegate gives a height.
    virtual std::string tableViewTitleForHeaderInSection(TableView&, int) { return ""; }
    virtual std::string tableViewTitleForFooterInSection(TableView&, int) { return ""; }
    // A false answer makes deleteRowByUser do nothing.
    virtual bool tableViewCanEditRowAtIndexPath(TableView&, const IndexPath&) { return true; }
    // The implementer removes the row from its data first and then tells the table, because the
    // table asks for the counts again at once.
    virtual void tableViewCommitEditingStyle(TableView&, TableViewCellEditingStyle, const IndexPath&) {}
    virtual bool tableViewCanMoveRowAtIndexPath(TableView&, const IndexPath&) { return false; }
    virtual void tableViewMoveRowAtIndexPath(TableView&, const IndexPath& /*from*/, const IndexPath& /*to*/) {}
};

// Optional answers are std::optional: an empty answer means "does not respond", and the table
// falls back to its own property, as the platform does for delegates that lack the method.
class TableViewDelegate : public ScrollViewDelegate {
public:
    // Asked for each row of the table at each layout, not just those in view, so it should be
    // quick.
    virtual std::optional<double> tableViewHeightForRowAtIndexPath(TableView&, const IndexPath&) { return std::nullopt; }
    // Zero is an answer too: it removes the header space, whereas nullopt leaves the choice to the
    // title and style.
    virtual std::optional<double> tableViewHeightForHeaderInSection(TableView&, int) { return std::nullopt; }
    virtual std::optional<double> tableViewHeightForFooterInSection(TableView&, int) { return std::nullopt; }
    virtual std::shared_ptr<View> tableViewViewForHeaderInSection(TableView&, int) { return nullptr; }
    virtual std::shared_ptr<View> tableViewViewForFooterInSection(TableView&, int) { return nullptr; }
    // Answer the row to select instead, or nullopt to refuse the selection.
    virtual std::optional<IndexPath> tableViewWillSelectRowAtIndexPath(TableView&, const IndexPath& ip) { return ip; }
    // Sent for taps made through tapRowAtIndexPath; selecting by code stays silent.
    virtual void tableViewDidSelectRowAtIndexPath(TableView&, const IndexPath&) {}
    virtual void tableViewDidDeselectRowAtIndexPath(TableView&, const IndexPath&) {}
    virtual void tableViewAccessoryButtonTappedForRowWithIndexPath(TableView&, const IndexPath&) {}
    // The cell already has its frame and place among the subviews, but cellForRowAtIndexPath does
    // not return it yet for a newly shown row.
    virtual void tableViewWillDisplayCell(TableView&, const std::shared_ptr<TableViewCell>&, const IndexPath&) {}
    virtual TableViewCellEditingStyle tableViewEditingStyleForRowAtIndexPath(TableView&, const IndexPath&) {
        return TableViewCellEditingStyle::Delete;
    }
    virtual std::string tableViewTitleForDeleteConfirmationButtonForRowAtIndexPath(TableView&, const IndexPath&) {
        return "Delete";
    }
};

// Holds geometry for all rows but cells just for those in view. Geometry and counts are a snapshot
// of the last layout, so data changes show after a reload.
class TableView : public ScrollView {
public:
    explicit TableView(const Rect& frame = Rect(), TableViewStyle style = TableViewStyle::Plain);

    TableViewStyle style() const { return style_; }
    std::shared_ptr<TableViewDataSource> dataSource() const { return dataSource_.lock(); }
    // Does not reload; a table that is already loaded keeps its old rows until reloadData is
    // called.
    void setDataSource(std::weak_ptr<TableViewDataSource> ds) { dataSource_ = std::move(ds); }
    std::shared_ptr<TableViewDelegate> tableDelegate() const { return tableDelegate_.lock(); }
    // Also the scroll delegate.
    void setDelegate(std::weak_ptr<TableViewDelegate> delegate);
    double rowHeight() const { return rowHeight_; }
    // Takes effect at the next layout, and just for rows whose height the delegate does not give.
    // The header and footer heights below likewise wait for a layout.
    void setRowHeight(double h) { rowHeight_ = h; }
    double sectionHeaderHeight() const { return sectionHeaderHeight_; }
    void setSectionHeaderHeight(double h) { sectionHeaderHeight_ = h; }
    double sectionFooterHeight() const { return sectionFooterHeight_; }
    void setSectionFooterHeight(double h) { sectionFooterHeight_ = h; }
    TableViewCellSeparatorStyle separatorStyle() const { return separatorStyle_; }
    void setSeparatorStyle(TableViewCellSeparatorStyle s) { separatorStyle_ = s; }
    std::optional<Color> separatorColor() const { return separatorColor_; }
    void setSeparatorColor(std::optional<Color> c) { separatorColor_ = std::move(c); }
    std::shared_ptr<View> tableHeaderView() const { return tableHeaderView_; }
    void setTableHeaderView(std::shared_ptr<View> v);
    std::shared_ptr<View> tableFooterView() const { return tableFooterView_; }
    void setTableFooterView(std::shared_ptr<View> v);
    bool allowsSelection() const { return allowsSelection_; }
    void setAllowsSelection(bool on) { allowsSelection_ = on; }
    bool allowsSelectionDuringEditing() const { return allowsSelectionDuringEditing_; }
    void setAllowsSelectionDuringEditing(bool on) { allowsSelectionDuringEditing_ = on; }
    bool isEditing() const { return editing_; }
    void setEditing(bool editing, bool animated = false);

    // Data: rows are asked of the data source; cells only for the rows in view.
    void reloadData();
    void reloadRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation);
    void reloadSections(const std::vector<int>& sections, TableViewRowAnimation animation);
    void insertRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation);
    void deleteRowsAtIndexPaths(const std::vector<IndexPath>& paths, TableViewRowAnimation animation);
    // Nothing is batched: each insert or delete between the two calls reloads by itself. The data
    // source must therefore match the new rows at each of those calls, not just at endUpdates.
    void beginUpdates() {}
    void endUpdates() { reloadData(); }
    // Zero until the first load, since it counts the sections found by the last layout.
    int numberOfSections() const { return static_cast<int>(rowCounts_.size()); }
    int numberOfRowsInSection(int section) const;
    // A reusable cell with the identifier, or null (the caller makes a new one).
    std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& identifier);
    // Null both for a row out of view and for a row that does not exist; rectForRowAtIndexPath
    // tells the two apart.
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(const IndexPath& ip) const;
    // In row order, section by section, as the map behind it is sorted.
    std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleRows() const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell* cell) const;
    std::optional<IndexPath> indexPathForRowAtPoint(Point p) const;
    Rect rectForRowAtIndexPath(const IndexPath& ip) const;
    void scrollToRowAtIndexPath(const IndexPath& ip, TableViewScrollPosition position, bool animated);

    // Selection.
    std::optional<IndexPath> indexPathForSelectedRow() const { return selected_; }
    void selectRowAtIndexPath(const std::optional<IndexPath>& ip, bool animated, TableViewScrollPosition position);
    void deselectRowAtIndexPath(const IndexPath& ip, bool animated);

    // Test drivers: a user's tap on a row (will-select, select, did-select) and on a row's
    // accessory button; how many cells the data source has made or reused (reuse checks).
    void tapRowAtIndexPath(const IndexPath& ip);
    void tapAccessoryButtonForRowAtIndexPath(const IndexPath& ip);
    // Acts out a user's delete; the data source may refuse it for the row.
    void deleteRowByUser(const IndexPath& ip);
    // Counts requests to the data source, including ones that gave no cell, while reusedCells
    // counts cells taken from the pool. Once a table has scrolled a while with proper reuse, both
    // grow at the same rate.
    int cellRequests() const { return cellRequests_; }
    int reusedCells() const { return reusedCells_; }

    void layoutSubviews() override;
    std::string describeProperties() const override;

protected:
    void didChangeContentOffset() override;

private:
    void computeLayout();
    // Uses the rectangles as they are, so computeLayout must have run after any change in data or
    // width. With reloadAll, the cells whose rows stay in view are replaced as well.
    void updateVisibleCells(bool reloadAll);
    void enqueue(const std::shared_ptr<TableViewCell>& cell);
    std::shared_ptr<TableViewCell> makeCell(const IndexPath& ip);
    double heightForRow(const IndexPath& ip);

    TableViewStyle style_;
    std::weak_ptr<TableViewDataSource> dataSource_;
    std::weak_ptr<TableViewDelegate> tableDelegate_;
    double rowHeight_ = 44;
    double sectionHeaderHeight_ = 22;
    double sectionFooterHeight_ = 22;
    TableViewCellSeparatorStyle separatorStyle_ = TableViewCellSeparatorStyle::SingleLine;
    std::optional<Color> separatorColor_;
    std::shared_ptr<View> tableHeaderView_;
    std::shared_ptr<View> tableFooterView_;
    bool allowsSelection_ = true;
    bool allowsSelectionDuringEditing_ = false;
    bool editing_ = false;
    // One entry for each section; its size is the number of sections.
    std::vector<int> rowCounts_;
    // In content coordinates, so scrolling does not change them; a new layout rebuilds the map.
    std::map<IndexPath, Rect> rowRects_;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> visible_;
    // Filled as cells leave view and never trimmed here, so it holds at most as many cells as were
    // let go at one time or another.
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> reusePool_;
    std::optional<IndexPath> selected_;
    int cellRequests_ = 0;
    int reusedCells_ = 0;
    // Until reloadData sets it, scrolling makes no cells and changes to the header or footer do
    // not reload.
    bool loaded_ = false;
    // True while cells are being swapped; it has to be false again on every way out, including an
    // exception.
    bool updating_ = false;
};

} // namespace quillan::ui
