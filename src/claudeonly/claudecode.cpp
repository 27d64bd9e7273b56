#include "claudeonly/claudecode.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "claudeonly/domains.hpp"
#include "claudeonly/jsonfile.hpp"
#include "claudeonly/jsonspan.hpp"
#include "platform/environment.hpp"
#include "platform/security.hpp"

#include <algorithm>
#include <expected>
#include <optional>

namespace vantor::claudeonly {

namespace {

namespace fs = std::filesystem;

// Checked in this order: none of them may point elsewhere.
constexpr std::string_view proxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};

// Both spellings are written: where names are case-sensitive Claude Code reads the
// lower-case one first, so one left in the user's shell would win over ours.
constexpr std::string_view gatewayNames[] = {"HTTPS_PROXY", "https_proxy"};
constexpr std::string_view noProxyNames[] = {"NO_PROXY", "no_proxy"};

// Settings files are small; the bound only keeps a broken one from costing memory.
constexpr std::size_t maxSettingsBytes = maxJsonSpanBytes;

// Windows PowerShell 5.1 writes one; Claude Code reads past it, and so do we, keeping it.
constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// An empty string counts as blank too, so readClaudeCodeSettings takes an empty or whitespace-only
// file as one without members and not as broken JSON.
bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    return true;
}

bool textEquals(const nlohmann::json& v, std::string_view text) {
    // The type check comes first because get_ref throws when the value is not a string; a number
    // or null simply compares unequal.
    return v.is_string() && v.get_ref<const std::string&>() == text;
}

std::string_view markOf(std::string_view content) {
    return content.starts_with(byteOrderMark) ? byteOrderMark : std::string_view();
}

// A settings body (the text after the mark) taken apart.
struct settingsDoc {
    std::optional<jsonObject> top;      // none when the body is blank
    std::optional<jsonObject> env;      // none without an env member
    nlohmann::json values = nlohmann::json::object();  // the whole document
    nlohmann::json envValues = nlohmann::json::object();
};

enum class unreadable { document, env };

std::expected<settingsDoc, unreadable> readDoc(std::string_view body) {
    settingsDoc d;
    if (blank(body)) return d;
    auto values = json::parse(body, maxJsonSpanBytes);
    if (!values || !values->is_object()) return std::unexpected(unreadable::document);
    auto top = objectAt(body, body.find('{'));
    if (!top) return std::unexpected(unreadable::document);
    d.values = std::move(*values);
    if (const jsonMember* m = top->find("env")) {
        const auto it = d.values.find("env");
        if (it == d.values.end() || !it->is_object()) return std::unexpected(unreadable::env);
        auto env = objectAt(body, m->value);
        if (!env) return std::unexpected(unreadable::env);
        d.env = std::move(*env);
        d.envValues = *it;
    }
    d.top = std::move(*top);
    return d;
}

// What goes before each member's name, between name and value, and before the closing
// brace of an object we write members into.
struct layout {
    std::string lead, colon, closing;
};

// The layout inside a new or empty object that is the value of a member written with this
// lead and colon, in an object whose '{' is at parentOpen: one level deeper, in the
// file's own line ending; on one line, the same spacing inside as outside.
layout nestedLayout(std::string_view text, std::size_t parentOpen, std::string_view lead, std::string_view colon) {
    const auto nl = lead.rfind('\n');
    if (nl == std::string_view::npos) return {std::string(lead), std::string(colon), std::string(lead)};
    const std::size_t from = nl > 0 && lead[nl - 1] == '\r' ? nl - 1 : nl;
    const std::string newline(lead.substr(from, nl + 1 - from));
    const std::string_view indent = lead.substr(nl + 1);
    // One level is what the member is indented beyond the line its object opens on.
    const auto lineBreak = parentOpen == 0 ? std::string_view::npos : text.rfind('\n', parentOpen - 1);
    const std::size_t lineStart = lineBreak == std::string_view::npos ? 0 : lineBreak + 1;
    std::size_t k = lineStart;
    while (k < parentOpen && (text[k] == ' ' || text[k] == '\t')) ++k;
    const std::string_view outer = text.substr(lineStart, k - lineStart);
    const std::string_view unit =
        indent.size() > outer.size() && indent.starts_with(outer) ? indent.substr(outer.size()) : indent;
    return {newline + std::string(indent) + std::string(unit), std::string(colon), newline + std::string(indent)};
}

using newMembers = std::vector<std::pair<std::string_view, std::string>>;  // name, JSON value

std::string memberText(const layout& l, std::string_view name, std::string_view raw) {
    return l.lead + json::encode(name) + l.colon + std::string(raw);
}

