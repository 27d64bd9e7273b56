// The Claude-only deployment: the application's part in the shared sequence for browser
// policies and Claude Code's settings.
#pragma once

#include "app/deployment.hpp"

namespace vantor::app {

class claudeOnlyDeployment final : public deploymentMode {
public:
    // app must have a Claude-only manager.
    claudeOnlyDeployment(application& app, const claudeOnlyRequest& request);
    deploymentOutcome run(const ScopePtr& requestScope);

private:
    const texts& words() const override { return words_; }
    std::optional<std::string> preflight() override;
    stageResult prepare(const ScopePtr& scope, const connectionProfile& profile) override;
    stageResult beforeVerify(const ScopePtr& scope) override;
    stageResult apply(const ScopePtr& scope) override;
    json::Value status() const override;
    void complete(deploymentOutcome& outcome, const guard::Check& check) override;

    application& app_;
    claudeonly::Manager& manager_;
    const claudeOnlyRequest& request_;
    const texts words_;
    std::string gateway_;  // the gateway's address as the mode writes it
    claudeonly::ModeStatus applied_;
};

}  // namespace vantor::app
