/*
 * Turns what the user typed into checked settings, and status data into the texts, colours and
 * table cells the window shows. A profile goes through readProfile, which has readEndpoint check
 * the exit and, if enabled, the relay, then checks the expected address, country and routing; the
 * first problem ends the reading and comes back with the field it belongs to. The display
 * functions work from the status they are passed. Nothing is remembered between calls, so spotting
 * a change takes both the old and the new value, as in exitChangeNotice and sameConnections.
 */
#include "studio/console.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/ip.hpp"
#include "base/json.hpp"
#include "guard/probe.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <tuple>

namespace vantor::studio {

const consoleLinks& links() {
    // Filled by position, so the order must follow the members of consoleLinks. The object is
    // built on first use and lives until the program ends, so callers may keep the reference.
    static const consoleLinks l{
        "IPRoyal",
        "https://iproyal.com/static-residential-proxies/",
        "https://iproyal.com/proxy-locations/",
        "https://support.claude.com/en/articles/8461763-where-can-i-access-claude",
        "https://support.claude.com/en/articles/8241253-safeguards-warnings-and-appeals",
    };
    return l;
}

namespace {

std::string trimmed(std::string_view s) { return std::string(trimASCIISpace(s)); }

// A decimal integer, all of the text and nothing else.
std::optional<int> decimal(std::string_view s) {
    int v = 0;
    // from_chars takes a minus sign but no plus sign or leading space, and reports overflow
    // through ec. "80a" stops at the a, so end falls short and the text is refused; "-5" does give
    // -5, which callers must range-check.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// The result is cut at 511 bytes. Arguments reach snprintf unchecked: each must match its
// conversion exactly, hence the c_str() and long long casts at the calls.
template <class... A>
std::string format(const char* fmt, A... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

}  // namespace

// ---- forms ----

namespace {

// The length is given because the third character is a NUL, at which a plain literal would end.
constexpr std::string_view kLineBreakers("\r\n\0", 3);

// A host name as a TLS server name must be: ASCII labels of letters, digits and inner hyphens.
bool serverNameValid(std::string_view name) {
    if (name.size() > 253) return false;
    for (;;) {
        const auto dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
        if (dot == std::string_view::npos) return true;
        name.remove_prefix(dot + 1);
    }
}

}  // namespace

// Reads one proxy, the exit or the relay, and stops at the first problem. Host, port and server
// name are trimmed; user name and password are kept as typed, since a space may belong to them. A
// listenerPort of 0 or less turns off the check against the local gateway's port.
formResult<gateway::Endpoint> readEndpoint(const endpointForm& form, bool relay, int listenerPort) {
    const std::string hop = relay ? "中继代理" : "最终出口";
    auto field = [relay](formField exitField) {
        // The checks below name exit fields throughout; for the relay each is moved on by 6.
        // formField must therefore keep the relay's fields in the same order as the exit's,
        // exactly six places later.
        return relay ? static_cast<formField>(static_cast<int>(exitField) + 6) : exitField;
    };
    auto problem = [&](formField f, std::string message) {
        return std::unexpected(formProblem{field(f), std::move(message)});
    };
    static const char* const types[] = {"socks5", "http", "https"};
    // The protocol is an index into types, so the range is tested before it is used: -1 or 3 ends
    // here, and 2 gives "https". The order of types must match the choices in the form.
    if (form.protocol < 0 || form.protocol > 2) return problem(formField::exitProtocol, "请选择" + hop + "的连接协议");
    gateway::Endpoint e;
    e.Type = types[form.protocol];
    e.Host = trimmed(form.host);
    if (e.Host.empty()) return problem(formField::exitHost, "请填写" + hop + "的代理 IP 地址");
    const auto addr = ip::Addr::parse(e.Host);
    if (!addr) return problem(formField::exitHost, hop + "的代理地址需为 IP 地址，当前不支持填写域名");
    if (addr->isUnspecified() || addr->isMulticast())
        return problem(formField::exitHost, hop + "的代理 IP 地址不能是 0.0.0.0、:: 或组播地址");
    const std::string_view portText = trimASCIISpace(form.port);
    if (portText.empty()) return problem(formField::exitPort, "请填写" + hop + "的端口");
    auto port = decimal(portText);
    if (!port || *port < 1 || *port > 65535) return problem(formField::exitPort, hop + "的端口需为 1–65535 的数字");
    if (listenerPort > 0 && addr->isLoopback() && *port == listenerPort)
        return problem(formField::exitPort, hop + "不能指向 Vantor 自己的本地网关端口 " + std::to_string(listenerPort));
    e.Port = *port;
    e.Username = form.user;
    e.Password = form.password;
    for (auto [text, f, name] : {std::tuple{&e.Username, formField::exitUser, "用户名"},
                                 std::tuple{&e.Password, formField::exitPassword, "密码"}}) {
        // SOCKS5 password authentication carries each length in one byte, hence 255. size() counts
        // bytes, not characters: 86 characters of three bytes each make 258 and are refused. The
        // limit holds for the HTTP types as well.
        if (text->size() > 255) return problem(f, hop + "的" + name + "不能超过 255 个字节");
        if (text->find_first_of(kLineBreakers) != std::string::npos) return problem(f, hop + "的" + name + "不能包含换行");
    }
    if (!e.Password.empty() && e.Username.empty()) return problem(formField::exitUser, hop + "填写了密码，请同时填写用户名");
    // An HTTP proxy may have a user name with an empty password; SOCKS5 may not. Both empty means
    // no authentication for either.
    if (e.Type == "socks5" && !e.Username.empty() && e.Password.empty())
        return problem(formField::exitPassword, hop + "的 SOCKS5 认证需要填写密码");
    // HTTP Basic authentication joins user name and password with a colon and splits at the first
    // one, so a colon in the name would move the split. The password may contain colons.
    if (e.Type != "socks5" && e.Username.find(':') != std::string::npos)
        return problem(formField::exitUser, hop + "的 HTTP 代理用户名不能包含冒号");
    e.ServerName = trimmed(form.serverName);
    // The name belongs to the TLS connection to the proxy, which just the https type has. Text
    // left over after switching the type is reported, not dropped.
    if (!e.ServerName.empty() && e.Type != "https")
        return problem(formField::exitServerName, hop + "只有 HTTPS CONNECT 才填写证书域名");
    if (!e.ServerName.empty() && !serverNameValid(e.ServerName))
        return problem(formField::exitServerName,
                       hop + "的 HTTPS 证书域名需为主机名，如 proxy.example.com（不含网址、端口或空格）");
    // The gateway's own check is the last word; the form's checks above cover it.
    if (auto ok = gateway::validateEndpoint(e); !ok) return problem(formField::exitHost, ok.error().message());
    return e;
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Runs one step past the end so that a last line without a line break is stored too; the size
    // test comes first, so text[i] is not read there.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r' || text[i] == '\n') {
            // Empty pieces are skipped, so "a\r\nb" gives "a" and "b" with nothing between them,
            // and blank lines vanish. Lines are not trimmed here.
            if (i > start) out.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Checks go in the order exit, relay, expected address, country, extra domains, whole profile, and
// the first problem is returned. With the relay switched off its fields are not looked at, so
// unfinished text in them does no harm.
formResult<app::connectionProfile> readProfile(const profileForm& form) {
    auto problem = [](formField f, std::string message) { return std::unexpected(formProblem{f, std::move(message)}); };
    app::connectionProfile p;
    auto exit = readEndpoint(form.exit, false, form.listenerPort);
    if (!exit) return std::unexpected(exit.error());
    p.Exit = std::move(*exit);
    if (form.relayEnabled) {
        auto relay = readEndpoint(form.relay, true, form.listenerPort);
        if (!relay) return std::unexpected(relay.error());
        p.Relay = std::move(*relay);
    }
    p.Expected.IP = trimmed(form.ip);
    if (p.Expected.IP.empty()) return problem(formField::expectedIP, "请填写预期公网 IP（出口服务商给出的出口 IP 地址）");
    // Tested before publicIP so that a domain name gets its own message instead of being called a
    // non-public address.
    if (!ip::Addr::parse(p.Expected.IP)) return problem(formField::expectedIP, "预期公网 IP 需为 IP 地址，不能填写域名");
    if (!guard::publicIP(p.Expected.IP))
        return problem(formField::expectedIP, "预期公网 IP 需为公网地址，不能是内网、本机或保留地址");
    p.Expected.Country = trimmed(form.country);
    // Changes ASCII letters alone and ignores the locale: "us" becomes "US" before validCountry
    // sees it.
    for (char& c : p.Expected.Country)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (p.Expected.Country.empty()) return problem(formField::country, "请填写出口所在的两位国家代码，如 US");
    if (!guard::validCountry(p.Expected.Country))
        return problem(formField::country, "国家代码需为两位英文字母，如 US、JP");
    // Assigned as a whole, so Routing has a value when its domains are checked next.
    p.Routing = app::routingPreferences{form.shared, form.dns, splitLines(form.extra)};
    // The domains' own check already speaks the user's language.
    if (auto ok = desktop::ValidateExtraDomains(p.Routing->ExtraDomains); !ok)
        return problem(formField::extraDomains, ok.error().message());
    // The backend's checks of a profile are the last word; the form's checks above cover them.
    if (auto ok = app::checkedProfile(p); !ok) return problem(formField::none, ok.error().message());
    return p;
}

claudeonly::Settings claudeOnlySettings(bool browser, bool code, bool shared, std::string_view extra) {
    claudeonly::Settings s;
    s.Browser = browser;
    s.ClaudeCode = code;
    s.IncludeShared = shared;
    s.ExtraDomains = splitLines(extra);
    return s;
}

// The paths and the address are trimmed, but the secret is passed on as it is, because a space
// could be part of it.
desktop::Options coreTarget(std::string_view configPath, std::string_view controller, std::string_view pipe,
                            const std::string& secret) {
    desktop::Options o;
    o.ConfigPath = trimmed(configPath);
    o.ControllerURL = trimmed(controller);
    o.PipePath = trimmed(pipe);
    o.Secret = secret;
    return o;
}

namespace {

// The two parts of an import response that go back into the form. fields() ties each JSON key to
// its member for json::decodeLenient.
struct importAnswer {
    guard::Expected Expected;
    std::optional<app::routingPreferences> Routing;
    template <class V>
    void fields(V& v) {
        v("expected", Expected);
        v("routing", Routing);
    }
};

}  // namespace

Result<importedForm> decodeImported(std::string_view response) {
    importAnswer a;
    if (auto ok = json::decodeLenient(response, a); !ok) return fail(ok.error());
    return importedForm{a.Expected.IP, a.Expected.Country, std::move(a.Routing)};
}

bool migrationPasswordLongEnough(std::string_view password) {
    // Counted by app::passwordCharacters, because size() would give bytes and let a shorter
    // password of multi-byte characters through.
    return app::passwordCharacters(password) >= minMigrationPassword;
}

Result<std::string> readImportFile(const std::string& path) {
    // One byte more than allowed may be read, so a file just over the limit shows by its size
    // below, while one of exactly maxImportFile bytes passes. An oversized file gets the same text
    // whichever of the two tests stops it.
    auto bytes = files::readFile(files::pathFromUtf8(path), maxImportFile + 1);
    if (!bytes) {
        // Only a file that could not be opened keeps the system's own text.
        if (bytes.error().isNotFound()) return fail(bytes.error());
        return fail("文件无法读取或超过大小限制");
    }
    if (bytes->size() > maxImportFile) {
        // The refused contents are wiped before the memory is released. After a success the bytes
        // belong to the caller.
        crypto::secureWipe(*bytes);
        return fail("文件无法读取或超过大小限制");
    }
    return bytes;
}

std::vector<int> firewallExtraPorts(bool relayEnabled, std::string_view host, std::string_view port) {
    if (!relayEnabled) return {};
    auto addr = ip::Addr::parse(trimASCIISpace(host));
    auto p = decimal(trimASCIISpace(port));
    if (!addr || !addr->isLoopback() || !p) return {};
    return {*p};
}

int portOf(std::string_view address) {
    // The last colon is used because an IPv6 address has colons of its own: "[::1]:8080" gives
    // 8080. Without a colon, or with something other than a number after it, the answer is 0,
    // meaning no port.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return 0;
    return decimal(address.substr(colon + 1)).value_or(0);
}

// ---- texts of a status snapshot ----

studioClaudeOnly claudeOnlyView(const claudeonly::ModeStatus& s) { return {s.Active, s.Browser, s.ClaudeCode, s.Hosts}; }

studioState stateOf(const statusSnapshot& s) {
    return deriveStudioState(s.Guard, s.Desktop, claudeOnlyView(s.ClaudeOnly), s.Deployment);
}

std::string exitLine(const guard::Status& g) {
    if (!g.LastCheck) return "尚未核验";
    const guard::Check& c = *g.LastCheck;
    std::string line = c.Matched || !c.IP.empty()
                           ? format("%s / %s · %lld ms", c.IP.c_str(), c.Country.c_str(), static_cast<long long>(c.LatencyMS))
                           : std::string("未通过");
    if (!c.Matched && !c.Cause.empty()) line += "（原因：" + c.Cause + "）";
    return line;
}

namespace {

// "2027-01-04 18:30:05 UTC"
std::string sightingTime(Time t) {
    // The first 19 characters, such as 2027-01-04T18:30:05, leave out a fraction and the zone; the
    // T at index 10 then becomes a space. The length test covers a shorter text.
    std::string text = formatRFC3339(t).substr(0, 19);
    if (text.size() > 10) text[10] = ' ';
    return text + " UTC";
}

}  // namespace

// Compares the two latest sightings and returns an empty text when there is nothing to announce.
// If before ends with A and now with A, B, the change is reported; once before also ends with B it
// is not repeated. An empty earlier history does not suppress the notice.
std::string exitChangeNotice(const guard::Status& before, const guard::Status& now) {
    const auto& h = now.History;
    if (h.size() < 2) return {};
    if (!before.History.empty() && before.History.back() == h.back()) return {};
    const auto& last = h.back();
    const auto& previous = h[h.size() - 2];
    // The address alone decides; a different country for the same address gives no notice.
    if (last.IP == previous.IP) return {};
    return "出口 IP 与上次不同：" + previous.IP + " / " + previous.Country + " → " + last.IP + " / " + last.Country;
}

// The exit part is built first and opens all three forms of the text: core check failed, core not
// yet checked, or the full core status with its warnings.
std::string detailsText(const guard::Status& g, const desktop::Status& d, const app::deploymentState& dep) {
    std::string exit = exitLine(g);
    // The other family on a line of its own, also when the exit has none.
    if (g.LastCheck && g.LastCheck->OtherFamily) {
        const guard::familyCheck& o = *g.LastCheck->OtherFamily;
        exit += "\r\n" + o.Family + " 出口：" +
                (o.IP.empty() ? "出口没有 " + o.Family + "（" + o.Note + "）" : o.IP + " / " + o.Country);
    }
    if (!g.History.empty()) {
        exit += "\r\n最近 " + std::to_string(g.History.size()) + " 次核验所见出口（最新在前）：";
        // The history is stored oldest first, so it is walked backwards to put the latest on top.
        for (auto it = g.History.rbegin(); it != g.History.rend(); ++it)
            exit += "\r\n  " + sightingTime(it->At) + "  " + it->IP + " / " + it->Country;
    }
    // Just these two steps count as a failed core check. A deployment that failed later, for
    // instance at "verify", falls through to the texts below.
    const bool coreFailed = dep.State == "failed" && (dep.Step == "environment" || dep.Step == "inspect");
    // Used while there is no core result. Once CheckedAt is set, the full status is shown even if
    // a later deployment failed.
    if (d.CheckedAt.isZero() && coreFailed) return "实际出口：" + exit + "\r\n本机内核核对未通过：" + dep.Message;
    if (d.CheckedAt.isZero())
        return "实际出口：" + exit + "\r\n尚未检查本机内核。部署时会自动核验 TUN、规则模式与配置。";
    std::string text = "实际出口：" + exit + "\r\nTUN " + (d.TUNEnabled ? "已开启" : "未开启") + "  ·  内核模式 " +
                       (d.CoreMode.empty() ? "—" : d.CoreMode) +
                       "  ·  已添加规则 " + std::to_string(d.RulesAdded) + " 条  ·  所选域名 DNS " +
                       (d.DNSProtected ? "已限定" : "未限定") + "\r\n" + d.Message;
    if (!d.Warnings.empty()) text += "\r\n" + joined(d.Warnings, "\r\n");
    return text;
}

trayState trayStateOf(const guard::Status& g, const app::deploymentState& d) {
    // The order sets the priority. A running deployment shows as checking even while clients are
    // allowed, but an exit check that leaves clients allowed still shows as allowed.
    if (d.State == "running") return trayState::checking;
    if (g.ClientsAllowed) return trayState::allowed;
    if (g.State == "checking") return trayState::checking;
    return g.Configured ? trayState::locked : trayState::unconfigured;
}

const char* trayStateLabel(trayState s) {
    switch (s) {
    case trayState::allowed: return "已放行";
    case trayState::checking: return "正在核验";
    case trayState::locked: return "已锁定";
    default: return "未配置";
    }
}

std::string trayTip(trayState s) {
    const char* meaning = "";
    switch (s) {
    case trayState::allowed: meaning = "Claude 的连接经固定出口"; break;
    case trayState::checking: meaning = "正在核对出口，通道暂时锁定"; break;
    case trayState::locked: meaning = "通道已锁定，Claude 的连接暂停"; break;
    default: meaning = "尚未填写出口配置"; break;
    }
    return std::string("Vantor · ") + trayStateLabel(s) + "\n" + meaning;
}

std::string sideStatusName(const studioState& s) { return "当前状态：" + s.Title + "，" + s.Note; }

// The route selects the advice; failedStep matters for the two deploy routes alone. An unknown
// route or step gives an empty text, so a new step needs its own line here.
std::string nextStep(std::string_view route, std::string_view failedStep) {
    const bool deploy = route == "api/deploy" || route == "api/claudeonly/deploy";
    if (deploy) {
        if (failedStep == "preflight") return "下一步：先点击“恢复原有分流”，再重新部署。";
        if (failedStep == "profile") return "下一步：核对“连接配置”页的出口与中继，再重新部署。";
        // Both deployments share these step names, but the remedy differs: one depends on the
        // core's settings, the other on the system proxy and browser policies.
        if (failedStep == "environment" || failedStep == "inspect")
            return route == "api/deploy" ? "下一步：在“高级设置”核对内核配置与控制接口，确认 TUN 与规则模式已开启，再重新部署。"
                                         : "下一步：核对系统代理与浏览器策略，再重新部署。";
        if (failedStep == "verify") return "下一步：核对出口与中继后，再点击“一键部署”。";
        if (failedStep == "apply" || failedStep == "reconnect") return "下一步：在“运行监测”页查看详情，按需恢复原有分流后重试。";
        return {};
    }
    if (route == "api/test") return "下一步：核对出口与中继后，再点击“重新核验出口”。";
    if (route == "api/config") return "下一步：核对“连接配置”页的出口与中继后重试。";
    if (route == "api/profile/import") return "下一步：核对配置包密码与文件后重试。";
    if (route == "api/desktop/restore" || route == "api/claudeonly/restore")
        return "下一步：稍后重试；仍不成功时，把“帮助中心”所列的运行记录发给支持。";
    return {};
}

std::string withExitCause(const std::string& message, const guard::Status& g) {
    // The message stays unchanged unless the last check failed and named a cause, which is then
    // added in the same wording as in exitLine.
    if (!g.LastCheck || g.LastCheck->Matched || g.LastCheck->Cause.empty()) return message;
    return message + "（原因：" + g.LastCheck->Cause + "）";
}

// Compares position by position, so the same connections in another order count as changed. The
// members tested are the ones connCell displays; a new column needs its member added here, or its
// changes go unnoticed.
bool sameConnections(const std::vector<desktop::Connection>& a, const std::vector<desktop::Connection>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto &x = a[i], &y = b[i];
        if (x.Domain != y.Domain || x.Process != y.Process || x.Network != y.Network ||
            x.Classification != y.Classification || x.Managed != y.Managed || joined(x.Chains, "|") != joined(y.Chains, "|"))
            return false;
    }
    return true;
}

std::string connCountText(const std::vector<desktop::Connection>& conns) {
    const auto managed = std::count_if(conns.begin(), conns.end(), [](const auto& c) { return c.Managed; });
    // count_if returns a signed type of platform-dependent width, hence the cast to match %lld;
    // size() matches %zu.
    return format("%zu 条 · %lld 已接入", conns.size(), static_cast<long long>(managed));
}

claudeOnlyLines claudeOnlyText(const claudeonly::ModeStatus& s, bool clientsAllowed) {
    claudeOnlyLines l;
    if (!s.Active) {
        l.state = {"未启用", palette::muted};
        l.upstream = l.hosts = "—";
        return l;
    }
    // A locked channel takes the place of the list of covered clients, while upstream and host
    // count are still filled in. With both clients on, the other branch gives "已启用 · 浏览器 + Claude
    // Code".
    if (!clientsAllowed) {
        l.state = {"已启用 · 通道锁定", palette::amber};
    } else {
        std::vector<std::string> on;
        if (s.Browser) on.emplace_back("浏览器");
        if (s.ClaudeCode) on.emplace_back("Claude Code");
        l.state = {"已启用 · " + joined(on, " + "), palette::green};
    }
    // An empty upstream means connections go out directly.
    l.upstream = s.Upstream.empty() ? "直连" : s.Upstream;
    l.hosts = std::to_string(s.Hosts) + " 个";
    return l;
}

std::string warningsText(const std::vector<std::string>& warnings) { return joined(warnings, " "); }

std::vector<claudeonly::Conn> reportRows(const claudeonly::Report& r) {
    // Direct connections, and verdicts not known here, rank 0 and come first, then local, then
    // gateway. The sort is stable and works on a copy: gateway, direct, local becomes direct,
    // local, gateway, with the report's order kept inside each group.
    auto rank = [](const std::string& v) { return v == "local" ? 1 : v == "gateway" ? 2 : 0; };
    std::vector<claudeonly::Conn> rows = r.Conns;
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return rank(a.Verdict) < rank(b.Verdict); });
    return rows;
}

std::string reportCountText(const claudeonly::Report& r) {
    return format("经网关 %lld · 本机 %lld · 未经网关 %lld", static_cast<long long>(r.Gateway),
                  static_cast<long long>(r.Local), static_cast<long long>(r.Direct));
}

colouredText desktopClientLine(const claudeonly::Report& r) {
    colouredText line{"未运行", palette::muted};
    for (const auto& p : r.Processes) {
        if (p.Role != "desktop") continue;
        // Proxied has no value when the start arguments could not be read. That sets a provisional
        // amber line and the search goes on: an unreadable process followed by a proxied one ends
        // green.
        if (!p.Proxied) {
            line = {"正在运行 · 未能读取启动参数", palette::amber};
            continue;
        }
        // The first desktop process with a known answer decides the line; later ones are not
        // looked at.
        if (*p.Proxied) return {"正在运行 · 经网关启动", palette::green};
        return {"正在运行 · 未经网关启动，请完全退出后从这里启动", palette::red};
    }
    return line;
}

// ---- tables ----

std::string roleLabel(std::string_view role) {
    if (role == "desktop") return "桌面客户端";
    if (role == "code") return "Claude Code";
    if (role == "child") return "子进程";
    return {};
}

std::string verdictLabel(std::string_view verdict) {
    if (verdict == "gateway") return "经网关";
    if (verdict == "local") return "本机其他端口";
    if (verdict == "direct") return "未经网关";
    return {};
}

// A column's position is the number that the cell and colour functions switch on; the state
// column, for example, is 4 in connCell and connCellColour. Moving a column means changing those
// too, and the same holds for the two tables below.
const std::array<tableColumn, 6> connColumns{{
    {"域名 / 目标", 210}, {"进程", 120}, {"协议", 56}, {"分类", 84}, {"状态", 64}, {"实际代理链", 160}}};
const std::array<tableColumn, 4> catalogColumns{{{"域名", 230}, {"类型", 84}, {"匹配", 76}, {"用途", 200}}};
const std::array<tableColumn, 5> claudeConnColumns{{
    {"进程", 170}, {"来源", 96}, {"远端地址", 190}, {"状态", 104}, {"判定", 100}}};

std::string connCell(const desktop::Connection& c, int column) {
    switch (column) {
    case 0: return c.Domain;
    case 1: return c.Process;
    case 2: return c.Network;
    case 3: return c.Classification;
    case 4: return c.Managed ? "已接入" : "未接入";
    case 5: return joined(c.Chains, " → ");
    default: return {};
    }
}

std::optional<Colour> connCellColour(const desktop::Connection& c, int column) {
    // No value means the function sets no colour of its own for the cell; the state column is the
    // one it colours.
    if (column != 4) return std::nullopt;
    return c.Managed ? palette::green : palette::faint;
}

std::string catalogCell(const desktop::Domain& d, int column) {
    switch (column) {
    case 0: return d.Name;
    case 1: return d.Shared ? "可选共享" : "专属域名";
    case 2: return d.Suffix ? "含子域名" : "精确";
    case 3: return d.Purpose;
    default: return {};
    }
}

std::optional<Colour> catalogCellColour(const desktop::Domain& d, int column) {
    // Colours the type cell of optional shared domains, so they stand out from the dedicated ones.
    if (column != 1 || !d.Shared) return std::nullopt;
    return palette::amber;
}

std::string claudeConnCell(const claudeonly::Conn& c, int column) {
    switch (column) {
    // The process id keeps several processes of the same name apart.
    case 0: return c.Process + " · " + std::to_string(c.PID);
    case 1: return roleLabel(c.Role);
    case 2: return c.Remote;
    case 3: return c.State;
    case 4: return verdictLabel(c.Verdict);
    default: return {};
    }
}

std::optional<Colour> claudeConnCellColour(const claudeonly::Conn& c, int column) {
    if (column != 4) return std::nullopt;
    if (c.Verdict == "direct") return palette::red;
    if (c.Verdict == "gateway") return palette::green;
    // Covers "local" and also verdicts for which verdictLabel returns an empty text.
    return palette::faint;
}

// ---- pages ----

const std::array<pageInfo, 8> pageTable{{
    {"连接配置", "设置固定出口与可选中继，核对后一键部署。", "route"},
    {"运行监测", "核对实际出口与连接，查看当前分流路径。", "pulse"},
    {"规则与 DNS", "选择需要覆盖的域名及其 DNS 策略。", "rules"},
    {"配置迁移", "加密保存代理配置，在其他电脑继续使用。", "transfer"},
    {"软件中心", "获取所需组件，沿用已有浏览器与客户端。", "download"},
    {"高级设置", "本机内核与控制接口（留空自动识别），启动与托盘。", "sliders"},
    {"帮助中心", "上手步骤、状态含义与常见问题。随时按 F1 打开。", "help"},
    {"Claude 专用", "不经 Clash，只让 Claude 走固定出口。", "chat"},
}};

// The numbers are positions in pageTable: connection settings, monitoring and the Claude-only
// page. Reordering that table means changing them here.
bool overviewShown(int page) { return page == 0 || page == 1 || page == 7; }

}  // namespace vantor::studio
