/*
 * Checks how a browser is found, given its switches and its own profile folder, and started. The
 * first tests compare returned lists and paths with tables, most with the environment replaced by
 * a lookup over a map. The FakeInstall tests run the whole launch in a temporary folder, where
 * empty files stand for programs and a recording starter takes the place of a real process. Their
 * steps build on one another: programs, profiles and recorded starts left by one launch are the
 * starting point of the next.
 */
#include "app/browser.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

using vantor::app::browserArgs;
using vantor::app::browserCandidates;
using vantor::app::browserProfileDir;
using vantor::app::launchBrowser;
namespace files = vantor::files;
namespace fs = std::filesystem;
using List = std::vector<std::string>;

namespace {

// The map is moved into the returned lookup, which therefore owns its variables and stays usable
// after this call. An unknown name gives an empty string, so a case cannot tell an unset variable
// from one set to nothing.
vantor::desktop::EnvironmentLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

}  // namespace

TEST(Browser, Candidates) {
    const auto all = fakeEnv({{"PROGRAMFILES", R"(C:\Program Files)"},
                              {"PROGRAMFILES(X86)", R"(C:\Program Files (x86))"},
                              {"LOCALAPPDATA", R"(C:\Users\张三\AppData\Local)"}});
    // Two edge cases in one environment: the empty variable must add no path, and the backslash
    // that ends LOCALAPPDATA must not be doubled when "Google" is appended.
    const auto noX86 = fakeEnv({{"PROGRAMFILES", R"(C:\Program Files)"},
                                {"PROGRAMFILES(X86)", ""},
                                {"LOCALAPPDATA", R"(C:\Users\A\AppData\Local\)"}});
    // A Program Files folder known under this name alone is not looked at; the expected list is
    // empty.
    const auto none = fakeEnv({{"ProgramW6432", R"(C:\Program Files)"}});

    const List chrome = {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                         R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
                         R"(C:\Users\张三\AppData\Local\Google\Chrome\Application\chrome.exe)"};
    const List edge = {R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
                       R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
                       R"(C:\Users\张三\AppData\Local\Microsoft\Edge\Application\msedge.exe)"};
    // The comparison covers order too: every Chrome path comes before the first Edge path, even
    // where Edge would sit in an earlier folder.
    List both = chrome;
    both.insert(both.end(), edge.begin(), edge.end());
    const List partial = {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                          R"(C:\Users\A\AppData\Local\Google\Chrome\Application\chrome.exe)",
                          R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)",
                          R"(C:\Users\A\AppData\Local\Microsoft\Edge\Application\msedge.exe)"};

    struct Case {
        const char* choice;
        const vantor::desktop::EnvironmentLookup* env;
        const List* want;
    };
    const List empty;
    // The choice is matched exactly, without trimming or case folding: "Chrome" and " auto" give
    // an empty list, while "" means the same as "auto".
    const Case cases[] = {
        {"", &all, &both},         {"auto", &all, &both},     {"chrome", &all, &chrome}, {"edge", &all, &edge},
        {"Chrome", &all, &empty},  {"firefox", &all, &empty}, {" auto", &all, &empty},   {"", &noX86, &partial},
        {"auto", &none, &empty},   {"edge", &none, &empty},
    };
    for (const Case& c : cases) {
        // The separator is passed in, so the backslash paths expected above do not depend on the
        // system running the test.
        EXPECT_EQ(browserCandidates(c.choice, *c.env, '\\'), *c.want) << '"' << c.choice << '"';
    }
}

// The real environment: whatever it holds, the list is well formed.
TEST(Browser, CandidatesFromThisMachine) {
    const List autoList = browserCandidates("auto");
    const List chrome = browserCandidates("chrome");
    const List edge = browserCandidates("edge");
    // Both lists come from the same variables, one path per usable folder, so their lengths must
    // agree. With none set, both are empty and the checks below still hold.
    ASSERT_EQ(chrome.size(), edge.size());
    List both = chrome;
    both.insert(both.end(), edge.begin(), edge.end());
    EXPECT_EQ(autoList, both);
    EXPECT_EQ(browserCandidates(""), both);
    for (const std::string& p : chrome) EXPECT_TRUE(p.ends_with("chrome.exe")) << p;
    for (const std::string& p : edge) EXPECT_TRUE(p.ends_with("msedge.exe")) << p;
    EXPECT_TRUE(browserCandidates("opera").empty());
}

