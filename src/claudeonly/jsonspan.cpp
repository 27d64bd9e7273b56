#include "claudeonly/jsonspan.hpp"

#include "base/json.hpp"

namespace vantor::claudeonly {

namespace {

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && json::isSpace(s[i])) ++i;
    return i;
}

}  // namespace

const jsonMember* jsonObject::find(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->name == name) return &*it;
    return nullptr;
}

Result<jsonObject> scanObject(std::string_view text) {
    // The parser checks the whole text (size, depth, syntax, UTF-8); the walk below then
    // only has to find where things are.
    auto doc = json::parse(text, maxJsonSpanBytes);
    if (!doc) return fail(doc.error());
    if (!doc->is_object()) return fail("not a JSON object");
    return objectAt(text, skipSpace(text, 0));
}

Result<jsonObject> objectAt(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '{') return fail("not a JSON object");
    jsonObject obj;
    obj.open = at;
    std::size_t i = at + 1;
    for (;;) {
        const std::size_t lead = i;
        i = skipSpace(text, i);
        if (i >= text.size()) return fail("not a JSON object");
        if (text[i] == '}') break;
        jsonMember m;
        m.lead = lead;
        m.key = i;
        m.keyEnd = json::stringEnd(text, i);
        auto name = json::parse(text.substr(m.key, m.keyEnd - m.key));
        if (!name || !name->is_string()) return fail("not a JSON object");
        m.name = name->get<std::string>();
        i = skipSpace(text, m.keyEnd);
        if (i >= text.size() || text[i] != ':') return fail("not a JSON object");
        m.value = skipSpace(text, i + 1);
        if (m.value >= text.size()) return fail("not a JSON object");
        auto end = json::valueEnd(text, m.value);
        if (!end) return fail(end.error());
        m.end = *end;
        obj.members.push_back(std::move(m));
        i = skipSpace(text, *end);
        if (i < text.size() && text[i] == ',') {
            ++i;
        } else if (i >= text.size() || text[i] != '}') {
            return fail("not a JSON object");
        }
    }
    obj.close = i;
    return obj;
}

}  // namespace vantor::claudeonly
