// OpenSSL backend: the session engine. The SSL object talks to memory BIOs, so no socket
// is handed to OpenSSL; the bytes move over our own Conn (tls_common.cpp) or an event loop.
#include "base/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <algorithm>

namespace vantor::tls {
namespace {

using detail::VerifyFailure;

constexpr std::size_t kChunk = 16 * 1024;
// A TLS record is at most 16 KiB plus header and expansion; more buffered input than
// a few of them means the peer sends garbage.
constexpr std::size_t kMaxPending = 256 * 1024;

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

// The SSL object between two memory BIOs: rbio_ takes what the peer sent, wbio_ collects
// what is to be sent.
class OpenSslEngine final : public Engine {
public:
    OpenSslEngine(SSL* ssl, BIO* rbio, BIO* wbio) : ssl_(ssl), rbio_(rbio), wbio_(wbio) {}

    Result<bool> handshake(std::string_view in, std::string& out) override {
        if (established_) return true;
        if (static_cast<std::size_t>(BIO_ctrl_pending(rbio_)) + in.size() > kMaxPending)
            return fail(detail::handshakeError("TLS read failed: record too large"));
        feed(in);
        int rc = SSL_connect(ssl_.get());
        takeOutput(out);
        if (rc == 1) {
            ERR_clear_error();
            established_ = true;
            return true;
        }
        if (SSL_get_error(ssl_.get(), rc) == SSL_ERROR_WANT_READ) return false;
        long vr = SSL_get_verify_result(ssl_.get());
        if (vr != X509_V_OK) {
            ERR_clear_error();
            return fail(verifyErrorFor(vr));
        }
        return fail(detail::handshakeError(sslErrorText()));
    }

    Result<void> seal(std::string_view plain, std::string& out) override {
        std::size_t off = 0;
        while (off < plain.size()) {
            int chunk = static_cast<int>(std::min(plain.size() - off, kChunk));
            int rc = SSL_write(ssl_.get(), plain.data() + off, chunk);
            if (rc <= 0) {
                takeOutput(out);
                return fail("TLS write failed: " + sslErrorText());
            }
            off += static_cast<std::size_t>(rc);
            takeOutput(out);
        }
        return {};
    }

    Result<bool> open(std::string_view in, std::string& plain, std::string& out) override {
        // A piece at a time: OpenSSL takes records out of rbio_ as SSL_read goes, so the
        // BIO holds at most a piece plus a partial record.
        std::size_t off = 0;
        do {
            std::size_t n = std::min(in.size() - off, kChunk);
            feed(in.substr(off, n));
            off += n;
            auto more = drainPlain(plain, out);
            if (!more || !*more) return more;
        } while (off < in.size());
        return true;
    }

    void closeNotify(std::string& out) override {
        if (!closeSent_) {
            closeSent_ = true;
            SSL_shutdown(ssl_.get());
            ERR_clear_error();
        }
        takeOutput(out);
    }

    std::string alpn() const override {
        const unsigned char* data = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(ssl_.get(), &data, &len);
        return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
    }

private:
    void feed(std::string_view in) {
        std::size_t off = 0;
        while (off < in.size()) {
            int n = static_cast<int>(std::min(in.size() - off, kChunk));
            int w = BIO_write(rbio_, in.data() + off, n);
            if (w <= 0) break;  // only when out of memory; SSL then fails on a short record
            off += static_cast<std::size_t>(w);
        }
    }

    // Reads out every complete record in rbio_. False once close_notify came.
    Result<bool> drainPlain(std::string& plain, std::string& out) {
        std::array<char, kChunk> buf;
        for (;;) {
            if (peerClosed_) return false;
            int rc = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
            // The session may have produced records of its own (e.g. a key update answer
            // or the refusal of a renegotiation).
            takeOutput(out);
            if (rc > 0) {
                plain.append(buf.data(), static_cast<std::size_t>(rc));
                continue;
            }
            int err = SSL_get_error(ssl_.get(), rc);
            if (err == SSL_ERROR_ZERO_RETURN) {
                peerClosed_ = true;
                ERR_clear_error();
                return false;
            }
            if (err == SSL_ERROR_WANT_READ) {
                ERR_clear_error();
                return true;
            }
            return fail("TLS read failed: " + sslErrorText());
        }
    }

    void takeOutput(std::string& out) {
        char* p = nullptr;
        long n = BIO_get_mem_data(wbio_, &p);
        if (n > 0) {
            out.append(p, static_cast<std::size_t>(n));
            (void)BIO_reset(wbio_);
        }
    }

    std::unique_ptr<SSL, SslFree> ssl_;
    BIO* rbio_;  // owned by ssl_
    BIO* wbio_;  // owned by ssl_
    bool established_ = false;
    bool peerClosed_ = false;
    bool closeSent_ = false;
};

}  // namespace

Result<std::unique_ptr<Engine>> engine(const Options& options) {
    if (auto ok = detail::checkOptions(options); !ok) return fail(ok.error());

    std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(detail::handshakeError(sslErrorText()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (options.rootsPem) {
        if (auto ok = loadRoots(ctx.get(), *options.rootsPem); !ok) return fail(ok.error());
    } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        ERR_clear_error();
    }
    if (!options.alpn.empty()) {
        std::string wire = detail::alpnWire(options.alpn);
        SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                                static_cast<unsigned int>(wire.size()));
    }

    // The SSL object keeps its own reference to ctx.
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return fail(detail::handshakeError(sslErrorText()));
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!rbio || !wbio) {
        BIO_free(rbio);
        BIO_free(wbio);
        return fail(detail::handshakeError("out of memory"));
    }
    // An empty memory BIO means "try again", not end of file.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl.get(), rbio, wbio);

    const detail::Identity id = detail::identity(options);
    bool named = !id.isIp;
    int ok = named ? SSL_set1_host(ssl.get(), id.text.c_str())
                   : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), id.text.c_str());
    if (ok != 1) {
        ERR_clear_error();
        return fail(named ? "invalid TLS options: bad server name" : "invalid TLS options: bad IP address");
    }
    if (named) SSL_set_tlsext_host_name(ssl.get(), id.text.c_str());
    return std::unique_ptr<Engine>(std::make_unique<OpenSslEngine>(ssl.release(), rbio, wbio));
}

}  // namespace vantor::tls
