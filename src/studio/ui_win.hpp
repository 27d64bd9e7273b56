// A small widget layer over Win32: windows, containers with box and grid layouts,
// scroll views, stock input controls, tables, custom-painted widgets, dialogs and a
// post-to-UI-thread facility. Sizes given by callers are device-independent pixels
// (96 per inch); layout and placement work in device pixels of the window's DPI.
#pragma once

#include "base/wide.hpp"
#include "studio/palette.hpp"
#include "studio/text.hpp"

#include <windows.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::studio::ui {

inline int scale(int v, int dpi) { return v >= INT_MAX / 4 ? v : MulDiv(v, dpi, 96); }
// Rounded to the nearest integer, halves away from zero.
int nearest(double v);
int dpiOf(HWND hwnd);

// Registers a window class whose windows are widgets of this layer: the widget passed as
// the creation parameter receives their messages in handle().
void registerWidgetClass(const wchar_t* name, UINT style);

// Fonts by family, point size and weight for a DPI; one cache for the process (any
// thread), so repaints and relayouts never create fonts.
HFONT font(const std::string& family, int points, bool bold, int dpi);
// Solid brushes by colour (the colour as given, not themed); one cache for the process,
// UI thread only. Callers never delete them.
HBRUSH brush(Colour c);

// High-contrast mode: while it is on, every colour the layer paints is replaced by the
// system colour of its role (see highContrastRole). Refreshed on WM_SETTINGCHANGE and
// WM_THEMECHANGED by the top-level windows of the layer.
bool highContrast();
void refreshHighContrast();
// The colour to paint for a palette colour used as a fill or as ink.
Colour themed(Colour c, colourUse use);

// Accessibility. Every window of the layer answers WM_GETOBJECT with an accessible object
// built on the system's standard one; these set what it reports. The name never touches
// the window text (an edit's text is its content).
struct accessibleInfo {
    std::string name;
    int role = 0;                 // ROLE_SYSTEM_*; 0 keeps the standard object's role
    std::string defaultAction;    // empty: the standard object's
    std::function<void()> doDefault;  // accDoDefaultAction; none: the standard object's
    std::function<bool()> selected;   // adds STATE_SYSTEM_SELECTED while true
};
// The accessible name of any window, the layer's own or a stock control (an edit, a
// combo box, a check box): a screen reader reads this instead of the window text.
void setAccessibleName(HWND hwnd, const std::string& name);
// The whole description, for custom-painted widgets.
void setAccessibleInfo(HWND hwnd, accessibleInfo info);

class Item;
using ItemPtr = std::shared_ptr<Item>;

// Something a layout places: a widget or a nested layout.
class Item {
public:
    virtual ~Item() = default;
    virtual void create(HWND parent) = 0;
    virtual SIZE minimum(int dpi) = 0;  // device pixels
    virtual SIZE maximum(int) { return {INT_MAX, INT_MAX}; }
    virtual bool hasHeightForWidth() { return false; }
    virtual int heightForWidth(int width, int dpi) { return (void)width, minimum(dpi).cy; }
    virtual void place(const RECT& r) = 0;  // device pixels, parent client coordinates
    virtual bool shown() const { return true; }
    virtual void dpiChanged(int) {}

    int stretch = 0;  // share of extra room along a box's direction
};

// A window-backed item.
class Widget : public Item {
public:
    ~Widget() override;
    HWND hwnd = nullptr;
    int minW = 0, minH = 0, maxW = INT_MAX, maxH = INT_MAX;  // device-independent pixels

    SIZE minimum(int dpi) override;
    SIZE maximum(int dpi) override;
    void place(const RECT& r) override;
    bool shown() const override { return visible_; }
    void setVisible(bool on);
    void setFixedSize(int w, int h) { minW = maxW = w, minH = maxH = h; }
    void setEnabled(bool on);
    bool enabledWithParents() const;
    int dpi() const { return dpiOf(hwnd); }
    void repaint() const;
    // The accessible name and role; the window text carries the name too, so tools that
    // only read window texts find it. For stock controls use setAccessibleName.
    void setAccessible(const std::string& name, int role);
    void setDefaultAction(const std::string& action);
    // The accessible name only; the window text stays.
    void setAccessibleName(const std::string& name);
    void setText(const std::string& text);
    std::string text() const;

