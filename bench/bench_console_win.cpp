// Console benchmark (Windows; under Wine on a display). Each round is a process of its own,
// alternating: the floor, the console, the floor again. The floor is the least a window can
// cost here: one line of Chinese text and a message loop.
//
//   console_first_paint_ms  process start to the end of the window's first complete paint
//   floor_first_paint_ms    the same for the floor (the mean of its rounds); first_paint_ratio
//   render_us_p50 / _p99    one render of a status snapshot with 200 connections that changed
//                           since the previous one (the snapshot decoded beforehand)
//   idle_cpu_pct            CPU time of the process while the window is open and polling,
//                           as a share of one core (30 s; 5 s with --quick)
//   idle_server_cpu_pct     the Wine server's over the same span (it does the process's
//                           system calls); idle_cpu_ratio: both together against the floor's
//   idle_wakeups_per_s      times a thread of the process blocked and woke again, per second,
//   floor_idle_wakeups_per_s  over the same span (voluntary context switches of every thread,
//                           as Linux counts them for the Wine process; -1 where /proc is absent)
//   rss_mib / floor_rss_mib resident memory at the end of the idle span; rss_ratio
//   rss_first_paint_mib     the console's right after its first complete paint
//   idle_hidden_cpu_pct     the same CPU share once the close button has put the window in
//   wakeups_hidden_per_s    the tray, and its wake-ups (60 s; 10 s with --quick)
//   gdi_growth / user_growth  GDI and USER objects after 1,000 renders minus after 10
//                           (--quick: after 100)
//
// In the console's round the backend runs in the process as start-up wires it (gateway,
// guard, application and control server on loopback ports); the window runs on the first
// thread, a second thread drives it.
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
#include <functional>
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
bool windowPainted = false;
// The class of the round's top-level window (titled "Vantor" in both rounds).
const wchar_t* roundClass = L"VantorStudio";
// The round this process runs: "console", "floor", or empty for the parent.
std::string roundName;

bool ofRoundWindow(HWND h) {
    wchar_t cls[64] = {};
    GetClassNameW(GetAncestor(h, GA_ROOT), cls, 64);
    return std::wstring_view(cls) == roundClass;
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
        if (m->message == WM_PAINT && ofRoundWindow(m->hwnd)) {
            windowPainted = true;
            PostThreadMessageW(GetCurrentThreadId(), paintMarker, 0, 0);
        } else if (m->message == paintMarker && !m->hwnd) {
            m->message = WM_NULL;
            HWND top = FindWindowW(roundClass, L"Vantor");
            if (windowPainted && top && IsWindowVisible(top) && !(HIWORD(GetQueueStatus(QS_PAINT)) & QS_PAINT))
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

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder in Linux's /proc (as Wine maps it, Z:) of the first process of this run's
// private Wine prefix whose command line passes `matches`. Wine opens files in its server,
// so /proc/self is the server's: processes are told apart by command line and prefix.
// Empty when there is none (Windows).
std::filesystem::path procOfPrefix(const std::function<bool(const std::vector<std::string>& words)>& matches) {
    namespace fs = std::filesystem;
    wchar_t prefix[1024] = {};
    if (!GetEnvironmentVariableW(L"WINEPREFIX", prefix, 1024)) return fs::path();
    const std::string want = "WINEPREFIX=" + std::string(prefix, prefix + std::wcslen(prefix));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(L"Z:\\proc"), ec)) {
        const std::wstring name = e.path().filename().wstring();
        if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
        const std::string cmd = slurp(e.path() / L"cmdline");
        std::vector<std::string> words;
        for (std::size_t at = 0; at < cmd.size();) {
            const std::size_t end = std::min(cmd.find('\0', at), cmd.size());
            words.push_back(cmd.substr(at, end - at));
            at = end + 1;
        }
        if (words.empty() || !matches(words)) continue;
        const std::string env = slurp(e.path() / L"environ");
        if (env.find(want + '\0') != std::string::npos || env.ends_with(want)) return e.path();
    }
    return fs::path();
}

