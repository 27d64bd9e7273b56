// The console window over the real backend in this process, driven black-box from a second
// thread as a user and a screen reader would (Wine on a private Xvfb display). The backend
// serves its control API on a loopback port; its guard verifies the exit (the fixture's
// dante) through the local HTTPS trace service with the test CA. Claude-only mode writes
// the browser policies into Wine's registry of the run's private prefix and Claude Code's
// settings into a temporary folder.
#include "console_driver_win.hpp"
#include "console_snapshot.hpp"

#include "../claudeonly/memory_store.hpp"
#include "app/httpserver.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/wide.hpp"
#include "claudeonly/elevated.hpp"
#include "claudeonly/policy.hpp"
#include "claudeonly/systemproxy.hpp"
#include "desktop/manager.hpp"
#include "platform/instance.hpp"
#include "platform/paths.hpp"
#include "studio/console.hpp"
#include "studio/console_win.hpp"
#include "studio/tray_win.hpp"
#include "studio/view.hpp"
#include "studio/widgets_win.hpp"

#include <commctrl.h>
#include <shellapi.h>
#include "support/peers_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace vantor;
using namespace vantor::studiotest;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

const char* const startHint = "先开启网络客户端的 TUN 与规则模式，再填写出口或导入配置。";
const char* const loadedText = "配置已载入内存，通道仍锁定。可导出或部署。";
const char* const portError = "未完成：最终出口的端口需为 1–65535 的数字";
const char* const hostError = "未完成：最终出口的代理地址需为 IP 地址，当前不支持填写域名";

// Positions are the page numbers that page() and pageShown() take. They differ from the order on
// screen: "Claude 专用" is index 7 here but the third stop in the Tab walk.
const std::vector<std::string> pageTitles = {"连接配置", "运行监测", "规则与 DNS", "配置迁移",
                                             "软件中心", "高级设置", "帮助中心", "Claude 专用"};

// The part of a window that can be seen: its rectangle cut by the client area of every
// window it lies in (screen coordinates).
RECT inSight(HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    for (HWND p = GetAncestor(h, GA_PARENT); p && p != GetDesktopWindow(); p = GetAncestor(p, GA_PARENT)) {
        RECT c;
        GetClientRect(p, &c);
        MapWindowPoints(p, nullptr, reinterpret_cast<POINT*>(&c), 2);
        IntersectRect(&r, &r, &c);
    }
    return r;
}

bool wholeInSight(HWND h) {
    RECT r, seen = inSight(h);
    GetWindowRect(h, &r);
    return !IsRectEmpty(&r) && EqualRect(&r, &seen);
}

bool within(const RECT& inner, const RECT& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right && inner.bottom <= outer.bottom;
}

RECT workAreaOf(HWND top) {
    MONITORINFO mi{sizeof mi, {}, {}, 0};
    GetMonitorInfoW(MonitorFromWindow(top, MONITOR_DEFAULTTONEAREST), &mi);
    return mi.rcWork;
}

std::string describe(HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    char where[96];
    std::snprintf(where, sizeof where, " [%ld,%ld %ldx%ld]", r.left, r.top, r.right - r.left, r.bottom - r.top);
    std::string name = captionText(h);
    if (name.empty()) name = accessibleName(h);
    return className(h) + " \"" + name + "\"" + where;
}

// The showing controls a user acts on: tab stops (painted buttons, edits, check boxes, combo
// boxes, tables) and every stock button (radio buttons after the first are no tab stop).
std::vector<HWND> controlsOf(HWND top) {
    std::vector<HWND> out;
    for (HWND h : descendants(top))
        if (showing(h) && ((GetWindowLongPtrW(h, GWL_STYLE) & WS_TABSTOP) || className(h) == "Button")) out.push_back(h);
    return out;
}

// The controls of the page shown that no position of its scroll view brings wholly into
// sight (the view stepped through by five lines at a time, as the wheel scrolls).
std::vector<std::string> unreachable(Driver& d) {
    std::set<HWND> seen;
    auto look = [&] {
        for (HWND h : controlsOf(d.top()))
            if (wholeInSight(h)) seen.insert(h);
    };
    look();
    for (HWND view : descendants(d.top())) {
        if (className(view) != "Vantor_Scroll" || !showing(view)) continue;
        SendMessageW(view, WM_VSCROLL, SB_TOP, 0);
        for (int step = 0; step < 400; ++step) {
            look();
            const int before = GetScrollPos(view, SB_VERT);
            for (int i = 0; i < 5; ++i) SendMessageW(view, WM_VSCROLL, SB_LINEDOWN, 0);
            if (GetScrollPos(view, SB_VERT) == before) break;
        }
        SendMessageW(view, WM_VSCROLL, SB_TOP, 0);
    }
    std::vector<std::string> out;
    for (HWND h : controlsOf(d.top()))
        if (!seen.contains(h)) out.push_back(describe(h));
    return out;
}

