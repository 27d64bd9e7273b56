// The control API's POST handlers; the table in control_api.cpp names each route once.
#pragma once

#include "app/httpserver.hpp"

namespace vantor::app {

class application;

// One request as the route handlers see it.
struct apiCall {
    application& app;
    const ScopePtr& scope;
    const httpRequest& request;
    httpResponse& response;
};

namespace routes {

// The program and its connection profile (api_routes.cpp).
void stop(const apiCall& c);
void quit(const apiCall& c);
void config(const apiCall& c);
void test(const apiCall& c);
void open(const apiCall& c);
void browser(const apiCall& c);
void profileExport(const apiCall& c);
void profileImport(const apiCall& c);

// The user's choices (api_preferences.cpp).
void preferencesGet(const apiCall& c);
void preferencesSet(const apiCall& c);
// The profile remembered on this machine (api_remembered.cpp).
void remembered(const apiCall& c);
void remember(const apiCall& c);
void forget(const apiCall& c);

// Transparent mode (api_transparent.cpp).
void deploy(const apiCall& c);
void desktopApply(const apiCall& c);
void desktopInspect(const apiCall& c);
void desktopRestore(const apiCall& c);
void traffic(const apiCall& c);
void reconnect(const apiCall& c);

// Claude-only mode (api_claudeonly.cpp).
void claudeOnlyDeploy(const apiCall& c);
void claudeOnlyRestore(const apiCall& c);
void claudeOnlyLaunch(const apiCall& c);
void claudeOnlyMonitor(const apiCall& c);
void claudeOnlyUpdate(const apiCall& c);

}  // namespace routes

struct deploymentOutcome;
// A deployment's answer: 200 with the message, or 409 with the error; both with the
// deployment state and the mode's status under statusKey.
void answerDeployment(const apiCall& c, const deploymentOutcome& outcome, const char* statusKey);

}  // namespace vantor::app
