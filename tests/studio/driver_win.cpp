// Black-box driver for the studio gallery: starts it, reads window texts and accessible
// names, scrolls with wheel messages, hovers a button, disables a container, checks the
// painted pixels and writes screenshots. Usage: driver <gallery.exe> <folder> <dpi>
#include "base/wide.hpp"

#include <windows.h>

#include <initguid.h>
#include <oleacc.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

using vantor::toUtf16;
using vantor::toUtf8;

namespace {

// Counts the failed checks of the run; the exit code is derived from it at the end.
int failures = 0;

// A failed check is printed and counted but does not stop the run, so one run reports on the later
// steps as well.
void check(bool ok, const std::string& what) {
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
    if (!ok) ++failures;
}

// A snapshot of one window: the handle is borrowed, not owned, and the UTF-8 text is what the
// window held when it was enumerated. A later change of text needs a new call to children().
struct Child {
    HWND hwnd;
    std::string cls, text;
};

std::vector<Child> children(HWND top) {
    std::vector<Child> out;
    // EnumChildWindows also visits nested descendants and returns after the last callback, so
    // passing the address of the local vector is sound. The lambda captures nothing because it has
    // to convert to a plain callback pointer.
    EnumChildWindows(
        top,
        [](HWND h, LPARAM lp) -> BOOL {
            wchar_t cls[128] = {};
            GetClassNameW(h, cls, 128);
            // The extra character leaves room for the terminator; the string is then cut to the
            // number of characters really copied, since the reported length may be larger than the
            // text.
            std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
            text.resize(static_cast<std::size_t>(GetWindowTextW(h, text.data(), static_cast<int>(text.size()))));
            reinterpret_cast<std::vector<Child>*>(lp)->push_back({h, toUtf8(cls), toUtf8(text)});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// Returns the first exact text match in enumeration order; an empty class name matches any class,
// while an empty text matches only windows without text. The pointer refers into the given vector,
// so the vector must outlive it and stay unchanged.
const Child* find(const std::vector<Child>& all, const std::string& cls, const std::string& text) {
    for (const auto& c : all)
        if ((cls.empty() || c.cls == cls) && c.text == text) return &c;
    return nullptr;
}

// The accessible name as a screen reader would read it.
std::string accessibleName(HWND h) {
    IAccessible* acc = nullptr;
    if (FAILED(AccessibleObjectFromWindow(h, static_cast<DWORD>(OBJID_CLIENT), IID_IAccessible, reinterpret_cast<void**>(&acc))) || !acc)
        return {};
    // CHILDID_SELF asks for the name of the object itself and not of one of its child elements.
    VARIANT self;
    VariantInit(&self);
    self.vt = VT_I4;
    self.lVal = CHILDID_SELF;
    BSTR name = nullptr;
    std::string out;
    // A success code alone is not enough: an object without a name may answer S_FALSE and leave
    // the pointer null.
    if (SUCCEEDED(acc->get_accName(self, &name)) && name) {
        out = toUtf8(name);
        // The returned BSTR belongs to the caller and is freed after the conversion has copied it.
        SysFreeString(name);
    }
    acc->Release();
    return out;
}

// ---- screen capture and PNG (stored deflate blocks) ----

struct Shot {
    int w = 0, h = 0;
    // Four bytes per pixel in the order blue, green, red, unused; rows run from the top without
    // padding, because 32-bit rows already end on a four-byte boundary.
    std::vector<std::uint8_t> bgra;
    // The coordinates must lie inside the shot. With w = 10, pixel (3, 2) starts at byte (2 * 10 +
    // 3) * 4 = 92.
    COLORREF at(int x, int y) const {
        const std::uint8_t* p = &bgra[(static_cast<std::size_t>(y) * w + x) * 4];
        return RGB(p[2], p[1], p[0]);
    }
};

// Copies a rectangle in screen coordinates from the screen itself, so whatever covers the window
// is captured too.
Shot capture(const RECT& r) {
    Shot s;
    s.w = r.right - r.left;
    s.h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    // The negative height asks for a top-down bitmap; with a positive one the first row in memory
    // would be the bottom row.
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), s.w, -s.h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, s.w, s.h, screen, r.left, r.top, SRCCOPY);
    // GDI may batch drawing calls, so the copy has to be finished before the bits are read
    // directly.
    GdiFlush();
    // The pixels are copied out here because DeleteObject below frees the memory behind bits.
    s.bgra.assign(static_cast<std::uint8_t*>(bits), static_cast<std::uint8_t*>(bits) + static_cast<std::size_t>(s.w) * s.h * 4);
    SelectObject(mem, old);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return s;
}

// Table-driven CRC-32 as PNG uses it. The inversion on entry and exit lets a previous result be
// passed as c to continue over more data; the ASCII digits "123456789" give 0xCBF43926.
std::uint32_t crc(const std::uint8_t* p, std::size_t n, std::uint32_t c = 0) {
    static std::uint32_t table[256];
    static bool init = false;
    if (!init) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t v = i;
            for (int k = 0; k < 8; ++k) v = v & 1 ? 0xEDB88320u ^ (v >> 1) : v >> 1;
            table[i] = v;
        }
        init = true;
    }
    c = ~c;
    for (std::size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Appends the value with its high byte first, as PNG fields and the zlib checksum require: 0x123
// becomes 00 00 01 23.
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

// The length field counts the data alone, while the CRC covers the four type letters and the data.
// That is why both are joined in body first.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc(body.data(), body.size()));
}

// Writes a 24-bit RGB image whose data is stored uncompressed, which avoids the need for a
// compression library. Returns false when the file cannot be opened or fully written.
bool writePNG(const Shot& s, const std::string& path) {
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(s.h) * (s.w * 3 + 1));
    for (int y = 0; y < s.h; ++y) {
        // Each PNG row starts with a filter byte; 0 means the row's bytes are stored unfiltered.
        raw.push_back(0);
        for (int x = 0; x < s.w; ++x) {
            const std::uint8_t* p = &s.bgra[(static_cast<std::size_t>(y) * s.w + x) * 4];
            raw.push_back(p[2]);
            raw.push_back(p[1]);
            raw.push_back(p[0]);
        }
    }
    // The two-byte zlib header; read as one big-endian number, 0x7801, it must be divisible by 31,
    // and 31 * 991 = 30721 fits.
    std::vector<std::uint8_t> z = {0x78, 0x01};
    // Adler-32 runs over the uncompressed bytes, filter bytes included, and follows the last
    // block.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block has a 16-bit length, so the data is cut into pieces of at most 65535 bytes:
    // 100000 bytes give a block of 65535 with final flag 0 and one of 34465 with flag 1. The test
    // for off == 0 still emits one final block when there is no data.
    for (std::size_t off = 0; off < raw.size() || off == 0; off += 65535) {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - off);
        z.push_back(off + n >= raw.size() ? 1 : 0);
        // The length goes low byte first, followed by its complement: 34465 is 0x86A1 and is
        // written A1 86 5E 79.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(off), raw.begin() + static_cast<std::ptrdiff_t>(off + n));
        if (n == 0) break;
    }
    put32(z, (b << 16) | a);
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> ihdr;
    put32(ihdr, static_cast<std::uint32_t>(s.w));
    put32(ihdr, static_cast<std::uint32_t>(s.h));
    // Bit depth 8, colour type 2 (RGB without alpha), then the standard compression and filter
    // methods and no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    FILE* f = _wfopen(toUtf16(path).c_str(), L"wb");
    if (!f) return false;
    const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    std::fclose(f);
    return ok;
}