    // Messages sent to this widget's parent on its behalf (commands, notifications,
    // control colours). Return true when handled.
    virtual bool reflect(UINT, WPARAM, LPARAM, LRESULT&) { return false; }
    // Messages of our own window classes.
    virtual LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    static Widget* of(HWND hwnd);

protected:
    void attach(HWND h);
    bool visible_ = true;
};
using WidgetPtr = std::shared_ptr<Widget>;

// A fixed gap or a stretching spacer in a box.
class Spacer : public Item {
public:
    Spacer(int size, int stretchFactor) : size_(size) { stretch = stretchFactor; }
    void create(HWND) override {}
    SIZE minimum(int dpi) override { return {scale(size_, dpi), scale(size_, dpi)}; }
    void place(const RECT&) override {}

private:
    int size_;
};
ItemPtr gap(int size);
ItemPtr stretchGap();

struct Insets {
    int left = 0, top = 0, right = 0, bottom = 0;
};

class Box : public Item {
public:
    explicit Box(bool vertical) : vertical_(vertical) {}
    Box& add(ItemPtr item, int stretchFactor = -1);
    Box& spacing(int s) { spacing_ = s; return *this; }
    Box& insets(Insets in) { insets_ = in; return *this; }
    const std::vector<ItemPtr>& items() const { return items_; }

    void create(HWND parent) override;
    SIZE minimum(int dpi) override;
    SIZE maximum(int dpi) override;
    bool hasHeightForWidth() override;
    int heightForWidth(int width, int dpi) override;
    void place(const RECT& r) override;
    void dpiChanged(int dpi) override;
    int dpiHint = 96;

private:
    std::vector<int> distribute(int length, int dpi, const std::vector<Item*>& items);
    std::vector<Item*> visible() const;
    bool vertical_;
    int spacing_ = 0;
    Insets insets_;
    std::vector<ItemPtr> items_;
};
std::shared_ptr<Box> vbox(int spacing = 0, Insets in = {});
std::shared_ptr<Box> hbox(int spacing = 0, Insets in = {});

// Cells in rows and columns; columns share extra width by their stretch factors.
class Grid : public Item {
public:
    Grid& add(ItemPtr item, int row, int column);
    Grid& spacing(int h, int v) { hs_ = h, vs_ = v; return *this; }
    Grid& columnStretch(int column, int factor);

    void create(HWND parent) override;
    SIZE minimum(int dpi) override;
    bool hasHeightForWidth() override { return true; }
    int heightForWidth(int width, int dpi) override;
    void place(const RECT& r) override;
    void dpiChanged(int dpi) override;
    int dpiHint = 96;

private:
    struct Cell {
        ItemPtr item;
        int row, column;
    };
    std::vector<int> columnWidths(int width, int dpi);
    std::vector<Cell> cells_;
    std::vector<int> stretch_;
    int hs_ = 0, vs_ = 0;
};

// A child window holding a layout, optionally with a solid background (which its
// descendants' backdrop lookup finds).
class Container : public Widget {
public:
    explicit Container(ItemPtr layout, std::optional<Colour> background = std::nullopt);
    void create(HWND parent) override;
    SIZE minimum(int dpi) override;
    SIZE maximum(int dpi) override;
    bool hasHeightForWidth() override { return layout_->hasHeightForWidth(); }
    int heightForWidth(int width, int dpi) override;
    void dpiChanged(int dpi) override { layout_->dpiChanged(dpi); }
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;
    // Lays the content out again also when the size stays (a child was shown or hidden).
    void place(const RECT& r) override;
    void relayout();
    const ItemPtr& layout() const { return layout_; }
    std::optional<Colour> background;

private:
    ItemPtr layout_;
};
std::shared_ptr<Container> container(ItemPtr layout, std::optional<Colour> background = std::nullopt);

