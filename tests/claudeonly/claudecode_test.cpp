/*
 * Drives the code that puts the local gateway's proxy variables into a Claude Code settings file
 * and later takes them out again. A typical test writes a user's file, applies, compares the exact
 * bytes, sometimes edits the file as a user would, then restores and compares again. The link
 * between the two steps is a journal file: apply leaves it behind, restore needs it, and while it
 * exists another apply is refused. Settings and journal paths live in the fixture, under a fresh
 * temporary folder for each test.
 */
#include "claudeonly/claudecode.hpp"

#include "base/files.hpp"
#include "claudeonly/jsonfile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::claudeonly;

// The expected texts below spell this address out again as literals, so a change here has to be
// made in them too.
constexpr const char* url = "http://127.0.0.1:18789";

// Both spellings: where names are case-sensitive, a lower-case one in the user's shell would
// otherwise win over the file.
const std::string gatewayOnly =
    "{\n"
    "  \"env\": {\n"
    "    \"HTTPS_PROXY\": \"http://127.0.0.1:18789\",\n"
    "    \"NO_PROXY\": \"localhost,127.0.0.1,::1\",\n"
    "    \"https_proxy\": \"http://127.0.0.1:18789\",\n"
    "    \"no_proxy\": \"localhost,127.0.0.1,::1\"\n"
    "  }\n"
    "}\n";

// Holds the paths for one test. SetUp creates no folder, so a test that calls apply straight away
// also checks that the folders of both the settings and the journal get made.
class ClaudeCode : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random number keeps tests that run at the same time out of each other's files.
        dir_ = fs::temp_directory_path() / ("vantor-cc-" + std::to_string(rd()));
        settings_ = dir_ / "home" / ".claude" / "settings.json";
        journal_ = dir_ / "private" / "claude-code.json";
    }
    void TearDown() override {
        // With an error code remove_all does not throw, so a failed cleanup cannot turn into a
        // test failure. A folder that was never created is no error either.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // ASSERT macros return from the function they stand in, which is why this returns void. A
    // failure here ends only put; the calling test is marked as failed but goes on.
    void put(const std::string& text) {
        ASSERT_TRUE(files::createDirectories(settings_.parent_path()));
        ASSERT_TRUE(files::writeFileAtomic(settings_, text));
    }
    // A read error becomes part of the returned text, so a failed comparison shows the reason
    // instead of an empty string.
    std::string content() {
        auto r = files::readFile(settings_);
        return r ? *r : "<missing: " + r.error().message() + ">";
    }
    bool exists(const fs::path& p) { return fs::exists(p); }
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. If the
    // journal cannot be read, the caller gets j as far as it was filled.
    claudeCodeJournal journal() {
        claudeCodeJournal j;
        EXPECT_TRUE(readJSON(journal_, j));
        return j;
    }

    fs::path dir_, settings_, journal_;
};

TEST_F(ClaudeCode, NoFileCreatesOneAndRestoreDeletesIt) {
    auto r = ApplyClaudeCode(settings_, journal_, url);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(content(), gatewayOnly);
    auto text = files::readFile(journal_);
    ASSERT_TRUE(text);
    // Pins the journal's format byte for byte: field order, two-space indent, no final newline.
    // The hash covers the text apply wrote, and with no earlier file there is no field for
    // original content.
    EXPECT_EQ(*text, "{\n"
                     "  \"version\": 1,\n"
                     "  \"existed\": false,\n"
                     "  \"writtenHash\": \"" +
                         hashBytes(gatewayOnly) +
                         "\",\n"
                         "  \"proxyURL\": \"http://127.0.0.1:18789\",\n"
                         "  \"addedNoProxy\": true\n"
                         "}");

    // A second apply would take the already changed file for the user's original, so an existing
    // journal blocks it.
    auto again = ApplyClaudeCode(settings_, journal_, url);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "已有未还原的 Claude Code 设置记录，请先还原");

    // The journal says there was no file before, so undoing means deleting the file, not leaving
    // an empty object behind.
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_FALSE(exists(settings_));
    EXPECT_FALSE(exists(journal_));
    // Nothing left to restore.
    EXPECT_TRUE(RestoreClaudeCode(settings_, journal_));
}

