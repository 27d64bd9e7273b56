// The console's own widgets on top of the widget layer: painted labels, buttons, wrapped
// text, panels, framed fields, tags, check rows, badges, icons and the app tile, the
// root layout, smooth wheel scrolling, the cached minimum track size and the window frame.
#pragma once

#include "studio/icon.hpp"
#include "studio/text.hpp"
#include "studio/ui_win.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantor::studio {

using ui::Canvas;

// True when focus rectangles are shown in the window of `hwnd`: after the keyboard was
// used, not after mouse clicks alone.
bool studioFocusCues(HWND hwnd);

// The faces chosen once from the installed fonts.
const studioFaces& studioFontFaces();

// Drawing primitives; coordinates are device-independent pixels.
void studioFill(Canvas& c, Colour colour, int x, int y, int w, int h, int radius);
void studioRoundStroke(Canvas& c, Colour colour, int x, int y, int w, int h, int radius);
void studioDash(Canvas& c, Colour colour, int x0, int y, int x1);
void studioTextFont(Canvas& c, const std::string& text, const std::string& family, int points, bool bold, Colour colour,
                    UINT format, int x, int y, int w, int h);
void studioTextAs(Canvas& c, studioFace face, const std::string& text, int points, bool bold, Colour colour,
                  UINT format, int x, int y, int w, int h);
void studioIcon(Canvas& c, const std::string& name, int size, Colour colour, int x, int y, int w, int h);
void studioDrawTile(Canvas& c, int x, int y, int size);
Colour studioBackdrop(const ui::Widget& w);

// Accessible roles.
inline constexpr int roleStaticText = 41;
inline constexpr int rolePushButton = 43;
inline constexpr int roleGraphic = 40;

// A custom-painted widget with an accessible name and role.
class studioPainted : public ui::Custom {
public:
    studioPainted(std::string accessibleName, int accessibleRole, Paint p = {})
        : ui::Custom(std::move(p)), name(std::move(accessibleName)), role(accessibleRole) {}
    void create(HWND parent) override;
    void setName(const std::string& n);
    std::string name;
    int role;
};

// ---- labels ----

class studioTextBox;

struct studioTextSpec {
    std::shared_ptr<studioTextBox>* AssignTo = nullptr;
    std::string Text{};
    int Points = 9;
    bool Bold = false;
    Colour Color = palette::ink;
    UINT Align = DT_LEFT;
    int Width = 0;
    int Height = 0;
    bool Stretch = false;
    studioFace Face = faceText;
};

class studioTextBox : public ui::Custom {
public:
    explicit studioTextBox(const studioTextSpec& spec);
    void create(HWND parent) override;
    const std::string& Text() const { return text; }
    void SetText(const std::string& t);
    void SetColor(Colour c);

    std::string text;
    int points;
    bool bold;
    Colour color;
    UINT align;
    studioFace face;
};
std::shared_ptr<studioTextBox> makeStudioText(const studioTextSpec& spec);

// ---- buttons ----

class studioButton;

// A kind outside these paints like `plain`.
enum class studioButtonKind : int { plain = 0, soft, primary, danger, nav };

struct studioButtonSpec {
    std::shared_ptr<studioButton>* AssignTo = nullptr;
    std::string Text{};
    studioButtonKind Kind = studioButtonKind::plain;
    std::string Icon{};
    int Width = 0;
    std::function<void()> OnClicked{};
};

// Clicks on a press and release both inside (the mouse is captured in between), on Enter
// once per press (key repeats ignored), on Space when it is released, and through its
// accessible default action.
class studioButton : public ui::Custom {
public:
    explicit studioButton(const studioButtonSpec& spec);
    void create(HWND parent) override;
    void SetEnabled(bool on) { setEnabled(on); }
    void SetSelected(bool on);  // navigation buttons: the current page
    void click();               // as a user's click: nothing while it or a container is disabled

