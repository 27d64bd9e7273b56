#include "desktop/rules.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"

#include <array>
#include <utility>

using namespace std::string_view_literals;

namespace vantor::desktop {

namespace {

// Keyword -> the type name the core prints for it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 33> ruleTypes{{
    {"DOMAIN", "Domain"},
    {"DOMAIN-SUFFIX", "DomainSuffix"},
    {"DOMAIN-KEYWORD", "DomainKeyword"},
    {"DOMAIN-REGEX", "DomainRegex"},
    {"IP-CIDR", "IPCIDR"},
    {"IP-CIDR6", "IPCIDR"},
    {"IP-SUFFIX", "IPSuffix"},
    {"IP-ASN", "IPASN"},
    {"SRC-IP-CIDR", "SrcIPCIDR"},
    {"SRC-IP-SUFFIX", "SrcIPSuffix"},
    {"SRC-IP-ASN", "SrcIPASN"},
    {"GEOIP", "GeoIP"},
    {"GEOSITE", "GeoSite"},
    {"SRC-GEOIP", "SrcGeoIP"},
    {"SRC-GEOSITE", "SrcGeoSite"},
    {"DST-PORT", "DstPort"},
    {"SRC-PORT", "SrcPort"},
    {"IN-PORT", "InPort"},
    {"IN-TYPE", "InType"},
    {"IN-USER", "InUser"},
    {"IN-NAME", "InName"},
    {"PROCESS-NAME", "ProcessName"},
    {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
    {"PROCESS-PATH", "ProcessPath"},
    {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
    {"UID", "Uid"},
    {"NETWORK", "Network"},
    {"DSCP", "DSCP"},
    {"RULE-SET", "RuleSet"},
    {"MATCH", "Match"},
    {"AND", "AND"},
    {"OR", "OR"},
    {"NOT", "NOT"},
}};

// Logical matchers nest; real files use two or three levels. The bound keeps a hostile
// file from exhausting the stack.
constexpr int maxLogicDepth = 64;

// The Unicode white space the core's trimming removes besides ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> unicodeSpaces{
    "\u0085"sv, "\u00a0"sv, "\u1680"sv, "\u2000"sv, "\u2001"sv, "\u2002"sv, "\u2003"sv,
    "\u2004"sv, "\u2005"sv, "\u2006"sv, "\u2007"sv, "\u2008"sv, "\u2009"sv, "\u200a"sv,
    "\u2028"sv, "\u2029"sv, "\u202f"sv, "\u205f"sv, "\u3000"sv,
};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the white space character that text starts (front) or ends (!front) with; 0 if none.
std::size_t spaceAt(std::string_view text, bool front) {
    if (text.empty()) return 0;
    if (asciiSpace(front ? text.front() : text.back())) return 1;
    auto check = [&](std::string_view sp) { return front ? text.starts_with(sp) : text.ends_with(sp); };
    for (auto sp : unicodeSpaces)
        if (check(sp)) return sp.size();
    return 0;
}

// Upper case as the core upper-cases keywords. Besides ASCII only two characters become
// ASCII letters ("ı" -> "I", "ſ" -> "S"); anything else non-ASCII stays and cannot name
// a known keyword anyway.
std::string upperKeyword(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') {
            out += static_cast<char>(c - 'a' + 'A');
        } else if (s.substr(i, 2) == "\u0131"sv) {
            out += 'I';
            ++i;
        } else if (s.substr(i, 2) == "\u017f"sv) {
            out += 'S';
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// "address/length" as the core prints a prefix: the address in its shortest standard
// form (an IPv4-mapped IPv6 address keeps its "::ffff:a.b.c.d" form), host bits kept.
bool canonicalPrefix(std::string_view text, std::string& out) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return false;
    auto addr = ip::Addr::parse(text.substr(0, slash));
    if (!addr) return false;
    std::string_view bits = text.substr(slash + 1);
    // Decimal only: no sign, no leading zero, no more digits than the range needs.
    if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
    int n = 0;
    for (char c : bits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    if (n > (addr->is4() ? 32 : 128)) return false;
    out = addr->toString();
    out += '/';
    out += std::to_string(n);
    return true;
}

bool parenthesised(std::string_view s) { return s.size() >= 2 && s.front() == '(' && s.back() == ')'; }

Result<ruleMatcher> matcherAt(std::string_view text, int depth);

Result<std::string> logicPayload(std::string_view keyword, std::string_view arg, int depth) {
    if (!parenthesised(arg) || depth >= maxLogicDepth) return fail("无效逻辑规则");
    auto subs = splitTop(arg.substr(1, arg.size() - 2));
    if (!subs) return fail("无效子规则");
    std::vector<std::string> rewritten;
    rewritten.reserve(subs->size());
    for (const auto& sub : *subs) {
        if (!parenthesised(sub)) return fail("无效子规则括号");
        auto m = matcherAt(std::string_view(sub).substr(1, sub.size() - 2), depth + 1);
        if (!m) return fail(m.error());
        rewritten.push_back("(" + m->Type + "," + m->Payload + ")");
    }
    if (keyword == "NOT") {
        if (rewritten.size() != 1) return fail("无效 NOT");
        return "!" + rewritten[0];
    }
    std::string_view sep = keyword == "AND" ? " && "sv : " || "sv;
    std::string out = "(";
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
        if (i) out += sep;
        out += rewritten[i];
    }
    out += ')';
    return out;
}

Result<ruleMatcher> matcherAt(std::string_view text, int depth) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return fail("无效匹配器");
    std::string keyword = upperKeyword(trimRuleSpace(text.substr(0, comma)));
    std::string_view arg = trimRuleSpace(text.substr(comma + 1));
    std::string_view type = ruleTypeName(keyword);
    if (type.empty()) return fail("未支持的匹配器");