// Blank content counts as an empty document for apply, yet the file did exist. Its five bytes go
// into the journal, so restore writes them back where the previous test's restore deletes the
// file.
TEST_F(ClaudeCode, WhitespaceFileComesBackByteForByte) {
    put(" \n\t\r\n");
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    EXPECT_EQ(content(), gatewayOnly);
    auto j = journal();
    EXPECT_TRUE(j.Existed);
    EXPECT_EQ(std::string(j.Original.begin(), j.Original.end()), " \n\t\r\n");
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(), " \n\t\r\n");
    EXPECT_FALSE(exists(journal_));
}

TEST_F(ClaudeCode, ProxyVariables) {
    // The gateway's own URL is accepted as it is.
    put(R"({"env":{"HTTPS_PROXY":"http://127.0.0.1:18789","https_proxy":"http://127.0.0.1:18789"}})");
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    EXPECT_TRUE(journal().AddedNoProxy);
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));

    struct Case {
        const char* file;
        const char* err;
    };
    // Any proxy variable with a value other than the gateway's exact URL stops apply, and the
    // message names it. A trailing slash is enough to differ, and a null value still counts as
    // present. One byte-order mark is skipped, as the env message in the last case shows, but a
    // second one makes even "{}" invalid. An env that is null is refused, not treated as missing.
    const Case cases[] = {
        {R"({"env":{"http_proxy":"http://10.0.0.1:3128"}})",
         "Claude Code 设置里已有代理变量 http_proxy，未覆盖；请先确认它的用途"},
        {R"({"env":{"HTTP_PROXY":"http://127.0.0.1:18789/"}})",
         "Claude Code 设置里已有代理变量 HTTP_PROXY，未覆盖；请先确认它的用途"},
        {R"({"env":{"HTTPS_PROXY":5,"https_proxy":"x"}})",
         "Claude Code 设置里已有代理变量 https_proxy，未覆盖；请先确认它的用途"},
        {R"({"env":{"HTTPS_PROXY":null}})", "Claude Code 设置里已有代理变量 HTTPS_PROXY，未覆盖；请先确认它的用途"},
        {"[]", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {"null", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {"\"text\"", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {"{\"a\":1", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {"{} {}", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {"\xEF\xBB\xBF[]", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "Claude Code 设置文件不是有效 JSON 对象，未做修改"},
        {R"({"env":null})", "Claude Code 设置里的 env 不是对象，未做修改"},
        {R"({"env":["HTTPS_PROXY"]})", "Claude Code 设置里的 env 不是对象，未做修改"},
        {"\xEF\xBB\xBF{\"env\":\"x\"}", "Claude Code 设置里的 env 不是对象，未做修改"},
    };
    for (const auto& c : cases) {
        put(c.file);
        auto r = ApplyClaudeCode(settings_, journal_, url);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().message(), c.err);
        // A refusal has to come before anything is written. A journal left over from one case
        // would also make the next one fail with the message about an unrestored record instead of
        // its own.
        EXPECT_EQ(content(), c.file);
        EXPECT_FALSE(exists(journal_));
    }
}

TEST_F(ClaudeCode, UserAddsAMemberAfterApply) {
    put(R"({"model":"opus"})");
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    // The file has no spaces or line breaks, so the inserted text has none either. The variables
    // come in a fixed order, upper case first.
    EXPECT_EQ(content(), R"({"model":"opus","env":{"HTTPS_PROXY":"http://127.0.0.1:18789",)"
                         R"("NO_PROXY":"localhost,127.0.0.1,::1","https_proxy":"http://127.0.0.1:18789",)"
                         R"("no_proxy":"localhost,127.0.0.1,::1"}})");
    // Written as an older version did, upper case only, and edited since.
    put(R"({"model":"opus","env":{"HTTPS_PROXY":"http://127.0.0.1:18789","NO_PROXY":"localhost,127.0.0.1,::1"},)"
        R"("theme":"dark"})");
    // Bringing back the recorded original would lose "theme", so only the variables are removed.
    // The missing lower-case ones are no error. Env is then empty, and as the user's file had
    // none, it goes as well.
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(), R"({"model":"opus","theme":"dark"})");
    EXPECT_FALSE(exists(journal_));
}

TEST_F(ClaudeCode, UserChangesTheProxyAfterApply) {
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    put(R"({"env":{"HTTPS_PROXY":"http://127.0.0.1:7890","NO_PROXY":"localhost,127.0.0.1,::1","X":"y",)"
        R"("https_proxy":"http://127.0.0.1:18789","no_proxy":"localhost,127.0.0.1,::1"}})");
    // A partly successful restore: the three variables that still hold the written values are
    // removed, the changed HTTPS_PROXY and the user's X stay. The result is an error and the
    // journal is kept, so restore can be called again.
    auto r = RestoreClaudeCode(settings_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code 设置里的 HTTPS_PROXY 已被改成其他值，未删除");
    EXPECT_EQ(content(), R"({"env":{"HTTPS_PROXY":"http://127.0.0.1:7890","X":"y"}})");
    EXPECT_TRUE(exists(journal_));

    // Both spellings changed: both are named.
    put(R"({"env":{"https_proxy":"http://127.0.0.1:7890","HTTPS_PROXY":"http://127.0.0.1:7890"}})");
    // This uses the journal kept by the failed call above. The message lists the upper-case name
    // first although the file has the lower-case one first.
    r = RestoreClaudeCode(settings_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code 设置里的 HTTPS_PROXY、https_proxy 已被改成其他值，未删除");

    // The user also changed NO_PROXY: it stays.
    put(R"({"env":{"HTTPS_PROXY":"http://127.0.0.1:18789","NO_PROXY":"localhost"}})");
    // Only a changed proxy address is reported as an error. A changed NO_PROXY is simply left,
    // which also keeps env from being empty and removed.
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(), R"({"env":{"NO_PROXY":"localhost"}})");
    EXPECT_FALSE(exists(journal_));
}

// The steps share one journal: each refused restore must leave it in place for the next step to
// have something to restore.
TEST_F(ClaudeCode, RestoreRefusals) {
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    // This is valid JSON, but the top level is not an object, and restore answers as it does for
    // text it cannot parse.
    put("[1]");
    auto r = RestoreClaudeCode(settings_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code 设置文件已被改成无法解析的内容，未做修改");
    put(R"({"env":"x"})");
    r = RestoreClaudeCode(settings_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code 设置里的 env 已被改动，未做修改");
    EXPECT_EQ(content(), R"({"env":"x"})");
    EXPECT_TRUE(exists(journal_));

    // The file is gone: nothing to undo, the journal goes.
    fs::remove(settings_);
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_FALSE(exists(journal_));

    ASSERT_TRUE(files::createDirectories(journal_.parent_path()));
    ASSERT_TRUE(files::writeFileAtomic(journal_, "{not json"));
    // The settings file is still missing here, which let the previous restore succeed. The
    // unreadable journal is reported all the same, not taken for "nothing to restore".
    r = RestoreClaudeCode(settings_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code 设置记录无法读取，未做修改");
}

TEST(ClaudeCodePaths, ProxyURLAndSettingsPath) {
    auto u = ClaudeCodeProxyURL("127.0.0.1:18789");
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, "http://127.0.0.1:18789");
    // An IPv6 address keeps its brackets, which a URL needs to tell the address from the port.
    auto v6 = ClaudeCodeProxyURL("[::1]:1");
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, "http://[::1]:1");
    // A well-formed host and port is not enough; the host has to be a loopback address.
    auto bad = ClaudeCodeProxyURL("example.com:80");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "网关地址必须是本机回环地址和端口，例如 127.0.0.1:18789");

    // ctest sets CLAUDE_CONFIG_DIR for this test.
    auto p = ClaudeCodeSettingsPath();
    ASSERT_TRUE(p) << p.error().message();
    const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
    // An empty variable counts as unset. The else branch serves runs started without ctest and
    // checks only the last two path parts, since the home folder differs by machine.
    if (dir != nullptr && *dir != '\0') {
        EXPECT_EQ(*p, files::pathFromUtf8(dir) / "settings.json");
    } else {
        EXPECT_EQ(p->parent_path().filename(), ".claude");
        EXPECT_EQ(p->filename(), "settings.json");
    }
}

TEST(ClaudeCodeHash, Sha256Hex) {
    // The journal test computes its expected hash with hashBytes itself, so only this fixed digest
    // would catch a change of algorithm or of letter case.
    EXPECT_EQ(hashBytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace

namespace {

// A restore that finds nothing of ours in the file leaves its bytes alone.
TEST_F(ClaudeCode, RestoreWithNothingOfOursKeepsTheFile) {
    // The spacing is uneven and B comes before A on purpose: parsing and writing the document
    // again would sort the keys and change the layout, and the comparison at the end would show
    // it.
    const std::string original = "{\"model\":\"x\",\n   \"env\":{\"B\":\"1\",\"A\":\"2\"}}";
    put(original);
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    put(original);  // the user put the original back
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(), original);
    EXPECT_FALSE(exists(journal_));
}

// A settings folder that cannot be made leaves no record behind: nothing was applied.
TEST_F(ClaudeCode, FailedWriteLeavesNoRecord) {
    ASSERT_TRUE(files::createDirectories(settings_.parent_path().parent_path()));
    // A plain file where the .claude folder belongs makes creating the folder fail without relying
    // on permissions, which would not stop a test run as root.
    ASSERT_TRUE(files::writeFileAtomic(settings_.parent_path(), "not a folder"));
    ASSERT_FALSE(ApplyClaudeCode(settings_, journal_, url));
    EXPECT_FALSE(exists(journal_));
    // A settings file that cannot be read counts as not holding the gateway.
    EXPECT_FALSE(claudeCodeHolds(settings_, url));
}

TEST_F(ClaudeCode, LinkStaysALinkAndModeIsKept) {
    if (fs::path::preferred_separator == '\\') GTEST_SKIP() << "symbolic links and modes are POSIX here";
    const fs::path real = dir_ / "dotfiles" / "settings.json";
    ASSERT_TRUE(files::createDirectories(real.parent_path()));
    ASSERT_TRUE(files::writeFileAtomic(real, "{\"model\":\"x\"}\n", {.mode = 0644, .prepare = {}}));
    ASSERT_TRUE(files::createDirectories(settings_.parent_path()));
    // A relative target is resolved from the folder of the link: up from .claude and home to dir_,
    // then into dotfiles.
    fs::create_symlink(fs::path("..") / ".." / "dotfiles" / "settings.json", settings_);

    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    // Renaming a new file over settings_ would put a regular file in the link's place, so the
    // write has to land on the link's target.
    EXPECT_TRUE(fs::is_symlink(settings_));
    EXPECT_TRUE(claudeCodeHolds(real, url));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0644));

    // The user edits it meanwhile: the changed path rewrites it, still through the link.
    auto text = files::readFile(real);
    ASSERT_TRUE(text);
    // Dropping the first character and putting {"a":1, in front adds a member at the start of the
    // object. The mode is passed again so that this write does not itself change what is checked
    // below.
    ASSERT_TRUE(files::writeFileAtomic(real, "{\"a\":1," + text->substr(1), {.mode = 0644, .prepare = {}}));
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_TRUE(fs::is_symlink(settings_));
    EXPECT_FALSE(claudeCodeHolds(real, url));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0644));
}

}  // namespace

namespace {

// The settings text as the gateway's edit means it: the user's document with our variables
// in env.
nlohmann::json intended(std::string_view before) {
    if (before.starts_with("\xEF\xBB\xBF")) before.remove_prefix(3);
    nlohmann::json doc = nlohmann::json::object();
    if (before.find_first_not_of(" \t\r\n") != std::string_view::npos) doc = nlohmann::json::parse(before);
    // Indexing a missing key inserts null, which the next line turns into an object.
    nlohmann::json& env = doc["env"];
    if (env.is_null()) env = nlohmann::json::object();
    env["HTTPS_PROXY"] = env["https_proxy"] = url;
    // One spelling set by the user is enough to leave both out, because a second value could
    // contradict it.
    if (!env.contains("NO_PROXY") && !env.contains("no_proxy")) env["NO_PROXY"] = env["no_proxy"] = defaultNoProxy;
    return doc;
}

// Macros rather than constants, because the compiler joins only adjacent literals. Both include
// the JSON quotes.
#define U "\"http://127.0.0.1:18789\""
#define D "\"localhost,127.0.0.1,::1\""

// Files in the shapes users have. Apply only inserts, inside env or as env, in the file's
// own layout; restore takes exactly that out again, also from a file the user edited since.
TEST_F(ClaudeCode, EditsInPlace) {
    struct Case {
        const char* name;
        std::string before, after;
    };
    // Each expected text takes line ends, indent and the spacing after commas and colons from its
    // own file. The byte-order mark case has two spaces after a colon, so the new members get two
    // as well. "{}" offers no layout to copy and gets two-space indentation. An env written with
    // an escape is still found, and braces inside strings do not count as structure.
    const Case cases[] = {
        {"minified, other variables",
         R"({"model":"opus","env":{"A":"1"},"x":[1,{"y":"<&>"}]})",
         R"({"model":"opus","env":{"A":"1","HTTPS_PROXY":)" U R"(,"NO_PROXY":)" D R"(,"https_proxy":)" U
         R"(,"no_proxy":)" D R"(},"x":[1,{"y":"<&>"}]})"},
        {"two spaces, escapes, nested objects after env",
         "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"DEBUG\": \"1\",\n    \"PATH\\u0041\": \"a\\\"b\"\n  },\n"
         "  \"hooks\": {\"z\": [1e3, {\"b\": true, \"a\": \"<&>\"}]},\n  \"a\\u00e9\": null\n}\n",
         "{\n  \"model\": \"opus\",\n  \"env\": {\n    \"DEBUG\": \"1\",\n    \"PATH\\u0041\": \"a\\\"b\",\n"
         "    \"HTTPS_PROXY\": " U ",\n    \"NO_PROXY\": " D ",\n    \"https_proxy\": " U ",\n    \"no_proxy\": " D "\n"
         "  },\n  \"hooks\": {\"z\": [1e3, {\"b\": true, \"a\": \"<&>\"}]},\n  \"a\\u00e9\": null\n}\n"},
        {"tabs and CRLF, no env",
         "{\r\n\t\"permissions\": {\r\n\t\t\"allow\": [\"Bash(ls)\"]\r\n\t}\r\n}\r\n",
         "{\r\n\t\"permissions\": {\r\n\t\t\"allow\": [\"Bash(ls)\"]\r\n\t},\r\n\t\"env\": {\r\n\t\t\"HTTPS_PROXY\": " U
         ",\r\n\t\t\"NO_PROXY\": " D ",\r\n\t\t\"https_proxy\": " U ",\r\n\t\t\"no_proxy\": " D "\r\n\t}\r\n}\r\n"},
        {"byte-order mark, as Windows PowerShell writes it",
         "\xEF\xBB\xBF{\r\n    \"model\":  \"opus\"\r\n}",
         "\xEF\xBB\xBF{\r\n    \"model\":  \"opus\",\r\n    \"env\":  {\r\n        \"HTTPS_PROXY\":  " U
         ",\r\n        \"NO_PROXY\":  " D ",\r\n        \"https_proxy\":  " U ",\r\n        \"no_proxy\":  " D
         "\r\n    }\r\n}"},
        {"escaped env name, braces in strings",
         R"({"\u0065nv": {"A\"B": "}"}, "x": "{"})",
         R"({"\u0065nv": {"A\"B": "}","HTTPS_PROXY": )" U R"(,"NO_PROXY": )" D R"(,"https_proxy": )" U
         R"(,"no_proxy": )" D R"(}, "x": "{"})"},
        {"one line with spaces", R"({ "model": "opus" })",
         R"({ "model": "opus", "env": { "HTTPS_PROXY": )" U R"(, "NO_PROXY": )" D R"(, "https_proxy": )" U
         R"(, "no_proxy": )" D R"( } })"},
        {"empty object", "{}",
         "{\n  \"env\": {\n    \"HTTPS_PROXY\": " U ",\n    \"NO_PROXY\": " D ",\n    \"https_proxy\": " U
         ",\n    \"no_proxy\": " D "\n  }\n}"},
        {"empty env", "{\n  \"env\": {},\n  \"model\": \"opus\"\n}\n",
         "{\n  \"env\": {\n    \"HTTPS_PROXY\": " U ",\n    \"NO_PROXY\": " D ",\n    \"https_proxy\": " U
         ",\n    \"no_proxy\": " D "\n  },\n  \"model\": \"opus\"\n}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.before);
        ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
        EXPECT_EQ(content(), c.after);
        // Bytes were only inserted, in one place: every byte of the user's is still there.
        std::size_t same = 0;
        while (same < c.before.size() && c.before[same] == c.after[same]) ++same;
        // The loop stops at the first difference, and the rest of the old text must end the new
        // one. For "{}" it stops at 1, so the new text has to end with "}".
        EXPECT_TRUE(c.after.ends_with(c.before.substr(same)));
        const std::string_view body = std::string_view(c.after).substr(c.after.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        EXPECT_EQ(nlohmann::json::parse(body), intended(c.before));
        EXPECT_TRUE(claudeCodeHolds(settings_, url));

        ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
        EXPECT_EQ(content(), c.before);
        EXPECT_FALSE(exists(journal_));

        // Edited since (a byte outside env): our variables go, the user's bytes stay.
        ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
        // The extra newline means the recorded original no longer fits, so the insertion itself
        // has to be cut out. For "{}" the whole multi-line env must vanish and leave "{}" plus the
        // newline.
        put(content() + "\n");
        ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
        EXPECT_EQ(content(), c.before + "\n");
        EXPECT_FALSE(exists(journal_));
    }
}

#undef U
#undef D

// The user edits inside env and elsewhere while the mode is on: restore takes out our
// variables only.
TEST_F(ClaudeCode, RestoreKeepsTheUsersEdits) {
    put("{\r\n  \"model\": \"opus\",\r\n  \"env\": {\r\n    \"DEBUG\": \"1\"\r\n  }\r\n}\r\n");
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    std::string edited = content();
    edited.replace(edited.find("opus"), 4, "sonnet");
    // The first line break followed by two spaces and a brace is the end of env, so MINE lands
    // after the gateway's variables. Restore then has to cut from the middle and leave exactly one
    // comma between DEBUG and MINE.
    edited.insert(edited.find("\r\n  }"), ",\r\n    \"MINE\": \"<x>\"");
    put(edited);
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(),
              "{\r\n  \"model\": \"sonnet\",\r\n  \"env\": {\r\n    \"DEBUG\": \"1\",\r\n    \"MINE\": \"<x>\"\r\n  }\r\n}\r\n");
    EXPECT_FALSE(exists(journal_));

    // An env the user had, left empty: it stays, with the inside it had.
    put("{\"env\": { }, \"model\": \"opus\"}");
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    // The added space rules out putting the recorded original back. Unlike an env that apply
    // created, this one must survive being emptied, including the single space between its braces.
    put(content() + " ");
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(), "{\"env\": { }, \"model\": \"opus\"} ");
}

// The gateway already in env (in one spelling, as an older version wrote it) is accepted:
// only what is missing is added.
TEST_F(ClaudeCode, GatewayAlreadyThere) {
    const std::string before = "{\n  \"env\": {\n    \"HTTPS_PROXY\": \"http://127.0.0.1:18789\",\n"
                               "    \"no_proxy\": \"corp\"\n  }\n}\n";
    put(before);
    // HTTPS_PROXY alone does not count as holding the gateway; the lower-case spelling is missing.
    EXPECT_FALSE(claudeCodeHolds(settings_, url));
    ASSERT_TRUE(ApplyClaudeCode(settings_, journal_, url));
    // Only https_proxy is added. The user's no_proxy stays "corp" and NO_PROXY is not added beside
    // it, hence AddedNoProxy is false.
    EXPECT_EQ(content(), "{\n  \"env\": {\n    \"HTTPS_PROXY\": \"http://127.0.0.1:18789\",\n"
                         "    \"no_proxy\": \"corp\",\n    \"https_proxy\": \"http://127.0.0.1:18789\"\n  }\n}\n");
    EXPECT_FALSE(journal().AddedNoProxy);
    EXPECT_TRUE(claudeCodeHolds(settings_, url));
    // HTTPS_PROXY had the gateway's value before apply, so removing every variable with that value
    // would take one of the user's own.
    ASSERT_TRUE(RestoreClaudeCode(settings_, journal_));
    EXPECT_EQ(content(), before);
}

}  // namespace
