// Hashing, key derivation, authenticated encryption and the system random source.
// One interface, two backends: OpenSSL natively, BCrypt on Windows. Both give the same
// bytes for the same input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vantor::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

inline constexpr std::size_t aesKeySize = 32;
inline constexpr std::size_t gcmNonceSize = 12;
inline constexpr std::size_t gcmTagSize = 16;

// n bytes from the operating system's cryptographic generator.
Result<Bytes> randomBytes(std::size_t n);

// Overwrites a buffer with zeros in a way the optimiser may not drop.
void secureWipe(void* data, std::size_t size) noexcept;

template <class T>
void secureWipe(std::vector<T>& v) noexcept {
    secureWipe(v.data(), v.size() * sizeof(T));
}
inline void secureWipe(std::string& s) noexcept { secureWipe(s.data(), s.size()); }

// SHA-256 of the bytes. A backend failure (never seen in practice) gives all zeros.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
std::string sha256Hex(std::span<const std::uint8_t> data);

// PBKDF2 with HMAC-SHA-256 over the password's bytes.
Result<Bytes> pbkdf2Sha256(std::string_view password, std::span<const std::uint8_t> salt,
                           std::uint32_t iterations, std::size_t keyLength);

// AES-256-GCM with a 12-byte nonce; the result is the ciphertext followed by the 16-byte tag.
Result<Bytes> aesGcmSeal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> plaintext,
                         std::span<const std::uint8_t> additionalData);

// Reverses aesGcmSeal; any mismatch (key, nonce, additional data, a changed byte, a
// too-short input) is an error and no plaintext is returned.
Result<Bytes> aesGcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> ciphertextWithTag,
                         std::span<const std::uint8_t> additionalData);

// Views text as bytes, for the functions above.
inline std::span<const std::uint8_t> asBytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace vantor::crypto