// Binary mode keeps line endings as they are on disk, so a restored file can be compared byte for
// byte. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every value below a registry key of the current user, as "name=type:data" lines under
// "[subkey]" lines. A key without values reads as a missing one: a restore removes the
// values it wrote and may leave their empty key.
std::string registryDump(const std::wstring& key) {
    // Calls itself for each subkey and returns text that two moments can be compared by. A missing
    // key and an unreadable one both give an empty string.
    HKEY h;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return "";
    std::string out;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD nameLen = 512, type = 0, size = 0;
        // With no data buffer the call reports the type and the size in bytes, so the second call
        // can read into a string of exactly that size.
        if (RegEnumValueW(h, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::string data(size, '\0');
        // The first call replaced the buffer length with the length of the name it found, so the
        // capacity has to be set again before the next read.
        nameLen = 512;
        RegEnumValueW(h, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        // Hex keeps data of every type on one line, zero bytes included. A DWORD of 1, for
        // instance, reads as "name=4:01000000".
        out += toUtf8(name) + "=" + std::to_string(type) + ":" + hexEncode(data) + "\n";
    }
    for (DWORD i = 0;; ++i) {
        wchar_t sub[512];
        DWORD subLen = 512;
        if (RegEnumKeyExW(h, i, sub, &subLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        // Because empty results are dropped at each level, a subkey that holds nothing but empty
        // subkeys disappears from the dump as well.
        const std::string inner = registryDump(key + L"\\" + sub);
        if (!inner.empty()) out += "[" + toUtf8(sub) + "]\n" + inner;
    }
    RegCloseKey(h);
    return out;
}

// The dump is labelled by browser, so a value that moved from one browser's key to another's still
// changes the text. A browser without policies contributes just its name line.
std::string policies() {
    std::string all;
    for (const auto& b : claudeonly::defaultBrowsers()) all += b.Name + ":\n" + registryDump(toUtf16(b.Key));
    return all;
}

// A folder given as a Unix path in the environment, as Wine shows it.
fs::path unixFolder(const char* variable) {
    // An unset and an empty variable both give an empty path, which run() takes as "keep no
    // pictures" and the Screenshots case treats as a failure.
    const char* v = std::getenv(variable);
    if (!v || !*v) return {};
    std::string p = v;
    // "/tmp/shots" becomes "Z:/tmp/shots" here and "Z:\tmp\shots" after make_preferred(). A value
    // that does not begin with a slash keeps its drive or relative form.
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    return fs::path(toUtf16(p)).make_preferred();
}

// The user's policy key as Windows keeps it for a standard user, while refuse is set: reads
// pass, every write answers "access denied" (Wine enforces no access list).
class refusingStore : public claudeonly::RegistryStore {
public:
    Result<void> Delete(std::string_view key, std::string_view name) override {
        if (refuse) return denied();
        return RegistryStore::Delete(key, name);
    }
    Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override {
        if (refuse) return denied();
        return RegistryStore::Set(key, name, value);
    }
    Result<void> RemoveEmptyKey(std::string_view key) override {
        if (refuse) return denied();
        return RegistryStore::RemoveEmptyKey(key);
    }
    std::atomic<bool> refuse{false};

private:
    static std::unexpected<Error> denied() { return fail("Access is denied.", ErrorKind::denied); }
};

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* fixture = vantor::testing::requirePeers();
        ASSERT_NE(fixture, nullptr);
        peersFixture = fixture;
        auto random = crypto::randomBytes(16);
        ASSERT_TRUE(random);
        root = fs::temp_directory_path() / ("vantor-console-" + hexEncode(*random));
        fs::create_directories(root / "claude");
        settings = root / "claude" / "settings.json";
        auto listener = net::listenTCP("127.0.0.1:0");
        ASSERT_TRUE(listener) << listener.error().message();
        const std::string host = (*listener)->address();
        auto tokenBytes = crypto::randomBytes(32);
        ASSERT_TRUE(tokenBytes);
        peers = std::make_unique<vantor::testing::PeersApp>(*fixture, hexEncode(*tokenBytes), host,
                                                            files::utf8FromPath(root / "browser"));
        app = peers->app.get();
        // The elevated step writes as an administrator would: past the refusing store.
        auto elevated = std::make_shared<claudeonly::ElevatedStore>(
            policyKey, "S-1-5-21-1-2-3-1001",
            [this](const claudeonly::policyRequest& request) -> Result<void> {
                ++prompts;
                claudeonly::RegistryStore admin;
                claudeonly::UsersView users(admin, request.SID);
                return claudeonly::performPolicyRequest(json::encode(request), "S-1-5-21-1-2-3-1001", users,
                                                        [this](std::string_view) { return readSystemProxy(); });
            },
            [] {});
        app->setClaudeOnlyManager(std::make_shared<claudeonly::Manager>(
            root / "private", elevated, claudeonly::defaultBrowsers(), settings, [this] { return readSystemProxy(); }));
        // Nothing is started on this machine: no desktop client runs, no browser opens.
        app->setDesktopLauncher([](const claudeonly::DesktopPlan&) -> Result<void> { return {}; });
        claudeonly::SystemView view;
        view.processes = []() -> Result<std::vector<claudeonly::Proc>> { return std::vector<claudeonly::Proc>{}; };
        view.commandLine = [](std::uint32_t) -> Result<std::string> { return fail("gone"); };
        view.tcpTable = [](int) -> Result<std::string> { return std::string(4, '\0'); };
        app->setSystemView(view);
        app->setOpener([](const std::string&) -> Result<void> { return {}; });
        server = std::make_unique<app::httpServer>(
            std::move(*listener),
            [this](const ScopePtr& scope, const app::httpRequest& request, app::httpResponse& response) {
                const std::string target(request.target());
                const std::string route = target.substr(target.find('/', 1) + 1);
                if (request.method() == app::http::verb::post) {
                    std::lock_guard lock(mu);
                    requests.push_back({route, request.body()});
                } else if (route == "api/status") {
                    ++statusReads;
                }
                app->ServeHTTP(scope, request, response);
            },
            app::serverLimits{},
            app::serverHooks{[this](const app::httpRequest& head, app::httpResponse& response) {
                                 return app->Screen(head, response);
                             },
                             &app::application::Decorate});
        serving = std::thread([this] { (void)server->serve(); });
        // Closing ends the program unless a case turns the tray on.
        ASSERT_TRUE(app->prefs().set({.CloseToTray = false, .AutoReapply = std::nullopt}));
    }

    void TearDown() override {
        // TearDown() also runs after a failed ASSERT in SetUp(). A null server then means that no
        // serving thread was started, so there is nothing to stop or join.
        if (server) {
            app->quit();
            server->shutdown(std::chrono::seconds(2));
            serving.join();
        }
        // The backend goes after the serving thread has been joined, since the request handler
        // uses app, which peers owns.
        peers.reset();
        // The error code keeps a file that cannot be removed from throwing out of the teardown,
        // and the check for an empty root covers a SetUp() that ended before it chose a folder.
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }

    // Runs the window on this thread, the first one, as start-up does, while scenario
    // drives it from another; then closes it, confirming what the close asks.
    // A hidden start: the scenario starts with the window built but not shown.
    void run(const std::function<void(Driver&)>& scenario, const studio::consoleHooks& hooks = {},
             app::windowStart start = {}) {
        studio::consoleHooks withTray = hooks;
        // Each case keeps the window's placement apart: the prefixes share one drive.
        if (withTray.placementFile.empty()) withTray.placementFile = root / "window.json";
        withTray.tray = [this, seen = hooks.tray](const studio::trayReport& r) {
            {
                std::lock_guard lock(mu);
                trayReports.push_back(r);
            }
            if (seen) seen(r);
        };
        withTray.statusRead = [this] { ++statusReads; };
        std::thread driver([&] {
            HWND top = nullptr;
            if (start.hidden)
                waitFor([&] { return (top = FindWindowW(L"VantorStudio", L"Vantor")) != nullptr && trayTip() != ""; }, 30s);
            else
                top = waitForWindow(L"VantorStudio", L"Vantor", 30s);
            if (!top) {
                ADD_FAILURE() << "the console window did not open";
                return;
            }
            Driver d(top);
            if (!start.hidden) findActivityBar(d);
            scenario(d);
            // A failing case leaves a picture of the window and its tree behind.
            if (::testing::Test::HasFailure()) {
                const fs::path folder = unixFolder("VANTOR_SCREENSHOTS");
                const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
                if (!folder.empty()) {
                    d.paint();
                    screenshot(d.top(), files::utf8FromPath(folder / ("failed-" + name + ".png")));
                    std::ofstream(folder / ("failed-" + name + ".txt")) << d.tree();
                }
            }
            close(d);
        });
        auto ran = studio::runDesktopUIWithHooks(*app, start, withTray);
        EXPECT_TRUE(ran) << (ran ? "" : ran.error().message());
        driver.join();
    }

    void findActivityBar(Driver& d) {
        EXPECT_TRUE(waitFor([&] { return (activityBar = d.byTextPrefix("准备就绪")) != nullptr; }, 20s))
            << "no activity bar reading 准备就绪";
    }

    // Closing as a user would: the close button, or the tray's 退出 where the button hides.
    void close(Driver& d) {
        HWND top = d.top();
        if (app->prefs().closeToTray())
            trayCommand(d, studio::trayExit);
        else
            PostMessageW(top, WM_CLOSE, 0, 0);
        const bool gone = waitFor(
            [&] {
                for (const char* title : {"分流尚未恢复", "专用模式仍启用"})
                    if (HWND box = d.waitForDialog(title, 0ms)) Driver::press(box, IDYES);
                return !IsWindow(top);
            },
            20s);
        EXPECT_TRUE(gone) << "the window did not close";
        if (!gone) PostThreadMessageW(d.uiThread(), WM_QUIT, 0, 0);
    }

    // ---- the tray ----

    // A menu choice arrives at the icon's owner as WM_COMMAND, as TrackPopupMenu sends it.
    static void trayCommand(Driver& d, studio::trayCommand c) { PostMessageW(d.top(), WM_COMMAND, c, 0); }
    std::vector<studio::trayReport> reports() {
        std::lock_guard lock(mu);
        return trayReports;
    }
    // The tooltip the shell holds now (the last one it accepted); empty before the icon.
    std::string trayTip() {
        std::lock_guard lock(mu);
        for (auto r = trayReports.rbegin(); r != trayReports.rend(); ++r)
            if (r->what != studio::trayReport::kind::balloon && r->accepted) return r->tip;
        return "";
    }
    bool trayShows(studio::trayState s, std::chrono::milliseconds timeout = 20s) {
        const std::string want = studio::trayTip(s);
        return waitFor([&] { return trayTip() == want; }, timeout);
    }
    std::vector<studio::trayReport> balloons() {
        std::vector<studio::trayReport> out;
        for (auto& r : reports())
            if (r.what == studio::trayReport::kind::balloon) out.push_back(r);
        return out;
    }

    // ---- what the window shows ----

    // The activity bar's text; its accessible name is checked to be the same where it matters.
    std::string activity() const { return captionText(activityBar); }
    // Waits until the activity line is the feedback with its state word ("未完成：…"), or
    // ends with "：" + feedback.
    bool feedbackIs(const std::string& feedback, std::chrono::milliseconds timeout = 20s) const {
        return waitFor([&] { return activity() == feedback || activity().ends_with("：" + feedback); }, timeout);
    }
    void page(Driver& d, int index) const {
        HWND nav = d.button(pageTitles[index]);
        ASSERT_NE(nav, nullptr) << "navigation button " << pageTitles[index];
        d.click(nav);
        ASSERT_TRUE(waitFor([&] { return pageShown(d, index); }))
            << "page " << index << " is not shown";
    }
    // The question before ending the program while Claude-only mode is applied, answered No.
    void declineClaudeOnlyExit(Driver& d) const {
        HWND box = d.waitForDialog("专用模式仍启用");
        ASSERT_NE(box, nullptr);
        EXPECT_NE(Driver::dialogText(box).find("仍要退出吗？"), std::string::npos) << Driver::dialogText(box);
        Driver::press(box, IDNO);
        ASSERT_TRUE(waitFor([&] { return !IsWindow(box); }));
        d.settle();
    }
    // Waits until the monitor page's details (shown) have their exit line mention part.
    bool detailsSay(Driver& d, std::string_view part) const {
        return waitFor(
            [&] {
                for (HWND h : descendants(d.top()))
                    if (className(h) == "Edit" && windowText(h).starts_with("实际出口：") &&
                        windowText(h).find(part) != std::string::npos)
                        return true;
                return false;
            },
            10s);
    }
    // The page title in the header reads the page's title.
    bool pageShown(Driver& d, int index) const {
        for (HWND h : descendants(d.top()))
            if (showing(h) && captionText(h) == pageTitles[index] && Accessible(h).role() != ROLE_SYSTEM_PUSHBUTTON)
                return true;
        return false;
    }
    HWND button(Driver& d, const std::string& name) const {
        HWND h = nullptr;
        waitFor([&] { return (h = d.button(name)) != nullptr; }, 5s);
        EXPECT_NE(h, nullptr) << "button " << name;
        return h;
    }

    // Every page at the window's size: each control can be brought wholly into sight, and a
    // picture of the page is kept as shots-<page>.png.
    void everyControlReachable(Driver& d, const std::string& shots) {
        const fs::path folder = unixFolder("VANTOR_SCREENSHOTS");
        for (int p = 0; p < 8; ++p) {
            page(d, p);
            for (const std::string& c : unreachable(d)) ADD_FAILURE() << shots << ", page " << pageTitles[p] << ": " << c;
            d.paint();
            if (!folder.empty()) {
                EXPECT_TRUE(screenshot(d.top(), files::utf8FromPath(folder / (shots + "-" + std::to_string(p) + ".png"))));
            }
        }
        page(d, 0);
    }
    // The window made as small as it goes; its frame.
    static RECT smallest(Driver& d) {
        const RECT work = workAreaOf(d.top());
        SetWindowPos(d.top(), nullptr, work.left, work.top, 1, 1, SWP_NOZORDER | SWP_NOACTIVATE);
        d.settle();
        RECT r;
        GetWindowRect(d.top(), &r);
        return r;
    }

    // Fills the exit hop and the expected exit on page 0.
    struct Exit {
        // The defaults describe an exit on this machine without credentials that meets the
        // expectation. The port has no default; exitAt() supplies it as text, since the form takes
        // text.
        std::string host = "127.0.0.1", port, user, password, ip = vantor::testing::PeersApp::expectedIP,
                    country = vantor::testing::PeersApp::expectedCountry;
    };
    Exit exitAt(int port, std::string user = {}, std::string password = {}) const {
        Exit e;
        e.port = std::to_string(port);
        e.user = std::move(user);
        e.password = std::move(password);
        return e;
    }
    Exit dante() const { return exitAt(peers->exitPort()); }
    // Empty values are written as well, so nothing from an earlier fill() survives in a field. The
    // window is left on page 0.
    void fill(Driver& d, const Exit& e) {
        page(d, 0);
        HWND exit = d.panel("最终出口");
        ASSERT_NE(exit, nullptr);
        // The pairs hold pointers into e, and the labels are looked up inside the exit panel only,
        // whereas the expected IP and country below are searched for in the whole window.
        for (auto [label, value] : {std::pair{"代理 IP 地址", &e.host}, {"端口", &e.port}, {"用户名", &e.user}, {"密码", &e.password}}) {
            HWND f = d.field(label, exit);
            ASSERT_NE(f, nullptr) << label;
            d.setText(f, *value);
        }
        HWND ip = d.field("预期公网 IP"), country = d.field("国家代码");
        ASSERT_TRUE(ip && country);
        d.setText(ip, e.ip);
        d.setText(country, e.country);
    }
    // "载入表单配置" on page 3.
    void load(Driver& d) {
        // Returns right after the click. The outcome arrives later, so callers wait for it with
        // feedbackIs().
        page(d, 3);
        d.click(button(d, "载入表单配置"));
    }

    std::vector<std::pair<std::string, std::string>> posted() {
        // Returns a copy made under the lock, so a caller can keep it and compare it with a later
        // one while requests still arrive.
        std::lock_guard lock(mu);
        return requests;
    }
    std::size_t postedTo(const std::string& route) {
        std::size_t n = 0;
        for (auto& r : posted()) n += r.first == route;
        return n;
    }

    const vantor::testing::Peers* peersFixture = nullptr;
    std::unique_ptr<vantor::testing::PeersApp> peers;
    app::application* app = nullptr;
    std::unique_ptr<app::httpServer> server;
    std::thread serving;
    fs::path root, settings;
    HWND activityBar = nullptr;
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> requests;  // POST route, body
    std::optional<claudeonly::SystemProxy> systemProxy;          // under mu; unset: the real one
    Result<claudeonly::SystemProxy> readSystemProxy() {
        std::lock_guard lock(mu);
        return systemProxy ? Result<claudeonly::SystemProxy>(*systemProxy) : claudeonly::ReadSystemProxy();
    }
    std::shared_ptr<refusingStore> policyKey = std::make_shared<refusingStore>();
    std::atomic<int> prompts{0};  // the elevated step's consent prompts
    std::atomic<int> statusReads{0};  // by the poll, or through api/status
    std::vector<studio::trayReport> trayReports;  // under mu
};

TEST_F(Console, PagesHelpKeyAndCertificateField) {
    run([&](Driver& d) {
        HWND overview = d.byTextPrefix("路由控制台");
        ASSERT_NE(overview, nullptr);
        // F1 from a field of page 0.
        d.setFocus(d.field("预期公网 IP"));
        d.key(VK_F1);
        ASSERT_TRUE(waitFor([&] { return pageShown(d, 6); })) << "F1 did not open the help page";
        HWND help = d.button("帮助中心");
        ASSERT_NE(help, nullptr);
        EXPECT_TRUE(Accessible(help).state() & STATE_SYSTEM_SELECTED) << "the help button is not marked";
        EXPECT_FALSE(Accessible(d.button("连接配置")).state() & STATE_SYSTEM_SELECTED);
        EXPECT_FALSE(showing(overview));
        // Help names the support log by its full path.
        auto logDir = platform::supportLogDir();
        ASSERT_TRUE(logDir);
        EXPECT_NE(d.byTextPrefix("程序把运行记录保存在 " + files::utf8FromPath(*logDir / "vantor.log")), nullptr);
        // Claude-only mode does not hide the names: the help says so and where to go instead.
        EXPECT_NE(d.byText("专用模式下，别人能看到我访问 Claude 吗？"), nullptr);
        HWND dns = d.byTextPrefix("专用模式只改变浏览器把 Claude 的连接交给谁");
        ASSERT_NE(dns, nullptr);
        EXPECT_NE(windowText(dns).find("Clash 透明模式并勾选 DNS 保护"), std::string::npos);

        for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 0}) {
            page(d, i);
            EXPECT_EQ(showing(overview), i == 0 || i == 1 || i == 7) << "overview on page " << i;
            EXPECT_TRUE(Accessible(d.button(pageTitles[i])).state() & STATE_SYSTEM_SELECTED) << i;
        }

        // HTTPS CONNECT shows the certificate field; another protocol hides and empties it.
        HWND exit = d.panel("最终出口");
        HWND protocol = d.field("连接协议", exit);
        ASSERT_NE(protocol, nullptr);
        EXPECT_EQ(d.byText("HTTPS 证书域名", {}, exit), nullptr);
        d.choose(protocol, 2);
        ASSERT_TRUE(waitFor([&] { return d.field("HTTPS 证书域名", exit) != nullptr; }));
        HWND cert = d.field("HTTPS 证书域名", exit);
        d.setText(cert, "proxy.vantor.test");
        d.choose(protocol, 1);
        EXPECT_TRUE(waitFor([&] { return !showing(cert); }));
        EXPECT_EQ(windowText(cert), "");
        d.choose(protocol, 2);
        EXPECT_TRUE(waitFor([&] { return showing(cert); }));
        EXPECT_EQ(windowText(cert), "");
    });
}

