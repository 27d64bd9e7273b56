// The transparent deployment: the application's part in the shared sequence for a Mihomo core.
#pragma once

#include "app/deployment.hpp"

namespace vantor::app {

class transparentDeployment final : public deploymentMode {
public:
    // app must have a transparent-mode manager.
    transparentDeployment(application& app, const deployRequest& request);
    deploymentOutcome run(const ScopePtr& requestScope);

private:
    const texts& words() const override;
    std::optional<std::string> preflight() override;
    stageResult prepare(const ScopePtr& scope, const connectionProfile& profile) override;
    stageResult apply(const ScopePtr& scope) override;
    stageResult finish(const ScopePtr& scope) override;
    json::Value status() const override;
    void complete(deploymentOutcome& outcome, const guard::Check& check) override;

    application& app_;
    desktopManager& manager_;
    const deployRequest& request_;
    desktop::Options options_;
    std::string backupPath_;
    std::string warning_;  // a reconnect that did not finish
};

}  // namespace vantor::app
