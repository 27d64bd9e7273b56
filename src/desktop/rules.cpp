#include "desktop/rules.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "desktop/casefold.hpp"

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

bool isLogic(std::string_view keyword) { return keyword == "AND" || keyword == "OR" || keyword == "NOT"; }

// Kinds whose last field is the target, everything between the keyword and it being the
// payload (commas kept): the core parses these without options.
bool targetIsLast(std::string_view keyword) {
    return isLogic(keyword) || keyword == "SUB-RULE" || keyword == "DOMAIN-REGEX" || keyword == "PROCESS-NAME-REGEX" ||
           keyword == "PROCESS-PATH-REGEX";
}

// The core's own split of a rule line: at every comma, each piece trimmed.
std::vector<std::string_view> splitAll(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        out.push_back(trimRuleSpace(text.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

Result<ruleMatcher> matcherFor(std::string_view keyword, std::string_view arg, int depth, domainForm form);

Result<std::string> logicPayload(std::string_view keyword, std::string_view arg, int depth, domainForm form) {
    if (!parenthesised(arg) || depth >= maxLogicDepth) return fail("无效逻辑规则");
    auto subs = splitTop(arg.substr(1, arg.size() - 2));
    if (!subs) return fail("无效子规则");
    std::vector<std::string> rewritten;
    rewritten.reserve(subs->size());
    for (const auto& sub : *subs) {
        if (!parenthesised(sub)) return fail("无效子规则括号");
        std::string_view inner = std::string_view(sub).substr(1, sub.size() - 2);
        auto comma = inner.find(',');
        if (comma == std::string_view::npos) return fail("无效匹配器");
        std::string childKeyword = upperKeyword(trimRuleSpace(inner.substr(0, comma)));
        std::string_view childArg = inner.substr(comma + 1);
        // Cores of different ages split and trim a child's argument differently; only
        // an argument on which they all agree is predictable.
        if (!isLogic(childKeyword) && (childArg.find(',') != std::string_view::npos || trimRuleSpace(childArg) != childArg))
            return fail("无效子规则");
        if (childKeyword == "MATCH") return fail("未支持的匹配器");
        auto m = matcherFor(childKeyword, trimRuleSpace(childArg), depth + 1, form);
        if (!m) return fail(m.error());
        rewritten.push_back("(" + m->Type + "," + m->Payload + ")");
    }
    if (keyword == "NOT") {
        if (rewritten.size() != 1) return fail("无效 NOT");
        return "(!" + rewritten[0] + ")";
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

std::string upperASCIIOnly(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

Result<ruleMatcher> matcherFor(std::string_view keyword, std::string_view arg, int depth, domainForm form) {
    std::string_view type = ruleTypeName(keyword);
    if (type.empty()) return fail("未支持的匹配器");

    ruleMatcher m{std::string(type), {}};
    if (isLogic(keyword)) {
        auto payload = logicPayload(keyword, arg, depth, form);
        if (!payload) return fail(payload.error());
        m.Payload = std::move(*payload);
    } else if (keyword == "DOMAIN" || keyword == "DOMAIN-SUFFIX" || keyword == "DOMAIN-KEYWORD") {
        auto lower = lowerUnicode(arg);
        if (!lower) return fail("无法确定内核的域名写法");
        if (form == domainForm::punycode) lower = punycodeLabels(*lower);
        if (!lower) return fail("无法确定内核的域名写法");
        m.Payload = std::move(*lower);
    } else if (keyword == "GEOIP" || keyword == "SRC-GEOIP") {
        auto lower = lowerUnicode(arg);
        if (!lower) return fail("无法确定内核的地区写法");
        m.Payload = std::move(*lower);
    } else if (keyword == "NETWORK") {
        std::string upper = upperKeyword(arg);
        if (upper != "TCP" && upper != "UDP") return fail("未支持的网络类型");
        m.Payload = lowerASCII(upper);
    } else if (keyword == "IN-TYPE") {
        for (char c : arg)
            if (static_cast<unsigned char>(c) >= 0x80) return fail("未支持的入站类型");
        m.Payload = upperASCIIOnly(arg);
    } else if (keyword == "IP-CIDR" || keyword == "IP-CIDR6" || keyword == "SRC-IP-CIDR") {
        if (!canonicalPrefix(arg, m.Payload)) return fail("无效 IP 网段");
    } else {
        // GEOSITE, regular expressions, process names, ports and rule-set names keep their case.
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

Result<apiRule> normalizeRule(std::string_view text, domainForm form) {
    auto parts = splitTop(text);
    if (!parts || parts->size() < 2) return fail("无效规则");
    const auto& p = *parts;
    std::string keyword = upperKeyword(p[0]);
    if (keyword == "MATCH") {
        if (p.size() != 2) return fail("无效 MATCH");
        return apiRule{"Match", "", p[1]};
    }
    if (p.size() == 2) return fail("规则缺少目标");
    auto pieces = splitAll(text);
    if (targetIsLast(keyword)) {
        if (pieces.size() < 3) return fail("规则缺少目标");
        std::string payload;
        for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
            if (i > 1) payload += ',';
            payload += pieces[i];
        }
        std::string proxy(pieces.back());
        if (keyword == "SUB-RULE") return apiRule{"SubRules", std::move(payload), std::move(proxy)};
        auto m = matcherFor(keyword, payload, 0, form);
        if (!m) return fail(m.error());
        return apiRule{std::move(m->Type), std::move(m->Payload), std::move(proxy)};
    }
    // The core cuts these at every comma; where that differs from the split above, what
    // it would load cannot be told from the text.
    if (pieces[1] != p[1] || pieces[2] != p[2]) return fail("无效规则");
    auto m = matcherFor(keyword, p[1], 0, form);
    if (!m) return fail(m.error());
    // The option "src" behind the target makes the IP kinds match the source address,
    // and the core then prints them as their source kinds.
    bool src = false;
    for (std::size_t i = 3; i < pieces.size(); ++i) src = src || pieces[i] == "src";
    bool sourceable = keyword == "GEOIP" || keyword == "IP-ASN" || keyword == "IP-CIDR" || keyword == "IP-CIDR6" ||
                      keyword == "IP-SUFFIX";
    if (src && sourceable) m->Type = "Src" + m->Type;
    return apiRule{std::move(m->Type), std::move(m->Payload), p[2]};
}

Result<ruleMatcher> normalizeMatcher(std::string_view text, domainForm form) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return fail("无效匹配器");
    return matcherFor(upperKeyword(trimRuleSpace(text.substr(0, comma))), trimRuleSpace(text.substr(comma + 1)), 0, form);
}

}  // namespace vantor::desktop
