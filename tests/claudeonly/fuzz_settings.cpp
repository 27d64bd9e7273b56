// Claude Code's settings file is the user's. Whatever scans as an object has members whose
// spans hold the parser's values; the gateway's edit is refused only for the documented
// reasons, and taking it out of the file, untouched or with a byte added after it, gives
// back every byte the user had.
#include "base/json.hpp"
#include "claudeonly/claudecode.hpp"
#include "claudeonly/jsonspan.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace vantor;

namespace {

constexpr std::string_view url = "http://127.0.0.1:18789";

void check(bool ok) {
    if (!ok) std::abort();
}

void checkSpans(std::string_view text) {
    auto obj = claudeonly::scanObject(text);
    auto parsed = json::parse(text);
    check(obj.has_value() == (parsed && parsed->is_object()));
    if (!obj) return;
    std::size_t at = obj->open;
    for (const auto& m : obj->members) {
        check(at < m.lead && m.lead <= m.key && m.key < m.keyEnd && m.keyEnd < m.value && m.value < m.end);
        at = m.end;
        if (obj->find(m.name) != &m) continue;  // a repeat the parser drops
        auto value = json::parse(text.substr(m.value, m.end - m.value));
        check(value && parsed->contains(m.name) && (*parsed)[m.name] == *value);
    }
    check(at <= obj->close && text[obj->close] == '}');
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkSpans(text);

    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    bool acceptable = blank(body);
    bool oursBefore = false;  // a gateway variable already there goes on restore
    if (auto doc = json::parse(body); doc && doc->is_object()) {
        const auto env = doc->find("env");
        acceptable = env == doc->end() || env->is_object();
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
            if (env == doc->end() || !env->is_object() || !env->contains(name)) continue;
            const auto& v = (*env)[name];
            if (!v.is_string() || v.get<std::string>() != url) acceptable = false;
            if (std::string_view(name) == "HTTPS_PROXY" || std::string_view(name) == "https_proxy") oursBefore = true;
        }
    }
    auto edit = claudeonly::withGateway(text, url);
    check(edit.has_value() == acceptable);
    if (!edit) return 0;

    claudeonly::claudeCodeJournal j;
    j.Existed = true;
    j.Original.assign(text.begin(), text.end());
    j.ProxyURL = std::string(url);
    j.AddedNoProxy = edit->addedNoProxy;
    auto back = claudeonly::withoutGateway(edit->content, j);
    check(back && back->kept.empty());
    auto edited = claudeonly::withoutGateway(edit->content + "\n", j);
    check(edited && edited->kept.empty());
    if (!blank(body) && !oursBefore) {
        check(back->content == text);
        check(edited->content == std::string(text) + "\n");
    }
    return 0;
}
