// The connection profile and its password-encrypted envelope.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "gateway/chain.hpp"
#include "guard/guard.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::app {

// Optional in a profile. The extra domains are validated and normalised on export; the two
// switches are carried as they are.
struct routingPreferences {
    bool IncludeShared = false;
    bool ProtectDNS = false;
    std::vector<std::string> ExtraDomains;

    template <class V>
    void fields(V& v) {
        v("includeShared", IncludeShared);
        v("protectDNS", ProtectDNS);
        // An empty list is left out of the JSON.
        v("extraDomains", ExtraDomains, json::omitEmpty);
    }
    friend bool operator==(const routingPreferences&, const routingPreferences&) = default;
};

// This is the plaintext of an exported file, so renaming a key in fields changes what existing
// exports decode to.
struct connectionProfile {
    gateway::Endpoint Exit;
    // Absent when the chain has no relay; the JSON then has no "relay" member.
    std::optional<gateway::Endpoint> Relay;
    guard::Expected Expected;
    std::optional<routingPreferences> Routing;

    // The part the gateway validates; Expected and Routing are checked separately.
    gateway::Config chain() const { return gateway::Config{Exit, Relay}; }

    template <class V>
    void fields(V& v) {
        v("exit", Exit);
        v("relay", Relay, json::omitEmpty);
        v("expected", Expected);
        v("routing", Routing, json::omitEmpty);
    }
    friend bool operator==(const connectionProfile&, const connectionProfile&) = default;
};

// Serves both as the envelope's format mark and as the cipher's associated data, so changing it
// makes earlier exports unreadable.
inline constexpr std::string_view profileFormat = "Vantor-v2-PBKDF2-SHA256-AES256GCM";
// Import demands exactly this count, so raising it also shuts out files written with the old one.
inline constexpr int profileIterations = 600000;

// Salt and nonce are stored in the open because import needs them to rebuild the key and open the
// ciphertext; the password is not stored.
struct encryptedProfile {
    std::string Format;
    int Iterations = 0;
    Bytes Salt;
    Bytes Nonce;
    Bytes Ciphertext;

    template <class V>
    void fields(V& v) {
        v("format", Format);
        v("iterations", Iterations);
        v("salt", Salt);
        v("nonce", Nonce);
        v("ciphertext", Ciphertext);
    }
    friend bool operator==(const encryptedProfile&, const encryptedProfile&) = default;
};

// AES-256-GCM keyed from the password; the key bytes are wiped when it ends.
class profileCipher {
public:
    // Runs the full key derivation, so each call is deliberately slow; fails when the derivation
    // does.
    static Result<profileCipher> make(std::string_view password, const Bytes& salt);
    ~profileCipher();
    // Moving lets make return the cipher inside a Result; copying is deleted so that the key is
    // not duplicated.
    profileCipher(profileCipher&& other) noexcept : key_(std::move(other.key_)) {}
    profileCipher& operator=(profileCipher&&) = delete;
    profileCipher(const profileCipher&) = delete;
    profileCipher& operator=(const profileCipher&) = delete;

    // A nonce must not be used twice with the same key, as GCM loses its protection then.
    Result<Bytes> seal(const Bytes& nonce, std::string_view plaintext) const;
    // Fails if the key, nonce, ciphertext or format name differs from those used to seal.
    Result<Bytes> open(const Bytes& nonce, const Bytes& ciphertext) const;

private:
    explicit profileCipher(Bytes key) : key_(std::move(key)) {}
    Bytes key_;
};

// The checks every stored or moved profile passes (chain, expected exit, extra domains);
// the profile in normalised form.
Result<connectionProfile> checkedProfile(const connectionProfile& profile);

Result<encryptedProfile> encryptProfile(std::string_view password, const connectionProfile& profile);
Result<connectionProfile> decryptProfile(std::string_view password, const encryptedProfile& envelope);

// Unicode code points, an invalid UTF-8 byte counting as one.
std::size_t passwordCharacters(std::string_view password);

}  // namespace vantor::app
