// Console benchmark (Windows; under Wine on a display):
//
//   console_first_paint_ms  process start to the end of the window's first complete paint
//   render_us_p50 / _p99    one render of a status snapshot with 200 connections that changed
//                           since the previous one (the snapshot decoded beforehand)
//   idle_cpu_pct            CPU time of the process while the window is open and polling,
//                           as a share of one core (30 s; 5 s with --quick)
//   gdi_growth / user_growth  GDI and USER objects after 1,000 renders minus after 10
//                           (--quick: after 100)
//
// The backend runs in this process as start-up wires it (gateway, guard, application and
// control server on loopback ports); the window runs on the first thread, a second thread
// drives it.
//
//   bench_console [--quick]
#include "app/application.hpp"
#include "app/httpserver.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/net.hpp"
#include "gateway/gateway.hpp"
#include "guard/guard.hpp"
#include "studio/console_win.hpp"

#include "../tests/studio/console_driver_win.hpp"
#include "../tests/studio/console_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantor;
using namespace vantor::studiotest;
using nlohmann::json;

// ---- the first complete paint ----

const UINT paintMarker = RegisterWindowMessageW(L"VantorBenchPaintMarker");
std::atomic<long long> firstPaintAt{0};  // 100 ns units since 1601
bool consolePainted = false;

bool ofConsole(HWND h) {
    wchar_t cls[64] = {};
    GetClassNameW(GetAncestor(h, GA_ROOT), cls, 64);
    return std::wstring_view(cls) == L"VantorStudio";
}

