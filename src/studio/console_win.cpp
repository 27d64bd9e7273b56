/*
 * Drives the console window of a local gateway: form fields become backend requests, and backend
 * status becomes text, tables and a tray icon. User actions mostly pass through action(), which
 * claims busy, sends the request on a worker and returns to the UI thread through post(). A
 * separate poll() task reads the status and posts render() when it changed, while a change feed
 * keeps the tray current even with the window hidden. Workers share closed, shown_ and pollNow_
 * with the UI thread. The window is built before the tasks start, and finish() waits for them
 * before teardown.
 */
#include "studio/console_win.hpp"

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "claudeonly/desktopapp.hpp"
#include "platform/paths.hpp"
#include "platform/security.hpp"
#include "platform/shell.hpp"
#include "studio/console_window_win.hpp"
#include "studio/placement_win.hpp"

#include <algorithm>
#include <deque>

namespace vantor::studio {

namespace {

// The two start hints double as markers: setClaudeOnlyMode swaps one for the other only while one
// of them is still on display.
constexpr const char* kStartTransparent = "先开启网络客户端的 TUN 与规则模式，再填写出口或导入配置。";
constexpr const char* kStartClaudeOnly = "填写出口或导入配置，再一键部署 Claude 专用模式。";
constexpr const char* kEmptyObject = "{}";

// A response body that is wiped when the last holder lets go of it.
using rawBody = std::shared_ptr<std::string>;
// The worker and the work it posts each hold a copy, so the wipe also happens when the window
// closes and the posted half is dropped unrun.
rawBody newRaw() {
    return rawBody(new std::string, [](std::string* s) {
        crypto::secureWipe(*s);
        delete s;
    });
}

struct messageAnswer {
    std::string Message;
    template <class V>
    void fields(V& v) {
        v("message", Message);
    }
};

// A dialog's pattern followed by a second filter for every file (the filter list separates
// its entries with NULs).
std::string withAllFiles(std::string pattern) {
    // The leading NUL ends the caller's pattern. The length is passed explicitly because a plain C
    // string append would stop at that first NUL; the minus one leaves out the literal's own
    // terminator.
    static constexpr char all[] = "\0所有文件 (*.*)\0*.*";
    return pattern.append(all, sizeof all - 1);
}

// Routes whose failure can come from the exit check.
bool checksExit(const std::string& route) {
    // For these routes action() reads the status again after a failure, to add the check's cause
    // and the failed deployment step to the message.
    return route == "api/deploy" || route == "api/claudeonly/deploy" || route == "api/test";
}

// Written for the owner alone.
Result<void> writePrivate(const std::string& path, std::string_view data) {
    // Access is restricted on the temporary path handed to prepare, not afterwards on the final
    // name. Exported profiles and firewall scripts both go through here.
    return files::writeFileAtomic(files::pathFromUtf8(path), data,
                                  {.mode = 0600, .prepare = [](const std::filesystem::path& temporary) {
                                       return platform::restrictPrivate(temporary, false);
                                   }});
}

}  // namespace

// ---- endpoint fields ----

endpointForm endpointFields::form() const {
    // Filled by position, so the order must match endpointForm's members. The result carries a
    // plain copy of the password, which profile() wipes after reading it.
    return {protocol->current(), host->text(), port->text(), user->text(), password->text(), serverName->text()};
}

// Host, port and server name stay, so the form still shows which endpoint is in use. Called once
// the backend holds the profile, or has dropped it.
void endpointFields::clearCredentials() {
    user->setText("");
    password->setText("");
}

void endpointFields::updateProtocol() {
    // May be called before both controls exist; there is nothing to show or hide then.
    if (!protocol || !httpsBox) return;
    // Index 2 is https, the same order as the types table in fillForm: 0 is socks5, 1 is http.
    const bool https = protocol->current() == 2;
    httpsBox->setVisible(https);
    // A server name left in a hidden field would still be read by form() and sent along.
    if (!https) serverName->setText("");
}

// ---- the window's life ----

nativeWindow::nativeWindow(app::application& backend) : a(backend) {
    // Progress and feedback share one activity display, so a change of either leads to the same
    // redraw.
    progress.changed = [this] { activityChanged(); };
    feedback.changed = [this] { activityChanged(); };
    // Assigned directly rather than through Set, because the controls do not exist yet while the
    // constructor runs.
    feedback.text = kStartTransparent;
}

// finish() may already have run at the end of the UI loop. A second call finds the task list
// empty; this one covers the early return when building the window fails.
nativeWindow::~nativeWindow() { finish(); }

// Runs work on its own thread and keeps the future, so that finish() can wait for it. Work that
// touches controls has to go back through post().
void nativeWindow::spawn(std::function<void()> work) {
    std::lock_guard lock(tasksMu_);
    // Finished tasks are dropped as new ones start, so the list stays short.
    tasks_.remove_if([](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // The future must be stored: one returned by std::async waits for its task in its destructor,
    // so discarding it here would block the caller until work is done.
    tasks_.push_back(std::async(std::launch::async, [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // A task's failure must not end the process; the window keeps its last state.
        }
    }));
}

// True when the whole time passed with the window open, false as soon as it closes. The condition
// variable is shared with the poll, so the predicate keeps pollSoon() and setShown() from ending
// this sleep early.
bool nativeWindow::sleepOpen(std::chrono::milliseconds d) {
    std::unique_lock lock(sleepMu_);
    return !sleepCv_.wait_for(lock, d, [this] { return closed.load(); });
}

// Hands work to the UI thread. closed is tested twice, since the window can close between queuing
// and running, and the work usually touches its controls.
void nativeWindow::post(std::function<void()> work) {
    if (closed) return;
    ui::postToUI([this, work = std::move(work)] {
        if (!closed) work();
    });
}

void nativeWindow::finish() {
    {
        // Set under the lock although closed is atomic: otherwise a waiter that had just tested
        // its predicate could miss the notification and sleep on.
        std::lock_guard lock(sleepMu_);
        closed = true;
    }
    sleepCv_.notify_all();
    // Cancelled before the waiting below, so that requests tied to this scope need not run their
    // full course first.
    life_->cancel();
    // The futures are moved out and waited for without the lock; a task that called spawn() would
    // otherwise deadlock with this wait.
    std::list<std::future<void>> tasks;
    {
        std::lock_guard lock(tasksMu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.wait();
}

// ---- the bridge ----

void nativeWindow::say(const std::string& text, feedbackTone tone, const std::string& next) {
    if (text == feedback.text && tone == feedbackKind && next == feedbackNext) return;
    // Tone and next step are stored before the text is set, so the redraw that follows sees all
    // three together.
    feedbackKind = tone;
    feedbackNext = next;
    // Only the tone or the next step differs here, so the redraw is asked for directly instead of
    // through the text.
    if (text == feedback.text) return activityChanged();
    feedback.Set(text);
}

void nativeWindow::showError(const std::string& message, const std::string& next) {
    say(message, feedbackTone::failure, next);
}

// Maps a problem's field to its control. Null means that no control belongs to it, and showProblem
// then shows the message alone.
ui::Control* nativeWindow::formControl(formField f) const {
    switch (f) {
    case formField::exitProtocol: return exit.protocol.get();
    case formField::exitHost: return exit.host.get();
    case formField::exitPort: return exit.port.get();
    case formField::exitUser: return exit.user.get();
    case formField::exitPassword: return exit.password.get();
    case formField::exitServerName: return exit.serverName.get();
    case formField::relayProtocol: return relay.protocol.get();
    case formField::relayHost: return relay.host.get();
    case formField::relayPort: return relay.port.get();
    case formField::relayUser: return relay.user.get();
    case formField::relayPassword: return relay.password.get();
    case formField::relayServerName: return relay.serverName.get();
    case formField::expectedIP: return ip.get();
    case formField::country: return country.get();
    case formField::extraDomains: return extra.get();
    default: return nullptr;
    }
}

// At most one control carries the mark, and invalid_ points to it.
void nativeWindow::clearInvalid() {
    if (invalid_) studioMarkInvalid(*invalid_, false);
    invalid_ = nullptr;
}

// Shows the message, then moves the mark, the visible page and the focus to the offending field.
// The message comes first, so it appears even when the field has no control.
void nativeWindow::showProblem(const formProblem& p) {
    showError(p.message);
    clearInvalid();
    ui::Control* c = formControl(p.field);
    if (!c || !c->hwnd) return;
    // The page that contains the field is found by window ancestry and selected before the focus
    // moves, so the user sees the field being corrected. Empty page slots are skipped.
    for (int i = 0; i < 8; ++i)
        if (pages[static_cast<std::size_t>(i)] && IsChild(pages[static_cast<std::size_t>(i)]->hwnd, c->hwnd)) {
            selectPage(i);
            break;
        }
    studioMarkInvalid(*c, true);
    invalid_ = c;
    // Editing the field takes the mark away; the field's own handler still runs.
    if (std::find(editWatched_.begin(), editWatched_.end(), c) == editWatched_.end()) {
        // Each control is wrapped once. Without this list every further problem on the same field
        // would nest another handler around the last.
        editWatched_.push_back(c);
        c->onCommand = [this, c, before = c->onCommand](int code) {
            if ((code == EN_CHANGE || code == CBN_SELCHANGE) && invalid_ == c) clearInvalid();
            if (before) before(code);
        };
    }
    SetFocus(c->hwnd);
    // Selects the whole text, so typing replaces the rejected value. Combo boxes have no such
    // selection to make.
    if (dynamic_cast<ui::LineEdit*>(c)) SendMessageW(c->hwnd, EM_SETSEL, 0, -1);
}

// busy lets one operation run at a time and is read and written on the UI thread. stop() does not
// test it, so a running operation can still be broken off. Buttons that were not built are
// skipped.
void nativeWindow::setBusy(bool on) {
    busy = on;
    for (auto* b : {&deploy, &load, &importButton, &exportButton, &restore, &verify, &refresh, &retry, &forget, &coLaunch,
                    &coRefresh, &coFirewall, &coUpdateButton})
        if (*b) (*b)->SetEnabled(!on);
    if (activity) activity->repaint();
}

// Sends one request and reports its outcome. The caller is on the UI thread, the request runs on a
// worker, and first and then run on the UI thread again. A call made while busy is dropped without
// a message.
void nativeWindow::action(const std::string& route, std::string request, const std::string& success, continuation then,
                          precondition first) {
    if (busy) return;
    setBusy(true);
    say("请稍候…", feedbackTone::working);
    const Time started = Time::now();
    // Held through a shared pointer because std::function must be copyable, and so that the worker
    // can wipe what is left of the request after moving it out.
    auto sent = std::make_shared<std::string>(std::move(request));
    spawn([this, route, sent, success, then, first, started] {
        rawBody raw = newRaw();
        auto r = controlRequest(life_, control(), "POST", route, std::move(*sent), [&](std::string_view answer) {
            raw->assign(answer);
            return Result<void>{};
        });
        crypto::secureWipe(*sent);
        std::string failedStep;
        // Skipped while closing: nobody would see the better message, and the status calls could
        // hold up the shutdown.
        if (!r && checksExit(route) && !closed) {
            // The fixed message says the exit failed; the check's cause says why, and the
            // step a deployment failed at says what to do next.
            const statusSnapshot s = statusNow();
            // Only a check made during this action may explain its failure. With a start at
            // 10:00:05, a check from 10:00:07 counts and one from 10:00:00 is ignored.
            if (s.Guard.LastCheck && s.Guard.LastCheck->CheckedAt >= started)
                r = fail(withExitCause(r.error().message(), s.Guard));
            if (s.Deployment.State == "failed") failedStep = s.Deployment.Step;
        }
        // The answer needs no cleanup here; letting go of raw wipes it.
        if (closed) return;
        pollSoon();  // what the action changed shows now, not at the next tick
        post([this, route, failedStep, r, raw, success, then, first] {
            // Busy is lifted before the continuation runs, so that then can start another action,
            // as restoreAll does.
            setBusy(false);
            if (!r) return showError(r.error().message(), nextStep(route, failedStep));
            // first can still turn an accepted request into a failure; neither the success text
            // nor then follows in that case.
            if (first) {
                if (auto ok = first(*raw); !ok) return showError(ok.error());
            }
            // Without a text of its own the continuation tells the outcome.
            say(success, success.empty() ? feedbackTone::note : feedbackTone::done);
            if (then) then(*raw);
        });
    });
}

// ---- forms ----

bool nativeWindow::claudeOnlyMode() const { return modeClaudeOnly && modeClaudeOnly->checked(); }

// Reads the form into a checked profile, or into the problem that showProblem can point at. It
// changes no control.
formResult<app::connectionProfile> nativeWindow::profile() const {
    profileForm f;
    f.exit = exit.form();
    f.relayEnabled = relayEnabled->checked();
    // Relay fields are read only when the relay is switched on, so leftover text in them cannot
    // block a deployment.
    if (f.relayEnabled) f.relay = relay.form();
    f.ip = ip->text();
    f.country = country->text();
    f.shared = shared->checked();
    f.dns = dns->checked();
    f.extra = extra->text();
    f.listenerPort = portOf(gatewayAddr);
    auto p = readProfile(f);
    // The form holds its own copies of both passwords; they are wiped whether or not the profile
    // was accepted.
    crypto::secureWipe(f.exit.password);
    crypto::secureWipe(f.relay.password);
    return p;
}

desktop::Options nativeWindow::target() const {
    return coreTarget(configPath->text(), controller->text(), pipe->text(), controllerSecret->text());
}

claudeonly::Settings nativeWindow::claudeOnlySettings() const {
    return studio::claudeOnlySettings(coBrowser->checked(), coCode->checked(), shared->checked(), extra->text());
}

// Once these fields are empty, deployments depend on loaded being ticked, because the form can no
// longer supply the credentials.
void nativeWindow::clearHopCredentials() {
    exit.clearCredentials();
    relay.clearCredentials();
}

// ---- actions ----

void nativeWindow::deployProfile() {
    // The deploy button serves both modes; the selected mode decides which request is built.
    if (claudeOnlyMode()) return deployClaudeOnly();
    if (busy) return;
    app::deployRequest req;
    req.Target = target();
    req.Reconnect = reconnect->checked();
    // With loaded ticked the request carries no profile and the backend uses the one it holds.
    // Reading the form instead would fail or lose the credentials, since those fields have been
    // cleared.
    if (!loaded->checked()) {
        auto p = profile();
        if (!p) return showProblem(p.error());
        clearInvalid();
        req.Profile = std::move(*p);
    }
    action("api/deploy", json::encode(req), "透明分流已部署。刷新 Claude 后，请核对实际连接。", [this](const std::string&) {
        // Runs on success only. After a failure the fields keep their contents, so the user can
        // correct one and try again.
        loaded->setChecked(true);
        clearHopCredentials();
        controllerSecret->setText("");
    });
}

// Takes the same path as deployProfile, but the request has no core target, so the controller
// secret is neither sent nor cleared.
void nativeWindow::deployClaudeOnly() {
    if (busy) return;
    app::claudeOnlyRequest req;
    req.Settings = claudeOnlySettings();
    // With neither target chosen there would be nothing to take over, so this is refused before
    // the form is read.
    if (!req.Settings.Browser && !req.Settings.ClaudeCode) return showError("请在“Claude 专用”页至少勾选一项接管对象");
    if (!loaded->checked()) {
        auto p = profile();
        if (!p) return showProblem(p.error());
        clearInvalid();
        req.Profile = std::move(*p);
    }
    action("api/claudeonly/deploy", json::encode(req),
           "Claude 专用模式已启用。浏览器中的 Claude 经固定出口；桌面客户端请在“Claude 专用”页启动。",
           [this](const std::string&) {
               loaded->setChecked(true);
               clearHopCredentials();
           });
}

// Unlike the deployments this does not look at loaded: the form is what gets loaded, so the
// credentials must be filled in.
void nativeWindow::loadProfile() {
    if (busy) return;
    auto p = profile();
    if (!p) return showProblem(p.error());
    clearInvalid();
    action("api/config", json::encode(*p), "配置已载入内存，通道仍锁定。可导出或部署。", [this](const std::string&) {
        loaded->setChecked(true);
        clearHopCredentials();
    });
}

void nativeWindow::verifyExit() { action("api/test", kEmptyObject, "出口核验通过"); }

// Works during a running action, so it bypasses action() and leaves busy to whoever set it. The
// deployment is cancelled and the guard stopped directly, before the request goes out, so the lock
// does not wait for a worker or an answer.
void nativeWindow::stop() {
    a.cancelDeployment();
    a.guard().Stop();
    say("通道已立即锁定，正在取消操作并清除内存配置…", feedbackTone::working);
    spawn([this] {
        auto r = controlRequest(life_, control(), "POST", "api/stop", std::string(kEmptyObject), nullptr);
        post([this, r] {
            if (!r) return showError(r.error());
            // The backend has dropped its profile, so the next deployment has to read the form
            // again.
            loaded->setChecked(false);
            clearHopCredentials();
            say("通道已停止并清除内存连接配置；接入规则请按需恢复。", feedbackTone::done);
        });
    });
}

// Undoes whichever modes are active, dedicated mode first. The state is read on a worker and the
// decision is taken back on the UI thread.
void nativeWindow::restoreAll() {
    if (busy) return;
    // The managers' status calls wait for a running operation of theirs: read them off
    // the UI thread.
    spawn([this] {
        const bool claudeOnly = a.claudeOnlyStatus().Active;
        const auto d = a.desktopStatus();
        const bool desktopToo = d.Active || d.NeedsRestore;
        post([this, claudeOnly, desktopToo] {
            auto desktopRestore = [this] {
                action("api/desktop/restore", json::encode(target()), "原有分流已恢复；通道保持锁定");
            };
            // Without dedicated mode the desktop restore is requested even when nothing looks
            // active, and the backend's answer tells the user the outcome.
            if (!claudeOnly) return desktopRestore();
            action("api/claudeonly/restore", kEmptyObject, "已还原浏览器策略和 Claude Code 设置；通道保持锁定",
                   [desktopToo, desktopRestore](const std::string&) {
                       // Chained rather than started alongside, because action() drops a second
                       // call while the first is busy. If the first restore fails, this one does
                       // not start.
                       if (desktopToo) desktopRestore();
                   });
        });
    });
}

void nativeWindow::exportProfile() {
    if (busy) return;
    // This copy of the password is wiped on each way out: too short, dialog cancelled, or packed
    // into the request.
    std::string password = profilePassword->text();
    if (!migrationPasswordLongEnough(password)) {
        crypto::secureWipe(password);
        return showError("配置包密码至少需要 12 个字符");
    }
    auto path = ui::saveFileDialog(mw->hwnd, "保存加密配置", "Vantor 加密配置 (*.vantorprofile)", "*.vantorprofile",
                                   "Vantor.vantorprofile");
    if (!path) {
        crypto::secureWipe(password);
        return;
    }
    // Encoding through the JSON library escapes quotes and backslashes in the password.
    std::string request = json::encode(json::Value{{"password", password}});
    crypto::secureWipe(password);
    // The file is written before success is announced, so a failed write never reads as done.
    action("api/profile/export", std::move(request), "加密配置已导出", nullptr,
           [file = *path](const std::string& raw) { return writePrivate(file, raw); });
    // The request holds the password now; the field is cleared whatever the outcome.
    profilePassword->setText("");
}

void nativeWindow::importProfile() {
    if (busy) return;
    std::string password = profilePassword->text();
    if (password.empty()) return showError("请先填写配置包密码");
    auto path = ui::openFileDialog(mw->hwnd, "打开加密配置", "Vantor 加密配置 (*.vantorprofile;*.json)",
                                   withAllFiles("*.vantorprofile;*.json"));
    if (!path) {
        crypto::secureWipe(password);
        return;
    }
    auto bytes = readImportFile(*path);
    if (!bytes) {
        crypto::secureWipe(password);
        return showError(bytes.error());
    }
    // The envelope is decoded here first, so a wrong file is reported at once and no request is
    // sent for it. Opening it with the password is left to the backend.
    app::encryptedProfile envelope;
    auto decoded = json::decodeLenient(*bytes, envelope);
    crypto::secureWipe(*bytes);
    if (!decoded) {
        crypto::secureWipe(password);
        return showError("不是有效的加密配置文件");
    }
    std::string text = json::encode(json::Value{{"password", password}, {"envelope", json::toValue(envelope)}});
    crypto::secureWipe(password);
    action("api/profile/import", std::move(text), "配置已导入内存，通道仍锁定。返回部署页点击一键部署。",
           [this](const std::string& raw) {
               // The backend has accepted the profile by now. An answer that cannot be decoded
               // therefore only leaves the form unfilled; loaded is ticked either way.
               auto in = decodeImported(raw);
               if (in) {
                   ip->setText(in->ip);
                   country->setText(in->country);
               }
               loaded->setChecked(true);
               // A profile without routing leaves the current routing choices as they are.
               if (in && in->routing) {
                   shared->setChecked(in->routing->IncludeShared);
                   dns->setChecked(in->routing->ProtectDNS);
                   std::string lines;
                   // The separator goes before each entry but the first, so "a" and "b" give
                   // "a\r\nb" with no blank last line. A multi-line edit control needs the CR as
                   // well as the LF.
                   for (const auto& d : in->routing->ExtraDomains) lines += (lines.empty() ? "" : "\r\n") + d;
                   extra->setText(lines);
               }
               clearHopCredentials();
               profilePassword->setText("");
           });
}

void nativeWindow::chooseConfig() {
    auto path = ui::openFileDialog(mw->hwnd, "选择当前运行内核的 YAML 配置", "YAML 文件 (*.yaml;*.yml)",
                                   withAllFiles("*.yaml;*.yml"));
    if (path) configPath->setText(*path);
}

void nativeWindow::openOfficial(const std::string& url) {
    if (!platform::openControl(url)) showError("无法打开官方页面，请检查默认浏览器");
}

void nativeWindow::refreshClaudeMonitor() {
    action("api/claudeonly/monitor", kEmptyObject, "已读取 Claude 的当前连接", [this](const std::string& raw) {
        claudeonly::Report r;
        // The success text is already showing at this point; an answer that cannot be read
        // replaces it with the error.
        if (auto ok = json::decodeLenient(raw, r); !ok) return showError(ok.error());
        showClaudeReport(r);
    });
}

void nativeWindow::updateClaudeOnly() {
    action("api/claudeonly/update", kEmptyObject, "已更新浏览器策略中其他网站的路线；Claude 仍只走网关。");
}

// Shows the backend's own message when it sends one; otherwise the general success text stays.
void nativeWindow::launchClaude() {
    action("api/claudeonly/launch", kEmptyObject, "已请求启动 Claude 桌面客户端", [this](const std::string& raw) {
        messageAnswer m;
        if (json::decodeLenient(raw, m) && !m.Message.empty()) say(m.Message, feedbackTone::done);
        // The client gets four seconds to open connections before they are read. The wait runs on
        // a worker and ends early when the window closes. The refresh is an ordinary action, so it
        // is dropped if another one is busy by then.
        spawn([this] {
            if (sleepOpen(std::chrono::seconds(4))) post([this] { refreshClaudeMonitor(); });
        });
    });
}

void nativeWindow::exportFirewall() {
    // Busy is claimed by hand because no backend request is involved, so action() does not fit.
    // The current feedback is kept so that cancelling the folder dialog can put it back.
    if (busy) return;
    // Finding the store client asks PowerShell: off the UI thread, as one action.
    const std::string before = feedback.text;
    const feedbackTone beforeTone = feedbackKind;
    const std::string beforeNext = feedbackNext;
    setBusy(true);
    say("请稍候…", feedbackTone::working);
    // Form values are read here, on the UI thread, and travel to the worker as copies.
    auto ports = firewallExtraPorts(relayEnabled->checked(), relay.host->text(), relay.port->text());
    const int gatewayPort = portOf(gatewayAddr);
    spawn([this, ports, gatewayPort, before, beforeTone, beforeNext] {
        std::vector<std::string> programs = claudeonly::DesktopExecutables();
        // Starts out as the failure for an empty program list and is replaced only when there is
        // something to write rules for.
        Result<std::pair<std::string, std::string>> scripts = fail("未找到商店版 Claude 桌面客户端，无法生成防火墙规则");
        if (!programs.empty()) {
            std::vector<std::int64_t> allowed(ports.begin(), ports.end());
            auto [files, ok] = claudeonly::FirewallFiles(programs, allowed, gatewayPort);
            scripts = ok ? Result<std::pair<std::string, std::string>>(files) : fail(ok.error());
        }
        post([this, scripts, before, beforeTone, beforeNext] {
            setBusy(false);
            if (!scripts) return showError(scripts.error());
            auto folder = ui::folderDialog(mw->hwnd, "选择保存防火墙规则文件的文件夹");
            if (!folder) return say(before, beforeTone, beforeNext);
            const auto dir = files::pathFromUtf8(*folder);
            // The files are written one after the other, and the first failed write ends the loop
            // with its error instead of the success text.
            for (auto [name, text] : {std::pair{"firewall-apply.cmd", &scripts->first}, std::pair{"firewall-remove.cmd", &scripts->second}})
                if (auto w = writePrivate(files::utf8FromPath(dir / name), *text); !w) return showError(w.error());
            say("已导出 firewall-apply.cmd 和 firewall-remove.cmd。请右键“以管理员身份运行”，用完运行 remove 文件撤销。",
                feedbackTone::done);
        });
    });
}

void nativeWindow::setClaudeOnlyMode(bool on) {
    modeClaudeOnly->setChecked(on);
    modeTransparent->setChecked(!on);
    // Only an untouched start hint is swapped; a result or an error on display is kept.
    if (feedback.text == kStartTransparent || feedback.text == kStartClaudeOnly)
        say(on ? kStartClaudeOnly : kStartTransparent);
    // The diagram's accessible name depends on the mode, so screen readers need it updated along
    // with the picture.
    if (flow) {
        flow->setName(flowAccessibleName(on));
        flow->repaint();
    }
    if (overview) overview->repaint();
}

// ---- the remembered profile ----

namespace {

// Both the remember and the forget route answer in this shape.
struct rememberedAnswer {
    std::string Message;
    app::rememberedState Remembered;
    template <class V>
    void fields(V& v) {
        v("message", Message);
        v("remembered", Remembered);
    }
};

}  // namespace

// Runs on a worker at start, with ten seconds at most. A failed request is silent: the form stays
// as it was and can be filled in by hand.
void nativeWindow::readRemembered() {
    app::rememberedState s;
    auto r = nativeRequest<int, app::rememberedState>(Scope::withTimeout(life_, std::chrono::seconds(10)), control(), "GET",
                                                      "api/profile/remembered", nullptr, &s);
    if (!r) return;
    post([this, s] {
        // The box follows the backend first, then a problem outranks a profile. The form is filled
        // only when there is a profile and no problem.
        remember->setChecked(s.Enabled);
        if (!s.Problem.empty()) return showError(s.Problem);
        if (!s.Profile) return;
        fillForm(*s.Profile);
        say("已载入本机保存的配置，通道仍锁定。核验出口或一键部署后才会放行。", feedbackTone::done);
    });
}

void nativeWindow::fillForm(const app::connectionProfile& p) {
    auto hop = [](endpointFields& f, const gateway::Endpoint& e) {
        // The index is the position in the protocol box, so "https" selects 2, the value
        // updateProtocol tests for. An unknown type leaves the selection alone.
        static const char* const types[] = {"socks5", "http", "https"};
        for (int i = 0; i < 3; ++i)
            if (e.Type == types[i]) f.protocol->setCurrent(i);
        f.host->setText(e.Host);
        f.port->setText(std::to_string(e.Port));
        // Must come before the server name is written, because it empties that field for protocols
        // other than https.
        f.updateProtocol();
        f.serverName->setText(e.ServerName);
    };
    hop(exit, p.Exit);
    relayEnabled->setChecked(p.Relay.has_value());
    relayBody->setEnabled(p.Relay.has_value());
    // Without a relay its fields keep their old text, which profile() ignores while the relay is
    // off.
    if (p.Relay) hop(relay, *p.Relay);
    ip->setText(p.Expected.IP);
    country->setText(p.Expected.Country);
    if (p.Routing) {
        shared->setChecked(p.Routing->IncludeShared);
        dns->setChecked(p.Routing->ProtectDNS);
        std::string lines;
        for (const auto& d : p.Routing->ExtraDomains) lines += (lines.empty() ? "" : "\r\n") + d;
        extra->setText(lines);
    }
    // The credentials stay in the backend: deployments use the loaded profile.
    loaded->setChecked(true);
    clearHopCredentials();
    if (overview) overview->repaint();
}

void nativeWindow::setRemembered(bool on) {
    // The box shows what the backend holds: the answer sets it.
    remember->setChecked(!on);
    rememberedAction("api/profile/remember", json::encode(json::Value{{"enabled", on}}));
}

void nativeWindow::forgetRemembered() { rememberedAction("api/profile/forget", kEmptyObject); }

void nativeWindow::rememberedAction(const std::string& route, std::string request) {
    // The empty success text leaves the wording to the answer's own message.
    action(route, std::move(request), "", [this](const std::string& raw) {
        rememberedAnswer answer;
        if (!json::decodeLenient(raw, answer)) return;
        remember->setChecked(answer.Remembered.Enabled);
        say(answer.Message, feedbackTone::done);
    });
}

// ---- how the program lives on the machine ----

namespace {

struct preferencesAnswer {
    std::string Message;
    app::preferencesState Preferences;
    template <class V>
    void fields(V& v) {
        v("message", Message);
        v("preferences", Preferences);
    }
};

// The boxes as the backend holds them, then the answer's message or problem.
void showPreferences(nativeWindow& w, const app::preferencesState& p, const std::string& message) {
    w.closeToTrayBox->setChecked(p.CloseToTray);
    w.autoReapplyBox->setChecked(p.AutoReapply);
    // Where autostart is not available the box is unticked and disabled, and the explanation
    // beside it appears.
    w.autostartBox->setChecked(p.AutostartAvailable && p.Autostart);
    w.autostartBox->setEnabled(p.AutostartAvailable);
    w.autostartMissing->setVisible(!p.AutostartAvailable);
    // A problem outranks the message, so a change that was not fully carried out does not read as
    // done.
    if (!p.Problem.empty()) return w.showError(p.Problem);
    if (!message.empty()) w.say(message, feedbackTone::done);
}

}  // namespace

// The capture is initialised where post() is called, on the worker; only the finished record
// crosses to the UI thread.
void nativeWindow::readPreferences() {
    // In process, as the status is: the registry read stays off the UI thread.
    post([this, p = a.preferencesNow()] { showPreferences(*this, p, ""); });
}

void nativeWindow::setPreference(const char* field, bool on) {
    // The box shows what the backend holds: the answer sets it.
    const std::string name = field;
    // Names other than the first two fall through to autoReapplyBox. The same name is the JSON key
    // of the request, so it must match the backend's field.
    auto& box = name == "autostart" ? autostartBox : name == "closeToTray" ? closeToTrayBox : autoReapplyBox;
    box->setChecked(!on);
    action("api/preferences", json::encode(json::Value{{name, on}}), "", [this](const std::string& raw) {
        preferencesAnswer answer;
        if (json::decodeLenient(raw, answer)) showPreferences(*this, answer.Preferences, answer.Message);
    });
}

// ---- rendering ----

void nativeWindow::setColoured(studioTextBox& box, const colouredText& t) {
    // Unchanged values are not set again, which spares the box a repaint at each status.
    if (box.Text() != t.text) box.SetText(t.text);
    if (box.color != t.colour) box.SetColor(t.colour);
}

void nativeWindow::render(const statusSnapshot& s) {
    // Compares with the previous guard status, so it has to run before lastGuard is replaced.
    if (auto notice = exitChangeNotice(lastGuard, s.Guard); !notice.empty()) say(notice);
    lastGuard = s.Guard;
    lastDesktop = s.Desktop;
    // Reads lastGuard for the clients-allowed state, so it must follow the assignment above.
    renderClaudeOnly(s.ClaudeOnly);
    // Set before the names below, which are derived from it.
    state = stateOf(s);
    sideStatus->setName(sideStatusName(state));
    overview->setName(overviewName(view()));
    overview->repaint();
    sideStatus->repaint();
    // The deployment's step is told while it runs; its outcome arrives as the action's feedback.
    progress.Set(s.Deployment.State == "running" ? s.Deployment.Message : "");
    activityChanged();

    const std::string text = detailsText(s.Guard, s.Desktop, s.Deployment);
    // Setting the text again would reset the user's selection and scroll position in the box.
    if (details->text() != text) details->setText(text);

    // Returns early when the table is unchanged, so anything that must happen for each status
    // belongs above this line.
    if (sameConnections(connModel.rows, s.Desktop.Connections)) return;
    connModel.rows = s.Desktop.Connections;
    connModel.publish(static_cast<int>(connColumns.size()));
    // Either the table or the note for an empty one is visible, not both.
    const bool none = connModel.rows.empty();
    connEmpty->setVisible(none);
    connBox->setVisible(!none);
    connCount->SetText(connCountText(connModel.rows));
}

void nativeWindow::renderClaudeOnly(const claudeonly::ModeStatus& s) {
    // Compared before lastClaudeOnly is overwritten. A warning is thus announced once when it
    // appears or changes, not at each status, and warnings that go away are not announced.
    const bool warningsChanged = warningsText(s.Warnings) != warningsText(lastClaudeOnly.Warnings);
    lastClaudeOnly = s;
    const auto lines = claudeOnlyText(s, lastGuard.ClientsAllowed);
    setColoured(*coState, lines.state);
    if (coUpstream->Text() != lines.upstream) coUpstream->SetText(lines.upstream);
    if (coHosts->Text() != lines.hosts) coHosts->SetText(lines.hosts);
    coUpdate->setVisible(s.NeedsUpdate);
    if (warningsChanged && !s.Warnings.empty()) say(warningsText(s.Warnings));
}

void nativeWindow::showClaudeReport(const claudeonly::Report& r) {
    coModel.rows = reportRows(r);
    coModel.publish(static_cast<int>(claudeConnColumns.size()));
    const bool none = coModel.rows.empty();
    coEmpty->setVisible(none);
    coBox->setVisible(!none);
    coCount->SetText(reportCountText(r));
    setColoured(*coDesktop, desktopClientLine(r));
}

// Call this off the UI thread: the managers' status calls can wait for an operation of theirs that
// is still running.
statusSnapshot nativeWindow::statusNow() const {
    statusSnapshot s;
    s.Guard = a.guard().Status();
    s.Desktop = a.desktopStatus();
    s.ClaudeOnly = a.claudeOnlyStatus();
    s.Deployment = a.deploymentStatus();
    return s;
}

void nativeWindow::poll() {
    // Hidden in the tray nothing is asked, painted or woken for: the tray follows the
    // backend's change feed instead, and the window asks at once when it comes back. The
    // backend is in this process, so the status is read directly (api/status gives the same
    // records), and a status that did not change is not painted again.
    std::string shown;
    while (waitShown()) {
        statusSnapshot s = statusNow();
        // Called after each read, including those that turn out unchanged and are not rendered.
        if (statusRead) statusRead();
        // Two snapshots are compared by their JSON text, which saves a field-by-field comparison.
        // Something new in the status shows up only if its encoding includes it.
        if (std::string seen = json::encode(s); seen != shown && !closed) {
            shown = std::move(seen);
            post([this, s = std::move(s)] { render(s); });
        }
        // The backend tells its changes (pollSoon), so a still status is only looked at now
        // and then; while something moves, every two seconds.
        const bool moving = s.Deployment.State == "running" || s.Guard.State == "checking";
        // Hiding the window also ends this wait, but with true; the loop then parks in waitShown
        // until the window is back.
        if (a.isDone() || !waitTick(moving ? std::chrono::seconds(2) : std::chrono::seconds(10))) return;
    }
}

// Waits for the given time, a pollSoon(), hiding or closing, whichever comes first. False means
// closed.
bool nativeWindow::waitTick(std::chrono::milliseconds d) {
    std::unique_lock lock(sleepMu_);
    sleepCv_.wait_for(lock, d, [this] { return closed.load() || !shown_ || pollNow_; });
    // Cleared under the lock after waking, not before waiting, so a request made while the status
    // was being read ends the next wait at once.
    pollNow_ = false;
    return !closed;
}

void nativeWindow::pollSoon() {
    {
        std::lock_guard lock(sleepMu_);
        pollNow_ = true;
    }
    sleepCv_.notify_all();
}

bool nativeWindow::waitShown() {
    std::unique_lock lock(sleepMu_);
    sleepCv_.wait(lock, [this] { return closed.load() || shown_; });
    return !closed;
}

// Wakes both waits of the poll: waitShown when the window appears, waitTick when it goes away.
void nativeWindow::setShown(bool on) {
    {
        std::lock_guard lock(sleepMu_);
        shown_ = on;
    }
    sleepCv_.notify_all();
}

// ---- the tray ----

void nativeWindow::showConsole() {
    HWND h = mw->hwnd;
    // A window first shown from the tray comes back maximised when it was left so.
    const int how = IsIconic(h) ? SW_RESTORE : !IsWindowVisible(h) && showMaximised ? SW_SHOWMAXIMIZED : SW_SHOW;
    // Used for one showing only; after that the window keeps its own state and SW_SHOW is enough.
    showMaximised = false;
    ShowWindow(h, how);
    SetForegroundWindow(h);
    setShown(true);
}

void nativeWindow::hideToTray() {
    // The poll stops first: hiding can take a while (Wine without a window manager waits
    // two seconds for the unmap).
    setShown(false);
    ShowWindow(mw->hwnd, SW_HIDE);
    // The hint that the program is still running appears once per window, not at each hiding.
    if (toldInTray_ || !tray) return;
    toldInTray_ = true;
    tray->balloon("Vantor", "Vantor 仍在托盘中运行，Claude 的通道保持不变。右键托盘图标可退出。", false);
}

bool nativeWindow::closeButton() {
    // mayClose_ is tested first, so the WM_CLOSE posted after the user agreed to exit is not sent
    // to the tray again. The icon must be present, or a hidden window could not be brought back.
    if (!mayClose_ && tray && tray->present() && a.prefs().closeToTray()) {
        hideToTray();
        return false;
    }
    return confirmClose();
}

void nativeWindow::trayCommandChosen(trayCommand c) {
    switch (c) {
    case trayOpen: return showConsole();
    case trayVerify: return verifyExit();
    case trayStop: return stop();
    case trayRestore: return restoreAll();
    // confirmClose() usually returns false here and posts WM_CLOSE itself once the question is
    // answered; true means that consent was already given.
    case trayExit:
        // The same question the window asks; it ends the program once answered.
        if (confirmClose()) PostMessageW(mw->hwnd, WM_CLOSE, 0, 0);
        return;
    }
}

void nativeWindow::refreshTray() {
    if (!tray) return;
    const trayState s = trayStateOf(a.guard().Status(), a.deploymentStatus());
    // An icon that is missing is shown again even when the state has not changed.
    if (tray->present() && s == tray->state()) return;
    // A new state forgets the last notice, so the same text may be shown again if the old trouble
    // returns.
    if (s != tray->state()) lastNotice_.reset();
    tray->show(s);
}

void nativeWindow::trayNotice(const app::notice& n) {
    if (!tray || lastNotice_ == n) return;
    // Remembered only when the balloon was shown, so a notice that failed to appear can be tried
    // again.
    if (tray->balloon(n.title, n.text, n.warning)) lastNotice_ = n;
}

namespace {

// What the backend's listener hands the UI thread: whether anything changed (a burst is one
// change) and the notices, bounded. The listener outlives the window: it reaches the window
// only through `window`, which the window clears as it ends.
struct trayFeed {
    // When a ninth notice arrives before the UI thread has drained the queue, the oldest is
    // dropped.
    static constexpr std::size_t maxNotices = 8;
    // Guards posted, notices and window, which the publisher's thread and the UI thread share.
    std::mutex mu;
    bool posted = false;
    std::deque<app::notice> notices;
    nativeWindow* window = nullptr;

    static void drain(const std::shared_ptr<trayFeed>& f) {
        std::deque<app::notice> told;
        nativeWindow* w = nullptr;
        {
            // posted is reset under the same lock that takes the notices, so a later notice queues
            // a new drain and none is left behind. The window is used after unlocking, which works
            // because it is cleared on this same UI thread.
            std::lock_guard lock(f->mu);
            f->posted = false;
            told.swap(f->notices);
            w = f->window;
        }
        if (!w) return;
        // A notice comes with a change of state, so the state is read first.
        w->refreshTray();
        w->pollSoon();
        for (const auto& n : told) w->trayNotice(n);
    }

    static void listen(app::changeFeed& changes, const std::shared_ptr<trayFeed>& f) {
        // The listener holds a share of the feed, so a change published after the window ended
        // still finds a valid object with a null window.
        changes.listen([f](const std::optional<app::notice>& n) {
            try {
                {
                    std::lock_guard lock(f->mu);
                    if (n) {
                        if (f->notices.size() >= maxNotices) f->notices.pop_front();
                        f->notices.push_back(*n);
                    }
                    // A drain is already queued and will pick up this change and its notice.
                    if (f->posted) return;
                    f->posted = true;
                }
                // If nothing could be queued the flag must be taken back, or later changes would
                // wait for a drain that never comes.
                if (!ui::postToUI([f] { drain(f); })) {
                    std::lock_guard lock(f->mu);
                    f->posted = false;
                }
            } catch (...) {
                // The publisher's thread must go on; the next change brings the tray up to date.
            }
        });
    }
};

}  // namespace

// ---- closing ----

bool nativeWindow::confirmClose() {
    // Closing takes two passes. The first starts the check and returns false; once the user
    // agrees, mayClose_ is set and WM_CLOSE posted, and the second pass returns true here.
    if (mayClose_) return true;
    if (busy) {
        ui::messageBox(mw->hwnd, "请先点击“立即停止”，等待当前操作结束再退出。", "操作进行中", MB_OK | MB_ICONINFORMATION);
        return false;
    }
    // A first pass is still reading the status; a second click must not open a second question.
    if (closing_) return false;
    closing_ = true;
    spawn([this] {
        // Read on a worker because these calls can wait for a running operation.
        const auto d = a.desktopStatus();
        const bool claudeOnly = a.claudeOnlyStatus().Active;
        post([this, rules = d.Active || d.NeedsRestore, claudeOnly] {
            closing_ = false;
            // An action may have started while the status was read; asking again shows the message
            // for that case.
            if (busy) return (void)confirmClose();
            // The second button, No, is the default, so a stray Enter does not end the program.
            const UINT ask = MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
            // Remaining rules outrank the dedicated mode, so at most one question is asked. With
            // neither present the program closes without asking.
            if (rules) {
                if (ui::messageBox(mw->hwnd, "接入规则仍存在。建议先恢复原有分流。\n\n仍要锁定通道并退出吗？恢复备份会保留。",
                                   "分流尚未恢复", ask) != IDYES)
                    return;
            } else if (claudeOnly) {
                if (ui::messageBox(mw->hwnd,
                                   "浏览器策略和 Claude Code 设置仍指向本程序。退出后，浏览器中的 Claude 和 Claude Code "
                                   "将无法连接，直到再次打开本程序并部署。建议先点击“恢复原有分流”。\n\n仍要退出吗？",
                                   "专用模式仍启用", ask) != IDYES)
                    return;
            }
            // From here on work already posted by other tasks is dropped. The guard is stopped
            // before the window goes, so the channel is locked by the time the program exits.
            closed = true;
            a.cancelDeployment();
            a.guard().Stop();
            mayClose_ = true;
            PostMessageW(mw->hwnd, WM_CLOSE, 0, 0);
        });
    });
    return false;
}

// ---- the entry point ----

namespace {

// Kept per user beside the preferences; none when the folder is unknown.
std::filesystem::path placementFileOf(const consoleHooks& hooks) {
    // A path given through the hooks wins over the per-user one. An empty result means that the
    // placement is neither restored nor kept.
    if (!hooks.placementFile.empty()) return hooks.placementFile;
    auto dir = platform::dataDir();
    return dir ? *dir / "window.json" : std::filesystem::path{};
}

}  // namespace

Result<void> runDesktopUI(app::application& a, const app::windowStart& start) {
    return runDesktopUIWithHooks(a, start, {});
}

// Builds the window, restores its state, starts tray and tasks, runs the message loop and then
// takes everything down in order. Returns an error only when the window could not be built.
Result<void> runDesktopUIWithHooks(app::application& a, const app::windowStart& start, const consoleHooks& hooks) {
    ui::initUI();
    nativeWindow w(a);
    w.gatewayAddr = a.gateway().Addr();
    const auto env = app::checkEnvironment();

    if (auto built = w.buildStudio(env.Requirements, env.Suggestions.ConfigPaths); !built) return built;
    const std::filesystem::path placementFile = placementFileOf(hooks);
    // Kept at every close, also one to the tray: the session may end while the window hides.
    w.mw->onClose = [&w, placementFile] {
        if (!placementFile.empty() && IsWindowVisible(w.mw->hwnd)) (void)rememberPlacement(w.mw->hwnd, placementFile);
        return w.closeButton();
    };
    // The result says whether the window was maximised. It is also kept in showMaximised for a
    // hidden start, where the first showing comes later from the tray.
    const bool maximised = !placementFile.empty() && restorePlacement(w.mw->hwnd, placementFile);
    w.showMaximised = maximised;
    // Filled in only when there is exactly one candidate; with several the choice is left to the
    // user.
    if (env.Suggestions.ConfigPaths.size() == 1) w.configPath->setText(env.Suggestions.ConfigPaths.front());
    // The dedicated mode can still be active from an earlier run, so the form starts with what is
    // in force.
    if (const auto co = a.claudeOnlyStatus(); co.Active) {
        w.setClaudeOnlyMode(true);
        w.coBrowser->setChecked(co.Browser);
        w.coCode->setChecked(co.ClaudeCode);
    }
    // Created after the window, whose handle it needs.
    w.tray = std::make_unique<trayIcon>(w.mw->hwnd, [&w](trayCommand c) { w.trayCommandChosen(c); }, hooks.tray);
    w.refreshTray();
    auto feed = std::make_shared<trayFeed>();
    // Set before listening starts, so the first change already finds the window.
    feed->window = &w;
    trayFeed::listen(a.changes(), feed);

    // A hidden start needs the icon to come back from: without one the window shows.
    const bool hidden = start.hidden && w.tray->present();
    // Set before poll() is spawned: with a hidden start the task then waits for the first showing
    // instead of reading the status. statusRead is also assigned first, because the task reads it
    // without a lock.
    w.setShown(!hidden);
    w.statusRead = hooks.statusRead;
    w.spawn([&w] { w.poll(); });
    w.spawn([&w] { w.readRemembered(); });
    w.spawn([&w] { w.readPreferences(); });

    if (!hidden) {
        ShowWindow(w.mw->hwnd, maximised ? SW_SHOWMAXIMIZED : SW_SHOW);
        UpdateWindow(w.mw->hwnd);
    }
    // The hook receives a function that turns status text into a render step. Text that does not
    // decode gives an empty function, which the caller has to test for before calling.
    if (hooks.built)
        hooks.built([&w](std::string_view text) -> std::function<void()> {
            statusSnapshot s;
            if (!json::decodeLenient(text, s)) return {};
            return [&w, s] { w.render(s); };
        });
    ui::runLoop(*w.mw);

    {
        // The listener stays registered with the backend, so the window is unhooked before it is
        // torn down; later drains then find null and return.
        std::lock_guard lock(feed->mu);
        feed->window = nullptr;
    }
    // Waits for the tasks, which use w, before the tray and the icon are released.
    w.finish();
    w.tray.reset();
    if (w.appIcon) DestroyIcon(w.appIcon);
    return {};
}

}  // namespace vantor::studio
