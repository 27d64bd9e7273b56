#include "base/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <vector>

namespace fs = std::filesystem;

namespace vantor::files {
namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The folder name joins a random number with the clock count reduced to at most six
        // digits, so parallel or repeated runs are unlikely to meet.
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() /
               ("vantor-files-" + std::to_string(rd()) + "-" + std::to_string(stamp % 1000000));
        // create_directory returns false for a folder that already exists. A name clash therefore
        // stops the test before its body runs, instead of mixing two runs' files.
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, and ec
        // is not checked, so cleanup trouble does not fail a test.
        fs::remove_all(dir_, ec);
    }

    // Every name in the folder, as UTF-8.
    std::set<std::string> names(const fs::path& dir) const {
        // The iterator does not descend into subfolders, but it does return names that start with
        // a dot, so a stray ".vantor-" temporary file shows up in the result.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.insert(utf8FromPath(e.path().filename()));
        return out;
    }

    fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentAndLeavesOnlyTheTarget) {
    const fs::path target = dir_ / "journal.json";
    // Binary-safe: NUL, CR LF and high bytes come back unchanged (no text-mode translation).
    const std::string contents[] = {std::string("first\r\n\0\xff", 9), "a much longer second version\n", ""};
    // The rounds write 9 bytes (five letters, CR, LF, NUL, 0xff), then a longer text, then
    // nothing. Going from long to empty would expose a stale tail if the old content were not
    // fully replaced.
    for (const auto& content : contents) {
        ASSERT_TRUE(writeFileAtomic(target, content));
        auto got = readFile(target);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, content);
        EXPECT_EQ(names(dir_), std::set<std::string>{"journal.json"});
    }
}

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
    ASSERT_TRUE(fs::create_directory(dir_ / "occupied"));
    ASSERT_TRUE(writeFileAtomic(dir_ / "kept.json", "old"));

    AtomicWriteOptions refusing;
    // Both paths fail, but with different messages. The message check at the end of the test is
    // what proves that the temporary file existed and had the expected prefix. rfind with position
    // 0 can match only at the start, so it acts as a starts-with test.
    refusing.prepare = [](const fs::path& tmp) -> Result<void> {
        // The hook sees the real temporary file in the target's folder.
        if (!fs::exists(tmp) || utf8FromPath(tmp.filename()).rfind(".vantor-", 0) != 0) {
            return fail("unexpected temporary file");
        }
        return fail("refused by hook");
    };
    struct Case {
        const char* name;
        fs::path target;
        AtomicWriteOptions options;
    };
    const Case cases[] = {
        {"missing folder", dir_ / "absent" / "x.json", {}},
        {"target is a folder", dir_ / "occupied", {}},
        {"hook fails", dir_ / "kept.json", refusing},
    };
    for (const auto& c : cases) {
        auto r = writeFileAtomic(c.target, "new", c.options);
        ASSERT_FALSE(r) << c.name;
        // The listing must equal the state before the loop. That rules out a leftover temporary
        // file and also an "absent" folder created on the way to the first target.
        EXPECT_EQ(names(dir_), (std::set<std::string>{"kept.json", "occupied"})) << c.name;
        // names() does not look inside subfolders, so a file dropped into the occupied folder
        // needs its own check.
        EXPECT_TRUE(fs::is_empty(dir_ / "occupied")) << c.name;
    }
    // The hook's own error is what the caller gets, and the old content survives.
    auto r = writeFileAtomic(dir_ / "kept.json", "new", refusing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refused by hook");
    // A failed read turns into "?", which matches none of the contents written here, so it cannot
    // pass for the old content.
    EXPECT_EQ(readFile(dir_ / "kept.json").value_or("?"), "old");
}

// The swap shows the check exactly what it replaced: accepted, the new content stays;
// refused, the replaced content is back in place and nothing else is left in the folder.
TEST_F(FilesTest, AtomicWriteChecksWhatItReplaced) {
    const fs::path target = dir_ / "config.yaml";
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        // Resets the target for each round, since the accepted round leaves "ours" behind.
        ASSERT_TRUE(writeFileAtomic(target, "theirs"));
        // Starts empty, so the comparison with "theirs" also fails if the check is never called.
        std::string seen;
        auto r = replaceFileChecked(target, "ours", {}, [&](const fs::path& replaced) -> Result<void> {
            seen = readFile(replaced).value_or("?");
            if (accept) return {};
            return fail("someone else wrote it");
        });
        EXPECT_EQ(seen, "theirs");
        EXPECT_EQ(r.has_value(), accept);
        EXPECT_EQ(readFile(target).value_or("?"), accept ? "ours" : "theirs");
        // In both outcomes the path handed to the check must be gone or be the target itself.
        EXPECT_EQ(names(dir_), std::set<std::string>{"config.yaml"});
    }
}

