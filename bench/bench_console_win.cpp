// Console benchmark (Windows; under Wine on a display):
//
//   console_first_paint_ms  process start to the end of the window's first complete paint
//   render_us_p50 / _p99    one render of a status snapshot with 200 connections that changed
//                           since the previous one (the snapshot decoded beforehand)
//   idle_cpu_pct            CPU time of the process while the window is open and polling,
//                           as a share of one core (30 s; 5 s with --quick)
//   wakeups_per_s           times a thread of the process blocked and woke again, per second,
//                           over the same span (voluntary context switches of every thread,
//                           as Linux counts them for the Wine process; -1 where /proc is absent)
//   idle_hidden_cpu_pct     the same CPU share once the close button has put the window in
//   wakeups_hidden_per_s    the tray, and its wake-ups (60 s; 10 s with --quick)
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
#include "studio/tray_win.hpp"

#include "../tests/studio/console_driver_win.hpp"
#include "../tests/studio/console_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwchar>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

// This process's folder in Linux's /proc as Wine maps it (Z:), found once. Wine opens files
// in its server, so /proc/self is the server's: the process is found by its command line
// and the run's private Wine prefix. Empty when there is none (Windows).
std::filesystem::path procFolder() {
    namespace fs = std::filesystem;
    static const fs::path found = [] {
        wchar_t prefix[1024] = {};
        if (!GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024)) return fs::path();
        const std::string want = "WINEPREFIX=" + std::string(prefix, prefix + std::wcslen(prefix));
        auto slurp = [](const fs::path& p) {
            std::ifstream in(p, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(L"Z:\\proc"), ec)) {
            const std::wstring name = e.path().filename().wstring();
            if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
            // The program itself, not the wrapper that started it (its first word is ours).
            const std::string cmd = slurp(e.path() / L"cmdline");
            if (!cmd.substr(0, cmd.find('\0')).ends_with("bench_console.exe")) continue;
            const std::string env = slurp(e.path() / L"environ");
            if (env.find(want + '\0') != std::string::npos || env.ends_with(want)) return e.path();
        }
        return fs::path();
    }();
    return found;
}

// Per thread of this process: its id and whether it is running now, with its voluntary
// context switches (each one a thread that blocked and later woke).
struct threadSample {
    std::wstring id;
    bool running = false;
    long long switches = 0;
};
std::vector<threadSample> threadSamples() {
    namespace fs = std::filesystem;
    std::vector<threadSample> out;
    const fs::path proc = procFolder();
    if (proc.empty()) return out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(proc / L"task", ec)) {
        threadSample t{task.path().filename().wstring()};
        std::ifstream in(task.path() / L"status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("State:")) t.running = line.find('R') != std::string::npos;
            if (line.starts_with("voluntary_ctxt_switches:")) t.switches = std::atoll(line.c_str() + line.find(':') + 1);
        }
        out.push_back(std::move(t));
    }
    return out;
}

// The voluntary context switches of every thread but the one measuring, by thread: each
// file Wine opens is a request to its server, so the reading itself blocks many times. The
// reader is the thread /proc shows running while it reads its own status, every time it is
// asked. Empty when they cannot be read.
std::map<std::wstring, long long> wakeups() {
    static const std::wstring reader = [] {
        std::wstring seen;
        for (int i = 0; i < 5; ++i) {
            std::wstring now;
            for (const auto& t : threadSamples())
                if (t.running) now = now.empty() ? t.id : L"?";
            if (now.empty() || now == L"?" || (!seen.empty() && now != seen)) return std::wstring();
            seen = now;
        }
        return seen;
    }();
    std::map<std::wstring, long long> out;
    for (const auto& t : threadSamples())
        if (t.id != reader) out[t.id] = t.switches;
    return out;
}

// Wake-ups between two readings: a thread that started meanwhile counts from zero; one that
// ended meanwhile is missed (the figure errs low by what it did before it ended).
long long wakeupsBetween(const std::map<std::wstring, long long>& before, const std::map<std::wstring, long long>& after) {
    long long n = 0;
    for (const auto& [id, count] : after) {
        auto b = before.find(id);
        n += count - (b == before.end() ? 0 : b->second);
    }
    return n;
}

// CPU share of one core and wake-ups per second over a quiet span.
struct idleFigures {
    double cpuPct = -1, wakeupsPerS = -1;
};
idleFigures measureIdle(std::chrono::seconds span) {
    const double c0 = cpuSeconds();
    const auto k0 = wakeups();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double c1 = cpuSeconds();
    const auto k1 = wakeups();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    idleFigures f;
    f.cpuPct = 100.0 * (c1 - c0) / wall;
    if (!k0.empty() && !k1.empty()) f.wakeupsPerS = static_cast<double>(wakeupsBetween(k0, k1)) / wall;
    return f;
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
    double firstPaintMs = -1, renderP50 = -1, renderP99 = -1;
    idleFigures idle, hidden;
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
    out.idle = measureIdle(quick ? 5s : 30s);

    // Hidden: the close button puts the window in the tray (the default choice).
    PostMessageW(top, WM_CLOSE, 0, 0);
    if (!waitFor([&] { return !IsWindowVisible(top); }, 20s)) {
        out.error = "the close button did not hide the window (no tray here?)";
    } else {
        std::this_thread::sleep_for(3s);  // a poll under way ends, the balloon is handed over
        out.hidden = measureIdle(quick ? 10s : 60s);
    }

    // 退出 from the tray's menu ends the program, as closing did before.
    PostMessageW(top, WM_COMMAND, studio::trayExit, 0);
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
    std::printf("idle_cpu_pct: %.2f\n", results.idle.cpuPct);
    std::printf("wakeups_per_s: %.1f\n", results.idle.wakeupsPerS);
    std::printf("idle_hidden_cpu_pct: %.3f\n", results.hidden.cpuPct);
    std::printf("wakeups_hidden_per_s: %.2f\n", results.hidden.wakeupsPerS);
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
