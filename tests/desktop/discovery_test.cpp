/*
 * Checks how configuration files and controller pipes are found, first with the environment, home
 * folder and file check passed in as arguments, then on the real machine through Discover.
 * configCandidates builds an ordered list of paths and discoverConfigs keeps those that pass the
 * file check, while pipe names go through the isControllerPipe test before they become full paths.
 * Order is compared throughout, since results must follow the candidate list. The last test writes
 * real files, and does so only when the home folder is the fixture.
 */
#include "desktop/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "platform/environment.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;
using namespace vantor::desktop;
namespace platform = vantor::platform;
using List = std::vector<std::string>;

namespace {

// The map is moved into the returned lookup, so it does not depend on the caller's variables
// staying alive. A missing name gives an empty string, which makes unset and empty variables look
// alike to the code under test.
EnvironmentLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) {
        // Uses find because the captured map is const inside the lambda, where operator[] would
        // not compile.
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    };
}

// When both folders hold a file, the release one is listed ahead of the development one.
const char* const release = "io.github.clash-verge-rev.clash-verge-rev";
const char* const dev = "io.github.clash-verge-rev.clash-verge-rev.dev";

}  // namespace

TEST(Discovery, ConfigCandidatesFollowTheEnvironmentAndHome) {
    struct Case {
        const char* appData;  // nullptr: unset
        const char* home;     // "": unknown
        // Passed in explicitly, so both path styles can be tested on either platform.
        char sep;
        List want;
    };
    const std::string r = release, d = dev;
    // APPDATA contributes two candidates and the home folder three, so the first row has five. A
    // home of "/" must give "/Library/...", not a doubled slash.
    const Case cases[] = {
        {R"(C:\Users\A\AppData\Roaming)", R"(C:\Users\A)", '\\',
         {R"(C:\Users\A\AppData\Roaming\)" + r + R"(\clash-verge.yaml)",
          R"(C:\Users\A\AppData\Roaming\)" + d + R"(\clash-verge.yaml)",
          R"(C:\Users\A\Library\Application Support\)" + r + R"(\clash-verge.yaml)",
          R"(C:\Users\A\.config\clash-verge\clash-verge.yaml)", R"(C:\Users\A\.config\mihomo\config.yaml)"}},
        // A trailing separator does not double.
        {R"(D:\漫游\)", "", '\\', {R"(D:\漫游\)" + r + R"(\clash-verge.yaml)", R"(D:\漫游\)" + d + R"(\clash-verge.yaml)"}},
        {"", "/home/a", '/',
         {"/home/a/Library/Application Support/" + r + "/clash-verge.yaml", "/home/a/.config/clash-verge/clash-verge.yaml",
          "/home/a/.config/mihomo/config.yaml"}},
        {nullptr, "/", '/',
         {"/Library/Application Support/" + r + "/clash-verge.yaml", "/.config/clash-verge/clash-verge.yaml",
          "/.config/mihomo/config.yaml"}},
        {nullptr, "", '\\', {}},
        {"", "", '/', {}},
    };
    for (const Case& c : cases) {
        // These two hold wrong values on purpose: the home folder must come from the argument, and
        // a path starting with either value would fail the comparison.
        std::map<std::string, std::string> vars{{"HOME", "/ignored"}, {"USERPROFILE", "ignored"}};
        if (c.appData != nullptr) vars["APPDATA"] = c.appData;
        SCOPED_TRACE(std::string(c.appData ? c.appData : "(unset)") + " | " + c.home);
        EXPECT_EQ(configCandidates(fakeEnv(vars), c.home, c.sep), c.want);
    }
}

TEST(Discovery, ConfigsKeepCandidateOrderAndOnlyExistingFiles) {
    const auto env = fakeEnv({{"APPDATA", "/ad"}});
    const std::string r = release, d = dev;
    const std::string relPath = "/ad/" + r + "/clash-verge.yaml", devPath = "/ad/" + d + "/clash-verge.yaml";
    const std::string mac = "/h/Library/Application Support/" + r + "/clash-verge.yaml";
    const std::string cvr = "/h/.config/clash-verge/clash-verge.yaml", mihomo = "/h/.config/mihomo/config.yaml";
    struct Case {
        std::set<std::string> files;
        List want;
    };
    // A file outside the candidate list, such as "other.yaml", is not reported even though it
    // exists.
    const Case cases[] = {
        {{}, {}},
        {{devPath, relPath}, {relPath, devPath}},
        // Candidate order, not byte order (which would put ".config" before "Library").
        {{mihomo, cvr, mac}, {mac, cvr, mihomo}},
        {{mihomo, relPath, "/h/.config/other.yaml"}, {relPath, mihomo}},
    };
    for (const Case& c : cases) {
        // Answers from the row's set instead of the disk. The set's own sorting has no effect on
        // the expected order.
        const FileCheck exists = [&](const std::string& p) { return c.files.count(p) > 0; };
        EXPECT_EQ(discoverConfigs(env, "/h", exists, '/'), c.want);
    }
    // Without a home folder only the APPDATA candidates are tried.
    const FileCheck all = [](const std::string&) { return true; };
    EXPECT_EQ(discoverConfigs(env, "", all, '/'), (List{relPath, devPath}));
}