// The colour behind a window: the first ancestor container with a solid background,
// searching up to the top-level window; white by default.
Colour backdropOf(HWND hwnd);

// A vertical scroll view over one container; one wheel notch (120) scrolls 20 pixels.
class ScrollView : public Widget {
public:
    explicit ScrollView(std::shared_ptr<Container> content) : content_(std::move(content)) {}
    void create(HWND parent) override;
    SIZE minimum(int dpi) override;
    void dpiChanged(int dpi) override { content_->dpiChanged(dpi); }
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;
    void place(const RECT& r) override;
    void relayout();
    int position() const { return pos_; }
    void scrollTo(int pos);
    const std::shared_ptr<Container>& content() const { return content_; }

private:
    std::shared_ptr<Container> content_;
    int pos_ = 0;
    int range_ = 0;
};

// Stock controls. Their font follows the window's DPI.
class Control : public Widget {
public:
    Control(std::wstring cls, DWORD style, std::string text = {}) : cls_(std::move(cls)), style_(style), text_(std::move(text)) {}
    void create(HWND parent) override;
    void dpiChanged(int dpi) override;
    std::string fontFamily = "Segoe UI";
    int fontPoints = 9;
    bool fontBold = false;
    Colour textColour = palette::ink;
    std::optional<Colour> fieldColour;  // background of edits; none: the backdrop
    bool reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) override;
    std::function<void(int code)> onCommand;
    // Given to the control when it is created (its label's text, for edits and combo
    // boxes); later changes go through setAccessibleName.
    std::string accessibleName;

protected:
    std::wstring cls_;
    DWORD style_;
    DWORD exStyle_ = 0;
    std::string text_;
};

class LineEdit : public Control {
public:
    explicit LineEdit(std::string text = {}, bool password = false);
    void setPlaceholder(const std::string& text);
    void setMaxLength(int n);
    void create(HWND parent) override;

private:
    std::string placeholder_;
    int maxLength_ = 0;
};

// Its vertical scroll bar shows only while the text has more lines than the box.
class MultiEdit : public Control {
public:
    explicit MultiEdit(std::string text = {}, bool readOnly = false);
    void create(HWND parent) override;
    bool reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) override;
    void updateScrollBar();

private:
    bool updating_ = false;
};

// Painted flat on the field colour with a chevron, as the framed text boxes are: the
// stock frame and drop button are not drawn. An editable one shows its placeholder while
// it is empty.
class ComboBox : public Control {
public:
    ComboBox(std::vector<std::string> items, bool editable);
    void create(HWND parent) override;
    int current() const;
    void setCurrent(int index);
    void setPlaceholder(const std::string& text);

private:
    std::vector<std::string> items_;
    std::string placeholder_;
};

class CheckBox : public Control {
public:
    CheckBox(std::string text, bool radio = false, bool firstOfGroup = false);
    bool checked() const;
    void setChecked(bool on);
    std::function<void(bool)> onToggled;
    void create(HWND parent) override;
};

// A ListView in report mode; per-cell text colours through custom draw.
class TableView : public Control {
public:
    struct Column {
        std::string title;
        int width;  // device-independent pixels
    };
    explicit TableView(std::vector<Column> columns);
    void create(HWND parent) override;
    void dpiChanged(int dpi) override;
    void setRows(std::vector<std::vector<std::string>> rows);
    std::function<std::optional<Colour>(int row, int column)> cellColour;
    bool reflect(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) override;
    // Fitted to its content: the columns as wide as their texts (layout::fitColumns) and
    // the table as tall as its rows, so it never scrolls itself; the page around it does.
    // Set before create; for tables whose rows seldom change.
    bool fitContent = false;
    SIZE minimum(int dpi) override;
    SIZE maximum(int dpi) override;
    void place(const RECT& r) override;

private:
    void measure();
    void fitColumns(int width);
    int rowsHeight() const;
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<int> content_;  // each column's widest text with padding, device pixels
};

// Double-buffered drawing in device-independent coordinates.
class Canvas {
public:
    Canvas(HDC dc, int dpi) : dc_(dc), dpi_(dpi) {}
    HDC dc() const { return dc_; }
    int dpi() const { return dpi_; }
    int px(double v) const { return nearest(v * dpi_ / 96.0); }

private:
    HDC dc_;
    int dpi_;
};

