/*
 * Paints and assembles the studio's controls on top of the ui layer. The paint callbacks go
 * through a few helpers that theme the colour, turn device-independent units into pixels and draw
 * with GDI; curved edges and icons are alpha blended through one memory DC, one scratch bitmap and
 * one bitmap cache, all shared and tied to the UI thread. Button input from mouse, keyboard and
 * accessibility meets in click(). Factory functions nest containers to make frames, panels and
 * labelled inputs. Window subclasses add wheel, minimum size and frame colour handling, and free
 * their data when the window goes.
 */
#include "studio/widgets_win.hpp"

#include <commctrl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vantor::studio {

using ui::nearest;
using ui::scale;

namespace {

// A 32-bit top-down DIB section; bits are premultiplied BGRA.
HBITMAP makeDib(int w, int h, std::uint8_t** bits) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    // A negative height puts row 0 at the top, which lets the pixel loops index rows by y
    // directly.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* p = nullptr;
    // The pixel memory belongs to the bitmap and goes with DeleteObject. On failure the handle is
    // null, so callers test the handle and the bits before writing.
    HBITMAP bmp = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    *bits = static_cast<std::uint8_t*>(p);
    return bmp;
}

// Painting blends many small bitmaps (icons, the curved parts of rounded shapes); one
// memory DC to select them into and one scratch bitmap for coverage serve them all, so a
// repaint creates no GDI objects. UI thread only, kept for the process.
HDC blendSource() {
    static HDC dc = CreateCompatibleDC(nullptr);
    return dc;
}

struct scratchBitmap {
    HBITMAP bmp = nullptr;
    std::uint8_t* bits = nullptr;
    int w = 0, h = 0;
};

// At least w x h pixels; rows are `w` of the scratch's own width apart.
const scratchBitmap& scratch(int w, int h) {
    static scratchBitmap s;
    // Grows in each direction on its own and does not shrink: 100 x 10 followed by a request for
    // 20 x 50 becomes 100 x 50.
    if (w > s.w || h > s.h) {
        if (s.bmp) DeleteObject(s.bmp);
        s.w = std::max(w, s.w), s.h = std::max(h, s.h);
        s.bmp = makeDib(s.w, s.h, &s.bits);
        // Back to zero size after a failure, so the next call tries again instead of trusting a
        // size that has no pixels.
        if (!s.bmp || !s.bits) s = {};
    }
    GdiFlush();  // earlier blends from it are done before its bits change
    return s;
}

void alphaDraw(HDC dc, HBITMAP bmp, int x, int y, int w, int h) {
    HDC mem = blendSource();
    HGDIOBJ old = SelectObject(mem, bmp);
    // The constant alpha of 255 leaves the blending to the per-pixel alpha, and AC_SRC_ALPHA
    // expects colour channels already multiplied by it.
    BLENDFUNCTION bf{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    AlphaBlend(dc, x, y, w, h, mem, 0, 0, w, h, bf);
    // A bitmap cannot be deleted while it is selected into a DC, and scratch() deletes its own
    // when it grows, so the old object goes back at once.
    SelectObject(mem, old);
}

// Gives a new bitmap that the caller owns, or null for an empty image or a failed allocation.
HBITMAP imageToBitmap(const studioicon::Image& img) {
    if (img.empty()) return nullptr;
    std::uint8_t* bits = nullptr;
    HBITMAP bmp = makeDib(img.width, img.height, &bits);
    if (!bmp || !bits) return nullptr;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const std::uint8_t* s = img.at(x, y);
            std::uint8_t* d = bits + (static_cast<std::size_t>(y) * img.width + x) * 4;
            // Turns straight RGBA into premultiplied BGRA: a channel of 200 at alpha 128 becomes
            // 200 * 128 / 255 = 100.
            d[0] = static_cast<std::uint8_t>(s[2] * s[3] / 255);
            d[1] = static_cast<std::uint8_t>(s[1] * s[3] / 255);
            d[2] = static_cast<std::uint8_t>(s[0] * s[3] / 255);
            d[3] = s[3];
        }
    return bmp;
}

// Coverage of a colour over a pixel rectangle, blended onto the canvas.
template <class F>
void blendCoverage(HDC dc, Colour colour, int x0, int y0, int x1, int y1, F coverage) {
    // The rectangle is half open, x1 and y1 excluded. An empty one returns before the scratch
    // bitmap is touched.
    const int w = x1 - x0, h = y1 - y0;
    if (w <= 0 || h <= 0) return;
    const scratchBitmap& s = scratch(w, h);
    if (!s.bmp) return;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Coverage is sampled at the pixel's centre, hence the half, in the canvas's
            // coordinates and not the scratch's.
            const double c = studioicon::clamp01(coverage(x0 + x + 0.5, y0 + y + 0.5));
            const int a = static_cast<int>(std::lround(c * 255));
            // Rows are s.w pixels apart, not w, because the scratch may be wider than this
            // rectangle. Using w would shear the picture.
            std::uint8_t* d = s.bits + (static_cast<std::size_t>(y) * s.w + x) * 4;
            // Coverage doubles as alpha and premultiplies the colour: 0.5 gives a = 128, and a
            // channel of 200 is stored as 100.
            d[0] = static_cast<std::uint8_t>(blueOf(colour) * a / 255);
            d[1] = static_cast<std::uint8_t>(greenOf(colour) * a / 255);
            d[2] = static_cast<std::uint8_t>(redOf(colour) * a / 255);
            d[3] = static_cast<std::uint8_t>(a);
        }
    // Every pixel of the w x h corner was just rewritten, so what an earlier shape left elsewhere
    // in the scratch is not drawn.
    alphaDraw(dc, s.bmp, x0, y0, w, h);
}

void solid(HDC dc, Colour colour, int x0, int y0, int x1, int y1) {
    // Empty or reversed spans are dropped here, so callers may pass bands that vanish when the
    // corners take up the whole shape.
    if (x1 <= x0 || y1 <= y0) return;
    RECT r{x0, y0, x1, y1};
    FillRect(dc, &r, ui::brush(colour));
}

// The app tile: the route glyph in night on a mint square.
studioicon::Image studioTile(int size) {
    using P = std::uint8_t;
    constexpr Colour sq = palette::mint, gl = palette::night;
    return studioicon::Tile(size, P(redOf(sq)), P(greenOf(sq)), P(blueOf(sq)), 255, P(redOf(gl)), P(greenOf(gl)), P(blueOf(gl)), 255);
}

// Bitmaps of icons and tiles by key; UI thread only, kept for the process.
std::map<std::string, HBITMAP>& bitmapCache() {
    static std::map<std::string, HBITMAP> cache;
    return cache;
}

}  // namespace

