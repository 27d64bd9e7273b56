/*
 * Holds what does not depend on the TLS library: error texts, option checks, the choice of
 * identity, the ALPN encoding and the guard that ties a handshake to its scope. checkOptions() has
 * to succeed before identity() and alpnWire() are used, since neither checks its input again.
 */
#include "base/tls.hpp"

#include "base/ip.hpp"

namespace vantor::tls::detail {

Error verifyError(VerifyFailure why, std::string_view detail) {
    std::string text = "certificate verification failed: ";
    switch (why) {
    case VerifyFailure::untrusted: text += "certificate signed by unknown authority"; break;
    case VerifyFailure::expired: text += "certificate has expired"; break;
    case VerifyFailure::notYetValid: text += "certificate is not yet valid"; break;
    case VerifyFailure::nameMismatch: text += "certificate is not valid for the requested name"; break;
    case VerifyFailure::revoked: text += "certificate has been revoked"; break;
    // detail is used only here; the other reasons ignore it.
    case VerifyFailure::other: text += detail.empty() ? std::string_view("certificate rejected") : detail; break;
    }
    return Error(std::move(text));
}

Error handshakeError(std::string_view reason) {
    std::string text = "TLS handshake failed: ";
    text += reason;
    return Error(std::move(text));
}

Result<void> checkOptions(const Options& options) {
    if (options.serverName.empty() && options.ipAddress.empty())
        return fail("invalid TLS options: a server name or IP address is required");
    if (options.serverName.empty() && !ip::Addr::parse(options.ipAddress))
        return fail("invalid TLS options: bad IP address");
    for (const auto& p : options.alpn)
        if (p.empty() || p.size() > 255) return fail("invalid TLS options: bad application protocol name");
    if (options.rootsPem && options.rootsPem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fail("invalid TLS options: no certificate in the trusted roots");
    return {};
}

Identity identity(const Options& options) {
    // Dereferenced without a test, which relies on checkOptions() having parsed the same address.
    if (options.serverName.empty()) return {ip::Addr::parse(options.ipAddress)->canonical(), true};
    if (auto a = ip::Addr::parse(options.serverName)) return {a->canonical(), true};
    return {options.serverName, false};
}

std::string alpnWire(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const auto& p : protocols) {
        // One byte holds the length, hence the limit of 255. {"h2", "http/1.1"} gives 12 bytes: 2,
        // "h2", 8, "http/1.1".
        wire.push_back(static_cast<char>(static_cast<unsigned char>(p.size())));
        wire += p;
    }
    return wire;
}

HandshakeGuard::HandshakeGuard(const ScopePtr& scope, net::Conn& raw) : scope_(scope), raw_(raw) {
    // If the scope has already ended, onCancel runs this at once, inside the constructor.
    hook_ = scope_->onCancel([this] { raw_.abort(); });
}

// Waits for a callback running on another thread, so raw_ may be freed afterwards.
HandshakeGuard::~HandshakeGuard() { hook_.detach(); }

std::optional<Error> HandshakeGuard::scopeErr() const {
    if (!scope_->done()) return std::nullopt;
    return scope_->err();
}

Error HandshakeGuard::ioError(const Error& io) const {
    // Asked first, because an abort by the scope shows up here as an ordinary I/O error.
    if (auto e = scopeErr()) return *e;
    if (io.is(ErrorKind::eof)) return handshakeError("connection closed by the server");
    return handshakeError(io.message());
}

}  // namespace vantor::tls::detail
