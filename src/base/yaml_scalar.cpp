// Scalar resolution (the YAML 1.2 core schema) and how created scalars are written so that
// every common reader takes them for what they are meant to be.
#include "base/encoding.hpp"
#include "base/yaml.hpp"
#include "base/yaml_detail.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace vantor::yaml {

namespace {

// Decides which type a scalar's text stands for, and spells created scalars so that they keep
// theirs. coreTag classifies bare text, and resolveTag puts the node's tag, kind and style before
// that. scalarText resolves the intended type, tries the plain spelling, and otherwise uses double
// quotes, adding an explicit tag if the type is not a string. Its tests for strings go beyond the
// core schema, so text that only other readers would take for a number or boolean is quoted too.
bool allOf(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

std::string_view dropSign(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    return s;
}

// YAML 1.2 core schema float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool coreFloat(std::string_view s) {
    s = dropSign(s);
    // Tested after the sign is dropped, so -.inf is a float. The .nan forms are tested in coreTag
    // with the sign in place, so -.nan is a string.
    if (oneOf(s, {".inf", ".Inf", ".INF"})) return true;
    std::size_t i = 0;
    std::size_t intDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    std::size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    }
    // Digits on one side of the point are enough: 1. and .5 pass, a lone point does not.
    if (intDigits == 0 && fracDigits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == s.size();
}

}  // namespace

namespace detail {

std::string_view coreTag(std::string_view s) {
    if (oneOf(s, {"", "~", "null", "Null", "NULL"})) return "!!null";
    if (oneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
    std::string_view u = dropSign(s);
    // Must come before the float test, which accepts 12 as well. The empty check keeps a lone sign
    // from passing as a number.
    if (!u.empty() && allOf(u, isDigit)) return "!!int";
    // The prefixed forms are tested on s itself, so 0x1F is an integer while -0x1F is a string.
    if (s.size() > 2 && s.starts_with("0o") && allOf(s.substr(2), isOctal)) return "!!int";
    if (s.size() > 2 && s.starts_with("0x") && allOf(s.substr(2), isHex)) return "!!int";
    if (coreFloat(s) || oneOf(s, {".nan", ".NaN", ".NAN"})) return "!!float";
    return "!!str";
}

// Node::resolvedTag for the parts of a node; the result points into tag or at a literal.
std::string_view resolveTag(Kind kind, std::string_view tag, Style style, std::string_view value) {
    // A bare ! names no type, but it keeps a scalar from being resolved by its text: a plain 5
    // tagged ! is !!str.
    if (!tag.empty() && tag != "!") return tag;
    switch (kind) {
    case Kind::mapping: return "!!map";
    case Kind::sequence: return "!!seq";
    case Kind::scalar:
        // Content decides only for plain scalars and those without a style. An untagged 5 is
        // !!int, while the same text in quotes, literal or folded is !!str.
        if (tag.empty() && (style == Style::plain || style == Style::none)) return coreTag(value);
        return "!!str";
    default: return {};
    }
}

}  // namespace detail

namespace {

using detail::coreTag;

// Numbers as other YAML readers see them (YAML 1.1 with underscores, base-60 and 0b/0o/0x
// forms, Go's integer syntax). Anything matching is quoted when it is meant as text.
bool numberLike(std::string_view s) {
    std::string_view t = dropSign(s);
    if (t.empty()) return false;
    if (oneOf(t, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
    if (t.size() > 2 && t[0] == '0') {
        std::string_view rest = t.substr(2);
        // Underscores alone are enough, so 0x_ counts as a number; a wrong guess here costs only a
        // pair of quotes.
        auto all = [&](bool (*pred)(char)) {
            return std::all_of(rest.begin(), rest.end(), [&](char c) { return c == '_' || pred(c); });
        };
        switch (t[1]) {
        case 'x': case 'X': return all(isHex);
        case 'o': case 'O': return all(isOctal);
        case 'b': case 'B': return all([](char c) { return c == '0' || c == '1'; });
        default: break;
        }
    }
    std::size_t i = 0;
    auto digitsOrUnderscores = [&] {
        std::size_t from = i;
        while (i < t.size() && (isDigit(t[i]) || t[i] == '_')) ++i;
        return i - from;
    };
    if (isDigit(t[0])) {
        digitsOrUnderscores();
        // base 60: 1:20, 1:20:30.5
        bool sexagesimal = false;
        // In 1:20:30.5 the loop takes :20 and :30, and the fraction follows below. A group has one
        // or two digits, so 1:200 stops before its last 0 and fails the length check.
        while (i < t.size() && t[i] == ':') {
            ++i;
            std::size_t from = i;
            while (i < t.size() && isDigit(t[i]) && i - from < 2) ++i;
            if (i == from) return false;
            sexagesimal = true;
        }
        if (i < t.size() && t[i] == '.') {
            ++i;
            digitsOrUnderscores();
        }
        if (sexagesimal) return i == t.size();
    } else if (t[0] == '.') {
        ++i;
        if (digitsOrUnderscores() == 0) return false;
    } else {
        return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t from = i;
        while (i < t.size() && isDigit(t[i])) ++i;
        if (i == from) return false;
    }
    return i == t.size();
}

// Texts that some reader takes for something other than a string.
bool ambiguousText(std::string_view s) {
    // In YAML 1.1 << is the merge key and = the default value key.
    return coreTag(s) != "!!str" || numberLike(s) ||
           oneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                     "Off", "OFF", "<<", "="});
}

// Code points written as escapes inside double quotes (and never plain): line breaks other
// than \n for YAML 1.1 readers, the BOM, C1 controls and non-characters.
bool specialCodePoint(char32_t cp) {
    // Tab and line feed are below 0x20, so text containing either is never written plain.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Whether the text can be written plain at all (its resolution is checked separately).
bool plainSyntax(std::string_view s, bool flow) {
    if (s.empty()) return false;
    // Refused whatever follows, which also covers a leading --- marker. A created integer -5
    // therefore takes the tagged, quoted form at the end of scalarText.
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
    if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
    // Three dots at the start of a line would end the document.
    if (s.starts_with("...") || s.back() == ':') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
        if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
        // Stricter inside flow collections: a:b is plain in a block but quoted here.
        if (flow && std::string_view(":,[]{}").find(c) != std::string_view::npos) return false;
    }
    for (std::size_t i = 0; i < s.size();) {
        const auto [n, cp] = decodeUTF8(s, i);
        // A length of 0 means the bytes did not decode; returning also keeps the loop from
        // standing still.
        if (n == 0 || specialCodePoint(cp)) return false;
        i += n;
    }
    return true;
}

void appendHex(std::string& out, char prefix, char32_t cp, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    out += '\\';
    out += prefix;
    // Highest digit first: 0x7F with two digits gives 7, then F.
    for (int d = digits - 1; d >= 0; --d) out += hex[(cp >> (4 * d)) & 0xF];
}

std::string doubleQuoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    // Needs valid UTF-8, which scalarText checks beforehand; a decoded length of 0 would never
    // advance i.
    for (std::size_t i = 0; i < s.size();) {
        const auto [n, cp] = decodeUTF8(s, i);
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x00: out += "\\0"; break;
        case 0x07: out += "\\a"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0B: out += "\\v"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        case 0x1B: out += "\\e"; break;
        case 0x85: out += "\\N"; break;
        case 0x2028: out += "\\L"; break;
        case 0x2029: out += "\\P"; break;
        default:
            if (!specialCodePoint(cp)) {
                out.append(s.substr(i, n));
            } else if (cp <= 0xFF) {
                appendHex(out, 'x', cp, 2);
            } else {
                // Four digits suffice, as no special code point lies above 0xFFFF.
                appendHex(out, 'u', cp, 4);
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

Result<std::string> tagText(std::string_view tag) {
    std::string_view name = tag;
    if (name.starts_with("!!")) name.remove_prefix(2);
    else if (name.starts_with("!")) name.remove_prefix(1);
    // The set has no further !, so !!int and !x pass while !a!b is refused, as is a tag with no
    // name after its marks.
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' || c == '.';
    });
    if (!ok || !tag.starts_with("!")) return fail("yaml: tag cannot be written");
    return std::string(tag);
}

}  // namespace

using detail::isBreak;
using detail::resolveTag;

std::string Node::resolvedTag() const { return std::string(resolveTag(kind, tag, style, value)); }

NodePtr newScalar(std::string value, std::string tag) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::scalar;
    n->value = std::move(value);
    n->tag = std::move(tag);
    return n;
}