// The font list is read from the registry on the first call and kept, so a font installed later is
// not noticed while the process runs.
const studioFaces& studioFontFaces() {
    static const studioFaces faces = [] {
        std::vector<std::string> names;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, KEY_QUERY_VALUE,
                          &key) != ERROR_SUCCESS)
            return studioFaces{};
        // The bound ends the loop even if the call keeps failing with some other error. A name
        // that does not fit the buffer is skipped and the next index tried.
        for (DWORD i = 0; i < 4096; ++i) {
            wchar_t name[512];
            // The length is both input and output: it has to be set back to the full capacity
            // before each call, or a short name would limit the next one.
            DWORD len = 512;
            const LONG rc = RegEnumValueW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc == ERROR_SUCCESS) names.push_back(toUtf8(std::wstring_view(name, len)));
        }
        RegCloseKey(key);
        return chooseStudioFaces(studioFontFamilies(names));
    }();
    return faces;
}

// Fills a rectangle, rounded if radius is above zero, with plain GDI fills for the straight parts
// and blended pixels just for the corners, which keeps large areas cheap.
void studioFill(Canvas& c, Colour colour, int x, int y, int w, int h, int radius) {
    colour = ui::themed(colour, colourUse::fill);
    // Converts the edges, not the width and height, so two shapes sharing an edge in
    // device-independent units share the same pixel edge, without a gap or overlap from rounding.
    const int x0 = c.px(x), y0 = c.px(y), x1 = c.px(x + w), y1 = c.px(y + h);
    if (radius <= 0) {
        solid(c.dc(), colour, x0, y0, x1, y1);
        return;
    }
    // The radius names the corner ellipse's size, as in RoundRect: the corners curve by half of it.
    const double r = std::min({radius / 2.0 * c.dpi() / 96.0, (x1 - x0) / 2.0, (y1 - y0) / 2.0});
    // The corner squares are r rounded up: radius 8 at 96 dpi gives r = 4 and k = 4, at 120 dpi r
    // = 5 and k = 5.
    const int k = static_cast<int>(std::ceil(r));
    // Three bands leave out the four corner squares. For 100 x 34 pixels with k = 4 the middle
    // band covers rows 4 to 30, and the top and bottom bands columns 4 to 96.
    solid(c.dc(), colour, x0, y0 + k, x1, y1 - k);
    solid(c.dc(), colour, x0 + k, y0, x1 - k, y0 + k);
    solid(c.dc(), colour, x0 + k, y1 - k, x1 - k, y1);
    auto cov = [&](double px, double py) {
        // The distance is negative inside the shape, so coverage is a half on the outline and full
        // from half a pixel inside it.
        return 0.5 - studioicon::boxDistance({px, py}, x0, y0, x1 - x0, y1 - y0, r);
    };
    // The max keeps the second column or row of corners from overlapping the first, which would
    // blend pixels twice and darken them. With a width of 5 and k = 3 the second starts at 3, not
    // 2, and the min below cuts it at 5.
    const int xs[2] = {x0, std::max(x0 + k, x1 - k)}, ys[2] = {y0, std::max(y0 + k, y1 - k)};
    for (int ix = 0; ix < 2; ++ix)
        for (int iy = 0; iy < 2; ++iy)
            blendCoverage(c.dc(), colour, xs[ix], ys[iy], std::min(x1, xs[ix] + k), std::min(y1, ys[iy] + k), cov);
}

void studioRoundStroke(Canvas& c, Colour colour, int x, int y, int w, int h, int radius) {
    colour = ui::themed(colour, colourUse::ink);
    // A one-pixel pen drawn on the rectangle's outer pixels, right and bottom edges included.
    const int x0 = c.px(x), y0 = c.px(y), x1 = c.px(x + w) + 1, y1 = c.px(y + h) + 1;
    // The outer max guards against a negative size, which would otherwise give a negative radius.
    const double r = std::max(0.0, std::min({radius / 2.0 * c.dpi() / 96.0, (x1 - x0) / 2.0, (y1 - y0) / 2.0}));
    auto cov = [&](double px, double py) {
        const double d = studioicon::boxDistance({px, py}, x0, y0, x1 - x0, y1 - y0, r);
        // The shape less the same shape one pixel further in leaves a ring. At d = -0.5, the
        // centre of an edge pixel, this is 1 - 0 = 1; at d = -1.5 it is 1 - 1 = 0.
        return studioicon::clamp01(0.5 - d) - studioicon::clamp01(-0.5 - d);
    };
    const int k = static_cast<int>(std::ceil(r));
    // With at most one pixel left between the corners, the whole small area is blended in one
    // pass, so corner squares cannot overlap. With k = 4 that means sizes up to 9 pixels.
    if (x1 - x0 <= 2 * k + 1 || y1 - y0 <= 2 * k + 1) {
        blendCoverage(c.dc(), colour, x0, y0, x1, y1, cov);
        return;
    }
    // Only the corners curve: the runs between them are one solid pixel, and the inside
    // stays untouched, so large outlines cost their edges, not their area.
    solid(c.dc(), colour, x0 + k, y0, x1 - k, y0 + 1);
    solid(c.dc(), colour, x0 + k, y1 - 1, x1 - k, y1);
    solid(c.dc(), colour, x0, y0 + k, x0 + 1, y1 - k);
    solid(c.dc(), colour, x1 - 1, y0 + k, x1, y1 - k);
    // The corner squares begin where the solid runs end, so no pixel is painted twice.
    blendCoverage(c.dc(), colour, x0, y0, x0 + k, y0 + k, cov);
    blendCoverage(c.dc(), colour, x1 - k, y0, x1, y0 + k, cov);
    blendCoverage(c.dc(), colour, x0, y1 - k, x0 + k, y1, cov);
    blendCoverage(c.dc(), colour, x1 - k, y1 - k, x1, y1, cov);
}

void studioDash(Canvas& c, Colour colour, int x0, int y, int x1) {
    // Dashes of 4 with gaps of 3, the last one clipped at the end: from 0 to 10 this draws 0 to 4
    // and 7 to 10.
    for (int x = x0; x < x1; x += 7) studioFill(c, colour, x, y, std::min(4, x1 - x), 2, 0);
}

