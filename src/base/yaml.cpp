// libyaml gives the events and the tokens; marks count characters, so they are mapped to byte
// offsets here. Block collection end events sit at the next token (after comments and blank
// lines), so a collection's text ends with the last real token before that mark.
#include "base/yaml.hpp"

#include "base/encoding.hpp"

#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

namespace vantor::yaml {

namespace {

// libyaml reports core tags in this long form. shortTag cuts it to "!!", so a parsed
// "tag:yaml.org,2002:int" equals the "!!int" that coreTag returns.
constexpr std::string_view coreTagPrefix = "tag:yaml.org,2002:";

// ---------------------------------------------------------------- scalar resolution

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
    // Tested after the sign is gone, so "-.inf" is a float. coreTag compares ".nan" with the
    // unstripped text, so "-.nan" stays a string there.
    if (oneOf(s, {".inf", ".Inf", ".INF"})) return true;
    std::size_t i = 0;
    std::size_t intDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
    std::size_t fracDigits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
    }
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

// Names the type a core schema reader gives to this text when it is written plain. Integers are
// tested before floats because coreFloat accepts bare digits too. The 0o and 0x forms take no
// sign: "0x1F" is an int, "-0x1F" a string.
std::string_view coreTag(std::string_view s) {
    if (oneOf(s, {"", "~", "null", "Null", "NULL"})) return "!!null";
    if (oneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
    std::string_view u = dropSign(s);
    if (!u.empty() && allOf(u, isDigit)) return "!!int";
    if (s.size() > 2 && s.starts_with("0o") && allOf(s.substr(2), isOctal)) return "!!int";
    if (s.size() > 2 && s.starts_with("0x") && allOf(s.substr(2), isHex)) return "!!int";
    if (coreFloat(s) || oneOf(s, {".nan", ".NaN", ".NAN"})) return "!!float";
    return "!!str";
}

// Node::resolvedTag for the parts of a node; the result points into tag or at a literal.
std::string_view resolveTag(Kind kind, std::string_view tag, Style style, std::string_view value) {
    // An explicit tag wins. The lone "!" is not returned as it stands, but it still counts as a
    // tag below, so a plain 12 tagged "!" becomes "!!str" and not "!!int".
    if (!tag.empty() && tag != "!") return tag;
    switch (kind) {
    case Kind::mapping: return "!!map";
    case Kind::sequence: return "!!seq";
    case Kind::scalar:
        // Only plain text, or text with no style yet, is typed by its content. Quoted and block
        // scalars are strings: "12" in quotes gives "!!str".
        if (tag.empty() && (style == Style::plain || style == Style::none)) return coreTag(value);
        return "!!str";
    default: return {};
    }
}

// Numbers as other YAML readers see them (YAML 1.1 with underscores, base-60 and 0b/0o/0x
// forms, Go's integer syntax). Anything matching is quoted when it is meant as text.
bool numberLike(std::string_view s) {
    // ambiguousText is the one caller, so a true here costs no more than a pair of quotes and the
    // test can lean towards yes: "0x_" counts as a number.
    std::string_view t = dropSign(s);
    if (t.empty()) return false;
    if (oneOf(t, {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"})) return true;
    if (t.size() > 2 && t[0] == '0') {
        std::string_view rest = t.substr(2);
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
        // Underscores count as digits here, so "1_000" is caught although coreTag calls it a
        // string.
        digitsOrUnderscores();
        // base 60: 1:20, 1:20:30.5
        bool sexagesimal = false;
        while (i < t.size() && t[i] == ':') {
            // A base-60 group has one or two digits. "12:30" ends at 5 of 5 and matches; "1:200"
            // stops after "20" at 4 of 5 and does not.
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
    // A string written plain must stay one in other readers too. "no" passes the first two tests
    // as text, yet YAML 1.1 reads it as a boolean, hence the list; "<<" is its merge key.
    return coreTag(s) != "!!str" || numberLike(s) ||
           oneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On", "ON", "off",
                     "Off", "OFF", "<<", "="});
}

// Code points written as escapes inside double quotes (and never plain): line breaks other
// than \n for YAML 1.1 readers, the BOM, C1 controls and non-characters.
bool specialCodePoint(char32_t cp) {
    // Tab and line feed lie below 0x20, so plainSyntax refuses multi-line and tabbed text and
    // doubleQuoted writes it with escapes on one line.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF;
}

// Whether the text can be written plain at all (its resolution is checked separately).
bool plainSyntax(std::string_view s, bool flow) {
    // Nothing at all reads back as null, so an empty string has to be quoted.
    if (s.empty()) return false;
    // These characters have a meaning at the start of a node. YAML lets '-', '?' and ':' begin a
    // plain scalar before a non-blank, but this test does not, so a created number -5 comes out as
    // !!int "-5".
    if (std::string_view("-?:,[]{}#&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return false;
    if (s.front() == ' ' || s.front() == '\t' || s.back() == ' ' || s.back() == '\t') return false;
    if (s.starts_with("...") || s.back() == ':') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // ": " would turn the text into a key and " #" would start a comment: "a: b" and "a #b"
        // are refused, "a:b" and "a#b" pass outside flow.
        if (c == ':' && (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '\t')) return false;
        if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return false;
        // Inside brackets these end or split an entry, so even "a:b" is refused there.
        if (flow && std::string_view(":,[]{}").find(c) != std::string_view::npos) return false;
    }
    for (std::size_t i = 0; i < s.size();) {
        const auto [n, cp] = decodeUTF8(s, i);
        // n == 0 must stop the loop, since i += n would then stand still.
        if (n == 0 || specialCodePoint(cp)) return false;
        i += n;
    }
    return true;
}

void appendHex(std::string& out, char prefix, char32_t cp, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    out += '\\';
    out += prefix;
    for (int d = digits - 1; d >= 0; --d) out += hex[(cp >> (4 * d)) & 0xF];
}

// The text must be valid UTF-8: scalarText checks that before both of its calls, and the loop has
// no exit of its own for a character of length 0.
std::string doubleQuoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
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
                appendHex(out, 'u', cp, 4);
            }
        }
        i += n;
    }
    out += '"';
    return out;
}

// Returns the tag unchanged when it is "!name" or "!!name" with a name of ASCII letters, digits,
// '-', '_' or '.'. A lone "!" fails on the empty name, and a tag in URI form fails because it does
// not start with '!'.
Result<std::string> tagText(std::string_view tag) {
    std::string_view name = tag;
    if (name.starts_with("!!")) name.remove_prefix(2);
    else if (name.starts_with("!")) name.remove_prefix(1);
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_' || c == '.';
    });
    if (!ok || !tag.starts_with("!")) return fail("yaml: tag cannot be written");
    return std::string(tag);
}

// ---------------------------------------------------------------- parsing

// libyaml marks count characters; this maps them to byte offsets. Marks arrive nearly in
// order, so a cursor walks forward (or back) from the previous answer.
class Offsets {
public:
    // Finds out once whether the text is pure ASCII, eight bytes at a time and then byte by byte.
    // If so, character and byte counts agree and later lookups need no walk. base is the length of
    // what was cut off in front, so results are offsets into the whole source.
    Offsets(std::string_view text, std::size_t base) : text_(text), base_(base) {
        std::size_t i = 0;
        for (; i + 8 <= text.size() && ascii_; i += 8) ascii_ = asciiWord(i);
        for (; i < text.size() && ascii_; ++i) ascii_ = static_cast<unsigned char>(text[i]) < 0x80;
    }

