// Backend-independent parts of the crypto interface.
#include "base/crypto.hpp"

namespace vantor::crypto {

namespace {

// The high half of each byte comes first, so 0x3a becomes "3a" and the 32 bytes give 64 digits.
std::string hexOf(const Sha256Digest& d) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 2);
    for (std::uint8_t b : d) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace

// The text overloads view the characters as bytes and share the backend's span version, so both
// forms give equal digests for equal bytes.
Sha256Digest sha256(std::string_view data) { return sha256(asBytes(data)); }

std::string sha256Hex(std::string_view data) { return hexOf(sha256(asBytes(data))); }

std::string sha256Hex(std::span<const std::uint8_t> data) { return hexOf(sha256(data)); }

}  // namespace vantor::crypto
