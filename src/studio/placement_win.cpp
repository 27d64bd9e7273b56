#include "studio/placement_win.hpp"

namespace vantor::studio {

namespace {

placement::rect fromRect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

int monitorDpi(HMONITOR m) {
    using GetDpi = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static const GetDpi get = [] {
        // From System32 only: a bare name would look in the program's own folder first.
        HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return shcore ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                      : nullptr;
    }();
    UINT x = 0, y = 0;
    if (get && get(m, 0 /* MDT_EFFECTIVE_DPI */, &x, &y) == S_OK && y) return static_cast<int>(y);
    return static_cast<int>(GetDpiForSystem());
}

BOOL CALLBACK addMonitor(HMONITOR m, HDC, LPRECT, LPARAM out) {
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    if (GetMonitorInfoW(m, &mi))
        reinterpret_cast<std::vector<placement::monitor>*>(out)->push_back(
            {fromRect(mi.rcMonitor), fromRect(mi.rcWork), monitorDpi(m)});
    return TRUE;
}

// Twice: a move onto a monitor of another DPI resizes the window on the way (WM_DPICHANGED).
void setFrame(HWND hwnd, const placement::rect& r) {
    for (int i = 0; i < 2; ++i)
        SetWindowPos(hwnd, nullptr, r.left, r.top, r.width(), r.height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

// The frame's monitor: workspace coordinates (the normal frame's) are relative to its work area.
POINT workspaceOffset(HWND hwnd) {
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    if (!GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) return {0, 0};
    return {mi.rcWork.left - mi.rcMonitor.left, mi.rcWork.top - mi.rcMonitor.top};
}

}  // namespace

std::vector<placement::monitor> currentMonitors() {
    std::vector<placement::monitor> out;
    EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out));
    return out;
}

void placeInWorkArea(HWND hwnd) {
    HMONITOR m = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    RECT r;
    if (!m || !GetMonitorInfoW(m, &mi) || !GetWindowRect(hwnd, &r)) return;
    const placement::rect now = fromRect(r);
    const placement::rect to = placement::opening(now, {fromRect(mi.rcMonitor), fromRect(mi.rcWork), monitorDpi(m)});
    if (!(to == now)) setFrame(hwnd, to);
}

bool restorePlacement(HWND hwnd, const std::filesystem::path& file) {
    const auto chosen = placement::restore(placement::load(file), currentMonitors());
    if (!chosen) return false;
    setFrame(hwnd, chosen->frame);
    // A frame below today's minimum has grown on the way: back into the work area.
    placeInWorkArea(hwnd);
    return chosen->maximised;
}

Result<void> rememberPlacement(HWND hwnd, const std::filesystem::path& file) {
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    if (!GetWindowPlacement(hwnd, &wp)) return fail("GetWindowPlacement: " + std::to_string(GetLastError()));
    const POINT off = workspaceOffset(hwnd);
    RECT normal = wp.rcNormalPosition;
    OffsetRect(&normal, off.x, off.y);
    placement::saved s;
    s.frame = fromRect(normal);
    s.dpi = monitorDpi(MonitorFromRect(&normal, MONITOR_DEFAULTTONEAREST));
    s.maximised = IsZoomed(hwnd) || (IsIconic(hwnd) && (wp.flags & WPF_RESTORETOMAXIMIZED));
    placement::store st = placement::load(file);
    st.remember(placement::layoutKey(currentMonitors()), s);
    return placement::save(file, st);
}

}  // namespace vantor::studio
