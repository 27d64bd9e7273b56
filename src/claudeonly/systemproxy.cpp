#include "claudeonly/systemproxy.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "platform/registry.hpp"

#include <map>

namespace vantor::claudeonly {

namespace {

// Keeps empty pieces and returns at least one element: "a;;b" gives "a", "" and "b". The views
// point into the storage behind s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

constexpr std::string_view internetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

Result<SystemProxy> readSystemProxy(platform::RegistryRoot root, const std::string& path) {
    auto key = platform::RegistryKey::open(root, path, false);
    if (!key) return fail("无法读取系统代理设置");
    SystemProxy sp;
    if (auto v = key->get("ProxyEnable");
        v && (v->type == platform::RegistryType::dword || v->type == platform::RegistryType::qword)) {
        sp.Enabled = v->number != 0;
    }
    auto text = [&](std::string_view name) {
        auto v = key->get(name);
        // Only plain and expandable strings count; anything else reads as empty.
        if (v && (v->type == platform::RegistryType::string || v->type == platform::RegistryType::expandString))
            return v->text;
        return std::string();
    };
    sp.Server = text("ProxyServer");
    sp.Override = text("ProxyOverride");
    sp.AutoConfigURL = text("AutoConfigURL");
    return sp;
}

}  // namespace

Result<SystemProxy> ReadSystemProxy() {
    return readSystemProxy(platform::RegistryRoot::currentUser, std::string(internetSettings));
}

Result<SystemProxy> ReadSystemProxyOf(std::string_view sid) {
    return readSystemProxy(platform::RegistryRoot::users, std::string(sid) + "\\" + std::string(internetSettings));
}

Result<Upstream> UpstreamFromSystem(const SystemProxy& sp) {
    // Tested before Enabled, so a PAC address is refused even when the fixed proxy is switched
    // off.
    if (!trimASCIISpace(sp.AutoConfigURL).empty()) {
        return fail(
            "系统代理正在使用 PAC 地址（例如代理软件的 PAC 模式），原型暂不支持与它合并；请改用代理软件的 TUN "
            "或普通系统代理模式");
    }
    std::string_view server = trimASCIISpace(sp.Server);
    if (!sp.Enabled || server.empty()) return Upstream{};

    std::string_view proxy = server;
    std::map<std::string, std::string> perProtocol;
    if (server.find('=') != std::string_view::npos) {
        for (auto part : split(server, ';')) {
            part = trimASCIISpace(part);
            auto eq = part.find('=');
            if (eq == std::string_view::npos) continue;
            perProtocol[lowerASCII(trimASCIISpace(part.substr(0, eq)))] = std::string(trimASCIISpace(part.substr(eq + 1)));
        }
        const std::string& https = perProtocol["https"];
        // https wins and http is the fallback. The view points into perProtocol, which is declared
        // outside this block so that it is still alive when the address is parsed.
        proxy = !https.empty() ? std::string_view(https) : std::string_view(perProtocol["http"]);
        if (proxy.empty()) return fail("系统代理只设置了 SOCKS 等协议，原型暂不支持；请在代理软件中使用 HTTP 或混合端口");
    }
    if (proxy.starts_with("http://")) proxy.remove_prefix(7);
    if (proxy.starts_with("https://")) proxy.remove_prefix(8);
    auto ap = ip::parseAddrPort(proxy);
    if (!ap || ap->port == 0) return fail("无法识别系统代理地址：" + sp.Server);

    Upstream up;
    up.Proxy = ap->toString();
    for (auto entry : split(sp.Override, ';')) {
        entry = trimASCIISpace(entry);
        if (!entry.empty()) up.Bypass.emplace_back(entry);
    }
    return up;
}

}  // namespace vantor::claudeonly
