#include "base/supportlog.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

using namespace vantor;
using namespace vantor::supportlog;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("vantor-log-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::uintmax_t totalBytes(const Log& log, int files) {
    std::uintmax_t total = 0;
    for (int i = 0; i < files; ++i) {
        std::error_code ec;
        auto size = fs::file_size(log.file(i), ec);
        if (!ec) total += size;
    }
    return total;
}

// The event number n=... of each line, in order.
std::vector<int> numbers(const std::vector<std::string>& lines) {
    std::vector<int> out;
    static const std::regex n(" n=([0-9]+)");
    for (const auto& l : lines) {
        std::smatch m;
        if (std::regex_search(l, m, n)) out.push_back(std::stoi(m[1]));
    }
    return out;
}

// Consecutive numbers ending with last.
void expectRun(const std::vector<int>& got, int last) {
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], last - static_cast<int>(got.size() - 1 - i)) << "at " << i;
    }
}

int linesIn(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

}  // namespace

TEST(SupportLog, LineShape) {
    TempDir dir;
    Log log(dir.path / "logs");  // made on the first write
    log.write(Kind::deploy, "transparent step", {{"step", "core-applied"}, {"rules", 31}, {"drift", false},
                                                  {"error", "内核 未确认 \"x\""}, {"empty", ""}});
    auto lines = log.tail(10);
    ASSERT_EQ(lines.size(), 1u);
    static const std::regex shape(
        R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z deploy transparent step step=core-applied rules=31 drift=false )"
        R"(error="内核 未确认 \\"x\\""$)");  // an empty value is left out
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
    EXPECT_TRUE(fs::exists(dir.path / "logs" / "vantor.log"));
}

TEST(SupportLog, ScrubsWhatCouldBeASecret) {
    const std::string token(64, 'f');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"dial socks5://alice:pw1@203.0.113.9:1080 failed", "dial socks5://[hidden]@203.0.113.9:1080 failed"},
        {"http://bob@127.0.0.1:9090/a@b", "http://[hidden]@127.0.0.1:9090/a@b"},
        {"出口alice:pw1@203.0.113.9：拒绝", "[hidden]@203.0.113.9：拒绝"},
        {"write to ops@example.com", "write to ops@example.com"},
        {"token " + token + " end", "token [hidden] end"},
        {"hash 0123456789abcdef0123456789abcde short", "hash 0123456789abcdef0123456789abcde short"},
        {"two\nlines\r\tand\x7f", "two lines  and "},
        {std::string("bad \xff byte"), "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;

    // The edges of the hex rule: a run of 32 or more digits of either case, bounded by
    // anything that is not a hex digit (a word's edge is not needed), is hidden; 31, or a
    // run broken by another character, stays.
    const std::string lower32 = "0123456789abcdef0123456789abcdef";
    const std::string upper32 = "0123456789ABCDEF0123456789ABCDEF";
    const std::string mixed32 = "DeadBeef0123456789aBcDeF01234567";
    const Case edges[] = {
        {"key " + lower32 + " end", "key [hidden] end"},
        {"key " + upper32 + " end", "key [hidden] end"},
        {"key " + mixed32 + " end", "key [hidden] end"},
        {upper32, "[hidden]"},
        {lower32 + "0", "[hidden]"},
        {"sk-" + upper32 + "/x", "sk-[hidden]/x"},
        {"g" + upper32 + "z", "g[hidden]z"},
        {"key " + upper32.substr(1) + " end", "key " + upper32.substr(1) + " end"},
        {upper32.substr(1), upper32.substr(1)},
        {"g" + upper32.substr(0, 31) + "G" + upper32.substr(31), "g" + upper32.substr(0, 31) + "G" + upper32.substr(31)},
        {lower32.substr(0, 16) + "-" + lower32.substr(16), lower32.substr(0, 16) + "-" + lower32.substr(16)},
    };
    for (const auto& c : edges) EXPECT_EQ(scrub(c.in), c.out) << c.in;

    // Long values are cut at a character boundary.
    std::string chinese;
    for (int i = 0; i < 200; ++i) chinese += "锁";
    auto cut = scrub(chinese);
    EXPECT_LE(cut.size(), maxFieldBytes);
    EXPECT_EQ(cut.substr(cut.size() - 3), "…");
    EXPECT_EQ(cut.substr(0, cut.size() - 3), chinese.substr(0, cut.size() - 3));
    EXPECT_EQ((cut.size() - 3) % 3, 0u);
}

TEST(SupportLog, OverlongLineIsCut) {
    TempDir dir;
    Log log(dir.path);
    const std::string wide(maxFieldBytes, 'w');
    log.write(Kind::error, "wide", {{"a", wide}, {"b", wide}, {"c", wide}, {"d", wide}, {"e", wide}});
    auto lines = log.tail(5);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size() + 1, Limits{}.lineBytes);  // the line feed is the last byte allowed
    EXPECT_EQ(lines[0].substr(lines[0].size() - 3), "…");
    EXPECT_EQ(fs::file_size(log.file()), lines[0].size() + 1);
}

