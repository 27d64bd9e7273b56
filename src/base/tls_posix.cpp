// OpenSSL backend. The SSL object talks to memory BIOs; we move the bytes over our own
// Conn ourselves, so its deadlines and aborts apply and no socket is handed to OpenSSL.
#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>

namespace vantor::tls {
namespace {

using detail::VerifyFailure;

// Equals the largest plaintext of one TLS record, so a piece of this size handed to SSL_write fits
// a single record.
constexpr std::size_t kChunk = 16 * 1024;

// Empties the thread's OpenSSL error queue after taking the newest entry, because SSL_get_error
// also looks at that queue and a leftover would distort the result of a later call.
std::string sslErrorText() {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason ? reason : "unknown error";
    }
    ERR_clear_error();
    return text.empty() ? std::string("protocol error") : text;
}

// The various ways of not reaching a trusted root share one text; a code without a case keeps
// OpenSSL's own description.
Error verifyErrorFor(long code) {
    switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return detail::verifyError(VerifyFailure::expired);
    case X509_V_ERR_CERT_NOT_YET_VALID: return detail::verifyError(VerifyFailure::notYetValid);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return detail::verifyError(VerifyFailure::nameMismatch);
    case X509_V_ERR_CERT_REVOKED: return detail::verifyError(VerifyFailure::revoked);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return detail::verifyError(VerifyFailure::untrusted);
    default: return detail::verifyError(VerifyFailure::other, X509_verify_cert_error_string(code));
    }
}

struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Adds to the store of a context whose system paths have not been loaded, so these roots are the
// only ones. Reading stops at the first block that does not parse, and certificates added before
// it stay.
Result<void> loadRoots(SSL_CTX* ctx, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return fail("invalid TLS options: out of memory");
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        // The store holds its own reference, so ours is released whether or not the certificate
        // was added.
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // the loop ends on a "no start line" error
    if (added == 0) return fail("invalid TLS options: no usable certificate in the trusted roots");
    return {};
}

// Two locks divide the work: sslMu_ covers calls on the session and its BIOs, writeMu_ the order
// of bytes sent. When both are needed writeMu_ is taken first; the opposite order could deadlock.
// No I/O on raw_ happens under sslMu_, so a reader waiting for the server does not stop a writer.
class OpenSslConn final : public TlsConn {
public:
    OpenSslConn(net::ConnPtr raw, SSL* ssl, BIO* rbio, BIO* wbio)
        : TlsConn(raw.get()), raw_(std::move(raw)), ssl_(ssl), rbio_(rbio), wbio_(wbio) {}

    // Drives SSL_connect until done, moving bytes over raw.
    Result<void> handshake(const detail::HandshakeGuard& guard) {
        std::array<char, kChunk> buf;
        for (int round = 0; round < 10000; ++round) {
            int rc = SSL_connect(ssl_.get());
            // Flushed before rc is looked at: after success the client's last handshake message
            // may still be waiting, and after a failure the alert for the server.
            if (auto f = flushLocked(); !f) return fail(guard.ioError(f.error()));
            if (rc == 1) {
                ERR_clear_error();
                return {};
            }
            int err = SSL_get_error(ssl_.get(), rc);
            // A memory BIO grows as needed, so waiting for input is the only reason to go round
            // again.
            if (err != SSL_ERROR_WANT_READ) {
                // Checked before the general error, so that a refused certificate is reported with
                // its reason and not as a mere handshake failure.
                long vr = SSL_get_verify_result(ssl_.get());
                if (vr != X509_V_OK) {
                    ERR_clear_error();
                    return fail(verifyErrorFor(vr));
                }
                if (auto e = guard.scopeErr()) return fail(*e);
                return fail(detail::handshakeError(sslErrorText()));
            }
            auto n = raw_->read(buf);
            if (!n) {
                ERR_clear_error();
                return fail(guard.ioError(n.error()));
            }
            BIO_write(rbio_, buf.data(), static_cast<int>(*n));
        }
        return fail(detail::handshakeError("too many handshake rounds"));
    }

    std::string alpn() const override {
        const unsigned char* data = nullptr;
        unsigned int len = 0;
        std::lock_guard lock(sslMu_);
        // The name is not null-terminated and belongs to the session, so it is copied by length
        // under the lock.
        SSL_get0_alpn_selected(ssl_.get(), &data, &len);
        return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
    }

