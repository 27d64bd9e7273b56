/*
 * Checks the folder and file queries against the real file system of the machine running the
 * tests. Paths are compared and printed as UTF-8, and the Windows expectations apply only where
 * the preferred separator is a backslash. The file check builds its own folder under the temporary
 * one and removes it at the end.
 */
#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
    // The name is tied to the build target, so renaming this test binary means changing it here as
    // well.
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

// What must not roam lives apart from the configuration folder: on Windows in the local
// application-data folder, elsewhere in the XDG data folder.
TEST(Paths, LocalDataDirIsNotTheRoamingOne) {
    auto local = localDataDir();
    auto roaming = dataDir();
    ASSERT_TRUE(local) << local.error().message();
    ASSERT_TRUE(roaming) << roaming.error().message();
    EXPECT_TRUE(local->is_absolute()) << files::utf8FromPath(*local);
    EXPECT_EQ(files::utf8FromPath(local->filename()), "VantorStudio");
    EXPECT_NE(*local, *roaming);
    if (fs::path::preferred_separator == '\\') {
        EXPECT_EQ(files::utf8FromPath(local->parent_path().filename()), "Local");
        // Just the parent has to exist; the application's own folder is not required to be there
        // yet.
        EXPECT_TRUE(fs::is_directory(local->parent_path())) << files::utf8FromPath(*local);
    }
}

TEST(Paths, RegularFileCheckOnTheRealFileSystem) {
    const fs::path dir = fs::temp_directory_path() / files::pathFromUtf8("vantor-paths-检查");
    // Chinese characters in the folder and file names make the checks depend on a correct
    // conversion from UTF-8 to the native path and back.
    std::error_code ec;
    fs::remove_all(dir, ec);
    // create_directories returns true only when it makes something, so what an aborted run left
    // behind has to be removed first. The folder is named like a configuration file to show that
    // the extension does not decide.
    ASSERT_TRUE(fs::create_directories(dir / "folder.yaml"));
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is checked.
    std::ofstream(dir / files::pathFromUtf8("配置.yaml")) << "mixed-port: 7897\n";
    const auto u = [&](const char* name) { return files::utf8FromPath(dir / files::pathFromUtf8(name)); };
    EXPECT_TRUE(isRegularFile(u("配置.yaml")));
    EXPECT_FALSE(isRegularFile(u("folder.yaml")));
    EXPECT_FALSE(isRegularFile(u("missing.yaml")));
    EXPECT_FALSE(isRegularFile(""));
    // Links are followed: a broken one is not a file. (Creating links may be refused on Windows.)
    fs::create_symlink(dir / "gone.yaml", dir / "broken.yaml", ec);
    // A successful call clears ec, so it tells here whether the link was made and not how the
    // earlier removal went.
    if (!ec) {
        EXPECT_FALSE(isRegularFile(u("broken.yaml")));
        fs::create_symlink(dir / files::pathFromUtf8("配置.yaml"), dir / "link.yaml", ec);
        if (!ec) {
            EXPECT_TRUE(isRegularFile(u("link.yaml")));
        }
    }
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace vantor::platform