// No target yet: the check is asked about the missing target itself. Refused, the caller
// gets its error and the folder stays empty (no target, no temporary file); accepted, the
// target is created with the new content.
TEST_F(FilesTest, CheckedReplaceOfAMissingTarget) {
    const fs::path target = dir_ / "settings.json";
    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        std::vector<fs::path> asked;
        bool existed = true;
        auto r = replaceFileChecked(target, "ours", {}, [&](const fs::path& replaced) -> Result<void> {
            asked.push_back(replaced);
            existed = fs::exists(replaced);
            if (accept) return {};
            return fail("someone else's file may be there now");
        });
        EXPECT_EQ(asked, std::vector<fs::path>{target});
        EXPECT_FALSE(existed);
        if (!accept) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "someone else's file may be there now");
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(names(dir_), std::set<std::string>{});
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(readFile(target).value_or("?"), "ours");
            EXPECT_EQ(names(dir_), std::set<std::string>{"settings.json"});
        }
    }
}

TEST_F(FilesTest, ChineseNamesRoundTrip) {
    const std::string folder = "配置目录";
    const std::string file = "设置-备份.json";
    const fs::path sub = dir_ / pathFromUtf8(folder);
    // Creates two levels with one call, since sub does not exist yet either.
    ASSERT_TRUE(createDirectories(sub / pathFromUtf8("深层")));
    const fs::path target = sub / pathFromUtf8(file);
    ASSERT_TRUE(writeFileAtomic(target, "{\"名\":\"值\"}"));
    EXPECT_EQ(readFile(target).value_or("?"), "{\"名\":\"值\"}");
    EXPECT_EQ(utf8FromPath(target.filename()), file);
    EXPECT_EQ(names(sub), (std::set<std::string>{file, "深层"}));
    EXPECT_EQ(names(dir_), std::set<std::string>{folder});
    // The names are real names on disk, not a code-page guess.
    EXPECT_TRUE(fs::exists(dir_ / pathFromUtf8(folder) / pathFromUtf8(file)));
    ASSERT_TRUE(removeFile(target));
    EXPECT_EQ(names(sub), std::set<std::string>{"深层"});
}

TEST_F(FilesTest, ReadFileErrorKinds) {
    ASSERT_TRUE(writeFileAtomic(dir_ / "ten.txt", "0123456789"));
    // The limit is inclusive: ten bytes pass with a limit of 10, and the table below refuses the
    // same file with 9.
    EXPECT_EQ(readFile(dir_ / "ten.txt", 10).value_or("?"), "0123456789");

    struct Case {
        const char* name;
        fs::path path;
        std::size_t limit;
        // Separates "nothing there" from other failures. A missing parent folder counts as not
        // found, while an oversized file or a folder does not.
        bool notFound;
    };
    const Case cases[] = {
        {"missing file", dir_ / "nope.json", 1024, true},
        {"missing folder", dir_ / "nope" / "x.json", 1024, true},
        {"over the limit", dir_ / "ten.txt", 9, false},
        {"a folder", dir_, 1024, false},
    };
    for (const auto& c : cases) {
        auto r = readFile(c.path, c.limit);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().isNotFound(), c.notFound) << c.name << ": " << r.error().message();
    }
    auto gone = removeFile(dir_ / "nope.json");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().isNotFound());
}

TEST_F(FilesTest, CreateDirectoriesIsIdempotentAndRefusesFiles) {
    const fs::path deep = dir_ / "a" / "b" / "c";
    ASSERT_TRUE(createDirectories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(createDirectories(deep));
    ASSERT_TRUE(writeFileAtomic(dir_ / "file", "x"));
    // An existing folder is a success, but a regular file in the way is an error, both as the last
    // component and, on the next line, as a parent.
    EXPECT_FALSE(createDirectories(dir_ / "file"));
    EXPECT_FALSE(createDirectories(dir_ / "file" / "below"));
}

// POSIX permission bits are applied exactly, whatever the umask; Windows ignores them.
TEST_F(FilesTest, AtomicWriteAppliesPosixMode) {
    if (fs::path::preferred_separator != '/') GTEST_SKIP() << "access on Windows comes from ACLs";
    const fs::path target = dir_ / "mode.yaml";
    // The same target is rewritten each round, so the mode has to replace the one left by the
    // previous round, first widening 0600 to 0644 and then narrowing to 0640.
    for (std::uint32_t mode : {0600u, 0644u, 0640u}) {
        AtomicWriteOptions o;
        o.mode = mode;
        ASSERT_TRUE(writeFileAtomic(target, "x", o));
        // The mask keeps the set-user-id, set-group-id and sticky bits too, so a stray one would
        // fail the comparison.
        auto perms = fs::status(target).permissions() & fs::perms::mask;
        EXPECT_EQ(static_cast<std::uint32_t>(perms), mode);
    }
    ASSERT_TRUE(createDirectories(dir_ / "private" / "inner", 0700));
    // Looks at the intermediate folder, not the last one, so the mode must reach parents created
    // on the way.
    EXPECT_EQ(fs::status(dir_ / "private").permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST(FilesText, InvalidUtf8DoesNotThrow) {
    // Invalid bytes must not make path conversion throw on either platform.
    const std::string bad("bad\xff\xfe name", 10);
    fs::path p = pathFromUtf8(bad);
    // Only non-emptiness is required; what the two bad bytes turn into is left open.
    EXPECT_FALSE(p.empty());
    EXPECT_FALSE(utf8FromPath(p).empty());
    EXPECT_EQ(utf8FromPath(pathFromUtf8("")), "");
}

}  // namespace
}  // namespace vantor::files