// This process: the program itself, not the wrapper that started it (its first word is
// ours), and this round's, not the parent's.
std::filesystem::path procFolder() {
    static const std::filesystem::path found = procOfPrefix([](const std::vector<std::string>& w) {
        if (!w[0].ends_with("bench_console.exe")) return false;
        const auto round = std::find(w.begin(), w.end(), "--round");
        return round != w.end() && round + 1 != w.end() && *(round + 1) == roundName;
    });
    return found;
}

// The prefix's Wine server, which carries out the process's system calls.
std::filesystem::path serverFolder() {
    static const std::filesystem::path found =
        procOfPrefix([](const std::vector<std::string>& w) { return w[0].find("wineserver") != std::string::npos; });
    return found;
}

// CPU time of each thread of a /proc process in seconds, by thread (schedstat's nanoseconds:
// the tick counts of /proc/stat are too coarse for an idle half minute); empty without one.
std::map<std::wstring, double> cpuSecondsOf(const std::filesystem::path& proc) {
    std::map<std::wstring, double> out;
    if (proc.empty()) return out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc / L"task", ec))
        out[task.path().filename().wstring()] = static_cast<double>(std::atoll(slurp(task.path() / L"schedstat").c_str())) / 1e9;
    return out;
}

// CPU time between two readings, counted as the wake-ups are: a thread that started
// meanwhile from zero, one that ended meanwhile is missed.
double cpuBetween(const std::map<std::wstring, double>& before, const std::map<std::wstring, double>& after) {
    double total = 0;
    for (const auto& [id, seconds] : after) {
        auto b = before.find(id);
        total += seconds - (b == before.end() ? 0 : b->second);
    }
    return total;
}

// Resident memory of this process in MiB (Linux's count for the Wine process; -1 on Windows).
double rssMiB() {
    const std::string status = slurp(procFolder() / L"status");
    const auto at = status.find("VmRSS:");
    if (procFolder().empty() || at == std::string::npos) return -1;
    return static_cast<double>(std::atoll(status.c_str() + at + 6)) / 1024.0;
}

// Per thread of this process: its id and name, whether it is running now, with its
// voluntary context switches (each one a thread that blocked and later woke).
struct threadSample {
    std::wstring id;
    std::string name;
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
        threadSample t;
        t.id = task.path().filename().wstring();
        std::ifstream in(task.path() / L"status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.starts_with("Name:")) t.name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.starts_with("State:")) t.running = line.find('R') != std::string::npos;
            if (line.starts_with("voluntary_ctxt_switches:")) t.switches = std::atoll(line.c_str() + line.find(':') + 1);
        }
        out.push_back(std::move(t));
    }
    return out;
}

struct threadWakeups {
    std::string name;
    long long switches = 0;
};

// The voluntary context switches of every thread but the one measuring, by thread: each
// file Wine opens is a request to its server, so the reading itself blocks many times. The
// reader is the thread /proc shows running while it reads its own status, every time it is
// asked. Empty when they cannot be read.
std::map<std::wstring, threadWakeups> wakeups() {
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
    std::map<std::wstring, threadWakeups> out;
    for (const auto& t : threadSamples())
        if (t.id != reader) out[t.id] = {t.name, t.switches};
    return out;
}

// Wake-ups between two readings: a thread that started meanwhile counts from zero; one that
// ended meanwhile is missed (the figure errs low by what it did before it ended). The busiest
// threads go to `busiest` ("name=count ...").
long long wakeupsBetween(const std::map<std::wstring, threadWakeups>& before,
                         const std::map<std::wstring, threadWakeups>& after, std::string* busiest = nullptr) {
    long long n = 0;
    std::vector<std::pair<long long, std::string>> each;
    for (const auto& [id, t] : after) {
        auto b = before.find(id);
        const long long d = t.switches - (b == before.end() ? 0 : b->second.switches);
        n += d;
        // The first thread (the window's) is the one whose id is the process's.
        if (d > 0) each.emplace_back(d, id == procFolder().filename().wstring() ? "main" : t.name);
    }
    if (busiest) {
        std::sort(each.rbegin(), each.rend());
        for (std::size_t i = 0; i < std::min<std::size_t>(each.size(), 6); ++i)
            *busiest += each[i].second + "=" + std::to_string(each[i].first) + " ";
    }
    return n;
}

