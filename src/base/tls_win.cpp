// SChannel backend: the session engine. The security context only sees buffers (the bytes
// move over our own Conn in tls_common.cpp, or an event loop); the server certificate is
// validated by us after the handshake, because Wine's SChannel validates nothing and our
// own roots must be honoured.
#include "base/tls.hpp"

#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
// SCH_CREDENTIALS and TLS_PARAMETERS are only declared under this switch.
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

#include "base/wide.hpp"

namespace vantor::tls {
namespace {

using detail::VerifyFailure;

// Size of the stack buffers passed to raw_->read. It does not limit a record: a full one of 16384
// payload bytes plus its header exceeds a chunk, so it is pieced together in in_ over at least two
// reads.
constexpr std::size_t kChunk = 16 * 1024;
// A TLS record is at most 16 KiB plus header and expansion; more buffered input than
// a few of them means the peer sends garbage.
constexpr std::size_t kMaxPending = 256 * 1024;

// Keeps the hexadecimal code next to the text, so SEC_E_INVALID_TOKEN becomes "invalid token
// (0x80090308)". SEC_I_INCOMPLETE_CREDENTIALS is informational rather than an error code, but it
// is listed because the handshake loop ends on any status other than OK, continue or incomplete.
std::string statusText(SECURITY_STATUS s) {
    const char* name = nullptr;
    switch (s) {
    case SEC_E_ILLEGAL_MESSAGE: name = "the server sent an illegal message"; break;
    case SEC_E_ALGORITHM_MISMATCH: name = "no common protocol version or cipher suite"; break;
    case SEC_E_UNSUPPORTED_FUNCTION: name = "unsupported protocol version"; break;
    case SEC_E_DECRYPT_FAILURE: name = "decryption failed"; break;
    case SEC_E_MESSAGE_ALTERED: name = "message altered"; break;
    case SEC_E_INVALID_TOKEN: name = "invalid token"; break;
    case SEC_E_CERT_UNKNOWN: name = "unknown certificate"; break;
    case SEC_I_INCOMPLETE_CREDENTIALS: name = "the server requires a client certificate"; break;
    default: break;
    }
    // The longest text above with its code takes under 60 characters, so 96 is enough; snprintf
    // would cut a longer one rather than overrun.
    char buf[96];
    if (name) std::snprintf(buf, sizeof buf, "%s (0x%08lX)", name, static_cast<unsigned long>(s));
    else std::snprintf(buf, sizeof buf, "SChannel error 0x%08lX", static_cast<unsigned long>(s));
    return buf;
}

// A certificate store holding the given PEM roots, plus their DER forms.
struct Roots {
    HCERTSTORE store = nullptr;
    std::vector<std::string> der;
    Roots() = default;
    Roots(const Roots&) = delete;
    Roots& operator=(const Roots&) = delete;
    ~Roots() {
        if (store) CertCloseStore(store, 0);
    }
};

// Fills an empty Roots from PEM text. Text between blocks is skipped, and a block that fails to
// decode or to enter the store is dropped without an error; the call fails only if no block is
// left. One broken block followed by a good one thus gives one root and success.
Result<void> loadRoots(const std::string& pem, Roots& roots) {
    roots.store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    if (!roots.store) return fail("invalid TLS options: cannot create a certificate store");
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::size_t pos = 0;
    // The limit counts accepted certificates, not blocks seen. Once 1000 are stored, the rest of
    // the text is ignored.
    while (roots.der.size() < 1000) {
        std::size_t b = pem.find(kBegin, pos);
        if (b == std::string::npos) break;
        std::size_t e = pem.find(kEnd, b);
        if (e == std::string::npos) break;
        e += kEnd.size();
        // Move past this block before decoding it, so each continue below goes on to the next
        // block instead of finding the same one again.
        pos = e;
        DWORD len = 0;
        const char* block = pem.data() + b;
        auto blockLen = static_cast<DWORD>(e - b);
        // The first call only asks for the decoded size; the second fills the buffer and sets len
        // to the bytes written, which the resize then applies.
        if (!CryptStringToBinaryA(block, blockLen, CRYPT_STRING_BASE64HEADER, nullptr, &len, nullptr, nullptr))
            continue;
        std::string der(len, '\0');
        if (!CryptStringToBinaryA(block, blockLen, CRYPT_STRING_BASE64HEADER,
                                  reinterpret_cast<BYTE*>(der.data()), &len, nullptr, nullptr))
            continue;
        der.resize(len);
        if (!CertAddEncodedCertificateToStore(roots.store, X509_ASN_ENCODING,
                                              reinterpret_cast<const BYTE*>(der.data()), len,
                                              CERT_STORE_ADD_ALWAYS, nullptr))
            continue;
        // Reached only after the store took the certificate, so der never lists a root that the
        // store lacks.
        roots.der.push_back(std::move(der));
    }
    if (roots.der.empty()) return fail("invalid TLS options: no usable certificate in the trusted roots");
    return {};
}

// Turns the error bits of a chain into one error. Several bits can be set at once and the first
// match wins: a chain that is both untrusted and expired is reported as untrusted. The last case
// prints the whole mask, so no bit is lost.
Error chainError(DWORD bits, PCCERT_CONTEXT leaf) {
    if (bits & CERT_TRUST_IS_REVOKED) return detail::verifyError(VerifyFailure::revoked);
    if (bits & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        return detail::verifyError(VerifyFailure::untrusted);
    if (bits & CERT_TRUST_IS_NOT_TIME_VALID) {
        // -1: not yet valid, 1: expired (for the leaf; an expired CA counts as expired).
        LONG t = CertVerifyTimeValidity(nullptr, leaf->pCertInfo);
        return detail::verifyError(t < 0 ? VerifyFailure::notYetValid : VerifyFailure::expired);
    }
    if (bits & CERT_TRUST_IS_NOT_SIGNATURE_VALID)
        return detail::verifyError(VerifyFailure::other, "invalid certificate signature");
    if (bits & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
        return detail::verifyError(VerifyFailure::other, "certificate not valid for server authentication");
    char buf[64];
    std::snprintf(buf, sizeof buf, "chain error 0x%08lX", static_cast<unsigned long>(bits));
    return detail::verifyError(VerifyFailure::other, buf);
}

// Counterpart of chainError for the SSL policy check, which reports a single code instead of a
// mask. The casts are needed because the constants are signed HRESULT values while dwError is a
// DWORD.
Error policyError(DWORD code, PCCERT_CONTEXT leaf) {
    switch (code) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return detail::verifyError(VerifyFailure::nameMismatch);
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING): return detail::verifyError(VerifyFailure::untrusted);
    case static_cast<DWORD>(CERT_E_EXPIRED): {
        LONG t = CertVerifyTimeValidity(nullptr, leaf->pCertInfo);
        return detail::verifyError(t < 0 ? VerifyFailure::notYetValid : VerifyFailure::expired);
    }
    case static_cast<DWORD>(CRYPT_E_REVOKED): return detail::verifyError(VerifyFailure::revoked);
    default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "policy error 0x%08lX", static_cast<unsigned long>(code));
        return detail::verifyError(VerifyFailure::other, buf);
    }
    }
}

