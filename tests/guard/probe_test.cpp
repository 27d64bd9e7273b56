/*
 * Checks the exit probe's parts without any network: normalising the expected IP and country,
 * parsing a trace body, and checking the trace URL up to the dial. Input and wanted result sit in
 * tables, where an empty error text marks a row that must succeed. The dialers are fakes that
 * return an error, so the URL test can see which URLs are refused beforehand and which address the
 * others ask for.
 */
#include "guard/probe.hpp"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::guard;

TEST(Probe, ValidateExpected) {
    struct Case {
        const char* ip;
        const char* country;
        const char* wantIP;  // empty: error expected
        const char* wantCountry;
        const char* err;
    };
    const char* badIP = "expected exit IP must be a literal public IP address";
    const char* badCountry = "expected country must be a two-letter country code";
    Case cases[] = {
        {" 203.0.113.7 ", " de ", "203.0.113.7", "DE", ""},
        {"::ffff:8.8.8.8", "US", "8.8.8.8", "US", ""},
        {"2001:DB8:0:0:0:0:0:1", "jp", "2001:db8::1", "JP", ""},
        {"100.64.0.1", "NL", "100.64.0.1", "NL", ""},  // shared range counts as public
        {"10.1.2.3", "DE", "", "", badIP},
        {"172.16.0.1", "DE", "", "", badIP},
        {"192.168.1.1", "DE", "", "", badIP},
        {"127.0.0.1", "DE", "", "", badIP},
        {"169.254.1.1", "DE", "", "", badIP},
        {"fc00::1", "DE", "", "", badIP},
        {"fe80::1", "DE", "", "", badIP},
        {"255.255.255.255", "DE", "", "", badIP},
        {"224.0.0.1", "DE", "", "", badIP},
        {"::", "DE", "", "", badIP},
        {"example.com", "DE", "", "", badIP},
        {"8.8.8.8", "XX", "", "", badCountry},
        {"8.8.8.8", "D1", "", "", badCountry},
        {"8.8.8.8", "DEU", "", "", badCountry},
        {"8.8.8.8", "", "", "", badCountry},
        {"10.0.0.1", "XX", "", "", badIP},  // the IP is checked first
    };
    for (const auto& c : cases) {
        auto r = ValidateExpected(c.ip, c.country);
        if (*c.err) {
            // Reading the error below needs a failed result, so an unexpected success has to end
            // the test here.
            ASSERT_FALSE(r) << c.ip << " " << c.country;
            EXPECT_EQ(r.error().message(), c.err) << c.ip << " " << c.country;
        } else {
            ASSERT_TRUE(r) << c.ip << " " << c.country << ": " << r.error().message();
            EXPECT_EQ(r->first, c.wantIP);
            EXPECT_EQ(r->second, c.wantCountry);
        }
    }
    // Three capital letters pass; the same code in lower case or with a fourth letter does not.
    EXPECT_TRUE(validColo("FRA"));
    EXPECT_FALSE(validColo("fra"));
    EXPECT_FALSE(validColo("FRAN"));
}

