#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"

namespace fs = std::filesystem;

namespace vantor::platform {
namespace {

TEST(Paths, ExecutableIsThisTestBinary) {
    auto path = executablePath();
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_TRUE(path->is_absolute()) << files::utf8FromPath(*path);
    EXPECT_TRUE(fs::is_regular_file(*path)) << files::utf8FromPath(*path);

    auto name = executableName();
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_TRUE(*name == "platform_paths_test" || *name == "platform_paths_test.exe") << *name;
    EXPECT_EQ(files::utf8FromPath(path->filename()), *name);
}

TEST(Paths, UserConfigDirIsAbsolute) {
    auto dir = userConfigDir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_TRUE(dir->is_absolute()) << files::utf8FromPath(*dir);
    // On Windows this is the roaming application-data folder, which always exists.
    if (fs::path::preferred_separator == '\\') {
        EXPECT_TRUE(fs::is_directory(*dir)) << files::utf8FromPath(*dir);
        EXPECT_EQ(files::utf8FromPath(dir->filename()), "Roaming");
    }
}

}  // namespace
}  // namespace vantor::platform
