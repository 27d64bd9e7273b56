/*
 * Covers the way from user options to a usable target: accepting only local controller addresses,
 * reading and parsing the configuration within its size limit, comparing paths, and filling in
 * options that were left empty. Where files matter, the tests write real ones to a temporary
 * directory and pass their UTF-8 paths on. AutoOptions receives discovery as a callback, so the
 * tests choose the candidates themselves and do not depend on the proxy software of the machine.
 */
#include "desktop/target.hpp"

#include "base/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vantor;
using namespace vantor::desktop;

namespace {

const char* const kNotLocalHTTP = "控制地址必须是本机 HTTP 地址，例如 http://127.0.0.1:9090";
const char* const kNotLoopback = "控制地址必须明确使用回环 IP 和端口，不能使用远端地址或域名";
const char* const kNotLocalPipe = "只允许本机 Windows 命名管道";

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // The object's address and a clock reading make it unlikely that tests running at the same
        // time share a directory.
        path = std::filesystem::temp_directory_path() /
               ("vantor-target-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(path);
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored. The throwing overload could end the
        // process, since destructors are noexcept by default.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    // Returns the path as UTF-8, the form that readConfig and Options take. EXPECT is used because
    // ASSERT needs a function that returns void.
    std::string write(const std::string& name, const std::string& content) {
        auto p = path / name;
        EXPECT_TRUE(files::writeFileAtomic(p, content).has_value());
        return files::utf8FromPath(p);
    }
};

}  // namespace

TEST(Target, ControllerAddresses) {
    struct Case {
        std::string url, pipe;
        const char* error;  // nullptr: accepted
        // The accepted address without its trailing slash, otherwise as written, including the
        // case of the scheme. For a pipe it is the placeholder, since there is no HTTP address.
        std::string base;
    };
    Case cases[] = {
        {"http://127.0.0.1:9090/", "", nullptr, "http://127.0.0.1:9090"},
        {"HTTP://127.0.0.2:9097", "", nullptr, "HTTP://127.0.0.2:9097"},
        {"http://[::1]:9090", "", nullptr, "http://[::1]:9090"},
        {"", "", kNotLocalHTTP, ""},
        {"https://127.0.0.1:9090", "", kNotLocalHTTP, ""},
        {"http://127.0.0.1:9090/api", "", kNotLocalHTTP, ""},
        {"http://127.0.0.1:9090/?x=1", "", kNotLocalHTTP, ""},
        {"http://127.0.0.1:9090#top", "", kNotLocalHTTP, ""},
        {"http://user:pw@127.0.0.1:9090", "", kNotLocalHTTP, ""},
        {"http://127.0.0.1:90a0", "", kNotLocalHTTP, ""},
        {"127.0.0.1:9090", "", kNotLocalHTTP, ""},
        {"http://localhost:9090", "", kNotLoopback, ""},
        {"http://127.0.0.1", "", kNotLoopback, ""},
        {"http://127.0.0.1:", "", kNotLoopback, ""},
        {"http://0.0.0.0:9090", "", kNotLoopback, ""},
        {"http://192.168.1.2:9090", "", kNotLoopback, ""},
        {"http://::1:9090", "", kNotLoopback, ""},  // IPv6 without brackets
        {"http://", "", kNotLoopback, ""},
        // Brackets that do not close, or anything but a port behind them, do not parse.
        {"http://[::1", "", kNotLocalHTTP, ""},
        {"http://[::1]x", "", kNotLocalHTTP, ""},
        {"http://127.0.0.1:9090", "\\\\.\\pipe\\verge-mihomo", "HTTP 控制地址与 Windows 命名管道只能选择一种", ""},
        {"", "\\\\.\\pipe\\verge-mihomo", nullptr, std::string(pipePlaceholderBase)},
        {"", "\\\\.\\PIPE\\verge-mihomo", nullptr, std::string(pipePlaceholderBase)},
        {"", "\\\\server\\pipe\\verge-mihomo", kNotLocalPipe, ""},
        {"", "\\\\.\\pipe\\a\\b", kNotLocalPipe, ""},
        {"", "\\\\.\\pipe\\a\nb", kNotLocalPipe, ""},
        {"", "\\\\.\\pipe", kNotLocalPipe, ""},
    };
    for (const auto& c : cases) {
        Options o;
        o.ControllerURL = c.url;
        o.PipePath = c.pipe;
        auto r = checkController(o);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.url << c.pipe;
            EXPECT_EQ(r.error().message(), c.error) << c.url << c.pipe;
        } else {
            ASSERT_TRUE(r.has_value()) << c.url << c.pipe << ": " << r.error().message();
            EXPECT_EQ(r->base, c.base);
            EXPECT_EQ(r->pipe, c.pipe);
        }
    }
}