TEST(Probe, ParseTrace) {
    const char* failed = "HTTPS exit verification failed or timed out; client access is locked";
    struct Case {
        const char* body;
        Observation want;
        const char* err;
    };
    // Line endings may be CRLF or LF and the keys may come in any order. Unknown keys are ignored
    // even when repeated, but a second ip or colo fails although both values agree. A malformed
    // colo is only left empty, while a bad ip or loc fails the whole trace. Keys are
    // case-sensitive, so "IP=" leaves the address missing.
    Case cases[] = {
        {"fl=1\r\ncolo=FRA\r\nh=x\r\nip= 203.0.113.7\r\nts=1\r\nloc=de \r\n", {"203.0.113.7", "DE", "FRA"}, ""},
        {"loc=JP\nip=2001:0db8::0001\n", {"2001:db8::1", "JP", ""}, ""},
        {"ip=8.8.8.8\nloc=US\ncolo=fra\n", {"8.8.8.8", "US", ""}, ""},
        {"ip=8.8.8.8\nloc=US\ncolo=FRAN\n", {"8.8.8.8", "US", ""}, ""},
        {"ip=8.8.8.8\nloc=US\nh=a\nh=b\nnoequals\n", {"8.8.8.8", "US", ""}, ""},
        {"ip=8.8.8.8\nip=8.8.8.8\nloc=US\n", {}, "duplicate exit trace metadata"},
        {"ip=8.8.8.8\nloc=US\ncolo=FRA\ncolo=FRA\n", {}, "duplicate exit trace metadata"},
        {"IP=8.8.8.8\nloc=US\n", {}, failed},
        {"ip=8.8.8.8\nloc=XX\n", {}, failed},
        {"ip=10.0.0.1\nloc=US\n", {}, failed},
        {"ip=8.8.8.8\nloc=U1\n", {}, failed},
        {"", {}, failed},
    };
    for (const auto& c : cases) {
        auto r = parseTrace(c.body);
        if (*c.err) {
            ASSERT_FALSE(r) << c.body;
            EXPECT_EQ(r.error().message(), c.err) << c.body;
        } else {
            ASSERT_TRUE(r) << c.body << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.body;
        }
    }
}

TEST(Probe, BadURLsAndMissingDialFail) {
    const char* failed = "HTTPS exit verification failed or timed out; client access is locked";
    // A refused URL and a failed dial give the same error text, so the failure recorded in here is
    // what tells the two apart.
    DialFunc never = [](const ScopePtr&, std::string_view, std::string_view) -> Result<net::ConnPtr> {
        ADD_FAILURE() << "must not dial";
        return fail("no");
    };
    // After the plain http URL come user info, an empty host, no scheme, two ports, ports just
    // outside 1 to 65535, an empty port, a signed port, an unclosed bracket and text after the
    // bracket.
    for (const char* url : {"http://example.com/cdn-cgi/trace", "https://user@example.com/", "https:///x", "example.com",
                            "https://a:b:443/", "https://example.com:0/", "https://example.com:65536/",
                            "https://example.com:/", "https://example.com:+443/", "https://[::1/", "https://[::1]x/"}) {
        EXPECT_EQ(traceCheckFixedText(Scope::background(), never, url, {}).error().message(), failed) << url;
    }
    // Good URLs reach the dialer with the host and port the URL names (443 by default).
    struct Dialled {
        const char* url;
        const char* address;
    };
    // The scheme is matched without regard to case, and path, query and fragment stay out of the
    // address. IPv6 hosts keep their brackets, and port 0443 is dialled as 443.
    for (const Dialled& c : {Dialled{"https://example.com/cdn-cgi/trace", "example.com:443"},
                             Dialled{"HTTPS://[::1]:8443?x", "[::1]:8443"}, Dialled{"https://[::1]", "[::1]:443"},
                             Dialled{"https://127.0.0.1:0443#f", "127.0.0.1:443"}}) {
        // Starts empty for each URL, so one that is refused before the dial fails the address
        // comparison.
        std::string seen;
        DialFunc record = [&](const ScopePtr&, std::string_view network, std::string_view address) -> Result<net::ConnPtr> {
            EXPECT_EQ(network, "tcp");
            seen = address;
            return fail("no");
        };
        // The dialer's own "no" must not show through; the caller gets the fixed text.
        EXPECT_EQ(traceCheckFixedText(Scope::background(), record, c.url, {}).error().message(), failed) << c.url;
        EXPECT_EQ(seen, c.address) << c.url;
    }
    // The URL is good here, so the missing dialer must be reported as an ordinary failure.
    EXPECT_EQ(traceCheckFixedText(Scope::background(), nullptr, defaultTraceURL, {}).error().message(), failed);
}