RECT windowRect(HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    return r;
}

// Waits about the given time while still dispatching this thread's messages, which a
// single-threaded COM apartment needs. The callers use it to give the gallery time to repaint
// before pixels are read.
void pump(int ms) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    while (GetTickCount() < end) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(20);
    }
}

// The pixel colour a little inside a button's top-left corner.
COLORREF buttonFill(HWND button, int dpi) {
    RECT r = windowRect(button);
    // The inset scales with the DPI so that it hits the same spot of the button: 8 pixels at 96
    // DPI, 12 at 144.
    const int d = MulDiv(8, dpi, 96);
    return capture({r.left + d, r.top + d, r.left + d + 1, r.top + d + 1}).at(0, 0);
}

// COLORREF keeps red in its lowest byte, so the channels are picked out one by one to print the
// usual #RRGGBB order.
std::string hex(COLORREF c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
    return buf;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: driver <gallery.exe> <folder> <dpi>\n");
        return 2;
    }
    // This has to come before any window or screen coordinates are used; otherwise Windows could
    // hand out scaled coordinates, and positions and pixels would not match the real screen.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::string folder = toUtf8(argv[2]);
    const int dpi = _wtoi(argv[3]);
    const std::string tag = std::to_string(dpi);

    // Shots of an earlier run at this DPI would mix with this run's.
    WIN32_FIND_DATAW fd;
    // The pattern includes the DPI argument, so screenshots taken at other scales in the same
    // folder are kept.
    const std::wstring pattern = std::wstring(argv[2]) + L"\\gallery-" + argv[3] + L"-*.png";
    if (HANDLE h = FindFirstFileW(pattern.c_str(), &fd); h != INVALID_HANDLE_VALUE) {
        do DeleteFileW((std::wstring(argv[2]) + L"\\" + fd.cFileName).c_str());
        while (FindNextFileW(h, &fd));
        FindClose(h);
    }

    // The quotes keep a path with spaces together as the first argument. CreateProcessW may write
    // to the command line buffer, so it needs a modifiable string.
    std::wstring cmd = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[1], cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "cannot start the gallery (%lu)\n", GetLastError());
        return 1;
    }
    HWND top = nullptr;
    for (int i = 0; i < 600 && !top; ++i) {
        top = FindWindowW(L"Vantor_Window", L"Vantor 组件库");
        // A window that exists but is still hidden is treated as not found, which keeps the loop
        // going for up to about 60 seconds.
        if (!top || !IsWindowVisible(top)) top = nullptr, Sleep(100);
    }
    check(top != nullptr, "the gallery window opens");
    if (!top) {
        TerminateProcess(pi.hProcess, 1);
        return 1;
    }
    // Captures read the screen, so the gallery should be in front before the first one.
    SetForegroundWindow(top);
    pump(2500);

    // The gallery asks for 1180 x 780 device-independent pixels; its client area shows the scale.
    RECT client;
    GetClientRect(top, &client);
    // The client rectangle starts at 0, so its right edge is the width: 1180 at 96 DPI, 1770 at
    // 144.
    check(client.right == MulDiv(1180, dpi, 96), "client width at " + tag + " DPI is " + std::to_string(client.right));
    // This snapshot supplies the window handles for the later steps; checks that wait for a
    // changed text enumerate again.
    auto all = children(top);

    // Window texts: custom-painted widgets carry their accessible names.
    struct Want {
        const char* cls;
        std::string text;
    } wants[] = {
        {"Vantor_Custom", "一键部署"},
        {"Vantor_Custom", "恢复原配置"},
        {"Vantor_Custom", "连接配置"},
        {"Vantor_Custom", "Vantor"},
        {"Vantor_Custom", "已放行"},
        {"Vantor_Custom", "分流已应用"},
        {"Vantor_Custom", "路由状态：分流已应用"},
        {"Vantor_Custom", "当前状态：漂移 · 失败锁定"},
        {"Vantor_Custom", "路由状态：正在部署"},
        {"Vantor_Custom", "一键部署将依次执行：核对 TUN、规则模式与运行配置；经中继与出口核验预期 IP 和国家；备份原配置，应用限定域名分流"},
        {"Vantor_Custom", "2"},
        {"Vantor_Studio_WrapText",
         "第一次使用时按顺序完成。软件安装、系统授权和账号登录需要你自己完成，程序不会静默安装或绕过系统提示。"
         "在透明模式下，Vantor 只把 Claude 的进程和域名（包括 claude.ai、anthropic.com）交给固定出口，其他流量沿用原有规则。"},
        {"Button", "启用中继"},
        {"Button", "Claude 专用模式"},
        {"Vantor_Box", "可停用区域"},
    };
    for (const auto& w : wants) check(find(all, w.cls, w.text) != nullptr, std::string(w.cls) + " \"" + w.text + "\"");
    check(find(all, "SysListView32", "") != nullptr, "a table view");
    check(find(all, "ComboBox", "SOCKS5") != nullptr || find(all, "ComboBox", "") != nullptr, "combo boxes");

    // Work posted from a background thread has reached the UI thread.
    bool posted = false;
    for (int i = 0; i < 50 && !posted; ++i) {
        // Enumerates afresh on each try, because the texts in all are frozen; the wait ends after
        // about five seconds.
        posted = find(children(top), "Vantor_Custom", "后台任务已完成") != nullptr;
        if (!posted) Sleep(100);
    }
    check(posted, "posted work updates a label");

    // A click opens a message box; confirming it reaches the click's handler.
    if (const Child* b = find(all, "Vantor_Custom", "显示提示")) {
        // The click is posted, not sent, so the driver does not wait for its handler and can go on
        // to look for the dialog. The point (4, 4) is relative to the button's client area.
        PostMessageW(b->hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
        PostMessageW(b->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
        HWND box = nullptr;
        for (int i = 0; i < 100 && !box; ++i) {
            box = FindWindowW(L"#32770", L"Vantor 提示");
            if (!box) Sleep(100);
        }
        check(box != nullptr, "the message box opens");
        if (box) {
            pump(300);
            check(find(children(box), "Static", "部署会先核验出口，再应用分流。") != nullptr, "message box text");
            // Acts like pressing OK, again without waiting for the dialog to process it.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
        }
        bool confirmed = false;
        for (int i = 0; i < 50 && !confirmed; ++i) {
            confirmed = find(children(top), "Vantor_Custom", "提示已确认") != nullptr;
            if (!confirmed) Sleep(100);
        }
        check(confirmed, "the click handler sees OK");
    } else {
        check(false, "message box button found");
    }

    // The save dialog hands the chosen name back to the click's handler.
    if (const Child* b = find(all, "Vantor_Custom", "导出文件")) {
        PostMessageW(b->hwnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
        PostMessageW(b->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
        HWND dlg = nullptr;
        for (int i = 0; i < 150 && !dlg; ++i) {
            dlg = FindWindowW(L"#32770", L"导出诊断报告");
            if (!dlg) Sleep(100);
        }
        check(dlg != nullptr, "the save dialog opens");
        if (dlg) {
            pump(500);
            HWND name = GetDlgItem(dlg, 1148);  // the file name box of the explorer-style dialog
            if (!name) name = GetDlgItem(dlg, 1152);
            check(name != nullptr, "the save dialog has a file name box");
            // The system carries the string of a sent WM_SETTEXT across the process boundary, so a
            // pointer from this process works here.
            if (name) SendMessageW(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"gallery-export.json"));
            PostMessageW(dlg, WM_COMMAND, IDOK, 0);
        }
        bool chosen = false;
        for (int i = 0; i < 50 && !chosen; ++i) {
            chosen = find(children(top), "Vantor_Custom", "已选择 gallery-export.json") != nullptr;
            if (!chosen) Sleep(100);
        }
        check(chosen, "the click handler gets the chosen file");
        // A null title matches any dialog title. Cancelling a dialog that is still open, such as
        // an error prompt, keeps it from blocking the steps that follow.
        if (!chosen)
            if (HWND left = FindWindowW(L"#32770", nullptr)) PostMessageW(left, WM_COMMAND, IDCANCEL, 0);
    } else {
        check(false, "save button found");
    }

    // Accessible names through the accessibility API.
    if (const Child* b = find(all, "Vantor_Custom", "一键部署")) {
        const std::string name = accessibleName(b->hwnd);
        check(name == "一键部署", "accessible name of the primary button (got \"" + name + "\")");
    }
    if (const Child* t = find(all, "Vantor_Custom", "分流已应用")) {
        const std::string name = accessibleName(t->hwnd);
        check(name == "分流已应用", "accessible name of a label (got \"" + name + "\")");
    }

    writePNG(capture(windowRect(top)), folder + "/gallery-" + tag + "-1-top.png");

    // Hover: the default button's fill turns to the field colour under the pointer.
    if (const Child* b = find(all, "Vantor_Custom", "刷新状态")) {
        check(buttonFill(b->hwnd, dpi) == RGB(0xFF, 0xFF, 0xFF), "default button is white (" + hex(buttonFill(b->hwnd, dpi)) + ")");
        const RECT r = windowRect(b->hwnd);
        // Moves the real pointer to the middle of the button, so the gallery gets genuine mouse
        // input; the sampled pixel near the corner stays clear of the pointer.
        SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        pump(600);
        check(buttonFill(b->hwnd, dpi) == RGB(0xF8, 0xFA, 0xF9), "hovered default button (" + hex(buttonFill(b->hwnd, dpi)) + ")");
        SetCursorPos(5, 5);
        pump(600);
        check(buttonFill(b->hwnd, dpi) == RGB(0xFF, 0xFF, 0xFF), "hover ends when the pointer leaves");
    } else {
        check(false, "default button found");
    }

    // A disabled container paints its enabled buttons in the disabled colours.
    const Child* box = find(all, "Vantor_Box", "可停用区域");
    const Child* deploy = find(all, "Vantor_Custom", "部署到此区域");
    if (box && deploy) {
        check(buttonFill(deploy->hwnd, dpi) == RGB(0x5E, 0xDC, 0xAA), "primary button is mint (" + hex(buttonFill(deploy->hwnd, dpi)) + ")");
        EnableWindow(box->hwnd, FALSE);
        pump(500);
        // IsWindowEnabled looks at the window's own state, not at its parents. The grey fill
        // checked next must therefore come from the container's state.
        check(IsWindowEnabled(deploy->hwnd) != 0, "the button itself stays enabled");
        check(buttonFill(deploy->hwnd, dpi) == RGB(0xEE, 0xF1, 0xEF), "disabled container greys the button (" + hex(buttonFill(deploy->hwnd, dpi)) + ")");
        writePNG(capture(windowRect(top)), folder + "/gallery-" + tag + "-2-disabled.png");
        EnableWindow(box->hwnd, TRUE);
        pump(500);
        check(buttonFill(deploy->hwnd, dpi) == RGB(0x5E, 0xDC, 0xAA), "enabled again");
    } else {
        check(false, "toggled container and its button found");
    }

    // Wheel: fine deltas add up to a notch, a notch scrolls three steps of 20 pixels.
    if (const Child* sv = find(all, "Vantor_Scroll", "页面")) {
        HWND content = GetWindow(sv->hwnd, GW_CHILD);
        // The scroll offset is measured from outside: how far the content's top edge lies above
        // the top of the view's client area. It is 0 at the top and grows when scrolling down.
        auto position = [&] {
            POINT origin{0, 0};
            ClientToScreen(sv->hwnd, &origin);
            return static_cast<int>(origin.y - windowRect(content).top);
        };
        const RECT r = windowRect(sv->hwnd);
        // Wheel messages carry screen coordinates, unlike the button clicks above.
        const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        // Moves away from the top first, so that the upward wheel steps have room. Sent messages
        // return after they are handled, so the position can be read at once.
        SendMessageW(sv->hwnd, WM_VSCROLL, SB_PAGEDOWN, 0);
        const int p0 = position();
        check(p0 > 0, "page down scrolls (" + std::to_string(p0) + ")");
        const int notch = 3 * MulDiv(20, dpi, 96);
        // A notch is a delta of 120, so the first two deltas of 40 must not move the page and the
        // third must. From 500 at 96 DPI, where a notch is 3 * 20 = 60 pixels, the positions are
        // 500, 500 and 440.
        const int expect[] = {p0, p0, p0 - notch};
        for (int k = 0; k < 3; ++k) {
            SendMessageW(sv->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, 40), at);
            check(position() == expect[k], "wheel +40 #" + std::to_string(k + 1) + " -> " + std::to_string(position()) +
                                              " (want " + std::to_string(expect[k]) + ")");
        }
        // The delta travels as an unsigned 16-bit word, 0xFF88 for -120, which the receiver reads
        // as signed. One full notch down has to undo the notch up exactly.
        SendMessageW(sv->hwnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), at);
        check(position() == p0, "wheel -120 -> " + std::to_string(position()) + " (want " + std::to_string(p0) + ")");

        // Photograph the rest of the page.
        SendMessageW(sv->hwnd, WM_VSCROLL, SB_TOP, 0);
        // Numbers 1 and 2 belong to the earlier shots. Starting last at -1 lets the first page
        // through, as no scroll offset here is expected to be negative.
        int shot = 3, last = -1;
        for (int i = 0; i < 8; ++i) {
            SendMessageW(sv->hwnd, WM_VSCROLL, SB_PAGEDOWN, 0);
            pump(400);
            const int p = position();
            // An unchanged position means the end of the page is reached, so the same view is not
            // photographed twice; eight pages are the upper limit.
            if (p == last) break;
            last = p;
            writePNG(capture(windowRect(top)), folder + "/gallery-" + tag + "-" + std::to_string(shot++) + "-scrolled.png");
        }
    } else {
        check(false, "scroll view found");
    }

    PostMessageW(top, WM_CLOSE, 0, 0);
    // The process handle becomes signalled when the gallery exits, so this tests for a real end of
    // the process and not just a vanished window; after 15 seconds it is terminated.
    const bool closed = WaitForSingleObject(pi.hProcess, 15000) == WAIT_OBJECT_0;
    check(closed, "the gallery closes");
    if (!closed) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    std::printf("%d failure(s)\n", failures);
    // Exit code 0 means that every check passed and 1 that some check failed or the gallery did
    // not start; 2 is kept for wrong usage.
    return failures ? 1 : 0;
}