// Builds and checks the chain of the server's certificate. With our own roots, the chain
// must end in one of them (compared by encoding). Windows confines trust through a chain
// engine with an exclusive root store, but Wine refuses such an engine (E_INVALIDARG);
// there we build with the default engine and our roots as an additional store, and the
// comparison is what confines trust. It holds on both.
Result<void> verifyServer(PCCERT_CONTEXT leaf, const Options& options, const Roots* roots) {
    HCERTCHAINENGINE engine = HCCE_CURRENT_USER;
    // The store attached to the leaf holds the certificates the server sent along, from which the
    // intermediates are taken.
    HCERTSTORE extra = leaf->hCertStore;
    HCERTSTORE collection = nullptr;
    if (roots) {
        CERT_CHAIN_ENGINE_CONFIG cfg{};
        cfg.cbSize = sizeof cfg;
        cfg.hExclusiveRoot = roots->store;
        // A refused engine is not fatal: the default one takes over, and the comparison with
        // roots->der further down still decides about trust.
        if (!CertCreateCertificateChainEngine(&cfg, &engine)) engine = HCCE_CURRENT_USER;
        // The server's intermediates plus our roots, so the chain reaches them even where
        // the exclusive root store is not honoured.
        collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
        if (collection) {
            CertAddStoreToCollection(collection, leaf->hCertStore, 0, 0);
            CertAddStoreToCollection(collection, roots->store, 0, 0);
            extra = collection;
        }
    }

    // Restricts the chain to certificates usable for server authentication. A mismatch shows up as
    // CERT_TRUST_IS_NOT_VALID_FOR_USAGE, which chainError names.
    char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {serverAuth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;

    PCCERT_CHAIN_CONTEXT chain = nullptr;
    BOOL built = CertGetCertificateChain(engine, leaf, nullptr, extra, &para, 0, nullptr, &chain);
    // Both helpers are released right after the build, before the first return, so no later path
    // can leak them. HCCE_CURRENT_USER is a predefined handle and not ours to free.
    if (collection) CertCloseStore(collection, 0);
    if (engine != HCCE_CURRENT_USER) CertFreeCertificateChainEngine(engine);
    if (!built || !chain) return fail(detail::verifyError(VerifyFailure::other, "cannot build the certificate chain"));

    Result<void> result;
    // Success here only means that a chain was built. Whether it is acceptable is in these bits,
    // which are adjusted below before they are judged.
    DWORD bits = chain->TrustStatus.dwErrorStatus;
    bool ownRoot = false;
    if (roots) {
        ownRoot = false;
        if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
            const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
            // The last element of the first simple chain is its top; the leaf is element 0.
            // Equality of the full encoding is required, so a different certificate with the same
            // subject or key does not count.
            PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
            std::string_view enc(reinterpret_cast<const char*>(top->pbCertEncoded), top->cbCertEncoded);
            for (const auto& d : roots->der)
                if (enc == d) ownRoot = true;
        }
        // Our roots replace the system's verdict in both directions. A private CA unknown to
        // Windows has the untrusted bit cleared if it matches; a public CA that Windows trusts
        // gets the bit set if it is not in the list. Other bits stay, so a partial chain still
        // fails even when its top matches.
        if (ownRoot) bits &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
        else bits |= CERT_TRUST_IS_UNTRUSTED_ROOT;
    }
    // We ask for no revocation check, so "unknown" revocation states are not failures.
    bits &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (bits != CERT_TRUST_NO_ERROR) {
        result = fail(chainError(bits, leaf));
    } else {
        // The host name is checked only here, by the SSL policy; the chain build knows nothing of
        // it. The identity text is used for an IP target too, although the handshake gives
        // SChannel no name in that case.
        std::wstring name = toUtf16(detail::identity(options).text);
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        // The policy reads the status stored in the chain, not our adjusted bits, so it would
        // reject a private root again without this flag. It is set only after the root matched one
        // of ours.
        if (ownRoot) policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        // Two separate outcomes: a false return means the check could not run, while a failed
        // check returns true and leaves its code in dwError.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
            result = fail(detail::verifyError(VerifyFailure::other, "cannot check the certificate policy"));
        else if (status.dwError != 0)
            result = fail(policyError(status.dwError, leaf));
    }
    CertFreeCertificateChain(chain);
    return result;
}

