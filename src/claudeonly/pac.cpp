/*
 * Generates a proxy auto-config script that sends the Claude hosts to the gateway and leaves other
 * hosts on the route they had. PAC checks the addresses, bypassRules turns the system proxy's
 * exceptions into rules, and both end up as JSON literals inside the script's text. The rule kinds
 * and the order of their fields are a contract between parseException, the list PAC writes and the
 * generated vantorBypass. The script tests Claude hosts first, so no exception can take them off
 * the gateway. An exception that cannot be read only adds a warning, while a bad gateway, host
 * list or upstream fails the whole call.
 */
#include "claudeonly/pac.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/json.hpp"
#include "claudeonly/domains.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace vantor::claudeonly {

namespace {

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port as the browser reads one in an exception: decimal digits, at most 65535.
std::optional<int> exceptionPort(std::string_view s) {
    // The length cap keeps the number far inside long long, so stoll cannot throw. Leading zeros
    // pass within it: 0080 gives 80. Prefix lengths are read through here too.
    if (!allDigits(s) || s.size() > 10) return std::nullopt;
    const long long v = std::stoll(std::string(s));
    if (v > 0xffff) return std::nullopt;
    return static_cast<int>(v);
}

// The browser's wildcard pattern (* any run, ? any one character) as an anchored regular
// expression over the lower-cased host.
std::string wildcardPattern(std::string_view s) {
    std::string out = "^";
    for (char c : s) {
        if (c == '*') {
            out += ".*";
        } else if (c == '?') {
            out += '.';
        } else {
            // Escaping keeps the entry's own punctuation literal: "*.example.com" becomes
            // "^.*\.example\.com$", whose dots match only dots.
            if (std::string_view("\\.+()|[]{}^$/").find(c) != std::string_view::npos) out += '\\';
            out += c;
        }
    }
    out += '$';
    return out;
}

// host[:port] as a URL authority splits it: the port follows the last colon outside
// brackets. nullopt for what the browser refuses (credentials, an empty host or port, a
// bracketed host that is not IPv6).
struct hostAndPort {
    std::string host;
    // -1 stands for no port given; the script then skips its port test.
    int port = -1;
};
std::optional<hostAndPort> splitAuthority(std::string_view raw) {
    if (raw.find('@') != std::string_view::npos) return std::nullopt;
    const auto close = raw.starts_with('[') ? raw.rfind(']') : std::string_view::npos;
    const auto colon = raw.rfind(':');
    std::string_view host = raw;
    int port = -1;
    // In "[::1]:80" the last colon lies past the bracket and splits off the port; in "[::1]" it
    // lies inside and belongs to the host. With an opening bracket that is never closed nothing is
    // split, and the bracket check below refuses the text.
    if (colon != std::string_view::npos && (close == std::string_view::npos ? !raw.starts_with('[') : colon > close)) {
        host = raw.substr(0, colon);
        auto p = exceptionPort(raw.substr(colon + 1));
        if (!p) return std::nullopt;
        port = *p;
    }
    if (host.empty()) return std::nullopt;
    if (host.starts_with('[')) {
        if (!host.ends_with(']')) return std::nullopt;
        host = host.substr(1, host.size() - 2);
        auto a = ip::Addr::parse(host);
        if (!a || !a->is6()) return std::nullopt;
    }
    return hostAndPort{std::string(host), port};
}

// One exception entry as the browser's bypass-rule parser reads it; nullopt for one it
// ignores.
std::optional<bypassRule> parseException(std::string_view raw) {
    // The two special tokens carry no host, so they are matched whole before any splitting. Their
    // place among the other rules still matters, since the script stops at the first rule that
    // decides.
    if (equalFoldASCII(raw, "<local>")) return bypassRule{"local", "", -1, "", 0};
    if (equalFoldASCII(raw, "<-loopback>")) return bypassRule{"implicit", "", -1, "", 0};
    std::string scheme;
    if (const auto at = raw.find("://"); at != std::string_view::npos) {
        scheme = std::string(raw.substr(0, at));
        raw.remove_prefix(at + 3);
        if (scheme.empty()) return std::nullopt;
    }
    if (raw.empty()) return std::nullopt;
    if (raw.find('/') != std::string_view::npos) {
        // A network in prefix notation. Its scheme is compared as written.
        const auto slash = raw.find('/');
        auto a = ip::Addr::parse(raw.substr(0, slash));
        auto bits = exceptionPort(raw.substr(slash + 1));
        if (!a || !bits || *bits > (a->is4() ? 32 : 128)) return std::nullopt;
        return bypassRule{"net", scheme, -1, a->toString(), *bits};
    }
    scheme = lowerASCII(scheme);
    // A failed split is not yet a refusal: what is not an address goes on to the name pattern
    // below, which does its own port split.
    if (auto hp = splitAuthority(raw)) {
        if (auto a = ip::Addr::parse(hp->host)) return bypassRule{"ip", scheme, hp->port, a->toString(), 0};
    }
    int port = -1;
    if (const auto colon = raw.rfind(':'); colon != std::string_view::npos) {
        auto p = exceptionPort(raw.substr(colon + 1));
        if (!p) return std::nullopt;
        port = *p;
        raw = raw.substr(0, colon);
    }
    std::string pattern = lowerASCII(raw);
    // A leading dot means any subdomain: ".example.com" is read as "*.example.com", which matches
    // a.example.com but not example.com itself.
    if (pattern.starts_with('.')) pattern.insert(0, "*");
    return bypassRule{"name", scheme, port, wildcardPattern(pattern), 0};
}

// One UTF-8 sequence at s[i]: its code point and length, or length 0 when invalid.
std::pair<std::uint32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length, and a stray continuation byte gives 0. For E4 B8 AD, n is 3
    // and the lead contributes 4; adding six bits from each following byte gives 0x138, then
    // U+4E2D.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The bound is tested before the validity check, so a sequence cut off by the end of the text
    // counts as invalid.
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
        // after it is still recognised. Byte ff becomes \xff.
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

// Rules keep the order of the entries and of the tokens within them, because vantorBypass decides
// by the first rule that applies.
bypassResult bypassRules(const std::vector<std::string>& entries) {
    bypassResult out;
    for (const auto& entry : entries) {
        // The browser splits the list at these too, not only at semicolons.
        std::string_view rest = entry;
        while (!rest.empty()) {
            const auto cut = rest.find_first_of(";, \t\n\r");
            const std::string_view token = rest.substr(0, cut);
            rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
            // Neighbouring separators, as in "a; b", leave an empty token, which is no exception
            // and deserves no warning.
            if (token.empty()) continue;
            if (auto rule = parseException(token)) {
                out.rules.push_back(std::move(*rule));
            } else {
                // The warning quotes the whole entry, not just the token; quoteText makes control
                // characters in it visible.
                out.warnings.push_back("忽略无法安全转换的代理例外：" + quoteText(entry));
            }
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

    // Other hosts keep exactly the route they had: the user's proxy alone (when it is down
    // they fail, as before), or direct.
    std::string route = "DIRECT";
    if (!upstream.empty()) {
        auto up = ip::parseAddrPort(upstream);
        if (!up || up->port == 0) return fail("其他流量的代理必须是 IP:端口");
        if (*up == *gw || (up->addr.isLoopback() && gw->addr.isLoopback() && up->port == gw->port)) {
            return fail("其他流量的代理不能指向 Vantor 网关本身");
        }
        route = "PROXY " + up->toString();
    }

    std::vector<std::string> exact, suffix;
    // A suffix host covers its subdomains as well as itself, an exact one only itself, so the
    // script gets two lists.
    for (const auto& h : *hosts) (h.Suffix ? suffix : exact).push_back(h.Name);
    bypassResult rules = bypassRules(bypass);

    // JSON encoding supplies the quotes and doubles the backslashes of the patterns, so that the
    // script's string literals give back the exact text.
    auto J = [](const auto& v) { return json::encode(v); };
    std::string list = "[";
    for (const bypassRule& r : rules.rules) {
        if (list.size() > 1) list += ",";
        list += "[" + J(r.Kind) + "," + J(r.Scheme) + "," + std::to_string(r.Port) + "," + J(r.Value) + "," +
                std::to_string(r.Bits) + "]";
    }
    list += "]";

    std::string s;
    // pacOpening has to leave a function body open with parameters url and host: the next lines
    // use both names, and the brace after the final return closes it.
    s += pacOpening;
    // named keeps a trailing dot for the exceptions, while h loses it, so "example.com." is still
    // found in the host lists as example.com.
    s += "  var h = String(host).toLowerCase(), named = h;\n";
    s += "  if (h.length > 0 && h.charAt(h.length - 1) == \".\") h = h.substring(0, h.length - 1);\n";
    // The gateway is the only choice in the answer, with no DIRECT after it, so Claude hosts are
    // not given a direct route when the gateway is down.
    s += "  if (vantorClaude(h)) return " + J("PROXY " + gw->toString()) + ";\n";
    s += "  if (vantorBypass(String(url), named)) return \"DIRECT\";\n";
    s += "  return " + J(route) + ";\n";
    s += "}\n";
    s += "function vantorEnds(h, s) { return h.length >= s.length && h.substring(h.length - s.length) == s; }\n";
    s += "function vantorClaude(h) {\n";
    s += "  var exact = " + J(exact) + ", suffix = " + J(suffix) + ", i;\n";
    s += "  for (i = 0; i < exact.length; i++) if (h == exact[i]) return true;\n";
    // The added dot keeps the match on a label boundary: for the suffix example.com, a.example.com
    // matches and notexample.com does not.
    s += "  for (i = 0; i < suffix.length; i++) if (h == suffix[i] || vantorEnds(h, \".\" + suffix[i])) return true;\n";
    s += "  return false;\n";
    s += "}\n";
    // The system proxy's exceptions as the browser applied them: in order, each
    // [kind, scheme, port, value, prefix bits], then the hosts it always sends direct.
    // Addresses are compared as numbers; no name is ever resolved.
    s += "function vantorBypass(url, h) {\n";
    s += "  var rules = " + list + ";\n";
    s += "  var at = url.indexOf(\"://\"), scheme = at < 0 ? \"\" : url.substring(0, at).toLowerCase();\n";
    // An IPv6 host is shown in brackets, as a URL writes it, so a wildcard such as "[fe80*" can
    // match it. Address rules use the parsed bytes in ip instead.
    s += "  var port = vantorPort(url, scheme), ip = vantorAddr(h), shown = h.indexOf(\":\") >= 0 ? \"[\" + h + \"]\" : h;\n";
    s += "  for (var i = 0; i < rules.length; i++) {\n";
    s += "    var r = rules[i];\n";
    // An IPv6 literal such as ::1 has no dot either, so the address test keeps it from passing as
    // a local name.
    s += "    if (r[0] == \"local\") { if (h.indexOf(\".\") < 0 && ip == null) return true; continue; }\n";
    // Returning false sends a loopback or link-local host to the proxy and ends the walk: rules
    // after this one no longer count for it, while an earlier match has already won.
    s += "    if (r[0] == \"implicit\") { if (vantorImplicit(h, ip)) return false; continue; }\n";
    s += "    if (r[1] != \"\" && r[1] != scheme) continue;\n";
    s += "    if (r[0] == \"net\") { if (ip != null && vantorPrefix(ip, vantorAddr(r[3]), r[4])) return true; continue; }\n";
    s += "    if (r[2] >= 0 && r[2] != port) continue;\n";
    s += "    if (r[0] == \"ip\") { var a = vantorAddr(r[3]); if (ip != null && ip.v6 == a.v6 && vantorPrefix(ip, a, a.v6 ? 128 : 32)) return true; continue; }\n";
    s += "    if (new RegExp(r[3]).test(shown)) return true;\n";
    s += "  }\n";
    s += "  return vantorImplicit(h, ip);\n";
    s += "}\n";
    s += "function vantorPort(url, scheme) {\n";
    s += "  var rest = url.substring(url.indexOf(\"://\") + 3), end = rest.search(/[\\/?#]/), colon;\n";
    // Without a scheme separator no port can be told, and -1 equals no port a rule can ask for.
    s += "  if (url.indexOf(\"://\") < 0) return -1;\n";
    s += "  if (end >= 0) rest = rest.substring(0, end);\n";
    s += "  rest = rest.substring(rest.lastIndexOf(\"@\") + 1);\n";
    s += "  colon = rest.lastIndexOf(\":\");\n";
    // For "[::1]" the last colon lies before the closing bracket, so it is not taken for a port
    // and the scheme's default applies. With neither colon nor bracket both positions are -1,
    // which also leads to the default.
    s += "  if (colon > rest.lastIndexOf(\"]\") && /^[0-9]+$/.test(rest.substring(colon + 1))) return parseInt(rest.substring(colon + 1), 10);\n";
    s += "  return scheme == \"http\" || scheme == \"ws\" ? 80 : scheme == \"https\" || scheme == \"wss\" ? 443 : scheme == \"ftp\" ? 21 : -1;\n";
    s += "}\n";
    // Loopback and link-local hosts, and names under localhost.
    s += "function vantorImplicit(h, ip) {\n";
    s += "  var t = h.length > 0 && h.charAt(h.length - 1) == \".\" ? h.substring(0, h.length - 1) : h;\n";
    s += "  if (t == \"localhost\" || vantorEnds(t, \".localhost\") || h == \"loopback\" || h == \"loopback.\") return true;\n";
    s += "  if (ip == null) return false;\n";
    s += "  if (ip.v6 && !vantorPrefix(ip, vantorAddr(\"::ffff:0.0.0.0\"), 96)) return vantorPrefix(ip, vantorAddr(\"::1\"), 128) || vantorPrefix(ip, vantorAddr(\"fe80::\"), 10);\n";
    s += "  return ip.b[12] == 127 || (ip.b[12] == 169 && ip.b[13] == 254);\n";
    s += "}\n";
    // An IPv4 or IPv6 literal as 16 bytes (IPv4 as ::ffff:a.b.c.d), or null.
    s += "function vantorAddr(h) {\n";
    s += "  var m = /^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})$/.exec(h), b = [0,0,0,0,0,0,0,0,0,0,255,255], i;\n";
    s += "  if (m) { for (i = 1; i <= 4; i++) { if (+m[i] > 255) return null; b.push(+m[i]); } return {v6: false, b: b}; }\n";
    s += "  if (h.indexOf(\":\") < 0 || !/^[0-9a-f:.]+$/.test(h)) return null;\n";
    s += "  var halves = h.split(\"::\"), head = vantorWords(halves[0]), tail = halves.length == 2 ? vantorWords(halves[1]) : [];\n";
    s += "  if (halves.length > 2 || head == null || tail == null) return null;\n";
    // Without "::" there must be eight groups; with it at most seven, as it stands for at least
    // one. For fe80::1, head is padded with zeros to seven words and the tail adds the eighth.
    s += "  if (halves.length == 1 ? head.length != 8 : head.length + tail.length > 7) return null;\n";
    s += "  while (head.length + tail.length < 8) head.push(0);\n";
    s += "  head = head.concat(tail);\n";
    s += "  for (b = [], i = 0; i < 8; i++) b.push(head[i] >> 8, head[i] & 255);\n";
    s += "  return {v6: true, b: b};\n";
    s += "}\n";
    s += "function vantorWords(s) {\n";
    // An empty half is valid, as on the left of "::1"; split would give one empty group, which the
    // test below refuses.
    s += "  if (s == \"\") return [];\n";
    s += "  var g = s.split(\":\"), out = [], i, v4;\n";
    s += "  for (i = 0; i < g.length; i++) {\n";
    s += "    if (i == g.length - 1 && g[i].indexOf(\".\") >= 0) {\n";
    s += "      v4 = vantorAddr(g[i]);\n";
    s += "      if (v4 == null || v4.v6) return null;\n";
    s += "      out.push(v4.b[12] * 256 + v4.b[13], v4.b[14] * 256 + v4.b[15]);\n";
    s += "    } else if (/^[0-9a-f]{1,4}$/.test(g[i])) {\n";
    s += "      out.push(parseInt(g[i], 16));\n";
    s += "    } else {\n";
    s += "      return null;\n";
    s += "    }\n";
    s += "  }\n";
    s += "  return out;\n";
    s += "}\n";
    // Whether a and p agree in the first bits (of an IPv4 prefix: of its 32).
    s += "function vantorPrefix(a, p, bits) {\n";
    // IPv4 bytes sit behind a 96-bit prefix, so a /8 compares 104 bits: the twelve fixed bytes and
    // the first of the address.
    s += "  if (!p.v6) bits += 96;\n";
    s += "  for (var i = 0; i < 16 && bits > 0; i++, bits -= 8) {\n";
    // The last byte may count in part: for fe80::/10 the first mask is 255 and the second, with 2
    // bits left, is 192. With 0 bits the loop never runs and every address agrees.
    s += "    var mask = bits >= 8 ? 255 : (255 << (8 - bits)) & 255;\n";
    s += "    if ((a.b[i] & mask) != (p.b[i] & mask)) return false;\n";
    s += "  }\n";
    s += "  return true;\n";
    s += "}\n";
    return pacResult{std::move(s), std::move(rules.warnings)};
}

}  // namespace vantor::claudeonly