// The members for an empty object: its whole inside.
std::string innerText(const layout& l, const newMembers& add) {
    std::string s;
    for (const auto& [name, raw] : add) {
        if (!s.empty()) s += ',';
        s += memberText(l, name, raw);
    }
    return s + l.closing;
}

std::string_view span(std::string_view text, std::size_t from, std::size_t to) { return text.substr(from, to - from); }

// Adds members to obj: after its last member in that member's layout, or as the whole
// inside of an empty object in the layout given.
void insertMembers(std::string& text, const jsonObject& obj, const newMembers& add, const layout& empty) {
    if (obj.members.empty()) {
        text.replace(obj.open + 1, obj.close - obj.open - 1, innerText(empty, add));
        return;
    }
    const jsonMember& last = obj.members.back();
    const layout l{std::string(span(text, last.lead, last.key)), std::string(span(text, last.keyEnd, last.value)), {}};
    std::string s;
    for (const auto& [name, raw] : add) s += "," + memberText(l, name, raw);
    text.insert(last.end, s);
}

// Takes the marked members out of obj, each with the comma before it and its lead; a first
// member goes with the comma after it, so the next one's lead is the first. This undoes
// insertMembers exactly.
void eraseMembers(std::string& text, const jsonObject& obj, const std::vector<bool>& erase) {
    const auto& m = obj.members;
    std::size_t first = 0;  // the first member that stays
    while (first < m.size() && erase[first]) ++first;
    std::vector<std::pair<std::size_t, std::size_t>> gone;  // in text order
    if (first > 0) gone.emplace_back(obj.open + 1, first < m.size() ? m[first].lead : m.back().end);
    for (std::size_t i = first + 1; i < m.size(); ++i) {
        if (erase[i]) gone.emplace_back(m[i - 1].end, m[i].end);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& [from, to] : gone) {
        out.append(text, at, from - at);
        at = to;
    }
    out.append(text, at);
    text = std::move(out);
}

// Apply's reading of a settings body, with its refusals.
Result<settingsDoc> readForApply(std::string_view body, std::string_view proxyURL) {
    auto d = readDoc(body);
    if (!d) {
        if (d.error() == unreadable::document) return fail("Claude Code 设置文件不是有效 JSON 对象，未做修改");
        return fail("Claude Code 设置里的 env 不是对象，未做修改");
    }
    for (auto name : proxyVariables) {
        auto it = d->envValues.find(name);
        if (it != d->envValues.end() && !textEquals(*it, proxyURL)) {
            return fail("Claude Code 设置里已有代理变量 " + std::string(name) + "，未覆盖；请先确认它的用途");
        }
    }
    return std::move(*d);
}

}  // namespace

// The comparison in RestoreClaudeCode rests on this hash, so even a change of whitespace in the
// settings file counts as an edit.
std::string hashBytes(std::string_view data) {
    auto d = crypto::sha256(data);
    return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Result<void> writeFileAtomic(const fs::path& path, std::string_view data) {
    // A link stays a link: the file it points to is the one replaced.
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(path, ec)) {
        target = fs::weakly_canonical(path, ec);
        if (ec) return fail("无法解析 Claude Code 设置文件的链接");
    }
    const auto st = fs::status(target, ec);
    // A file that is missing, or whose status cannot be read, has no permissions to carry over.
    if (ec || !fs::exists(st)) return files::writeFileAtomic(target, data, {.mode = 0600, .prepare = {}});
    // The file keeps its own access: its permission bits, on Windows its access list.
    const auto mode = static_cast<std::uint32_t>(st.permissions()) & 07777;
    // The callback holds target and mode by reference, so it must not be kept beyond this call.
    return files::writeFileAtomic(target, data,
                                  {.mode = mode, .prepare = [&](const fs::path& temporary) {
                                       return platform::preservePermissions(target, temporary, mode);
                                   }});
}

bool claudeCodeHolds(const fs::path& settingsPath, std::string_view proxyURL) {
    auto content = files::readFile(settingsPath, maxSettingsBytes);
    if (!content) return false;
    auto d = readDoc(std::string_view(*content).substr(markOf(*content).size()));
    if (!d || !d->env) return false;
    for (auto name : gatewayNames) {
        auto it = d->envValues.find(name);
        if (it == d->envValues.end() || !textEquals(*it, proxyURL)) return false;
    }
    return true;
}

Result<fs::path> ClaudeCodeSettingsPath() {
    std::string dir = platform::environmentVariable("CLAUDE_CONFIG_DIR");
    // With CLAUDE_CONFIG_DIR=/x the result is /x/settings.json; the .claude level is added only
    // below the home folder.
    if (!dir.empty()) return files::pathFromUtf8(dir) / "settings.json";
    std::string home = platform::homeFolder();
    if (home.empty()) return fail("the user's home folder is not defined");
    return files::pathFromUtf8(home) / ".claude" / "settings.json";
}

