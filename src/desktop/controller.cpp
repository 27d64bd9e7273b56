/*
 * Talks to the running core over HTTP: each call dials a new connection, sends one request and
 * checks the status and size of the answer before using it. newController picks the dialer, either
 * a named pipe or a TCP connection whose listener's owner is checked, and the other calls all go
 * through controller::request. The reads decode a bounded body, while reload and the selection
 * changes look only at the status. Around a reload, selectors has to be called first so that
 * preserveSelectors can put the saved choices back afterwards.
 */
#include "desktop/controller.hpp"

#include "base/beast_stream.hpp"
#include "desktop/catalog.hpp"
#include "desktop/target.hpp"
#include "platform/security.hpp"
#include "platform/sessions.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdint>
#include <limits>

namespace vantor::desktop {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t maxAnswerHead = 64 * 1024;

// A CR or LF would end a header line early and let the text add lines of its own. The view is
// given its length of 3 because a plain literal would stop at the NUL and leave it out of the set.
bool headerSafe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// While the core is down any local user may listen on its port and would receive the
// secret and, with a reload, the whole configuration: the listener is asked for after the
// connection is made (it is the one that took it) and before anything is sent.
Result<net::ConnPtr> dialChecked(const ScopePtr& scope, const std::string& authority) {
    auto conn = net::dialTCP(scope, authority);
    if (!conn) return conn;
    // An authority that does not parse as address and port cannot be matched to a listener, so it
    // is refused as foreign although the connection is already open.
    auto at = ip::parseAddrPort(authority);
    if (!at) return fail(kForeignController);
    // The hook, when set, replaces the system lookup.
    auto owner = platform::listenerOwnerHook ? platform::listenerOwnerHook(*at) : platform::listenerOwner(*at);
    // No row, or a row that names no process (PID 0 owns no socket on Windows): unknown.
    if (!owner || !*owner || **owner == 0 || !platform::servedByUsOrSystem(**owner)) return fail(kForeignController);
    return conn;
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" (C3 A9) gives
// "%C3%A9". The unsigned cast keeps bytes above 7F from turning negative and indexing outside hex.
std::string escapeSegment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                     c == '@';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<void> controller::request(const ScopePtr& scope, std::string_view method, std::string_view path,
                                 const json::Value* body, const std::function<Result<void>(std::string_view)>& answer,
                                 std::chrono::seconds limit) {
    std::string payload;
    if (body) payload = json::encode(*body);

    http::verb verb = http::string_to_verb(boost::beast::string_view(method.data(), method.size()));
    // The secret and the path are written into the request head as they are, so both are checked
    // before anything is dialed.
    if (verb == http::verb::unknown || !headerSafe(secret_) || !headerSafe(path)) return fail("无法创建内核控制请求");
    http::request<http::string_body> req{verb, std::string(path), 11};
    req.set(http::field::host, host_);
    req.set(http::field::user_agent, "Vantor");
    req.set(http::field::connection, "close");
    if (!secret_.empty()) req.set(http::field::authorization, "Bearer " + secret_);
    if (body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(payload);
    }
    // Must follow the body assignment, because Content-Length is worked out from it.
    req.prepare_payload();

    // One time limit covers dialing, writing and reading together; it does not start again at each
    // step.
    auto requestScope = Scope::withTimeout(scope, limit);
    auto conn = dial_(requestScope);
    if (!conn) {
        // Another user's server is named as such: the user must know why.
        const auto& why = conn.error().message();
        // Errors are told apart by their text, so a dialer has to return these two messages
        // unchanged; any other dial error becomes the general one.
        if (why == platform::kForeignPipeServer || why == kForeignController) return fail(conn.error());
        return fail(kControllerUnreachable);
    }
    net::Conn& c = **conn;
    auto hook = net::abortOnCancel(requestScope, c);
    c.setDeadline(requestScope->deadline());

    net::BeastStream stream(c);
    boost::system::error_code ec;
    http::write(stream, req, ec);
    if (ec) return fail(kControllerUnreachable);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(maxAnswerHead);
    // The body's limit depends on the status; it is set once the head is known.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read_header(stream, buffer, parser, ec);
    if (ec) return fail(kControllerUnreachable);
    unsigned status = parser.get().result_int();
    // A redirect such as 302 ends here too, so it is never followed.
    if (status < 200 || status > 299) {
        return fail("Mihomo 控制接口返回 HTTP " + std::to_string(status) + "；未显示可能含密钥的响应正文");
    }
    // Without a callback the 2xx head has already decided success: an oversized, broken or cut-off
    // body changes nothing, and ec is not looked at after the drain.
    if (!answer) {
        // Drained only so the core sees an orderly end; what is not read is dropped.
        if (parser.content_length() && *parser.content_length() > maxControllerDrain) return {};
        parser.body_limit(maxControllerDrain);
        http::read(stream, buffer, parser, ec);
        return {};
    }
    // Refuses a declared oversize before reading the body; the limit set next catches a body that
    // came without a declared length.
    if (parser.content_length() && *parser.content_length() > maxControllerAnswer) return fail(kControllerAnswerInvalid);
    parser.body_limit(maxControllerAnswer);
    http::read(stream, buffer, parser, ec);
    if (ec) {
        // A body cut short or over the limit counts as an invalid answer even if the stream
        // recorded an error as well; other stream errors mean the connection was lost.
        bool transport = stream.lastError() && ec != http::error::partial_message && ec != http::error::body_limit;
        return fail(transport ? kControllerUnreachable : kControllerAnswerInvalid);
    }
    if (parser.get().body().size() > maxControllerAnswer) return fail(kControllerAnswerInvalid);
    return answer(parser.get().body());
}

// The parsed value is known to be an object on success, so callers can use find on it directly.
Result<nlohmann::json> controller::settings(const ScopePtr& scope) {
    nlohmann::json out;
    auto r = request(scope, "GET", "/configs", nullptr, [&](std::string_view text) -> Result<void> {
        auto doc = json::parse(text, maxControllerAnswer);
        if (!doc || !doc->is_object()) return fail(kControllerAnswerInvalid);
        out = std::move(*doc);
        return {};
    });
    if (!r) return fail(r.error());
    return out;
}

Result<std::optional<std::vector<apiRule>>> controller::rules(const ScopePtr& scope) {
    auto answer = get<rulesAnswer>(scope, "/rules");
    if (!answer) return fail(answer.error());
    return std::move(answer->rules);
}

// Success means only that the core answered 2xx. Callers confirm the effect by reading the rules
// and settings again, as Manager::restore does.
Result<void> controller::reload(const ScopePtr& scope, std::string_view payload) {
    json::Value body = {{"payload", std::string(payload)}};
    return request(scope, "PUT", "/configs?force=true", &body, {}, reloadLimit);
}

Result<selectorMap> controller::selectors(const ScopePtr& scope) {
    auto answer = get<proxiesAnswer>(scope, "/proxies");
    if (!answer) return fail(answer.error());
    selectorMap out;
    for (auto& [name, proxy] : answer->proxies)
        if (proxy.type == "Selector" && !proxy.now.empty()) out.emplace(name, std::move(proxy.now));
    return out;
}

// Compares, sets what differs, then reads everything again. With before {A: x, B: y} and the core
// at {A: x, B: z}, one PUT is sent for B and both groups are verified. Groups that exist only in
// the core are left alone.
Result<void> controller::preserveSelectors(const ScopePtr& scope, const selectorMap& before) {
    auto current = selectors(scope);
    if (!current) return fail(current.error());
    for (const auto& [group, member] : before) {
        auto it = current->find(group);
        if (it == current->end()) return fail("原有代理选择组在重载后消失");
        if (it->second == member) continue;
        json::Value body = {{"name", member}};
        if (!request(scope, "PUT", "/proxies/" + escapeSegment(group), &body)) return fail("无法保留原有代理组选择");
    }
    auto after = selectors(scope);
    if (!after) return fail(after.error());
    for (const auto& [group, member] : before) {
        auto it = after->find(group);
        // A missing group is compared as an empty string, which cannot match a map made by
        // selectors, since that drops empty selections.
        if ((it == after->end() ? std::string() : it->second) != member) return fail("原有代理组选择核对失败");
    }
    return {};
}

Result<std::vector<Connection>> controller::connectionsWithOptions(const ScopePtr& scope, const Options& options) {
    auto answer = get<connectionsAnswer>(scope, "/connections");
    if (!answer) return fail(answer.error());
    std::vector<Connection> out;
    for (auto& entry : answer->connections) {
        // The cap counts listed connections, not examined ones: entries that classify leaves empty
        // take no place.
        if (out.size() >= maxListedConnections) break;
        auto& m = entry.metadata;
        // Classified before the moves below take the host and process strings away.
        std::string kind = classify(m.host, m.process, m.processPath, options);
        if (kind.empty()) continue;
        Connection c;
        c.Domain = std::move(m.host);
        c.Process = std::move(m.process);
        c.Network = std::move(m.network);
        c.Chains = std::move(entry.chains);
        for (const auto& hop : c.Chains) c.Managed = c.Managed || hop == proxyName;
        c.Classification = std::move(kind);
        out.push_back(std::move(c));
    }
    return out;
}

Result<controller> newController(const Options& options) {
    auto target = checkController(options);
    if (!target) return fail(target.error());
    // The base is "http://" + authority (its one allowed "/" already removed).
    std::string authority = target->base.substr(target->base.find("://") + 3);
    // For a pipe the authority serves only as the Host header; the dialer uses the pipe path.
    if (!target->pipe.empty()) {
        std::string pipe = target->pipe;
        return controller(target->base, options.Secret,
                          [pipe](const ScopePtr& scope) { return platform::dialPipe(scope, pipe); }, authority);
    }
    // The authority is captured by value because the dialer lives on in the controller after this
    // function returns.
    return controller(target->base, options.Secret, [authority](const ScopePtr& scope) { return dialChecked(scope, authority); },
                      authority);
}

}  // namespace vantor::desktop
