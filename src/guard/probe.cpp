#include "guard/probe.hpp"

#include "base/beast_stream.hpp"
#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/tls.hpp"
#include "base/url.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>


namespace vantor::guard {

namespace {

namespace http = boost::beast::http;

// Compares ASCII ranges, so the locale plays no part. Empty text passes, which is why the callers
// test the size first.
bool allUpper(std::string_view s) {
    for (char c : s) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

}  // namespace

std::string_view familyName(ipFamily f) { return f == ipFamily::v6 ? "IPv6" : "IPv4"; }

ipFamily familyOf(std::string_view canonicalIP) {
    return canonicalIP.find(':') == std::string_view::npos ? ipFamily::v4 : ipFamily::v6;
}

// Works by exclusion: an address that parses is public unless it falls in one of the classes
// below. Text that does not parse, such as a host name, is not public.
bool publicIP(std::string_view text) {
    auto a = ip::Addr::parse(text);
    if (!a) return false;
    return !(a->isUnspecified() || a->isLoopback() || a->isMulticast() || a->isLinkLocalUnicast() ||
             a->isBroadcast() || a->isPrivate());
}

// "XX" has the right shape but is Cloudflare's code for an unknown country, so it cannot confirm
// an exit.
bool validCountry(std::string_view text) { return text.size() == 2 && allUpper(text) && text != "XX"; }

bool validColo(std::string_view text) { return text.size() == 3 && allUpper(text); }

Result<std::pair<std::string, std::string>> ValidateExpected(std::string_view ipText, std::string_view country) {
    auto addr = ip::Addr::parse(trimASCIISpace(ipText));
    if (!addr || !publicIP(trimASCIISpace(ipText))) return fail("expected exit IP must be a literal public IP address");
    std::string code(trimASCIISpace(country));
    for (char& c : code) {
        // ASCII upper-casing by offset: 'd' is 100, and 100 - 97 + 65 = 68 is 'D', so " de " ends
        // up as "DE".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!validCountry(code)) return fail("expected country must be a two-letter country code");
    // The canonical form is returned, not the typed text, so that two spellings of one address
    // compare equal as strings.
    return std::pair{addr->canonical(), code};
}

Result<Observation> parseTrace(std::string_view body) {
    // These views point into the caller's body; what is kept is copied into the Observation before
    // returning.
    std::optional<std::string_view> ipValue, loc, colo;
    while (!body.empty()) {
        auto nl = body.find('\n');
        // Without a newline nl is npos and substr takes the whole rest, so an unterminated last
        // line still counts. Trimming also drops the '\r' of CRLF endings.
        std::string_view line = trimASCIISpace(body.substr(0, nl));
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        // Splits at the first '=', so a value may itself contain '='. Lines without one are
        // skipped.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        std::optional<std::string_view>* slot = key == "ip" ? &ipValue : key == "loc" ? &loc : key == "colo" ? &colo : nullptr;
        if (!slot) continue;
        // A set slot counts as seen even when its value is empty: "ip=" followed by a second "ip="
        // line is refused rather than letting one of them win.
        if (*slot) return fail("duplicate exit trace metadata");
        *slot = value;
    }
    // A missing key becomes empty text here and fails like a malformed value.
    auto expected = ValidateExpected(ipValue.value_or(""), loc.value_or(""));
    if (!expected) return fail(kProbeFailed);
    Observation o{expected->first, expected->second, ""};
    // The colo is optional: a missing or malformed one leaves the field empty and does not fail
    // the check.
    if (colo && validColo(*colo)) o.Colo = std::string(*colo);
    return o;
}

namespace {

struct traceURL {
    std::string host;  // without brackets
    std::string port;
    std::string hostHeader;
    std::string target;
};

std::optional<traceURL> parseTraceURL(std::string_view text) {
    auto parts = url::split(text);
    if (!parts || lowerASCII(parts->scheme) != "https") return std::nullopt;
    auto authority = url::splitAuthority(parts->authority, {.hostRequired = true, .colonsOnlyInBrackets = true});
    if (!authority) return std::nullopt;
    traceURL u;
    // The Host header keeps the authority as written, with port and brackets, while host is the
    // bare form for dialing and for the TLS name.
    u.hostHeader = std::string(parts->authority);
    u.host = std::move(authority->host);
    if (!authority->hasPort) {
        u.port = "443";
    } else if (auto port = ip::parsePort(authority->port, false)) {
        u.port = std::to_string(*port);
    } else {
        return std::nullopt;
    }
    u.target = url::requestTarget(parts->rest);
    return u;
}

Result<std::string> fetchTrace(const ScopePtr& scope, const DialFunc& dial, const traceURL& url, const ProbeTLS& tlsSettings,
                               const ProbeLimits& limits) {
    // The host goes to dial unresolved, so no name lookup happens here, outside the dialer.
    auto conn = dial(scope, "tcp", ip::joinHostPort(url.host, url.port));
    if (!conn) return fail(conn.error());

    tls::Options options;
    std::string name = tlsSettings.serverName.empty() ? url.host : tlsSettings.serverName;
    // TLS server name indication carries DNS names only, so a literal address is passed in its own
    // option.
    if (ip::Addr::parse(name)) {
        options.ipAddress = name;
    } else {
        options.serverName = name;
    }
    // Only HTTP/1.1 is offered because the request below is written by hand as HTTP/1.1 text.
    options.alpn = {"http/1.1"};
    options.rootsPem = tlsSettings.rootsPem;
    auto session = tls::client(Scope::withTimeout(scope, limits.tlsHandshake), std::move(*conn), options);
    if (!session) return fail(session.error());
    // c refers into session, which must stay alive until the body has been read.
    net::Conn& c = **session;
    // The whole exchange ends with the probe's scope.
    auto hook = net::abortOnCancel(scope, c);

    std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + url.hostHeader +
                          "\r\nUser-Agent: Vantor-ExitGuard/2\r\nAccept: text/plain\r\nCache-Control: no-cache"
                          "\r\nConnection: close\r\n\r\n";
    c.setWriteDeadline(Clock::now() + limits.responseHead);
    if (auto w = c.write(request); !w) return fail(w.error());

    net::BeastStream stream(c);
    boost::beast::flat_buffer buffer(32 * 1024);  // the head and body limits below, with room
    http::response_parser<http::string_body> parser;
    // Head and body together reach at most 16384 + 8192 = 24576 bytes, below the buffer's cap of
    // 32768.
    parser.header_limit(16384);
    parser.body_limit(8192);
    boost::system::error_code ec;
    c.setReadDeadline(Clock::now() + limits.responseHead);
    http::read_header(stream, buffer, parser, ec);
    if (ec) return fail("response head: " + ec.message());
    // Checked before the body is read. A redirect counts as a failure too and is not followed.
    if (parser.get().result_int() != 200) return fail("status " + std::to_string(parser.get().result_int()));
    // Replaces the head's deadline: the body may use whatever remains of the whole probe's time.
    c.setReadDeadline(scope->deadline());
    http::read(stream, buffer, parser, ec);
    if (ec) return fail("response body: " + ec.message());
    return std::move(parser.get().body());
}

}  // namespace

namespace {

// The trace body, or why it could not be had.
Result<std::string> fetchFor(const ScopePtr& scope, const DialFunc& dial, std::string_view url, const ProbeTLS& tls,
                             const ProbeLimits& limits) {
    if (!dial) return fail("no way to reach the trace service");
    auto target = parseTraceURL(url);
    if (!target) return fail("the trace service address is not a valid https URL");
    auto probeScope = Scope::withTimeout(scope, limits.overall);
    auto body = fetchTrace(probeScope, dial, *target, tls, limits);
    if (!body) {
        // When the time runs out, fetchTrace may report only a broken connection. The scope's own
        // error tells a timeout from other failures.
        if (auto e = probeScope->err(); e && e->is(ErrorKind::timeout)) {
            return fail("the trace service did not answer in time (" + body.error().message() + ")");
        }
        return fail(body.error());
    }
    return body;
}

}  // namespace

Result<Observation> traceCheck(const ScopePtr& scope, const DialFunc& dial, std::string_view url, const ProbeTLS& tls,
                               const ProbeLimits& limits) {
    auto body = fetchFor(scope, dial, url, tls, limits);
    if (!body) return fail(body.error());
    auto observed = parseTrace(*body);
    // The two parse failures are told apart by their text, so the duplicate message passes through
    // unchanged. parseTrace must go on using kProbeFailed for the other one.
    if (!observed && observed.error().message() == kProbeFailed) {
        return fail("the trace service's answer has no valid public IP and country");
    }
    return observed;
}

Result<Observation> traceCheckFixedText(const ScopePtr& scope, const DialFunc& dial, std::string_view url, const ProbeTLS& tls,
                               const ProbeLimits& limits) {
    auto body = fetchFor(scope, dial, url, tls, limits);
    if (!body) return fail(kProbeFailed);
    return parseTrace(*body);
}

Result<Observation> HTTPSProbe(const ScopePtr& scope, const DialFunc& dial, std::string_view url) {
    return traceCheck(scope, dial, url, ProbeTLS{});
}

Result<Observation> familyProbe(const ScopePtr& scope, const DialFunc& dial, ipFamily family) {
    return traceCheck(scope, dial, family == ipFamily::v6 ? traceIPv6URL : traceIPv4URL,
                      ProbeTLS{std::string(traceFamilyServerName), std::nullopt});
}

}  // namespace vantor::guard