    // Tries to decrypt what is already there and fetches more bytes only when the session asks for
    // them. One thread at a time may read, because bytes go from raw_ to rbio_ in two steps with
    // no lock held across both.
    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return fail("read into an empty buffer");
        std::array<char, kChunk> raw;
        for (;;) {
            bool wantRead = false;
            {
                std::lock_guard lock(sslMu_);
                if (peerClosed_) return fail("EOF", ErrorKind::eof);
                // SSL_read takes an int, so a larger buffer is filled only in part; callers get a
                // short count.
                int chunk = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
                int rc = SSL_read(ssl_.get(), buf.data(), chunk);
                if (rc > 0) {
                    ERR_clear_error();
                    return static_cast<std::size_t>(rc);
                }
                int err = SSL_get_error(ssl_.get(), rc);
                // The server's close_notify. The flag makes later reads return EOF without asking
                // the session again.
                if (err == SSL_ERROR_ZERO_RETURN) {
                    peerClosed_ = true;
                    ERR_clear_error();
                    return fail("EOF", ErrorKind::eof);
                }
                if (err != SSL_ERROR_WANT_READ) return fail("TLS read failed: " + sslErrorText());
                wantRead = true;
            }
            // The session may have produced records of its own (e.g. a key update answer).
            if (auto f = tryFlush(); !f) return fail(f.error());
            if (wantRead) {
                // This may block for long, so it runs without sslMu_; the lock is taken again only
                // to hand the bytes over.
                auto n = raw_->read(raw);
                if (!n) return fail(n.error());
                std::lock_guard lock(sslMu_);
                BIO_write(rbio_, raw.data(), static_cast<int>(*n));
            }
        }
    }

    Result<void> write(std::span<const char> data) override {
        // Held for the whole call, so data from two writers does not mix.
        std::lock_guard wlock(writeMu_);
        std::size_t off = 0;
        while (off < data.size()) {
            {
                std::lock_guard lock(sslMu_);
                if (shutdownSent_) return fail("write after close", ErrorKind::closed);
                // 40000 bytes go out as 16384, 16384 and 7232, each flushed before the next is
                // encrypted, which keeps the pending output small.
                int chunk = static_cast<int>(std::min<std::size_t>(data.size() - off, kChunk));
                int rc = SSL_write(ssl_.get(), data.data() + off, chunk);
                // Pieces sent before a failure stay sent, and the caller is not told how many.
                if (rc <= 0) return fail("TLS write failed: " + sslErrorText());
                off += static_cast<std::size_t>(rc);
            }
            if (auto f = flushHeld(); !f) return f;
        }
        return {};
    }
    using Conn::write;

    Result<void> closeWrite() override {
        {
            std::lock_guard wlock(writeMu_);
            {
                std::lock_guard lock(sslMu_);
                if (!shutdownSent_) {
                    // Set under both locks, so a write either finishes before close_notify or is
                    // refused. A second call sends no further notice but still reaches
                    // raw_->closeWrite().
                    shutdownSent_ = true;
                    // The result is ignored: 0 merely says that the server's own close_notify has
                    // not arrived yet.
                    SSL_shutdown(ssl_.get());
                    ERR_clear_error();
                }
            }
            if (auto f = flushHeld(); !f) return f;
        }
        return raw_->closeWrite();
    }