Result<std::string> ClaudeCodeProxyURL(std::string_view gateway) {
    auto gw = gatewayAddr(gateway);
    if (!gw) return fail(gw.error());
    return "http://" + gw->toString();
}

Result<claudeCodeSettings> readClaudeCodeSettings(const fs::path& settingsPath, std::string_view proxyURL) {
    claudeCodeSettings s;
    auto content = files::readFile(settingsPath, maxSettingsBytes);
    if (content) {
        s.existed = true;
        s.previous = std::move(*content);
    } else if (!content.error().isNotFound()) {
        return fail("无法读取 Claude Code 设置文件");
    }
    auto d = readForApply(std::string_view(s.previous).substr(markOf(s.previous).size()), proxyURL);
    if (!d) return fail(d.error());
    s.env = std::move(d->envValues);
    return s;
}

Result<gatewayEdit> withGateway(std::string_view content, std::string_view proxyURL) {
    const std::string_view mark = markOf(content);
    std::string body(content.substr(mark.size()));
    auto d = readForApply(body, proxyURL);
    if (!d) return fail(d.error());

    gatewayEdit out;
    nlohmann::json expected = std::move(d->values);
    nlohmann::json& env = expected["env"];
    if (env.is_null()) env = nlohmann::json::object();
    out.addedNoProxy = !env.contains("NO_PROXY") && !env.contains("no_proxy");
    newMembers add;  // in ascending byte order, as our own objects are written
    auto set = [&](std::string_view name, std::string_view value) {
        if (env.contains(name)) return;  // the gateway's URL already (checked above)
        env[std::string(name)] = std::string(value);
        add.emplace_back(name, json::encode(std::string(value)));
    };
    set("HTTPS_PROXY", proxyURL);
    if (out.addedNoProxy) set("NO_PROXY", defaultNoProxy);
    set("https_proxy", proxyURL);
    if (out.addedNoProxy) set("no_proxy", defaultNoProxy);

    if (!add.empty()) {
        if (!d->top) {
            // Nothing to keep: a fresh document, as our own records are laid out.
            body = "{}\n";
            auto top = scanObject(body);
            if (!top) return fail(top.error());
            d->top = std::move(*top);
        }
        const jsonObject& top = *d->top;
        if (d->env) {
            const jsonMember& member = *top.find("env");
            insertMembers(body, *d->env, add,
                          nestedLayout(body, top.open, span(body, member.lead, member.key),
                                       span(body, member.keyEnd, member.value)));
        } else {
            // A new env member: after the last top-level one in its layout, or alone in
            // two-space indentation with the file's line ending.
            layout outer{"\n  ", ": ", "\n"};
            if (body.find("\r\n") != std::string::npos) outer = {"\r\n  ", ": ", "\r\n"};
            if (!top.members.empty()) {
                const jsonMember& last = top.members.back();
                outer = {std::string(span(body, last.lead, last.key)), std::string(span(body, last.keyEnd, last.value)),
                         {}};
            }
            const std::string envText =
                "{" + innerText(nestedLayout(body, top.open, outer.lead, outer.colon), add) + "}";
            insertMembers(body, top, {{"env", envText}}, outer);
        }
    }
    // The edit must read back as exactly the intended document.
    auto back = json::parse(body, maxJsonSpanBytes);
    if (!back || *back != expected) return fail("Claude Code 设置文件不是有效 JSON 对象，未做修改");
    out.content = std::string(mark) + body;
    return out;
}

