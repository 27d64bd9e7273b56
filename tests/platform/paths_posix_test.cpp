// The POSIX folder rules, driven through the environment.
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace fs = std::filesystem;

namespace vantor::platform {
namespace {

// The XDG rules: the variable when it is absolute, ~/.local/share when it is unset or
// empty, and a relative value refused rather than read against the current folder.
TEST(Paths, LocalDataDirFollowsXdg) {
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    struct Case {
        const char* xdg;  // nullptr: unset
        const char* home;
        const char* want;  // nullptr: an error
    } cases[] = {
        {"/data/u", "/home/u", "/data/u"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u", "/home/u/.local/share"},
        {"relative/data", "/home/u", nullptr},
        {nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + c.home);
        if (c.xdg) {
            ::setenv("XDG_DATA_HOME", c.xdg, 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        ::setenv("HOME", c.home, 1);
        auto dir = userLocalDataDir();
        if (c.want) {
            ASSERT_TRUE(dir) << dir.error().message();
            EXPECT_EQ(*dir, fs::path(c.want));
        } else {
            EXPECT_FALSE(dir);
        }
    }
    if (savedXdg) {
        ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace vantor::platform
