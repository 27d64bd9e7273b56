#include "claudeonly/manager.hpp"

#include "base/files.hpp"
#include "base/supportlog.hpp"
#include "claudeonly/claudecode.hpp"
#include "claudeonly/domains.hpp"
#include "claudeonly/jsonfile.hpp"
#include "platform/security.hpp"

namespace vantor::claudeonly {

namespace {

namespace fs = std::filesystem;
using supportlog::Kind;

void step(std::string_view name) { supportlog::note(Kind::deploy, "claude-only step", {{"step", name}}); }

// Whether the browsers' traffic beside Claude goes direct or to the system proxy; never its address.
std::string_view upstreamKind(const Upstream& up) { return up.Proxy.empty() ? "direct" : "system-proxy"; }

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

}  // namespace

Manager::Manager(fs::path dir, std::shared_ptr<PolicyStore> store, std::vector<Browser> browsers,
                 fs::path settingsPath, SystemReader readSystem, std::shared_ptr<PolicyStore> machine)
    : dir_(std::move(dir)),
      store_(std::move(store)),
      browsers_(std::move(browsers)),
      settingsPath_(std::move(settingsPath)),
      readSystem_(std::move(readSystem)),
      machine_(std::move(machine)) {}

ModeStatus Manager::Status() {
    std::lock_guard lock(mu_);
    return statusLocked();
}

ModeStatus Manager::statusLocked() {
    ModeStatus st;
    st.Browser = fileExists(policyJournal());
    st.ClaudeCode = fileExists(codeJournal());
    st.Active = st.Browser || st.ClaudeCode;
    st.NeedsUpdate = st.Browser && needsUpdate_;
    modeRecord rec;
    if (readJSON(record(), rec)) {
        st.Gateway = rec.Gateway;
        st.Upstream = rec.Upstream.Proxy;
        st.UpdatedAt = rec.Updated;
        if (auto hosts = Hosts(rec.Settings.IncludeShared, rec.Settings.ExtraDomains)) {
            st.Hosts = static_cast<int>(hosts->size());
        }
    }
    // What is really there: the records say what was written, the files and keys say
    // whether it still is.
    if (st.Browser && store_) {
        claudeonly::policyJournal j;
        const bool intact = readJSON(policyJournal(), j) && j.Stage == "applied" && checkOwned(*store_, j.Entries);
        if (!intact) {
            st.Warnings.emplace_back("浏览器策略与本程序写入的不一致（已被删除、修改或未写完）；请先恢复，再重新启用。");
        }
    }
    if (st.ClaudeCode) {
        claudeCodeJournal j;
        if (!readJSON(codeJournal(), j) || !claudeCodeHolds(settingsPath_, j.ProxyURL)) {
            st.Warnings.emplace_back("Claude Code 设置文件里已没有本程序写入的代理；重新启用专用模式即可修复。");
        }
    }
    return st;
}

// Runs before the lock is taken, which works because it reads only the caller's settings and
// store_, which no method reassigns. A store is required even when only Claude Code is selected.
Result<void> Manager::preconditions(const Settings& s) const {
    if (!store_) return fail(std::string(windowsOnly));
    if (!s.Browser && !s.ClaudeCode) return fail("请至少选择一项：浏览器中的 Claude 或 Claude Code");
    return {};
}

Result<Upstream> Manager::upstreamFor(const Settings& s) {
    // Without the browser part the system proxy is not read, so a failure to read it cannot stop a
    // change to Claude Code alone.
    if (!s.Browser) return Upstream{};
    if (!readSystem_) return fail("无法读取系统代理设置");
    auto sp = readSystem_();
    if (!sp) return fail(sp.error());
    return UpstreamFromSystem(*sp);
}

Result<void> Manager::checkMachinePolicies(const Settings& s) {
    if (!s.Browser || !machine_) return {};
    // The current proxy policy and the older names it replaced; any of them wins over ours.
    for (const Browser& b : browsers_) {
        for (const char* name : {"ProxySettings", "ProxyMode", "ProxyServer", "ProxyPacUrl"}) {
            auto v = machine_->Get(b.Key, name);
            // A policy that exists but is not a plain string comes back as the notPlainString
            // error, and still counts as present. Any other error leaves the question open, so the
            // next line fails instead of assuming there is no policy.
            const bool present = v ? v->has_value() : v.error().message() == notPlainString;
            if (!v && !present) return fail(v.error());
            if (present) {
                return fail("本机已有管理员为 " + b.Name + " 设置的机器级代理策略（HKLM\\" + b.Key + "\\" + name +
                            "），它会覆盖本程序的设置；未做任何修改。");
            }
        }
    }
    return {};
}

Result<void> Manager::Check(std::string_view gateway, const Settings& s) {
    if (auto r = preconditions(s); !r) return r;
    std::lock_guard lock(mu_);
    auto up = upstreamFor(s);
    if (!up) return fail(up.error());
    auto values = PolicyValues({std::string(gateway), s.IncludeShared, s.ExtraDomains, *up});
    if (!values) return fail(values.error());
    if (auto r = checkMachinePolicies(s); !r) return r;
    if (s.Browser && !fileExists(policyJournal())) {
        if (auto r = checkForeign(*store_, policyEntries(browsers_, values->values)); !r) return r;
    }
    if (s.ClaudeCode && !fileExists(codeJournal())) {
        auto url = ClaudeCodeProxyURL(gateway);
        if (!url) return fail(url.error());
        if (auto r = readClaudeCodeSettings(settingsPath_, *url); !r) return fail(r.error());
    }
    return {};
}

std::pair<ModeStatus, Result<void>> Manager::Apply(std::string_view gateway, const Settings& s,
                                                   const std::function<Result<void>()>& beforeWrite) {
    supportlog::note(Kind::deploy, "claude-only apply started",
                     {{"browser", s.Browser},
                      {"claudeCode", s.ClaudeCode},
                      {"includeShared", s.IncludeShared},
                      {"extraDomains", s.ExtraDomains.size()}});
    if (auto r = preconditions(s); !r) {
        supportlog::note(Kind::error, "claude-only apply refused", {{"error", r.error()}});
        return {ModeStatus{}, r};
    }
    std::lock_guard lock(mu_);
    auto failed = [&](Error e) {
        supportlog::note(Kind::error, "claude-only apply failed", {{"error", e}});
        return std::pair<ModeStatus, Result<void>>{statusLocked(), fail(std::move(e))};
    };

    auto up = upstreamFor(s);
    if (!up) return failed(up.error());
    auto values = PolicyValues({std::string(gateway), s.IncludeShared, s.ExtraDomains, *up});
    if (!values) return failed(values.error());
    auto url = ClaudeCodeProxyURL(gateway);
    if (!url) return failed(url.error());
    if (auto r = checkMachinePolicies(s); !r) return failed(r.error());
    if (beforeWrite) {
        if (auto r = beforeWrite(); !r) return failed(r.error());
    }

    if (auto r = platform::makePrivateDir(dir_); !r) return failed(r.error());

    // Browser part.
    bool wrotePolicies = false;
    const bool policiesApplied = fileExists(policyJournal());
    if (s.Browser && policiesApplied) {
        if (auto r = UpdatePolicies(*store_, policyJournal(), browsers_, *values); !r) return failed(r.error());
        step("browser-policies-updated");
    } else if (s.Browser) {
        if (auto r = ApplyPolicies(*store_, policyJournal(), browsers_, *values); !r) {
            // A write that failed half-way leaves its journal: take away what it wrote, so
            // that no browser is left with a mandatory script for a mode that did not apply.
            if (fileExists(policyJournal())) (void)RestorePolicies(*store_, policyJournal());
            return failed(r.error());
        }
        wrotePolicies = true;
        step("browser-policies-written");
    } else if (policiesApplied) {
        if (auto r = RestorePolicies(*store_, policyJournal()); !r) return failed(r.error());
        step("browser-policies-removed");
    }

    // Claude Code part.
    Result<void> code;
    claudeCodeJournal current;
    const bool codeApplied = fileExists(codeJournal());
    // The record alone is not enough: the file must still hold what we wrote.
    const bool sameURL = codeApplied && readJSON(codeJournal(), current) && current.ProxyURL == *url &&
                         claudeCodeHolds(settingsPath_, *url);
    if (s.ClaudeCode && !sameURL) {
        if (codeApplied) code = RestoreClaudeCode(settingsPath_, codeJournal());
        if (code) code = ApplyClaudeCode(settingsPath_, codeJournal(), *url);
    } else if (!s.ClaudeCode && codeApplied) {
        code = RestoreClaudeCode(settingsPath_, codeJournal());
    }
    if (!code) {
        // Policies written by this call go again; an update or a restore stays.
        if (wrotePolicies) (void)RestorePolicies(*store_, policyJournal());
        return failed(code.error());
    }
    if (s.ClaudeCode && !sameURL) step("claude-code-settings-written");
    if (!s.ClaudeCode && codeApplied) step("claude-code-settings-restored");

    modeRecord rec;
    rec.Gateway = std::string(gateway);
    rec.Settings = s;
    rec.Upstream = *up;
    rec.Updated = Time::now();
    if (auto r = writeJSON(record(), rec); !r) return failed(r.error());
    needsUpdate_ = false;

    ModeStatus st = statusLocked();
    std::vector<std::string> warnings = std::move(values->warnings);
    warnings.insert(warnings.end(), st.Warnings.begin(), st.Warnings.end());
    st.Warnings = std::move(warnings);
    supportlog::note(Kind::deploy, "claude-only apply done",
                     {{"upstream", upstreamKind(*up)}, {"hosts", st.Hosts}, {"warnings", st.Warnings.size()}});
    return {std::move(st), Result<void>{}};
}

Result<void> Manager::Restore() {
    std::lock_guard lock(mu_);
    supportlog::note(Kind::restore, "claude-only restore started");
    std::vector<std::string> problems;
    if (auto r = RestoreClaudeCode(settingsPath_, codeJournal()); !r) problems.push_back(r.error().message());
    if (store_) {
        if (auto r = RestorePolicies(*store_, policyJournal()); !r) problems.push_back(r.error().message());
    } else if (fileExists(policyJournal())) {
        problems.emplace_back("浏览器策略只能在 Windows 上还原");
    }
    if (!problems.empty()) {
        supportlog::note(Kind::error, "claude-only restore failed", {{"error", joined(problems, "；")}});
        return fail(joined(problems, "；"));
    }
    if (auto r = files::removeFile(record()); !r && !r.error().isNotFound()) {
        supportlog::note(Kind::error, "claude-only restore could not remove its record", {{"error", r.error()}});
        return r;
    }
    needsUpdate_ = false;
    supportlog::note(Kind::restore, "claude-only restore done");
    return {};
}

std::pair<bool, Result<void>> Manager::Sync() {
    if (!store_) return {false, {}};
    std::lock_guard lock(mu_);
    const bool marked = needsUpdate_;
    auto out = syncLocked(consent::never);
    if (!out.second) {
        supportlog::note(Kind::error, "claude-only sync with the system proxy failed", {{"error", out.second.error()}});
    } else if (out.first) {
        supportlog::note(Kind::deploy, "claude-only policies follow a changed system proxy");
    } else if (needsUpdate_ && !marked) {
        supportlog::note(Kind::deploy, "claude-only policies wait for the user to follow a changed system proxy");
    }
    return out;
}

Result<void> Manager::Update() {
    if (!store_) return fail(std::string(windowsOnly));
    std::lock_guard lock(mu_);
    auto [changed, r] = syncLocked(consent::ask);
    if (!r) {
        supportlog::note(Kind::error, "claude-only update for the system proxy failed", {{"error", r.error()}});
    } else if (changed) {
        supportlog::note(Kind::deploy, "claude-only policies follow a changed system proxy");
    }
    return r;
}

std::pair<bool, Result<void>> Manager::syncLocked(consent c) {
    using Out = std::pair<bool, Result<void>>;
    modeRecord rec;
    if (!fileExists(policyJournal()) || !readJSON(record(), rec)) {
        needsUpdate_ = false;
        return Out{false, {}};
    }
    if (!readSystem_) return Out{false, fail("无法读取系统代理设置")};
    auto sp = readSystem_();
    if (!sp) return Out{false, fail(sp.error())};
    auto up = UpstreamFromSystem(*sp);
    if (!up) return Out{false, fail(up.error())};
    if (up->Proxy == rec.Upstream.Proxy && joined(up->Bypass, ";") == joined(rec.Upstream.Bypass, ";")) {
        needsUpdate_ = false;
        return Out{false, {}};
    }
    // Already marked: the writes were refused and only the user's action may ask.
    if (c == consent::never && needsUpdate_) return Out{false, {}};
    auto values = PolicyValues({rec.Gateway, rec.Settings.IncludeShared, rec.Settings.ExtraDomains, *up});
    if (!values) return Out{false, fail(values.error())};
    if (auto r = UpdatePolicies(*store_, policyJournal(), browsers_, *values, c); !r) {
        if (c == consent::never && r.error().is(ErrorKind::denied)) {
            needsUpdate_ = true;
            return Out{false, {}};
        }
        return Out{false, r};
    }
    needsUpdate_ = false;
    rec.Upstream = *up;
    rec.Updated = Time::now();
    return Out{true, writeJSON(record(), rec)};
}

}  // namespace vantor::claudeonly
