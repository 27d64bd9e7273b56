#include "app/options.hpp"
#include "app/startup.hpp"

#include "../support/held_exit.hpp"
#include "support/peers.hpp"
#include "guard/probe.hpp"
#include "base/beast_stream.hpp"
#include "base/supportlog.hpp"
#include "base/files.hpp"
#include "platform/instance.hpp"
#include "platform/paths.hpp"
#include "platform/protect.hpp"
#include "platform/security.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>

#include <future>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace vantor;
using namespace vantor::app;
using namespace std::chrono_literals;

TEST(Startup, Options) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* proxy;
        bool headless, noBrowser, autostart;
        const char* data;
        const char* firstLine;
    };
    Case cases[] = {
        {{}, -1, "127.0.0.1:18789", false, false, false, "", ""},
        {{"--proxy=127.0.0.1:0", "-headless"}, -1, "127.0.0.1:0", true, false, false, "", ""},
        {{"-proxy", "127.0.0.1:1", "--no-browser", "--data", "D:\\x"}, -1, "127.0.0.1:1", false, true, false, "D:\\x", ""},
        {{"--headless=false", "-data="}, -1, "127.0.0.1:18789", false, false, false, "", ""},
        {{"-headless", "rest", "--bogus"}, -1, "127.0.0.1:18789", true, false, false, "", ""},  // options end at "rest"
        {{"--autostart"}, -1, "127.0.0.1:18789", false, false, true, "", ""},
        {{"--autostart", "--headless"}, -1, "127.0.0.1:18789", true, false, true, "", ""},
        {{"-autostart=false"}, -1, "127.0.0.1:18789", false, false, false, "", ""},
        {{"-h"}, 0, "", false, false, false, "", "Usage of Vantor.exe:"},
        {{"--help"}, 0, "", false, false, false, "", "Usage of Vantor.exe:"},
        {{"--bogus"}, 2, "", false, false, false, "", "flag provided but not defined: -bogus"},
        {{"-proxy"}, 2, "", false, false, false, "", "flag needs an argument: -proxy"},
        {{"-headless=maybe"}, 2, "", false, false, false, "", "invalid boolean value \"maybe\" for -headless: parse error"},
        {{"--autostart=1x"}, 2, "", false, false, false, "", "invalid boolean value \"1x\" for -autostart: parse error"},
        {{"---proxy=x"}, 2, "", false, false, false, "", "bad flag syntax: ---proxy=x"},
    };
    for (const auto& c : cases) {
        auto p = parseOptions("Vantor.exe", c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(p.exitStatus, c.status) << what;
        if (c.status >= 0) {
            EXPECT_EQ(p.output.substr(0, p.output.find('\n')), c.firstLine) << what;
            EXPECT_NE(p.output.find("Usage of Vantor.exe:\n  -autostart\n    \tstarted with the system: window hidden, "
                                    "remembered exit verified at once\n  -data string\n"),
                      std::string::npos)
                << p.output;
            EXPECT_NE(p.output.find("  -proxy string\n    \tloopback mixed proxy address (default \"127.0.0.1:18789\")\n"),
                      std::string::npos);
            continue;
        }
        EXPECT_EQ(p.options.proxy, c.proxy) << what;
        EXPECT_EQ(p.options.headless, c.headless) << what;
        EXPECT_EQ(p.options.noBrowser, c.noBrowser) << what;
        EXPECT_EQ(p.options.autostart, c.autostart) << what;
        EXPECT_EQ(p.options.data, c.data) << what;
    }
}

namespace {

// A status of 0 means that no complete response arrived, since a real HTTP status is never 0.
struct reply {
    unsigned status = 0;
    std::string body;
};

// Sends one request on its own connection. The token goes into the path for both methods, and a
// POST repeats it in the X-Vantor header.
reply request(const std::string& host, const std::string& token, http::verb method, const std::string& route,
              const std::string& body = "{}") {
    // The five seconds limit the dial only. The exchange gets a separate 30-second deadline,
    // because some requests here are meant to wait behind a hanging check.
    auto c = net::dialTCP(Scope::withTimeout(Scope::background(), 5s), host);
    if (!c) return {};
    (*c)->setDeadline(Clock::now() + 30s);
    httpRequest req(method, "/" + token + "/" + route, 11);
    req.set(http::field::host, host);
    if (method == http::verb::post) {
        req.set("X-Vantor", token);
        req.set(http::field::content_type, "application/json");
        req.body() = body;
        // Sets the content length from the body, so it has to come after the body is assigned.
        req.prepare_payload();
    }
    net::BeastStream stream(**c);
    boost::system::error_code ec;
    http::write(stream, req, ec);
    boost::beast::flat_buffer buffer;
    httpResponse resp;
    http::read(stream, buffer, resp, ec);
    if (ec) return {};
    return {resp.result_int(), resp.body()};
}

// The program in a thread, headless, with its application handed to the test.
struct program {
    // Declared before status, so it is destroyed after it. The destructor of a std::async future
    // waits for the thread, which means the promise outlives the hook that uses it.
    std::promise<application*> ready;
    std::future<int> status;