    std::size_t operator()(std::size_t chars) {
        if (ascii_) return base_ + std::min(chars, text_.size());
        // In "é: 1" the mark of the colon is 1: the cursor steps over the two bytes of "é" and
        // stops at byte 2.
        while (ci_ < chars && bi_ < text_.size()) {
            // Eight ASCII bytes are eight characters, but the jump is allowed only when that many
            // are still to go, or it would overshoot.
            if (chars - ci_ >= 8 && bi_ + 8 <= text_.size() && asciiWord(bi_)) {
                bi_ += 8;
                ci_ += 8;
                continue;
            }
            bi_ += width(static_cast<unsigned char>(text_[bi_]));
            ++ci_;
        }
        while (ci_ > chars && bi_ > 0) {
            --bi_;
            while (bi_ > 0 && (static_cast<unsigned char>(text_[bi_]) & 0xC0) == 0x80) --bi_;
            --ci_;
        }
        return base_ + std::min(bi_, text_.size());
    }

private:
    static std::size_t width(unsigned char c) {
        if (c >= 0xF0) return 4;
        if (c >= 0xE0) return 3;
        if (c >= 0xC0) return 2;
        return 1;
    }

    // Needs eight readable bytes from at on; the callers test that. memcpy allows an unaligned
    // position, and the mask picks the top bit of each byte, so byte order does not matter.
    bool asciiWord(std::size_t at) const {
        std::uint64_t w;
        std::memcpy(&w, text_.data() + at, sizeof w);
        return (w & 0x8080808080808080ull) == 0;
    }

    std::string_view text_;
    std::size_t base_;
    bool ascii_ = true;
    // Character ci_ starts at byte bi_. The pair moves together, and stays at 0 when ascii_ is
    // set.
    std::size_t ci_ = 0;
    std::size_t bi_ = 0;
};

// Parsed nodes are carved from blocks shared by the whole tree rather than allocated one by one
// (a large configuration has hundreds of thousands). The blocks go when the last node carved
// from them does, so nodes may still outlive their document.
class NodePool {
public:
    // Hands out memory by moving used_ forward; single pieces are not given back. align must be a
    // power of two for the rounding: used_ 10 with align 8 gives (10 + 7) & ~7 = 16. What is left
    // of a full block stays unused.
    void* take(std::size_t bytes, std::size_t align) {
        std::size_t at = (used_ + align - 1) & ~(align - 1);
        if (blocks_.empty() || at + bytes > size_) {
            // Blocks grow with the document, so a small one stays small.
            if (!blocks_.empty()) size_ = std::min(2 * size_, maxBlock);
            size_ = std::max(size_, bytes);
            blocks_.emplace_back(new std::byte[size_]);
            at = 0;
        }
        used_ = at + bytes;
        return blocks_.back().get() + at;
    }

    // Atomic because the last nodes of a tree may be dropped on different threads. take has no
    // such protection, so a tree has to be built by one thread at a time.
    std::atomic<std::size_t> users{0};  // allocators, one in each node's control block

private:
    static constexpr std::size_t maxBlock = 1 << 20;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t size_ = 4096;
    std::size_t used_ = 0;
};

// Ties the life of a NodePool to the nodes in it. std::allocate_shared keeps a converted copy of
// the allocator beside each node, and every constructed copy raises users, so the pool is deleted
// when the last copy goes, whether that belongs to a node or to the Builder.
template <class T>
class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(NodePool* pool) noexcept : pool_(pool) {
        pool_->users.fetch_add(1, std::memory_order_relaxed);
    }
    PoolAllocator(const PoolAllocator& other) noexcept : PoolAllocator(other.pool_) {}
    template <class U>
    PoolAllocator(const PoolAllocator<U>& other) noexcept : PoolAllocator(other.pool_) {}
    PoolAllocator& operator=(PoolAllocator other) noexcept {
        std::swap(pool_, other.pool_);
        return *this;
    }
    ~PoolAllocator() {
        // Acquire and release order makes the work other threads did on the nodes visible before
        // the blocks are freed.
        if (pool_->users.fetch_sub(1, std::memory_order_acq_rel) == 1) delete pool_;
    }

    T* allocate(std::size_t n) { return static_cast<T*>(pool_->take(n * sizeof(T), alignof(T))); }
    void deallocate(T*, std::size_t) noexcept {}

    template <class U>
    bool operator==(const PoolAllocator<U>& other) const noexcept { return pool_ == other.pool_; }

private:
    template <class U>
    friend class PoolAllocator;
    NodePool* pool_;
};

// A token with a width (zero-width tokens such as KEY and BLOCK-END carry no text).
struct Token {
    // Byte offsets into the source. 32 bits hold them because parse refuses input of 2^32 - 1
    // bytes or more; column is libyaml's and counts characters.
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t column;
    char type;  // '-' block entry, ',' flow entry, ':' value, '?' key, '[' '{' ']' '}', 'x' other
};

// Keeps apart the types that later steps ask for: '-' finds the lead of a sequence entry, ':' an
// empty value after its key, and the opening brackets, ',' and ':' choose the separator in append.
char tokenType(yaml_token_type_t t) {
    switch (t) {
    case YAML_BLOCK_ENTRY_TOKEN: return '-';
    case YAML_FLOW_ENTRY_TOKEN: return ',';
    case YAML_VALUE_TOKEN: return ':';
    case YAML_KEY_TOKEN: return '?';
    case YAML_FLOW_SEQUENCE_START_TOKEN: return '[';
    case YAML_FLOW_MAPPING_START_TOKEN: return '{';
    case YAML_FLOW_SEQUENCE_END_TOKEN: return ']';
    case YAML_FLOW_MAPPING_END_TOKEN: return '}';
    default: return 'x';
    }
}

