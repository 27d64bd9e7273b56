/*
 * Checks the hashing, key derivation, authenticated encryption, random bytes and memory wiping
 * helpers. Published vectors pin the exact output, so a change that stays consistent with itself
 * but breaks compatibility is still caught. Round trips then cover message sizes the vectors lack,
 * and mismatch cases change one input at a time to show that opening fails. The two hex helpers
 * translate between the vectors' text and raw bytes.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantor::crypto {
namespace {

// Expects lower-case hex of even length: other characters are not detected, and an odd last digit
// is dropped. For "ca" the nibbles are 12 and 10, giving 12 * 16 + 10 = 202, or 0xca.
Bytes fromHex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        return static_cast<std::uint8_t>(c - 'a' + 10);
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

// Writes the high nibble first and in lower case, to match the spelling of the vectors.
std::string toHex(const Bytes& b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t x : b) {
        out.push_back(digits[x >> 4]);
        out.push_back(digits[x & 15]);
    }
    return out;
}

TEST(Crypto, Sha256KnownAnswers) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The inputs cover an empty message, one that fits a single 64-byte block, and one that runs
    // over many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256Hex(c.input), c.hex) << "input length " << c.input.size();
        // The same input is hashed as text, as a byte span and as a raw digest, so the overloads
        // cannot drift apart.
        Bytes raw(c.input.begin(), c.input.end());
        EXPECT_EQ(sha256Hex(std::span<const std::uint8_t>(raw)), c.hex);
        auto digest = sha256(c.input);
        EXPECT_EQ(toHex(Bytes(digest.begin(), digest.end())), c.hex);
    }
}

// RFC 7914 section 11.
TEST(Crypto, Pbkdf2Sha256KnownAnswers) {
    struct Case {
        std::string_view password, salt;
        std::uint32_t iterations;
        const char* hex;
    };
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        // 64 bytes are two SHA-256 outputs, so the second derived block is tested as well as the
        // first.
        auto key = pbkdf2Sha256(c.password, asBytes(c.salt), c.iterations, 64);
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(toHex(*key), c.hex) << c.password;
        // A shorter key is the prefix of the longer one.
        auto short32 = pbkdf2Sha256(c.password, asBytes(c.salt), c.iterations, 32);
        ASSERT_TRUE(short32);
        // Takes the first 64 hex digits, which are the first 32 bytes of the expected key.
        EXPECT_EQ(toHex(*short32), std::string(c.hex, 64));
    }
}

TEST(Crypto, Pbkdf2RefusesDegenerateParameters) {
    // Zero iterations or a zero key length must be an error, not a weak or empty key that a caller
    // might go on to use.
    EXPECT_FALSE(pbkdf2Sha256("pw", asBytes("salt"), 0, 32));
    EXPECT_FALSE(pbkdf2Sha256("pw", asBytes("salt"), 1, 0));
    // An empty password is legal input for the function itself.
    auto k = pbkdf2Sha256("", asBytes("salt"), 2, 32);
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->size(), 32u);
}

// McGrew and Viega, GCM test case 16: 256-bit key, 96-bit IV, additional data.
struct GcmVector {
    Bytes key = fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    Bytes iv = fromHex("cafebabefacedbaddecaf888");
    Bytes aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // 60 bytes, that is three full 16-byte blocks and one of 12, so the handling of a partial last
    // block is covered.
    Bytes plain = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    // The first two pieces are the 60 bytes of ciphertext; the last piece is the 16-byte tag,
    // which is appended to it.
    std::string sealedHex =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b";
};

TEST(Crypto, AesGcmKnownAnswer) {
    GcmVector v;
    auto sealed = aesGcmSeal(v.key, v.iv, v.plain, v.aad);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(toHex(*sealed), v.sealedHex);
    // Opens the published bytes, not the result of the seal above, so a matching mistake in both
    // directions cannot hide.
    auto opened = aesGcmOpen(v.key, v.iv, fromHex(v.sealedHex), v.aad);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, v.plain);

    // Test case 13: an empty message still carries a real tag.
    auto empty = aesGcmSeal(Bytes(32), Bytes(12), {}, {});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(toHex(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
}

TEST(Crypto, AesGcmRoundTripsEmptyAndLargeMessages) {
    auto key = randomBytes(32);
    auto nonce = randomBytes(12);
    ASSERT_TRUE(key && nonce);
    const std::string ad = "Vantor-v2-PBKDF2-SHA256-AES256GCM";
    // Empty, shorter than a block, exactly one block, and many blocks.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{100000}}) {
        Bytes plain(size);
        // The cast keeps the value modulo 256, so i = 37 gives 259 - 256 = 3. The pattern takes
        // 256 bytes to repeat, which would expose misplaced blocks.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
        auto sealed = aesGcmSeal(*key, *nonce, plain, asBytes(ad));
        ASSERT_TRUE(sealed) << sealed.error().message();
        // The ciphertext is as long as the plaintext, and the additional data is authenticated but
        // not stored, so only the tag adds length.
        EXPECT_EQ(sealed->size(), size + gcmTagSize);
        auto opened = aesGcmOpen(*key, *nonce, *sealed, asBytes(ad));
        ASSERT_TRUE(opened) << "size " << size << ": " << opened.error().message();
        EXPECT_EQ(*opened, plain);
    }
    // No additional data at all is also a valid combination.
    auto sealed = aesGcmSeal(*key, *nonce, asBytes("x"), {});
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(aesGcmOpen(*key, *nonce, *sealed, {}));
}

TEST(Crypto, AesGcmOpenRejectsEveryMismatch) {
    GcmVector v;
    const Bytes sealed = fromHex(v.sealedHex);
    // Takes its argument by value, so the shared vector stays intact for the other cases. XOR with
    // 1 is certain to change the byte.
    auto flip = [](Bytes b, std::size_t i) {
        b[i] ^= 0x01;
        return b;
    };
    // Dropping one byte shifts where the tag is taken from. The second buffer keeps the genuine
    // tag but loses the ciphertext it belongs to.
    Bytes truncated(sealed.begin(), sealed.end() - 1);
    Bytes tagOnly(sealed.end() - 16, sealed.end());
    struct Case {
        const char* name;
        Bytes key, iv, data, aad;
    };
    // Besides altered data, these cover wrong lengths. A 16-byte key would suit AES-128 and GCM
    // itself permits other nonce lengths, yet this function accepts only 32-byte keys and 12-byte
    // nonces.
    const Case cases[] = {
        {"wrong key", flip(v.key, 31), v.iv, sealed, v.aad},
        {"wrong nonce", v.key, flip(v.iv, 0), sealed, v.aad},
        {"wrong additional data", v.key, v.iv, sealed, flip(v.aad, 5)},
        {"missing additional data", v.key, v.iv, sealed, {}},
        {"changed ciphertext byte", v.key, v.iv, flip(sealed, 0), v.aad},
        {"changed tag byte", v.key, v.iv, flip(sealed, sealed.size() - 1), v.aad},
        {"truncated", v.key, v.iv, truncated, v.aad},
        {"tag only", v.key, v.iv, tagOnly, v.aad},
        {"shorter than a tag", v.key, v.iv, Bytes(15), v.aad},
        {"empty", v.key, v.iv, {}, v.aad},
        {"short key", Bytes(16), v.iv, sealed, v.aad},
        {"short nonce", v.key, Bytes(8), sealed, v.aad},
        {"long nonce", v.key, Bytes(16), sealed, v.aad},
    };
    for (const auto& c : cases) {
        auto r = aesGcmOpen(c.key, c.iv, c.data, c.aad);
        EXPECT_FALSE(r) << c.name;
    }
    // Sealing enforces the same key and nonce lengths, so it cannot produce a message that opening
    // would refuse for its sizes.
    EXPECT_FALSE(aesGcmSeal(Bytes(31), v.iv, v.plain, v.aad));
    EXPECT_FALSE(aesGcmSeal(v.key, Bytes(11), v.plain, v.aad));
}

TEST(Crypto, RandomBytesAreFreshEachCall) {
    auto a = randomBytes(32);
    auto b = randomBytes(32);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 32u);
    EXPECT_NE(*a, *b);
    // A buffer that was sized but never filled would be all zeros; a random one matches that with
    // a chance of 1 in 2^256.
    EXPECT_NE(*a, Bytes(32));
    // A request for no bytes succeeds with an empty result; it is not treated as a failure.
    auto none = randomBytes(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto big = randomBytes(4096);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->size(), 4096u);
}

TEST(Crypto, SecureWipeZeroes) {
    Bytes key = {1, 2, 3, 4, 5};
    secureWipe(key);
    // Only the contents are cleared and the length stays, so the result equals five zero bytes,
    // not an empty buffer.
    EXPECT_EQ(key, Bytes(5));
    std::string secret = "hunter2";
    secureWipe(secret);
    EXPECT_EQ(secret, std::string(7, '\0'));
    secureWipe(nullptr, 0);  // harmless
}

}  // namespace
}  // namespace vantor::crypto
