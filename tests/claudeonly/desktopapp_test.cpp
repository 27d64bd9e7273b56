/*
 * Checks how the Claude desktop client is started through the gateway, how its executable is
 * found, and how Windows firewall scripts are built that leave it only the gateway to talk to. A
 * launch plan is made from the gateway address, its variables are merged over an environment, and
 * a start function passed in by the caller receives the result. The PowerShell query is passed in
 * the same way, so the tests start no real program and the scripts are only compared as text.
 * Functions that return a pair give an empty first part when the second is an error.
 */
#include "claudeonly/desktopapp.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

using namespace vantor;
using namespace vantor::claudeonly;
using List = std::vector<std::string>;
namespace fs = std::filesystem;

TEST(DesktopApp, PlanForTheGateway) {
    auto [plan, r] = DesktopLaunchPlan("127.0.0.1:18789", R"(C:\Users\a\AppData\Local)");
    ASSERT_TRUE(r);
    EXPECT_EQ(plan.Command, R"(C:\Users\a\AppData\Local\Microsoft\WindowsApps\claude-desktop.exe)");
    // The first argument is exactly what the connection monitor looks for.
    EXPECT_EQ(plan.Args, (List{"--proxy-server=http://127.0.0.1:18789",
                               "--force-webrtc-ip-handling-policy=disable_non_proxied_udp"}));
    EXPECT_EQ(plan.Env, (List{"HTTPS_PROXY=http://127.0.0.1:18789", "HTTP_PROXY=http://127.0.0.1:18789",
                              "NO_PROXY=localhost,127.0.0.1,::1"}));
    // Only the number of notes is fixed here, not their wording.
    EXPECT_EQ(plan.Notes.size(), 4u);

    // A private network address is refused like any other that is not loopback.
    auto [none, bad] = DesktopLaunchPlan("10.0.0.1:18789", "x");
    EXPECT_FALSE(bad);
    EXPECT_EQ(none, DesktopPlan{});
}

TEST(DesktopApp, EnvironmentMergeIgnoresCase) {
    const List base = {"Path=C:\\Windows", "https_proxy=http://old:1", "NO_PROXY=corp", "KEEP=1"};
    const List plan = {"HTTPS_PROXY=http://127.0.0.1:18789", "HTTP_PROXY=http://127.0.0.1:18789", "no_proxy=localhost"};
    // A base entry is dropped when the plan has the same name in any letter case, so https_proxy
    // and NO_PROXY go while Path and KEEP stay in order. The plan's entries follow unchanged.
    // Windows ignores case in these names, and keeping both would leave it open which one counts.
    EXPECT_EQ(mergeEnvironment(base, plan), (List{"Path=C:\\Windows", "KEEP=1", "HTTPS_PROXY=http://127.0.0.1:18789",
                                                  "HTTP_PROXY=http://127.0.0.1:18789", "no_proxy=localhost"}));
}

TEST(DesktopApp, LaunchNeedsTheAlias) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vantor-desktop-" + std::to_string(rd()));
    fs::create_directories(dir / "Microsoft" / "WindowsApps");
    auto [plan, r] = DesktopLaunchPlan("127.0.0.1:18789", files::utf8FromPath(dir));
    ASSERT_TRUE(r);
    // The plan joins its path with backslashes, which are ordinary characters on POSIX. Building
    // the path again with the platform's separator lets the lookup find the file created below.
    plan.Command = files::utf8FromPath(dir / "Microsoft" / "WindowsApps" / "claude-desktop.exe");
    int started = 0;
    List env;
    // Stands in for starting the process. It counts calls and keeps the environment, so the test
    // can tell a refused launch from one that was attempted.
    auto start = [&](const std::string&, const List&, const List& e) -> Result<void> {
        ++started;
        env = e;
        return {};
    };
    auto missing = LaunchDesktop(plan, start);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "未找到 Claude 桌面客户端的启动入口 claude-desktop.exe");
    EXPECT_EQ(started, 0);

    // The execution alias is a reparse point that cannot be followed like a file; its own
    // entry is enough (a link to nowhere stands in for it here).
    if (fs::path::preferred_separator == '/') {
        fs::create_symlink(dir / "nowhere", files::pathFromUtf8(plan.Command));
        ASSERT_TRUE(LaunchDesktop(plan, start));
        EXPECT_EQ(started, 1);
        fs::remove(files::pathFromUtf8(plan.Command));
        // Back to zero, so that the count of 1 below holds on both platforms.
        started = 0;
    }
    std::ofstream(files::pathFromUtf8(plan.Command)) << "alias";
    ASSERT_TRUE(LaunchDesktop(plan, start));
    EXPECT_EQ(started, 1);
    // Stepping back three entries from the end needs at least three, so this has to stop the test
    // if there are fewer.
    ASSERT_GE(env.size(), 3u);
    EXPECT_EQ(List(env.end() - 3, env.end()), plan.Env);
    auto refused = LaunchDesktop(plan, [](const std::string&, const List&, const List&) -> Result<void> {
        return fail("no");
    });
    ASSERT_FALSE(refused);
    // The starter's own message "no" does not reach the caller, who gets one fixed text.
    EXPECT_EQ(refused.error().message(), "Claude 桌面客户端启动失败");
    fs::remove_all(dir);
}