TEST(Target, ReadAndParse) {
    TempDir dir;
    // The limit is inclusive: exactly maxConfigBytes is read, and one byte more is refused.
    std::string exact(maxConfigBytes, '#');
    auto exactPath = dir.write("exact.yaml", exact);
    auto read = readConfig(exactPath);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->content.size(), maxConfigBytes);
    const char* const kUnusable = "运行配置不存在、不是普通文件或超过大小限制";
    EXPECT_EQ(readConfig(dir.write("over.yaml", exact + "#")).error().message(), kUnusable);
    // A directory and a missing file give the same message as an oversized one, so callers cannot
    // tell these cases apart by the text.
    EXPECT_EQ(readConfig(files::utf8FromPath(dir.path)).error().message(), kUnusable);
    EXPECT_EQ(readConfig(files::utf8FromPath(dir.path / "missing.yaml")).error().message(), kUnusable);

    struct Case {
        std::string content;
        const char* error;
    };
    const char* const kNotMapping = "配置顶层必须是 YAML 映射";
    const char* const kAmbiguous = "配置顶层含重复键或合并键，需要先由代理软件生成完整运行配置";
    // Input without any node, such as an empty text or a lone comment, counts as not being a
    // mapping. A list used as a key is reported as ambiguous, and a second document as invalid
    // YAML.
    Case cases[] = {
        {"mode: rule\nrules: []\n", nullptr},
        {"", kNotMapping},
        {"# only a comment\n", kNotMapping},
        {"- a\n- b\n", kNotMapping},
        {"plain text", kNotMapping},
        {"rules: []\nmode: rule\nrules: []\n", kAmbiguous},
        {"base: &b {a: 1}\n<<: *b\n", kAmbiguous},
        {"? [a, b]\n: c\n", kAmbiguous},
        {"secret: \"abc\nrules: [\n", "配置不是有效 YAML；未显示可能含密钥的解析详情"},
        {"a: 1\n---\nb: 2\n", "配置不是有效 YAML；未显示可能含密钥的解析详情"},
    };
    for (const auto& c : cases) {
        auto r = parseConfig(c.content);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.content;
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.content;
        EXPECT_EQ(r.error().message(), c.error) << c.content;
    }
    // parseConfig has a size check of its own, with a different message from readConfig, because
    // it can be given text that did not come from a file.
    EXPECT_EQ(parseConfig(std::string(maxConfigBytes + 1, ' ')).error().message(), "配置文件过大");
}

// A full-size configuration of real rules parses; the same size of tiny nested collections
// is refused with the ordinary parse message instead of building millions of nodes.
TEST(Target, SixteenMiBConfigurations) {
    std::string rules = "mixed-port: 7897\nmode: rule\nproxies:\n";
    for (int i = 0; i < 200; ++i) {
        rules += "- name: 节点 " + std::to_string(i) + "\n  type: ss\n  server: n" + std::to_string(i) +
                 ".example.net\n  port: 443\n  cipher: aes-128-gcm\n  password: pw" + std::to_string(i) + "\n";
    }
    rules += "rules:\n";
    std::size_t count = 0;
    // The 100 spare bytes are more than the longest line added below, so the text cannot pass the
    // limit.
    while (rules.size() + 100 < maxConfigBytes) {
        const std::string i = std::to_string(count);
        switch (count++ % 4) {
        case 0: rules += "- DOMAIN-SUFFIX,s" + i + ".com,节点选择\n"; break;
        case 1: rules += "- IP-CIDR,10.0." + std::to_string(count % 256) + ".0/24,DIRECT,no-resolve\n"; break;
        case 2: rules += "- PROCESS-NAME,a" + i + ".exe,DIRECT\n"; break;
        default: rules += "- DOMAIN-KEYWORD,k" + i + ",REJECT\n"; break;
        }
    }
    ASSERT_GT(count, 400000u);
    auto big = parseConfig(rules);
    ASSERT_TRUE(big) << big.error().message();
    // One child for each generated line shows that no rule was dropped or merged.
    EXPECT_EQ(topValue(*big, "rules")->children.size(), count);

    std::string nested = "a: [";
    while (nested.size() + 4 < maxConfigBytes) nested += "[],";
    // The loop leaves at most maxConfigBytes - 2 bytes and this adds two, so the text still fits.
    // The refusal below therefore comes from parsing and not from the size check, which has
    // another message.
    nested += "]\n";
    auto refused = parseConfig(nested);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "配置不是有效 YAML；未显示可能含密钥的解析详情");
}

