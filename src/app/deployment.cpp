// The deployment sequence both modes share, its published progress, and the transparent
// manager behind the application's interface.
#include "app/application.hpp"
#include "base/supportlog.hpp"

namespace vantor::app {

namespace {

// Owns the manager and forwards each call unchanged, so the application depends only on the
// desktopManager interface.
class managedDesktop : public desktopManager {
public:
    explicit managedDesktop(std::unique_ptr<desktop::Manager> m) : m_(std::move(m)) {}
    std::pair<desktop::ActionResult, Result<void>> Apply(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Apply(s, o);
    }
    std::pair<desktop::Status, Result<void>> Inspect(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Inspect(s, o);
    }
    std::pair<int, Result<void>> Reconnect(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Reconnect(s, o);
    }
    std::pair<desktop::ActionResult, Result<void>> Restore(const ScopePtr& s, const desktop::Options& o) override {
        return m_->Restore(s, o);
    }
    desktop::Status Status() override { return m_->Status(); }

private:
    std::unique_ptr<desktop::Manager> m_;
};

}  // namespace

std::shared_ptr<desktopManager> desktopManagerFor(std::unique_ptr<desktop::Manager> manager) {
    return std::make_shared<managedDesktop>(std::move(manager));
}

// Registers scope as the one cancel() acts on and resets the state, including the reconnect count.
// The returned handle carries the clean-up that ends the registration, so the caller must keep it
// for as long as the deployment runs.
deploymentProgress::run deploymentProgress::begin(const ScopePtr& scope, std::string message) {
    std::lock_guard lock(mu_);
    cancel_ = scope;
    state_ = {"running", "preflight", std::move(message), Time::now(), 0};
    return run(this, [](deploymentProgress* progress) {
        ScopePtr ended;
        {
            std::lock_guard held(progress->mu_);
            // The scope is taken out under the mutex and cancelled after its release. From then on
            // cancel() finds no scope, so a late stop has nothing to act on here.
            ended = std::move(progress->cancel_);
            progress->cancel_.reset();
        }
        if (ended) ended->cancel();
    });
}

void deploymentProgress::cancel() {
    std::lock_guard lock(mu_);
    // Empty when no deployment is registered, which makes a stop at such a time a no-op here.
    if (cancel_) cancel_->cancel();
}

// All four fields change under one lock, so current() cannot return the step of one update with
// the message of another. The reconnect count is left as it is.
void deploymentProgress::publish(std::string state, std::string step, std::string message) {
    std::lock_guard lock(mu_);
    state_.State = std::move(state);
    state_.Step = std::move(step);
    state_.Message = std::move(message);
    state_.UpdatedAt = Time::now();
}

void deploymentProgress::setReconnected(std::int64_t count) {
    std::lock_guard lock(mu_);
    state_.Reconnected = count;
}

deploymentState deploymentProgress::current() const {
    std::lock_guard lock(mu_);
    return state_;
}

// The exit is verified before anything is changed, so nothing is ever pointed at an
// unverified exit; a stop is honoured at each point where the next step would change more.
deploymentOutcome runDeployment(application& app, const ScopePtr& requestScope, deploymentMode& mode,
                                const std::optional<connectionProfile>& requested) {
    const deploymentMode::texts& words = mode.words();
    const ScopePtr scope = Scope::withTimeout(requestScope, std::chrono::seconds(75));
    const deploymentProgress::run run = app.deployments().begin(scope, words.start);
    auto failed = [&](const stepFailure& failure) {
        app.guard().Stop();
        app.progress("failed", failure.step, failure.message);
        // The step only: a message may quote the profile, and the managers log their own causes.
        supportlog::note(supportlog::Kind::error, "deployment failed", {{"step", failure.step}});
        return deploymentOutcome{false, failure.step, failure.message, mode.status(), {}};
    };

    if (auto refusal = mode.preflight()) return failed({"preflight", *refusal});
    const std::optional<connectionProfile> profile = requested ? requested : app.profile();
    if (!profile) return failed({"profile", "请填写代理配置，或先导入加密配置包。"});
    if (auto f = mode.prepare(scope, *profile)) return failed(*f);

    app.progress("running", "verify", "正在通过中继与出口验证预期IP和国家");
    if (auto r = app.configure(*profile); !r) return failed({"profile", "代理配置未接受：" + r.error().message()});
    if (auto f = mode.beforeVerify(scope)) return failed(*f);
    auto [check, verified] = app.guard().Verify(scope);
    if (!verified) return failed({"verify", words.verifyFailed});
    // A profile that could not be kept is told with the outcome; the deployment goes on.
    const std::string unsaved = app.rememberVerified();
    if (scope->done()) return failed({"cancelled", words.stoppedBeforeApply});

    if (auto f = mode.apply(scope)) return failed(*f);
    // The periodic re-check may have locked the exit while the changes were made.
    if (!app.guard().Status().ClientsAllowed) return failed({"verify", words.lockedDuringApply});
    if (auto f = mode.finish(scope)) return failed(*f);

    app.progress("ready", "complete", words.complete);
    app.statusMessage(words.statusLine + unsaved);
    deploymentOutcome done{true, "complete", "", mode.status(), {}};
    mode.complete(done, check);
    return done;
}

}  // namespace vantor::app
