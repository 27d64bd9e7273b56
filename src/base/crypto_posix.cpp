// OpenSSL (libcrypto) backend of the crypto interface.
#include "base/crypto.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sys/random.h>

namespace vantor::crypto {

namespace {

// Lets unique_ptr free the context on every return path, including the early failures.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// OpenSSL takes int lengths; anything beyond that is refused rather than truncated.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// Seal and open both call this first. OpenSSL gets the key as a bare pointer without a length, so
// a shorter span would be read past its end.
Result<void> checkKeyNonce(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    if (key.size() != aesKeySize) return fail("aes-gcm: key must be 32 bytes");
    if (nonce.size() != gcmNonceSize) return fail("aes-gcm: nonce must be 12 bytes");
    return {};
}

}  // namespace

// Fills the buffer piece by piece. A request for 0 bytes returns an empty buffer without a system
// call.
Result<Bytes> randomBytes(std::size_t n) {
    Bytes out(n);
    std::size_t done = 0;
    // A bounded number of interruptions; getrandom never returns short reads for
    // requests up to 256 bytes, and larger ones are simply continued.
    for (int attempts = 0; done < n && attempts < 1000; ++attempts) {
        ssize_t got = ::getrandom(out.data() + done, n - done, 0);
        if (got < 0) {
            // An interrupted call adds no bytes but still uses up one of the 1000 attempts.
            if (errno == EINTR) continue;
            return fail(std::string("random source: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    // Running out of attempts is an error, so a partly filled buffer is never passed off as
    // random.
    if (done < n) return fail("random source: short read");
    return out;
}

void secureWipe(void* data, std::size_t size) noexcept {
    // An empty vector may have a null data pointer, so that case is skipped.
    if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest d{};
    unsigned int len = 0;
    // Any failure, an unexpected length included, clears the array, so a partly written digest
    // cannot get out.
    if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != d.size()) {
        d.fill(0);
    }
    return d;
}

Result<Bytes> pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                           std::uint32_t iterations, std::size_t keyLength) {
    if (iterations == 0) return fail("pbkdf2: iteration count must be positive");
    if (keyLength == 0) return fail("pbkdf2: key length must be positive");
    // The count arrives as 32 unsigned bits but OpenSSL takes an int: 3,000,000,000 fits the
    // parameter, yet exceeds 2,147,483,647 and is refused here instead of turning negative in the
    // cast.
    if (iterations > static_cast<std::uint32_t>(INT_MAX) || !fitsInt(password.size()) ||
        !fitsInt(salt.size()) || !fitsInt(keyLength)) {
        return fail("pbkdf2: input too large");
    }
    Bytes key(keyLength);
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(keyLength), key.data()) != 1) {
        // A failed derivation may have written part of the key.
        secureWipe(key);
        return fail("pbkdf2: key derivation failed");
    }
    return key;
}

// Builds ciphertext and tag in one buffer: 100 bytes of plaintext give 116, with the tag at
// offsets 100 to 115.
Result<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> additionalData) {
    if (auto ok = checkKeyNonce(key, nonce); !ok) return fail(ok.error());
    if (!fitsInt(plaintext.size() + gcmTagSize) || !fitsInt(additionalData.size())) {
        return fail("aes-gcm: input too large");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("aes-gcm: out of memory");
    Bytes out(plaintext.size() + gcmTagSize);
    int len = 0;
    // The order matters: the cipher is chosen first, then the nonce length is set, and only then
    // are key and nonce supplied. The && chain stops at the first failure.
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                  nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    // A null output tells OpenSSL to authenticate these bytes without encrypting them. They must
    // go in before any plaintext.
    if (ok && !additionalData.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, additionalData.data(),
                               static_cast<int>(additionalData.size())) == 1;
    }
    std::size_t written = 0;
    // An empty plaintext skips this step and still gets a tag from the final call.
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1;
        written = static_cast<std::size_t>(len);
    }
    if (ok) {
        // GCM adds no padding, so this writes no further bytes, but it completes the tag and must
        // run before the tag is fetched.
        ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
        written += static_cast<std::size_t>(len);
    }
    // The tag is written at the end of the ciphertext, so the length is checked first to be sure
    // it lands in the 16 bytes reserved for it.
    ok = ok && written == plaintext.size() &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize),
                             out.data() + written) == 1;
    if (!ok) {
        secureWipe(out);
        return fail("aes-gcm: encryption failed");
    }
    return out;
}

Result<Bytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertextWithTag,
                         std::span<const std::uint8_t> additionalData) {
    if (auto ok = checkKeyNonce(key, nonce); !ok) return fail(ok.error());
    // Keeps the subtraction for bodySize from wrapping. Exactly 16 bytes is valid: an empty
    // message with only its tag.
    if (ciphertextWithTag.size() < gcmTagSize) return fail("aes-gcm: message too short");
    if (!fitsInt(ciphertextWithTag.size()) || !fitsInt(additionalData.size())) {
        return fail("aes-gcm: input too large");
    }
    const std::size_t bodySize = ciphertextWithTag.size() - gcmTagSize;
    // OpenSSL wants a writable tag buffer.
    std::array<std::uint8_t, gcmTagSize> tag{};
    std::memcpy(tag.data(), ciphertextWithTag.data() + bodySize, gcmTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("aes-gcm: out of memory");
    Bytes out(bodySize);
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                  nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    if (ok && !additionalData.empty()) {
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, additionalData.data(),
                               static_cast<int>(additionalData.size())) == 1;
    }
    std::size_t written = 0;
    if (ok && bodySize > 0) {
        // The bytes written here are not yet authenticated and must not leave the function before
        // the final call has passed.
        ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertextWithTag.data(),
                               static_cast<int>(bodySize)) == 1;
        written = static_cast<std::size_t>(len);
    }
    // The expected tag has to be set before the final call, which compares it with the computed
    // one.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize),
                                   tag.data()) == 1;
    if (ok) {
        ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
        written += static_cast<std::size_t>(len);
    }
    // Failures from cipher setup to tag comparison end here with one message, and the decrypted
    // bytes are wiped before the buffer is released.
    if (!ok || written != bodySize) {
        secureWipe(out);
        return fail("aes-gcm: message authentication failed");
    }
    return out;
}

}  // namespace vantor::crypto
