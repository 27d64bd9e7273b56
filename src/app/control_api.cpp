#include "app/control_api.hpp"

#include "app/adapter.hpp"
#include "app/api_json.hpp"
#include "app/api_routes.hpp"
#include "app/application.hpp"
#include "desktop/catalog.hpp"

#include <algorithm>
#include <span>

namespace vantor::app {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request target's path, percent-decoded; nothing when an escape is malformed.
std::optional<std::string> decodedPath(std::string_view target) {
    // Without a '?' find returns npos, and substr then keeps the whole target.
    target = target.substr(0, target.find('?'));
    std::string out;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] != '%') {
            out += target[i];
            continue;
        }
        // An escape needs two characters after the '%': "%2" at the end has i + 2 equal to the
        // size and is rejected, while "%2F" passes.
        if (i + 2 >= target.size()) return std::nullopt;
        int hi = hexDigit(target[i + 1]), lo = hexDigit(target[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "%2F" this is 2 * 16 + 15 = 47, the character '/'. Decoding is done once, so "%252F"
        // becomes "%2F" and stays that way. A decoded slash counts as an ordinary one in the later
        // prefix test.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// A missing field and an empty one both give an empty view, so a caller that must tell them apart,
// as the Origin test does, has to call find itself. The view points into request.
std::string_view headerValue(const httpRequest& request, http::field field) {
    auto it = request.find(field);
    if (it == request.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
}

// Compares a secret without an early exit, so the time taken tells nothing of where a
// guess goes wrong (its length is no secret).
bool sameSecret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size()) return false;
    unsigned char diff = 0;
    // XOR leaves a non-zero bit wherever two bytes differ ('a' ^ 'b' is 3), and OR keeps that bit
    // to the end, so one mismatch anywhere makes diff non-zero.
    for (std::size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return diff == 0;
}

void notFound(httpResponse& response) { plainResponse(response, http::status::not_found, "404 page not found"); }

// One route of the control API. GET routes take no lock. POST routes run one at a time under
// the action lock; those that stop the guard first cancel a running deployment and lock the
// gateway before waiting for it, so a user can always interrupt.
struct apiRoute {
    enum class needs { nothing, desktopManager, claudeOnlyManager };

    http::verb method;
    std::string_view path;
    bool stopsGuardFirst;
    needs manager;  // answered with 409 when the application has none
    // A plain function pointer, so lambdas in the table cannot capture; whatever a handler needs
    // has to come through apiCall.
    void (*handler)(const apiCall& call);
};

std::span<const apiRoute> apiRoutes() {
    using enum apiRoute::needs;
    constexpr auto get = http::verb::get;
    constexpr auto post = http::verb::post;
    static const apiRoute routes[] = {
        {get, "api/status", false, nothing, [](const apiCall& c) { jsonResponse(c.response, 200, c.app.snapshot()); }},
        {get, "api/environment", false, nothing, [](const apiCall& c) { jsonResponse(c.response, 200, environment()); }},
        {get, "api/catalog", false, nothing,
         [](const apiCall& c) { jsonResponse(c.response, 200, json::toValue(desktop::catalogRows())); }},
        {get, "api/deployment", false, nothing,
         [](const apiCall& c) { jsonResponse(c.response, 200, json::toValue(c.app.deploymentStatus())); }},
        {get, "api/report", false, nothing,
         [](const apiCall& c) {
             jsonResponse(c.response, 200, c.app.report());
             c.response.set(http::field::content_disposition, "attachment; filename=Vantor-report.json");
         }},
        {get, "api/profile/remembered", false, nothing, routes::remembered},
        {get, "api/preferences", false, nothing, routes::preferencesGet},
        {get, "api/desktop/discover", false, nothing,
         [](const apiCall& c) { jsonResponse(c.response, 200, json::toValue(c.app.discovery()())); }},
        {get, "api/export", false, nothing,
         [](const apiCall& c) {
             c.response.result(http::status::ok);
             c.response.set(http::field::content_type, "application/javascript; charset=utf-8");
             c.response.set(http::field::content_disposition, "attachment; filename=Vantor-ClashVerge.js");
             c.response.body() = adapterScript(c.app.gateway().Addr());
         }},

        {post, "api/stop", true, nothing, routes::stop},
        {post, "api/quit", true, nothing, routes::quit},
        {post, "api/config", false, nothing, routes::config},
        {post, "api/test", false, nothing, routes::test},
        {post, "api/open", false, nothing, routes::open},
        {post, "api/profile/export", false, nothing, routes::profileExport},
        {post, "api/profile/import", true, nothing, routes::profileImport},
        {post, "api/profile/remember", false, nothing, routes::remember},
        {post, "api/profile/forget", false, nothing, routes::forget},
        {post, "api/preferences", false, nothing, routes::preferencesSet},
        {post, "api/browser", false, nothing, routes::browser},

        {post, "api/claudeonly/deploy", false, claudeOnlyManager, routes::claudeOnlyDeploy},
        {post, "api/claudeonly/restore", true, claudeOnlyManager, routes::claudeOnlyRestore},
        {post, "api/claudeonly/launch", false, claudeOnlyManager, routes::claudeOnlyLaunch},
        {post, "api/claudeonly/monitor", false, claudeOnlyManager, routes::claudeOnlyMonitor},
        {post, "api/claudeonly/update", false, claudeOnlyManager, routes::claudeOnlyUpdate},

        {post, "api/deploy", false, desktopManager, routes::deploy},
        {post, "api/desktop/apply", false, desktopManager, routes::desktopApply},
        {post, "api/desktop/inspect", false, desktopManager, routes::desktopInspect},
        {post, "api/desktop/restore", true, desktopManager, routes::desktopRestore},
        {post, "api/traffic", false, desktopManager, routes::traffic},
        {post, "api/reconnect", false, desktopManager, routes::reconnect},
    };
    return routes;
}

}  // namespace

// host is compared character for character with the Host field, so it must be the exact text
// clients send, including the port where they send one.
controlApi::controlApi(application& app, std::string token, std::string host)
    : app_(app), token_(std::move(token)), host_(std::move(host)) {}

// The token is part of the URL path, so no-referrer also keeps it out of requests that a page
// makes elsewhere. set replaces an existing field, so a repeated call does not duplicate anything.
void controlApi::decorate(httpResponse& response) {
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set(http::field::x_frame_options, "DENY");
    response.set("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
                 "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

// Tests run from the Host field to the token in the path and then, for POST, the header fields.
// The first failure writes the answer and returns nothing, so callers must not write another. The
// security fields are set first so that refusals carry them too.
std::optional<std::string> controlApi::admit(const httpRequest& request, httpResponse& response) const {
    decorate(response);
    // A foreign web page whose name resolves to this machine still sends its own name in Host, so
    // it stops here before the path is looked at.
    if (headerValue(request, http::field::host) != host_) {
        plainResponse(response, http::status::forbidden, "Invalid host");
        return std::nullopt;
    }
    auto path = decodedPath(std::string_view(request.target().data(), request.target().size()));
    // Counts the token and the slashes on both sides of it. A 32-character token gives 34, and
    // substr(34) of "/<token>/api/status" is "api/status".
    const std::size_t prefix = token_.size() + 2;
    // The size test must come before the two index accesses and the substr. A malformed escape, a
    // short path and a wrong token get the same 404 as an unknown route, so the answer does not
    // tell them apart.
    if (!path || path->size() < prefix || (*path)[0] != '/' || (*path)[prefix - 1] != '/' ||
        !sameSecret(std::string_view(*path).substr(1, token_.size()), token_)) {
        notFound(response);
        return std::nullopt;
    }
    if (request.method() == http::verb::post) {
        // The token is asked for again in a custom header, which a browser does not let a page
        // from another origin send without a CORS preflight.
        auto given = request["X-Vantor"];
        if (!sameSecret(std::string_view(given.data(), given.size()), token_)) {
            jsonResponse(response, 403, errorBody("控制令牌不匹配。"));
            return std::nullopt;
        }
        // A request without Origin passes, since clients other than browsers usually omit it; if
        // the field is present it must name this host.
        if (request.find(http::field::origin) != request.end() &&
            headerValue(request, http::field::origin) != "http://" + host_) {
            jsonResponse(response, 403, errorBody("不允许外部网页操作。"));
            return std::nullopt;
        }
        // A prefix test, so "application/json; charset=utf-8" is accepted as well.
        if (!headerValue(request, http::field::content_type).starts_with("application/json")) {
            jsonResponse(response, 415, errorBody("需要 JSON 请求。"));
            return std::nullopt;
        }
    }
    return path->substr(prefix);
}

// admit returning nothing means the refusal is already in response. serve runs the full admission
// again, so it does not depend on this having been called.
bool controlApi::screen(const httpRequest& head, httpResponse& response) const { return !admit(head, response); }

void controlApi::serve(const ScopePtr& scope, const httpRequest& request, httpResponse& response) {
    const auto path = admit(request, response);
    if (!path) return;
    const auto routes = apiRoutes();
    // The method must match as well as the name: a GET for a POST route finds no row and is
    // answered with 404.
    auto found = std::find_if(routes.begin(), routes.end(), [&](const apiRoute& r) {
        return r.method == request.method() && r.path == *path;
    });
    const apiRoute* row = found == routes.end() ? nullptr : &*found;
    const apiCall call{app_, scope, request, response};
    if (request.method() != http::verb::post) {
        if (!row) return notFound(response);
        return row->handler(call);
    }
    // This must precede lockAction: a deployment holds that lock while its handler runs, so
    // waiting first would delay a stop until the deployment ended. It also precedes the manager
    // tests, so a restore route answered with 409 has still stopped the guard.
    if (row && row->stopsGuardFirst) {
        app_.cancelDeployment();
        app_.guard().Stop();
    }
    // Held until serve returns, so it covers the manager tests and the whole handler.
    const auto lock = app_.lockAction();
    if (!row) return notFound(response);
    if (row->manager == apiRoute::needs::claudeOnlyManager && !app_.claudeOnlyManager())
        return jsonResponse(response, 409, errorBody(std::string(claudeonly::windowsOnly)));
    if (row->manager == apiRoute::needs::desktopManager && !app_.transparentManager())
        return jsonResponse(response, 409, errorBody("桌面接入功能不可用。"));
    row->handler(call);
}

// Joins the mode's own members, its status under statusKey and the published progress into one
// object. Failure gives 409 with "error", success 200 with "message".
void answerDeployment(const apiCall& c, const deploymentOutcome& outcome, const char* statusKey) {
    // Read once, so "deployment" and "message" come from the same copy even if the progress
    // changes meanwhile.
    const deploymentState state = c.app.deploymentStatus();
    std::vector<std::pair<std::string, json::Value>> members = outcome.Members;
    members.emplace_back(statusKey, outcome.Status);
    members.emplace_back("deployment", json::toValue(state));
    if (!outcome.Complete) {
        members.emplace_back("error", outcome.Error);
        return jsonResponse(c.response, 409, sortedObject(std::move(members)));
    }
    members.emplace_back("message", state.Message);
    jsonResponse(c.response, 200, sortedObject(std::move(members)));
}

}  // namespace vantor::app
