// The exported firewall scripts run by the real cmd.exe: netsh and chcp come from
// %SystemRoot%\System32, never from the current folder, and a path reaches netsh as written
// ("%" and "!" included) even with delayed expansion on. Stand-ins in a system folder of the
// test's (SystemRoot pointed at it) record how they were started.
#include "claudeonly/desktopapp.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "testenv.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace vantor;
using namespace vantor::claudeonly;
namespace fs = std::filesystem;

namespace {

struct started {
    std::string program;  // the stand-in's own path
    std::string line;     // its command line
};

class FirewallScript : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vantor-script-" + std::to_string(rd()));
        system_ = dir_ / "windows" / "System32";
        fs::create_directories(system_);
        fs::create_directories(dir_ / "cwd");
        const fs::path probe = files::pathFromUtf8(VANTOR_SCRIPT_PROBE);
        // The system folder's, and a planted pair in the current folder.
        for (const fs::path& folder : {system_, dir_ / "cwd"}) {
            fs::copy_file(probe, folder / "netsh.exe");
            fs::copy_file(probe, folder / "chcp.com");
        }
        auto sys = platform::systemDirectory();
        ASSERT_TRUE(sys) << sys.error().message();
        cmd_ = *sys + "\\cmd.exe";
    }
    void TearDown() override {
        // cwd was the children's current folder: it can be removed once Wine has let go.
        std::error_code ec;
        for (int i = 0; i < 100 && fs::exists(dir_, ec); ++i) {
            fs::remove_all(dir_, ec);
            if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Runs script with cmd /V:ON (delayed expansion on) in the planted folder, SystemRoot
    // pointed at the test's, and returns what the stand-ins recorded. SystemRoot is set in
    // that cmd itself (Wine gives every new process its own), which then calls the script;
    // its pause reads NUL.
    std::vector<started> run(const std::string& script) {
        const fs::path file = dir_ / "firewall.cmd";
        const fs::path outer = dir_ / "outer.cmd";
        const fs::path log = dir_ / "started.txt";
        std::ofstream(file, std::ios::binary) << script;
        std::ofstream(outer, std::ios::binary) << "@echo off\r\nset \"SystemRoot=" << files::utf8FromPath(dir_ / "windows")
                                               << "\"\r\ncall \"" << files::utf8FromPath(file) << "\" <nul\r\n";
        fs::remove(log);
        const fs::path before = fs::current_path();
        fs::current_path(dir_ / "cwd");
        EXPECT_TRUE(test::setEnvironmentVariable("VANTOR_PROBE_OUT", files::utf8FromPath(log)));
        auto r = platform::runForOutput(cmd_, {"/V:ON", "/c", files::utf8FromPath(outer)}, 60000);
        test::setEnvironmentVariable("VANTOR_PROBE_OUT", "");
        fs::current_path(before);
        EXPECT_TRUE(r) << r.error().message();
        std::vector<started> out;
        std::ifstream in(log, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            const auto bar = line.find('|');
            if (bar == std::string::npos) {
                ADD_FAILURE() << "unreadable record: " << line;
                continue;
            }
            out.push_back({line.substr(0, bar), line.substr(bar + 1)});
        }
        return out;
    }

    std::string inSystem(const char* name) const { return files::utf8FromPath(system_ / name); }

    fs::path dir_, system_;
    std::string cmd_;
};

const std::string program = R"(C:\Users\a%USERNAME%b!PATH!\Claude.exe)";

}  // namespace

TEST_F(FirewallScript, ApplyAndRemoveRunTheSystemFoldersNetshWithThePathAsWritten) {
    std::vector<std::string> programs = {program};
    auto [scripts, ok] = FirewallFiles(programs, {7890}, 18789);
    ASSERT_TRUE(ok) << ok.error().message();

    const auto applied = run(scripts.first);
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_TRUE(equalFoldASCII(applied[0].program, inSystem("chcp.com"))) << applied[0].program;
    EXPECT_NE(applied[0].line.find(" 65001"), std::string::npos) << applied[0].line;
    for (std::size_t i = 1; i < applied.size(); ++i) {
        SCOPED_TRACE(applied[i].line);
        EXPECT_TRUE(equalFoldASCII(applied[i].program, inSystem("netsh.exe"))) << applied[i].program;
        EXPECT_NE(applied[i].line.find(" advfirewall firewall add rule name=\"Vantor-ClaudeOnly-1-"), std::string::npos);
        EXPECT_NE(applied[i].line.find(" program=\"" + program + "\" "), std::string::npos);
    }
    EXPECT_NE(applied[1].line.find("-remote\" dir=out action=block"), std::string::npos);
    EXPECT_NE(applied[2].line.find("-localproxy\" dir=out action=block"), std::string::npos);

    const auto removed = run(scripts.second);
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_TRUE(equalFoldASCII(removed[0].program, inSystem("chcp.com"))) << removed[0].program;
    EXPECT_NE(removed[1].line.find(" advfirewall firewall delete rule name=\"Vantor-ClaudeOnly-1-remote\""),
              std::string::npos)
        << removed[1].line;
    EXPECT_NE(removed[2].line.find(" advfirewall firewall delete rule name=\"Vantor-ClaudeOnly-1-localproxy\""),
              std::string::npos)
        << removed[2].line;
    for (const started& s : removed) EXPECT_TRUE(s.program.starts_with(files::utf8FromPath(system_))) << s.program;
}

// The setlocal line is what keeps "!" literal: without it this cmd, delayed expansion on,
// hands netsh another path.
TEST_F(FirewallScript, WithoutDisableDelayedExpansionThePathChanges) {
    std::vector<std::string> programs = {program};
    auto [scripts, ok] = FirewallFiles(programs, {}, 18789);
    ASSERT_TRUE(ok) << ok.error().message();
    const std::string setlocal = "setlocal DisableDelayedExpansion\r\n";
    std::string script = scripts.first;
    const auto at = script.find(setlocal);
    ASSERT_NE(at, std::string::npos);
    script.erase(at, setlocal.size());
    const auto applied = run(script);
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[1].line.find(program), std::string::npos) << applied[1].line;
    EXPECT_NE(applied[1].line.find(R"(C:\Users\a%USERNAME%b)"), std::string::npos) << applied[1].line;
}
