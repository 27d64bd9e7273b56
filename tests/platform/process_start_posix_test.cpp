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
    const std::vector<std::string> args = {"-c", R"(printf '[%s]' "$@" > "$OUT"; printf '{%s}END' "$X" >> "$OUT")", "sh",
                                           "a b", "", "\"q\"", "张三\\"};
    ASSERT_TRUE(vantor::platform::startProcess("/bin/sh", args, std::vector<std::string>{"OUT=" + out.string(), "X=1 2"}));
    EXPECT_EQ(waitForFile(out), "[a b][][\"q\"][张三\\]{1 2}END");

    auto r = vantor::platform::startProcess((dir / "missing").string(), {});
    EXPECT_FALSE(r);
    fs::remove_all(dir);
}