// Each row goes through the real form. Rejected rows must leave the request list unchanged, and
// accepted ones are judged by the JSON that the backend was sent.
TEST_F(Console, FormIsCheckedBeforeAnyRequest) {
    run([&](Driver& d) {
        struct Row {
            std::string what, host, port, user, password, country, extra, feedback;
        };
        const std::string port = std::to_string(peers->exitPort());
        // 0 and 65536 lie just outside 1 to 65535, and "80a" catches a parser that stops at the
        // first non-digit. The row with two errors fixes that the host is reported before the
        // port. The last three rows differ in line ends alone and must give the same two domains,
        // with blank lines dropped.
        const Row rows[] = {
            {"port 0", "127.0.0.1", "0", "", "", "DE", "", portError},
            {"port 65536", "127.0.0.1", "65536", "", "", "DE", "", portError},
            {"port 80a", "127.0.0.1", "80a", "", "", "DE", "", portError},
            {"a host name", "proxy.example.com", port, "", "", "DE", "", hostError},
            {"a host name and a bad port", "proxy.example.com", "0", "", "", "DE", "", hostError},
            {"trimmed fields, untrimmed credentials", " 127.0.0.1 ", port, "  ann ", " pass word  ", "de", "",
             loadedText},
            {"CR LF", "127.0.0.1", port, "", "", "DE", "a.example.com\r\n\r\nb.example.com\r\n", loadedText},
            {"LF", "127.0.0.1", port, "", "", "DE", "a.example.com\n\nb.example.com\n", loadedText},
            {"CR", "127.0.0.1", port, "", "", "DE", "a.example.com\r\rb.example.com\r", loadedText},
        };
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            // The extra domains are set first because fill() leads to page 0 and load() to page 3.
            // An empty value clears what the previous row left.
            page(d, 5);
            HWND extra = d.editIn(d.panel("补充域名"));
            ASSERT_NE(extra, nullptr) << "the extra domains edit";
            d.setText(extra, r.extra);
            Exit e;
            e.host = r.host;
            e.port = r.port;
            e.user = r.user;
            e.password = r.password;
            e.country = r.country;
            fill(d, e);
            // Counted after the form is filled and before it is loaded, so the difference is what
            // the load itself sent.
            const std::size_t before = posted().size();
            load(d);
            ASSERT_TRUE(feedbackIs(r.feedback)) << activity();
            if (r.feedback != loadedText) {
                EXPECT_EQ(posted().size(), before) << "a form error reached the backend";
                continue;
            }
            auto sent = posted();
            ASSERT_EQ(sent.size(), before + 1);
            EXPECT_EQ(sent.back().first, "api/config");
            const Json body = Json::parse(sent.back().second);
            EXPECT_EQ(body["exit"]["host"], "127.0.0.1");
            // Compared with a number, so a port sent as the text from the field would fail.
            EXPECT_EQ(body["exit"]["port"], peers->exitPort());
            EXPECT_EQ(body["expected"]["country"], "DE");
            if (!r.user.empty()) {
                EXPECT_EQ(body["exit"]["username"], r.user);
                EXPECT_EQ(body["exit"]["password"], r.password);
            }
            if (!r.extra.empty()) {
                // A list of two plain strings makes a JSON array here, so the order of the domains
                // is checked too.
                EXPECT_EQ(body["routing"]["extraDomains"], Json({"a.example.com", "b.example.com"}));
            }
            // Credentials leave the form once the backend has them.
            page(d, 0);
            EXPECT_EQ(windowText(d.field("用户名", d.panel("最终出口"))), "");
            EXPECT_EQ(windowText(d.field("密码", d.panel("最终出口"))), "");
            EXPECT_TRUE(d.checked(d.byText("使用已载入 / 导入的配置（包含其分流范围）", "Button")));
        }
    });
}

// The colour on screen at a point, once the window has painted.
studio::Colour screenPixel(int x, int y) {
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return c;
}

// The colour of a field's frame line: the left edge of the frame around the control.
studio::Colour frameColour(HWND control) {
    HWND frame = GetParent(GetParent(control));
    RECT r;
    GetWindowRect(frame, &r);
    return screenPixel(r.left, (r.top + r.bottom) / 2);
}

// Whether a colour is painted within a few pixels of a point.
bool paintedNear(studio::Colour colour, int x, int y, int reach) {
    for (int dy = -reach; dy <= reach; ++dy)
        for (int dx = -reach; dx <= reach; ++dx)
            if (screenPixel(x + dx, y + dy) == colour) return true;
    return false;
}

// A field the form refuses is named in Chinese, marked with a red frame and focused on its
// page; editing it clears the mark; nothing reaches the backend.
TEST_F(Console, WrongFieldIsMarkedAndFocused) {
    run([&](Driver& d) {
        struct Row {
            const char* what;
            std::string host, ip, country;
            const char* label;
            bool inExit;
            std::string feedback;
        } rows[] = {
            {"an empty exit IP", "", "", "DE", "代理 IP 地址", true, "未完成：请填写最终出口的代理 IP 地址"},
            {"a host name as the expected IP", "127.0.0.1", "exit.example.com", "DE", "预期公网 IP", false,
             "未完成：预期公网 IP 需为 IP 地址，不能填写域名"},
            {"a private expected IP", "127.0.0.1", "192.168.1.20", "DE", "预期公网 IP", false,
             "未完成：预期公网 IP 需为公网地址，不能是内网、本机或保留地址"},
            {"a country with a digit", "127.0.0.1", "", "D1", "国家代码", false, "未完成：国家代码需为两位英文字母，如 US、JP"},
        };
        const std::size_t before = posted().size();
        for (const Row& r : rows) {
            SCOPED_TRACE(r.what);
            Exit e = dante();
            e.host = r.host;
            if (!r.ip.empty()) e.ip = r.ip;
            e.country = r.country;
            fill(d, e);
            HWND field = r.inExit ? d.field(r.label, d.panel("最终出口")) : d.field(r.label);
            ASSERT_NE(field, nullptr);
            // Loaded from another page: the field's page comes back with the field focused.
            load(d);
            ASSERT_TRUE(feedbackIs(r.feedback)) << activity();
            EXPECT_TRUE(waitFor([&] { return pageShown(d, 0); })) << "the field's page is not shown";
            EXPECT_TRUE(waitFor([&] { return d.focus() == field; })) << "the focus is not on " << r.label;
            d.paint();
            EXPECT_EQ(frameColour(field), studio::palette::red) << "the field is not marked";
            EXPECT_EQ(frameColour(d.field("端口", d.panel("最终出口"))), studio::palette::line) << "another field is marked";
            EXPECT_EQ(activity().find("expected"), std::string::npos) << activity();
            if (r.what == rows[1].what) {
                const fs::path folder = unixFolder("VANTOR_SCREENSHOTS");
                if (!folder.empty())
                    screenshot(d.top(), files::utf8FromPath(folder / ("console-" + std::to_string(GetDpiForWindow(d.top())) +
                                                                      "-field-marked.png")));
            }
            // Editing the field takes the mark away; the focus frame stays.
            d.type(field, "1");
            d.paint();
            EXPECT_TRUE(waitFor([&] { return frameColour(field) == studio::studioFocusLine; })) << "the mark stays after an edit";
        }
        EXPECT_EQ(posted().size(), before) << "a form error reached the backend";
    });
}

