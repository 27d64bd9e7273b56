// SChannel backend. The security context is driven over our own Conn (so its deadlines
// and aborts apply); the server certificate is validated by us after the handshake,
// because Wine's SChannel validates nothing and our own roots must be honoured.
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

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// A TLS client over an owned raw connection. acquire must succeed before handshake, and handshake
// before read, write or closeWrite, since it creates ctx_ and fills sizes_. After that one reader
// and one writer may run at the same time. Locks are taken in the order readMu_, writeMu_, ctxMu_;
// taking writeMu_ while holding ctxMu_ could deadlock with write.
class SchannelConn final : public TlsConn {
public:
    // The base is initialised before raw_, so raw.get() still sees the connection; moving the
    // owner afterwards leaves the pointee where it is.
    explicit SchannelConn(net::ConnPtr raw) : TlsConn(raw.get()), raw_(std::move(raw)) {
        SecInvalidateHandle(&cred_);
        SecInvalidateHandle(&ctx_);
    }

    // The context goes first because it was made from the credentials. The flags keep handles that
    // were never obtained from being released, for example after a failed acquire.
    ~SchannelConn() override {
        if (haveCtx_) DeleteSecurityContext(&ctx_);
        if (haveCred_) FreeCredentialsHandle(&cred_);
    }

