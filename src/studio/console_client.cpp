/*
 * Sends one JSON request over a fresh HTTP connection to the local control server and hands the
 * answer to a callback. The request is built first; then a scope with a time limit governs the
 * dial, the write and the two reads. Guards bound to the request body and the answer text wipe
 * them on return. A server that cannot be reached, a broken body and an error status each end in
 * their own kind of failure.
 */
#include "studio/console_client.hpp"

#include "base/beast_stream.hpp"
#include "base/crypto.hpp"
#include "base/net.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vantor::studio {

namespace http = boost::beast::http;

namespace {

struct errorAnswer {
    std::string Error;
    template <class V>
    void fields(V& v) {
        v("error", Error);
    }
};

// Wipes a string's bytes when it goes out of scope.
struct wipeOnExit {
    std::string& s;
    ~wipeOnExit() { crypto::secureWipe(s); }
};

}  // namespace

Result<void> controlRequest(const ScopePtr& scope, const controlAddress& to, std::string_view method,
                            std::string_view route, std::optional<std::string> body,
                            const std::function<Result<void>(std::string_view answer)>& answer) {
    http::request<http::string_body> req;
    // Holds a reference into req and is declared after it, so on each return the wipe runs before
    // the string is destroyed.
    wipeOnExit wipeBody{req.body()};
    if (body) {
        req.body() = std::move(*body);
        crypto::secureWipe(*body);
    }
    const http::verb verb = http::string_to_verb(boost::beast::string_view(method.data(), method.size()));
    if (verb == http::verb::unknown) return fail(kControlFailed);
    req.method(verb);
    // The route comes without a leading slash: token T and route api/test give /T/api/test.
    req.target("/" + to.token + "/" + std::string(route));
    req.version(11);
    req.set(http::field::host, to.host);
    req.set(http::field::content_type, "application/json");
    req.set("X-Vantor", to.token);
    req.set(http::field::connection, "close");
    // Derives Content-Length from the body, so the body must be in place by now.
    req.prepare_payload();

    const ScopePtr s = Scope::withTimeout(scope, controlClientLimit);
    auto conn = net::dialTCP(s, to.host);
    if (!conn) return fail(kControlUnreachable);
    net::Conn& c = **conn;
    auto hook = net::abortOnCancel(s, c);
    c.setDeadline(s->deadline());
    net::BeastStream stream(c);
    boost::system::error_code ec;
    http::write(stream, req, ec);
    if (ec) return fail(kControlUnreachable);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxControlAnswer);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return fail(kControlUnreachable);
    http::read(stream, buffer, parser, ec);
    std::string& text = parser.get().body();
    // The view handed to the callback points into this text, so a callback must copy what it wants
    // to keep.
    wipeOnExit wipeAnswer{text};
    // A longer answer is cut at the limit: its decoding fails and says so.
    if (ec && ec != http::error::body_limit) {
        crypto::secureWipe(buffer.data().data(), buffer.size());
        return fail(Error(ec.message()));
    }
    crypto::secureWipe(buffer.data().data(), buffer.size());
    // A null callback is allowed: status 299 is then plain success, while 300 falls through to the
    // error text.
    if (parser.get().result_int() < 300) return answer ? answer(text) : Result<void>{};
    errorAnswer e;
    (void)json::decodeLenient(text, e);
    return fail(e.Error.empty() ? kControlFailed : e.Error);
}

}  // namespace vantor::studio