struct Parser {
    // libyaml keeps pointers into body, so the text has to outlive the Parser. Copying is disabled
    // because two copies would both delete the same libyaml buffers.
    yaml_parser_t p;
    explicit Parser(std::string_view body) {
        yaml_parser_initialize(&p);
        // With the encoding fixed, libyaml does not look for a byte order mark; parse and readBack
        // cut off a UTF-8 one beforehand.
        yaml_parser_set_encoding(&p, YAML_UTF8_ENCODING);
        yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    }
    ~Parser() { yaml_parser_delete(&p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // libyaml's problem texts can quote the input; only the position is kept.
    Error error() const {
        if (p.error == YAML_MEMORY_ERROR) return Error("yaml: out of memory");
        return Error("yaml: invalid syntax at line " + std::to_string(p.problem_mark.line + 1) + " column " +
                     std::to_string(p.problem_mark.column + 1));
    }
};

// Frees the event at the end of a loop turn. Views of its strings, as readBack takes them, end
// with it.
struct Event {
    yaml_event_t e{};
    ~Event() { yaml_event_delete(&e); }
};

struct TokenHolder {
    yaml_token_t t{};
    ~TokenHolder() { yaml_token_delete(&t); }
};

// A missing tag gives empty text, "tag:yaml.org,2002:str" gives "!!str", and a local tag such as
// "!x" stays as it is.
std::string shortTag(const yaml_char_t* tag) {
    if (!tag) return {};
    std::string_view t(reinterpret_cast<const char*>(tag));
    if (t.starts_with(coreTagPrefix)) return "!!" + std::string(t.substr(coreTagPrefix.size()));
    return std::string(t);
}

std::string text(const yaml_char_t* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

Style scalarStyle(yaml_scalar_style_t style) {
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::singleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::doubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::folded;
    default: return Style::plain;
    }
}

// Builds the node tree from libyaml's events and records where things lie in the source. frames_
// holds the document and the open collections, innermost last. A node is attached to the innermost
// frame when it starts, and the end event of a collection completes its span. A second pass over
// the same text, scanner_, fills tokens_ as far as a question needs it. One Builder serves for one
// tree.
class Builder {
public:
    Builder(std::string_view source, std::size_t base)
        : src_(source), body_(source.substr(base)), base_(base), scanner_(body_), tokenAt_(body_, base) {}

    Result<NodePtr> run() { return buildTree(); }

private:
    struct Frame {
        Node* node;
        // False while node->layout.column still waits for the first entry to set it.
        bool columnKnown;
        // The last attached entry's last token, when known without the token list: where it
        // ends and its type (0: unknown).
        std::size_t lastEnd = 0;
        char lastType = 0;
    };

    // Tokens are scanned just ahead of the events that ask about them, so a document refused
    // early (too deep) is never scanned to its end; libyaml's scanner slows down with flow depth.
    // The common questions are answered from the bytes (the fast paths below), so most
    // documents are never scanned a second time.
    Result<void> scanPast(std::size_t pos) {
        // Stops at the end of the stream or once the list holds a token that starts after pos, so
        // the searches below see each token that starts at or before pos.
        while (!scanDone_ && (tokens_.empty() || tokens_.back().start <= pos)) {
            TokenHolder tok;
            if (!yaml_parser_scan(&scanner_.p, &tok.t)) return std::unexpected(scanner_.error());
            if (tok.t.type == YAML_STREAM_END_TOKEN) {
                scanDone_ = true;
                break;
            }
            // Zero-width tokens share their position with a neighbour; in the list, the searches
            // could return one of them in place of the real token.
            if (tok.t.start_mark.index == tok.t.end_mark.index) continue;
            std::size_t start = tokenAt_(tok.t.start_mark.index);
            std::size_t end = tokenAt_(tok.t.end_mark.index);
            tokens_.push_back(Token{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                    static_cast<std::uint32_t>(tok.t.start_mark.column), tokenType(tok.t.type)});
        }
        return {};
    }

    // The last token that ends at or before pos.
    Result<const Token*> lastEndingBy(std::size_t pos) {
        // For ends 3, 4 and 9 and pos 5, upper_bound finds the token ending at 9 and the result is
        // the one ending at 4. Null means nothing ends by pos. The pointer goes stale when
        // scanPast adds tokens, so callers copy the token or use it at once.
        if (auto r = scanPast(pos); !r) return std::unexpected(r.error());
        auto it = std::upper_bound(tokens_.begin(), tokens_.end(), pos,
                                   [](std::size_t p, const Token& t) { return p < t.end; });
        return it == tokens_.begin() ? nullptr : &*std::prev(it);
    }

    // The last token that starts before pos.
    Result<const Token*> lastStartingBefore(std::size_t pos) {
        if (auto r = scanPast(pos); !r) return std::unexpected(r.error());
        // A token that starts exactly at pos does not count: that is the entry's own first token,
        // and the question is what comes before it.
        auto it = std::lower_bound(tokens_.begin(), tokens_.end(), pos,
                                   [](const Token& t, std::size_t p) { return t.start < p; });
        return it == tokens_.begin() ? nullptr : &*std::prev(it);
    }

    // ------------------------------------------------ fast paths
    // Each one answers only when the bytes leave no doubt, and gives the token list's answer.

    // From a token's end, what the scanner skips before the next token: blanks, line breaks and
    // comments. Returns the first byte before `to` that is not skipped, `to` when all are, npos
    // where the bytes are unusual (other line breaks, a BOM, a comment running past `to`).
    // Nested collections ending together ask about the same gap, so the last walk is remembered.
    std::size_t skipGap(std::size_t from, std::size_t to) {
        // The remembered walk serves when it began at the same byte and ended no later than to; it
        // then goes on from gapTo_.
        std::size_t i = from == gapFrom_ && gapTo_ <= to ? gapTo_ : from;
        while (i < to) {
            char c = src_[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (c == '#') {
                // A comment ends at any line break, NEL, LS and PS included.
                while (i < src_.size() && src_[i] != '\n' && src_[i] != '\r') {
                    auto u = static_cast<unsigned char>(src_[i]);
                    if (u == 0xC2 || u == 0xE2) {
                        std::string_view rest = src_.substr(i, 3);
                        if (rest.starts_with("\xC2\x85") || rest == "\xE2\x80\xA8" || rest == "\xE2\x80\xA9")
                            return std::string_view::npos;
                    }
                    ++i;
                }
                if (i > to) return std::string_view::npos;
            } else {
                return i;
            }
        }
        if (i != to) return std::string_view::npos;
        gapFrom_ = from;
        gapTo_ = to;
        return to;
    }

    // The dash of a block sequence entry written on the dash's line, the dash indented by
    // spaces only: its position and column.
    std::optional<std::pair<std::size_t, std::size_t>> dashBefore(std::size_t pos) const {
        // Walks back from the entry to its dash and on to the line start. For "  - a" and pos 4
        // the dash is at 2 and its column is 2. With spaces alone in front, bytes and columns
        // agree.
        std::size_t q = pos;
        while (q > base_ && (src_[q - 1] == ' ' || src_[q - 1] == '\t')) --q;
        if (q == base_ || src_[q - 1] != '-') return std::nullopt;
        std::size_t dash = q - 1;
        std::size_t ls = dash;
        while (ls > base_ && src_[ls - 1] == ' ') --ls;
        // Something else stands before the dash, as before the inner one in "- - a"; the token
        // list has to answer.
        if (ls > base_ && src_[ls - 1] != '\n' && src_[ls - 1] != '\r') return std::nullopt;
        return std::pair{dash, dash - ls};
    }

    // The last token ending by pos, when only skipped bytes follow the frame's last entry.
    std::optional<Token> lastAfterEntry(const Frame& f, std::size_t pos) {
        if (f.lastType == 0 || f.lastEnd > pos || skipGap(f.lastEnd, pos) != pos) return std::nullopt;
        return Token{0, static_cast<std::uint32_t>(f.lastEnd), 0, f.lastType};
    }

    // An empty mapping value: the ':' after its key when only skipped bytes surround it.
    std::optional<Token> valueIndicator(const Frame& f, std::size_t pos) {
        const Node& parent = *f.node;
        // An even number of children means the next node is a key, so no ':' can belong to it. For
        // "a:\nb: 1" the key ends at 1, the colon is at 1 and after is 2, where the empty value is
        // then placed.
        if (parent.kind != Kind::mapping || parent.children.size() % 2 == 0) return std::nullopt;
        if (f.lastType == 0 || f.lastEnd > pos) return std::nullopt;
        std::size_t colon = skipGap(f.lastEnd, pos);
        // Covers npos too, which is larger than pos.
        if (colon >= pos || src_[colon] != ':') return std::nullopt;
        // ':' followed by a blank always starts a value indicator.
        std::size_t after = colon + 1;
        if (after < src_.size() && !(src_[after] == ' ' || src_[after] == '\t' || src_[after] == '\n' ||
                                     src_[after] == '\r'))
            return std::nullopt;
        if (skipGap(after, pos) != pos) return std::nullopt;
        return Token{static_cast<std::uint32_t>(colon), static_cast<std::uint32_t>(after), 0, ':'};
    }

    // ------------------------------------------------

    Result<void> attach(NodePtr child, std::size_t startColumn) {
        // Fills in the child's layout while children does not hold it yet, so children.size() is
        // its place. In a mapping keys and values alternate: the fifth child (size 4) is the key
        // of pair 2, the sixth (size 5) its value.
        if (frames_.empty()) return fail("yaml: unexpected node");
        Frame& f = frames_.back();
        Node& parent = *f.node;
        if (parent.kind == Kind::document && !parent.children.empty()) return fail("yaml: unexpected node");
        Node::Layout& l = child->layout;
        l.parent = &parent;
        l.isKey = parent.kind == Kind::mapping && parent.children.size() % 2 == 0;
        l.index = parent.kind == Kind::mapping ? parent.children.size() / 2 : parent.children.size();
        // lead is where insertBefore writes new entries: the entry's own start, or its dash in a
        // block sequence. Without hasLead nothing can be put in front.
        l.lead = child->span->start;
        l.hasLead = parent.kind != Kind::document;
        if (parent.kind == Kind::sequence && parent.style == Style::block) {
            std::size_t dashStart = 0, dashColumn = 0;
            if (auto dash = dashBefore(child->span->start)) {
                std::tie(dashStart, dashColumn) = *dash;
                l.hasLead = true;
            } else {
                // If the token before the entry is not a dash either, hasLead becomes false and
                // insertBefore refuses to write there.
                auto found = lastStartingBefore(child->span->start);
                if (!found) return std::unexpected(found.error());
                const Token* dashToken = *found;
                l.hasLead = dashToken && dashToken->type == '-';
                if (l.hasLead) dashStart = dashToken->start, dashColumn = dashToken->column;
            }
            if (l.hasLead) l.lead = dashStart;
            if (!f.columnKnown && l.hasLead) parent.layout.column = dashColumn;
            f.columnKnown = true;
        }
        if (parent.kind == Kind::mapping && parent.style == Style::block && !f.columnKnown) {
            parent.layout.column = startColumn;
            f.columnKnown = true;
        }
        if (parent.kind == Kind::mapping && !l.isKey) {
            // The key remembers where its value lies, because replaceValue needs that after the
            // value node has been taken out of the tree. back() is the key, as the value is pushed
            // further down.
            Node::Layout& key = parent.children.back()->layout;
            key.valueSpan = *child->span;
            key.valueAfterValue = child->layout.afterValue;
        }
        parent.children.push_back(std::move(child));
        // Counts pairs in a mapping, a key still without its value included: 3 children give 2, 4
        // give 2. The Renderer compares this with what it finds to notice removed entries.
        parent.layout.parsedCount =
            parent.kind == Kind::mapping ? (parent.children.size() + 1) / 2 : parent.children.size();
        return {};
    }

    // Records where the entry just attached (a scalar or an alias) or just ended ends.
    void entryEnds(std::size_t end, char type) {
        // frames_ is not empty here: attach has refused that case, and an end event leaves at
        // least one frame.
        frames_.back().lastEnd = end;
        frames_.back().lastType = type;
    }

    NodePtr makeNode(Kind kind, const yaml_event_t& e, Offsets& at) {
        auto n = std::allocate_shared<Node>(pool_);
        n->kind = kind;
        std::size_t start = at(e.start_mark.index);
        n->span = Span{start, at(e.end_mark.index)};
        return n;
    }

    NodePtr newDocument() {
        auto doc = std::allocate_shared<Node>(pool_);
        doc->kind = Kind::document;
        doc->span = Span{0, base_ + body_.size()};
        return doc;
    }

    Result<NodePtr> buildTree() {
        // The event pass has its own parser and cursor, since scanner_ and tokenAt_ stand at other
        // places in the text.
        Parser parser(body_);
        Offsets at(body_, base_);
        NodePtr doc;
        std::size_t nodes = 0;
        for (;;) {
            Event ev;
            if (!yaml_parser_parse(&parser.p, &ev.e)) return std::unexpected(parser.error());
            const yaml_event_t& e = ev.e;
            const bool isNode = e.type == YAML_ALIAS_EVENT || e.type == YAML_SCALAR_EVENT ||
                                e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT;
            if (isNode && ++nodes > maxNodes) return fail("yaml: too many nodes");
            switch (e.type) {
            case YAML_STREAM_END_EVENT:
                // A stream without a document, such as one of comments alone, still gives an empty
                // document node.
                return doc ? doc : newDocument();
            case YAML_DOCUMENT_START_EVENT:
                if (doc) return fail("yaml: more than one document");
                doc = newDocument();
                frames_.push_back(Frame{doc.get(), true});
                break;
            case YAML_DOCUMENT_END_EVENT:
                frames_.clear();
                break;
            case YAML_ALIAS_EVENT: {
                NodePtr n = makeNode(Kind::alias, e, at);
                n->value = text(e.data.alias.anchor);
                // Loaders refuse an alias whose anchor does not come before it (a replaced
                // value can take an anchor with it).
                if (!anchors_.contains(n->value)) return fail("yaml: alias to an unknown anchor");
                std::size_t end = n->span->end;
                if (auto r = attach(std::move(n), e.start_mark.column); !r) return std::unexpected(r.error());
                entryEnds(end, 'x');
                break;
            }
            case YAML_SCALAR_EVENT: {
                NodePtr n = makeNode(Kind::scalar, e, at);
                const auto& s = e.data.scalar;
                n->value.assign(reinterpret_cast<const char*>(s.value), s.length);
                n->tag = shortTag(s.tag);
                if (s.anchor) {
                    n->anchor = text(s.anchor);
                    if (!n->anchor.empty()) anchors_.insert(n->anchor);
                }
                n->style = scalarStyle(s.style);
                char endType = 'x';
                // A quoted "" has a width and does not come here.
                if (e.start_mark.index == e.end_mark.index) {
                    // An empty plain scalar's mark may lie past comments at the next token;
                    // it is placed right after the token before it.
                    std::optional<Token> before;
                    if (!frames_.empty()) before = valueIndicator(frames_.back(), n->span->start);
                    if (!before) {
                        auto found = lastEndingBy(n->span->start);
                        if (!found) return std::unexpected(found.error());
                        if (*found) before = **found;
                    }
                    std::size_t pos = before ? before->end : n->span->start;
                    n->span = Span{pos, pos};
                    // Tells replaceValue whether the ':' is already written. In "{a}" the token
                    // before the empty value is a, so this is false and a new value x gives "{a:
                    // x}".
                    n->layout.afterValue = before && before->type == ':';
                    endType = before ? before->type : 0;
                }
                std::size_t end = n->span->end;
                if (auto r = attach(std::move(n), e.start_mark.column); !r) return std::unexpected(r.error());
                entryEnds(end, endType);
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                bool mapping = e.type == YAML_MAPPING_START_EVENT;
                // The document's frame counts as one, so up to maxDepth collections can be open at
                // once.
                if (frames_.size() > maxDepth) return fail("yaml: nesting too deep");
                NodePtr n = makeNode(mapping ? Kind::mapping : Kind::sequence, e, at);
                const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
                const yaml_char_t* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
                bool flow = mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                    : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
                n->tag = shortTag(tag);
                n->anchor = text(anchor);
                if (!n->anchor.empty()) anchors_.insert(n->anchor);
                n->style = flow ? Style::flow : Style::block;
                Node* node = n.get();
                if (auto r = attach(std::move(n), e.start_mark.column); !r) return std::unexpected(r.error());
                // Without properties a block collection starts at its first key or dash, whose
                // column is its indentation; with them the first entry tells.
                node->layout.column = e.start_mark.column;
                frames_.push_back(Frame{node, flow || (!tag && !anchor)});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                if (frames_.size() < 2) return fail("yaml: unexpected end");
                Node& n = *frames_.back().node;
                std::size_t mark = at(e.start_mark.index);
                std::optional<Token> last = lastAfterEntry(frames_.back(), mark);
                if (!last) {
                    auto found = lastEndingBy(mark);
                    if (!found) return std::unexpected(found.error());
                    if (*found) last = **found;
                }
                // A last token that ends before the collection starts belongs to something else;
                // the collection then ends where it starts.
                std::size_t lastEnd = last ? std::max<std::size_t>(last->end, n.span->start) : n.span->start;
                char endType = last && last->end >= n.span->start ? last->type : 0;
                if (n.style == Style::flow && e.start_mark.index != e.end_mark.index) {
                    n.span->end = at(e.end_mark.index);
                    // In "[a]" the last token before ']' ends at 2 and has type 'x', so append
                    // writes ", b" there and gives "[a, b]". For "[]" it is the '[' itself.
                    n.layout.lastEnd = lastEnd;
                    char t = last ? last->type : 'x';
                    n.layout.lastToken = (t == '[' || t == '{' || t == ',' || t == ':') ? t : 'x';
                    endType = e.type == YAML_MAPPING_END_EVENT ? '}' : ']';
                } else {
                    // Block collections end with their last token. A single-pair mapping inside a
                    // flow sequence has no brackets (lastToken stays 0: it takes no new entries).
                    n.span->end = lastEnd;
                }
                frames_.pop_back();
                Node& parent = *frames_.back().node;
                // attach copied the span when the collection had just started; now that its end is
                // known, the key's copy is renewed.
                if (parent.kind == Kind::mapping && !n.layout.isKey)
                    parent.children[2 * n.layout.index]->layout.valueSpan = *n.span;
                entryEnds(n.span->end, endType);
                break;
            }
            default:
                break;
            }
        }
    }

    std::string_view src_;
    // Declared before scanner_ and tokenAt_, which are constructed from it.
    std::string_view body_;
    std::size_t base_;
    Parser scanner_;
    Offsets tokenAt_;
    bool scanDone_ = false;
    std::size_t gapFrom_ = std::string_view::npos;  // [gapFrom_, gapTo_) is known to hold no token
    std::size_t gapTo_ = 0;
    std::vector<Token> tokens_;
    std::vector<Frame> frames_;
    std::unordered_set<std::string> anchors_;
    // The Builder is one user of the pool; after it is gone, the nodes keep the pool alive.
    PoolAllocator<Node> pool_{new NodePool};
};

// ---------------------------------------------------------------- emitting created nodes

std::string spaces(std::size_t n) { return std::string(n, ' '); }

bool isBreak(char c) { return c == '\n' || c == '\r'; }

// An empty collection has no block form, so it counts as inline and is written {} or [].
bool nonEmptyBlock(const Node& n) {
    return (n.kind == Kind::mapping || n.kind == Kind::sequence) && !n.children.empty() && n.style != Style::flow;
}

// Writes created nodes. Every function writes its first line without indentation and every
// further line as a line end plus absolute indentation.
class Emitter {
public:
    explicit Emitter(std::string nl) : nl_(std::move(nl)) {}

    // Writes the value on one line; what lies inside brackets is written with flow rules, so a
    // sequence in a mapping gives {a: [x, y]}. On failure out may hold half an entry, and the
    // callers drop it.
    Result<void> inlineValue(const Node& n, bool flow, std::string& out, std::size_t depth) const {
        if (auto r = check(n, depth); !r) return r;
        if (n.kind == Kind::scalar || n.kind == Kind::alias) {
            auto t = scalarText(n, flow);
            if (!t) return std::unexpected(t.error());
            out += *t;
            return {};
        }
        bool mapping = n.kind == Kind::mapping;
        out += mapping ? '{' : '[';
        for (std::size_t i = 0; i < n.children.size(); i += mapping ? 2 : 1) {
            if (i > 0) out += ", ";
            if (mapping) {
                if (auto r = flowPair(n, i, out, depth); !r) return r;
            } else if (auto r = inlineValue(child(n, i), true, out, depth + 1); !r) {
                return r;
            }
        }
        out += mapping ? '}' : ']';
        return {};
    }

    // key: value, inside a flow mapping; children[i] is the key.
    Result<void> flowPair(const Node& map, std::size_t i, std::string& out, std::size_t depth) const {
        if (i + 1 >= map.children.size()) return fail("yaml: mapping with a key and no value");
        if (auto r = key(child(map, i), true, out, depth); !r) return r;
        out += ": ";
        return inlineValue(child(map, i + 1), true, out, depth + 1);
    }

    // Puts a scalar or flow value after "k: "; a block value goes on lines of its own two columns
    // further in, so at col 0 {a: {b: 1}} becomes "a:" and "  b: 1" below it.
    Result<void> blockPair(const Node& k, const Node& v, std::size_t col, std::string& out,
                           std::size_t depth) const {
        if (auto r = key(k, false, out, depth); !r) return r;
        out += ':';
        if (auto r = check(v, depth + 1); !r) return r;
        if (!nonEmptyBlock(v)) {
            out += ' ';
            return inlineValue(v, false, out, depth + 1);
        }
        return blockEntries(v, col + 2, true, out, depth + 1);
    }

    // "- " is two columns wide, so a nested mapping starts at col + 2 on the dash's line and its
    // further keys line up: "- a: 1", then "  b: 2".
    Result<void> blockItem(const Node& n, std::size_t col, std::string& out, std::size_t depth) const {
        out += "- ";
        if (auto r = check(n, depth); !r) return r;
        if (!nonEmptyBlock(n)) return inlineValue(n, false, out, depth);
        return blockEntries(n, col + 2, false, out, depth);
    }

private:
    // The entries of a non-empty block collection at column col; the first one goes on the
    // current line unless newLine.
    Result<void> blockEntries(const Node& n, std::size_t col, bool newLine, std::string& out,
                              std::size_t depth) const {
        bool mapping = n.kind == Kind::mapping;
        if (mapping && n.children.size() % 2 != 0) return fail("yaml: mapping with a key and no value");
        for (std::size_t i = 0; i < n.children.size(); i += mapping ? 2 : 1) {
            if (i > 0 || newLine) {
                out += nl_;
                out += spaces(col);
            }
            Result<void> r = mapping ? blockPair(child(n, i), child(n, i + 1), col, out, depth + 1)
                                     : blockItem(child(n, i), col, out, depth + 1);
            if (!r) return r;
        }
        return {};
    }

    Result<void> key(const Node& k, bool flow, std::string& out, std::size_t depth) const {
        if (auto r = check(k, depth); !r) return r;
        if (k.kind != Kind::scalar) return fail("yaml: only scalar keys can be written");
        auto t = scalarText(k, flow);
        if (!t) return std::unexpected(t.error());
        out += *t;
        return {};
    }

    // A null child is shown as a document node, which check refuses, so a gap in the tree becomes
    // an error.
    static const Node& child(const Node& n, std::size_t i) {
        static const Node missing = [] {
            Node m;
            m.kind = Kind::document;
            return m;
        }();
        return n.children[i] ? *n.children[i] : missing;
    }

    // Run before a node is written. Anchors and other collection tags are refused because nothing
    // in the Emitter writes them. The depth limit also ends the recursion on a tree that contains
    // itself.
    static Result<void> check(const Node& n, std::size_t depth) {
        if (depth > maxDepth) return fail("yaml: nesting too deep");
        if (n.original()) return fail("yaml: parsed node moved into a created one");
        if (n.kind == Kind::document) return fail("yaml: missing or misplaced node");
        if (!n.anchor.empty()) return fail("yaml: anchors on created nodes are not supported");
        if (n.kind == Kind::mapping && !(n.tag.empty() || n.tag == "!!map")) return fail("yaml: tag cannot be written");
        if (n.kind == Kind::sequence && !(n.tag.empty() || n.tag == "!!seq")) return fail("yaml: tag cannot be written");
        return {};
    }

    std::string nl_;
};

// ---------------------------------------------------------------- rendering

struct Splice {
    // Bytes [start, end) of the source give way to text; start == end inserts.
    std::size_t start;
    std::size_t end;
    std::string text;
};

using Entries = std::vector<std::pair<const Node*, const Node*>>;

// Turns changes in a parsed tree into splices of its source. visit walks the tree and compares it
// with the layout that Builder recorded: parsed nodes must still stand in their old order, created
// ones become insertions or replaced values. build then applies the splices, and bytes outside
// them are copied unchanged, comments included. src_ is a reference, so the Document must outlive
// the Renderer.
class Renderer {
public:
    explicit Renderer(const Document& doc) : src_(doc.source), nl_(doc.lineEnd), emit_(doc.lineEnd) {}

    Result<void> visit(const Node& n, std::size_t depth) {
        if (depth > maxDepth) return fail("yaml: nesting too deep");
        switch (n.kind) {
        case Kind::scalar:
        case Kind::alias:
            // A parsed scalar whose value was edited in place causes no splice here; render then
            // fails, because readBack still finds the old value.
            if (!n.children.empty()) return fail("yaml: unsupported change");
            return {};
        case Kind::document:
            if (n.children.size() != n.layout.parsedCount) return fail("yaml: unsupported change");
            if (!n.children.empty()) {
                if (!parsedChild(n.children[0].get(), n, 0, false)) return fail("yaml: unsupported change");
                return visit(*n.children[0], depth + 1);
            }
            return {};
        case Kind::mapping: return visitMapping(n, depth);
        case Kind::sequence: return visitSequence(n, depth);
        }
        return {};
    }

    Result<std::string> build() {
        // Stable, because splices can share a position. When a nested sequence and the mapping
        // around it both grow at the same line end, visit has recorded the inner one first and it
        // has to stay first.
        std::stable_sort(splices_.begin(), splices_.end(),
                         [](const Splice& a, const Splice& b) { return a.start < b.start; });
        std::size_t size = src_.size();
        std::size_t pos = 0;
        for (const Splice& s : splices_) {
            if (s.start < pos || s.end < s.start || s.end > src_.size()) return fail("yaml: overlapping changes");
            pos = s.end;
            size += s.text.size();
        }
        std::string out;
        out.reserve(size);
        pos = 0;
        for (const Splice& s : splices_) {
            out.append(src_, pos, s.start - pos);
            out += s.text;
            pos = s.end;
        }
        out.append(src_, pos, std::string::npos);
        return out;
    }

private:
    // True if c still stands where the parser put it: same parent, index and role.
    static bool parsedChild(const Node* c, const Node& parent, std::size_t index, bool isKey) {
        return c && c->original() && c->layout.parent == &parent && c->layout.index == index &&
               c->layout.isKey == isKey;
    }

    Result<void> visitMapping(const Node& n, std::size_t depth) {
        if (n.children.size() % 2 != 0) return fail("yaml: mapping with a key and no value");
        // next is the index of the parsed pair expected next. Created pairs wait in pending until
        // a parsed key turns up and go in front of it, or are appended at the end. With a and b
        // parsed and the tree a, x, b, x is inserted before b.
        std::size_t next = 0;
        Entries pending;
        for (std::size_t i = 0; i < n.children.size(); i += 2) {
            const Node* k = n.children[i].get();
            const Node* v = n.children[i + 1].get();
            if (!k || !v) return fail("yaml: missing node");
            if (parsedChild(k, n, next, true)) {
                if (!pending.empty()) {
                    if (auto r = insertBefore(n, *k, pending, depth); !r) return r;
                    pending.clear();
                }
                if (auto r = visit(*k, depth + 1); !r) return r;
                if (parsedChild(v, n, next, false)) {
                    if (auto r = visit(*v, depth + 1); !r) return r;
                } else if (!v->original()) {
                    if (auto r = replaceValue(n, *k, *v, depth); !r) return r;
                } else {
                    return fail("yaml: parsed node moved");
                }
                ++next;
            } else if (!k->original() && !v->original()) {
                pending.emplace_back(k, v);
            } else {
                return fail("yaml: parsed node moved or removed");
            }
        }
        // Parsed pairs cannot be deleted: fewer found than were parsed is an error.
        if (next != n.layout.parsedCount) return fail("yaml: parsed node removed");
        if (!pending.empty()) return append(n, pending, depth);
        return {};
    }

    Result<void> visitSequence(const Node& n, std::size_t depth) {
        // The same walk with single entries. An item cannot be replaced: a created node in place
        // of a parsed one leaves next behind, and the following parsed item or the count below
        // then fails.
        std::size_t next = 0;
        Entries pending;
        for (const NodePtr& c : n.children) {
            if (!c) return fail("yaml: missing node");
            if (parsedChild(c.get(), n, next, false)) {
                if (!pending.empty()) {
                    if (auto r = insertBefore(n, *c, pending, depth); !r) return r;
                    pending.clear();
                }
                if (auto r = visit(*c, depth + 1); !r) return r;
                ++next;
            } else if (!c->original()) {
                pending.emplace_back(c.get(), nullptr);
            } else {
                return fail("yaml: parsed node moved");
            }
        }
        if (next != n.layout.parsedCount) return fail("yaml: parsed node removed");
        if (!pending.empty()) return append(n, pending, depth);
        return {};
    }

    // New entries of a block sequence follow their siblings' style when those are one-line
    // flow mappings (`- {name: a, type: ss}`).
    static bool flowItems(const Node& seq) {
        // The last parsed item decides; created ones behind it are passed over.
        for (auto it = seq.children.rbegin(); it != seq.children.rend(); ++it)
            if (*it && (*it)->original()) return (*it)->kind == Kind::mapping && (*it)->style == Style::flow;
        return false;
    }

    // flowStyle: flowItems(coll), asked once per batch of entries.
    Result<void> blockEntry(const Node& coll, bool flowStyle, const std::pair<const Node*, const Node*>& e,
                            std::size_t col, std::string& out, std::size_t depth) const {
        if (coll.kind == Kind::mapping) return emit_.blockPair(*e.first, *e.second, col, out, depth + 1);
        if (flowStyle && e.first->kind == Kind::mapping && !e.first->original()) {
            out += "- ";
            return emit_.inlineValue(*e.first, false, out, depth + 1);
        }
        return emit_.blockItem(*e.first, col, out, depth + 1);
    }

    Result<void> flowEntries(const Node& coll, const Entries& items, std::string& out, std::size_t depth) const {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += ", ";
            if (coll.kind == Kind::mapping) {
                if (auto r = emit_.inlineValue(*items[i].first, true, out, depth + 1); !r) return r;
                if (items[i].first->kind != Kind::scalar) return fail("yaml: only scalar keys can be written");
                out += ": ";
                if (auto r = emit_.inlineValue(*items[i].second, true, out, depth + 1); !r) return r;
            } else if (auto r = emit_.inlineValue(*items[i].first, true, out, depth + 1); !r) {
                return r;
            }
        }
        return {};
    }

    Result<void> insertBefore(const Node& coll, const Node& entry, const Entries& items, std::size_t depth) {
        if (!entry.layout.hasLead) return fail("yaml: cannot insert here");
        std::string text;
        if (coll.style == Style::flow) {
            if (coll.layout.lastToken == 0) return fail("yaml: cannot insert here");
            if (auto r = flowEntries(coll, items, text, depth); !r) return r;
            text += ", ";
        } else {
            std::size_t col = coll.layout.column;
            bool flowStyle = flowItems(coll);
            for (const auto& e : items) {
                if (auto r = blockEntry(coll, flowStyle, e, col, text, depth); !r) return r;
                text += nl_;
                text += spaces(col);
            }
        }
        // New text goes where the entry began. That place is already indented, so in a block
        // collection each new entry is followed by a line end and the indentation for the next. A
        // comment above the entry ends up above the new ones.
        splices_.push_back(Splice{entry.layout.lead, entry.layout.lead, std::move(text)});
        return {};
    }

    Result<void> append(const Node& coll, const Entries& items, std::size_t depth) {
        std::string text;
        if (coll.style == Style::flow) {
            // The separator depends on what stands last before the closing bracket. "[a, ]" has
            // its comma, so " b" gives "[a, b ]"; in "{a: }" the blank before the comma keeps ':'
            // apart from it: "{a: , b: 1 }".
            switch (coll.layout.lastToken) {
            case 0: return fail("yaml: cannot append here");
            case '[':
            case '{': break;
            case ',': text = " "; break;
            case ':': text = " , "; break;
            default: text = ", "; break;
            }
            if (auto r = flowEntries(coll, items, text, depth); !r) return r;
            splices_.push_back(Splice{coll.layout.lastEnd, coll.layout.lastEnd, std::move(text)});
            return {};
        }
        // A block collection grows after the line of its last token (a comment on that line
        // stays there); after a block scalar, which ends at a line start, it grows right there.
        std::size_t col = coll.layout.column;
        // For "a: 1 # n" the last token ends at 4; p moves on to the line end at 8, and "b: 2"
        // follows on a new line.
        std::size_t p = coll.span->end;
        bool atLineStart = p > 0 && isBreak(src_[p - 1]);
        if (!atLineStart)
            while (p < src_.size() && !isBreak(src_[p])) ++p;
        bool flowStyle = flowItems(coll);
        for (const auto& e : items) {
            std::string entry;
            if (auto r = blockEntry(coll, flowStyle, e, col, entry, depth); !r) return r;
            if (!atLineStart) text += nl_;
            text += spaces(col);
            text += entry;
            if (atLineStart) text += nl_;
        }
        splices_.push_back(Splice{p, p, std::move(text)});
        return {};
    }

    Result<void> replaceValue(const Node& map, const Node& key, const Node& value, std::size_t depth) {
        // Taken from the key, because the old value is no longer in the tree. The new one is
        // written on one line, collections too.
        Span old = key.layout.valueSpan;
        bool flow = map.style == Style::flow;
        std::string text;
        if (auto r = emit_.inlineValue(value, flow, text, depth + 1); !r) return r;
        // An empty value has no width. " " completes an existing "k:", ": " adds the missing
        // colon.
        if (old.start == old.end) {
            text.insert(0, key.layout.valueAfterValue ? " " : ": ");
        } else {
            std::size_t ls = old.start;
            while (ls > 0 && (src_[ls - 1] == ' ' || src_[ls - 1] == '\t')) --ls;
            bool ownLine = ls == 0 || isBreak(src_[ls - 1]);
            if (!flow && ownLine) {
                // A value on the lines after its key must stay indented past the key (a block
                // sequence may sit at the key's own column).
                std::size_t col = old.start - ls;
                // With "k:" and "- a" below it at column 0, col is 0, so two spaces are added; at
                // column 0 a plain x would not belong to k.
                if (col <= map.layout.column) text.insert(0, spaces(map.layout.column + 2 - col));
            }
            if (isBreak(src_[old.end - 1])) {
                // A block scalar ends after its line break and any blank lines below it; the
                // blank lines stay.
                old.end = endOfContentLines(old.start, old.end);
                text += nl_;
            }
        }
        splices_.push_back(Splice{old.start, old.end, std::move(text)});
        return {};
    }

    // end is at a line start; walks back over the blank lines above it that follow start's line.
    std::size_t endOfContentLines(std::size_t start, std::size_t end) const {
        // Take "k: |", "  a", an empty line and "b: 1", with start 3 and end 10. The line above 10
        // is empty, so end becomes 9; the line above 9 holds a, so 9 is returned and the empty
        // line survives.
        while (end > start) {
            std::size_t e = end;
            if (src_[e - 1] == '\n') --e;
            if (e > start && src_[e - 1] == '\r') --e;
            if (e == end) break;
            std::size_t ls = e;
            while (ls > start && (src_[ls - 1] == ' ' || src_[ls - 1] == '\t')) --ls;
            if (ls == start || !isBreak(src_[ls - 1])) break;
            end = ls;
        }
        return end;
    }

    const std::string& src_;
    std::string nl_;
    Emitter emit_;
    std::vector<Splice> splices_;
};

bool sameTreeAt(const Node& a, const Node& b, std::size_t depth) {
    // Trees deeper than this count as different, which also ends a comparison of trees that
    // contain themselves.
    if (depth > 2 * maxDepth + 2) return false;
    if (a.kind != b.kind || a.value != b.value || a.anchor != b.anchor) return false;
    // A created node has no source style to keep, so styles are compared between parsed nodes
    // alone.
    if (a.original() && b.original() && a.style != b.style) return false;
    // Compared as resolved, so a created 12 without a tag equals a parsed !!int "12".
    if (a.resolvedTag() != b.resolvedTag()) return false;
    if (a.children.size() != b.children.size()) return false;
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        if (!a.children[i] || !b.children[i]) return false;
        if (!sameTreeAt(*a.children[i], *b.children[i], depth + 1)) return false;
    }
    return true;
}

// sameTreeAt for one node against a parsed node given by its parts (children aside).
bool sameNode(const Node& a, Kind kind, std::string_view tag, Style style, std::string_view anchor,
              std::string_view value) {
    if (a.kind != kind || a.value != value || a.anchor != anchor) return false;
    if (a.original() && a.style != style) return false;
    if (a.tag == tag && a.style == style) return true;
    return resolveTag(a.kind, a.tag, a.style, a.value) == resolveTag(kind, tag, style, value);
}

enum class ReadBack { same, different, unreadable };

std::string_view view(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// parse followed by sameTree, without building the second tree: the events are compared with
// the intended tree as they arrive. Whatever parse refuses is unreadable, even after a difference.
ReadBack readBack(std::string_view bytes, const Node& want) {
    // The size limit, byte order mark, depth, anchors and placement are tested as in parse and
    // Builder; a rule changed there has to be changed here too.
    if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return ReadBack::unreadable;
    Parser parser(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
    struct Frame {
        const Node* want;  // null once the trees differ
        // Goes on counting after a difference, since misplaced depends on it.
        std::size_t count;
    };
    std::vector<Frame> frames;
    std::unordered_set<std::string> anchors;
    bool document = false;
    bool same = true;
    // parse refuses a node outside the document or a second one at its top.
    auto misplaced = [&] { return frames.empty() || (frames.size() == 1 && frames[0].count > 0); };
    // The intended node for the next entry of the innermost collection; null when the trees differ.
    auto nextEntry = [&]() -> const Node* {
        Frame& f = frames.back();
        const Node* n = f.want && f.count < f.want->children.size() ? f.want->children[f.count].get() : nullptr;
        ++f.count;
        if (!n) same = false;
        // Once same is false, nothing further is compared, but the events are still read.
        return same ? n : nullptr;
    };
    auto leaf = [&](Kind kind, std::string_view tag, Style style, std::string_view anchor, std::string_view value) {
        if (const Node* n = nextEntry(); n && !(sameNode(*n, kind, tag, style, anchor, value) && n->children.empty()))
            same = false;
    };
    auto close = [&](const Frame& f) {
        // Catches entries missing from the text; surplus ones were caught by nextEntry.
        if (f.want && f.count != f.want->children.size()) same = false;
    };
    auto sameDocument = [&] { return sameNode(want, Kind::document, {}, Style::none, {}, {}); };
    for (;;) {
        Event ev;
        if (!yaml_parser_parse(&parser.p, &ev.e)) return ReadBack::unreadable;
        const yaml_event_t& e = ev.e;
        switch (e.type) {
        case YAML_STREAM_END_EVENT:
            if (!document && !(sameDocument() && want.children.empty())) same = false;
            for (const Frame& f : frames) close(f);
            return same ? ReadBack::same : ReadBack::different;
        case YAML_DOCUMENT_START_EVENT:
            if (document) return ReadBack::unreadable;
            document = true;
            if (!sameDocument()) same = false;
            frames.push_back(Frame{same ? &want : nullptr, 0});
            break;
        case YAML_DOCUMENT_END_EVENT:
            for (const Frame& f : frames) close(f);
            frames.clear();
            break;
        case YAML_ALIAS_EVENT: {
            std::string_view name = view(e.data.alias.anchor);
            if (!anchors.contains(std::string(name)) || misplaced()) return ReadBack::unreadable;
            leaf(Kind::alias, {}, Style::none, {}, name);
            break;
        }
        case YAML_SCALAR_EVENT: {
            const auto& s = e.data.scalar;
            std::string_view anchor = view(s.anchor);
            if (!anchor.empty()) anchors.emplace(anchor);
            if (misplaced()) return ReadBack::unreadable;
            std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
            // The string from shortTag lasts until leaf returns, which keeps the view of it valid.
            leaf(Kind::scalar, shortTag(s.tag), scalarStyle(s.style), anchor, value);
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            bool mapping = e.type == YAML_MAPPING_START_EVENT;
            if (frames.size() > maxDepth) return ReadBack::unreadable;
            const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
            std::string_view anchor = view(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor);
            bool flow = mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
                                : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
            if (!anchor.empty()) anchors.emplace(anchor);
            if (misplaced()) return ReadBack::unreadable;
            const Node* n = nextEntry();
            if (n && !sameNode(*n, mapping ? Kind::mapping : Kind::sequence, shortTag(tag),
                               flow ? Style::flow : Style::block, anchor, {})) {
                same = false;
                n = nullptr;
            }
            // Pushed even when n is null, so nesting and placement stay checked.
            frames.push_back(Frame{n, 0});
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
            if (frames.size() < 2) return ReadBack::unreadable;
            close(frames.back());
            frames.pop_back();
            break;
        default:
            break;
        }
    }
}

}  // namespace

std::string Node::resolvedTag() const { return std::string(resolveTag(kind, tag, style, value)); }

Result<Document> parse(std::string_view bytes) {
    if (bytes.size() >= std::numeric_limits<std::uint32_t>::max()) return fail("yaml: input too large");
    Document doc;
    doc.source.assign(bytes);
    doc.bom = bytes.starts_with("\xEF\xBB\xBF");
    // The first line feed decides for the whole document: with '\r' before it, new lines end in
    // "\r\n" even if later ones do not.
    if (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos && lf > 0 && bytes[lf - 1] == '\r')
        doc.lineEnd = "\r\n";
    // Builder reads doc.source through views, so it has to be done before doc is moved; the nodes
    // keep offsets.
    auto root = Builder(doc.source, doc.bom ? 3 : 0).run();
    if (!root) return std::unexpected(root.error());
    doc.root = std::move(*root);
    return doc;
}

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
        bool ok = !n.value.empty() && std::none_of(n.value.begin(), n.value.end(), [](char c) {
            return c == ' ' || c == '\t' || isBreak(c) || std::string_view(",[]{}").find(c) != std::string_view::npos;
        });
        if (!ok) return fail("yaml: alias cannot be written");
        return "*" + n.value;
    }
    if (n.kind != Kind::scalar) return fail("yaml: not a scalar");
    if (!validUTF8(n.value)) return fail("yaml: text is not valid UTF-8");
    // target is the type the text must read back as. Plain text is used where it already reads as
    // that, otherwise quotes, with the tag in front unless it is a string: "12" tagged !!str gives
    // "12" in quotes, untagged it gives bare 12, and "abc" tagged !!int gives !!int "abc".
    std::string_view target = resolveTag(n.kind, n.tag, n.style, n.value);
    bool quotedStyle = n.style == Style::singleQuoted || n.style == Style::doubleQuoted;
    bool plain = !quotedStyle && plainSyntax(n.value, flowContext);
    if (target == "!!str") {
        if (plain && !ambiguousText(n.value)) return n.value;
        return doubleQuoted(n.value);
    }
    if (plain && coreTag(n.value) == target) return n.value;
    auto tag = tagText(target);
    if (!tag) return std::unexpected(tag.error());
    return *tag + " " + doubleQuoted(n.value);
}

Result<std::string> render(const Document& doc) {
    if (!doc.root || doc.root->kind != Kind::document || !doc.root->original())
        return fail("yaml: not a parsed document");
    // visit records the splices, build applies them, and readBack parses the result and compares
    // it with the tree. That last step catches edits that visit does not look at, such as a
    // changed tag or anchor on a parsed node, so text that differs from the tree is not returned.
    Renderer r(doc);
    if (auto v = r.visit(*doc.root, 0); !v) return std::unexpected(v.error());
    auto out = r.build();
    if (!out) return out;
    switch (readBack(*out, *doc.root)) {
    case ReadBack::unreadable: return fail("yaml: the changed document does not parse");
    case ReadBack::different: return fail("yaml: the changed document reads back differently");
    case ReadBack::same: break;
    }
    return out;
}

bool sameTree(const Node& a, const Node& b) { return sameTreeAt(a, b, 0); }

}  // namespace vantor::yaml