long long nowFileTime() {
    FILETIME f;
    GetSystemTimePreciseAsFileTime(&f);
    return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

// Posted messages come before WM_PAINT: a marker posted while a paint is taken is seen
// right after that paint ends. The first marker that finds no paint pending and the window
// visible marks the first complete paint.
LRESULT CALLBACK takeMessage(int code, WPARAM wp, LPARAM lp) {
    auto* m = reinterpret_cast<MSG*>(lp);
    if (code == HC_ACTION && wp == PM_REMOVE && !firstPaintAt) {
        if (m->message == WM_PAINT && ofConsole(m->hwnd)) {
            consolePainted = true;
            PostThreadMessageW(GetCurrentThreadId(), paintMarker, 0, 0);
        } else if (m->message == paintMarker && !m->hwnd) {
            m->message = WM_NULL;
            HWND top = FindWindowW(L"VantorStudio", L"Vantor");
            if (consolePainted && top && IsWindowVisible(top) && !(HIWORD(GetQueueStatus(QS_PAINT)) & QS_PAINT))
                firstPaintAt = nowFileTime();
        }
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

long long processStart() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    return (static_cast<long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

double cpuSeconds() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto v = [](FILETIME f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(v(kernel) + v(user)) / 1e7;
}

// ---- snapshots ----

std::string statusOf(app::application& a) {
    app::httpRequest req(app::http::verb::get, "/" + a.token() + "/api/status", 11);
    req.set(app::http::field::host, a.host());
    app::httpResponse resp;
    a.ServeHTTP(Scope::background(), req, resp);
    return resp.body();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Results {
    double firstPaintMs = -1, renderP50 = -1, renderP99 = -1, idleCpu = -1;
    long gdiGrowth = 0, userGrowth = 0;
    std::string error;
};

void drive(app::application& a, const studio::consoleHooks::prepareFn& prepare, bool quick, Results& out) {
    HWND top = waitForWindow(L"VantorStudio", L"Vantor", 60s);
    if (!top) {
        out.error = "the window did not open";
        return;
    }
    if (!waitFor([] { return firstPaintAt.load() != 0; }, 30s)) out.error = "no complete paint seen";
    out.firstPaintMs = static_cast<double>(firstPaintAt.load() - processStart()) / 1e4;
    Driver d(top);

    // Renders, each of a 200-connection snapshot that differs from the one before.
    const json base = json::parse(statusOf(a));
    auto renders = [&](int from, int to, std::vector<double>* times) {
        for (int i = from; i < to; i += 10) {
            std::vector<std::function<void()>> steps;
            for (int k = i; k < std::min(to, i + 10); ++k) steps.push_back(prepare(changedSnapshot(base, 200, k)));
            d.onUI([&steps, times] {
                for (auto& step : steps) {
                    const auto t0 = std::chrono::steady_clock::now();
                    if (step) step();
                    const auto t1 = std::chrono::steady_clock::now();
                    if (times) times->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            }, 60s);
        }
    };
    std::vector<double> times;
    renders(0, 10, nullptr);
    d.paint();
    const GuiObjects first = guiObjects();
    renders(10, quick ? 100 : 1000, &times);
    d.paint();
    const GuiObjects last = guiObjects();
    out.renderP50 = percentile(times, 0.50);
    out.renderP99 = percentile(times, 0.99);
    out.gdiGrowth = last.gdi - first.gdi;
    out.userGrowth = last.user - first.user;

    // Idle: the window open, the poll running, nobody touching it.
    const auto span = quick ? 5s : 30s;
    const double c0 = cpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double c1 = cpuSeconds();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    out.idleCpu = 100.0 * (c1 - c0) / wall;

    PostMessageW(top, WM_CLOSE, 0, 0);
    if (!waitFor([&] { return !IsWindow(top); }, 20s)) PostThreadMessageW(d.uiThread(), WM_QUIT, 0, 0);
}

int run(bool quick) {
    auto gw = gateway::Gateway::New("127.0.0.1:0");
    auto control = net::listenTCP("127.0.0.1:0");
    auto random = crypto::randomBytes(32);
    if (!gw || !control || !random) {
        std::fprintf(stderr, "bench_console: cannot start the backend\n");
        return 1;
    }
    const std::string host = (*control)->address();
    const auto dir = std::filesystem::temp_directory_path() / ("vantor-bench-console-" + hexEncode(*random).substr(0, 12));
    app::application a(*gw, std::make_unique<guard::Service>(*gw), hexEncode(*random), host, dir.string());
    app::httpServer server(std::move(*control),
                           [&a](const ScopePtr& scope, const app::httpRequest& request, app::httpResponse& response) {
                               a.ServeHTTP(scope, request, response);
                           },
                           app::serverLimits{},
                           app::serverHooks{[&a](const app::httpRequest& head, app::httpResponse& response) {
                                                return a.Screen(head, response);
                                            },
                                            &app::application::Decorate});
    std::thread serving([&] { (void)server.serve(); });

    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, takeMessage, nullptr, GetCurrentThreadId());
    Results results;
    studio::consoleHooks hooks;
    std::atomic<bool> built{false};
    studio::consoleHooks::prepareFn prepare;
    hooks.built = [&](studio::consoleHooks::prepareFn p) {
        prepare = std::move(p);
        built = true;
    };
    std::thread driver([&] {
        if (!waitFor([&] { return built.load(); }, 60s)) {
            results.error = "the window was not built";
            return;
        }
        drive(a, prepare, quick, results);
    });
    auto ran = studio::runDesktopUIWithHooks(a, {}, hooks);
    driver.join();
    UnhookWindowsHookEx(hook);

    a.quit();
    a.cancelDeployment();
    a.guard().Stop();
    server.shutdown(std::chrono::seconds(2));
    serving.join();
    (void)a.guard().Close();
    (void)(*gw)->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    if (!ran) results.error = ran.error().message();
    std::printf("console_first_paint_ms: %.1f\n", results.firstPaintMs);
    std::printf("render_us_p50: %.1f\n", results.renderP50);
    std::printf("render_us_p99: %.1f\n", results.renderP99);
    std::printf("idle_cpu_pct: %.2f\n", results.idleCpu);
    std::printf("gdi_growth: %ld\n", results.gdiGrowth);
    std::printf("user_growth: %ld\n", results.userGrowth);
    if (!results.error.empty()) {
        std::fprintf(stderr, "bench_console: %s\n", results.error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--quick") {
            quick = true;
        } else {
            std::fprintf(stderr, "usage: bench_console [--quick]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return run(quick);
}