void studioTextFont(Canvas& c, const std::string& text, const std::string& family, int points, bool bold, Colour colour,
                    UINT format, int x, int y, int w, int h) {
    if (text.empty() || w <= 0 || h <= 0) return;
    // The font comes from the layer's cache and is not deleted here. The old one is selected back
    // at the end, so the canvas keeps its state.
    HGDIOBJ old = SelectObject(c.dc(), ui::font(family, points, bold, c.dpi()));
    SetBkMode(c.dc(), TRANSPARENT);
    SetTextColor(c.dc(), ui::themed(colour, colourUse::ink));
    RECT r{c.px(x), c.px(y), c.px(x + w), c.px(y + h)};
    std::wstring t = toUtf16(text);
    // DT_NOPREFIX makes an ampersand in the text show as itself instead of underlining the next
    // letter; text that is too long ends in an ellipsis.
    DrawTextW(c.dc(), t.c_str(), static_cast<int>(t.size()), &r, format | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(c.dc(), old);
}

void studioTextAs(Canvas& c, studioFace face, const std::string& text, int points, bool bold, Colour colour,
                  UINT format, int x, int y, int w, int h) {
    // The family is chosen for each text, as the same face may need another font for other
    // characters.
    studioTextFont(c, text, studioFaceFamily(studioFontFaces(), face, text), points, bold, colour, format, x, y, w, h);
}

void studioIcon(Canvas& c, const std::string& name, int size, Colour colour, int x, int y, int w, int h) {
    if (name.empty()) return;
    // The colour is themed before the key is built, so a switch to high contrast leads to a new
    // cache entry and not to the old colours.
    colour = ui::themed(colour, colourUse::ink);
    const int dpi = c.dpi();
    const int s = nearest(size * dpi / 96.0);
    char key[256];
    std::snprintf(key, sizeof key, "%s|%d|%u|%d", name.c_str(), s, static_cast<unsigned>(colour), dpi);
    auto& cache = bitmapCache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        HBITMAP bmp = imageToBitmap(studioicon::Render(name, s, static_cast<std::uint8_t>(redOf(colour)),
                                                       static_cast<std::uint8_t>(greenOf(colour)),
                                                       static_cast<std::uint8_t>(blueOf(colour)), 255));
        // A failed rendering is not cached, and the next repaint tries it again.
        if (!bmp) return;
        it = cache.emplace(key, bmp).first;
    }
    // Centres the icon in the box: w * dpi / 192 is half the width in pixels. At 96 dpi, x = 12, w
    // = 24 and s = 18 give a centre of 24 and a left edge of 15.
    alphaDraw(c.dc(), it->second, nearest(w * dpi / 192.0 + x * dpi / 96.0) - s / 2,
              nearest(h * dpi / 192.0 + y * dpi / 96.0) - s / 2, s, s);
}

void studioDrawTile(Canvas& c, int x, int y, int size) {
    const int dpi = c.dpi();
    const int s = nearest(size * dpi / 96.0);
    char key[64];
    // Shares the cache with the icons. Their keys have four parts and this one three, so the two
    // cannot collide.
    std::snprintf(key, sizeof key, "tile|%d|%d", s, dpi);
    auto& cache = bitmapCache();
    auto it = cache.find(key);
    if (it == cache.end()) {
        HBITMAP bmp = imageToBitmap(studioTile(s));
        if (!bmp) return;
        it = cache.emplace(key, bmp).first;
    }
    alphaDraw(c.dc(), it->second, nearest(x * dpi / 96.0), nearest(y * dpi / 96.0), s, s);
}

Colour studioBackdrop(const ui::Widget& w) { return ui::backdropOf(w.hwnd); }

// The window has to exist before its accessible name and role can be attached, so the base call
// comes first.
void studioPainted::create(HWND parent) {
    ui::Custom::create(parent);
    setAccessible(name, role);
}

void studioPainted::setName(const std::string& n) {
    if (n == name) return;
    name = n;
    // Before creation the name is just stored, and create() publishes it.
    if (hwnd) setAccessible(name, role);
}

// ---- studioTextBox ----

studioTextBox::studioTextBox(const studioTextSpec& spec)
    : text(spec.Text), points(spec.Points), bold(spec.Bold), color(spec.Color), align(spec.Align), face(spec.Face) {
    // An explicit width wins. Otherwise it is the estimate, 7 percent more for bold, plus 8 to
    // spare: an estimate of 50 in bold gives 53 + 8 = 61.
    const int width = spec.Width ? spec.Width
                                 : static_cast<int>(studioEstimate(spec.Text, spec.Points) * (spec.Bold ? 1.07 : 1.0)) + 8;
    // The default height follows the point size: 9 points give 24.
    const int height = spec.Height ? spec.Height : 2 * spec.Points + 6;
    minW = width;
    minH = maxH = height;
    maxW = spec.Stretch ? INT_MAX : width;
    // The callback reads the members when it paints, so SetText and SetColor need just a repaint.
    // It holds a plain this, which is sound because the callback is a member of the box.
    paint = [this](Canvas& c, int w, int h) {
        // Clears the whole box first, or the previous text would show through the transparent text
        // background.
        studioFill(c, studioBackdrop(*this), 0, 0, w, h, 0);
        studioTextAs(c, face, text, points, bold, color, align | DT_VCENTER | DT_SINGLELINE, 0, 0, w, h);
    };
}

void studioTextBox::create(HWND parent) {
    ui::Custom::create(parent);
    setAccessible(text, roleStaticText);
}

// The widths stay as the constructor set them, so a text that outgrows the box is drawn with an
// ellipsis.
void studioTextBox::SetText(const std::string& t) {
    if (t == text) return;
    text = t;
    setAccessible(text, roleStaticText);
    repaint();
}

void studioTextBox::SetColor(Colour c) {
    if (c == color) return;
    color = c;
    repaint();
}

std::shared_ptr<studioTextBox> makeStudioText(const studioTextSpec& spec) {
    auto box = std::make_shared<studioTextBox>(spec);
    // Hands the caller a second reference for later updates, while the returned one usually goes
    // into a layout.
    if (spec.AssignTo) *spec.AssignTo = box;
    return box;
}

// ---- studioButton ----

bool studioFocusCues(HWND hwnd) { return ui::Window::focusCuesShown(hwnd); }

studioButton::studioButton(const studioButtonSpec& spec)
    : text(spec.Text), kind(spec.Kind), icon(spec.Icon), onClick(spec.OnClicked) {
    const bool primary = kind == studioButtonKind::primary, nav = kind == studioButtonKind::nav;
    int width = spec.Width;
    if (!width) {
        // 62 covers the margins and the icon with its gap, and a button without an icon gives 22
        // back. An estimate of 40 makes 102 with an icon, and 80 without one, which is then raised
        // to 88.
        width = static_cast<int>(studioEstimate(text, 9) * (primary ? 1.07 : 1.0)) + 62;
        if (icon.empty()) width -= 22;
        width = std::max(width, 88);
    }
    const int height = nav ? 38 : 34;
    minH = maxH = height;
    minW = width;
    // Navigation buttons stretch to the column's width; the other kinds keep their computed one.
    maxW = nav ? INT_MAX : width;
    // The navigation is one tab stop, its selected button; arrows move within it.
    tabStop = !nav || selected;
    paint = [this](Canvas& c, int w, int h) { paintButton(c, w, h); };
    onMessage = [this](UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) { return message(msg, wp, lp, out); };
}

void studioButton::create(HWND parent) {
    ui::Custom::create(parent);
    SetWindowTextW(hwnd, toUtf16(text).c_str());
    // An assistive tool's action takes the same path as a mouse press, including the enabled check
    // in click().
    ui::accessibleInfo info{text, rolePushButton, "按下", [this] { click(); }, {}};
    // Only navigation buttons report a selected state; the others stay plain push buttons.
    if (kind == studioButtonKind::nav) info.selected = [this] { return selected; };
    ui::setAccessibleInfo(hwnd, std::move(info));
}

