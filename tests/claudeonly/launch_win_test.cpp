// LaunchDesktop really starting a program through an execution alias path: a stand-in
// client copied to where the alias lives reports the arguments and environment it got.
#include "claudeonly/desktopapp.hpp"

#include "base/files.hpp"
#include "testenv.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