constexpr ULONG kContextFlags =
    ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

class SchannelEngine final : public Engine {
public:
    explicit SchannelEngine(const Options& options) : options_(options) {
        SecInvalidateHandle(&cred_);
        SecInvalidateHandle(&ctx_);
    }

    ~SchannelEngine() override {
        if (haveCtx_) DeleteSecurityContext(&ctx_);
        if (haveCred_) FreeCredentialsHandle(&cred_);
    }
    SchannelEngine(const SchannelEngine&) = delete;
    SchannelEngine& operator=(const SchannelEngine&) = delete;

    // Credentials, our own roots and the names, before any traffic.
    Result<void> prepare() {
        if (options_.rootsPem) {
            roots_ = std::make_unique<Roots>();
            if (auto ok = loadRoots(*options_.rootsPem, *roots_); !ok) return ok;
        }
        const detail::Identity id = detail::identity(options_);
        target_ = id.isIp ? std::wstring() : toUtf16(id.text);  // empty: no SNI
        if (!options_.alpn.empty()) {
            std::string wire = detail::alpnWire(options_.alpn);
            auto listSize = static_cast<unsigned short>(wire.size());
            auto ext = static_cast<int>(SecApplicationProtocolNegotiationExt_ALPN);
            auto total = static_cast<unsigned long>(sizeof ext + sizeof listSize + wire.size());
            alpnBuf_.append(reinterpret_cast<const char*>(&total), sizeof total);
            alpnBuf_.append(reinterpret_cast<const char*>(&ext), sizeof ext);
            alpnBuf_.append(reinterpret_cast<const char*>(&listSize), sizeof listSize);
            alpnBuf_ += wire;
        }
        return acquire();
    }

