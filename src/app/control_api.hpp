// The control API: admission by the request's head, one route table, and the dispatch that
// serialises the state-changing routes.
#pragma once

#include "app/httpserver.hpp"

#include <optional>
#include <string>

namespace vantor::app {

class application;

class controlApi {
public:
    controlApi(application& app, std::string token, std::string host);

    // Admission, then one route.
    void serve(const ScopePtr& scope, const httpRequest& request, httpResponse& response);
    // Admission alone, by the request's head: host, token and route prefix, and for POST
    // the header token, origin and content type. True when it has answered (refused).
    bool screen(const httpRequest& head, httpResponse& response) const;
    // The security header fields every answer carries.
    static void decorate(httpResponse& response);

    const std::string& token() const { return token_; }
    const std::string& host() const { return host_; }

private:
    // The route named after the token, or nothing when the request was refused (and answered).
    std::optional<std::string> admit(const httpRequest& request, httpResponse& response) const;

    application& app_;
    const std::string token_;
    const std::string host_;
};

}  // namespace vantor::app