void studioButton::SetSelected(bool on) {
    // Leaving early on no change also keeps screen readers from hearing a selection event that did
    // not happen.
    if (on == selected) return;
    selected = on;
    if (hwnd && kind == studioButtonKind::nav) {
        const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
        // Moves just the tab stop bit with the selection and keeps the window's other style bits.
        SetWindowLongPtrW(hwnd, GWL_STYLE, on ? style | WS_TABSTOP : style & ~static_cast<LONG_PTR>(WS_TABSTOP));
    }
    if (hwnd) NotifyWinEvent(on ? EVENT_OBJECT_SELECTIONADD : EVENT_OBJECT_SELECTIONREMOVE, hwnd, OBJID_CLIENT, CHILDID_SELF);
    repaint();
}

namespace {

// The next (or previous) navigation button beside this one that shows and is enabled.
HWND neighbourNav(HWND from, bool next) {
    // Walks the siblings in window order and stops at either end without wrapping. The caller then
    // leaves the focus where it is.
    for (HWND h = GetWindow(from, next ? GW_HWNDNEXT : GW_HWNDPREV); h; h = GetWindow(h, next ? GW_HWNDNEXT : GW_HWNDPREV)) {
        auto* b = dynamic_cast<studioButton*>(ui::Widget::of(h));
        if (b && b->kind == studioButtonKind::nav && IsWindowVisible(h) && IsWindowEnabled(h)) return h;
    }
    return nullptr;
}

}  // namespace

void studioButton::click() {
    // All ways of pressing end here, so the enabled state is checked at the moment of acting: a
    // button disabled between press and release does nothing.
    if (hwnd && enabledWithParents() && onClick) {
        // A copy: the action may replace or destroy this button's handler.
        auto action = onClick;
        action();
    }
}

// True means the message is finished and out holds its result; false hands it on, even where some
// state was updated on the way.
bool studioButton::message(UINT msg, WPARAM wp, LPARAM lp, LRESULT& out) {
    switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        // A double-click's second press counts as a press of its own; a release without a
        // press here (the end of a double-click that closed a dialog above) does nothing.
        if (!enabledWithParents()) break;
        pressed = true;
        // With the capture, the release arrives here even when the pointer has left the button.
        SetCapture(hwnd);
        SetFocus(hwnd);
        repaint();
        out = 0;
        return true;
    case WM_LBUTTONUP: {
        if (!pressed) break;
        pressed = false;
        // pressed is already false, so the WM_CAPTURECHANGED that this call sends finds nothing to
        // cancel.
        if (GetCapture() == hwnd) ReleaseCapture();
        RECT rc;
        GetClientRect(hwnd, &rc);
        // The coordinates are signed: a release left of or above the button is negative, and
        // without the cast to short -5 would read as 65531.
        const POINT pt{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        repaint();
        // A release outside cancels the press. click() comes after the state is reset, and no
        // member is read after it, because the action may destroy the button.
        if (PtInRect(&rc, pt)) click();
        out = 0;
        return true;
    }
    case WM_CAPTURECHANGED:
        // Another window taking the capture, such as a dialog that opens, drops the press, so a
        // later release does not fire it.
        if (pressed && reinterpret_cast<HWND>(lp) != hwnd) {
            pressed = false;
            repaint();
        }
        break;
    case WM_KEYDOWN:
        if (kind == studioButtonKind::nav && (wp == VK_UP || wp == VK_DOWN)) {
            // Arrows move the focus and not the selection. The key counts as handled even at the
            // end of the list, where there is no neighbour.
            if (HWND to = neighbourNav(hwnd, wp == VK_DOWN)) SetFocus(to);
            out = 0;
            return true;
        }
        // Enter acts on the key going down, so the repeats of a held key are filtered out, or one
        // long press would run the action many times.
        if (wp == VK_RETURN && !(HIWORD(lp) & KF_REPEAT)) {
            click();
            out = 0;
            return true;
        }
        // Space acts on release, so the press is just noted here. Repeats are swallowed below
        // without setting the flag again.
        if (wp == VK_SPACE && !(HIWORD(lp) & KF_REPEAT) && enabledWithParents()) spaceDown = true;
        if (wp == VK_SPACE) {
            out = 0;
            return true;
        }
        break;
    case WM_KEYUP:
        if (wp == VK_SPACE) {
            // Requires that the press began on this button: a Space pressed elsewhere and released
            // here does nothing. The flag is cleared before click(), which may destroy the button.
            const bool wasDown = spaceDown;
            spaceDown = false;
            if (wasDown) click();
            out = 0;
            return true;
        }
        break;
    case WM_GETDLGCODE: {
        const auto* m = reinterpret_cast<const MSG*>(lp);
        // Claims Enter and Space for this button. Otherwise the dialog manager could take Enter
        // for the default button. lp is null when the question is about no particular message.
        if (m && (m->message == WM_KEYDOWN || m->message == WM_KEYUP || m->message == WM_CHAR) &&
            (m->wParam == VK_RETURN || m->wParam == VK_SPACE || m->wParam == L' ' || m->wParam == L'\r')) {
            out = DLGC_WANTMESSAGE | DLGC_BUTTON;
            return true;
        }
        // Without DLGC_WANTARROWS the dialog manager would use the arrows itself and they would
        // not reach WM_KEYDOWN.
        out = DLGC_BUTTON | (kind == studioButtonKind::nav ? DLGC_WANTARROWS : 0);
        return true;
    }
    case WM_SETFOCUS:
        repaint();
        break;
    case WM_KILLFOCUS:
        // Losing the focus gives up a Space that is still held, as its release goes to another
        // window.
        spaceDown = false;
        repaint();
        break;
    case WM_UPDATEUISTATE: repaint(); break;
    case WM_MOUSEMOVE:
        if (!hover) {
            hover = true;
            // Leave tracking ends once it has fired, so it is requested again on the first move
            // after each leave. The hover flag keeps it to one request per visit.
            TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, hwnd, 0};
            TrackMouseEvent(&t);
            repaint();
        }
        break;
    case WM_MOUSELEAVE:
        hover = false;
        repaint();
        break;
    default: break;
    }
    return false;  // the layer's own handling follows
}