TEST(Browser, Args) {
    struct Case {
        const char* gateway;
        const char* proxy;     // second switch
        const char* resolver;  // fourth switch
    };
    // The proxy switch takes the gateway as written, while the resolver rule wants the bare host:
    // "[::1]:18789" is excluded as "::1", without brackets or port.
    const Case cases[] = {
        {"127.0.0.1:18789", "--proxy-server=http://127.0.0.1:18789",
         "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"},
        {"[::1]:18789", "--proxy-server=http://[::1]:18789", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE ::1"},
        {"127.0.0.2:0", "--proxy-server=http://127.0.0.2:0", "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.2"},
    };
    for (const Case& c : cases) {
        // Each element is one argument, so the space in the folder needs no quotes here.
        // "<-loopback>" takes away Chromium's built-in proxy bypass for loopback addresses.
        const List want = {"--user-data-dir=D:\\p q", c.proxy, "--proxy-bypass-list=<-loopback>", c.resolver,
                           "--disable-quic", "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
                           "--no-first-run", "--no-default-browser-check", "--new-window", "https://claude.ai/"};
        EXPECT_EQ(browserArgs(c.gateway, "D:\\p q"), want) << c.gateway;
    }
}

TEST(Browser, ProfileDirPerKindAndGateway) {
    // The folder name is the browser kind plus the first 10 hex digits of the SHA-256 of the
    // gateway text. A change of port alone, 18789 to 18790, therefore leads to another profile.
    const std::string a = browserProfileDir("chrome", "127.0.0.1:18789", "base");
    EXPECT_EQ(fs::path(a).filename().string(),
              "chrome-profile-" + vantor::crypto::sha256Hex("127.0.0.1:18789").substr(0, 10));
    EXPECT_EQ(fs::path(a).parent_path().string(), "base");
    EXPECT_NE(a, browserProfileDir("chrome", "127.0.0.1:18790", "base"));
    EXPECT_EQ(fs::path(browserProfileDir("edge", "127.0.0.1:18789", "base")).filename().string(),
              "edge-profile-" + vantor::crypto::sha256Hex("127.0.0.1:18789").substr(0, 10));
}

namespace {

// A folder with a fake browser installation below it, removed afterwards.
class FakeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vantor-browser-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_ / "pf");
        // Named but not created: the launch has to make it, and the failure test can put a file in
        // its place. The space in the name is carried through the paths.
        data_ = files::utf8FromPath(root_ / "data dir");
        // Answers one variable and leaves the others empty, so a browser really installed on the
        // test machine is not found.
        env_ = [this](const char* name) {
            return std::string(name) == "PROGRAMFILES" ? files::utf8FromPath(root_ / "pf") : std::string();
        };
        start_ = [this](const std::string& program, const List& args) -> vantor::Result<void> {
            started_.push_back({program, args});
            return {};
        };
    }
    void TearDown() override {
        // With an error code, a file that cannot be deleted does not make the clean-up throw.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Can be called again for the same product, since existing folders are accepted. The temporary
    // stream closes at the end of its statement, so the file is complete when the path is
    // returned.
    fs::path install(const char* vendor, const char* product, const char* exe, const std::string& content = "") {
        fs::path dir = root_ / "pf" / vendor / product / "Application";
        fs::create_directories(dir);
        std::ofstream(dir / exe, std::ios::binary) << content;
        return dir / exe;
    }
    // A failed read becomes its message in angle brackets, which then shows up in the failed
    // comparison instead of ending the test.
    static std::string read(const fs::path& p) {
        auto r = files::readFile(p);
        return r ? *r : "<" + r.error().message() + ">";
    }

    fs::path root_;
    std::string data_;
    vantor::desktop::EnvironmentLookup env_;
    vantor::app::ProcessStarter start_;
    std::vector<std::pair<std::string, List>> started_;
};

// Compared byte for byte with the file a first launch writes, so spacing and key order count as
// well.
const char* const preferences =
    R"({"net":{"network_prediction_options":2},"profile":{"default_content_setting_values":{"geolocation":2}}})";

}  // namespace

