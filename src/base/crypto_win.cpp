// BCrypt backend of the crypto interface.
#include "base/crypto.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstdio>
#include <cstring>

namespace vantor::crypto {

namespace {

// NTSTATUS is signed, and warnings and errors have the top bit set, so they are negative:
// 0xC0000001 fails, while 0 and informational codes pass.
bool succeeded(NTSTATUS s) { return s >= 0; }

// snprintf cuts a text that does not fit the 96 bytes, terminator included, so the buffer cannot
// overflow.
std::string statusText(const char* what, NTSTATUS s) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s (status 0x%08lX)", what, static_cast<unsigned long>(s));
    return buf;
}

// BCrypt takes ULONG lengths; anything beyond that is refused rather than truncated.
bool fitsUlong(std::size_t n) { return n <= ULONG_MAX; }

// BCrypt declares its input pointers without const. The cast is for buffers it only reads; outputs
// are passed directly.
PUCHAR mutableBytes(const std::uint8_t* p) { return const_cast<PUCHAR>(p); }

// Owns one provider handle and closes it on destruction; copying is disabled so that it is not
// closed twice. open() is for one call per object, since it stores the new handle without closing
// an earlier one.
class Algorithm {
public:
    Algorithm() = default;
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    ~Algorithm() {
        if (h_ != nullptr) BCryptCloseAlgorithmProvider(h_, 0);
    }
    NTSTATUS open(LPCWSTR id, ULONG flags) { return BCryptOpenAlgorithmProvider(&h_, id, nullptr, flags); }
    BCRYPT_ALG_HANDLE get() const { return h_; }

private:
    BCRYPT_ALG_HANDLE h_ = nullptr;
};

// Owns one key handle, which BCrypt fills in through out(). Callers declare it after the
// Algorithm, so it is destroyed first, while the provider is still open.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h_ != nullptr) BCryptDestroyKey(h_);
    }
    BCRYPT_KEY_HANDLE* out() { return &h_; }
    BCRYPT_KEY_HANDLE get() const { return h_; }

private:
    BCRYPT_KEY_HANDLE h_ = nullptr;
};

// Both AES functions check this before opening a provider, with the same limits and texts as the
// OpenSSL backend.
Result<void> checkKeyNonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    if (key.size() != aesKeySize) return fail("aes-gcm: key must be 32 bytes");
    if (nonce.size() != gcmNonceSize) return fail("aes-gcm: nonce must be 12 bytes");
    return {};
}

// An AES-256-GCM key object for one operation.
Result<void> gcmKey(Algorithm& alg, Key& key, std::span<const std::uint8_t> keyBytes) {
    NTSTATUS s = alg.open(BCRYPT_AES_ALGORITHM, 0);
    if (!succeeded(s)) return fail(statusText("aes-gcm: cannot open AES", s));
    // The mode is set on the provider before the key is made, because the key takes it over at
    // creation. The size is that of the wide string in bytes, terminator included.
    s = BCryptSetProperty(alg.get(), BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                          sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (!succeeded(s)) return fail(statusText("aes-gcm: cannot select GCM", s));
    // The null, zero-sized key object leaves it to BCrypt to allocate and free that memory. The
    // caller's Algorithm and Key hold the handles, so both must live until the operation ends.
    s = BCryptGenerateSymmetricKey(alg.get(), key.out(), nullptr, 0, mutableBytes(keyBytes.data()),
                                   static_cast<ULONG>(keyBytes.size()), 0);
    if (!succeeded(s)) return fail(statusText("aes-gcm: cannot create key", s));
    return {};
}

}  // namespace

Result<Bytes> randomBytes(std::size_t n) {
    // Checked before the allocation, so an oversized request fails without reserving memory.
    if (!fitsUlong(n)) return fail("random source: request too large");
    Bytes out(n);
    if (n == 0) return out;
    // The null algorithm handle is allowed only together with the system-preferred flag.
    NTSTATUS s = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!succeeded(s)) return fail(statusText("random source failed", s));
    return out;
}

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest d{};
    Algorithm alg;
    // Hash in ULONG-sized pieces so any length works.
    BCRYPT_HASH_HANDLE h = nullptr;
    // If opening fails, the && skips creation and h stays null, which the cleanup below relies on.
    bool ok = succeeded(alg.open(BCRYPT_SHA256_ALGORITHM, 0)) &&
              succeeded(BCryptCreateHash(alg.get(), &h, nullptr, 0, nullptr, 0, 0));
    std::size_t off = 0;
    while (ok && off < data.size()) {
        std::size_t chunk = data.size() - off;
        // Pieces are at most 1 GiB, so 2.5 GiB is hashed as 1, 1 and 0.5 GiB. The digest does not
        // depend on where the pieces are cut.
        if (chunk > 0x40000000u) chunk = 0x40000000u;
        ok = succeeded(BCryptHashData(h, mutableBytes(data.data() + off), static_cast<ULONG>(chunk), 0));
        off += chunk;
    }
    ok = ok && succeeded(BCryptFinishHash(h, d.data(), static_cast<ULONG>(d.size()), 0));
    // Runs on success and failure alike, and before alg closes the provider on return.
    if (h != nullptr) BCryptDestroyHash(h);
    if (!ok) d.fill(0);
    return d;
}

