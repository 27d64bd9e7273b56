// TLS client over our own connections: OpenSSL natively, SChannel on Windows.
#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/scope.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::tls {

struct Options {
    // Verified against the certificate and sent as SNI.
    std::string serverName;
    // Used when serverName is empty: the certificate must carry this IP address; no SNI.
    std::string ipAddress;
    // Offered application protocols, e.g. {"http/1.1"}.
    std::vector<std::string> alpn;
    // PEM certificates; when set, exactly these roots are trusted instead of the system store.
    std::optional<std::string> rootsPem;
};

// A connection carrying application data over an established TLS session. Reads and
// writes may run on two threads at once. closeWrite sends close_notify and then shuts
// down the sending direction of the underlying connection.
class TlsConn : public net::ForwardingConn {
public:
    // The application protocol the server selected; empty when none.
    virtual std::string alpn() const = 0;

protected:
    using net::ForwardingConn::ForwardingConn;
};

// A TLS client session that does no I/O of its own, for an event loop: what the peer
// sent goes in, what is to be sent to the peer comes out. Used from one thread at a time.
class Engine {
public:
    virtual ~Engine() = default;
    // Advances the handshake with the bytes the peer sent (all of them are taken; none at
    // the first call) and appends what must be sent to out, even when it fails (an alert).
    // True once the session is established and the server's certificate verified; records
    // that came behind the handshake wait inside for open(). Errors as client()'s.
    virtual Result<bool> handshake(std::string_view in, std::string& out) = 0;
    // Application data for the peer, appended to out as records.
    virtual Result<void> seal(std::string_view plain, std::string& out) = 0;
    // Records from the peer (all taken; a partial record waits inside): their plaintext is
    // appended to plain, anything the session must answer to out. False once the peer's
    // close_notify has come (no plaintext follows it).
    virtual Result<bool> open(std::string_view in, std::string& plain, std::string& out) = 0;
    // The close_notify alert, appended to out.
    virtual void closeNotify(std::string& out) = 0;
    // The application protocol the server selected; empty when none.
    virtual std::string alpn() const = 0;
};

// A session for options (checked as client() checks them); nothing is sent yet.
Result<std::unique_ptr<Engine>> engine(const Options& options);

// Runs the handshake (TLS 1.2 minimum) over raw, bounded by the scope: its deadline and
// cancellation abort the handshake and yield the scope's error (raw's own deadlines, if
// any, also apply). The scope does not govern the returned connection. On failure raw
// is closed.
// Errors: "certificate verification failed: <reason>", "TLS handshake failed: <reason>",
// "invalid TLS options: <reason>", or the scope's own error.
Result<std::unique_ptr<TlsConn>> client(const ScopePtr& scope, net::ConnPtr raw, const Options& options);

// Shared by both backends.
namespace detail {

// Why a certificate was refused; both backends map their codes onto these texts.
enum class VerifyFailure { untrusted, expired, notYetValid, nameMismatch, revoked, other };
Error verifyError(VerifyFailure why, std::string_view detail = {});
Error handshakeError(std::string_view reason);

// Checks the options before any network traffic.
Result<void> checkOptions(const Options& options);

// Whom the certificate must name: a host name (also sent as SNI) or an IP address
// (no SNI). A server name that is an IP literal counts as an IP address.
struct Identity {
    std::string text;
    bool isIp = false;
};
Identity identity(const Options& options);

// While alive, the end of the scope (deadline or cancellation) aborts the raw connection.
// The connection's own deadlines are left as the caller set them. ioError() turns an I/O
// failure into the scope's error when the scope ended.
class HandshakeGuard {
public:
    HandshakeGuard(const ScopePtr& scope, net::Conn& raw);
    ~HandshakeGuard();
    HandshakeGuard(const HandshakeGuard&) = delete;
    HandshakeGuard& operator=(const HandshakeGuard&) = delete;

    // A failed read or write of the handshake: the scope's error when the scope ended,
    // else a handshake failure naming the I/O error.
    Error ioError(const Error& io) const;
    // The scope's error when it has ended.
    std::optional<Error> scopeErr() const;

private:
    ScopePtr scope_;
    net::Conn& raw_;
    CancelHook hook_;
};

// ALPN wire format: length-prefixed names; names of 1..255 bytes.
std::string alpnWire(const std::vector<std::string>& protocols);

}  // namespace detail

}  // namespace vantor::tls