TEST(DesktopApp, ExecutablesFromPowerShell) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vantor-pkg-" + std::to_string(rd()));
    fs::create_directories(dir / "app");
    const std::string folder = files::utf8FromPath(dir);
    EXPECT_TRUE(desktopExecutablesFrom(folder + "\r\n").empty());  // no Claude.exe yet
    std::ofstream(dir / "app" / "Claude.exe") << "x";
    // Spaces before the folder and the line end after it are not part of the path and must be
    // trimmed.
    auto found = desktopExecutablesFrom("  " + folder + "\r\n");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(fs::path(files::pathFromUtf8(found[0])), dir / "app" / "Claude.exe");
    // Two lines give no result, even though both name a folder that has the executable: the answer
    // must be a single folder.
    EXPECT_TRUE(desktopExecutablesFrom(folder + "\r\n" + folder + "\r\n").empty());
    EXPECT_TRUE(desktopExecutablesFrom("").empty());
    // A failed query can be passed straight in and counts as finding nothing.
    EXPECT_TRUE(desktopExecutablesFrom(fail("powershell missing")).empty());
    fs::remove_all(dir);
}

// PowerShell is asked by its full path in the system folder (a bare name would be looked for
// in the current folder only); where there is no system folder nothing is run.
TEST(DesktopApp, ExecutablesAskThePowerShellOfTheSystemFolder) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vantor-pkg-" + std::to_string(rd()));
    fs::create_directories(dir / "app");
    std::ofstream(dir / "app" / "Claude.exe") << "x";
    List programs, args;
    // Plays PowerShell and answers with the folder made above. The program name is recorded so the
    // test can see whether, and by which path, it was asked.
    auto answer = [&](const std::string& program, const List& a, int timeoutMs) -> Result<std::string> {
        programs.push_back(program);
        args = a;
        EXPECT_EQ(timeoutMs, 30000);
        return files::utf8FromPath(dir) + "\r\n";
    };
    const List found = DesktopExecutables(answer);
    auto path = powerShellPath();
    if (fs::path::preferred_separator == '/') {
        ASSERT_FALSE(path);
        // Without a PowerShell path the query must not run at all, so the prepared folder is not
        // found although it exists.
        EXPECT_TRUE(programs.empty());
        EXPECT_TRUE(found.empty());
    } else {
        ASSERT_TRUE(path) << path.error().message();
        // Building a std::string from a null pointer is undefined, hence the check before the
        // value is used.
        const std::string systemRoot = std::getenv("SystemRoot") ? std::getenv("SystemRoot") : "";
        ASSERT_FALSE(systemRoot.empty());
        // Windows paths ignore case, and SystemRoot may be spelled differently from the path the
        // code returns.
        EXPECT_TRUE(equalFoldASCII(*path, systemRoot + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe")) << *path;
        EXPECT_EQ(programs, List{*path});
        EXPECT_EQ(args, (List{"-NoProfile", "-NonInteractive", "-Command", "(Get-AppxPackage -Name Claude).InstallLocation"}));
        EXPECT_EQ(found, List{files::utf8FromPath(dir / "app" / "Claude.exe")});
    }
    fs::remove_all(dir);
}

TEST(DesktopApp, FirewallRefusals) {
    struct Case {
        List programs;
        std::vector<std::int64_t> ports;
        const char* want;
    };
    // Ports must lie in 1 to 65535, and the gateway's own port cannot be among those to block, as
    // that would cut the client's only way out. Program paths must be absolute. A quote would end
    // the quoted program argument early, and a line break would begin a new command in the script.
    // One bad path refuses the whole list, even after a good one.
    const Case cases[] = {
        {{}, {}, "没有找到 Claude 程序路径"},
        {{R"(C:\a\Claude.exe)"}, {0}, "端口无效"},
        {{R"(C:\a\Claude.exe)"}, {70000}, "端口无效"},
        {{R"(C:\a\Claude.exe)"}, {7890, 18789}, "不能封锁网关自身的端口"},
        {{R"(app\Claude.exe)"}, {}, R"(程序路径无效：app\Claude.exe)"},
        {{R"(C:\a\Claude.exe)", R"(C:\b" & calc & "\Claude.exe)"}, {}, R"(程序路径无效：C:\b" & calc & "\Claude.exe)"},
        {{"C:\\a\\Claude.exe\r\nnetsh x"}, {}, "程序路径无效：C:\\a\\Claude.exe\r\nnetsh x"},
    };
    for (const Case& c : cases) {
        // The function sorts the list it is given, so it gets a copy of the constant case.
        List programs = c.programs;
        auto [files, r] = FirewallFiles(programs, c.ports, 18789);
        ASSERT_FALSE(r) << c.want;
        EXPECT_EQ(r.error().message(), c.want);
        EXPECT_TRUE(files.first.empty() && files.second.empty());
    }
}

TEST(DesktopApp, FirewallScripts) {
    // Given in reverse order, so that the sorting, and the rule numbers that follow from it,
    // become visible.
    List programs = {R"(D:\z\Claude.exe)", R"(C:\Program Files\WindowsApps\Claude_1\app\Claude.exe)"};
    auto [files, r] = FirewallFiles(programs, {7890, 1080}, 18789);
    ASSERT_TRUE(r);
    EXPECT_EQ(programs[0], R"(C:\Program Files\WindowsApps\Claude_1\app\Claude.exe)");  // sorted in place
    // netsh and chcp by their full paths, delayed expansion off (a "!" in a path stays).
    const std::string netsh = "\"%SystemRoot%\\System32\\netsh.exe\" advfirewall firewall ";
    const std::string range =
        "remoteip=0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    // Each program gets two rules: one blocks remote addresses, the other blocks loopback TCP
    // ports around the gateway, so 18789 gives 1-18788 and 18790-65535. The requested ports 7890
    // and 1080 already fall in the first range and need no rule of their own. Code page 65001 is
    // UTF-8 and is set before the first path appears.
    EXPECT_EQ(files.first,
              "@echo off\r\n"
              "setlocal DisableDelayedExpansion\r\n"
              "\"%SystemRoot%\\System32\\chcp.com\" 65001 >nul\r\n"
              "rem Run as administrator. Claude Desktop may then reach loopback addresses only.\r\n" +
              netsh + "add rule name=\"Vantor-ClaudeOnly-1-remote\" dir=out action=block "
              "program=\"C:\\Program Files\\WindowsApps\\Claude_1\\app\\Claude.exe\" " + range + " enable=yes\r\n" +
              netsh + "add rule name=\"Vantor-ClaudeOnly-1-localproxy\" dir=out action=block "
              "program=\"C:\\Program Files\\WindowsApps\\Claude_1\\app\\Claude.exe\" protocol=tcp "
              "remoteip=127.0.0.0/8,::1 remoteport=1-18788,18790-65535 enable=yes\r\n" +
              netsh + "add rule name=\"Vantor-ClaudeOnly-2-remote\" dir=out action=block "
              "program=\"D:\\z\\Claude.exe\" " + range + " enable=yes\r\n" +
              netsh + "add rule name=\"Vantor-ClaudeOnly-2-localproxy\" dir=out action=block "
              "program=\"D:\\z\\Claude.exe\" protocol=tcp remoteip=127.0.0.0/8,::1 remoteport=1-18788,18790-65535 enable=yes\r\n" +
              "pause\r\n");
    // Rules are deleted by name alone, so the numbering must match the apply script exactly.
    EXPECT_EQ(files.second,
              "@echo off\r\n"
              "setlocal DisableDelayedExpansion\r\n"
              "\"%SystemRoot%\\System32\\chcp.com\" 65001 >nul\r\n"
              "rem Run as administrator. Removes the rules added by firewall-apply.cmd.\r\n" +
              netsh + "delete rule name=\"Vantor-ClaudeOnly-1-remote\"\r\n" +
              netsh + "delete rule name=\"Vantor-ClaudeOnly-1-localproxy\"\r\n" +
              netsh + "delete rule name=\"Vantor-ClaudeOnly-2-remote\"\r\n" +
              netsh + "delete rule name=\"Vantor-ClaudeOnly-2-localproxy\"\r\n"
              "pause\r\n");

    // Without ports loopback is still open to the gateway alone (a system proxy's mixed port
    // would otherwise bypass it); a percent sign in the path reaches netsh as written, and so
    // does "!", which the script's DisableDelayedExpansion keeps literal.
    List one = {R"(C:\Users\a%USERNAME%b!PATH!\Claude.exe)"};
    // Port 1 is the lower edge: nothing lies below it, so the port list is 2-65535 with no empty
    // first range. In a batch file a doubled percent sign stands for a single one, which keeps
    // %USERNAME% from being expanded.
    auto [cmds, ok] = FirewallCommands(one, {}, 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(cmds.first,
              (List{netsh + "add rule name=\"Vantor-ClaudeOnly-1-remote\" dir=out action=block "
                    "program=\"C:\\Users\\a%%USERNAME%%b!PATH!\\Claude.exe\" " + range + " enable=yes",
                    netsh + "add rule name=\"Vantor-ClaudeOnly-1-localproxy\" dir=out action=block "
                    "program=\"C:\\Users\\a%%USERNAME%%b!PATH!\\Claude.exe\" protocol=tcp remoteip=127.0.0.0/8,::1 "
                    "remoteport=2-65535 enable=yes"}));
    // One delete command for each of the two rules added.
    EXPECT_EQ(cmds.second.size(), 2u);
}