Result<gatewayRemoval> withoutGateway(std::string_view content, const claudeCodeJournal& journal) {
    constexpr std::string_view unparsable = "Claude Code 设置文件已被改成无法解析的内容，未做修改";
    constexpr std::string_view envChanged = "Claude Code 设置里的 env 已被改动，未做修改";
    gatewayRemoval out;
    out.content = std::string(content);
    const std::string_view mark = markOf(content);
    std::string body(content.substr(mark.size()));
    auto d = readDoc(body);
    if (!d) return fail(std::string(d.error() == unreadable::document ? unparsable : envChanged));
    if (!d->top) return fail(std::string(unparsable));
    if (!d->env) return out;  // nothing of ours in it

    std::vector<std::string_view> remove;
    for (auto name : gatewayNames) {
        auto it = d->envValues.find(name);
        if (it == d->envValues.end()) continue;
        if (textEquals(*it, journal.ProxyURL)) {
            remove.push_back(name);
        } else {
            out.kept.emplace_back(name);
        }
    }
    if (journal.AddedNoProxy) {
        for (auto name : noProxyNames) {
            auto it = d->envValues.find(name);
            if (it != d->envValues.end() && textEquals(*it, defaultNoProxy)) remove.push_back(name);
        }
    }
    // A file holding nothing of ours (the original put back, or a crash before our write)
    // keeps its bytes.
    if (remove.empty()) return out;

    nlohmann::json expected = std::move(d->values);
    for (auto name : remove) expected["env"].erase(std::string(name));
    std::vector<bool> erase;
    for (const jsonMember& m : d->env->members)
        erase.push_back(std::find(remove.begin(), remove.end(), m.name) != remove.end());
    eraseMembers(body, *d->env, erase);

    // An env left empty: ours goes, the user's gets back the inside it had.
    std::string_view original(reinterpret_cast<const char*>(journal.Original.data()), journal.Original.size());
    original.remove_prefix(markOf(original).size());
    auto before = readDoc(original);
    auto now = readDoc(body);
    if (!now || !now->env) return fail(std::string(envChanged));
    if (now->env->members.empty()) {
        if (before && before->env) {
            if (before->env->members.empty()) {
                body.replace(now->env->open + 1, now->env->close - now->env->open - 1,
                             span(original, before->env->open + 1, before->env->close));
            }
        } else {
            expected.erase("env");
            const jsonObject& top = *now->top;
            const jsonMember* ours = top.find("env");
            std::vector<bool> envMember;
            for (const jsonMember& m : top.members) envMember.push_back(&m == ours);
            eraseMembers(body, top, envMember);
            if (top.members.size() == 1 && before && before->top && before->top->members.empty()) {
                body.replace(top.open + 1, body.find('}', top.open) - top.open - 1,
                             span(original, before->top->open + 1, before->top->close));
            }
        }
    }
    auto back = json::parse(body, maxJsonSpanBytes);
    if (!back || *back != expected) return fail(std::string(envChanged));
    out.content = std::string(mark) + body;
    out.changed = true;
    return out;
}

Result<void> ApplyClaudeCode(const fs::path& settingsPath, const fs::path& journalPath, std::string_view proxyURL) {
    if (fileExists(journalPath)) return fail("已有未还原的 Claude Code 设置记录，请先还原");
    auto s = readClaudeCodeSettings(settingsPath, proxyURL);
    if (!s) return fail(s.error());
    auto edit = withGateway(s->previous, proxyURL);
    if (!edit) return fail(edit.error());

    claudeCodeJournal j;
    j.Existed = s->existed;
    j.Original.assign(s->previous.begin(), s->previous.end());
    j.WrittenHash = hashBytes(edit->content);
    j.ProxyURL = std::string(proxyURL);
    j.AddedNoProxy = edit->addedNoProxy;
    if (auto r = writeJSON(journalPath, j); !r) return r;

    // Nothing was changed when the file cannot be written: the record goes again, so that
    // the mode does not count as applied for Claude Code.
    Result<void> written = settingsPath.has_parent_path()
                               ? files::createDirectories(settingsPath.parent_path(), 0700)
                               : Result<void>{};
    if (written) written = writeFileAtomic(settingsPath, edit->content);
    if (!written) (void)files::removeFile(journalPath);
    return written;
}

Result<void> RestoreClaudeCode(const fs::path& settingsPath, const fs::path& journalPath) {
    claudeCodeJournal j;
    if (auto r = readJSON(journalPath, j); !r) {
        if (r.error().isNotFound()) return {};
        return fail("Claude Code 设置记录无法读取，未做修改");
    }
    auto content = files::readFile(settingsPath, maxSettingsBytes);
    if (!content) {
        if (content.error().isNotFound()) return files::removeFile(journalPath);
        return fail("无法读取 Claude Code 设置文件");
    }

    if (hashBytes(*content) == j.WrittenHash) {
        // Nobody touched the file: put back exactly what was there.
        Result<void> r = j.Existed
                             ? writeFileAtomic(settingsPath, std::string_view(reinterpret_cast<const char*>(
                                                                                  j.Original.data()),
                                                                              j.Original.size()))
                             : files::removeFile(settingsPath);
        if (!r) return r;
        return files::removeFile(journalPath);
    }

    // The user changed the file since: take out only what this program put in.
    auto out = withoutGateway(*content, j);
    if (!out) return fail(out.error());
    if (out->changed) {
        if (auto r = writeFileAtomic(settingsPath, out->content); !r) return r;
    }
    if (out->kept.empty()) return files::removeFile(journalPath);
    std::string names;
    for (const auto& k : out->kept) names += (names.empty() ? "" : "、") + k;
    return fail("Claude Code 设置里的 " + names + " 已被改成其他值，未删除");
}

}  // namespace vantor::claudeonly