private:
    // Takes whatever the session wants to send. sslMu_ must not be held.
    std::string takeOutput() {
        std::lock_guard lock(sslMu_);
        std::string out;
        char* p = nullptr;
        long n = BIO_get_mem_data(wbio_, &p);
        if (n > 0) {
            // p points into the BIO's own buffer, so the bytes must be copied before the reset and
            // under the same lock.
            out.assign(p, static_cast<std::size_t>(n));
            (void)BIO_reset(wbio_);
        }
        return out;
    }

    // writeMu_ held: sends pending output until none is left, so that records leave in
    // the order the session produced them.
    Result<void> flushHeld() {
        // Asks again after each write, since the reader's SSL_read may have produced more output
        // while raw_->write was running.
        for (;;) {
            std::string out = takeOutput();
            if (out.empty()) return {};
            if (auto w = raw_->write(std::span<const char>(out.data(), out.size())); !w) return w;
        }
    }

    // From the reader: a writer holding writeMu_ re-checks the output after each write,
    // so skipping here never strands bytes.
    Result<void> tryFlush() {
        // Waiting here would tie the reader to a writer stuck in raw_->write, and incoming data
        // would no longer be drained.
        std::unique_lock wlock(writeMu_, std::try_to_lock);
        if (!wlock.owns_lock()) return {};
        return flushHeld();
    }

    // Handshake only (single thread).
    Result<void> flushLocked() {
        std::lock_guard wlock(writeMu_);
        return flushHeld();
    }

    net::ConnPtr raw_;
    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* rbio_;  // owned by ssl_
    BIO* wbio_;  // owned by ssl_
    // Guards ssl_, both BIOs and the two flags below.
    mutable std::mutex sslMu_;
    std::mutex writeMu_;
    bool peerClosed_ = false;
    bool shutdownSent_ = false;
};

}  // namespace

Result<std::unique_ptr<TlsConn>> client(const ScopePtr& scope, net::ConnPtr raw, const Options& options) {
    // For failures before raw moves into conn; after that conn->close() takes its place.
    auto closeRaw = [&raw] {
        if (raw) raw->close();
    };
    if (!raw) return fail("invalid TLS options: no connection");
    if (auto ok = detail::checkOptions(options); !ok) {
        closeRaw();
        return fail(ok.error());
    }
    // A scope that has already ended is caught before any session is set up or any byte sent.
    if (auto e = scope->err()) {
        closeRaw();
        return fail(*e);
    }

    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        closeRaw();
        return fail(detail::handshakeError(sslErrorText()));
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // Without renegotiation, SSL_write does not have to wait for input from the server, which
    // write() would treat as a failure.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // With no callback, OpenSSL's own verdict stands and a refused certificate ends the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (options.rootsPem) {
        if (auto ok = loadRoots(ctx.get(), *options.rootsPem); !ok) {
            closeRaw();
            return fail(ok.error());
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        // Not reported here: if no roots can be found, the certificate is refused during the
        // handshake.
        ERR_clear_error();
    }
    if (!options.alpn.empty()) {
        std::string wire = detail::alpnWire(options.alpn);
        // OpenSSL copies the list, so wire may go out of scope.
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size()));
    }

    SSL* ssl = SSL_new(ctx.get());
    if (!ssl) {
        closeRaw();
        return fail(detail::handshakeError(sslErrorText()));
    }
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
        // BIO_free accepts null, so it does not matter which of the two could not be created.
        BIO_free(rbio);
        BIO_free(wbio);
        SSL_free(ssl);
        closeRaw();
        return fail(detail::handshakeError("out of memory"));
    }
    // An empty memory BIO means "try again", not end of file.
    BIO_set_mem_eof_return(rbio, -1);
    // From here on the session owns both BIOs; the failure path below frees only ssl.
    SSL_set_bio(ssl, rbio, wbio);

    const detail::Identity id = detail::identity(options);
    bool named = !id.isIp;
    // Makes the name or address part of verification. Without it a valid certificate for some
    // other host would pass.
    int ok = named ? SSL_set1_host(ssl, id.text.c_str())
                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), id.text.c_str());
    if (ok != 1) {
        SSL_free(ssl);
        closeRaw();
        ERR_clear_error();
        return fail(named ? "invalid TLS options: bad server name" : "invalid TLS options: bad IP address");
    }
    // SNI carries host names only, so an IP address is not sent.
    if (named) SSL_set_tlsext_host_name(ssl, id.text.c_str());

    auto conn = std::make_unique<OpenSslConn>(std::move(raw), ssl, rbio, wbio);
    Result<void> done;
    {
        // The inner block ends the guard before the result is used, so its callback can no longer
        // touch conn once that is returned or destroyed.
        detail::HandshakeGuard guard(scope, *conn);
        done = conn->handshake(guard);
    }
    // The scope may have ended (and aborted raw) just as the handshake completed.
    if (done && scope->done()) done = fail(scope->err().value_or(Scope::canceledError()));
    if (!done) {
        conn->close();
        return fail(done.error());
    }
    return std::unique_ptr<TlsConn>(std::move(conn));
}

}  // namespace vantor::tls