Result<Bytes> pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                           std::uint32_t iterations, std::size_t keyLength) {
    if (iterations == 0) return fail("pbkdf2: iteration count must be positive");
    if (keyLength == 0) return fail("pbkdf2: key length must be positive");
    // The iteration count needs no check here, since BCrypt takes it as a 64-bit value.
    if (!fitsUlong(password.size()) || !fitsUlong(salt.size()) || !fitsUlong(keyLength)) {
        return fail("pbkdf2: input too large");
    }
    Algorithm alg;
    // PBKDF2 runs on a keyed hash, so the provider must be opened with the HMAC flag; the plain
    // SHA-256 provider used by sha256() would not do.
    NTSTATUS s = alg.open(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!succeeded(s)) return fail(statusText("pbkdf2: cannot open HMAC-SHA-256", s));
    Bytes key(keyLength);
    // BCrypt rejects a null buffer even with a zero length, so point empty inputs at a dummy.
    UCHAR empty = 0;
    PUCHAR pw = password.empty() ? &empty : reinterpret_cast<PUCHAR>(const_cast<char*>(password.data()));
    PUCHAR sl = salt.empty() ? &empty : mutableBytes(salt.data());
    s = BCryptDeriveKeyPBKDF2(alg.get(), pw, static_cast<ULONG>(password.size()), sl,
                              static_cast<ULONG>(salt.size()), iterations, key.data(),
                              static_cast<ULONG>(keyLength), 0);
    // The key buffer may be partly written, so it is wiped before the status is reported.
    if (!succeeded(s)) {
        secureWipe(key);
        return fail(statusText("pbkdf2: key derivation failed", s));
    }
    return key;
}

// Gives the same layout as the OpenSSL backend, ciphertext then tag, but in a single BCrypt call
// that handles additional data, text and tag together.
Result<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> additionalData) {
    if (auto ok = checkKeyNonce(key, nonce); !ok) return fail(ok.error());
    if (!fitsUlong(plaintext.size() + gcmTagSize) || !fitsUlong(additionalData.size())) {
        return fail("aes-gcm: input too large");
    }
    Algorithm alg;
    Key k;
    if (auto ok = gcmKey(alg, k, key); !ok) return fail(ok.error());

    Bytes out(plaintext.size() + gcmTagSize);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    // The macro clears the structure and sets its size and version, so it must come before the
    // fields are filled in.
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = mutableBytes(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = additionalData.empty() ? nullptr : mutableBytes(additionalData.data());
    info.cbAuthData = static_cast<ULONG>(additionalData.size());
    // BCrypt writes the tag straight into the tail of out: for 100 bytes of plaintext, at offset
    // 100. out must therefore not be resized after this.
    info.pbTag = out.data() + plaintext.size();
    info.cbTag = static_cast<ULONG>(gcmTagSize);

    // A null output buffer makes BCrypt treat the call as a size query and skip the
    // tag, so empty messages still get a real (zero-length) buffer.
    UCHAR none = 0;
    ULONG written = 0;
    // The nonce travels in info, so the separate IV arguments stay null. The output size given is
    // that of the plaintext, not of out, which keeps ciphertext away from the tag's place.
    NTSTATUS s = BCryptEncrypt(k.get(), plaintext.empty() ? &none : mutableBytes(plaintext.data()),
                               static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                               plaintext.empty() ? &none : out.data(),
                               static_cast<ULONG>(plaintext.size()), &written, 0);
    // GCM output is as long as its input, so any other count is treated as a failure too.
    if (!succeeded(s) || written != plaintext.size()) {
        secureWipe(out);
        return fail(statusText("aes-gcm: encryption failed", s));
    }
    return out;
}

Result<Bytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertextWithTag,
                         std::span<const std::uint8_t> additionalData) {
    if (auto ok = checkKeyNonce(key, nonce); !ok) return fail(ok.error());
    // The size must be checked before the tag is split off: 15 bytes would make bodySize wrap
    // around, while 16 gives an empty body.
    if (ciphertextWithTag.size() < gcmTagSize) return fail("aes-gcm: message too short");
    if (!fitsUlong(ciphertextWithTag.size()) || !fitsUlong(additionalData.size())) {
        return fail("aes-gcm: input too large");
    }
    Algorithm alg;
    Key k;
    if (auto ok = gcmKey(alg, k, key); !ok) return fail(ok.error());

    const std::size_t bodySize = ciphertextWithTag.size() - gcmTagSize;
    Bytes out(bodySize);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = mutableBytes(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = additionalData.empty() ? nullptr : mutableBytes(additionalData.data());
    info.cbAuthData = static_cast<ULONG>(additionalData.size());
    // When decrypting, the tag is an input that BCrypt compares, so it can be read in place from
    // the caller's message without a copy.
    info.pbTag = mutableBytes(ciphertextWithTag.data() + bodySize);
    info.cbTag = static_cast<ULONG>(gcmTagSize);

    // As in sealing: a null output would skip the tag check entirely.
    UCHAR none = 0;
    ULONG written = 0;
    NTSTATUS s = BCryptDecrypt(k.get(), bodySize == 0 ? &none : mutableBytes(ciphertextWithTag.data()),
                               static_cast<ULONG>(bodySize), &info, nullptr, 0,
                               bodySize == 0 ? &none : out.data(), static_cast<ULONG>(bodySize),
                               &written, 0);
    // A tag mismatch comes back as a failing status. The output buffer is wiped before the error
    // is returned, so the caller gets no unauthenticated bytes.
    if (!succeeded(s) || written != bodySize) {
        secureWipe(out);
        return fail("aes-gcm: message authentication failed");
    }
    return out;
}

}  // namespace vantor::crypto