// A deployment that fails at the core check (no Mihomo on this machine) says so once, with
// the next step, marks the core check's stage and this machine's hop alone, and the monitor
// page tells the check's outcome.
TEST_F(Console, FailedDeploymentMarksItsStageAndHop) {
    // Transparent mode's real manager, on a machine where no core's configuration is found.
    app->setDesktopManager(app::desktopManagerFor(desktop::NewManager(files::utf8FromPath(root / "private-desktop"))));
    app->setDiscovery([] { return desktop::Suggestions{}; });
    run([&](Driver& d) {
        fill(d, dante());
        d.click(button(d, "一键部署"));
        ASSERT_TRUE(waitFor([&] { return activity().starts_with("未完成："); }, 60s)) << activity();
        const std::string a = activity();
        EXPECT_NE(a.find(" 下一步：在“高级设置”核对内核配置与控制接口"), std::string::npos) << a;
        EXPECT_EQ(a.find("准备就绪"), std::string::npos) << a;
        const std::string message = a.substr(std::string("未完成：").size(), a.find(" 下一步：") - std::string("未完成：").size());
        EXPECT_EQ(a.find(message, a.find(message) + 1), std::string::npos) << "the failure is told twice: " << a;

        HWND overview = nullptr;
        ASSERT_TRUE(waitFor([&] {
            overview = d.byTextPrefix("路由控制台：部署未完成");
            return overview != nullptr;
        }, 20s)) << captionText(d.byTextPrefix("路由控制台"));
        EXPECT_TRUE(captionText(overview).ends_with("；未通过的步骤：内核核对；出错的一段：本机")) << captionText(overview);
        EXPECT_EQ(accessibleName(overview), captionText(overview));
        EXPECT_EQ(app->deploymentStatus().Step, "environment");

        // On screen: the stage bars (done, failed, pending, pending) and red on the first node alone.
        d.paint();
        const int dpi = static_cast<int>(GetDpiForWindow(d.top()));
        auto px = [dpi](int v) { return MulDiv(v, dpi, 96); };
        RECT r;
        GetWindowRect(overview, &r);
        const int width = MulDiv(r.right - r.left, 96, dpi);
        const int b = studio::overviewColumn(width), seg = (b - 66) / 4, u = (width - b - 92) / 3;
        const studio::Colour bars[] = {studio::palette::mint, studio::palette::redOnDark, studio::palette::stagePending,
                                       studio::palette::stagePending};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(screenPixel(r.left + px(24 + (seg + 6) * i + seg / 2), r.top + px(99)), bars[i]) << "stage " << i;
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(paintedNear(studio::palette::redOnDark, r.left + px(b + u * j + 31), r.top + px(54), 2), j == 0)
                << "node " << j;
        const fs::path folder = unixFolder("VANTOR_SCREENSHOTS");
        if (!folder.empty())
            screenshot(d.top(), files::utf8FromPath(folder / ("console-" + std::to_string(dpi) + "-deploy-failed.png")));

        page(d, 1);
        EXPECT_TRUE(detailsSay(d, "本机内核核对未通过：")) << "the details still say the core was not checked";
    });
}

// One action at a time: while the exit check hangs, other actions do nothing and the
// window refuses to close.
TEST_F(Console, SecondActionAndCloseWhileBusy) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> probing{false};
    peers->beforeProbe([&] {
        probing = true;
        std::unique_lock lock(gate);
        opened.wait_for(lock, 40s, [&] { return open; });
    });
    auto release = [&] {
        std::lock_guard lock(gate);
        open = true;
        opened.notify_all();
    };
    run([&](Driver& d) {
        fill(d, dante());
        load(d);
        ASSERT_TRUE(feedbackIs(loadedText)) << activity();
        page(d, 1);
        d.click(button(d, "重新核验出口"));
        ASSERT_TRUE(waitFor([&] { return probing.load(); }, 15s));
        ASSERT_TRUE(feedbackIs("请稍候…"));
        const auto sent = posted();

        // Clicks, the accessible default action and Enter on other action buttons.
        page(d, 3);
        HWND loadButton = button(d, "载入表单配置");
        EXPECT_TRUE(Accessible(loadButton).state() & STATE_SYSTEM_UNAVAILABLE) << "busy leaves the button available";
        d.click(loadButton);
        Accessible(loadButton).doDefaultAction();
        d.click(button(d, "一键部署"));
        d.settle();
        EXPECT_EQ(posted(), sent) << "a second action reached the backend";
        EXPECT_EQ(activity(), "正在处理：请稍候…");

        // Closing is refused with the information box.
        PostMessageW(d.top(), WM_CLOSE, 0, 0);
        HWND box = d.waitForDialog("操作进行中");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(Driver::dialogText(box), "请先点击“立即停止”，等待当前操作结束再退出。");
        Driver::press(box, IDOK);
        EXPECT_TRUE(waitFor([&] { return !IsWindow(box); }));
        EXPECT_TRUE(IsWindow(d.top()) && IsWindowVisible(d.top()));

        release();
        EXPECT_TRUE(feedbackIs("出口核验通过", 30s)) << activity();
        EXPECT_EQ(postedTo("api/config"), 1u);
        EXPECT_EQ(postedTo("api/test"), 1u);
    });
    release();
}

