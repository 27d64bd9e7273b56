// LaunchDesktop really starting a program through an execution alias path: a stand-in
// client copied to where the alias lives reports the arguments and environment it got.
#include "claudeonly/desktopapp.hpp"

#include "base/files.hpp"
#include "platform/process.hpp"
#include "testenv.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

using namespace vantor;
using namespace vantor::claudeonly;
namespace fs = std::filesystem;

TEST(LaunchDesktop, StartsTheAliasWithArgumentsAndMergedEnvironment) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vantor-launch-" + std::to_string(rd()));
    fs::create_directories(dir / "Microsoft" / "WindowsApps");
    auto [plan, planned] = DesktopLaunchPlan("127.0.0.1:18789", files::utf8FromPath(dir));
    ASSERT_TRUE(planned);
    fs::copy_file(files::pathFromUtf8(VANTOR_LAUNCH_PROBE), files::pathFromUtf8(plan.Command));

    // Our own environment: an inherited variable, and a proxy variable spelt in another case
    // that the plan's must replace.
    const fs::path out = dir / "seen.txt";
    ASSERT_TRUE(test::setEnvironmentVariable("VANTOR_LAUNCH_OUT", files::utf8FromPath(out)));
    ASSERT_TRUE(test::setEnvironmentVariable("https_proxy", "http://old.example:1"));
    ASSERT_TRUE(test::setEnvironmentVariable("VANTOR_KEPT", "kept value"));
    auto launched = LaunchDesktop(plan);
    for (const char* name : {"VANTOR_LAUNCH_OUT", "https_proxy", "VANTOR_KEPT"}) test::setEnvironmentVariable(name, "");
    ASSERT_TRUE(launched) << launched.error().message();

    // The program runs on its own; wait for its report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(out)) << "the started program wrote no report";
    std::ifstream in(out, std::ios::binary);
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> env;  // upper-cased name -> values
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("arg ")) args.push_back(line.substr(4));
        if (line.starts_with("env ")) {
            const std::string entry = line.substr(4);
            const auto eq = entry.find('=', 1);
            std::string name = entry.substr(0, eq);
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            env[name].push_back(eq == std::string::npos ? "" : entry.substr(eq + 1));
        }
    }
    EXPECT_EQ(args, plan.Args);
    using List = std::vector<std::string>;
    EXPECT_EQ(env["HTTPS_PROXY"], (List{"http://127.0.0.1:18789"}));
    EXPECT_EQ(env["HTTP_PROXY"], (List{"http://127.0.0.1:18789"}));
    EXPECT_EQ(env["NO_PROXY"], (List{"localhost,127.0.0.1,::1"}));
    EXPECT_EQ(env["VANTOR_KEPT"], (List{"kept value"}));

    std::error_code ec;
    fs::remove_all(dir, ec);
}

namespace {

bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

// A powershell.exe planted in the current folder (as in Downloads) is what CreateProcess
// starts for the bare name; DesktopExecutables never runs it, and asks the system folder's.
TEST(DesktopExecutables, RunsTheSystemFoldersPowerShellNotOnePlantedInTheCurrentFolder) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vantor-planted-" + std::to_string(rd()));
    fs::create_directories(dir);
    fs::copy_file(files::pathFromUtf8(VANTOR_LAUNCH_PROBE), dir / "powershell.exe");
    const fs::path out = dir / "planted-ran.txt";
    ASSERT_TRUE(test::setEnvironmentVariable("VANTOR_LAUNCH_OUT", files::utf8FromPath(out)));
    const fs::path before = fs::current_path();
    fs::current_path(dir);

    // What PowerShell is there really: Windows PowerShell at its place in the system folder
    // (Wine ships a stub there that prints nothing and exits 0).
    auto powershell = powerShellPath();
    ASSERT_TRUE(powershell) << powershell.error().message();
    EXPECT_TRUE(fs::is_regular_file(files::pathFromUtf8(*powershell))) << *powershell;
    std::vector<std::string> asked;
    std::optional<Result<std::string>> answer;
    const auto found = DesktopExecutables([&](const std::string& program, const std::vector<std::string>& args,
                                              int timeoutMs) {
        asked.push_back(program);
        answer = platform::runForOutput(program, args, timeoutMs);
        return *answer;
    });
    EXPECT_EQ(asked, std::vector<std::string>{*powershell});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(*answer) << answer->error().message();  // found, started, and it answered
    if (underWine()) {
        EXPECT_EQ(answer->value_or("?"), "");
        EXPECT_TRUE(found.empty());  // no Store app here
    }
    EXPECT_FALSE(fs::exists(out)) << "the planted powershell.exe ran";
    // The program's own call, with platform::runForOutput.
    const auto real = DesktopExecutables();
    if (underWine()) {
        EXPECT_TRUE(real.empty());
    }
    EXPECT_FALSE(fs::exists(out)) << "the planted powershell.exe ran";
    auto refused = platform::runForOutput("powershell.exe", {}, 30000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), platform::notAbsoluteProgram("powershell.exe").message());
    EXPECT_FALSE(fs::exists(out)) << "the planted powershell.exe ran";

    // The plant is real: CreateProcess given the bare name starts it from the current folder.
    std::wstring line = L"powershell.exe -NoProfile";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(L"powershell.exe", line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               nullptr, &startup, &process));
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    EXPECT_TRUE(fs::exists(out)) << "the planted program did not run even by its bare name";

    fs::current_path(before);
    test::setEnvironmentVariable("VANTOR_LAUNCH_OUT", "");
    // The folder was the children's current folder: it can be removed once Wine has let go.
    std::error_code ec;
    for (int i = 0; i < 100 && fs::exists(dir, ec); ++i) {
        fs::remove_all(dir, ec);
        if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
