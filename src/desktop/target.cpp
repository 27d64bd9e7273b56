/*
 * Turns what the user gave, what discovery finds and what the configuration file says into one
 * checked controller address. AutoOptions drives it: it settles the config path, reads and parses
 * the file, fills the fields still empty from top-level keys, and runs checkController on the
 * outcome, so an address from the file meets the same rules as a typed one. Fields the caller has
 * set win over the file. Every step stops at its first error.
 */
#include "desktop/target.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/ip.hpp"
#include "base/url.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace vantor::desktop {

namespace {

const char* const kNotLocalHTTP = "控制地址必须是本机 HTTP 地址，例如 http://127.0.0.1:9090";
const char* const kNotLoopback = "控制地址必须明确使用回环 IP 和端口，不能使用远端地址或域名";

// http://host:port with an optional "/" and nothing else: no user, query or fragment.
Result<controllerTarget> checkURL(const std::string& text) {
    auto parts = url::split(text);
    if (!parts || lowerASCII(parts->scheme) != "http") return fail(kNotLocalHTTP);
    if (parts->rest.find_first_of("?#") != std::string_view::npos) return fail(kNotLocalHTTP);
    if (!parts->rest.empty() && parts->rest != "/") return fail(kNotLocalHTTP);
    // A user part or a port with anything but digits does not parse as a URL at all.
    auto authority = url::splitAuthority(parts->authority);
    if (!authority) return fail(parts->authority.empty() ? kNotLoopback : kNotLocalHTTP);
    // An IPv6 host needs its brackets, as in "[::1]:9090"; without them it is unclear where the
    // address ends and the port begins.
    if (authority->port.empty() || (!authority->bracketed && authority->host.find(':') != std::string::npos)) {
        return fail(kNotLoopback);
    }
    // Only an IP literal counts. "localhost" is refused as well, because what a name resolves to
    // is not known here.
    auto addr = ip::Addr::parse(authority->host);
    if (!addr || !addr->isLoopback()) return fail(kNotLoopback);
    std::string base = text;
    if (base.ends_with('/')) base.pop_back();
    return controllerTarget{base, ""};
}

Result<controllerTarget> checkPipe(const std::string& pipe) {
    static constexpr std::string_view prefix = "\\\\.\\pipe\\";  // \\.\pipe\ (9 characters)
    std::string folded = lowerASCII(pipe);
    // The folded copy serves the tests only; the pipe keeps its spelling in the result.
    // "\\server\pipe\x" fails on the prefix, and a further backslash in the name is refused.
    bool local = folded.starts_with(prefix) && folded.find_first_of("\r\n") == std::string::npos &&
                 folded.find('\\', prefix.size()) == std::string::npos;
    if (!local) return fail("只允许本机 Windows 命名管道");
    return controllerTarget{std::string(pipePlaceholderBase), pipe};
}

// The value text of a top-level scalar, if the key holds one.
const yaml::Node* topScalar(const yaml::Document& doc, std::string_view key) {
    // The node belongs to the tree in doc, so the pointer must not outlive doc.
    auto value = topValue(doc, key);
    return value && value->kind == yaml::Kind::scalar ? value.get() : nullptr;
}

}  // namespace

Result<controllerTarget> checkController(const Options& options) {
    // With neither field set, the empty URL goes to checkURL and is refused there.
    if (options.PipePath.empty()) return checkURL(options.ControllerURL);
    if (!options.ControllerURL.empty()) return fail("HTTP 控制地址与 Windows 命名管道只能选择一种");
    return checkPipe(options.PipePath);
}

Result<configFile> readConfig(const std::string& path) {
    const char* const kUnusable = "运行配置不存在、不是普通文件或超过大小限制";
    std::error_code ec;
    auto p = files::pathFromUtf8(path);
    auto status = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return fail(kUnusable);
    auto size = std::filesystem::file_size(p, ec);
    if (ec || size > maxConfigBytes) return fail(kUnusable);
    // The limit holds also when the file grows between the check and the read.
    auto content = files::readFile(p, maxConfigBytes);
    if (!content) return fail("无法读取运行配置");
    // The mask keeps the rwx bits alone: 04755 is stored as 0755.
    return configFile{std::move(*content), static_cast<std::uint32_t>(status.permissions()) & 0777u};
}