// The Claude-only road from the form: load, deploy (registry and settings written), the
// status read back, closing asks, restore puts everything back.
TEST_F(Console, ClaudeOnlyDeployAndRestore) {
    const std::string own = "{\n  \"model\": \"opus\"\n}\n";
    std::ofstream(settings, std::ios::binary) << own;
    // A policy of the user's own beside ours.
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, toUtf16(claudeonly::defaultBrowsers()[0].Key).c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    const wchar_t home[] = L"https://example.test/";
    RegSetValueExW(k, L"HomepageLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(home), sizeof home);
    RegCloseKey(k);
    const std::string registryBefore = policies();

    const std::string deployed =
        "Claude 专用模式已启用。浏览器中的 Claude 经固定出口；桌面客户端请在“Claude 专用”页启动。";
    run([&](Driver& d) {
        fill(d, dante());
        HWND claudeOnly = d.byText("Claude 专用模式", "Button");
        ASSERT_NE(claudeOnly, nullptr);
        d.click(claudeOnly);
        ASSERT_TRUE(waitFor([&] { return d.checked(claudeOnly); }));
        EXPECT_TRUE(feedbackIs("填写出口或导入配置，再一键部署 Claude 专用模式。"));
        EXPECT_EQ(accessibleName(d.byTextPrefix("一键部署将依次执行：")),
                  "一键部署将依次执行：读取系统代理与已有策略；经中继与出口核验预期 IP 和国家；写入浏览器策略和 Claude Code 设置");
        load(d);
        ASSERT_TRUE(feedbackIs(loadedText)) << activity();
        d.click(button(d, "一键部署"));
        ASSERT_TRUE(feedbackIs(deployed, 60s)) << activity();
        EXPECT_EQ(postedTo("api/claudeonly/deploy"), 1u);
        const Json deploy = Json::parse(posted().back().second);
        EXPECT_FALSE(deploy.contains("profile")) << "a loaded profile is not sent again";
        EXPECT_EQ(deploy["settings"]["browser"], true);
        EXPECT_EQ(deploy["settings"]["claudeCode"], true);

        // What was written, read from the registry and the settings file.
        EXPECT_NE(policies(), registryBefore);
        EXPECT_NE(policies().find("ProxySettings"), std::string::npos) << policies();
        EXPECT_NE(readFile(settings).find("HTTPS_PROXY"), std::string::npos) << readFile(settings);

        // What the window shows once the poll has seen it.
        HWND side = nullptr;
        EXPECT_TRUE(waitFor([&] { return (side = d.byTextPrefix("当前状态：专用模式已启用，")) != nullptr; }, 10s))
            << captionText(d.byTextPrefix("当前状态："));
        if (side) {
            EXPECT_EQ(accessibleName(side), captionText(side));
        }
        EXPECT_EQ(accessibleName(activityBar), activity());
        page(d, 7);
        EXPECT_TRUE(waitFor([&] { return d.byText("已启用 · 浏览器 + Claude Code") != nullptr; }, 10s));
        EXPECT_NE(d.byText("直连"), nullptr) << "the system proxy line";
        EXPECT_NE(d.byText(std::to_string(app->claudeOnlyStatus().Hosts) + " 个"), nullptr) << "the hosts line";
        EXPECT_TRUE(waitFor([&] { return activity() == "已完成：" + deployed; }, 10s))
            << "the outcome alone, the finished deployment's progress gone: " << activity();

        // The system proxy changes while the policy key refuses the user's writes: the
        // monitor's pass only marks it, and the update waits for the click.
        const std::string changed = "系统代理已变化，点击更新浏览器策略";
        EXPECT_EQ(d.byText(changed), nullptr);
        policyKey->refuse = true;
        {
            std::lock_guard lock(mu);
            systemProxy = claudeonly::SystemProxy{true, "127.0.0.1:7890", "", ""};
        }
        app->monitorPass();
        EXPECT_EQ(prompts, 0);
        EXPECT_TRUE(waitFor([&] { return d.byText(changed) != nullptr; }, 10s));
        d.click(button(d, "更新浏览器策略"));
        EXPECT_TRUE(feedbackIs("已更新浏览器策略中其他网站的路线；Claude 仍只走网关。", 30s)) << activity();
        EXPECT_EQ(prompts, 1);
        EXPECT_TRUE(waitFor([&] { return d.byText("127.0.0.1:7890") != nullptr && d.byText(changed) == nullptr; }, 10s));
        policyKey->refuse = false;

        // Closing asks; No keeps the window.
        PostMessageW(d.top(), WM_CLOSE, 0, 0);
        declineClaudeOnlyExit(d);
        EXPECT_TRUE(IsWindow(d.top()) && IsWindowVisible(d.top()));

        d.click(button(d, "恢复原有分流"));
        ASSERT_TRUE(feedbackIs("已还原浏览器策略和 Claude Code 设置；通道保持锁定", 30s)) << activity();
        EXPECT_EQ(policies(), registryBefore);
        EXPECT_EQ(readFile(settings), own);
        EXPECT_TRUE(waitFor([&] { return d.byText("未启用") != nullptr; }, 10s));
    });
}

TEST_F(Console, WrongExitPasswordShowsTheCause) {
    auto authPeer = peersFixture->get("microsocks-auth");
    ASSERT_TRUE(authPeer && authPeer->account);
    const std::string registryBefore = policies();
    run([&](Driver& d) {
        fill(d, exitAt(authPeer->port, authPeer->account->user, "not-the-password"));
        d.click(d.byText("Claude 专用模式", "Button"));
        d.click(button(d, "一键部署"));
        ASSERT_TRUE(waitFor([&] { return activity().find("未完成：") != std::string::npos; }, 60s)) << activity();
        const std::string a = activity();
        EXPECT_NE(a.find("未完成：出口验证失败，未做任何修改。请核对中继、协议、认证、预期IP和国家。"), std::string::npos) << a;
        EXPECT_NE(a.find("authentication"), std::string::npos) << "the cause is missing: " << a;
        EXPECT_TRUE(a.ends_with(" 下一步：核对出口与中继后，再点击“一键部署”。")) << a;
        // The exit check's stage and the exit's hop are the ones marked.
        EXPECT_TRUE(waitFor(
            [&] {
                return captionText(d.byTextPrefix("路由控制台")).ends_with("；未通过的步骤：出口核验；出错的一段：固定出口");
            },
            10s))
            << captionText(d.byTextPrefix("路由控制台"));
        page(d, 1);
        EXPECT_TRUE(detailsSay(d, "authentication")) << "the details' exit line lacks the cause";
    });
    EXPECT_EQ(policies(), registryBefore);
}

TEST_F(Console, ExportAndImportThroughTheFileDialogs) {
    const fs::path file = root / "moved.vantorprofile";
    const std::string path = files::utf8FromPath(file);
    run([&](Driver& d) {
        fill(d, dante());
        load(d);
        ASSERT_TRUE(feedbackIs(loadedText)) << activity();
        HWND password = d.field("配置包密码 · 至少 12 个字符");
        ASSERT_NE(password, nullptr);
        d.type(password, "十一个汉字的迁移密码呀");  // 11 characters, 33 bytes
        d.click(button(d, "加密导出"));
        EXPECT_TRUE(feedbackIs("未完成：配置包密码至少需要 12 个字符"));

        d.type(password, "correct horse battery");
        d.click(button(d, "加密导出"));
        ASSERT_TRUE(d.acceptFileDialog("保存加密配置", path)) << "the save dialog";
        ASSERT_TRUE(feedbackIs("加密配置已导出")) << activity();
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(windowText(password), "");
        EXPECT_NE(readFile(file).find("ciphertext"), std::string::npos);
        EXPECT_EQ(readFile(file).find(vantor::testing::PeersApp::expectedIP), std::string::npos);

        // A fresh form, then the import fills it again.
        page(d, 0);
        d.setText(d.field("预期公网 IP"), "");
        d.setText(d.field("国家代码"), "US");
        HWND loaded = d.byText("使用已载入 / 导入的配置（包含其分流范围）", "Button");
        if (d.checked(loaded)) d.click(loaded);
        ASSERT_TRUE(waitFor([&] { return !d.checked(loaded); }));
        page(d, 3);
        d.type(password, "correct horse battery");
        d.click(button(d, "导入加密配置"));
        ASSERT_TRUE(d.acceptFileDialog("打开加密配置", path)) << "the open dialog";
        ASSERT_TRUE(feedbackIs("配置已导入内存，通道仍锁定。返回部署页点击一键部署。")) << activity();
        page(d, 0);
        EXPECT_EQ(windowText(d.field("预期公网 IP")), vantor::testing::PeersApp::expectedIP);
        EXPECT_EQ(windowText(d.field("国家代码")), vantor::testing::PeersApp::expectedCountry);
        EXPECT_TRUE(d.checked(loaded));
    });
}

// The remembered profile as a user meets it: ticked and verified in one run; after a
// restart (a fresh backend on the same folder) the form is filled and the gateway locked;
// forgetting deletes it; a file that does not open is told and kept.
TEST_F(Console, RememberedProfileComesBackLockedAfterARestart) {
    const fs::path dir = root / "remembered", file = dir / "profile.sealed";
    const char* const box = "记住此配置（仅本机本用户可解密）";
    // Start-up's order: the backend reads the file before the window opens.
    auto restart = [&] {
        auto fresh = std::make_unique<vantor::testing::PeersApp>(*peersFixture, app->token(), app->host(),
                                                                 files::utf8FromPath(root / "browser"));
        peers = std::move(fresh);
        app = peers->app.get();
        app->setRemembered(std::make_shared<app::rememberedProfile>(dir));
        app->restoreRemembered();
    };
    // An exit that checks its password, so the restored profile must hold it.
    auto authPeer = peersFixture->get("microsocks-auth");
    ASSERT_TRUE(authPeer && authPeer->account);
    const std::string password = authPeer->account->password;
    app->setRemembered(std::make_shared<app::rememberedProfile>(dir));
    app->restoreRemembered();
    run([&](Driver& d) {
        fill(d, exitAt(authPeer->port, authPeer->account->user, password));
        HWND remember = d.byText(box, "Button");
        ASSERT_NE(remember, nullptr);
        EXPECT_FALSE(d.checked(remember)) << "off by default";
        d.click(remember);
        ASSERT_TRUE(feedbackIs("已开启记住配置；出口核验通过后保存，仅本机本用户可解密。")) << activity();
        EXPECT_TRUE(d.checked(remember));
        load(d);
        ASSERT_TRUE(feedbackIs(loadedText)) << activity();
        EXPECT_FALSE(fs::exists(file)) << "nothing kept before a verified check";
        page(d, 1);
        d.click(button(d, "重新核验出口"));
        ASSERT_TRUE(feedbackIs("出口核验通过", 60s)) << activity();
        EXPECT_TRUE(fs::exists(file));
    });
    const std::string sealed = readFile(file);
    EXPECT_TRUE(sealed.starts_with("vantor-sealed 1 dpapi ")) << "DPAPI for the user";
    EXPECT_EQ(sealed.find(password), std::string::npos);

    restart();
    EXPECT_EQ(app->guard().Status().State, "locked");
    run([&](Driver& d) {
        ASSERT_TRUE(feedbackIs("已载入本机保存的配置，通道仍锁定。核验出口或一键部署后才会放行。")) << activity();
        page(d, 0);
        HWND exit = d.panel("最终出口");
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(windowText(d.field("代理 IP 地址", exit)), "127.0.0.1");
        EXPECT_EQ(windowText(d.field("端口", exit)), std::to_string(authPeer->port));
        EXPECT_EQ(windowText(d.field("密码", exit)), "") << "the password stays in the backend";
        EXPECT_EQ(windowText(d.field("预期公网 IP")), vantor::testing::PeersApp::expectedIP);
        EXPECT_EQ(windowText(d.field("国家代码")), vantor::testing::PeersApp::expectedCountry);
        EXPECT_TRUE(d.checked(d.byText("使用已载入 / 导入的配置（包含其分流范围）", "Button")));
        EXPECT_TRUE(d.checked(d.byText(box, "Button")));
        EXPECT_FALSE(app->guard().Status().ClientsAllowed) << "locked until verified";
        ASSERT_TRUE(app->profile());
        EXPECT_EQ(app->profile()->Exit.Password, password);
        // The restored profile verifies as it is: its password came back with it.
        page(d, 1);
        d.click(button(d, "重新核验出口"));
        ASSERT_TRUE(feedbackIs("出口核验通过", 60s)) << activity();
        EXPECT_TRUE(app->guard().Status().ClientsAllowed);
        page(d, 0);
        d.click(button(d, "忘记已保存的配置"));
        ASSERT_TRUE(feedbackIs("已删除本机保存的配置。")) << activity();
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(d.checked(d.byText(box, "Button")));
    });

    fs::create_directories(dir);
    std::ofstream(file, std::ios::binary) << sealed.substr(0, sealed.size() - 3);
    const std::string damaged = readFile(file);
    restart();
    run([&](Driver& d) {
        ASSERT_TRUE(waitFor([&] { return activity().starts_with("未完成：本机保存的配置无法打开"); }))
            << activity();
        EXPECT_NE(activity().find("点击“忘记已保存的配置”删除它。"), std::string::npos) << activity();
        EXPECT_FALSE(d.checked(d.byText(box, "Button")));
    });
    EXPECT_EQ(readFile(file), damaged) << "left in place";
}

// Tab walks the window in reading order; Enter and Space press the focused button; every
// button and drawing has a name a screen reader reads.
TEST_F(Console, KeyboardAndScreenReader) {
    run([&](Driver& d) {
        // The navigation is one stop (its selected button), then the page, then the header.
        const std::vector<std::string> order = {
            "连接配置",
            "Clash 透明模式", "购买出口 IP", "连接协议", "代理 IP 地址", "端口", "用户名", "密码", "启用中继代理",
            "预期公网 IP", "国家代码", "使用已载入 / 导入的配置（包含其分流范围）", "记住此配置（仅本机本用户可解密）",
            "忘记已保存的配置", "恢复原有分流", "立即停止", "打开 Claude", "一键部署"};
        std::vector<std::string> walked;
        std::vector<HWND> seen;
        for (int i = 0; i < 60; ++i) {
            d.key(VK_TAB);
            HWND f = d.focus();
            // A combo box's edit belongs to the combo.
            if (f && className(GetParent(f)) == "ComboBox") f = GetParent(f);
            if (std::find(seen.begin(), seen.end(), f) != seen.end()) break;  // round the cycle
            seen.push_back(f);
            const std::string name = f ? accessibleName(f) : "(no focus)";
            walked.push_back(name.empty() ? "(" + (f ? className(f) : std::string("none")) + " without a name)" : name);
        }
        // Start the cycle at the first navigation button.
        auto start = std::find(walked.begin(), walked.end(), "连接配置");
        ASSERT_NE(start, walked.end()) << ::testing::PrintToString(walked);
        std::rotate(walked.begin(), start, walked.end());
        auto joined = [](const std::vector<std::string>& v) {
            std::string out;
            for (const auto& n : v) out += (out.empty() ? "" : " | ") + n;
            return out;
        };
        EXPECT_EQ(joined(walked), joined(order));

        // Enter on the focused "载入表单配置" acts, once.
        fill(d, dante());
        page(d, 3);
        HWND loadButton = button(d, "载入表单配置");
        d.setFocus(loadButton);
        ASSERT_TRUE(waitFor([&] { return d.focus() == loadButton; }));
        d.key(VK_RETURN);
        EXPECT_TRUE(feedbackIs(loadedText)) << activity();
        EXPECT_EQ(postedTo("api/config"), 1u);
        // Space on a focused navigation button.
        HWND helpNav = d.button("帮助中心");
        d.setFocus(helpNav);
        d.key(VK_SPACE);
        EXPECT_TRUE(waitFor([&] { return pageShown(d, 6); }));

        // Names, roles and default actions of the buttons of every page, and the drawings.
        const std::vector<std::vector<std::string>> buttons = {
            {"购买出口 IP", "忘记已保存的配置"},
            {"刷新实际连接", "重新核验出口", "重连识别到的连接"},
            {},
            {"加密导出", "导入加密配置", "载入表单配置"},
            {"前往购买", "可选地区"},
            {"浏览…"},
            {"前往软件中心", "前往连接配置", "前往运行监测", "Claude 支持地区", "账号警告与申诉"},
            {"以专用模式启动", "刷新", "导出规则文件…"},
        };
        for (int p = 0; p < 8; ++p) {
            page(d, p);
            std::vector<std::string> names = buttons[p];
            names.insert(names.end(), {"恢复原有分流", "立即停止", "打开 Claude", "一键部署", pageTitles[p]});
            for (const auto& n : names) {
                HWND b = d.button(n);
                if (!b) {
                    ADD_FAILURE() << "page " << p << ": no push button named " << n;
                    continue;
                }
                EXPECT_FALSE(Accessible(b).defaultAction().empty()) << n << " has no default action";
            }
        }
        page(d, 0);
        EXPECT_NE(d.byName("Vantor · Claude 网络路由控制台"), nullptr);
        EXPECT_NE(d.byNamePrefix("路由控制台"), nullptr);
        EXPECT_TRUE(accessibleName(d.byTextPrefix("当前状态：")).starts_with("当前状态："));
        EXPECT_NE(d.byName("一键部署将依次执行：核对 TUN、规则模式与运行配置；经中继与出口核验预期 IP 和国家；备份原配置，应用限定域名分流"),
                  nullptr);
        EXPECT_EQ(accessibleName(activityBar), "已完成：" + std::string(loadedText));
        // Fields carry their labels as names.
        HWND exit = d.panel("最终出口");
        for (const char* field : {"代理 IP 地址", "端口", "用户名", "密码", "连接协议"})
            EXPECT_EQ(accessibleName(d.field(field, exit)), field);
        for (const char* field : {"预期公网 IP", "国家代码"}) EXPECT_EQ(accessibleName(d.field(field)), field);
        HWND relay = d.byText("启用", "Button");
        ASSERT_NE(relay, nullptr);
        EXPECT_EQ(accessibleName(relay), "启用中继代理");
        Accessible loadedBox(d.byText("使用已载入 / 导入的配置（包含其分流范围）", "Button"));
        EXPECT_EQ(loadedBox.role(), ROLE_SYSTEM_CHECKBUTTON);
        EXPECT_TRUE(loadedBox.state() & STATE_SYSTEM_CHECKED);
    });
}

// The navigation, the page and the header as a keyboard user meets them: Tab from a page's
// navigation button enters the page, F6 and Ctrl+Tab move between the three regions, one
// navigation button looks selected after F1, and a focused text box shows its focus frame.
TEST_F(Console, KeyboardRegionsAndFocusFrame) {
    run([&](Driver& d) {
        auto focusName = [&] {
            HWND f = d.focus();
            if (f && className(GetParent(f)) == "ComboBox") f = GetParent(f);
            return f ? accessibleName(f) : std::string("(no focus)");
        };
        // Selected from the sidebar, by a click or by the keyboard: the next Tab is the page's.
        for (auto [p, first] : {std::pair{2, "纳入已识别的登录、验证和统计域名"}, {3, "配置包密码 · 至少 12 个字符"}, {0, "Clash 透明模式"}}) {
            page(d, p);
            d.key(VK_TAB);
            EXPECT_EQ(focusName(), first) << "Tab after choosing " << pageTitles[p];
        }
        d.setFocus(d.button("连接配置"));
        d.key(VK_DOWN);
        EXPECT_EQ(d.focus(), d.button("运行监测")) << "Down in the navigation";
        d.key(VK_SPACE);
        ASSERT_TRUE(waitFor([&] { return pageShown(d, 1); }));
        d.key(VK_TAB);
        EXPECT_EQ(focusName(), "刷新实际连接");

        // F6 and Ctrl+Tab: page -> header -> sidebar -> page; with Shift backwards.
        struct Step {
            UINT modifier, vk;
            const char* want;
        } steps[] = {
            {0, VK_F6, "恢复原有分流"}, {0, VK_F6, "运行监测"}, {0, VK_F6, "刷新实际连接"},
            {VK_SHIFT, VK_F6, "运行监测"}, {VK_SHIFT, VK_F6, "恢复原有分流"},
            {VK_CONTROL, VK_TAB, "运行监测"}, {VK_CONTROL, VK_TAB, "刷新实际连接"}, {VK_CONTROL, VK_TAB, "恢复原有分流"},
        };
        for (const Step& s : steps) {
            if (s.modifier == VK_SHIFT) d.keyWith(VK_SHIFT, s.vk);
            else if (s.modifier == VK_CONTROL) d.keyWith(VK_CONTROL, s.vk);
            else d.key(s.vk);
            EXPECT_EQ(focusName(), s.want) << (s.modifier ? "with a modifier " : "") << s.vk;
        }

        // F1 from a navigation button: the focus goes with the selection, so only the help
        // button shows the mint of the focus ring and the selection.
        d.setFocus(d.button("运行监测"));
        d.key(VK_F1);
        ASSERT_TRUE(waitFor([&] { return pageShown(d, 6); }));
        EXPECT_EQ(d.focus(), d.button("帮助中心"));
        d.paint();
        std::vector<std::string> ringed;
        for (const auto& title : pageTitles) {
            RECT r;
            GetWindowRect(d.button(title), &r);
            if (screenPixel((r.left + r.right) / 2, r.top + MulDiv(2, GetDpiForWindow(d.top()), 96)) == studio::palette::mint)
                ringed.push_back(title);
        }
        EXPECT_EQ(ringed, std::vector<std::string>{"帮助中心"});

        // A focused text box: its frame in the focus colour, the others' plain.
        page(d, 0);
        HWND ip = d.field("预期公网 IP"), country = d.field("国家代码");
        ASSERT_TRUE(ip && country);
        d.setFocus(ip);
        d.paint();
        EXPECT_TRUE(waitFor([&] { return frameColour(ip) == studio::studioFocusLine; })) << "no focus frame";
        EXPECT_EQ(frameColour(country), studio::palette::line);
        d.setFocus(country);
        d.paint();
        EXPECT_TRUE(waitFor([&] { return frameColour(ip) == studio::palette::line; })) << "the frame stays after the focus left";
        EXPECT_EQ(frameColour(country), studio::studioFocusLine);
        HWND protocol = d.field("连接协议", d.panel("最终出口"));
        d.setFocus(protocol);
        d.paint();
        EXPECT_TRUE(waitFor([&] { return frameColour(protocol) == studio::studioFocusLine; })) << "a combo box has no focus frame";
    });
}

// Tables show their whole content, scroll bars only what there is to scroll, combo boxes
// their hint.
TEST_F(Console, TablesScrollBarsAndComboHints) {
    run([&](Driver& d) {
        // The domain list: every text fits its column, the columns fill the table and its
        // last row is whole; the table itself has no scroll bar.
        page(d, 2);
        // A stock control by class and name (a panel's title reads the same).
        auto control = [&](const std::string& cls, const std::string& name) -> HWND {
            for (HWND h : descendants(d.top()))
                if (showing(h) && className(h) == cls && accessibleName(h) == name) return h;
            return nullptr;
        };
        HWND table = control("SysListView32", "内置域名清单");
        ASSERT_NE(table, nullptr);
        const int rows = static_cast<int>(SendMessageW(table, LVM_GETITEMCOUNT, 0, 0));
        ASSERT_GT(rows, 10);
        RECT client;
        GetClientRect(table, &client);
        int sum = 0;
        for (int c = 0; c < 4; ++c) {
            const int width = static_cast<int>(SendMessageW(table, LVM_GETCOLUMNWIDTH, c, 0));
            sum += width;
            for (int r = 0; r < rows; ++r) {
                wchar_t text[256] = {};
                LVITEMW item{};
                item.iSubItem = c;
                item.pszText = text;
                item.cchTextMax = 256;
                SendMessageW(table, LVM_GETITEMTEXTW, r, reinterpret_cast<LPARAM>(&item));
                const int need = static_cast<int>(SendMessageW(table, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text)));
                EXPECT_GE(width, need + 12) << "column " << c << " cuts row " << r;
            }
        }
        EXPECT_EQ(sum, client.right) << "the columns leave an empty strip or pass the edge";
        RECT last{LVIR_BOUNDS, 0, 0, 0};
        ASSERT_TRUE(SendMessageW(table, LVM_GETITEMRECT, rows - 1, reinterpret_cast<LPARAM>(&last)));
        EXPECT_LE(last.bottom, client.bottom) << "the last row is cut";
        EXPECT_FALSE(GetWindowLongPtrW(table, GWL_STYLE) & (WS_VSCROLL | WS_HSCROLL)) << "the table scrolls";

        // A page's scroll bar shows exactly when its content is taller than the view.
        int fitting = 0, scrolling = 0;
        for (int p = 0; p < 8; ++p) {
            page(d, p);
            for (HWND view : descendants(d.top())) {
                if (className(view) != "Vantor_Scroll" || !showing(view)) continue;
                RECT v, c;
                GetClientRect(view, &v);
                GetWindowRect(GetWindow(view, GW_CHILD), &c);
                const bool taller = c.bottom - c.top > v.bottom;
                const bool bar = GetWindowLongPtrW(view, GWL_STYLE) & WS_VSCROLL;
                EXPECT_EQ(bar, taller) << "page " << pageTitles[p];
                (taller ? scrolling : fitting)++;
            }
        }
        EXPECT_GT(fitting, 0) << "no page fits the designed size";
        EXPECT_GT(scrolling, 0);

        // The extra domains box: no bar while its lines fit, one once they do not.
        page(d, 5);
        HWND extra = control("Edit", "补充域名");
        ASSERT_NE(extra, nullptr);
        EXPECT_FALSE(GetWindowLongPtrW(extra, GWL_STYLE) & WS_VSCROLL) << "an empty box shows a bar";
        std::string many;
        for (int i = 0; i < 30; ++i) many += "host" + std::to_string(i) + ".example.com\r\n";
        d.setText(extra, many);
        EXPECT_TRUE(GetWindowLongPtrW(extra, GWL_STYLE) & WS_VSCROLL) << "thirty lines show no bar";
        SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
        EXPECT_TRUE(GetScrollInfo(extra, SB_VERT, &si) && si.nMax >= static_cast<int>(si.nPage)) << "the bar has nothing to scroll";
        d.setText(extra, "claude.ai");
        EXPECT_FALSE(GetWindowLongPtrW(extra, GWL_STYLE) & WS_VSCROLL) << "the bar stays after the text shrank";

        // The empty configuration path says what leaving it empty does.
        HWND config = control("ComboBox", "运行配置文件");
        ASSERT_NE(config, nullptr);
        COMBOBOXINFO info{sizeof info, {}, {}, 0, nullptr, nullptr, nullptr};
        ASSERT_TRUE(GetComboBoxInfo(config, &info) && info.hwndItem);
        wchar_t cue[64] = {};
        ASSERT_TRUE(SendMessageW(info.hwndItem, EM_GETCUEBANNER, reinterpret_cast<WPARAM>(cue), 64));
        EXPECT_EQ(toUtf8(cue), "留空，自动识别");
        const fs::path folder = unixFolder("VANTOR_SCREENSHOTS");
        if (!folder.empty()) {
            d.setFocus(info.hwndItem);
            d.paint();
            screenshot(d.top(), files::utf8FromPath(folder / "console-96-combo-focused.png"));
        }
    });
}