// CPU shares of one core (the process, its Wine server) and wake-ups per second over a
// quiet span.
struct idleFigures {
    double cpuPct = -1, serverCpuPct = -1, wakeupsPerS = -1;
    std::string busiest;
};
idleFigures measureIdle(std::chrono::seconds span) {
    const auto c0 = cpuSecondsOf(procFolder()), s0 = cpuSecondsOf(serverFolder());
    const auto k0 = wakeups();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const auto c1 = cpuSecondsOf(procFolder()), s1 = cpuSecondsOf(serverFolder());
    const auto k1 = wakeups();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    idleFigures f;
    if (!c1.empty()) f.cpuPct = 100.0 * cpuBetween(c0, c1) / wall;
    if (!s1.empty()) f.serverCpuPct = 100.0 * cpuBetween(s0, s1) / wall;
    if (!k0.empty() && !k1.empty()) f.wakeupsPerS = static_cast<double>(wakeupsBetween(k0, k1, &f.busiest)) / wall;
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
    double firstPaintMs = -1, renderP50 = -1, renderP99 = -1, rssMiB = -1, paintedRssMiB = -1;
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
    out.paintedRssMiB = rssMiB();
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
    out.rssMiB = rssMiB();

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

int runConsole(bool quick) {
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
    std::printf("idle_cpu_pct: %.3f\n", results.idle.cpuPct);
    std::printf("idle_server_cpu_pct: %.3f\n", results.idle.serverCpuPct);
    std::printf("idle_wakeups_per_s: %.2f\n", results.idle.wakeupsPerS);
    std::printf("rss_mib: %.1f\n", results.rssMiB);
    std::printf("rss_first_paint_mib: %.1f\n", results.paintedRssMiB);
    std::printf("idle_hidden_cpu_pct: %.3f\n", results.hidden.cpuPct);
    std::printf("wakeups_hidden_per_s: %.2f\n", results.hidden.wakeupsPerS);
    std::printf("gdi_growth: %ld\n", results.gdiGrowth);
    std::printf("user_growth: %ld\n", results.userGrowth);
    std::fprintf(stderr, "bench_console: idle wake-ups by thread: %s\n", results.idle.busiest.c_str());
    if (!results.error.empty()) {
        std::fprintf(stderr, "bench_console: %s\n", results.error.c_str());
        return 1;
    }
    return 0;
}

// ---- the floor: one line of Chinese text and a message loop ----

LRESULT CALLBACK floorProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        static const wchar_t line[] = L"出口已核验，通道已开启。";
        HFONT f = CreateFontW(-MulDiv(10, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET,
                              0, 0, CLEARTYPE_QUALITY, 0, L"Microsoft YaHei UI");
        HGDIOBJ old = SelectObject(dc, f);
        TextOutW(dc, 16, 16, line, static_cast<int>(std::size(line) - 1));
        SelectObject(dc, old);
        DeleteObject(f);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

int runFloor(bool quick) {
    roundClass = L"VantorBenchFloor";
    HHOOK hook = SetWindowsHookExW(WH_GETMESSAGE, takeMessage, nullptr, GetCurrentThreadId());
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = floorProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = roundClass;
    RegisterClassExW(&wc);
    HWND top = CreateWindowExW(0, roundClass, L"Vantor", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 960, 640,
                               nullptr, nullptr, wc.hInstance, nullptr);
    if (!top) {
        std::fprintf(stderr, "bench_console: the floor window did not open\n");
        return 1;
    }
    // Its first paint comes through the queue, where the hook sees it.
    ShowWindow(top, SW_SHOW);
    Results results;
    std::thread driver([&] {
        if (!waitFor([] { return firstPaintAt.load() != 0; }, 30s)) results.error = "no complete paint of the floor seen";
        results.firstPaintMs = static_cast<double>(firstPaintAt.load() - processStart()) / 1e4;
        results.idle = measureIdle(quick ? 5s : 30s);
        results.rssMiB = rssMiB();
        PostMessageW(top, WM_CLOSE, 0, 0);
    });
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    driver.join();
    UnhookWindowsHookEx(hook);
    std::printf("floor_first_paint_ms: %.1f\n", results.firstPaintMs);
    std::printf("floor_idle_cpu_pct: %.3f\n", results.idle.cpuPct);
    std::printf("floor_idle_server_cpu_pct: %.3f\n", results.idle.serverCpuPct);
    std::printf("floor_idle_wakeups_per_s: %.2f\n", results.idle.wakeupsPerS);
    std::printf("floor_rss_mib: %.1f\n", results.rssMiB);
    if (!results.error.empty()) {
        std::fprintf(stderr, "bench_console: %s\n", results.error.c_str());
        return 1;
    }
    return 0;
}

// ---- the rounds ----

// Runs this program again for one round and reads its "name: value" lines; false when it
// failed or ran past its time.
bool runRound(const std::string& round, bool quick, std::map<std::string, double>& figures,
              std::vector<std::string>& lines) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" --round " + std::wstring(round.begin(), round.end());
    if (quick) cmd += L" --quick";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const bool started = CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    // A round that hangs is ended: the whole run stays bounded.
    std::thread watchdog([&pi] {
        if (WaitForSingleObject(pi.hProcess, 200000) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 3);
    });
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (out.size() < (1 << 20) && ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(readEnd);
    watchdog.join();
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        lines.push_back(line);
        figures[line.substr(0, colon)] = std::atof(line.c_str() + colon + 2);
    }
    return code == 0;
}

int runRounds(bool quick) {
    // The floor before and after the console, so a drift of the machine shows in both.
    std::map<std::string, double> console, floors[2];
    std::vector<std::string> consoleLines, floorLines;
    bool ok = runRound("floor", quick, floors[0], floorLines);
    ok = runRound("console", quick, console, consoleLines) && ok;
    ok = runRound("floor", quick, floors[1], floorLines) && ok;
    for (const auto& line : consoleLines) std::printf("%s\n", line.c_str());
    auto floorMean = [&](const std::string& name) { return (floors[0][name] + floors[1][name]) / 2; };
    auto ratio = [](double a, double b) { return a >= 0 && b > 0 ? a / b : -1.0; };
    const double floorPaint = floorMean("floor_first_paint_ms");
    const double floorCpu = floorMean("floor_idle_cpu_pct") + floorMean("floor_idle_server_cpu_pct");
    const double floorRss = floorMean("floor_rss_mib");
    std::printf("floor_first_paint_ms: %.1f\n", floorPaint);
    std::printf("first_paint_ratio: %.2f\n", ratio(console["console_first_paint_ms"], floorPaint));
    std::printf("floor_idle_cpu_pct: %.3f\n", floorMean("floor_idle_cpu_pct"));
    std::printf("floor_idle_server_cpu_pct: %.3f\n", floorMean("floor_idle_server_cpu_pct"));
    std::printf("idle_cpu_ratio: %.2f\n", ratio(console["idle_cpu_pct"] + console["idle_server_cpu_pct"], floorCpu));
    std::printf("floor_idle_wakeups_per_s: %.2f\n", floorMean("floor_idle_wakeups_per_s"));
    std::printf("floor_rss_mib: %.1f\n", floorRss);
    std::printf("rss_ratio: %.2f\n", ratio(console["rss_mib"], floorRss));
    if (!ok) std::fprintf(stderr, "bench_console: a round failed\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--round" && i + 1 < argc && (std::string_view(argv[i + 1]) == "console" ||
                                                        std::string_view(argv[i + 1]) == "floor")) {
            roundName = argv[++i];
        } else {
            std::fprintf(stderr, "usage: bench_console [--quick]\n");
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    if (roundName == "console") return runConsole(quick);
    if (roundName == "floor") return runFloor(quick);
    return runRounds(quick);
}