void studioButton::paintButton(Canvas& c, int w, int h) {
    const bool nav = kind == studioButtonKind::nav, primary = kind == studioButtonKind::primary;
    // The rounded fill leaves the corners uncovered, so they are painted in the surrounding colour
    // first. Navigation buttons use night directly.
    studioFill(c, nav ? palette::night : studioBackdrop(*this), 0, 0, w, h, 0);
    // These start without a value. Each case, the default included, sets all four, and a new case
    // has to do the same.
    Colour fill, outline, textColour, iconColour;
    switch (kind) {
    case studioButtonKind::nav:
        fill = outline = palette::night;
        textColour = palette::nightText;
        iconColour = palette::navIcon;
        if (hover) fill = outline = palette::nightRaised;
        // Tested after hover, so a selected button keeps its selected look under the pointer.
        if (selected) {
            fill = outline = palette::navSelected;
            textColour = palette::navSelectedText;
            iconColour = palette::mint;
        }
        break;
    case studioButtonKind::soft:
        fill = palette::greenTint, outline = palette::softLine, textColour = iconColour = palette::green;
        if (hover) fill = palette::softHover;
        break;
    case studioButtonKind::primary:
        fill = palette::mint, outline = palette::primaryLine, textColour = iconColour = palette::night;
        if (hover) fill = palette::primaryHover;
        break;
    case studioButtonKind::danger:
        fill = palette::white, outline = palette::dangerLine, textColour = iconColour = palette::red;
        if (hover) fill = palette::redTint;
        break;
    default:
        fill = palette::white, outline = palette::line, textColour = palette::ink, iconColour = palette::muted;
        if (hover) fill = palette::field, outline = palette::plainHoverLine;
        break;
    }
    // Comes after the switch, so being disabled overrides kind, hover and selection.
    if (!enabledWithParents()) {
        fill = palette::disabledFill, outline = palette::disabledLine, textColour = palette::disabledText,
        iconColour = palette::disabledIcon;
    }
    studioFill(c, fill, 0, 0, w, h, 8);
    // In high contrast every button keeps a visible outline.
    if (outline != fill || ui::highContrast()) studioRoundStroke(c, outline, 0, 0, w - 1, h - 1, 8);
    // The selection bar at the left edge leaves 10 free above and below: at a height of 38 it is
    // 18 tall.
    if (nav && selected) studioFill(c, palette::mint, 0, 10, 3, h - 20, 2);
    // The ring needs both the focus and the system's cue state, so it stays hidden until the
    // window shows focus cues.
    if (GetFocus() == hwnd && studioFocusCues(hwnd))
        studioRoundStroke(c, nav ? palette::mint : (primary ? palette::night : palette::green), 2, 2, w - 5, h - 5, 6);
    if (nav) {
        studioIcon(c, icon, 18, iconColour, 12, 0, 24, h);
        studioTextAs(c, faceText, text, 10, selected, textColour, DT_LEFT | DT_VCENTER | DT_SINGLELINE, 44, 0, w - 48, h);
        return;
    }
    const double e = studioEstimate(text, 9) * (primary ? 1.07 : 1.0);
    int x;
    if (!icon.empty()) {
        // Centres the icon and text as one group, 16 for the icon and 6 for the gap. With w = 120
        // and e = 50 the icon starts at 24 and the text at 46.
        const int x0 = static_cast<int>((w - e - 22) / 2);
        studioIcon(c, icon, 16, iconColour, x0, 0, 16, h);
        x = x0 + 22;
    } else {
        x = static_cast<int>((w - e) / 2);
    }
    // The text starts at its estimated left edge but may run on to 4 before the right edge, so an
    // estimate that is a little low does not cut it.
    studioTextAs(c, faceText, text, 9, primary, textColour, DT_LEFT | DT_VCENTER | DT_SINGLELINE, x, 0, w - x - 4, h);
}

std::shared_ptr<studioButton> makeStudioButton(const studioButtonSpec& spec) {
    auto b = std::make_shared<studioButton>(spec);
    if (spec.AssignTo) *spec.AssignTo = b;
    return b;
}

// ---- studioWrapText ----

namespace {

// The wrap font: the layer's font cache holds it per DPI.
HFONT wrapFont(int dpi) { return ui::font("Segoe UI", 9, false, dpi); }

}  // namespace

studioWrapText::studioWrapText(const studioWrapSpec& spec) : color(spec.Color) {
    const std::wstring w = toUtf16(spec.Text);
    // Kept as char16_t so that the line breaking works on the same UTF-16 units that GDI measures.
    text.assign(w.begin(), w.end());
    maxW = INT_MAX;
    stretch = 1;
}

void studioWrapText::create(HWND parent) {
    ui::registerWidgetClass(L"Vantor_Studio_WrapText", 0);
    // The widget's address travels as the creation parameter. It is cast to ui::Widget* first,
    // because a void* may only be turned back into the type it was made from.
    CreateWindowExW(0, L"Vantor_Studio_WrapText", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr,
                    GetModuleHandleW(nullptr), static_cast<ui::Widget*>(this));
    setAccessible(toUtf8(std::wstring(text.begin(), text.end())), roleStaticText);
}

// The callers hold mu. The result is kept per DPI, and a new DPI gets a new object, which drops
// the cached heights along with the old widths.
std::shared_ptr<studioWrapMetrics> studioWrapText::measured() {
    const int dpi = ui::dpiOf(hwnd);
    if (metrics && metrics->dpi == dpi) return metrics;
    auto m = std::make_shared<studioWrapMetrics>();
    m->dpi = dpi;
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, wrapFont(dpi));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    m->line = tm.tmHeight;
    m->advance.assign(text.size(), 0);
    if (!text.empty()) {
        static_assert(sizeof(wchar_t) == sizeof(char16_t));
        SIZE size{};
        std::vector<INT> dx(text.size());
        // dx receives running totals, not single widths: characters 5 and 6 wide give 5 and 11.
        // The huge limit makes every character count as fitting.
        GetTextExtentExPointW(dc, reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()), 1 << 30,
                              nullptr, dx.data(), &size);
        for (std::size_t k = 0; k < dx.size(); ++k) m->advance[k] = dx[k];
    }
    // The cached font is taken out of the temporary DC before that is deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    metrics = m;
    return m;
}

int studioWrapText::HeightForWidth(int w) {
    std::lock_guard lock(mu);
    auto m = measured();
    if (auto it = m->heights.find(w); it != m->heights.end()) return it->second;
    // Whole lines times the line height: three lines of 15 pixels make 45.
    const int h = static_cast<int>(studioWrapLines(text, m->advance, w).size()) * m->line;
    // Resizing a window asks for many widths, so the cache is emptied once it holds more than 512
    // and then starts again with this one.
    if (m->heights.size() > 512) m->heights.clear();
    m->heights.emplace(w, h);
    return h;
}

std::size_t studioWrapText::cachedHeights() {
    std::lock_guard lock(mu);
    // Zero until something has been measured, and again after a change of DPI until a height is
    // asked for.
    return metrics ? metrics->heights.size() : 0;
}

// Asks for the height at a practically unlimited width, the text without wrapping, and lets the
// width shrink to 1. The true height comes from heightForWidth.
SIZE studioWrapText::minimum(int) { return {1, HeightForWidth(1 << 30)}; }

// The DPI argument goes unused because measured() takes it from the window.
int studioWrapText::heightForWidth(int width, int) { return HeightForWidth(width); }

void studioWrapText::paintText(HDC dc) {
    RECT rc;
    GetClientRect(hwnd, &rc);
    // Paints the whole background itself, since WM_ERASEBKGND below reports it as already erased.
    FillRect(dc, &rc, ui::brush(ui::themed(ui::backdropOf(hwnd), colourUse::fill)));
    std::vector<studioLine> lines;
    int line = 0;
    {
        // The lines are copied out under the lock and drawn after it is released, so drawing does
        // not hold up a height query.
        std::lock_guard lock(mu);
        auto m = measured();
        lines = studioWrapLines(text, m->advance, rc.right);
        line = m->line;
    }
    HGDIOBJ old = SelectObject(dc, wrapFont(ui::dpiOf(hwnd)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, ui::themed(color, colourUse::ink));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto [a, e] = lines[i];
        // a and e bound a half-open range of UTF-16 units. An empty line draws nothing but still
        // takes its height, because the position comes from i.
        if (e > a)
            TextOutW(dc, 0, static_cast<int>(i) * line, reinterpret_cast<const wchar_t*>(text.data() + a),
                     static_cast<int>(e - a));
    }
    SelectObject(dc, old);
}