    // Obtains the client credentials. Manual validation is requested because finish checks the
    // certificate itself, and default credentials are off so that no client certificate of the
    // user is picked silently.
    Result<void> acquire() {
        DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        TimeStamp expiry;
        // Newer systems take SCH_CREDENTIALS (and offer TLS 1.3 through it); older ones and
        // Wine may refuse it, then the classic structure limited to TLS 1.2 serves.
        TLS_PARAMETERS params{};
        // This field lists what is forbidden, so the complement of the two allowed bits turns off
        // every other version: ~(0x800 | 0x2000) is 0xFFFFD7FF. The classic structure below works
        // the other way round and lists what is enabled.
        params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
        SCH_CREDENTIALS modern{};
        modern.dwVersion = SCH_CREDENTIALS_VERSION;
        modern.dwFlags = flags;
        modern.cTlsParameters = 1;
        modern.pTlsParameters = &params;
        SECURITY_STATUS s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                                      SECPKG_CRED_OUTBOUND, nullptr, &modern, nullptr,
                                                      nullptr, &cred_, &expiry);
        // Any failure leads to the second attempt, whatever its code. If that fails too, its
        // status is the one reported.
        if (s != SEC_E_OK) {
            SCHANNEL_CRED classic{};
            classic.dwVersion = SCHANNEL_CRED_VERSION;
            classic.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
            classic.dwFlags = flags;
            s = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND,
                                          nullptr, &classic, nullptr, nullptr, &cred_, &expiry);
        }
        if (s != SEC_E_OK) return fail(detail::handshakeError("cannot acquire credentials: " + statusText(s)));
        haveCred_ = true;
        return {};
    }

    // Runs the token exchange until SChannel reports completion, then lets finish verify the
    // server. The first round has no input and produces the ClientHello; later rounds feed in_ to
    // step and read from the connection only when more bytes are needed. No lock is needed for
    // in_, as the connection has not been handed out yet.
    Result<void> handshake(const detail::HandshakeGuard& guard, const Options& options) {
        const detail::Identity id = detail::identity(options);
        target_ = id.isIp ? std::wstring() : toUtf16(id.text);  // empty: no SNI
        const std::wstring& target = target_;
        std::string alpnBuf;
        if (!options.alpn.empty()) {
            std::string wire = detail::alpnWire(options.alpn);
            auto listSize = static_cast<unsigned short>(wire.size());
            auto ext = static_cast<int>(SecApplicationProtocolNegotiationExt_ALPN);
            // The size covers what follows it, not itself. With a wire list of 12 bytes, total is
            // 4 + 2 + 12 = 18 and the whole buffer is 22 bytes. It is built by appending, so no
            // padding can slip between the fields.
            auto total = static_cast<unsigned long>(sizeof ext + sizeof listSize + wire.size());
            alpnBuf.append(reinterpret_cast<const char*>(&total), sizeof total);
            alpnBuf.append(reinterpret_cast<const char*>(&ext), sizeof ext);
            alpnBuf.append(reinterpret_cast<const char*>(&listSize), sizeof listSize);
            alpnBuf += wire;
        }

        bool first = true;
        bool needRead = false;
        std::array<char, kChunk> buf;
        // The bound stops a peer that keeps the exchange going without ever completing it.
        for (int round = 0; round < 1000; ++round) {
            if (needRead) {
                if (auto r = readMore(buf); !r) return fail(guard.ioError(r.error()));
                needRead = false;
            }
            // The ALPN list belongs in the ClientHello, so only the first call gets it. A non-null
            // pointer also tells step that this is the first call, even when the list is empty.
            SECURITY_STATUS s = step(first ? nullptr : &ctx_, target, first ? &alpnBuf : nullptr);
            // A first call that fails outright creates no context, and the destructor must then
            // not delete one.
            if (first) haveCtx_ = s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED || s == SEC_E_INCOMPLETE_MESSAGE;
            first = false;
            // Sent before the status is judged: a final handshake message can come with SEC_E_OK,
            // and an alert for the server can come with an error.
            if (auto w = sendToken(); !w) return fail(guard.ioError(w.error()));
            // Bytes left in in_ at this point came after the handshake, such as early application
            // data. They stay there, and read decrypts them before it asks the connection for
            // more.
            if (s == SEC_E_OK) return finish(options);
            if (s == SEC_I_CONTINUE_NEEDED) {
                // One read can bring several handshake messages. If step left some unused, they
                // are processed first; waiting for new bytes could block on a server that has
                // already sent everything.
                needRead = in_.empty();
                continue;
            }
            if (s == SEC_E_INCOMPLETE_MESSAGE) {
                // The partial message stays in in_ and the next read appends to it.
                needRead = true;
                continue;
            }
            // A cancelled or expired scope takes precedence over the SChannel status, so the
            // caller sees the real cause.
            if (auto e = guard.scopeErr()) return fail(*e);
            return fail(detail::handshakeError(statusText(s)));
        }
        return fail(detail::handshakeError("too many handshake rounds"));
    }

    std::string alpn() const override { return alpn_; }

    // Returns as soon as some plain text is available, so it may give fewer bytes than asked. With
    // 100 bytes decrypted and room for 60, the first call returns 60 and the next returns 40
    // without touching the connection.
    Result<std::size_t> read(std::span<char> out) override {
        if (out.empty()) return fail("read into an empty buffer");
        std::lock_guard rlock(readMu_);
        std::array<char, kChunk> buf;
        // Not each round yields data: a record may be incomplete, empty or carry only control
        // messages. The bound ends a stream that consists of nothing else.
        for (int round = 0; round < 100000; ++round) {
            if (plainOff_ < plain_.size()) {
                std::size_t n = std::min(out.size(), plain_.size() - plainOff_);
                std::memcpy(out.data(), plain_.data() + plainOff_, n);
                plainOff_ += n;
                if (plainOff_ == plain_.size()) {
                    plain_.clear();
                    plainOff_ = 0;
                }
                return n;
            }
            // Checked after plain_, so data that arrived before the close is still delivered.
            // Every later call then reports the end again.
            if (peerClosed_) return fail("EOF", ErrorKind::eof);
            if (!in_.empty()) {
                auto d = decrypt();
                if (!d) return fail(d.error());
                if (*d) continue;  // progress made
            }
            // Reached when in_ is empty or holds only part of a record.
            if (auto r = readMore(buf); !r) return fail(r.error());
        }
        return fail("TLS read failed: no progress");
    }

    // Splits the data into records of at most cbMaximumMessage bytes: with a maximum of 16384,
    // 40000 bytes go out as 16384, 16384 and 7232. writeMu_ is held throughout, so records of two
    // writers do not mix. If a later record fails, the earlier ones have already been sent. Empty
    // data sends nothing.
    Result<void> write(std::span<const char> data) override {
        std::lock_guard wlock(writeMu_);
        if (shutdownSent_) return fail("write after close", ErrorKind::closed);
        std::size_t off = 0;
        std::string record;
        while (off < data.size()) {
            std::size_t n = std::min<std::size_t>(data.size() - off, sizes_.cbMaximumMessage);
            // Header, data and trailer lie next to each other because EncryptMessage works in
            // place, and the finished record can go out in one write.
            record.assign(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
            std::memcpy(record.data() + sizes_.cbHeader, data.data() + off, n);
            SecBuffer bufs[4] = {
                {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
                {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
                {0, SECBUFFER_EMPTY, nullptr},
            };
            SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
            SECURITY_STATUS s;
            {
                std::lock_guard lock(ctxMu_);
                s = EncryptMessage(&ctx_, 0, &desc, 0);
            }
            if (s != SEC_E_OK) return fail("TLS write failed: " + statusText(s));
            // Taken from the buffers after encryption, since the trailer may come out shorter than
            // cbTrailer. As it is the last part, the record remains contiguous.
            std::size_t len = bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer;
            if (auto w = raw_->write(std::span<const char>(record.data(), len)); !w) return w;
            off += n;
        }
        return {};
    }
    using Conn::write;

    // Sends close_notify once, then half-closes the raw connection. Reading stays possible. A
    // repeated call skips the alert and only repeats the raw half-close.
    Result<void> closeWrite() override {
        {
            std::lock_guard wlock(writeMu_);
            if (!shutdownSent_) {
                // Set before the token is made, so even a failed attempt is not repeated, and a
                // write waiting for writeMu_ fails instead of sending data after the alert.
                shutdownSent_ = true;
                std::string token;
                {
                    std::lock_guard lock(ctxMu_);
                    token = shutdownToken();
                }
                // Without a token the peer still sees the raw half-close below.
                if (!token.empty())
                    if (auto w = raw_->write(std::span<const char>(token.data(), token.size())); !w) return w;
            }
        }
        return raw_->closeWrite();
    }


private:
    Result<void> readMore(std::span<char> buf) {
        // Tested before reading, so in_ can exceed the limit by one chunk at most: 262144 + 16384
        // = 278528 bytes.
        if (in_.size() > kMaxPending) return fail("TLS read failed: record too large");
        auto n = raw_->read(buf);
        if (!n) return fail(n.error());
        in_.append(buf.data(), *n);
        return {};
    }

    // One InitializeSecurityContext call over the buffered input; the output token is
    // left in token_ and unused input stays in in_.
    SECURITY_STATUS step(CtxtHandle* ctx, const std::wstring& target, std::string* alpnBuf) {
        SecBuffer inBufs[2] = {{0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
        SecBufferDesc* input = nullptr;
        // First call: the only possible input is the ALPN list, and without one there is no input
        // at all. Later calls pass all of in_, with the second buffer left empty for SChannel to
        // report unused bytes.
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
        ULONG req = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
        ULONG attrs = 0;
        SECURITY_STATUS s = InitializeSecurityContextW(
            &cred_, ctx, target.empty() ? nullptr : const_cast<wchar_t*>(target.c_str()), req, 0, 0, input, 0,
            ctx ? nullptr : &ctx_, &outDesc, &attrs, nullptr);
        if (outBufs[0].pvBuffer) {
            token_.assign(static_cast<const char*>(outBufs[0].pvBuffer), outBufs[0].cbBuffer);
            // ISC_REQ_ALLOCATE_MEMORY makes SChannel allocate the output, so it is copied and
            // released here for every status, errors included.
            FreeContextBuffer(outBufs[0].pvBuffer);
        }
        // An incomplete message has consumed nothing, so in_ must stay whole. Otherwise the unused
        // bytes are the tail of in_: with 1000 bytes buffered and 200 reported as extra, the first
        // 800 are erased. Without an extra buffer everything was used.
        if (!alpnBuf && s != SEC_E_INCOMPLETE_MESSAGE) {
            if (inBufs[1].BufferType == SECBUFFER_EXTRA && inBufs[1].cbBuffer > 0 && inBufs[1].cbBuffer <= in_.size())
                in_.erase(0, in_.size() - inBufs[1].cbBuffer);
            else
                in_.clear();
        }
        return s;
    }

    // Sends what step left in token_, if anything. It locks writeMu_, so the caller must not hold
    // ctxMu_.
    Result<void> sendToken() {
        if (token_.empty()) return {};
        std::string t = std::move(token_);
        token_.clear();
        std::lock_guard wlock(writeMu_);
        return raw_->write(std::span<const char>(t.data(), t.size()));
    }

    // Completes the connection: record sizes for write, verification of the server, then the ALPN
    // result. Since SChannel was told not to validate, success of the handshake alone says nothing
    // about who the server is; an error here makes client close the connection.
    Result<void> finish(const Options& options) {
        SECURITY_STATUS s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
        if (s != SEC_E_OK) return fail(detail::handshakeError(statusText(s)));

        PCCERT_CONTEXT leaf = nullptr;
        s = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
        if (s != SEC_E_OK || !leaf)
            return fail(detail::verifyError(VerifyFailure::other, "the server sent no certificate"));
        Roots roots;
        Result<void> ok;
        // If the roots cannot be loaded, the error is returned and verification is skipped; there
        // is no fallback to the system's roots.
        if (options.rootsPem) ok = loadRoots(*options.rootsPem, roots);
        if (ok) ok = verifyServer(leaf, options, options.rootsPem ? &roots : nullptr);
        // Freed on success and failure alike, before the return. The leaf must live until here
        // because verifyServer also uses its store.
        CertFreeCertificateContext(leaf);
        if (!ok) return ok;

        SecPkgContext_ApplicationProtocol proto{};
        // A server that picks no protocol is not an error; alpn_ then stays empty.
        if (!options.alpn.empty() &&
            QueryContextAttributesW(&ctx_, SECPKG_ATTR_APPLICATION_PROTOCOL, &proto) == SEC_E_OK &&
            proto.ProtoNegoStatus == SecApplicationProtocolNegotiationStatus_Success)
            alpn_.assign(reinterpret_cast<const char*>(proto.ProtocolId), proto.ProtocolIdSize);
        return {};
    }

    // Decrypts one record from in_ (readMu_ held). True when something changed (plain
    // data, end of stream or consumed control data); false when more input is needed.
    Result<bool> decrypt() {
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
        SECURITY_STATUS s;
        {
            std::lock_guard lock(ctxMu_);
            s = DecryptMessage(&ctx_, &desc, 0, nullptr);
        }
        // in_ is left as it was, so the same record is tried again once more bytes have been
        // appended.
        if (s == SEC_E_INCOMPLETE_MESSAGE) return false;
        if (s != SEC_E_OK && s != SEC_I_RENEGOTIATE && s != SEC_I_CONTEXT_EXPIRED)
            return fail("TLS read failed: " + statusText(s));

        std::string extra;
        std::size_t plainLen = 0;
        // DecryptMessage decrypts in place and relabels the buffers, so their order is not fixed
        // and each is checked by type. A second record received together with this one comes back
        // as SECBUFFER_EXTRA.
        for (auto& b : bufs) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
                plain_.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                plainLen += b.cbBuffer;
            }
            if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
                extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        }
        // Only now may in_ be replaced: the buffers above point into it, which is why the extra
        // bytes were copied first.
        in_ = std::move(extra);

        if (s == SEC_I_CONTEXT_EXPIRED || (s == SEC_E_OK && plainLen == 0 && alert)) {
            peerClosed_ = true;
            return true;
        }
        // The extra bytes now in in_ are the handshake message itself, which renegotiate passes to
        // step.
        if (s == SEC_I_RENEGOTIATE) {
            if (auto r = renegotiate(); !r) return fail(r.error());
        }
        return true;
    }

    // Post-handshake messages (TLS 1.3 tickets and key updates, or a TLS 1.2
    // renegotiation): feed them back to the context until it is complete again.
    Result<void> renegotiate() {
        std::array<char, kChunk> buf;
        for (int round = 0; round < 100; ++round) {
            SECURITY_STATUS s;
            {
                // ctxMu_ is released before sendToken takes writeMu_. write locks them in the
                // opposite order, so holding both here could deadlock.
                std::lock_guard lock(ctxMu_);
                s = step(&ctx_, target_, nullptr);
            }
            if (auto w = sendToken(); !w) return w;
            if (s == SEC_E_OK) return {};
            if (s == SEC_I_CONTINUE_NEEDED && !in_.empty()) continue;
            if (s == SEC_I_CONTINUE_NEEDED || s == SEC_E_INCOMPLETE_MESSAGE) {
                if (auto r = readMore(buf); !r) return r;
                continue;
            }
            return fail("TLS read failed: " + statusText(s));
        }
        return fail("TLS read failed: renegotiation did not complete");
    }

    // ctxMu_ held. The close_notify record, or empty when the context cannot make one.
    std::string shutdownToken() {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer b{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
        if (ApplyControlToken(&ctx_, &d) != SEC_E_OK) return {};
        SecBuffer outBufs[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, outBufs};
        ULONG req = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                    ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
        ULONG attrs = 0;
        SECURITY_STATUS s = InitializeSecurityContextW(&cred_, &ctx_, nullptr, req, 0, 0, nullptr, 0, nullptr,
                                                       &outDesc, &attrs, nullptr);
        std::string token;
        if (outBufs[0].pvBuffer) {
            if (s == SEC_E_OK || s == SEC_I_CONTINUE_NEEDED)
                token.assign(static_cast<const char*>(outBufs[0].pvBuffer), outBufs[0].cbBuffer);
            FreeContextBuffer(outBufs[0].pvBuffer);
        }
        return token;
    }

    net::ConnPtr raw_;
    CredHandle cred_;
    CtxtHandle ctx_;
    bool haveCred_ = false;
    bool haveCtx_ = false;
    // Filled once by finish and only read afterwards, so write needs no further lock for it.
    SecPkgContext_StreamSizes sizes_{};
    std::string alpn_;
    std::wstring target_;  // SNI and the name given again on renegotiation
    std::string token_;  // handshake output waiting to be sent

    std::mutex ctxMu_;    // SSPI calls on ctx_
    std::mutex readMu_;   // in_, plain_, peerClosed_
    std::mutex writeMu_;  // order of records on raw_
    std::string in_;      // received, not yet decrypted
    std::string plain_;   // decrypted, not yet returned
    // Start of the unreturned part of plain_. Advancing it avoids shifting the string on each
    // short read; both are reset together once all is returned.
    std::size_t plainOff_ = 0;
    bool peerClosed_ = false;
    // Guarded by writeMu_, like the order of records it protects.
    bool shutdownSent_ = false;
};

}  // namespace

// Takes over raw and returns a connection only after the server was verified. On each failure with
// a connection given, that connection is closed before the error is returned, so the caller has
// nothing to clean up.
Result<std::unique_ptr<TlsConn>> client(const ScopePtr& scope, net::ConnPtr raw, const Options& options) {
    if (!raw) return fail("invalid TLS options: no connection");
    if (auto ok = detail::checkOptions(options); !ok) {
        raw->close();
        return fail(ok.error());
    }
    if (auto e = scope->err()) {
        raw->close();
        return fail(*e);
    }
    auto conn = std::make_unique<SchannelConn>(std::move(raw));
    Result<void> done = conn->acquire();
    if (done) {
        // The guard lives only as long as the handshake and is gone before the scope is checked
        // once more below.
        detail::HandshakeGuard guard(scope, *conn);
        done = conn->handshake(guard, options);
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
