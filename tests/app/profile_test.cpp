/*
 * Exercises the export and import of a connection profile sealed under a password. Tests build a
 * profile with sample(), pass it through encryptProfile to get an envelope, then compare what
 * decryptProfile returns, or its error text, with the expected result. Export failures are
 * expected to say what is wrong, while import failures share one message. One test bypasses
 * encryptProfile and seals an envelope with profileCipher directly, to reach a check that export
 * would otherwise trigger first.
 */
#include "app/profile.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace vantor;
using namespace vantor::app;

namespace {

// Passes export validation as it stands, so a test that alters one field knows which rule caused
// the failure. Routing is left unset.
connectionProfile sample() {
    connectionProfile p;
    p.Exit = {"socks5", "203.0.113.9", 1080, "user", "s3cret", ""};
    p.Relay = gateway::Endpoint{"http", "2001:db8::2", 8080, "", "", ""};
    p.Expected = {"203.0.113.7", "DE"};
    return p;
}

const std::string kPassword = "correct horse battery";
const char* kGeneric = "配置包无法解密：密码错误，或文件已损坏、不受支持。";

// Success gives an empty string, so an import that unexpectedly succeeds fails the comparison with
// kGeneric instead of asking a value for its error.
std::string errorOf(const Result<connectionProfile>& r) { return r ? "" : r.error().message(); }

}  // namespace

TEST(Profile, PasswordRules) {
    const char* rule = "导出密码需至少12个字符，且不超过1024字节。";
    auto p = sample();
    // Eleven characters and 1025 bytes are the nearest lengths outside the two limits, and both
    // give the same message.
    EXPECT_EQ(encryptProfile("12345678901", p).error().message(), rule);
    EXPECT_EQ(encryptProfile(std::string(1025, 'a'), p).error().message(), rule);
    // Twelve Chinese characters are 36 bytes and pass; eleven do not.
    const std::string han = "\xe4\xb8\xad";
    std::string twelve, eleven;
    for (int i = 0; i < 12; ++i) twelve += han;
    // Cutting three bytes removes one whole character. The remaining 33 bytes hold eleven
    // characters, so the refusal shows that the minimum counts characters, not bytes.
    eleven = twelve.substr(3);
    EXPECT_EQ(passwordCharacters(twelve), 12u);
    EXPECT_EQ(encryptProfile(eleven, p).error().message(), rule);
    EXPECT_TRUE(encryptProfile(twelve, p));
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the escape. Two invalid bytes plus three letters give 5.
    EXPECT_EQ(passwordCharacters("\xff\xfe" "abc"), 5u);  // an invalid byte counts as one
    EXPECT_EQ(passwordCharacters("\xe4\xb8"), 2u);         // a cut-off sequence too
}

TEST(Profile, RoundTripWithFreshRandomness) {
    auto p = sample();
    // The leading space, the capital B and the repeated name test the clean-up: three entries
    // become two, in sorted order.
    p.Routing = routingPreferences{true, false, {" B.example.com", "b.example.com", "a.example.com"}};
    auto one = encryptProfile(kPassword, p);
    auto two = encryptProfile(kPassword, p);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->Format, "Vantor-v2-PBKDF2-SHA256-AES256GCM");
    EXPECT_EQ(one->Iterations, 600000);
    EXPECT_EQ(one->Salt.size(), 16u);
    EXPECT_EQ(one->Nonce.size(), 12u);
    EXPECT_NE(one->Salt, two->Salt);
    EXPECT_NE(one->Nonce, two->Nonce);
    EXPECT_NE(one->Ciphertext, two->Ciphertext);

    auto back = decryptProfile(kPassword, *one);
    ASSERT_TRUE(back) << back.error().message();
    connectionProfile want = p;
    want.Routing->ExtraDomains = {"a.example.com", "b.example.com"};  // normalised on export
    EXPECT_EQ(*back, want);
    EXPECT_EQ(*decryptProfile(kPassword, *two), want);

    // The envelope travels as JSON.
    auto text = json::encode(*one);
    // The prefix fixes the order of the first JSON fields and shows that the salt is written as a
    // string.
    EXPECT_TRUE(text.starts_with(R"({"format":"Vantor-v2-PBKDF2-SHA256-AES256GCM","iterations":600000,"salt":")")) << text;
    auto decoded = json::decodeStrict<encryptedProfile>(text, 65536);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *one);
}

TEST(Profile, ExportValidatesWithTheUsersMessages) {
    auto p = sample();
    p.Exit.Port = 0;
    EXPECT_EQ(encryptProfile(kPassword, p).error().message(), "exit: port must be between 1 and 65535");
    p = sample();
    // A well-formed literal, but from a private range, so only the public-address rule can refuse
    // it.
    p.Expected.IP = "10.0.0.1";
    EXPECT_EQ(encryptProfile(kPassword, p).error().message(), "expected exit IP must be a literal public IP address");
    p = sample();
    p.Routing = routingPreferences{true, true, {"https://x.example"}};
    EXPECT_EQ(encryptProfile(kPassword, p).error().message(), "补充域名需为完整主机名，不含网址、通配符或IP");
}

TEST(Profile, EveryRejectionLooksTheSame) {
    // Sealed once and copied for each case, because key derivation with 600000 iterations is slow
    // by design.
    auto good = *encryptProfile(kPassword, sample());
    using Edit = std::function<void(encryptedProfile&)>;
    // Each case spoils either the envelope or the password; the password cases use an edit that
    // does nothing.
    struct Case {
        const char* what;
        Edit edit;
        std::string password;
    };
    Case cases[] = {
        {"iterations", [](encryptedProfile& e) { e.Iterations = 600001; }, kPassword},
        {"15-byte salt", [](encryptedProfile& e) { e.Salt.pop_back(); }, kPassword},
        {"16-byte nonce", [](encryptedProfile& e) { e.Nonce.push_back(0); }, kPassword},
        {"format", [](encryptedProfile& e) { e.Format = "Vantor-v1"; }, kPassword},
        {"empty ciphertext", [](encryptedProfile& e) { e.Ciphertext.clear(); }, kPassword},
        {"16385-byte ciphertext", [](encryptedProfile& e) { e.Ciphertext.resize(16385); }, kPassword},
        {"flipped byte", [](encryptedProfile& e) { e.Ciphertext[3] ^= 1; }, kPassword},
        {"wrong password", [](encryptedProfile&) {}, "wrong horse battery"},
        {"password over 1024 bytes", [](encryptedProfile&) {}, std::string(1025, 'a')},
    };
    for (const auto& c : cases) {
        auto e = good;
        c.edit(e);
        EXPECT_EQ(errorOf(decryptProfile(c.password, e)), kGeneric) << c.what;
    }
}

TEST(Profile, AnInvalidProfileInsideGivesTheGenericMessage) {
    // Sealed by hand: a correctly encrypted profile whose exit port is 0.
    auto p = sample();
    p.Exit.Port = 0;
    // The sizes match what encryptProfile produces, so the envelope is not refused for its
    // lengths.
    Bytes salt(16, 7), nonce(12, 9);
    auto cipher = profileCipher::make(kPassword, salt);
    ASSERT_TRUE(cipher);
    auto sealed = cipher->seal(nonce, json::encode(p));
    ASSERT_TRUE(sealed);
    // The envelope carries the same salt and nonce that sealed it, so decryption recovers the
    // profile and the zero port is what remains to be refused.
    encryptedProfile e{std::string(profileFormat), profileIterations, salt, nonce, *sealed};
    EXPECT_EQ(errorOf(decryptProfile(kPassword, e)), kGeneric);
}