// A custom-painted widget: the paint callback receives the client size in
// device-independent pixels and paints everything, background included.
class Custom : public Widget {
public:
    using Paint = std::function<void(Canvas&, int width, int height)>;
    explicit Custom(Paint painter = {}) : paint(std::move(painter)) {}
    void create(HWND parent) override;
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;
    Paint paint;
    // Runs first for every message; return true when handled.
    std::function<bool(UINT, WPARAM, LPARAM, LRESULT&)> onMessage;
    bool tabStop = false;
};

// A top-level window with one root item.
class Window : public Widget {
public:
    Window(std::string title, ItemPtr root, int width, int height);
    void create(HWND owner) override;
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;
    void relayout();
    void addShortcut(UINT modifiers, UINT key, std::function<void()> action);  // MOD_CONTROL etc.
    bool translateShortcut(const MSG& msg);
    std::function<bool()> onClose;  // false keeps the window open
    std::function<void()> onDpiChanged;  // after the window was laid out for a new DPI
    std::wstring className = L"Vantor_Window";  // set before create
    bool quitOnDestroy = true;
    const ItemPtr& root() const { return root_; }
    // The DPI the window is laid out for: the system's, or the last WM_DPICHANGED's.
    int layoutDpi() const { return dpi_; }
    // Scrolls every scroll view holding `child` so that it is in sight.
    static void revealInScrollViews(HWND child);
    // Focus rectangles: hidden until the keyboard is used in the window (runLoop shows
    // them on Tab, arrows and Alt), as in dialogs. True for windows outside the layer.
    static bool focusCuesShown(HWND anyChild);
    void showFocusCues();
    // Regions of the window in order (a sidebar, a page, a header): F6 and Ctrl+Tab move the
    // focus to the next one's first tab stop, with Shift to the previous one.
    void setFocusRegions(std::vector<HWND> regions);
    bool cycleRegions(bool forward);

private:
    struct Shortcut {
        UINT modifiers, key;
        std::function<void()> action;
    };
    void applyDpi(int dpi);
    std::string title_;
    ItemPtr root_;
    int width_, height_;
    int dpi_ = 0;
    bool focusCues_ = false;
    HWND savedFocus_ = nullptr;
    std::vector<Shortcut> shortcuts_;
    std::vector<HWND> regions_;
};

// While one lives, showing or hiding widgets lays the window out no more; at its end the
// window is laid out once. UI thread only.
class LayoutPause {
public:
    explicit LayoutPause(Window& window);
    ~LayoutPause();
    LayoutPause(const LayoutPause&) = delete;
    LayoutPause& operator=(const LayoutPause&) = delete;

private:
    Window& window_;
};

// A tooltip for a window, shown when the mouse rests on it; setting it again replaces the text.
void setTooltip(HWND tool, const std::string& text);

// Message loop with keyboard navigation (Tab, Shift+Tab, arrows, Enter, Space in the
// dialog manner), shortcuts, focus rectangles shown once the keyboard is used and the
// focused control kept in sight. When it returns, the UI is gone: postToUI refuses work
// from then on and work already posted is dropped.
int runLoop(Window& window);

// Runs work on the UI thread (the thread that called initUI). Safe from any thread;
// false (and the work dropped, never run) when the UI is gone.
void initUI();
bool postToUI(std::function<void()> work);
// Ends the post-to-UI facility (runLoop does this on return); pending work is dropped.
void endUI();

std::optional<std::string> openFileDialog(HWND owner, const std::string& title, const std::string& filterName,
                                          const std::string& pattern);
std::optional<std::string> saveFileDialog(HWND owner, const std::string& title, const std::string& filterName,
                                          const std::string& pattern, const std::string& defaultName);
std::optional<std::string> folderDialog(HWND owner, const std::string& title);
int messageBox(HWND owner, const std::string& text, const std::string& caption, UINT flags);

}  // namespace vantor::studio::ui