NodePtr newMapping() {
    auto n = std::make_shared<Node>();
    n->kind = Kind::mapping;
    n->tag = "!!map";
    return n;
}

NodePtr newSequence() {
    auto n = std::make_shared<Node>();
    n->kind = Kind::sequence;
    n->tag = "!!seq";
    return n;
}

Result<std::string> scalarText(const Node& n, bool flowContext) {
    if (n.kind == Kind::alias) {
        // The value is the anchor's name; a blank, break or flow indicator in it would end the
        // alias early.
        bool ok = !n.value.empty() && std::none_of(n.value.begin(), n.value.end(), [](char c) {
            return c == ' ' || c == '\t' || isBreak(c) || std::string_view(",[]{}").find(c) != std::string_view::npos;
        });
        if (!ok) return fail("yaml: alias cannot be written");
        return "*" + n.value;
    }
    if (n.kind != Kind::scalar) return fail("yaml: not a scalar");
    if (!validUTF8(n.value)) return fail("yaml: text is not valid UTF-8");
    std::string_view target = resolveTag(n.kind, n.tag, n.style, n.value);
    // Quoted styles stay quoted, though single quotes come out as double. Literal and folded are
    // not kept: such text is written plain if it can be.
    bool quotedStyle = n.style == Style::singleQuoted || n.style == Style::doubleQuoted;
    bool plain = !quotedStyle && plainSyntax(n.value, flowContext);
    if (target == "!!str") {
        if (plain && !ambiguousText(n.value)) return n.value;
        return doubleQuoted(n.value);
    }
    // Plain text needs no tag if it resolves to the intended type by itself. 42 meant as !!int is
    // written bare; meant as !!float it would read as an integer, so it becomes !!float "42".
    if (plain && coreTag(n.value) == target) return n.value;
    auto tag = tagText(target);
    if (!tag) return std::unexpected(tag.error());
    return *tag + " " + doubleQuoted(n.value);
}

}  // namespace vantor::yaml