TEST(Target, SamePath) {
    // Case is ignored for both Windows and Unix style paths, and "." , ".." and doubled slashes
    // are resolved first. None of these files is created here.
    EXPECT_TRUE(samePath("C:\\Users\\A\\x.yaml", "c:\\users\\a\\X.yaml"));
    EXPECT_TRUE(samePath("/home/a/./b/../x.yaml", "/home/a/x.yaml"));
    EXPECT_TRUE(samePath("/home/a//x.yaml", "/HOME/A/X.YAML"));
    EXPECT_FALSE(samePath("/home/a/x.yaml", "/home/a/y.yaml"));
}

TEST(Target, AutoOptions) {
    TempDir dir;
    auto both = dir.write("both.yaml",
                          "mode: rule\nsecret: s3cret\nexternal-controller: 127.0.0.1:9097\n"
                          "external-controller-pipe: \\\\.\\pipe\\verge-mihomo\n");
    auto tcp = dir.write("tcp.yaml", "mode: rule\nexternal-controller: 127.0.0.1:9097\nsecret: ''\n");
    auto remote = dir.write("remote.yaml", "external-controller: 0.0.0.0:9090\n");
    auto none = dir.write("none.yaml", "mode: rule\nexternal-controller: ''\n");
    int discoveries = 0;
    Suggestions found;
    // found is captured by reference, so each change made to it further down is seen by the next
    // call.
    auto discover = [&] {
        ++discoveries;
        return found;
    };

    // Nothing or several candidates: never pick one.
    found.ConfigPaths = {both, tcp};
    // The options come back beside the result even on failure; with two candidates the path stays
    // empty.
    auto [o1, r1] = AutoOptions({}, discover);
    EXPECT_EQ(r1.error().message(), "未找到唯一运行配置，请在高级设置指定；缺少代理软件时先从官方下载入口安装");
    EXPECT_TRUE(o1.ConfigPath.empty());

    found.ConfigPaths = {both};
    auto [o2, r2] = AutoOptions({}, discover);
    ASSERT_TRUE(r2.has_value()) << r2.error().message();
    EXPECT_EQ(o2.ConfigPath, both);
    EXPECT_EQ(o2.Secret, "s3cret");
    EXPECT_EQ(o2.PipePath, "\\\\.\\pipe\\verge-mihomo");  // the pipe wins
    EXPECT_TRUE(o2.ControllerURL.empty());

    Options given;
    given.ConfigPath = both;
    given.ControllerURL = "http://127.0.0.1:9999";
    given.Secret = "mine";
    auto [o3, r3] = AutoOptions(given, discover);
    ASSERT_TRUE(r3.has_value());
    // Values the caller has set win over the file. The given URL also keeps the file's pipe out,
    // as checkController refuses both together.
    EXPECT_EQ(o3.ControllerURL, "http://127.0.0.1:9999");
    EXPECT_TRUE(o3.PipePath.empty());
    EXPECT_EQ(o3.Secret, "mine");

    given = {};
    given.ConfigPath = tcp;
    auto [o4, r4] = AutoOptions(given, discover);
    ASSERT_TRUE(r4.has_value());
    // The file holds only host and port; the scheme is added here.
    EXPECT_EQ(o4.ControllerURL, "http://127.0.0.1:9097");
    EXPECT_EQ(o4.Secret, "");

    given.ConfigPath = remote;
    auto [o5, r5] = AutoOptions(given, discover);
    EXPECT_EQ(r5.error().message(), kNotLoopback);
    // The address from the file is filled in although it is then refused.
    EXPECT_EQ(o5.ControllerURL, "http://0.0.0.0:9090");

    // Neither key: one discovered pipe is used, several are not.
    given.ConfigPath = none;
    found.PipePaths = {"\\\\.\\pipe\\verge-mihomo-production-1"};
    auto [o6, r6] = AutoOptions(given, discover);
    ASSERT_TRUE(r6.has_value());
    EXPECT_EQ(o6.PipePath, found.PipePaths[0]);
    found.PipePaths.push_back("\\\\.\\pipe\\verge-mihomo-production-2");
    auto [o7, r7] = AutoOptions(given, discover);
    // With two pipes neither is taken, so both address fields stay empty and the error is the one
    // for an empty URL.
    EXPECT_EQ(r7.error().message(), kNotLocalHTTP);
    EXPECT_TRUE(o7.PipePath.empty());

    // Discovery still offers a usable configuration here, but a path given by the caller is not
    // replaced when it cannot be read.
    given.ConfigPath = files::utf8FromPath(dir.path / "missing.yaml");
    EXPECT_EQ(AutoOptions(given, discover).second.error().message(), "运行配置不存在、不是普通文件或超过大小限制");
}
