// A real child: every argument and the given environment arrive unchanged.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// startProcess does not hand over the child's output, so the file is polled for up to about ten
// seconds. END is the last thing the script writes; finding it means the text is whole. A timeout
// returns "", which fails the comparison.
std::string waitForFile(const fs::path& p) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find("END") != std::string::npos) return ss.str();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

}  // namespace

TEST(ProcessStart, ArgumentsAndEnvironment) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("vantor-process-" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path out = dir / "out";
    // After -c and the script, "sh" becomes $0, so "$@" begins with "a b". The shell's printf
    // repeats its format for each argument, giving [a b][] and so on; the brackets make the empty
    // argument visible.
    const std::vector<std::string> args = {"-c", R"(printf '[%s]' "$@" > "$OUT"; printf '{%s}END' "$X" >> "$OUT")", "sh",
                                           "a b", "", "\"q\"", "张三\\"};
    ASSERT_TRUE(vantor::platform::startProcess("/bin/sh", args, std::vector<std::string>{"OUT=" + out.string(), "X=1 2"}));
    EXPECT_EQ(waitForFile(out), "[a b][][\"q\"][张三\\]{1 2}END");

    // A program that does not exist must be reported by the call itself, not by a child that dies
    // later.
    auto r = vantor::platform::startProcess((dir / "missing").string(), {});
    EXPECT_FALSE(r);
    fs::remove_all(dir);
}

TEST(ProcessStart, RunForOutput) {
    using vantor::platform::runForOutput;
    // Two layers of escaping: C++ leaves two backslashes before the x, and the shell's printf
    // turns them into one.
    auto ok = runForOutput("/bin/sh", {"-c", "printf 'C:\\\\x\\r\\n'; printf err >&2"}, 10000);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, "C:\\x\r\n");  // standard output only
    // A non-zero exit code counts as a failure, even though the program was started.
    EXPECT_FALSE(runForOutput("/bin/sh", {"-c", "exit 3"}, 10000));
    EXPECT_FALSE(runForOutput("/nonexistent/powershell.exe", {}, 10000));
    // A program that never ends is ended at the limit; its output is bounded meanwhile.
    const auto start = std::chrono::steady_clock::now();
    // Three million bytes are more than a pipe holds by default, so the child reaches its sleep
    // only if the output is read while it runs.
    auto slow = runForOutput("/bin/sh", {"-c", "yes | head -c 3000000; sleep 30"}, 500);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message().find("timed out"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}
