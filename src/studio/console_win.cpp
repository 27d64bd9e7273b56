#include "studio/console_win.hpp"

#include "studio/widgets_win.hpp"

namespace vantor::studio {

Result<void> runDesktopUI(app::application& a) { return runDesktopUIWithHooks(a, {}); }

Result<void> runDesktopUIWithHooks(app::application& a, const consoleHooks& hooks) {
    (void)a;
    ui::initUI();
    auto root = ui::vbox();
    ui::Window window("Vantor", root, 1320, 860);
    window.className = L"VantorStudio";
    window.create(nullptr);
    if (!window.hwnd) return fail("无法创建主窗口");
    ShowWindow(window.hwnd, SW_SHOW);
    if (hooks.built) hooks.built([](std::string_view) { return std::function<void()>(); });
    ui::runLoop(window);
    return {};
}

}  // namespace vantor::studio