// Renders of changing snapshots and page switches leave the GDI and USER counts where
// the first ten left them.
TEST_F(Console, NoGuiObjectGrowth) {
    studio::consoleHooks hooks;
    studio::consoleHooks::prepareFn prepare;
    std::atomic<bool> built{false};
    // Called by the window with a function that turns a snapshot into a render step. The function
    // is stored before the flag is set, so the driver thread, which waits for the flag, finds it
    // complete.
    hooks.built = [&](studio::consoleHooks::prepareFn p) {
        prepare = std::move(p);
        built = true;
    };
    run(
        [&](Driver& d) {
            ASSERT_TRUE(waitFor([&] { return built.load(); }));
            const Json base = Json::parse(peers->get("api/status").body());
            // 0 to 200 connections, different every time.
            auto snapshot = [&](int i) { return changedSnapshot(base, (i * 37) % 201, i); };
            // Snapshots are prepared on this thread and rendered on the UI thread in batches of
            // ten, which saves a switch between the threads for each one.
            auto renders = [&](int from, int to) {
                for (int i = from; i < to; i += 10) {
                    std::vector<std::function<void()>> steps;
                    for (int k = i; k < std::min(to, i + 10); ++k) {
                        steps.push_back(prepare(snapshot(k)));
                        // An empty function means that the snapshot could not be decoded. The
                        // ASSERT leaves this lambda only.
                        ASSERT_TRUE(steps.back()) << "snapshot " << k << " does not decode";
                    }
                    ASSERT_TRUE(d.onUI([steps] {
                        for (const auto& step : steps) step();
                    }));
                }
            };
            auto switches = [&](int from, int to) {
                for (int i = from; i < to; ++i) {
                    d.click(d.button(pageTitles[i % 8]));
                    d.settle();
                }
            };
            // A first round lets objects that are created once and then reused come into being
            // before the counts are taken.
            renders(0, 10);
            switches(0, 10);
            d.paint();
            const GuiObjects first = guiObjects();
            renders(10, 1000);
            switches(10, 100);
            d.paint();
            const GuiObjects last = guiObjects();
            std::printf("GDI %ld -> %ld, USER %ld -> %ld\n", first.gdi, last.gdi, first.user, last.user);
            // Guards the comparison: a counter that always returned 0 would otherwise show no
            // growth.
            EXPECT_GT(first.gdi, 0);
            // 990 renders and 90 switches lie between the two counts, so even one object lost per
            // switch would far exceed the allowance of 5.
            EXPECT_LE(std::abs(last.gdi - first.gdi), 5) << "GDI objects grew";
            EXPECT_LE(std::abs(last.user - first.user), 5) << "USER objects grew";
        },
        hooks);
}

