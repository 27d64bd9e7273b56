/*
 * Checks that files and folders can be closed to other users: the access text for Windows, the
 * user's SID, and the calls that apply private access or carry it over from another file. The
 * fixture gives its tests a fresh scratch folder. Most results are read back as POSIX mode bits,
 * so under Windows the tests mainly check whether the calls succeed or fail.
 */
#include "platform/security.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "base/files.hpp"

namespace fs = std::filesystem;

namespace vantor::platform {
namespace {

// Decided at run time by the path separator, so both branches are compiled on each platform.
bool onWindows() { return fs::path::preferred_separator == '\\'; }

// Masked to the permission bits, so the comparisons below can be exact.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; }

class SecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // The random number and the clock together keep runs at the same time apart;
        // create_directory returns false for a folder that already exists, so a clash stops the
        // test.
        dir_ = fs::temp_directory_path() /
               ("vantor-security-" + std::to_string(rd()) + "-" + std::to_string(stamp % 1000000));
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override {
        // Takes the error code form, since a failed clean-up should not throw.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST(PrivateSddl, Text) {
    struct Case {
        std::string_view sid;
        bool isDir;
        const char* sddl;
    };
    // P keeps out entries inherited from the parent folder. Full access goes to the system, the
    // administrators and the given user. The folder form adds OICI, which passes the entries on to
    // files and folders created inside; a file has nothing to pass on.
    const Case cases[] = {
        {"S-1-5-21-1-2-3-1001", true,
         "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1-2-3-1001)"},
        {"S-1-5-21-1-2-3-1001", false, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)"},
    };
    for (const auto& c : cases) EXPECT_EQ(privateSddl(c.sid, c.isDir), c.sddl);
}

TEST(CurrentUserSid, IsAUserSidOnWindows) {
    auto sid = currentUserSid();
    if (!onWindows()) {
        // There is no SID outside Windows, and the call must say so with an error instead of
        // returning an empty string.
        EXPECT_FALSE(sid);
        return;
    }
    ASSERT_TRUE(sid) << sid.error().message();
    EXPECT_EQ(sid->rfind("S-1-5-", 0), 0u) << *sid;
    EXPECT_EQ(*sid, *currentUserSid());  // stable within the process
}

TEST_F(SecurityTest, MakePrivateDirAndRestrictFile) {
    // Two new levels with a non-ASCII name, so that both the created parent and the conversion are
    // covered.
    const fs::path state = dir_ / "Vantor" / files::pathFromUtf8("私有-desktop");
    ASSERT_TRUE(makePrivateDir(state));
    ASSERT_TRUE(makePrivateDir(state)) << "an existing folder is fine";
    EXPECT_TRUE(fs::is_directory(state));

    const fs::path journal = state / "journal.json";
    files::AtomicWriteOptions privateWrite;
    privateWrite.mode = 0644;  // deliberately loose: the hook must tighten it
    // The hook receives the temporary file, so access is already tight before the content appears
    // under its final name.
    privateWrite.prepare = [](const fs::path& tmp) { return restrictPrivate(tmp, false); };
    ASSERT_TRUE(files::writeFileAtomic(journal, "{}", privateWrite));
    // Repeating it on the finished file must also succeed.
    ASSERT_TRUE(restrictPrivate(journal, false));

    // Windows under Wine accepts the access lists without storing them; only the
    // results of the calls can be checked there.
    if (onWindows()) return;
    EXPECT_EQ(modeOf(state), fs::perms::owner_all);
    EXPECT_EQ(modeOf(dir_ / "Vantor"), fs::perms::owner_all) << "a created ancestor is owner-only too";
    EXPECT_EQ(modeOf(journal), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SecurityTest, RestrictTightensLooseModes) {
    if (onWindows()) GTEST_SKIP() << "modes are POSIX";
    const fs::path folder = dir_ / "open";
    const fs::path file = dir_ / "open.txt";
    fs::create_directory(folder);
    ASSERT_TRUE(files::writeFileAtomic(file, "x", {.mode = 0666, .prepare = {}}));
    // Sets the mode explicitly, because the umask may have trimmed what create_directory asked
    // for.
    fs::permissions(folder, fs::perms::all);
    ASSERT_TRUE(restrictPrivate(folder, true));
    ASSERT_TRUE(restrictPrivate(file, false));
    EXPECT_EQ(modeOf(folder), fs::perms::owner_all);
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write);

    // Source and target are the same file, and its mode is 0600 by now. Ending at 0640 shows that
    // the mode passed in decides, not the source's bits.
    ASSERT_TRUE(preservePermissions(file, file, 0640));
    EXPECT_EQ(modeOf(file), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(SecurityTest, FailuresAreErrors) {
    auto missing = restrictPrivate(dir_ / "absent.json", false);
    ASSERT_FALSE(missing);
    // The kind of error must survive, so that a caller can tell a missing file from refused
    // access.
    EXPECT_TRUE(missing.error().isNotFound()) << missing.error().message();

    ASSERT_TRUE(files::writeFileAtomic(dir_ / "plain", "x"));
    EXPECT_FALSE(makePrivateDir(dir_ / "plain")) << "a file is not a folder";
    // A file stands where a parent folder would be needed, so nothing can be created below it.
    EXPECT_FALSE(makePrivateDir(dir_ / "plain" / "below"));
}

TEST_F(SecurityTest, PreservePermissionsCarriesAccessOver) {
    const fs::path old = dir_ / "config.yaml";
    const fs::path fresh = dir_ / "config.new";
    // The two start with different modes, so equal modes at the end can only come from the call.
    ASSERT_TRUE(files::writeFileAtomic(old, "a", {.mode = 0640, .prepare = {}}));
    ASSERT_TRUE(files::writeFileAtomic(fresh, "b", {.mode = 0600, .prepare = {}}));
    auto r = preservePermissions(old, fresh, 0640);
    ASSERT_TRUE(r) << r.error().message();
    if (!onWindows()) {
        // POSIX takes the bits from the caller, who read them from the old file.
        EXPECT_EQ(modeOf(fresh), modeOf(old));
    } else {
        // Here the access is taken from the old file itself, so a missing source has to fail.
        EXPECT_FALSE(preservePermissions(dir_ / "absent", fresh, 0600));
    }
}

}  // namespace
}  // namespace vantor::platform