LRESULT studioWrapText::handle(UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        paintText(dc);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Saying the background is erased avoids a flash between the erase and the paint.
    case WM_ERASEBKGND: return 1;
    case WM_WINDOWPOSCHANGED:
        // A new width can move every line break, so the whole text is repainted and not just the
        // newly exposed strip.
        InvalidateRect(hwnd, nullptr, FALSE);
        return DefWindowProcW(hwnd, msg, wp, lp);
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

std::shared_ptr<studioWrapText> makeStudioWrap(const studioWrapSpec& spec) { return std::make_shared<studioWrapText>(spec); }

// ---- composites ----

namespace {

// The one-pixel frame around a field: its background shows as the frame line, red while
// the field is marked wrong, else the focus colour while the focus is inside.
class studioFieldFrame : public ui::Container {
public:
    using ui::Container::Container;
    bool invalid = false;
    void refresh() {
        // May be called before the window exists; the invalid flag then waits for the next
        // refresh.
        if (!hwnd) return;
        const HWND f = GetFocus();
        // IsChild also finds deeper descendants, so the edit inside a combo box counts as focus
        // inside the frame.
        const Colour line = invalid ? palette::red : f && IsChild(hwnd, f) ? studioFocusLine : palette::line;
        // Focus messages can repeat without a change of colour, and the early return saves a
        // repaint then.
        if (background == line) return;
        background = line;
        InvalidateRect(hwnd, nullptr, TRUE);
    }
};

// The field box inside the frame: its control tells it of focus coming and going.
class studioFieldBox : public ui::Container {
public:
    using ui::Container::Container;
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp) override {
        bool focusNews = false;
        // Standard edits and combo boxes report focus through WM_COMMAND with the code in the high
        // word; common controls use WM_NOTIFY with the code in the header.
        if (msg == WM_COMMAND)
            switch (HIWORD(wp)) {
            case EN_SETFOCUS:
            case EN_KILLFOCUS:
            case CBN_SETFOCUS:
            case CBN_KILLFOCUS: focusNews = true; break;
            default: break;
            }
        if (msg == WM_NOTIFY) {
            const UINT code = reinterpret_cast<const NMHDR*>(lp)->code;
            focusNews = code == static_cast<UINT>(NM_SETFOCUS) || code == static_cast<UINT>(NM_KILLFOCUS);
        }
        // The container handles the message first, and the frame's colour follows.
        const LRESULT r = ui::Container::handle(msg, wp, lp);
        if (focusNews)
            if (auto* frame = dynamic_cast<studioFieldFrame*>(ui::Widget::of(GetParent(hwnd)))) frame->refresh();
        return r;
    }
};

}  // namespace

// Nests the control in a field box and that in a frame container. The margin of 1 around the box
// is where the frame's background shows as the line.
std::shared_ptr<ui::Container> studioFrame(ui::ItemPtr control, Colour inside, ui::Insets in) {
    auto box = ui::vbox(0, in);
    box->add(std::move(control), 1);
    auto field = std::make_shared<studioFieldBox>(box, inside);
    field->stretch = 1;
    auto outer = ui::vbox(0, {1, 1, 1, 1});
    outer->add(field, 1);
    return std::make_shared<studioFieldFrame>(outer, palette::line);
}

bool studioMarkInvalid(const ui::Widget& control, bool invalid) {
    // The frame is the control's grandparent window (the field box sits between them).
    HWND h = control.hwnd;
    // Two steps up reach the frame in the usual nesting, and the third allows for one more window
    // between. False tells the caller that no frame was found.
    for (int up = 0; h && up < 3; ++up) {
        h = GetParent(h);
        auto* frame = dynamic_cast<studioFieldFrame*>(ui::Widget::of(h));
        if (!frame) continue;
        frame->invalid = invalid;
        frame->refresh();
        return true;
    }
    return false;
}

std::shared_ptr<ui::Container> studioPanel(const std::string& title, const std::string& note,
                                           std::vector<ui::ItemPtr> header, std::vector<ui::ItemPtr> body, int stretch) {
    auto head = ui::hbox(8);
    head->add(makeStudioText({.Text = title, .Points = 11, .Bold = true, .Color = palette::ink}));
    // The gap takes the spare width, which pushes the header items to the right edge.
    head->add(ui::stretchGap());
    for (auto& h : header) head->add(h);
    auto headBox = ui::container(head);
    headBox->minH = 30;
    auto column = ui::vbox(12, {24, 18, 24, 22});
    column->add(headBox);
    // An empty note is left out altogether, so it takes neither a line nor the column's spacing.
    if (!note.empty()) column->add(makeStudioWrap({note, palette::muted}));
    column->add(ui::gap(4));
    for (auto& b : body) column->add(b);
    auto white = ui::container(column, palette::white);
    white->stretch = 1;
    // The same one-unit border as in studioFrame: the outer container's line colour shows around
    // the white one.
    auto outer = ui::vbox(0, {1, 1, 1, 1});
    outer->add(white, 1);
    auto panel = ui::container(outer, palette::line);
    // The caller's stretch belongs on the outermost container, the one its layout sees.
    panel->stretch = stretch;
    return panel;
}

std::shared_ptr<ui::Container> studioInput(const std::string& label, std::shared_ptr<ui::LineEdit> edit, int width) {
    edit->fieldColour = palette::field;
    edit->textColour = palette::ink;
    edit->minH = std::max(edit->minH, 22);
    // The visible label also names the field for screen readers, unless the caller has chosen a
    // name.
    if (edit->accessibleName.empty()) edit->accessibleName = label;
    auto col = ui::vbox(6);
    col->add(makeStudioText({.Text = label, .Points = 9, .Color = palette::muted, .Stretch = true}));
    col->add(studioFrame(edit));
    auto c = ui::container(col);
    if (width > 0) {
        // Takes the wider of the field with its 22 extra and the label: width 100 with a label
        // estimated at 130 gives 138, not 122. A width of zero or less leaves the size to the
        // layout.
        const int w = std::max(width + 22, static_cast<int>(studioEstimate(label, 9)) + 8);
        c->minW = c->maxW = w;
    }
    return c;
}

std::shared_ptr<ui::Container> studioCombo(std::shared_ptr<ui::ComboBox> combo) {
    combo->fontFamily = "Segoe UI";
    combo->fontPoints = 10;
    combo->fieldColour = palette::field;
    return studioFrame(combo, palette::field, {10, 3, 10, 3});
}