    explicit program(std::vector<std::string> args) {
        status = std::async(std::launch::async, [this, args] {
            startupHooks hooks;
            hooks.started = [this](application& app) { ready.set_value(&app); };
            return runProgram(args, hooks);
        });
    }
};

}  // namespace

TEST(Startup, HeadlessBackendServesAndShutsDownInOrder) {
    test::HeldExit exit;  // holds every CONNECT: the probe hangs until stopped
    program p({"--headless", "--proxy", "127.0.0.1:0"});
    auto readyFuture = p.ready.get_future();
    // The hook fires only if startup gets that far; a program that fails earlier leaves the
    // promise unset and this wait runs out.
    ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
    application* app = readyFuture.get();
    // Copied, because both are still needed after the program has ended: the host for the
    // closed-port check, the token for the log search.
    const std::string host = app->host(), token = app->token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A second program on the same gateway port cannot start.
    EXPECT_EQ(runProgram({"--headless", "--proxy", app->gateway().Addr()}), 1);

    // The held exit picks its own port, so the profile is assembled at run time. It names no
    // relay, which the log line "relay=none" later confirms.
    std::string profile = R"({"exit":{"type":"socks5","host":"127.0.0.1","port":)" + std::to_string(exit.endpoint().Port) +
                          R"(},"expected":{"ip":"203.0.113.7","country":"DE"}})";
    ASSERT_EQ(request(host, token, http::verb::post, "api/config", profile).status, 200u);

    // A long POST: the exit check hangs at the held exit.
    auto testing = std::async(std::launch::async, [&] { return request(host, token, http::verb::post, "api/test"); });
    // Waits until the check has really reached the exit; without this the status request could
    // arrive before the state is "checking".
    ASSERT_TRUE(exit.waitHeld(1));
    // GET answers at once; another POST waits for the running one.
    auto status = request(host, token, http::verb::get, "api/status");
    EXPECT_EQ(status.status, 200u);
    EXPECT_NE(status.body.find("\"state\":\"checking\""), std::string::npos) << status.body;
    auto waiting = std::async(std::launch::async, [&] { return request(host, token, http::verb::post, "api/config", profile); });
    // A timeout is the expected result here: the second configuration is still queued behind the
    // check.
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // api/stop stops the guard first, which ends the check, then takes its turn.
    auto stopped = request(host, token, http::verb::post, "api/stop");
    EXPECT_EQ(stopped.status, 200u);
    // The interrupted check reports 502, while the queued configuration then gets its turn and
    // succeeds.
    EXPECT_EQ(testing.get().status, 502u);
    EXPECT_EQ(waiting.get().status, 200u);

    const auto quitAt = Clock::now();
    EXPECT_EQ(request(host, token, http::verb::post, "api/quit").status, 200u);
    // Ten seconds only keeps a hang from blocking the test; the stricter limit of five seconds is
    // checked below.
    ASSERT_EQ(p.status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(p.status.get(), 0);
    EXPECT_LT(Clock::now() - quitAt, 5s);
    EXPECT_FALSE(net::dialTCP(Scope::withTimeout(Scope::background(), 2s), host));  // control port closed

    // The support log in the data folder: this run from start to stop, the second program's
    // failed start inside it, and never the token.
    auto dir = platform::supportLogDir();
    ASSERT_TRUE(dir);
    std::string text;
    // The newline is put back after each line so that the searches below can anchor at a line end.
    for (const auto& line : supportlog::Log(*dir).tail(1000)) text += line + "\n";
    // The log may hold earlier runs, so the search goes backwards. The first hit is the second
    // program's start, and searching again from just before it finds the start of the run under
    // test.
    auto start = text.rfind(" start program started version=3.0.0 build=");
    start = text.rfind(" start program started version=3.0.0 build=", start - 1);  // before the second program's
    ASSERT_NE(start, std::string::npos) << text;
    const std::string run = text.substr(start);
    EXPECT_EQ(run.find("headless=true proxy=127.0.0.1:0\n"), run.find('\n') - 31) << run;
    EXPECT_NE(run.find(" error start-up failed error=\"无法启动本地代理。"), std::string::npos) << run;
    EXPECT_NE(run.find(" check exit chain configured exit=socks5 relay=none\n"), std::string::npos) << run;
    EXPECT_NE(run.find(" check exit check matched=false"), std::string::npos) << run;
    EXPECT_NE(run.find(" stop program stopped interrupted=false\n"), std::string::npos) << run;
    // Searches the whole text read from the log, not just this run, so the second program's lines
    // are covered too.
    EXPECT_EQ(text.find(token), std::string::npos);
}

// A remembered profile in the user's local data folder is back after a start, locked.
TEST(Startup, RemembersTheProfileLocked) {
    auto local = platform::localDataDir();
    ASSERT_TRUE(local);
    const auto folder = *local / "private-profile";
    const std::string profile =
        R"({"exit":{"type":"socks5","host":"127.0.0.1","port":1080,"username":"u","password":"start-secret"},"expected":{"ip":"203.0.113.7","country":"DE"}})";
    auto sealed = platform::protectForUser(profile, rememberedPurpose);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(platform::makePrivateDir(folder));
    ASSERT_TRUE(files::writeFileAtomic(folder / "profile.sealed", *sealed));

    program p({"--headless", "--proxy", "127.0.0.1:0"});
    auto readyFuture = p.ready.get_future();
    ASSERT_EQ(readyFuture.wait_for(20s), std::future_status::ready);
    application* app = readyFuture.get();
    EXPECT_EQ(app->guard().Status().State, "locked");
    EXPECT_FALSE(app->gateway().Status().ClientsAllowed);
    ASSERT_TRUE(app->profile());
    EXPECT_EQ(app->profile()->Exit.Password, "start-secret");
    EXPECT_EQ(request(app->host(), app->token(), http::verb::post, "api/profile/forget").status, 200u);
    EXPECT_FALSE(std::filesystem::exists(folder / "profile.sealed"));
    EXPECT_EQ(request(app->host(), app->token(), http::verb::post, "api/quit").status, 200u);
    ASSERT_EQ(p.status.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(p.status.get(), 0);
}

namespace {

// The remembered profile start-up finds in the user's local data folder; none: nothing kept.
void rememberProfile(const std::string& profile) {
    auto local = platform::localDataDir();
    ASSERT_TRUE(local);
    const auto folder = *local / "private-profile";
    if (profile.empty()) {
        std::error_code ec;
        std::filesystem::remove(folder / "profile.sealed", ec);
        return;
    }
    auto sealed = platform::protectForUser(profile, rememberedPurpose);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(platform::makePrivateDir(folder));
    ASSERT_TRUE(files::writeFileAtomic(folder / "profile.sealed", *sealed));
}

}  // namespace

// Started with the system: the window starts hidden and the remembered exit is verified
// without any request (the guard asks the fixture's trace service through dante); what keeps
// the gateway locked is told once.
TEST(Startup, AutostartVerifiesTheRememberedExitAtOnce) {
    const vantor::testing::Peers* peers = vantor::testing::requirePeers();
    ASSERT_NE(peers, nullptr);
    auto dante = peers->get("dante");
    auto trace = peers->get("trace");
    ASSERT_TRUE(dante && trace);
    const std::string profile = R"({"exit":{"type":"socks5","host":"127.0.0.1","port":)" + std::to_string(dante->port) +
                                R"(},"expected":{"ip":"203.0.113.7","country":"DE"}})";
    struct Case {
        const char* what;
        bool remembered;
        const char* tracePath;  // what the exit is seen as: the expected exit, or the same in France
        bool open;
        const char* guardState;
        const char* title;  // the one notice; none when the gateway opened
        const char* text;
        int unreachable = 0;  // the first checks see no exit at all (the network not up yet)
    };
    const Case cases[] = {
        {"a remembered exit that matches", true, "/cdn-cgi/trace", true, "ready", nullptr, nullptr},
        {"a remembered exit seen elsewhere", true, "/fr", false, "locked", "Vantor 已锁定通道",
         "开机后的出口核验未通过，通道保持锁定。请检查网络和出口代理，然后在控制台重新核验。（原因：the exit was seen as "
         "203.0.113.7 in FR, expected 203.0.113.7 in DE）"},
        {"nothing remembered", false, "/cdn-cgi/trace", false, "unconfigured", "Vantor 已在后台启动",
         "没有本机保存的配置，通道保持锁定。请打开控制台填写出口并核验。"},
        {"the network comes up after the first check", true, "/cdn-cgi/trace", true, "ready", nullptr, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rememberProfile(c.remembered ? profile : "");
        std::mutex mu;
        std::vector<notice> notices;
        std::optional<windowStart> shown;
        std::promise<application*> ready;
        startupHooks hooks;
        hooks.instanceName = "VantorAutostartTest";
        hooks.probe = [&](const std::shared_ptr<gateway::Gateway>& g) -> guard::ProbeFunc {
            const std::string url = "https://127.0.0.1:" + std::to_string(trace->port) + c.tracePath;
            auto calls = std::make_shared<std::atomic<int>>(0);
            return [g, url, ca = peers->caPem, calls, unreachable = c.unreachable](
                       const ScopePtr& scope) -> Result<guard::Observation> {
                if (++*calls <= unreachable) return fail("connect: network is unreachable");
                guard::DialFunc dial = [g](const ScopePtr& s, std::string_view n, std::string_view a) {
                    return g->ProbeDialContext(s, n, a);
                };
                return guard::traceCheck(scope, dial, url, guard::ProbeTLS{vantor::testing::kTraceServerName, ca});
            };
        };
        hooks.started = [&](application& app) {
            // Notices told before the window listens reach it when it does.
            app.changes().listen([&](const std::optional<notice>& n) {
                std::lock_guard lock(mu);
                if (n) notices.push_back(*n);
            });
            ready.set_value(&app);
        };
        hooks.window = [&](application& app, const windowStart& start) -> Result<void> {
            {
                std::lock_guard lock(mu);
                shown = start;
            }
            app.waitDone();
            return {};
        };
        auto status = std::async(std::launch::async, [&] {
            return runProgram({"--autostart", "--proxy", "127.0.0.1:0"}, hooks);
        });
        auto readyFuture = ready.get_future();
        ASSERT_EQ(readyFuture.wait_for(60s), std::future_status::ready);
        application* app = readyFuture.get();

        // The check's end: the gateway open, or a notice told.
        const auto until = Clock::now() + 40s;
        for (;;) {
            if (app->gateway().Status().ClientsAllowed) break;
            {
                std::lock_guard lock(mu);
                if (!notices.empty()) break;
            }
            if (Clock::now() > until) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(app->gateway().Status().ClientsAllowed, c.open);
        EXPECT_EQ(app->guard().Status().State, c.guardState);
        EXPECT_EQ(request(app->host(), app->token(), http::verb::post, "api/quit").status, 200u);
        ASSERT_EQ(status.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(status.get(), 0);

        std::lock_guard lock(mu);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->hidden);
        if (!c.title) {
            EXPECT_TRUE(notices.empty()) << notices.front().title << " " << notices.front().text;
            continue;
        }
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, c.title);
        EXPECT_EQ(notices[0].text, c.text);
        EXPECT_EQ(notices[0].warning, c.open == false && c.remembered);
    }
    rememberProfile("");
}

#ifdef _WIN32
namespace {
int activations = 0;
LRESULT CALLBACK countingProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == platform::activateMessage()) ++activations;
    return DefWindowProcW(hwnd, msg, wp, lp);
}
}  // namespace
#endif

TEST(Startup, SecondWindowedStartHandsOverToTheRunningOneAndExitsZero) {
    startupHooks hooks;
    hooks.instanceName = "VantorStartupTest";
    int windows = 0;
    hooks.window = [&windows](application&, const windowStart&) -> Result<void> {
        ++windows;
        return {};
    };
#ifdef _WIN32
    // The first instance's console window, in this process.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = countingProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = platform::consoleWindowClass;
    ASSERT_TRUE(RegisterClassExW(&wc));
    HWND first = CreateWindowExW(0, platform::consoleWindowClass, L"first", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                 nullptr, wc.hInstance, nullptr);
    // Without a display (the plain Wine run) no window exists; app_startup_window_test has one.
    if (!first) {
        UnregisterClassW(platform::consoleWindowClass, wc.hInstance);
        GTEST_SKIP() << "no display for windows";
    }
#endif
    auto held = platform::claimInstance(hooks.instanceName);
    ASSERT_TRUE(held && *held);
    // A start with the system leaves the running window alone; the user's start brings it up.
    EXPECT_EQ(runProgram({"--autostart", "--proxy", "127.0.0.1:0"}, hooks), 0);
#ifdef _WIN32
    MSG m;
    while (PeekMessageW(&m, first, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    EXPECT_EQ(activations, 0);
#endif
    EXPECT_EQ(runProgram({"--proxy", "127.0.0.1:0"}, hooks), 0);
    EXPECT_EQ(windows, 0);  // nothing of its own was opened
#ifdef _WIN32
    while (PeekMessageW(&m, first, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    EXPECT_EQ(activations, 1);
    DestroyWindow(first);
    UnregisterClassW(platform::consoleWindowClass, wc.hInstance);
#endif

    // Once the first is gone, a start is the running one.
    held->reset();
    EXPECT_EQ(runProgram({"--proxy", "127.0.0.1:0"}, hooks), 0);
    EXPECT_EQ(windows, 1);
}
