/*
 * Puts a proxy address into the env object of a JSON settings file and takes it out again later.
 * ApplyClaudeCode checks the settings, writes a journal holding the previous bytes and a hash of
 * the new content, and only then replaces the file. RestoreClaudeCode reads that journal and puts
 * the old bytes back or, when the hash no longer matches, removes just the entries it recognises.
 * The journal is the state the two share, and its presence blocks a second apply. Top-level
 * members are carried as raw JSON text; env is the one that is parsed and encoded again.
 */
#include "claudeonly/claudecode.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "claudeonly/domains.hpp"
#include "claudeonly/jsonfile.hpp"
#include "platform/environment.hpp"
#include "platform/security.hpp"

namespace vantor::claudeonly {

namespace {

namespace fs = std::filesystem;

// Checked in this order: none of them may point elsewhere.
constexpr std::string_view proxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};

// Settings files are small; the bound only keeps a broken one from costing memory.
constexpr std::size_t maxSettingsBytes = 16u << 20;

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

// The content written back: members in byte order, two-space indentation, a final line feed.
std::string settingsText(const std::map<std::string, std::string>& members) {
    return encodeRawMembers(members) + "\n";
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

// Answers from the settings file and not from the journal. A file that is unreadable, blank or
// malformed gives false just like one with another proxy, so false does not tell the cause.
bool claudeCodeHolds(const fs::path& settingsPath, std::string_view proxyURL) {
    auto content = files::readFile(settingsPath, maxSettingsBytes);
    if (!content || blank(*content)) return false;
    auto members = rawMembers(*content);
    if (!members) return false;
    auto env = members->find("env");
    if (env == members->end()) return false;
    auto parsed = json::parse(env->second);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find("HTTPS_PROXY");
    return it != parsed->end() && textEquals(*it, proxyURL);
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
    // A blank file still has existed set, so restore writes its bytes back and does not delete it.
    if (s.existed && !blank(s.previous)) {
        auto members = rawMembers(s.previous);
        if (!members) return fail("Claude Code 设置文件不是有效 JSON 对象，未做修改");
        s.members = std::move(*members);
    }
    if (auto it = s.members.find("env"); it != s.members.end()) {
        auto env = json::parse(it->second);
        if (!env || !env->is_object()) return fail("Claude Code 设置里的 env 不是对象，未做修改");
        s.env = std::move(*env);
    }
    for (auto name : proxyVariables) {
        auto it = s.env.find(name);
        // A variable that already equals proxyURL passes; another text, or a value that is not a
        // string, is refused under each of the four names.
        if (it != s.env.end() && !textEquals(*it, proxyURL)) {
            return fail("Claude Code 设置里已有代理变量 " + std::string(name) + "，未覆盖；请先确认它的用途");
        }
    }
    return s;
}

Result<void> ApplyClaudeCode(const fs::path& settingsPath, const fs::path& journalPath, std::string_view proxyURL) {
    // A second apply would record the already changed file as the original and lose the real one.
    if (fileExists(journalPath)) return fail("已有未还原的 Claude Code 设置记录，请先还原");
    auto s = readClaudeCodeSettings(settingsPath, proxyURL);
    if (!s) return fail(s.error());

    s->env["HTTPS_PROXY"] = std::string(proxyURL);
    bool addedNoProxy = false;
    // Either spelling is the user's own choice and stays as it is. The flag tells restore whether
    // NO_PROXY came from here.
    if (!s->env.contains("NO_PROXY") && !s->env.contains("no_proxy")) {
        s->env["NO_PROXY"] = std::string(defaultNoProxy);
        addedNoProxy = true;
    }
    s->members["env"] = json::encode(s->env);
    std::string content = settingsText(s->members);

    claudeCodeJournal j;
    j.Existed = s->existed;
    j.Original.assign(s->previous.begin(), s->previous.end());
    j.WrittenHash = hashBytes(content);
    j.ProxyURL = std::string(proxyURL);
    j.AddedNoProxy = addedNoProxy;
    // The journal must be written before the settings change. A crash in between leaves a record
    // that restore can deal with, while the other order could leave a changed file with no way
    // back.
    if (auto r = writeJSON(journalPath, j); !r) return r;

    // Nothing was changed when the file cannot be written: the record goes again, so that
    // the mode does not count as applied for Claude Code.
    Result<void> written = settingsPath.has_parent_path()
                               ? files::createDirectories(settingsPath.parent_path(), 0700)
                               : Result<void>{};
    // A folder that could not be created skips the write but still reaches the cleanup below.
    if (written) written = writeFileAtomic(settingsPath, content);
    if (!written) (void)files::removeFile(journalPath);
    return written;
}

Result<void> RestoreClaudeCode(const fs::path& settingsPath, const fs::path& journalPath) {
    claudeCodeJournal j;
    if (auto r = readJSON(journalPath, j); !r) {
        // Without a journal there is nothing to undo, so restoring a second time succeeds.
        if (r.error().isNotFound()) return {};
        return fail("Claude Code 设置记录无法读取，未做修改");
    }
    auto content = files::readFile(settingsPath, maxSettingsBytes);
    if (!content) {
        // A settings file that has since been deleted is not created again, even when the journal
        // holds original bytes.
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
        // The journal goes last: when the file cannot be put back, the record stays and restore
        // can be tried again.
        if (!r) return r;
        return files::removeFile(journalPath);
    }

    // The user changed the file since: take out only what this program put in.
    auto members = rawMembers(*content);
    if (!members) return fail("Claude Code 设置文件已被改成无法解析的内容，未做修改");
    nlohmann::json env = nlohmann::json::object();
    if (auto it = members->find("env"); it != members->end()) {
        auto parsed = json::parse(it->second);
        if (!parsed || !parsed->is_object()) return fail("Claude Code 设置里的 env 已被改动，未做修改");
        env = std::move(*parsed);
    }
    std::vector<std::string> kept;
    bool removed = false;
    if (auto it = env.find("HTTPS_PROXY"); it != env.end()) {
        // The URL to look for comes from the journal, as the caller passes none. A value that
        // differs is left in place and named in the error at the end.
        if (textEquals(*it, j.ProxyURL)) {
            env.erase(it);
            removed = true;
        } else {
            kept.emplace_back("HTTPS_PROXY");
        }
    }
    if (j.AddedNoProxy) {
        // An edited NO_PROXY list also stays, but unlike HTTPS_PROXY it is not reported and does
        // not make restore fail.
        if (auto it = env.find("NO_PROXY"); it != env.end() && textEquals(*it, defaultNoProxy)) {
            env.erase(it);
            removed = true;
        }
    }
    // A file holding nothing of ours (the original put back, or a crash before our write)
    // keeps its bytes.
    if (removed) {
        if (env.empty())
            members->erase("env");
        else
            (*members)["env"] = json::encode(env);
        if (auto r = writeFileAtomic(settingsPath, settingsText(*members)); !r) return r;
    }

    // A kept HTTPS_PROXY leaves the journal in place, even if NO_PROXY was removed just now, and
    // ApplyClaudeCode refuses to run until a later restore succeeds.
    if (kept.empty()) return files::removeFile(journalPath);
    std::string names;
    for (const auto& k : kept) names += (names.empty() ? "" : "、") + k;
    return fail("Claude Code 设置里的 " + names + " 已被改成其他值，未删除");
}

}  // namespace vantor::claudeonly
