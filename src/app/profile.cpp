#include "app/profile.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "desktop/catalog.hpp"

namespace vantor::app {

namespace {

// One text for every import failure, so the answer does not tell a wrong password from a damaged
// file.
const char* const kUndecryptable = "配置包无法解密：密码错误，或文件已损坏、不受支持。";

// The format name as associated data: it is authenticated with the ciphertext, not stored inside
// it.
std::span<const std::uint8_t> formatBytes() { return crypto::asBytes(profileFormat); }

}  // namespace

// The checks shared by export, import and the remembered profile.
Result<connectionProfile> checkedProfile(const connectionProfile& profile) {
    if (auto r = gateway::Validate(profile.chain()); !r) return fail(r.error());
    auto expected = guard::ValidateExpected(profile.Expected.IP, profile.Expected.Country);
    if (!expected) return fail(expected.error());
    connectionProfile normal = profile;
    normal.Expected = {expected->first, expected->second};
    if (profile.Routing) {
        auto extra = desktop::ValidateExtraDomains(profile.Routing->ExtraDomains);
        if (!extra) return fail(extra.error());
        normal.Routing->ExtraDomains = std::move(*extra);
    }
    return normal;
}

std::size_t passwordCharacters(std::string_view password) {
    std::size_t count = 0;
    while (!password.empty()) {
        std::size_t n = decodeUTF8(password, 0).length;
        // Stepping at least one byte keeps the loop moving should the decoder report a length of
        // zero.
        password.remove_prefix(n == 0 ? 1 : n);
        ++count;
    }
    return count;
}

Result<profileCipher> profileCipher::make(std::string_view password, const Bytes& salt) {
    // 32 bytes is the key size of AES-256.
    auto key = crypto::pbkdf2Sha256(password, salt, profileIterations, 32);
    if (!key) return fail(key.error());
    return profileCipher(std::move(*key));
}

profileCipher::~profileCipher() { crypto::secureWipe(key_); }

Result<Bytes> profileCipher::seal(const Bytes& nonce, std::string_view plaintext) const {
    return crypto::aesGcmSeal(key_, nonce, crypto::asBytes(plaintext), formatBytes());
}

Result<Bytes> profileCipher::open(const Bytes& nonce, const Bytes& ciphertext) const {
    return crypto::aesGcmOpen(key_, nonce, ciphertext, formatBytes());
}

Result<encryptedProfile> encryptProfile(std::string_view password, const connectionProfile& profile) {
    if (passwordCharacters(password) < 12 || password.size() > 1024) {
        return fail("导出密码需至少12个字符，且不超过1024字节。");
    }
    auto normal = checkedProfile(profile);
    if (!normal) return fail(normal.error());

    auto salt = crypto::randomBytes(16);
    if (!salt) return fail(salt.error());
    auto cipher = profileCipher::make(password, *salt);
    if (!cipher) return fail(cipher.error());
    auto nonce = crypto::randomBytes(12);
    if (!nonce) return fail(nonce.error());

    std::string plaintext = json::encode(*normal);
    auto sealed = cipher->seal(*nonce, plaintext);
    crypto::secureWipe(plaintext);
    if (!sealed) return fail(sealed.error());
    return encryptedProfile{std::string(profileFormat), profileIterations, std::move(*salt), std::move(*nonce),
                            std::move(*sealed)};
}

Result<connectionProfile> decryptProfile(std::string_view password, const encryptedProfile& envelope) {
    if (envelope.Format != profileFormat || envelope.Iterations != profileIterations || envelope.Salt.size() != 16 ||
        envelope.Nonce.size() != 12 || envelope.Ciphertext.size() < 16 || envelope.Ciphertext.size() > 16384 ||
        password.size() > 1024) {
        return fail(kUndecryptable);
    }
    auto cipher = profileCipher::make(password, envelope.Salt);
    if (!cipher) return fail(kUndecryptable);
    auto plain = cipher->open(envelope.Nonce, envelope.Ciphertext);
    if (!plain) return fail(kUndecryptable);

    connectionProfile profile;
    auto decoded = json::decodeLenient(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()), profile);
    bool valid = decoded && checkedProfile(profile);
    crypto::secureWipe(*plain);
    if (!valid) return fail(kUndecryptable);
    return profile;
}

}  // namespace vantor::app