// All eight pages at the run's DPI (and, at 96, after a change to 144), for people to look at.
TEST_F(Console, Screenshots) {
    const fs::path folder = unixFolder("VANTOR_SCREENSHOTS");
    ASSERT_FALSE(folder.empty()) << "VANTOR_SCREENSHOTS is not set";
    fs::create_directories(folder);
    run([&](Driver& d) {
        const int dpi = static_cast<int>(GetDpiForWindow(d.top()));
        const std::string tag = std::to_string(dpi);
        RECT r;
        GetWindowRect(d.top(), &r);
        EXPECT_NEAR(r.right - r.left, MulDiv(1320, dpi, 96), MulDiv(20, dpi, 96)) << "initial width at " << dpi;
        for (int p = 0; p < 8; ++p) {
            page(d, p);
            d.paint();
            const std::string name = "console-" + tag + "-" + std::to_string(p);
            EXPECT_TRUE(screenshot(d.top(), files::utf8FromPath(folder / (name + ".png")))) << p;
            // The rest of a long page, scrolled to its end.
            for (HWND h : descendants(d.top())) {
                SCROLLINFO si{sizeof si, SIF_ALL, 0, 0, 0, 0, 0};
                if (className(h) != "Vantor_Scroll" || !showing(h) || !GetScrollInfo(h, SB_VERT, &si) ||
                    si.nMax < static_cast<int>(si.nPage))
                    continue;
                SendMessageW(h, WM_VSCROLL, SB_BOTTOM, 0);
                d.paint();
                EXPECT_TRUE(screenshot(d.top(), files::utf8FromPath(folder / (name + "-end.png")))) << p;
                SendMessageW(h, WM_VSCROLL, SB_TOP, 0);
            }
        }
        smallest(d);
        everyControlReachable(d, "console-" + tag + "-min");
        if (dpi != 96) return;
        page(d, 0);
        SetWindowPos(d.top(), nullptr, 0, 0, MulDiv(1320, dpi, 96), MulDiv(860, dpi, 96), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT before, after;
        GetWindowRect(d.top(), &before);
        d.changeDpi(144);
        d.paint();
        GetWindowRect(d.top(), &after);
        EXPECT_NEAR((after.right - after.left) * 2.0 / 3.0, before.right - before.left, 4) << "the window takes the new size";
        EXPECT_TRUE(screenshot(d.top(), files::utf8FromPath(folder / "console-96to144-0.png")));
    });
}

// A laptop's screen, 1920x1080 at 150 % (the case registers its display so): the designed
// 1320x860 is larger than the screen, so the window opens in its work area; there and at its
// smallest, which fits the work area such a screen leaves beside its taskbar (about 1280x688),
// every control of every page can be reached.
TEST_F(Console, FitsALaptopScreenAt150Percent) {
    run([&](Driver& d) {
        HWND top = d.top();
        const int dpi = static_cast<int>(GetDpiForWindow(top));
        ASSERT_EQ(dpi, 144);
        ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
        ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
        const RECT work = workAreaOf(top);
        RECT r;
        GetWindowRect(top, &r);
        EXPECT_TRUE(within(r, work)) << describe(top);
        EXPECT_EQ(r.right - r.left, std::min<long>(work.right - work.left, MulDiv(1320, dpi, 96)));
        EXPECT_EQ(r.bottom - r.top, work.bottom - work.top) << "860 logical is more than the screen's height";
        everyControlReachable(d, "console-144-1080p");

        r = smallest(d);
        EXPECT_GT(r.right - r.left, 1000) << "the minimum holds";
        EXPECT_LE(MulDiv(r.right - r.left, 96, dpi), 1280);
        EXPECT_LE(MulDiv(r.bottom - r.top, 96, dpi), 688);
        everyControlReachable(d, "console-144-1080p-min");
    });
}

// Where the window was left it opens again, maximised too; one left on a monitor of a layout
// that is gone is moved onto this screen, its size kept.
TEST_F(Console, PlacementComesBackAndIsPulledOntoTheScreen) {
    const fs::path file = root / "window.json";
    RECT left{};
    run([&](Driver& d) {
        SetWindowPos(d.top(), nullptr, 140, 90, 1200, 760, SWP_NOZORDER | SWP_NOACTIVATE);
        GetWindowRect(d.top(), &left);
    });
    ASSERT_TRUE(fs::exists(file));
    run([&](Driver& d) {
        RECT r;
        GetWindowRect(d.top(), &r);
        EXPECT_TRUE(EqualRect(&r, &left)) << describe(d.top());
        EXPECT_FALSE(IsZoomed(d.top()));
        PostMessageW(d.top(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
        EXPECT_TRUE(waitFor([&] { return IsZoomed(d.top()) != FALSE; }, 5s));
    });
    run([&](Driver& d) {
        EXPECT_TRUE(IsZoomed(d.top())) << "opens maximised";
        // Restored, it takes the frame it had before it was maximised.
        PostMessageW(d.top(), WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_TRUE(waitFor([&] { return !IsZoomed(d.top()); }, 5s));
        RECT r;
        GetWindowRect(d.top(), &r);
        EXPECT_TRUE(EqualRect(&r, &left)) << describe(d.top());
    });

    // The file as a layout with a second monitor to the right leaves it, the window on that one.
    Json placed = Json::parse(readFile(file));
    ASSERT_EQ(placed["layouts"].size(), 1u);
    Json entry = placed["layouts"].begin().value();
    entry["left"] = 3000, entry["top"] = 200, entry["right"] = 4200, entry["bottom"] = 960, entry["maximised"] = false;
    placed["layouts"] = Json{{"0,0,2400,1600@96;2400,0,4960,1440@96", entry}};
    std::ofstream(file, std::ios::binary | std::ios::trunc) << placed.dump();
    run([&](Driver& d) {
        const RECT work = workAreaOf(d.top());
        RECT r;
        GetWindowRect(d.top(), &r);
        EXPECT_TRUE(within(r, work)) << describe(d.top());
        EXPECT_EQ(r.right - r.left, 1200);
        EXPECT_EQ(r.bottom - r.top, 760);
        EXPECT_EQ(r.right, work.right) << "pulled in from the right";
        EXPECT_EQ(r.top, 200);
    });
}

}  // namespace

// ---- the tray ----

// The icon's tooltip and picture follow the state as the backend changes it, and each menu
// command does what the window's own button does.
TEST_F(Console, TrayFollowsTheStateAndItsMenuActs) {
    std::mutex gate;
    std::condition_variable opened;
    bool open = true;
    peers->beforeProbe([&] {
        std::unique_lock lock(gate);
        opened.wait_for(lock, 40s, [&] { return open; });
    });
    auto hold = [&](bool on) {
        std::lock_guard lock(gate);
        open = !on;
        opened.notify_all();
    };
    run([&](Driver& d) {
        ASSERT_TRUE(trayShows(studio::trayState::unconfigured)) << trayTip();
        EXPECT_TRUE(trayTip().starts_with("Vantor · 未配置")) << trayTip();
        {
            // Where the shell can tell, the icon has a place on screen.
            NOTIFYICONIDENTIFIER id{sizeof id, d.top(), 1, {}};
            RECT where{};
            const HRESULT hr = Shell_NotifyIconGetRect(&id, &where);
            if (SUCCEEDED(hr)) {
                EXPECT_GT(where.right - where.left, 0);
            } else {
                std::printf("Shell_NotifyIconGetRect: 0x%08lx (the tray's place is unknown here)\n", hr);
            }
        }

        fill(d, dante());
        load(d);
        ASSERT_TRUE(feedbackIs(loadedText)) << activity();
        EXPECT_TRUE(trayShows(studio::trayState::locked)) << trayTip();

        // 重新核验出口: the same request as the button; while the check runs the gateway is closed.
        hold(true);
        trayCommand(d, studio::trayVerify);
        EXPECT_TRUE(trayShows(studio::trayState::checking)) << trayTip();
        hold(false);
        ASSERT_TRUE(feedbackIs("出口核验通过", 30s)) << activity();
        EXPECT_TRUE(trayShows(studio::trayState::allowed)) << trayTip();
        EXPECT_EQ(postedTo("api/test"), 1u);
        // Each state has its own picture: the reports carry the state the icon was drawn for.
        std::vector<studio::trayState> states;
        for (auto& r : reports())
            if (r.what != studio::trayReport::kind::balloon && (states.empty() || states.back() != r.state))
                states.push_back(r.state);
        EXPECT_EQ(states, (std::vector<studio::trayState>{studio::trayState::unconfigured, studio::trayState::locked,
                                                          studio::trayState::checking, studio::trayState::allowed}));

        // 恢复原有分流 with nothing of Claude-only applied goes to the transparent restore.
        trayCommand(d, studio::trayRestore);
        EXPECT_TRUE(waitFor([&] { return postedTo("api/desktop/restore") == 1u; })) << "the restore was not asked";
        d.settle();
        ASSERT_TRUE(waitFor([&] { return !activity().starts_with("正在处理："); }, 20s)) << activity();

        // 立即停止 locks at once and forgets the profile.
        trayCommand(d, studio::trayStop);
        ASSERT_TRUE(feedbackIs("通道已停止并清除内存连接配置；接入规则请按需恢复。")) << activity();
        EXPECT_EQ(postedTo("api/stop"), 1u);
        EXPECT_TRUE(trayShows(studio::trayState::unconfigured)) << trayTip();

        // 打开控制台 brings a minimised window back.
        ShowWindow(d.top(), SW_MINIMIZE);
        ASSERT_TRUE(waitFor([&] { return IsIconic(d.top()) != FALSE; }));
        trayCommand(d, studio::trayOpen);
        EXPECT_TRUE(waitFor([&] { return !IsIconic(d.top()) && IsWindowVisible(d.top()); }));
        EXPECT_TRUE(balloons().empty()) << "nothing to tell";
    });
    hold(false);
}

// With the tray chosen, the close button hides the window (told once per run), a second
// start brings it back, and 退出 from the tray asks while a mode is applied, as the window does.
TEST_F(Console, ClosingToTheTrayAndExitingFromIt) {
    ASSERT_TRUE(app->prefs().set({.CloseToTray = true, .AutoReapply = std::nullopt}));
    const std::string told = "Vantor 仍在托盘中运行，Claude 的通道保持不变。右键托盘图标可退出。";
    run([&](Driver& d) {
        ASSERT_TRUE(trayShows(studio::trayState::unconfigured)) << trayTip();
        fill(d, dante());
        d.click(d.byText("Claude 专用模式", "Button"));
        load(d);
        ASSERT_TRUE(feedbackIs(loadedText)) << activity();
        d.click(button(d, "一键部署"));
        ASSERT_TRUE(feedbackIs("Claude 专用模式已启用。浏览器中的 Claude 经固定出口；桌面客户端请在“Claude 专用”页启动。", 60s))
            << activity();
        EXPECT_TRUE(trayShows(studio::trayState::allowed)) << trayTip();

        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            PostMessageW(d.top(), WM_CLOSE, 0, 0);
            ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(d.top()); })) << "the close button did not hide the window";
            d.settle();
            EXPECT_TRUE(IsWindow(d.top()));
            EXPECT_EQ(d.waitForDialog("专用模式仍启用", 0ms), nullptr) << "hiding asks nothing";
            EXPECT_TRUE(app->guard().Status().ClientsAllowed) << "the channel stays as it was";
            const auto shown = balloons();
            ASSERT_EQ(shown.size(), 1u) << "told once per run";
            EXPECT_EQ(shown[0].text, told);
            EXPECT_FALSE(shown[0].warning);
            // A second start of the program asks the running one to come forward.
            PostMessageW(d.top(), platform::activateMessage(), 0, 0);
            ASSERT_TRUE(waitFor([&] { return IsWindowVisible(d.top()) != FALSE; })) << "the second start did not show it";
        }

        // 退出 from the tray while hidden asks; No keeps the program.
        PostMessageW(d.top(), WM_CLOSE, 0, 0);
        ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(d.top()); }));
        trayCommand(d, studio::trayExit);
        declineClaudeOnlyExit(d);
        EXPECT_TRUE(IsWindow(d.top()));
        EXPECT_TRUE(app->guard().Status().ClientsAllowed);

        // 恢复原有分流 from the tray, then 退出 ends the program without a question.
        trayCommand(d, studio::trayRestore);
        ASSERT_TRUE(feedbackIs("已还原浏览器策略和 Claude Code 设置；通道保持锁定", 30s)) << activity();
        trayCommand(d, studio::trayExit);
        EXPECT_TRUE(waitFor([&] { return !IsWindow(d.top()); }, 20s)) << "退出 did not end the program";
        EXPECT_EQ(d.waitForDialog("专用模式仍启用", 0ms), nullptr);
    });
    EXPECT_EQ(postedTo("api/claudeonly/restore"), 1u);
}

