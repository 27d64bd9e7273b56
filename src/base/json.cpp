/*
 * Checks and parses JSON text, words the decode errors and builds JSON output. Input passes a size
 * check, then a token scan that finds where the first value ends and caps nesting, and only then
 * nlohmann's parser. Writer appends to one string and keeps a stack entry for each open list or
 * object, from which commas and indentation are worked out. Begin and end calls must therefore
 * pair up, and inside an object a key must precede its value.
 */
#include "base/json.hpp"

#include <charconv>
#include <cstdio>

namespace vantor::json {

namespace {

// Deep nesting is refused before it reaches recursive code (copies, the encoder).
constexpr std::size_t maxDepth = 1000;
// Keys echoed in error texts are cut to this many bytes.
constexpr std::size_t maxKeyEcho = 64;

void appendKey(std::string& out, std::string_view key) {
    if (key.size() > maxKeyEcho) {
        // The cut counts bytes and may split a multi-byte character, so the conversion runs after
        // it.
        out += toValidUTF8(key.substr(0, maxKeyEcho));
        out += "...";
    } else {
        out += toValidUTF8(key);
    }
}

// Recurses to the root first, so the outermost step is printed first: key "hosts", index 2, key
// "port" gives hosts[2].port. An index of -1 marks a step that is a key.
std::string renderPath(const detail::Path* p) {
    if (!p) return {};
    std::string out = renderPath(p->parent);
    if (p->index != static_cast<std::size_t>(-1)) {
        out += '[';
        out += std::to_string(p->index);
        out += ']';
    } else {
        if (!out.empty()) out += '.';
        appendKey(out, p->key);
    }
    return out;
}

const char* typeName(const nlohmann::json& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "list";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
    }
}

}  // namespace

namespace detail {

Error pathError(std::string what, const Path* path) {
    std::string msg = "json: " + what;
    if (path) msg += " at \"" + renderPath(path) + "\"";
    return Error(std::move(msg));
}

Error typeError(const nlohmann::json& j, const char* want, const Path* path) {
    return pathError(std::string("cannot decode ") + typeName(j) + " into " + want, path);
}

Error unknownKeyError(std::string_view key, const Path* path) {
    std::string what = "unknown key \"";
    appendKey(what, key);
    what += '"';
    return pathError(std::move(what), path);
}

Result<nlohmann::json> parseDocument(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return fail("json: input is larger than " + std::to_string(limit) + " bytes");
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    if (i == text.size()) return fail("json: unexpected end of JSON input");
    // Where the first value ends tells what follows apart from a syntax error inside it.
    auto end = valueEnd(text, i);
    // Too deep nesting is the one failure here; an unclosed string or collection yields the end of
    // the text and is left to the parser.
    if (!end) return fail(end.error());
    for (std::size_t k = *end; k < text.size(); ++k)
        if (!isSpace(text[k])) return fail("extra JSON data");
    try {
        // Leading white space stays in the slice so that the reported byte position counts from
        // the start of the input.
        return nlohmann::json::parse(text.substr(0, *end));
    } catch (const nlohmann::json::parse_error& e) {
        // nlohmann's own text quotes the input, which may hold a secret.
        return fail("json: invalid JSON near byte " + std::to_string(e.byte));
    } catch (const std::exception&) {
        // Reached by errors that are not syntax errors, such as a number too large for a double
        // (1e999).
        return fail("json: invalid JSON");
    }
}

}  // namespace detail

Result<nlohmann::json> parse(std::string_view text, std::size_t limit) { return detail::parseDocument(text, limit); }

// Skipping the byte after a backslash keeps an escaped quote from ending the string. A backslash
// as the last byte moves i past the end, hence the return of s.size() instead of i.
std::size_t stringEnd(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// Needs i < s.size(). Both bracket kinds share one depth counter, so a mismatch such as [} passes
// here and is refused by the parser.
Result<std::size_t> valueEnd(std::string_view s, std::size_t i) {
    char c = s[i];
    if (c == '"') return stringEnd(s, i);
    if (c == '{' || c == '[') {
        std::size_t depth = 0;
        while (i < s.size()) {
            char d = s[i];
            if (d == '"') {
                // Brackets inside a string must not change the depth.
                i = stringEnd(s, i);
                continue;
            }
            if (d == '{' || d == '[') {
                // 1000 open levels pass, the 1001st is refused.
                if (++depth > maxDepth) return fail("json: nesting too deep");
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return s.size();
    }
    while (i < s.size() && !isSpace(s[i]) && std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos) ++i;
    return i;
}


void Writer::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
    // The key has already placed the comma and indentation for this value.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (stack_.empty()) return;
    if (!stack_.back().empty) out_ += ',';
    stack_.back().empty = false;
    if (indent_) newline(stack_.size());
}

void Writer::close(char c) {
    bool empty = stack_.back().empty;
    // Popped before the newline so that the closing bracket lines up with the parent level; an
    // empty collection stays on one line as {} or [].
    stack_.pop_back();
    if (indent_ && !empty) newline(stack_.size());
    out_ += c;
}

void Writer::null() {
    beforeValue();
    out_ += "null";
}

void Writer::boolean(bool b) {
    beforeValue();
    out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t v) {
    beforeValue();
    // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::uinteger(std::uint64_t v) {
    beforeValue();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::number(double v) {
    // Tested ahead of beforeValue, because null() calls that itself and a second call could add a
    // stray comma.
    if (!std::isfinite(v)) {
        null();
        return;
    }
    beforeValue();
    // Shortest round-trip digits; exponent form only for very small or large magnitudes,
    // with the exponent written without a leading zero ("1e-7", "1e+21").
    char buf[64];
    double a = std::fabs(v);
    bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
    std::size_t n = static_cast<std::size_t>(r.ptr - buf);
    // 1e-07 becomes 1e-7. Positive exponents need no such step, as they start at 21 here.
    if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
        buf[n - 2] = buf[n - 1];
        --n;
    }
    out_.append(buf, n);
}

void Writer::string(std::string_view s) {
    beforeValue();
    writeString(s);
}

void Writer::writeString(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                // Control characters, and <, > and & so the text is safe inside HTML.
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out_ += "\\u00";
                    out_ += hex[c >> 4];
                    out_ += hex[c & 15];
                } else {
                    out_ += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const std::string_view seq = s.substr(i, decodeUTF8(s, i).length);
        if (seq.empty()) {
            // Only one byte is consumed, so decoding resumes at the very next one.
            out_ += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are legal in JSON strings but ended lines in older JavaScript, so both
        // are escaped.
        if (seq == "\xE2\x80\xA8") {
            out_ += "\\u2028";
        } else if (seq == "\xE2\x80\xA9") {
            out_ += "\\u2029";
        } else {
            out_.append(seq);
        }
        i += seq.size();
    }
    out_ += '"';
}

void Writer::beginObject() {
    // Must run before the push, so that the comma and the non-empty mark go to the enclosing
    // level.
    beforeValue();
    out_ += '{';
    stack_.push_back({});
}

void Writer::key(std::string_view k) {
    if (!stack_.back().empty) out_ += ',';
    stack_.back().empty = false;
    if (indent_) newline(stack_.size());
    // Calling string() instead would run beforeValue and add a second comma.
    writeString(k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
}

void Writer::endObject() { close('}'); }

void Writer::beginArray() {
    beforeValue();
    out_ += '[';
    stack_.push_back({});
}

void Writer::endArray() { close(']'); }

}  // namespace vantor::json