    Result<bool> handshake(std::string_view in, std::string& out) override {
        if (established_) return true;
        if (in_.size() + in.size() > kMaxPending) return fail(detail::handshakeError("TLS read failed: record too large"));
        in_.append(in);
        for (int round = 0; round < 1000; ++round) {
            // After the first call, each step needs input.
            if (started_ && in_.empty()) return false;
            bool first = !started_;
            started_ = true;
            SECURITY_STATUS s = step(first ? nullptr : &ctx_, first ? &alpnBuf_ : nullptr, out);
            if (first) haveCtx_ = s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_E_INCOMPLETE_MESSAGE;
            if (s == SEC_E_OK) {
                if (auto ok = finish(); !ok) return fail(ok.error());
                established_ = true;
                return true;
            }
            if (s == SEC_I_CONTINUE_NEEDED) continue;
            if (s == SEC_E_INCOMPLETE_MESSAGE) return false;
            return fail(detail::handshakeError(statusText(s)));
        }
        return fail(detail::handshakeError("too many handshake rounds"));
    }

    Result<void> seal(std::string_view plain, std::string& out) override {
        // The record sizes are known only then; with none, the loop below would not advance.
        if (!established_) return fail("TLS write failed: the handshake is not complete");
        std::size_t off = 0;
        std::string record;
        while (off < plain.size()) {
            std::size_t n = std::min<std::size_t>(plain.size() - off, sizes_.cbMaximumMessage);
            record.assign(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
            std::memcpy(record.data() + sizes_.cbHeader, plain.data() + off, n);
            SecBuffer bufs[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
            SECURITY_STATUS s = EncryptMessage(&ctx_, 0, &desc, 0);
            if (s != SEC_E_OK) return fail("TLS write failed: " + statusText(s));
            out.append(record.data(), bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
            off += n;
        }
        return {};
    }

    Result<bool> open(std::string_view in, std::string& plain, std::string& out) override {
        // A piece at a time, each decrypted as far as it goes, so in_ holds at most a
        // piece plus a partial record.
        std::size_t off = 0;
        do {
            std::size_t n = std::min(in.size() - off, kChunk);
            if (peerClosed_) return false;
            if (in_.size() + n > kMaxPending) return fail("TLS read failed: record too large");
            in_.append(in.substr(off, n));
            off += n;
            if (auto d = decryptAll(plain, out); !d) return fail(d.error());
        } while (off < in.size());
        return !peerClosed_;
    }

    void closeNotify(std::string& out) override {
        // Without a token the peer still sees the raw half-close that follows.
        if (!closeSent_) {
            closeSent_ = true;
            out += shutdownToken();
        }
    }

    std::string alpn() const override { return alpn_; }

private:
    Result<void> acquire() {
        DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        TimeStamp expiry;
        // Newer systems take SCH_CREDENTIALS (and offer TLS 1.3 through it); older ones and
        // Wine may refuse it, then the classic structure limited to TLS 1.2 serves.
        TLS_PARAMETERS params{};
        params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = flags;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &params;
        SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                                      &modern, nullptr, nullptr, &cred_, &expiry);
        if (s != SEC_E_OK) {
            SCHANNEL_CRED classic{};
            classic.dwVersion = SCHANNEL_CRED_VERSION;
            classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            classic.dwFlags = flags;
            s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &classic,
                                          nullptr, nullptr, &cred_, &expiry);
        }
        if (s != SEC_E_OK) return fail(detail::handshakeError("cannot acquire credentials: " + statusText(s)));
        haveCred_ = true;
        return {};
    }

    // One InitializeSecurityContext call over in_ (or, first, with only the ALPN list);
    // the output token is appended to out and unused input stays in in_.
    SECURITY_STATUS step(CtxtHandle* ctx, std::string* alpnBuf, std::string& out) {
        SecBuffer inBufs[2] = {{0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
        SecBufferDesc* input = nullptr;
        if (alpnBuf) {
            if (!alpnBuf->empty()) {
                inBufs[0] = {static_cast<unsigned long>(alpnBuf->size()), SECBUFFER_APPLICATION_PROTOCOLS,
                             alpnBuf->data()};
                inDesc.cBuffers = 1;
                input = &inDesc;
            }
        } else {
            inBufs[0] = {static_cast<unsigned long>(in_.size()), SECBUFFER_TOKEN, in_.data()};
            input = &inDesc;
        }
        SecBuffer outBufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBufs};
        ULONG attrs = 0;
        SECURITY_STATUS s = InitializeSecurityContextW(
            &cred_, ctx, target_.empty() ? nullptr : const_cast<wchar_t*>(target_.c_str()),
            kContextFlags | ISC_REQ_MANUAL_CRED_VALIDATION, 0, 0, input, 0, ctx ? nullptr : &ctx_, &outDesc, &attrs, nullptr);
        if (outBufs[0].pvBuffer) {
            out.append(static_cast<const char*>(outBufs[0].pvBuffer), outBufs[0].cbBuffer);
            FreeContextBuffer(outBufs[0].pvBuffer);
        }
        if (!alpnBuf && s != SEC_E_INCOMPLETE_MESSAGE) {
            if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 && inBufs[1].cbBuffer <= in_.size())
                in_.erase(0, in_.size() - inBufs[1].cbBuffer);
            else
                in_.clear();
        }
        return s;
    }

    Result<void> finish() {
        SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (s != SEC_E_OK) return fail(detail::handshakeError(statusText(s)));

        PCCERT_CONTEXT leaf = nullptr;
        s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
        if (s != SEC_E_OK || !leaf)
            return fail(detail::verifyError(VerifyFailure::other, "the server sent no certificate"));
        Result<void> ok = verifyServer(leaf, options_, roots_.get());
        CertFreeCertificateContext(leaf);
        if (!ok) return ok;

        SecPkgContext_ApplicationProtocol proto{};
        if (!options_.alpn.empty() && QueryContextAttributesW(&ctx_, SECPKG_ATTR_APPLICATION_PROTOCOL, &proto) == SEC_E_OK &&
            proto.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success)
            alpn_.assign(reinterpret_cast<const char*>(proto.ProtocolId), proto.ProtocolIdSize);
        return {};
    }

    // Decrypts the complete records in in_ and, between them, feeds post-handshake
    // messages back to the context.
    Result<void> decryptAll(std::string& plain, std::string& out) {
        for (int round = 0; round < 100000; ++round) {
            if (peerClosed_) return {};
            if (renegotiating_) {
                auto r = renegotiate(out);
                if (!r) return fail(r.error());
                if (!*r) return {};  // waits for more input
                continue;
            }
            if (in_.empty()) return {};
            auto d = decrypt(plain);
            if (!d) return fail(d.error());
            if (!*d) return {};  // a partial record
        }
        return fail("TLS read failed: no progress");
    }

    // Decrypts one record from in_. True when something changed (plain data, end of
    // stream or consumed control data); false when more input is needed.
    Result<bool> decrypt(std::string& plain) {
        // The outer record type is in clear text; Wine reports a close_notify alert as
        // an empty SEC_E_OK, so remember whether this was an alert.
        bool alert = static_cast<unsigned char>(in_[0]) == 0x15;
        SecBuffer bufs[4] = {
            {static_cast<unsigned long>(in_.size()), SECBUFFER_DATA, in_.data()},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
            {0, SECBUFFER_EMPTY, nullptr},
        };
        SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
        SECURITY_STATUS s = DecryptMessage(&ctx_, &desc, 0, nullptr);
        if (s == SEC_E_INCOMPLETE_MESSAGE) return false;
        if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE && s != SEC_I_CONTEXT_EXPIRED)
            return fail("TLS read failed: " + statusText(s));

        std::string extra;
        std::size_t plainLen = 0;
        for (auto& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                plainLen += b.cbBuffer;
            }
            if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
                extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        in_ = std::move(extra);

        if (s == SEC_I_CONTEXT_EXPIRED || (s == SEC_E_OK && plainLen == 0 && alert)) {
            peerClosed_ = true;
            return true;
        }
        if (s == SEC_I_RENEGOTIATE) {
            renegotiating_ = true;
            renegotiationRounds_ = 0;
        }
        return true;
    }