    std::string text;
    studioButtonKind kind;
    std::string icon;
    bool selected = false;
    bool hover = false;
    bool pressed = false;  // the left button went down inside and is still held
    bool spaceDown = false;
    std::function<void()> onClick;

private:
    void paintButton(Canvas& c, int w, int h);
    bool message(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out);
};
std::shared_ptr<studioButton> makeStudioButton(const studioButtonSpec& spec);

// ---- wrapped text ----

struct studioWrapMetrics {
    int dpi = 0;
    std::vector<std::int32_t> advance;
    int line = 0;
    std::map<int, int> heights;
};

struct studioWrapSpec {
    std::string Text;
    Colour Color = palette::muted;
};

class studioWrapText : public ui::Widget {
public:
    explicit studioWrapText(const studioWrapSpec& spec);
    void create(HWND parent) override;
    SIZE minimum(int dpi) override;
    bool hasHeightForWidth() override { return true; }
    int heightForWidth(int width, int dpi) override;
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override;
    // Height for a width in device pixels at the window's DPI.
    int HeightForWidth(int w);
    std::size_t cachedHeights();

    std::u16string text;
    Colour color;

private:
    std::shared_ptr<studioWrapMetrics> measured();  // mu held
    void paintText(HDC dc);
    std::mutex mu;
    std::shared_ptr<studioWrapMetrics> metrics;
};
std::shared_ptr<studioWrapText> makeStudioWrap(const studioWrapSpec& spec);

// ---- composites ----

std::shared_ptr<ui::Container> studioPanel(const std::string& title, const std::string& note,
                                           std::vector<ui::ItemPtr> header, std::vector<ui::ItemPtr> body,
                                           int stretch = 0);
// The labelled fields name their control after the label (unless it already has a name).
std::shared_ptr<ui::Container> studioInput(const std::string& label, std::shared_ptr<ui::LineEdit> edit, int width = 0);
std::shared_ptr<ui::Container> studioCombo(std::shared_ptr<ui::ComboBox> combo);
std::shared_ptr<ui::Container> studioComboInput(const std::string& label, std::shared_ptr<ui::ComboBox> combo);
// Frames any stock control (a multi-line edit, a table) in the flat field box.
std::shared_ptr<ui::Container> studioFrame(ui::ItemPtr control, Colour inside = palette::field, ui::Insets in = {10, 6, 10, 6});
// The frame line of a field while the focus is in it.
inline constexpr Colour studioFocusLine = palette::green;
// Marks the framed field of a control as wrong (its frame turns red) or clears the mark;
// false when the control sits in no frame.
bool studioMarkInvalid(const ui::Widget& control, bool invalid);
std::shared_ptr<studioPainted> studioTag(const std::string& text, Colour textColour, Colour background);
std::shared_ptr<ui::Box> studioCheckRow(const std::string& icon, Colour colour, const std::string& text);
std::shared_ptr<studioPainted> studioBadge(int number);

void studioRemoveEdge(HWND hwnd);
void studioSmoothWheel(HWND scrollView);
void studioCacheMinMax(HWND mainWindow);
void applyStudioWindowChrome(HWND mainWindow);
HICON makeStudioIcon();
// The application tile at size pixels with its square in another colour (the tray's states).
HICON makeStudioTileIcon(int size, Colour square);
// An icon of a square picture; nullptr when it cannot be made.
HICON iconOfImage(const studioicon::Image& image);

// The main window's layout: a fixed-width sidebar, the body, and optionally a bar under
// the body.
class studioRootLayout : public ui::Item {
public:
    explicit studioRootLayout(std::vector<ui::ItemPtr> children) : children_(std::move(children)) {}
    void create(HWND parent) override;
    SIZE minimum(int dpi) override;
    void place(const RECT& r) override;
    void dpiChanged(int dpi) override;
    int dpiHint = 96;

private:
    std::vector<ui::ItemPtr> children_;
};

}  // namespace vantor::studio
