/*
 * Builds the text of one JavaScript PAC script from the gateway address, the Claude hosts, an
 * optional upstream proxy and the system's bypass entries. PAC checks the addresses and hosts
 * first, so a bad one fails before any text is written, then splits the hosts into exact and
 * suffix lists and has bypassRules turn the entries into anchored patterns. Entries that cannot be
 * converted come back as warnings, quoted by quoteText, and do not stop the script.
 */
#include "claudeonly/pac.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/json.hpp"
#include "claudeonly/domains.hpp"

#include <cstdint>

namespace vantor::claudeonly {

namespace {

void cutPrefix(std::string_view& s, std::string_view prefix) {
    if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
}

// ^[a-z0-9.*_\-\[\]:]+$
bool bypassCharacters(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '*' || c == '_' || c == '-' ||
                  c == '[' || c == ']' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Only the star stays a wildcard; other regular expression characters get a backslash, so
// "*.corp.cn" becomes "^.*\.corp\.cn$". The anchors matter because the script calls RegExp.test,
// which would otherwise accept a match in the middle of a host.
std::string toPattern(std::string_view s) {
    std::string out = "^";
    for (char c : s) {
        if (c == '*') {
            out += ".*";
            continue;
        }
        if (std::string_view("\\.+?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    out += '$';
    return out;
}

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when invalid.
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xc3 >> 5 is 6, so two bytes. A continuation
    // byte such as 0xa9 fits no case and yields 0.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size() || !validUTF8(s.substr(i, n))) return {0, 0};
    std::uint32_t r = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return {r, n};
}

// Characters that Go does not count as printable: controls, spaces other than U+0020,
// format characters and line or paragraph separators.
bool printable(std::uint32_t r) {
    if (r < 0x20 || (r >= 0x7f && r <= 0xa0) || r == 0xad) return false;
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x206f))
        return false;
    if (r == 0x3000 || r == 0xfeff || (r >= 0xfff9 && r <= 0xfffb) || r == 0xfffe || r == 0xffff) return false;
    if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
    return true;
}

void hexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
    static const char hex[] = "0123456789abcdef";
    out += '\\';
    out += kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xf];
}

}  // namespace

std::string quoteText(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        auto [r, n] = decodeRune(s, i);
        // An invalid byte is escaped alone and the scan moves on by one, so a valid sequence right
        // after it is still read whole.
        if (n == 0) {
            hexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        switch (r) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
            if (printable(r))
                out.append(s.substr(i, n));
            else if (r < 0x80)
                hexEscape(out, 'x', r, 2);
            else if (r < 0x10000)
                hexEscape(out, 'u', r, 4);
            else
                hexEscape(out, 'U', r, 8);
        }
        i += n;
    }
    out += '"';
    return out;
}

bypassResult bypassRules(const std::vector<std::string>& entries) {
    bypassResult out;
    for (const auto& entry : entries) {
        std::string lowered = lowerASCII(trimASCIISpace(entry));
        std::string_view s = lowered;
        if (s.empty()) continue;
        if (s == "<local>") {
            out.local = true;
            continue;
        }
        cutPrefix(s, "http://");
        cutPrefix(s, "https://");
        // A single colon is taken as the start of a port, which a PAC host does not carry:
        // "proxy.corp:8080" becomes "proxy.corp". Several colons, as in "fe80::1", or a leading
        // bracket leave the entry whole.
        if (s.find(':') != std::string_view::npos && s.find(':') == s.rfind(':') && !s.starts_with('[')) {
            s = s.substr(0, s.find(':'));
        }
        // The core serves only as a test. An entry of nothing but stars and dots leaves it empty
        // and is refused, since "*" would become "^.*$" and send every non-Claude host direct.
        std::string_view core = s;
        while (!core.empty() && (core.front() == '*' || core.front() == '.')) core.remove_prefix(1);
        while (!core.empty() && (core.back() == '*' || core.back() == '.')) core.remove_suffix(1);
        if (bypassCharacters(s) && !core.empty()) {
            out.patterns.push_back(toPattern(s));
        } else {
            out.warnings.push_back("忽略无法安全转换的代理例外：" + quoteText(entry));
        }
    }
    return out;
}

Result<pacResult> PAC(std::string_view gateway, bool includeShared, const std::vector<std::string>& extraDomains,
                      std::string_view upstream, const std::vector<std::string>& bypass) {
    auto gw = gatewayAddr(gateway);
    if (!gw) return fail(gw.error());
    auto hosts = Hosts(includeShared, extraDomains);
    if (!hosts) return fail(hosts.error());

    std::string route = "DIRECT";
    if (!upstream.empty()) {
        auto up = ip::parseAddrPort(upstream);
        if (!up || up->port == 0) return fail("其他流量的代理必须是 IP:端口");
        if (*up == *gw || (up->addr.isLoopback() && gw->addr.isLoopback() && up->port == gw->port)) {
            return fail("其他流量的代理不能指向 Vantor 网关本身");
        }
        route = "PROXY " + up->toString() + "; DIRECT";
    }

    std::vector<std::string> exact, suffix;
    for (const auto& h : *hosts) (h.Suffix ? suffix : exact).push_back(h.Name);
    bypassResult rules = bypassRules(bypass);

    // Values enter the script as JSON, which doubles as JavaScript string and array literals, so
    // the backslashes in patterns arrive intact.
    auto J = [](const auto& v) { return json::encode(v); };
    std::string s;
    s += pacOpening;
    s += "  var h = String(host).toLowerCase();\n";
    s += "  if (h.length > 0 && h.charAt(h.length - 1) == \".\") h = h.substring(0, h.length - 1);\n";
    // No DIRECT follows the gateway, so a Claude request fails when the gateway is down instead of
    // going out directly. This test must stay ahead of the bypass test, or an exception entry
    // could take a Claude host off the gateway.
    s += "  if (vantorClaude(h)) return " + J("PROXY " + gw->toString()) + ";\n";
    s += "  if (vantorBypass(h)) return \"DIRECT\";\n";
    s += "  return " + J(route) + ";\n";
    s += "}\n";
    s += "function vantorEnds(h, s) { return h.length >= s.length && h.substring(h.length - s.length) == s; }\n";
    s += "function vantorClaude(h) {\n";
    s += "  var exact = " + J(exact) + ", suffix = " + J(suffix) + ", i;\n";
    s += "  for (i = 0; i < exact.length; i++) if (h == exact[i]) return true;\n";
    // The added dot keeps the match on a label boundary: suffix "claude.ai" takes "api.claude.ai"
    // but not "notclaude.ai".
    s += "  for (i = 0; i < suffix.length; i++) if (h == suffix[i] || vantorEnds(h, \".\" + suffix[i])) return true;\n";
    s += "  return false;\n";
    s += "}\n";
    s += "function vantorBypass(h) {\n";
    s += "  if (h == \"localhost\" || vantorEnds(h, \".localhost\") || h == \"::1\" || h == \"[::1]\" || /^127\\./.test(h)) "
         "return true;\n";
    // IPv6 literals hold no dot either; the colon test keeps them from passing as plain names.
    if (rules.local) s += "  if (h.indexOf(\".\") < 0 && h.indexOf(\":\") < 0) return true;\n";
    s += "  var patterns = " + J(rules.patterns) + ", i;\n";
    s += "  for (i = 0; i < patterns.length; i++) if (new RegExp(patterns[i], \"i\").test(h)) return true;\n";
    s += "  return false;\n";
    s += "}\n";
    return pacResult{std::move(s), std::move(rules.warnings)};
}

}  // namespace vantor::claudeonly