    // Post-handshake messages (TLS 1.3 tickets and key updates, or a TLS 1.2
    // renegotiation): fed back to the context until it is complete again. True when
    // it made progress; false when it waits for more input.
    Result<bool> renegotiate(std::string& out) {
        // The first step takes what came with the record, even nothing.
        if (renegotiationRounds_ > 0 && in_.empty()) return false;
        if (++renegotiationRounds_ > 100) return fail("TLS read failed: renegotiation did not complete");
        SECURITY_STATUS s = step(&ctx_, nullptr, out);
        if (s == SEC_E_OK) {
            renegotiating_ = false;
            return true;
        }
        if (s == SEC_I_CONTINUE_NEEDED) return !in_.empty();
        if (s == SEC_E_INCOMPLETE_MESSAGE) return false;
        return fail("TLS read failed: " + statusText(s));
    }

    // The close_notify record, or empty when the context cannot make one.
    std::string shutdownToken() {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer b{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
        if (ApplyControlToken(&ctx_, &d) != SEC_E_OK) return {};
        SecBuffer outBufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBufs};
        ULONG attrs = 0;
        SECURITY_STATUS s = InitializeSecurityContextW(&cred_, &ctx_, nullptr, kContextFlags, 0, 0, nullptr, 0, nullptr, &outDesc,
                                                       &attrs, nullptr);
        std::string token;
        if (outBufs[0].pvBuffer) {
            if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)
                token.assign(static_cast<const char*>(outBufs[0].pvBuffer), outBufs[0].cbBuffer);
            FreeContextBuffer(outBufs[0].pvBuffer);
        }
        return token;
    }

    const Options options_;
    std::unique_ptr<Roots> roots_;  // our own roots, when given
    CredHandle cred_;
    CtxtHandle ctx_;
    bool haveCred_ = false;
    bool haveCtx_ = false;
    bool started_ = false;
    bool established_ = false;
    SecPkgContext_StreamSizes sizes_{};
    std::string alpn_;
    std::wstring target_;  // SNI and the name given again on renegotiation
    std::string alpnBuf_;  // the ALPN extension for the first step
    std::string in_;       // received, not yet taken by the context
    bool renegotiating_ = false;
    int renegotiationRounds_ = 0;
    bool peerClosed_ = false;
    bool closeSent_ = false;
};

}  // namespace

Result<std::unique_ptr<Engine>> engine(const Options& options) {
    if (auto ok = detail::checkOptions(options); !ok) return fail(ok.error());
    auto session = std::make_unique<SchannelEngine>(options);
    if (auto ok = session->prepare(); !ok) return fail(ok.error());
    return std::unique_ptr<Engine>(std::move(session));
}

}  // namespace vantor::tls