// A name qualifies if it equals "verge-mihomo" or starts with "verge-mihomo-production-", ignoring
// case. Without its final dash, the longer name is neither.
TEST(Discovery, ControllerPipeNames) {
    struct Case {
        const char* name;
        bool want;
    };
    const Case cases[] = {
        {"verge-mihomo-production-", true},  // exactly the 24-byte prefix
        {"verge-mihomo-production-1a2b", true},
        {"Verge-Mihomo-PRODUCTION-x", true},
        {"verge-mihomo-production", false},
        {"verge-mihomo", true},  // Clash Verge Rev's fixed pipe
        {"Verge-Mihomo", true},
        {"verge-mihomo-alpha", false},
        {"verge-mihomo-dev-1", false},
        {" verge-mihomo-production-1", false},
        {"xverge-mihomo-production-1", false},
        {"", false},
        {"mojo.1234.5678", false},
    };
    List names;
    for (const Case& c : cases) {
        EXPECT_EQ(isControllerPipe(c.name), c.want) << c.name;
        // Rejected names are collected too, so the path check below also proves filtering: twelve
        // names go in and five paths come out.
        names.push_back(c.name);
    }
    // The path keeps the case the enumeration returned, in enumeration order.
    EXPECT_EQ(controllerPipePaths(names),
              (List{R"(\\.\pipe\verge-mihomo-production-)", R"(\\.\pipe\verge-mihomo-production-1a2b)",
                    R"(\\.\pipe\Verge-Mihomo-PRODUCTION-x)", R"(\\.\pipe\verge-mihomo)", R"(\\.\pipe\Verge-Mihomo)"}));
}

TEST(Discovery, SuggestionsJson) {
    Suggestions s;
    // Empty lists must be written as [], not as null or a missing key.
    EXPECT_EQ(vantor::json::encode(s), R"({"configPaths":[],"pipePaths":[],"controllers":[]})");
    s.ConfigPaths = {R"(C:\a\clash-verge.yaml)"};
    s.PipePaths = {R"(\\.\pipe\verge-mihomo-production-1)"};
    // Both sides are raw literals, so the doubled backslashes in the expected text are JSON's own
    // escaping.
    EXPECT_EQ(vantor::json::encode(s),
              R"({"configPaths":["C:\\a\\clash-verge.yaml"],"pipePaths":["\\\\.\\pipe\\verge-mihomo-production-1"],"controllers":[]})");
}

// The real machine. Neither Linux nor Wine can enumerate named pipes, so none are found;
// whatever files exist, the result is an in-order subset of the candidates.
TEST(Discovery, DiscoverOnThisMachine) {
    EXPECT_TRUE(discoverPipes().empty());
    const Suggestions s = Discover();
    EXPECT_TRUE(s.PipePaths.empty());
    EXPECT_TRUE(s.Controllers.empty());
    const List candidates = configCandidates(platform::environmentVariable, platform::homeFolder());
    auto next = candidates.begin();
    for (const std::string& p : s.ConfigPaths) {
        // Each search starts where the last match was found, so a path that is out of candidate
        // order is not found and fails the next check.
        next = std::find(next, candidates.end(), p);
        ASSERT_NE(next, candidates.end()) << p;
        EXPECT_TRUE(platform::isRegularFile(p)) << p;
    }
}

// The test run points APPDATA and the home folder at a fixture folder (see CMakeLists.txt).
// Wine sets both from its prefix instead, so there the check cannot run.
TEST(Discovery, DiscoverFindsFixtureFiles) {
    const std::string home = platform::homeFolder();
    const std::string appData = platform::environmentVariable("APPDATA");
    const fs::path homePath = vantor::files::pathFromUtf8(home);
    // This check comes before anything is written, so a run with an ordinary home folder leaves it
    // untouched.
    if (homePath.filename() != "discovery-home" || appData.empty()) {
        GTEST_SKIP() << "home folder is not the test fixture: " << home;
    }
    const std::string devFile = platform::joinPath(appData, {dev, "clash-verge.yaml"});
    const std::string relFolder = platform::joinPath(appData, {release, "clash-verge.yaml"});
    const std::string mihomo = platform::joinPath(home, {".config", "mihomo", "config.yaml"});
    for (const std::string& f : {devFile, mihomo}) {
        const fs::path p = vantor::files::pathFromUtf8(f);
        fs::create_directories(p.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // discovery runs. Opening it truncates, which lets the test be repeated.
        std::ofstream(p) << "mixed-port: 7897\n";
    }
    fs::create_directories(vantor::files::pathFromUtf8(relFolder));  // a folder is not a candidate

    // The release path precedes the development one in candidate order, so a check for mere
    // existence would put that folder first in this list.
    EXPECT_EQ(Discover().ConfigPaths, (List{devFile, mihomo}));
}