std::shared_ptr<ui::Container> studioComboInput(const std::string& label, std::shared_ptr<ui::ComboBox> combo) {
    // Must come before the move below, which leaves combo empty.
    if (combo->accessibleName.empty()) combo->accessibleName = label;
    auto col = ui::vbox(6);
    col->add(makeStudioText({.Text = label, .Points = 9, .Color = palette::muted, .Stretch = true}));
    col->add(studioCombo(std::move(combo)));
    return ui::container(col);
}

std::shared_ptr<studioPainted> studioTag(const std::string& text, Colour textColour, Colour background) {
    auto tag = std::make_shared<studioPainted>(text, roleStaticText);
    const int w = static_cast<int>(studioEstimate(text, 8)) + 22;
    tag->setFixedSize(w, 22);
    // A plain pointer on purpose: the callback is stored in the tag itself, and a shared_ptr
    // captured there would keep the tag alive for good.
    ui::Custom* self = tag.get();
    tag->paint = [self, text, textColour, background](Canvas& c, int cw, int ch) {
        studioFill(c, studioBackdrop(*self), 0, 0, cw, ch, 0);
        // A radius equal to the height of 20 curves the corners by 10, which makes the ends half
        // circles. In a height of 22 the pill starts at 1.
        studioFill(c, background, 0, (ch - 20) / 2, cw, 20, 20);
        studioTextAs(c, faceText, text, 8, false, textColour, DT_CENTER | DT_VCENTER | DT_SINGLELINE, 0, 0, cw, ch);
    };
    return tag;
}

std::shared_ptr<ui::Box> studioCheckRow(const std::string& icon, Colour colour, const std::string& text) {
    auto mark = std::make_shared<studioPainted>(icon, roleGraphic);
    mark->setFixedSize(18, 18);
    ui::Custom* self = mark.get();
    mark->paint = [self, icon, colour](Canvas& c, int w, int h) {
        studioFill(c, studioBackdrop(*self), 0, 0, w, h, 0);
        studioIcon(c, icon, 16, colour, 0, 0, w, h);
    };
    auto row = ui::hbox(8);
    row->add(mark);
    row->add(makeStudioText({.Text = text, .Points = 9, .Color = palette::ink}));
    // The gap at the end takes the spare width and keeps the mark and text together on the left.
    row->add(ui::stretchGap());
    return row;
}

std::shared_ptr<studioPainted> studioBadge(int number) {
    auto badge = std::make_shared<studioPainted>(std::to_string(number), roleGraphic);
    badge->setFixedSize(26, 26);
    ui::Custom* self = badge.get();
    badge->paint = [self, number](Canvas& c, int w, int h) {
        studioFill(c, studioBackdrop(*self), 0, 0, w, h, 0);
        // A radius as large as the side curves each corner by half of it, 13 of 26, which makes
        // the square a circle.
        studioFill(c, palette::greenTint, 0, 0, w, h, w);
        studioTextAs(c, faceNumeric, std::to_string(number), 10, false, palette::green,
                     DT_CENTER | DT_VCENTER | DT_SINGLELINE, 0, 0, w, h);
    };
    return badge;
}