Result<yaml::Document> parseConfig(std::string_view content) {
    if (content.size() > maxConfigBytes) return fail("配置文件过大");
    auto doc = yaml::parse(content);
    if (!doc) return fail("配置不是有效 YAML；未显示可能含密钥的解析详情");
    const auto& root = doc->root;
    if (!root || root->children.size() != 1 || root->children[0]->kind != yaml::Kind::mapping) {
        return fail("配置顶层必须是 YAML 映射");
    }
    const char* const kAmbiguous = "配置顶层含重复键或合并键，需要先由代理软件生成完整运行配置";
    // Keys and values lie flat in one list, keys at even positions: two entries make four
    // children, with keys at 0 and 2.
    const auto& top = root->children[0]->children;
    std::vector<std::string_view> keys;
    keys.reserve(top.size() / 2);
    for (std::size_t i = 0; i + 1 < top.size(); i += 2) {
        const auto& key = *top[i];
        // A merge key brings in entries that mappingValue would not see, since it compares only
        // the keys written in the mapping itself.
        if (key.kind != yaml::Kind::scalar || key.value == "<<") return fail(kAmbiguous);
        keys.push_back(key.value);
    }
    // Sorting puts equal keys side by side: secret, port, secret becomes port, secret, secret. The
    // views point into the tree, which stays unchanged meanwhile.
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return fail(kAmbiguous);
    return doc;
}

yaml::NodePtr mappingValue(const yaml::Node& mapping, std::string_view key) {
    const auto& items = mapping.children;
    // Nested mappings are not checked for duplicates by parseConfig; there the first match wins.
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (items[i]->kind == yaml::Kind::scalar && items[i]->value == key) return items[i + 1];
    }
    return nullptr;
}

yaml::NodePtr topValue(const yaml::Document& doc, std::string_view key) {
    if (!doc.root || doc.root->children.empty()) return nullptr;
    return mappingValue(*doc.root->children[0], key);
}

bool samePath(const std::string& a, const std::string& b) {
    // Purely textual: "a/./b/../c" becomes "a/c", and links are not followed. Trailing separators
    // go, except in a lone "/" or after a drive colon, as in "C:\".
    auto clean = [](const std::string& p) {
        std::string out = files::utf8FromPath(files::pathFromUtf8(p).lexically_normal());
        while (out.size() > 1 && (out.back() == '/' || out.back() == '\\') && out[out.size() - 2] != ':') out.pop_back();
        return out;
    };
    std::string ca = clean(a), cb = clean(b);
    return equalFoldASCII(ca, cb);
}

std::pair<Options, Result<void>> AutoOptions(Options options, const Discovery& discover) {
    if (options.ConfigPath.empty()) {
        auto found = discover();
        // With no candidate or several, the caller has to choose; nothing is guessed.
        if (found.ConfigPaths.size() != 1) {
            return {options, fail("未找到唯一运行配置，请在高级设置指定；缺少代理软件时先从官方下载入口安装")};
        }
        options.ConfigPath = found.ConfigPaths[0];
    }
    auto file = readConfig(options.ConfigPath);
    if (!file) return {options, fail(file.error())};
    auto doc = parseConfig(file->content);
    if (!doc) return {options, fail(doc.error())};

    if (options.Secret.empty()) {
        if (auto secret = topScalar(*doc, "secret")) options.Secret = secret->value;
    }
    if (options.ControllerURL.empty() && options.PipePath.empty()) {
        auto pipe = topScalar(*doc, "external-controller-pipe");
        auto tcp = topScalar(*doc, "external-controller");
        if (pipe && !pipe->value.empty()) options.PipePath = pipe->value;
        else if (tcp && !tcp->value.empty()) options.ControllerURL = "http://" + tcp->value;
        else if (auto found = discover(); found.PipePaths.size() == 1) options.PipePath = found.PipePaths[0];
    }
    if (auto checked = checkController(options); !checked) return {options, fail(checked.error())};
    return {options, {}};
}

}  // namespace vantor::desktop