// Started with Windows: only the icon, no window and no status polling until the window is
// opened. A notice is one balloon; its repeat none until the state has changed. The start
// and tray choices on the advanced page read and write the backend's preferences.
TEST_F(Console, HiddenStartNoticesAndPreferences) {
    run(
        [&](Driver& d) {
            ASSERT_TRUE(trayShows(studio::trayState::unconfigured)) << trayTip();
            EXPECT_FALSE(IsWindowVisible(d.top())) << "a hidden start showed the window";
            const int readsBefore = statusReads;
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(statusReads, readsBefore) << "the hidden window polls";

            const app::notice locked{"Vantor 已锁定通道", "出口核验未通过，Claude 的连接已暂停。打开控制台查看原因。", true};
            app->changes().tell(locked);
            ASSERT_TRUE(waitFor([&] { return balloons().size() == 1; })) << "no balloon";
            auto b = balloons();
            EXPECT_EQ(b[0].title, locked.title);
            EXPECT_EQ(b[0].text, locked.text);
            EXPECT_TRUE(b[0].warning);
            EXPECT_TRUE(b[0].accepted);
            // The same again is not a stream; another notice is told.
            for (int i = 0; i < 3; ++i) app->changes().tell(locked);
            app->changes().tell({"Vantor", "已重新接入。", false});
            ASSERT_TRUE(waitFor([&] { return balloons().size() == 2; }));
            d.settle();
            EXPECT_EQ(balloons().size(), 2u);
            EXPECT_FALSE(balloons()[1].warning);
            app->changes().tell(locked);
            ASSERT_TRUE(waitFor([&] { return balloons().size() == 3; })) << "the one before is not the last shown";
            app->changes().tell(locked);
            d.settle();
            // After a change of state the same notice is news again.
            auto profile = app::connectionProfile{};
            profile.Exit.Type = "socks5";
            profile.Exit.Host = "127.0.0.1";
            profile.Exit.Port = peers->exitPort();
            profile.Expected = {vantor::testing::PeersApp::expectedIP, vantor::testing::PeersApp::expectedCountry};
            ASSERT_TRUE(app->configure(profile));
            ASSERT_TRUE(trayShows(studio::trayState::locked)) << trayTip();
            app->changes().tell(locked);
            ASSERT_TRUE(waitFor([&] { return balloons().size() == 4; })) << balloons().size();
            d.settle();
            EXPECT_EQ(balloons().size(), 4u);

            // Opened from the tray: shown, and the status is asked at once.
            trayCommand(d, studio::trayOpen);
            ASSERT_TRUE(waitFor([&] { return IsWindowVisible(d.top()) != FALSE; }));
            EXPECT_TRUE(waitFor([&] { return statusReads > readsBefore; }, 1500ms)) << "no poll once shown";
            findActivityBar(d);

            // The advanced page's choices, as the backend holds them.
            page(d, 5);
            HWND autostart = d.byText("开机时启动 Vantor", "Button"), tray = d.byText("关闭窗口时最小化到托盘", "Button"),
                 reapply = d.byText("Clash Verge 重新生成配置后自动重新接入", "Button");
            ASSERT_TRUE(autostart && tray && reapply);
            EXPECT_FALSE(IsWindowEnabled(autostart)) << "no Run key to write here";
            EXPECT_NE(d.byText("此系统上无法设置开机启动。"), nullptr);
            EXPECT_FALSE(d.checked(tray)) << "the case turned it off";
            EXPECT_FALSE(d.checked(reapply)) << "off without a remembered profile";
            d.click(tray);
            ASSERT_TRUE(feedbackIs("设置已保存。")) << activity();
            EXPECT_TRUE(d.checked(tray));
            EXPECT_TRUE(app->prefs().closeToTray());
            d.click(reapply);
            ASSERT_TRUE(waitFor([&] { return postedTo("api/preferences") == 2u; }));
            EXPECT_TRUE(waitFor([&] { return d.checked(reapply); }));
            EXPECT_TRUE(app->prefs().autoReapply(false));
            auto sent = posted();
            std::vector<std::string> bodies;
            for (auto& [route, body] : sent)
                if (route == "api/preferences") bodies.push_back(body);
            EXPECT_EQ(bodies, (std::vector<std::string>{R"({"closeToTray":true})", R"({"autoReapply":true})"}));
            // Now the close button hides, and the poll stops with it.
            PostMessageW(d.top(), WM_CLOSE, 0, 0);
            ASSERT_TRUE(waitFor([&] { return !IsWindowVisible(d.top()); }));
            // A poll already under way when the window hid may still arrive.
            std::this_thread::sleep_for(500ms);
            const int hiddenAt = statusReads;
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(statusReads, hiddenAt) << "the hidden window polls";
            EXPECT_FALSE(IsWindowVisible(d.top()));
        },
        {}, app::windowStart{.hidden = true});
}