void studioRemoveEdge(HWND hwnd) {
    if (!hwnd) return;
    SetWindowLongPtrW(hwnd, GWL_EXSTYLE, GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & ~static_cast<LONG_PTR>(WS_EX_CLIENTEDGE));
    SetWindowLongPtrW(hwnd, GWL_STYLE, GetWindowLongPtrW(hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(WS_BORDER));
    // Windows caches the frame, so the changed styles show after SWP_FRAMECHANGED. The other flags
    // leave size, place and order alone.
    SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// ---- smooth wheel ----

namespace {

// Both are window subclasses whose state lives in the subclass's reference data and goes
// with the window.
constexpr UINT_PTR wheelId = 1, minMaxId = 2;

LRESULT CALLBACK smoothWheelProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* remainder = reinterpret_cast<int*>(ref);
    if (msg == WM_MOUSEWHEEL) {
        // Carries parts of a notch over from message to message: three deltas of 50 add up to 150,
        // which gives one notch and leaves 30. Backwards, -150 gives -1 and leaves -30.
        const int sum = *remainder + GET_WHEEL_DELTA_WPARAM(wp);
        const int n = sum / WHEEL_DELTA;  // truncates toward zero
        *remainder = sum - WHEEL_DELTA * n;
        // The low word carries the key and button flags and is passed on unchanged.
        const WPARAM step = MAKEWPARAM(LOWORD(wp), static_cast<WORD>(static_cast<short>(n > 0 ? WHEEL_DELTA : -WHEEL_DELTA)));
        // Each whole notch goes to the control as three single-notch messages. Less than a notch
        // sends nothing and waits in the remainder.
        for (int k = 0; k < std::abs(n) * 3; ++k) DefSubclassProc(hwnd, WM_MOUSEWHEEL, step, lp);
        return 0;
    }
    if (msg == WM_NCDESTROY) {
        // The last message a window gets. The subclass is removed before its counter is freed, and
        // the message still goes on below, as the control has its own cleanup to do.
        RemoveWindowSubclass(hwnd, smoothWheelProc, wheelId);
        RemovePropW(hwnd, L"Vantor_Wheel");
        delete remainder;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

using minMaxCache = std::map<UINT, POINT>;  // minimum track size by DPI

LRESULT CALLBACK minMaxProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    auto* byDpi = reinterpret_cast<minMaxCache*>(ref);
    if (msg == WM_GETMINMAXINFO) {
        auto* mmi = reinterpret_cast<MINMAXINFO*>(lp);
        const UINT dpi = static_cast<UINT>(ui::dpiOf(hwnd));
        // A known DPI is answered from the cache without asking the layout again. The other
        // MINMAXINFO fields keep the values the system put there.
        if (auto c = byDpi->find(dpi); c != byDpi->end()) {
            mmi->ptMinTrackSize = c->second;
            return 0;
        }
        const POINT before = mmi->ptMinTrackSize;
        const LRESULT r = DefSubclassProc(hwnd, msg, wp, lp);
        // Caches a size only if the handler changed it. Otherwise the system's default would be
        // stored and hide a real minimum that comes later.
        if (mmi->ptMinTrackSize.x != before.x || mmi->ptMinTrackSize.y != before.y) (*byDpi)[dpi] = mmi->ptMinTrackSize;
        return r;
    }
    if (msg == WM_DPICHANGED) byDpi->clear();
    if (msg == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, minMaxProc, minMaxId);
        RemovePropW(hwnd, L"Vantor_MinMax");
        delete byDpi;
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

// Once per window: a property marks the subclassed window (the import libraries lack
// GetWindowSubclass) and goes with it.
template <class T>
void subclassOnce(HWND hwnd, SUBCLASSPROC proc, UINT_PTR id, const wchar_t* mark) {
    // A second call finds the mark and returns, so a window has one subclass and one data block
    // and wheel steps are not multiplied twice.
    if (!hwnd || GetPropW(hwnd, mark)) return;
    auto* data = new T{};
    // On success the data belongs to the subclass procedure, which deletes it on WM_NCDESTROY. On
    // failure it is freed here.
    if (!SetWindowSubclass(hwnd, proc, id, reinterpret_cast<DWORD_PTR>(data))) {
        delete data;
        return;
    }
    // Set last, so a failed attempt leaves no mark and can be repeated.
    SetPropW(hwnd, mark, reinterpret_cast<HANDLE>(1));
}

}  // namespace

void studioSmoothWheel(HWND hwnd) { subclassOnce<int>(hwnd, smoothWheelProc, wheelId, L"Vantor_Wheel"); }

void studioCacheMinMax(HWND hwnd) { subclassOnce<minMaxCache>(hwnd, minMaxProc, minMaxId, L"Vantor_MinMax"); }

namespace {

void setChrome(HWND hwnd) {
    using SetAttr = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
    // Looked up once per process. The library stays loaded, because the function pointer is used
    // for as long as the process runs.
    static const SetAttr set = [] {
        // From System32 only: a bare name would look in the program's own folder first.
        HMODULE dwm = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return dwm ? reinterpret_cast<SetAttr>(reinterpret_cast<void*>(GetProcAddress(dwm, "DwmSetWindowAttribute")))
                   : nullptr;
    }();
    // Without the library or the function the window simply keeps its default frame.
    if (!set) return;
    // In high contrast the system draws the frame in its own colours.
    constexpr DWORD useDefault = 0xFFFFFFFF;  // DWMWA_COLOR_DEFAULT
    const bool hc = ui::highContrast();
    const DWORD values[][2] = {{20, hc ? 0u : 1u},
                               {35, hc ? useDefault : palette::night},
                               {36, hc ? useDefault : palette::brandTitle},
                               {34, hc ? useDefault : palette::captionBorder}};
    // Each pair is an attribute and its DWORD value. The results are not looked at, so an
    // attribute the system does not know does not stop the others.
    for (const auto& v : values) set(hwnd, v[0], &v[1], sizeof(DWORD));
}

constexpr UINT_PTR chromeId = 3;

// Follows the system when high contrast is switched on or off.
LRESULT CALLBACK chromeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR ref) {
    if (msg == WM_NCDESTROY) {
        RemoveWindowSubclass(hwnd, chromeProc, chromeId);
        RemovePropW(hwnd, L"Vantor_Chrome");
        // The type has to match the char that subclassOnce<char> allocated. The block holds no
        // data and is not used below.
        delete reinterpret_cast<char*>(ref);
    }
    const LRESULT r = DefSubclassProc(hwnd, msg, wp, lp);
    if (msg == WM_SETTINGCHANGE || msg == WM_THEMECHANGED) {
        // setChrome reads the high contrast state, so that is refreshed first.
        ui::refreshHighContrast();
        setChrome(hwnd);
    }
    return r;
}

}  // namespace

void applyStudioWindowChrome(HWND hwnd) {
    if (!hwnd) return;
    // The colours are applied on each call, while the subclass is installed once, so calling this
    // again just refreshes the frame.
    setChrome(hwnd);
    subclassOnce<char>(hwnd, chromeProc, chromeId, L"Vantor_Chrome");
}

// The caller owns the returned icon and gets null if the image is empty or not square, or if a
// bitmap cannot be made.
HICON iconOfImage(const studioicon::Image& image) {
    // Straight alpha in a 32-bit colour bitmap, and a mask that is opaque exactly where
    // the picture covers a pixel, for the places that draw icons without alpha.
    const int s = image.width;
    if (s <= 0 || image.height != s) return nullptr;
    std::uint8_t* bits = nullptr;
    HBITMAP colour = makeDib(s, s, &bits);
    if (!colour || !bits) {
        if (colour) DeleteObject(colour);
        return nullptr;
    }
    // CreateBitmap expects rows in whole 16-bit words: 16 pixels take 2 bytes, 20 pixels take 4.
    const int stride = ((s + 15) / 16) * 2;  // bytes per mask row, word aligned
    // A set mask bit means transparent, so everything starts transparent and the loop clears the
    // covered pixels.
    std::vector<std::uint8_t> maskBits(static_cast<std::size_t>(stride) * s, 0xFF);
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x) {
            const std::uint8_t* p = image.at(x, y);
            std::uint8_t* d = bits + (static_cast<std::size_t>(y) * s + x) * 4;
            // Just a change of channel order. Unlike imageToBitmap, the colours are not multiplied
            // by alpha.
            d[0] = p[2], d[1] = p[1], d[2] = p[0], d[3] = p[3];
            // The leftmost pixel is the highest bit: x = 10 lies in byte 1 and clears 0x20. Even
            // an alpha of 1 counts as covered.
            if (p[3]) maskBits[static_cast<std::size_t>(y) * stride + x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
        }
    HBITMAP mask = CreateBitmap(s, s, 1, 1, maskBits.data());
    ICONINFO ii{TRUE, 0, 0, mask, colour};
    HICON icon = mask ? CreateIconIndirect(&ii) : nullptr;
    // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it
    // succeeded.
    if (mask) DeleteObject(mask);
    DeleteObject(colour);
    return icon;
}

HICON makeStudioIcon() { return iconOfImage(studioTile(64)); }

// The same route glyph as the app tile, on a square of the caller's colour.
HICON makeStudioTileIcon(int size, Colour square) {
    using P = std::uint8_t;
    constexpr Colour gl = palette::night;
    return iconOfImage(studioicon::Tile(size, P(redOf(square)), P(greenOf(square)), P(blueOf(square)), 255, P(redOf(gl)),
                                        P(greenOf(gl)), P(blueOf(gl)), 255));
}

// ---- root layout ----

void studioRootLayout::create(HWND parent) {
    // The layout has no window to ask for a DPI, so it keeps the parent's for place() until
    // dpiChanged brings a new one.
    dpiHint = ui::dpiOf(parent);
    for (auto& c : children_) c->create(parent);
}

void studioRootLayout::dpiChanged(int dpi) {
    dpiHint = dpi;
    for (auto& c : children_) c->dpiChanged(dpi);
}

SIZE studioRootLayout::minimum(int dpi) { return {scale(1000, dpi), scale(640, dpi)}; }

// Uses just the size of r: the children are placed from the origin of the parent's client area.
void studioRootLayout::place(const RECT& r) {
    const int dpi = dpiHint;
    const int W = r.right - r.left, H = r.bottom - r.top;
    // The sidebar's width and the bottom bar's height in pixels: 232 and 40 at 96 dpi, 348 and 60
    // at 144.
    const int s = nearest(232.0 * dpi / 96), b = nearest(40.0 * dpi / 96);
    // The order in which the children were added decides their place: sidebar, content, then the
    // optional bar. Neighbours share the same rounded edges s and H - b, so no gap opens between
    // them at any DPI.
    if (children_.size() == 2) {
        children_[0]->place({0, 0, s, H});
        children_[1]->place({s, 0, W, H});
    } else if (children_.size() == 3) {
        children_[0]->place({0, 0, s, H});
        children_[1]->place({s, 0, W, H - b});
        children_[2]->place({s, H - b, W, H});
    }
}

}  // namespace vantor::studio
