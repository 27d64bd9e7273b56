/*
 * Saves JSON text and edits a JSON object one member at a time without decoding the values, so a
 * number keeps its exact spelling. rawMembers splits an object into raw texts; encodeRawMembers
 * joins them again, passing each value through compact and the whole through indent. Those two
 * helpers check nothing and rely on valid JSON.
 */
#include "claudeonly/jsonfile.hpp"

namespace vantor::claudeonly {

namespace {

using json::stringEnd;

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && json::isSpace(s[i])) ++i;
    return i;
}

// White space outside strings removed; <, >, & and the line and paragraph separators
// inside strings escaped, as Go compacts a raw value.
std::string compact(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool inString = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!inString) {
            if (json::isSpace(c)) continue;
            if (c == '"') inString = true;
            out += c;
            continue;
        }
        if (c == '\\') {
            out += c;
            // The escaped character is copied together with its backslash, so the quote in \" does
            // not end the string.
            if (i + 1 < s.size()) out += s[++i];
            continue;
        }
        if (c == '"') inString = false;
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
            // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the third byte alone tells
            // them apart.
            out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Go's json.Indent with no prefix and two spaces, over compact text.
std::string indent(std::string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    int depth = 0;
    bool needIndent = false;  // just opened a collection: newline before its first element
    auto newline = [&](int d) {
        out += '\n';
        out.append(static_cast<std::size_t>(d) * 2, ' ');
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (needIndent && c != '}' && c != ']') {
            needIndent = false;
            newline(depth);
        }
        if (c == '"') {
            // A string is copied whole, so braces, commas and colons inside it cannot change the
            // layout.
            std::size_t e = stringEnd(s, i);
            out.append(s.substr(i, e - i));
            // The loop's own increment then lands on the first character after the string.
            i = e - 1;
            continue;
        }
        switch (c) {
        case '{':
        case '[':
            out += c;
            needIndent = true;
            ++depth;
            break;
        case ',':
            out += c;
            newline(depth);
            break;
        case ':':
            out += ": ";
            break;
        case '}':
        case ']':
            // The depth drops before the line break, so the closing bracket lines up with the line
            // that opened it: in {"a":[1]} the 1 is indented by four spaces and its ] by two.
            --depth;
            if (needIndent) {
                needIndent = false;  // an empty collection stays on one line
            } else {
                newline(depth);
            }
            out += c;
            break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

Result<void> writeJSONText(const std::filesystem::path& path, std::string_view text) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) {
        if (auto r = files::createDirectories(path.parent_path(), 0700); !r) return r;
    }
    return files::writeFileAtomic(path, text, {.mode = 0600, .prepare = {}});
}

Result<std::map<std::string, std::string>> rawMembers(std::string_view text) {
    // The parsed document only proves that the text is one valid object. The scan below depends on
    // that: it steps over '{' and ':' without looking at them.
    auto doc = json::parse(text, maxRecordBytes);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("not a JSON object");
    std::map<std::string, std::string> out;
    std::size_t i = skipSpace(text, 0) + 1;  // past '{'
    for (;;) {
        i = skipSpace(text, i);
        if (i >= text.size() || text[i] == '}') break;
        if (text[i] == ',') {
            ++i;
            continue;
        }
        std::size_t keyEnd = stringEnd(text, i);
        auto key = json::parse(text.substr(i, keyEnd - i));
        if (!key || !key->is_string()) return fail("not a JSON object");
        i = skipSpace(text, keyEnd) + 1;  // past ':'
        i = skipSpace(text, i);
        auto end = json::valueEnd(text, i);
        if (!end) return fail(end.error());
        out[key->get<std::string>()] = std::string(text.substr(i, *end - i));
        i = *end;
    }
    return out;
}

std::string encodeRawMembers(const std::map<std::string, std::string>& members) {
    std::string c = "{";
    bool first = true;
    for (const auto& [name, raw] : members) {
        if (!first) c += ',';
        first = false;
        c += json::encode(name);
        c += ':';
        // indent adds its own white space and copies what it finds, so any left in the raw value
        // would show up twice.
        c += compact(raw);
    }
    c += '}';
    return indent(c);
}

}  // namespace vantor::claudeonly
