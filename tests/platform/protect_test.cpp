/*
 * Seals data for the current user and a purpose, opens it again, and checks that altered or
 * foreign text is refused. A sealed text is one header line, which names the version and the
 * scheme, followed by the body. Tests that depend on the scheme ask sealingEncrypts() which one
 * applies, so the same file holds on systems with and without DPAPI.
 */
#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace vantor::platform {
namespace {

const std::string purpose = "test-data";
// Stands for a secret inside the data; the tests search sealed text and error messages for it.
const std::string marker = "MARKER-SEALED-2b9e";

// The first line with its newline. Without a newline, find gives npos, adding 1 wraps to 0, and
// the result is empty.
std::string header(const std::string& sealed) { return sealed.substr(0, sealed.find('\n') + 1); }

std::string randomBytes(std::size_t n) {
    // The fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937 gen(7);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(Protect, RoundTripsAnyBytes) {
    // The explicit length keeps the nul in the middle; 13 also takes in the literal's own
    // terminator after its 12 written bytes, so the data ends in a nul too.
    const std::string cases[] = {"", "a", std::string("nul\0inside\xff\xfe", 13), "secret: " + marker + "\n",
                                 randomBytes(1 << 20)};
    for (const auto& data : cases) {
        SCOPED_TRACE(data.size());
        auto sealed = protectForUser(data, purpose);
        ASSERT_TRUE(sealed) << sealed.error().message();
        auto opened = unprotectForUser(*sealed, purpose);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, data);
    }
}

// What a sealed file shows to someone who reads it: encrypted on Windows; elsewhere the
// data as it is, under a header that says so.
TEST(Protect, EncryptsWhereTheSystemCan) {
    const std::string data = "secret: " + marker + "\n";
    auto sealed = protectForUser(data, purpose);
    ASSERT_TRUE(sealed) << sealed.error().message();
    if (!sealingEncrypts()) {
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(header(*sealed).rfind("vantor-sealed 1 unencrypted ", 0), 0u) << header(*sealed);
        EXPECT_EQ(sealed->substr(header(*sealed).size()), data);
        // The skip leaves the test here, so the checks below run only where sealing encrypts.
        GTEST_SKIP() << "no data protection API on this system: sealed data is stored unencrypted, and says so";
    }
    // The number in the header is the length of the body in bytes, without the header itself.
    EXPECT_EQ(header(*sealed), "vantor-sealed 1 dpapi " + std::to_string(sealed->size() - header(*sealed).size()) + "\n");
    EXPECT_EQ(sealed->find(marker), std::string::npos);
    // Sealing the same data twice gives two different texts (DPAPI draws a fresh salt).
    auto again = protectForUser(data, purpose);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);
}

TEST(Protect, RefusesWhatItDidNotSealForThisPurpose) {
    const std::string data = "proxies:\n- {name: a, password: " + marker + "}\n";
    auto sealedOr = protectForUser(data, purpose);
    ASSERT_TRUE(sealedOr) << sealedOr.error().message();
    const std::string sealed = *sealedOr;
    const std::size_t body = header(sealed).size();
    // Flipping the lowest bit is certain to change the byte, whatever its value was.
    auto flipped = [&](std::size_t at) {
        std::string s = sealed;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    // The scheme this system does not use: text marked as coming from the other kind of system
    // must be refused, not taken as plain data.
    const std::string foreignScheme = sealingEncrypts() ? "unencrypted 0000" : "dpapi " + std::to_string(data.size());
    struct Case {
        const char* name;
        std::string text;
        std::string purpose;
    } cases[] = {
        {"another purpose", sealed, "other-data"},
        {"a byte changed in the middle", flipped(body + (sealed.size() - body) / 2), purpose},
        {"the last byte changed", flipped(sealed.size() - 1), purpose},
        {"a byte changed in the header", flipped(body - 2), purpose},
        {"cut short", sealed.substr(0, sealed.size() - 1), purpose},
        {"only the header", sealed.substr(0, body), purpose},
        {"a byte appended", sealed + "x", purpose},
        {"empty", "", purpose},
        {"plain YAML", data, purpose},
        {"another version", "vantor-sealed 2" + sealed.substr(std::string("vantor-sealed 1").size()), purpose},
        {"the other system's form", "vantor-sealed 1 " + foreignScheme + "\n" + data, purpose},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = unprotectForUser(c.text, c.purpose);
        ASSERT_FALSE(opened);
        // An error message may end up in a log, so it must not quote the data it refused.
        EXPECT_EQ(opened.error().message().find(marker), std::string::npos);
    }
}

TEST(Protect, BoundsItsInput) {
    // One byte over each limit is refused; data and sealed text have limits of their own.
    EXPECT_FALSE(protectForUser(std::string(maxSealedData + 1, 'x'), purpose));
    EXPECT_FALSE(unprotectForUser(std::string(maxSealedText + 1, 'x'), purpose));
    // A purpose that is empty, has a space or a nul, or is 65 characters long is refused, for
    // sealing and for opening alike.
    for (std::string bad : {std::string(), std::string("two words"), std::string("nul\0", 4), std::string(65, 'p')}) {
        EXPECT_FALSE(protectForUser("data", bad)) << bad;
        EXPECT_FALSE(unprotectForUser("vantor-sealed 1 dpapi\n", bad)) << bad;
    }
}

}  // namespace
}  // namespace vantor::platform
