// The client for the running core's REST controller: loopback TCP or a local named pipe,
// the secret as a bearer token, bounded answers, no redirects, one fresh connection per
// request. Before a request is sent, the server must be shown to run as this user or as
// the system account. Messages never carry the secret or anything the core answered.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"
#include "desktop/options.hpp"
#include "platform/pipe.hpp"
#include "desktop/rules.hpp"
#include "desktop/status.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::desktop {

inline constexpr std::size_t maxControllerAnswer = 32 * 1024 * 1024;
inline constexpr std::size_t maxControllerDrain = 64 * 1024;
inline constexpr std::chrono::seconds controllerRequestLimit{15};
// A reload answers only once the core has loaded every provider, which takes longer than
// any other request with many remote providers; still well inside a deployment's 75 s.
inline constexpr std::chrono::seconds reloadLimit{45};
inline constexpr std::size_t maxListedConnections = 100;

inline constexpr const char* kControllerUnreachable = "无法连接本机 Mihomo 控制接口，请检查内核是否运行、地址和控制密码";
inline constexpr const char* kControllerAnswerInvalid = "Mihomo 控制响应格式无效或过大";
inline constexpr const char* kForeignController =
    "控制端口不是由当前用户或系统账户的程序提供，已拒绝连接；请确认代理软件的内核正在运行";

// Opens one connection to the controller under the request's scope.
using controllerDialer = std::function<Result<net::ConnPtr>(const ScopePtr& scope)>;

// The answers' shapes; members the program does not read are ignored.
struct rulesAnswer {
    std::optional<std::vector<apiRule>> rules;  // absent or null: no list at all
    template <class V>
    void fields(V& v) {
        v("rules", rules);
    }
};

struct proxyAnswer {
    std::string type;
    std::string now;
    template <class V>
    void fields(V& v) {
        v("type", type);
        v("now", now);
    }
};
struct proxiesAnswer {
    std::map<std::string, proxyAnswer> proxies;
    template <class V>
    void fields(V& v) {
        v("proxies", proxies);
    }
};

struct connectionMetadata {
    std::string host;
    std::string process;
    std::string processPath;
    std::string network;
    template <class V>
    void fields(V& v) {
        v("host", host);
        v("process", process);
        v("processPath", processPath);
        v("network", network);
    }
};
struct connectionAnswer {
    std::string id;
    connectionMetadata metadata;
    std::vector<std::string> chains;
    template <class V>
    void fields(V& v) {
        v("id", id);
        v("metadata", metadata);
        v("chains", chains);
    }
};
struct connectionsAnswer {
    std::vector<connectionAnswer> connections;  // the core writes null for none
    template <class V>
    void fields(V& v) {
        v("connections", connections);
    }
};

// Group name -> selected member.
using selectorMap = std::map<std::string, std::string>;

// Escapes text as one URL path segment ("/" -> "%2F", " " -> "%20").
std::string escapeSegment(std::string_view text);

class controller {
public:
    controller(std::string base, std::string secret, controllerDialer dial, std::string hostHeader)
        : base_(std::move(base)), secret_(std::move(secret)), dial_(std::move(dial)), host_(std::move(hostHeader)) {}

    // One JSON request. body, when given, is sent as JSON; answer, when given, receives
    // the decoded body of a 2xx answer.
    Result<void> request(const ScopePtr& scope, std::string_view method, std::string_view path,
                         const json::Value* body = nullptr, const std::function<Result<void>(std::string_view)>& answer = {},
                         std::chrono::seconds limit = controllerRequestLimit);

    template <class T>
    Result<T> get(const ScopePtr& scope, std::string_view path) {
        T out{};
        auto r = request(scope, "GET", path, nullptr, [&](std::string_view text) -> Result<void> {
            if (!json::decodeLenient(text, out, maxControllerAnswer)) return fail(kControllerAnswerInvalid);
            return {};
        });
        if (!r) return fail(r.error());
        return out;
    }

    // GET /configs as a whole object.
    Result<nlohmann::json> settings(const ScopePtr& scope);
    // GET /rules.
    Result<std::optional<std::vector<apiRule>>> rules(const ScopePtr& scope);
    // PUT /configs?force=true with the whole configuration text, bounded by reloadLimit.
    Result<void> reload(const ScopePtr& scope, std::string_view payload);

    Result<selectorMap> selectors(const ScopePtr& scope);
    Result<void> preserveSelectors(const ScopePtr& scope, const selectorMap& before);
    Result<std::vector<Connection>> connectionsWithOptions(const ScopePtr& scope, const Options& options);

    const std::string& base() const { return base_; }

private:
    std::string base_;
    std::string secret_;
    controllerDialer dial_;
    std::string host_;
};

// Checks the target (only this machine) and builds the client for it.
Result<controller> newController(const Options& options);

}  // namespace vantor::desktop
