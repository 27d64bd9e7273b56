// Running a generated script in Node.js (Debian's nodejs; scripts/setup.sh installs it).
// Native builds only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace vantor::testing {

// Skips the test when node is missing on a developer machine; fails in CI, where the set-up
// script must have installed it.
#define VANTOR_REQUIRE_NODE()                                                                      \
    do {                                                                                           \
        if (std::system("node --version >/dev/null 2>&1") != 0) {                                  \
            const char* ci = std::getenv("CI");                                                    \
            if (ci == nullptr || *ci == '\0') GTEST_SKIP() << "node is not installed (nodejs)";    \
            FAIL() << "node is not installed, but CI is set: scripts/setup.sh installs nodejs";    \
        }                                                                                          \
    } while (0)

// A private folder for scripts, removed with the object.
class ScriptDir {
public:
    ScriptDir() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("vantor-node-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(dir_);
    }
    ~ScriptDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScriptDir(const ScriptDir&) = delete;
    ScriptDir& operator=(const ScriptDir&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
        return dir_ / name;
    }
    const std::filesystem::path& path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

struct NodeRun {
    int status = -1;
    std::string output;  // standard output and standard error, at most 1 MiB
};

// node with the given script files as arguments (paths without quotes or blanks).
inline NodeRun runNode(const std::vector<std::filesystem::path>& files) {
    std::string cmd = "node";
    for (const auto& f : files) cmd += " '" + f.string() + "'";
    cmd += " 2>&1";
    NodeRun run;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return run;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        if (run.output.size() < (1u << 20)) run.output.append(buf, n);
    }
    run.status = pclose(p);
    return run;
}

}  // namespace vantor::testing
