/*
 * Turns Windows power and network notices into calls of one callback. start() runs a thread that
 * makes a hidden window and pumps its messages, waits for that window through a promise, and then
 * registers for interface and route changes. Resume events come in on the window's thread and
 * network changes on threads of the system, so two calls of the callback may overlap. Destruction
 * cancels the registrations, then closes the window, then joins the thread.
 */
#include "platform/netwatch.hpp"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>

#include <future>
#include <thread>

#include "base/files.hpp"

namespace vantor::platform {

namespace {

using notifyInterfaceFn = NETIO_STATUS(WINAPI*)(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using notifyRouteFn = NETIO_STATUS(WINAPI*)(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK, PVOID, BOOLEAN, HANDLE*);
using cancelNotifyFn = NETIO_STATUS(WINAPI*)(HANDLE);

// Resolved from the system folder only, so no DLL of that name elsewhere is loaded.
FARPROC systemProc(const wchar_t* dll, const char* name) {
    // The module is never freed, so the addresses stay valid; a missing DLL or function gives
    // null.
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? GetProcAddress(module, name) : nullptr;
}

class winWatch final : public changeWatch {
public:
    explicit winWatch(std::function<void(systemChange)> onChange) : onChange_(std::move(onChange)) {}

    // Must not be reached from inside onChange, since cancelling and joining wait for the thread
    // the callback runs on. After a failed start the handles are null and the thread is joined
    // already, so nothing is left to do.
    ~winWatch() override {
        // Cancelling waits for a callback in progress, so none runs after this.
        if (cancel_) {
            for (HANDLE h : {interfaces_, routes_}) {
                if (h) (void)cancel_(h);
            }
        }
        // Only the thread that made a window can destroy it, so it is asked by message: WM_CLOSE
        // leads to WM_DESTROY, the quit message and the end of the loop in run().
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
    }

    bool watchesNetwork() const override { return interfaces_ != nullptr || routes_ != nullptr; }

    // Call once. Blocks until the thread reports its window or an error. The network comes last,
    // so a failed start has no registration to undo.
    Result<void> start() {
        std::promise<Result<HWND>> made;
        auto result = made.get_future();
        thread_ = std::thread([this, made = std::move(made)]() mutable { run(made); });
        auto window = result.get();
        if (!window) {
            thread_.join();
            return fail(window.error());
        }
        window_ = *window;
        watchNetwork();
        return {};
    }

private:
    // An exception must not pass through the system's callback frames, so it ends here.
    void deliver(systemChange change) noexcept {
        try {
            onChange_(change);
        } catch (...) {
        }
    }

    // The network is watched where the system offers it; the power events serve either way.
    void watchNetwork() {
        auto onInterface = reinterpret_cast<notifyInterfaceFn>(
            reinterpret_cast<void*>(systemProc(L"iphlpapi.dll", "NotifyIpInterfaceChange")));
        auto onRoute =
            reinterpret_cast<notifyRouteFn>(reinterpret_cast<void*>(systemProc(L"iphlpapi.dll", "NotifyRouteChange2")));
        cancel_ = reinterpret_cast<cancelNotifyFn>(
            reinterpret_cast<void*>(systemProc(L"iphlpapi.dll", "CancelMibChangeNotify2")));
        // Without the cancel function a registration could not be undone and its callback could
        // outlive this object, so none is made.
        if (!cancel_) return;
        // A failed call leaves null, which the destructor and watchesNetwork read as not
        // registered; one of the two may work without the other. FALSE asks for no initial
        // notification.
        if (onInterface && onInterface(AF_UNSPEC, &interfaceChanged, this, FALSE, &interfaces_) != NO_ERROR)
            interfaces_ = nullptr;
        if (onRoute && onRoute(AF_UNSPEC, &routeChanged, this, FALSE, &routes_) != NO_ERROR) routes_ = nullptr;
    }

    static VOID NETIOAPI_API_ interfaceChanged(PVOID self, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE type) {
        if (type != MibInitialNotification) static_cast<winWatch*>(self)->deliver(systemChange::network);
    }
    static VOID NETIOAPI_API_ routeChanged(PVOID self, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE type) {
        if (type != MibInitialNotification) static_cast<winWatch*>(self)->deliver(systemChange::network);
    }

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        // WM_NCCREATE brings the pointer given to CreateWindowExW. It is stored per window because
        // the class, and so this function, is shared by the watches of the process. A message that
        // comes earlier finds null.
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<winWatch*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (message) {
        case WM_POWERBROADCAST:
            // A resume the user started comes as both; the guard merges them.
            if (self && (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND))
                self->deliver(systemChange::resumed);
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, message, wparam, lparam);
        }
    }

    void run(std::promise<Result<HWND>>& made) noexcept {
        try {
            HINSTANCE instance = GetModuleHandleW(nullptr);
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &windowProc;
            wc.hInstance = instance;
            wc.lpszClassName = changeWindowClass;
            // The class stays registered when a watch ends, so a later watch in the process finds
            // it existing and uses it.
            if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
                made.set_value(fail("system change window class not registered: " + files::systemErrorText(GetLastError())));
                return;
            }
            // Top-level and never shown: power broadcasts reach top-level windows only.
            HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, changeWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        instance, this);
            if (!hwnd) {
                made.set_value(fail("system change window not created: " + files::systemErrorText(GetLastError())));
                return;
            }
            made.set_value(hwnd);
            MSG msg;
            // GetMessageW gives 0 for the quit message and -1 on an error; both end the loop.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } catch (...) {
            // Only the promise can throw here, and only before the window exists.
        }
    }

    std::function<void(systemChange)> onChange_;
    std::thread thread_;
    HWND window_ = nullptr;
    cancelNotifyFn cancel_ = nullptr;
    HANDLE interfaces_ = nullptr;
    HANDLE routes_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<changeWatch>> watchSystemChanges(std::function<void(systemChange)> onChange) {
    auto watch = std::make_unique<winWatch>(std::move(onChange));
    if (auto r = watch->start(); !r) return fail(r.error());
    return std::unique_ptr<changeWatch>(std::move(watch));
}

}  // namespace vantor::platform