// The shipped bound: three files of 1 MiB each, whatever is fed.
TEST(SupportLog, TenThousandEventsStayWithinTheBound) {
    TempDir dir;
    Log log(dir.path);
    const Limits limits;
    const std::string wide(maxFieldBytes, 'x');
    for (int n = 0; n < 10000; ++n) log.write(Kind::check, "exit check", {{"n", n}, {"a", wide}, {"b", wide}, {"c", wide}});
    for (int i = 0; i < limits.files; ++i) EXPECT_LE(fs::file_size(log.file(i)), limits.fileBytes) << i;
    EXPECT_FALSE(fs::exists(log.file(limits.files)));
    EXPECT_LE(totalBytes(log, limits.files), limits.fileBytes * static_cast<std::size_t>(limits.files));
    EXPECT_GT(totalBytes(log, limits.files), limits.fileBytes * static_cast<std::size_t>(limits.files - 1));

    auto last = log.tail(200);
    ASSERT_EQ(last.size(), 200u);
    auto got = numbers(last);
    ASSERT_EQ(got.size(), 200u);
    expectRun(got, 9999);
}

// Small files: many rotations, and the newest lines read back in order across them.
TEST(SupportLog, TailReadsAcrossRotation) {
    TempDir dir;
    Limits limits;
    limits.fileBytes = 4096;
    Log log(dir.path, limits);
    for (int n = 0; n < 10000; ++n) log.write(Kind::deploy, "step", {{"n", n}});
    EXPECT_LE(totalBytes(log, limits.files), limits.fileBytes * static_cast<std::size_t>(limits.files));
    EXPECT_FALSE(fs::exists(log.file(limits.files)));

    auto all = log.tail(100000);
    const int kept = linesIn(log.file(0)) + linesIn(log.file(1)) + linesIn(log.file(2));
    EXPECT_EQ(static_cast<int>(all.size()), kept);
    expectRun(numbers(all), 9999);

    // More than the current file holds: the rest comes from the previous one.
    const int current = linesIn(log.file(0));
    auto some = log.tail(static_cast<std::size_t>(current + 5));
    ASSERT_EQ(static_cast<int>(some.size()), current + 5);
    expectRun(numbers(some), 9999);
}

// Equal lines of one text are counted, also while other lines come between them.
TEST(SupportLog, RepeatedLinesAreCounted) {
    TempDir dir;
    Log log(dir.path);
    for (int i = 0; i < 5; ++i) {
        log.write(Kind::check, "periodic exit check", {{"matched", true}});
        log.write(Kind::error, "inspection failed", {{"error", "漂移"}});
    }
    log.write(Kind::check, "periodic exit check", {{"matched", false}});
    auto lines = log.tail(10);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" check periodic exit check matched=true"), std::string::npos);
    EXPECT_NE(lines[1].find(" error inspection failed error=漂移"), std::string::npos);
    EXPECT_NE(lines[2].find(" check periodic exit check repeated count=4"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(" check periodic exit check matched=false"), std::string::npos);
}

// A folder that cannot be made: nothing is thrown, lines are counted as lost, and once the
// folder can be written again the log says how many went missing.
TEST(SupportLog, UnwritableFolderLosesLinesQuietly) {
    TempDir dir;
    const fs::path blocker = dir.path / "blocker";
    std::ofstream(blocker) << "a file where the folder should be";
    Limits limits;
    limits.retryAfter = std::chrono::milliseconds(0);
    Log log(blocker / "logs", limits);
    for (int n = 0; n < 3; ++n) EXPECT_NO_THROW(log.write(Kind::error, "lost", {{"n", n}}));
    EXPECT_TRUE(log.tail(10).empty());

    fs::remove(blocker);
    log.write(Kind::start, "program started");
    auto lines = log.tail(10);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" error log lines lost count=3"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" start program started"), std::string::npos);
}

TEST(SupportLog, ConcurrentWritersKeepWholeLines) {
    TempDir dir;
    Log log(dir.path);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            for (int n = 0; n < 500; ++n) log.write(Kind::deploy, "step", {{"t", t}, {"n", n}});
        });
    }
    for (auto& w : writers) w.join();
    auto lines = log.tail(5000);
    ASSERT_EQ(lines.size(), 2000u);
    static const std::regex whole(R"(^\S+ deploy step t=[0-3] n=[0-9]+$)");
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, whole)) << l;
}

TEST(SupportLog, InstalledLogReceivesNotes) {
    note(Kind::start, "nowhere");  // none installed: nothing happens
    EXPECT_TRUE(supportlog::tail(5).empty());
    TempDir dir;
    {
        Installation installed(std::make_shared<Log>(dir.path));
        note(Kind::restore, "claude-only restore", {{"outcome", "done"}});
        auto lines = supportlog::tail(5);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" restore claude-only restore outcome=done"), std::string::npos);
    }
    EXPECT_EQ(supportlog::installed(), nullptr);
}