TEST_F(FakeInstall, LaunchesOnceInstalledAndKeepsTheProfile) {
    // Nothing installed, or only Chrome when Edge is asked for: the message, nothing started.
    for (const char* choice : {"auto", "edge"}) {
        // Chrome appears only in the second round: "auto" must first fail on an empty tree, then
        // "edge" must fail although Chrome is there.
        if (std::string(choice) == "edge") install("Google", "Chrome", "chrome.exe");
        auto r = launchBrowser(choice, "127.0.0.1:18789", data_, env_, start_);
        ASSERT_FALSE(r) << choice;
        EXPECT_EQ(r.error().message(), "未找到 Chrome 或 Edge。请先安装其中一种浏览器，或选择已安装的浏览器。");
    }
    EXPECT_TRUE(started_.empty());
    // A folder where the program should be is not an installation.
    fs::create_directories(root_ / "pf" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    EXPECT_FALSE(launchBrowser("edge", "127.0.0.1:18789", data_, env_, start_));

    const fs::path chrome = root_ / "pf" / "Google" / "Chrome" / "Application" / "chrome.exe";
    const std::string profile = browserProfileDir("chrome", "127.0.0.1:18789", data_);
    const fs::path prefs = files::pathFromUtf8(profile) / "Default" / "Preferences";
    // Chrome is still installed from the loop above, so "auto" finds it.
    ASSERT_TRUE(launchBrowser("auto", "127.0.0.1:18789", data_, env_, start_));
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].first, files::utf8FromPath(chrome));
    EXPECT_EQ(started_[0].second, browserArgs("127.0.0.1:18789", profile));
    EXPECT_EQ(read(prefs), preferences);

    // The user's later settings survive a second launch with the same gateway.
    std::ofstream(prefs, std::ios::binary | std::ios::trunc) << "{\"user\":1}";
    ASSERT_TRUE(launchBrowser("chrome", "127.0.0.1:18789", data_, env_, start_));
    EXPECT_EQ(read(prefs), "{\"user\":1}");
    // at() throws if the second launch was not recorded, where [] would read past the end.
    EXPECT_EQ(started_.at(1).second, started_[0].second);

    // Another gateway gets a fresh profile; Edge's file name makes it an Edge profile.
    install("Microsoft", "Edge", "msedge.exe.real");
    // This name still belongs to the empty folder made earlier; it has to go before a file can
    // take it.
    fs::remove(root_ / "pf" / "Microsoft" / "Edge" / "Application" / "msedge.exe");
    install("Microsoft", "Edge", "msedge.exe");
    ASSERT_TRUE(launchBrowser("edge", "[::1]:18789", data_, env_, start_));
    const std::string edgeProfile = browserProfileDir("edge", "[::1]:18789", data_);
    EXPECT_EQ(started_.at(2).second[0], "--user-data-dir=" + edgeProfile);
    EXPECT_EQ(read(files::pathFromUtf8(edgeProfile) / "Default" / "Preferences"), preferences);
}

TEST_F(FakeInstall, Failures) {
    // With a program in place the search succeeds, so the failures below come from the later
    // steps.
    install("Google", "Chrome", "chrome.exe");
    // The data folder cannot be created: a file stands where it should be.
    std::ofstream(files::pathFromUtf8(data_)) << "x";
    auto r = launchBrowser("chrome", "127.0.0.1:18789", data_, env_, start_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无法创建专用浏览器目录，请将程序解压到可写文件夹。");
    // Without this the next launch would stop at the folder again and never reach the starter.
    fs::remove(files::pathFromUtf8(data_));

    // The program does not start: the profile stays prepared for the next try.
    auto refuse = [](const std::string&, const List&) -> vantor::Result<void> { return vantor::fail("gone"); };
    // The starter's own text, "gone", does not reach the caller; a fixed message replaces it.
    r = launchBrowser("chrome", "127.0.0.1:18789", data_, env_, refuse);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "浏览器启动失败。请手动检查浏览器安装状态。");
    EXPECT_EQ(read(files::pathFromUtf8(browserProfileDir("chrome", "127.0.0.1:18789", data_)) / "Default" / "Preferences"),
              preferences);
}
