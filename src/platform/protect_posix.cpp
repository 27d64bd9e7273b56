// Sealing without an operating-system key store: the data stays as it is, labelled
// "unencrypted"; the owner-only file that holds it is the only protection.
#include "platform/protect.hpp"

#include "base/crypto.hpp"
#include "platform/protect_detail.hpp"

namespace vantor::platform {

bool sealingEncrypts() { return false; }

namespace detail {

const std::string_view nativeScheme = "unencrypted";

namespace {

// Over the entropy and the data (the purpose holds no NUL, so the join is unambiguous): a
// damaged file and a text of another purpose are told from the real one.
std::string check(std::string_view entropy, std::string_view data) {
    std::string covered(entropy);
    covered += '\0';
    covered += data;
    std::string hex = crypto::sha256Hex(covered);
    crypto::secureWipe(covered);
    return hex;
}

}  // namespace

Result<sealedForm> sealNative(std::string_view data, std::string_view entropy) {
    return sealedForm{check(entropy, data), std::string(data)};
}

Result<std::string> openNative(std::string_view fields, std::string_view payload, std::string_view entropy) {
    if (fields != check(entropy, payload)) return fail("sealed data is damaged or belongs to another purpose");
    return std::string(payload);
}

}  // namespace detail

}  // namespace vantor::platform