    ruleMatcher m{std::string(type), {}};
    if (keyword == "AND" || keyword == "OR" || keyword == "NOT") {
        auto payload = logicPayload(keyword, arg, depth);
        if (!payload) return fail(payload.error());
        m.Payload = std::move(*payload);
    } else if (keyword == "DOMAIN" || keyword == "DOMAIN-SUFFIX" || keyword == "DOMAIN-KEYWORD" ||
               keyword == "GEOIP" || keyword == "GEOSITE" || keyword == "SRC-GEOIP" || keyword == "SRC-GEOSITE" ||
               keyword == "NETWORK") {
        m.Payload = lowerASCII(arg);
    } else if (keyword == "IP-CIDR" || keyword == "IP-CIDR6" || keyword == "SRC-IP-CIDR") {
        if (!canonicalPrefix(arg, m.Payload)) return fail("无效 IP 网段");
    } else {
        m.Payload = std::string(arg);
    }
    return m;
}

}  // namespace

std::string_view trimRuleSpace(std::string_view text) {
    while (std::size_t n = spaceAt(text, true)) text.remove_prefix(n);
    while (std::size_t n = spaceAt(text, false)) text.remove_suffix(n);
    return text;
}

bool sameRules(const std::optional<std::vector<apiRule>>& reported, const std::vector<apiRule>& file) {
    return reported && *reported == file;
}

std::string_view ruleTypeName(std::string_view keyword) {
    for (const auto& [k, type] : ruleTypes)
        if (k == keyword) return type;
    return {};
}

Result<std::vector<std::string>> splitTop(std::string_view text) {
    // Byte by byte: every character that matters here is ASCII, and no byte of a
    // multi-byte UTF-8 sequence is, so this splits exactly as a walk over characters.
    // An escaped multi-byte character leaves its continuation bytes, which are inert.
    std::vector<std::string> parts;
    int parens = 0, brackets = 0;
    bool escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (c == '[') {
            ++brackets;
        } else if (c == ']') {
            if (brackets > 0) --brackets;
        }
        if (brackets != 0) continue;
        if (c == '(') {
            ++parens;
        } else if (c == ')') {
            if (--parens < 0) return fail("规则括号不匹配");
        } else if (c == ',' && parens == 0) {
            parts.emplace_back(trimRuleSpace(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    if (parens != 0 || brackets != 0) return fail("规则括号不匹配");
    parts.emplace_back(trimRuleSpace(text.substr(start)));
    return parts;
}

Result<apiRule> normalizeRule(std::string_view text) {
    auto parts = splitTop(text);
    if (!parts || parts->size() < 2) return fail("无效规则");
    const auto& p = *parts;
    if (upperKeyword(p[0]) == "MATCH") {
        if (p.size() != 2) return fail("无效 MATCH");
        return apiRule{"Match", "", p[1]};
    }
    if (p.size() == 2) return fail("规则缺少目标");
    auto m = normalizeMatcher(p[0] + "," + p[1]);
    if (!m) return fail(m.error());
    return apiRule{std::move(m->Type), std::move(m->Payload), p[2]};
}

Result<ruleMatcher> normalizeMatcher(std::string_view text) { return matcherAt(text, 0); }

}  // namespace vantor::desktop
