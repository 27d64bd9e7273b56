/*
 * Checks address parsing, text forms, classification and the splitting and joining of host and
 * port, mostly through tables with one input per row. Rows pair an input with its expected text,
 * flags or error message, and a trace names the failing input. Accepted and refused forms sit
 * close together, so the tables also mark where the accepted syntax ends. IPv4 addresses mapped
 * into IPv6 recur throughout, because they stay distinct from plain IPv4 when compared but are
 * classified by the IPv4 address inside.
 */
#include "base/ip.hpp"

#include <gtest/gtest.h>

#include <string>

using vantor::ip::Addr;
using vantor::ip::joinHostPort;
using vantor::ip::parseAddrPort;
using vantor::ip::splitHostPort;

TEST(IpParse, AcceptedLiteralsAndTheirTexts) {
    struct Case {
        const char* in;
        const char* text;       // toString
        const char* canonical;  // canonical()
        bool is4;
    };
    const Case cases[] = {
        {"0.0.0.0", "0.0.0.0", "0.0.0.0", true},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
        {"255.255.255.255", "255.255.255.255", "255.255.255.255", true},
        {"::", "::", "::", false},
        {"::1", "::1", "::1", false},
        {"1::", "1::", "1::", false},
        {"2001:DB8::1", "2001:db8::1", "2001:db8::1", false},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", "2001:db8::1", false},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
        // A single zero group stays; the longest run wins; the first run on a tie.
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", false},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", "1:0:0:2::3", false},
        {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4", "1::2:3:0:0:4", false},
        {"0:0:0:0:0:0:0:1", "::1", "::1", false},
        {"fe80:0:0:0:0:0:0:0", "fe80::", "fe80::", false},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4", "1.2.3.4", false},
        {"::FFFF:0102:0304", "::ffff:1.2.3.4", "1.2.3.4", false},
        {"1::2:3.4.5.6", "1::2:304:506", "1::2:304:506", false},
        {"::1.2.3.4", "::102:304", "::102:304", false},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", "1:2:3:4:5:6:102:304", false},
        {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = Addr::parse(c.in);
        // Must be fatal, because the lines below dereference the result. A refused row therefore
        // ends the test and later rows do not run.
        ASSERT_TRUE(a.has_value()) << a.error().message();
        EXPECT_EQ(a->toString(), c.text);
        EXPECT_EQ(a->canonical(), c.canonical);
        EXPECT_EQ(a->is4(), c.is4);
        EXPECT_EQ(a->is6(), !c.is4);
    }
}

TEST(IpParse, RefusedLiterals) {
    const std::string cases[] = {
        "", " 1.2.3.4", "1.2.3.4 ", "01.2.3.4", "1.2.3.04", "00.0.0.0", "256.1.1.1", "1.2.3",
        "1.2.3.4.5", "1.2.3.4.", ".1.2.3.4", "1..2.3", "1.2.3.-4", "1.2.3.+4", "0x1.2.3.4", "1.2.3.4a",
        "localhost", "example.com", "1234", "[::1]", "fe80::1%eth0", "::1%1", "%eth0", ":", ":::",
        "1:::2", "1::2::3", "12345::1", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8", ":1::2", "1::2:", "g::1", "1::2:1.2.3.4:5", "1:2:3:4:5:6:7:1.2.3.4",
        "1.2.3.4::", "::1.2.3", "::01.2.3.4", "::ffff:1.2.3.4.5", "1::2\n", std::string(1000, '1'),
    };
    for (const auto& in : cases) {
        // Shortened because the last input is a thousand characters long.
        SCOPED_TRACE(in.substr(0, 40));
        auto a = Addr::parse(in);
        ASSERT_FALSE(a.has_value()) << a->toString();
        EXPECT_EQ(a.error().message().rfind("ParseAddr(", 0), 0u) << a.error().message();
        EXPECT_LT(a.error().message().size(), 200u);  // a huge input is not echoed in full
    }
    // The explicit length keeps the trailing NUL, seven characters plus one. The parser has to
    // judge the whole view and not stop at the NUL as C string code would.
    std::string nul("1.2.3.4\0", 8);
    EXPECT_FALSE(Addr::parse(nul).has_value());
}

TEST(IpParse, MappedAndPlainFormsAreDistinctUntilUnmapped) {
    auto mapped = *Addr::parse("::ffff:10.0.0.1");
    auto plain = *Addr::parse("10.0.0.1");
    // Comparison includes the form, so code that wants to treat both spellings as one address has
    // to call unmap() first.
    EXPECT_NE(mapped, plain);
    EXPECT_TRUE(mapped.is4in6());
    EXPECT_EQ(mapped.unmap(), plain);
    EXPECT_EQ(plain.unmap(), plain);
    // The bytes do not tell the forms apart: both give the same four bytes, and the plain address
    // widens to the same sixteen as the mapped one.
    EXPECT_EQ(mapped.bytes4(), plain.bytes4());
    EXPECT_EQ(mapped.bytes16(), plain.bytes16());
    EXPECT_FALSE(Addr().valid());
}

TEST(IpClassify, Table) {
    struct Case {
        const char* in;
        // The columns follow the order of the checks below, and no row sets more than one of them.
        bool unspecified, loopback, multicast, linkLocal, priv, broadcast;
    };
    const Case cases[] = {
        {"0.0.0.0", true, false, false, false, false, false},
        {"::", true, false, false, false, false, false},
        {"::ffff:0.0.0.0", true, false, false, false, false, false},
        {"127.0.0.1", false, true, false, false, false, false},
        {"127.255.0.9", false, true, false, false, false, false},
        {"::1", false, true, false, false, false, false},
        {"::ffff:127.0.0.2", false, true, false, false, false, false},
        {"::127.0.0.1", false, false, false, false, false, false},  // IPv4-compatible, not mapped
        {"224.0.0.1", false, false, true, false, false, false},
        {"239.255.255.255", false, false, true, false, false, false},
        {"ff02::1", false, false, true, false, false, false},
        {"169.254.1.1", false, false, false, true, false, false},
        {"fe80::1", false, false, false, true, false, false},
        {"febf::1", false, false, false, true, false, false},
        {"fec0::1", false, false, false, false, false, false},
        {"10.1.2.3", false, false, false, false, true, false},
        {"172.16.0.1", false, false, false, false, true, false},
        {"172.31.255.255", false, false, false, false, true, false},
        {"172.32.0.1", false, false, false, false, false, false},
        {"172.15.0.1", false, false, false, false, false, false},
        {"192.168.0.1", false, false, false, false, true, false},
        {"::ffff:192.168.0.1", false, false, false, false, true, false},
        {"fc00::1", false, false, false, false, true, false},
        {"fdff::1", false, false, false, false, true, false},
        {"255.255.255.255", false, false, false, false, false, true},
        {"::ffff:255.255.255.255", false, false, false, false, false, true},
        {"8.8.8.8", false, false, false, false, false, false},
        {"100.64.0.1", false, false, false, false, false, false},
        {"2606:4700::1111", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto a = *Addr::parse(c.in);
        EXPECT_EQ(a.isUnspecified(), c.unspecified);
        EXPECT_EQ(a.isLoopback(), c.loopback);
        EXPECT_EQ(a.isMulticast(), c.multicast);
        EXPECT_EQ(a.isLinkLocalUnicast(), c.linkLocal);
        EXPECT_EQ(a.isPrivate(), c.priv);
        EXPECT_EQ(a.isBroadcast(), c.broadcast);
    }
    // A default-constructed address holds nothing, and these questions answer false for it rather
    // than failing.
    Addr invalid;
    EXPECT_FALSE(invalid.isUnspecified() || invalid.isLoopback() || invalid.isPrivate());
}

TEST(IpHostPort, SplitTable) {
    struct Case {
        const char* in;
        const char* host;  // nullptr: refused with this message
        // Has two roles: the expected port when host is set, and the expected error message when
        // host is null.
        const char* port;
    };
    // Splitting looks only at punctuation. Service names, empty hosts, empty ports and zones pass
    // unchecked, and the brackets are removed from the host. "::1:80" is refused because without
    // brackets nothing tells the address from the port.
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1", "80"},
        {"[::1]:443", "::1", "443"},
        {"example.com:http", "example.com", "http"},
        {":80", "", "80"},
        {"host:", "host", ""},
        {"[]:1", "", "1"},
        {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
        {"127.0.0.1", nullptr, "address 127.0.0.1: missing port in address"},
        {"::1:80", nullptr, "address ::1:80: too many colons in address"},
        {"[::1]", nullptr, "address [::1]: missing port in address"},
        {"[::1]80", nullptr, "address [::1]80: missing port in address"},
        {"[::1]:80:90", nullptr, "address [::1]:80:90: too many colons in address"},
        {"[::1:80", nullptr, "address [::1:80: missing ']' in address"},
        {"a[b:80", nullptr, "address a[b:80: unexpected '[' in address"},
        {"ab]:80", nullptr, "address ab]:80: unexpected ']' in address"},
        {"[a]:8]0", nullptr, "address [a]:8]0: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = splitHostPort(c.in);
        if (c.host) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->first, c.host);
            EXPECT_EQ(r->second, c.port);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.port);
        }
    }
}

TEST(IpHostPort, Join) {
    EXPECT_EQ(joinHostPort("127.0.0.1", 443), "127.0.0.1:443");
    // A host containing colons gets brackets, so the result can be split again at the right colon.
    EXPECT_EQ(joinHostPort("::1", 443), "[::1]:443");
    EXPECT_EQ(joinHostPort("example.com", "http"), "example.com:http");
    EXPECT_EQ(joinHostPort("", 0), ":0");
}

TEST(IpAddrPort, ParseTable) {
    struct Case {
        const char* in;
        const char* text;  // toString of the result; nullptr: refused
    };
    const Case cases[] = {
        {"127.0.0.1:18789", "127.0.0.1:18789"},
        {"[::1]:80", "[::1]:80"},
        {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
        {"1.2.3.4:0", "1.2.3.4:0"},
        {"1.2.3.4:65535", "1.2.3.4:65535"},
        {"1.2.3.4:080", "1.2.3.4:80"},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:+80", nullptr},
        {"1.2.3.4:-1", nullptr},
        {"1.2.3.4: 80", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4", nullptr},
        {":80", nullptr},
        {"::1:80", nullptr},
        {"[1.2.3.4]:80", nullptr},
        {"[::1]x:80", nullptr},
        {"localhost:80", nullptr},
        {"[fe80::1%eth0]:80", nullptr},
        {"01.2.3.4:80", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = parseAddrPort(c.in);
        if (c.text) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->toString(), c.text);
        } else {
            EXPECT_FALSE(r.has_value());
        }
    }
    // Pins the exact wording. A bad port is quoted on its own along with the full input, while
    // misplaced brackets get a message of their own.
    EXPECT_EQ(parseAddrPort("[::1]:99999").error().message(), "invalid port \"99999\" parsing \"[::1]:99999\"");
    EXPECT_EQ(parseAddrPort("[1.2.3.4]:80").error().message(),
              "invalid ip:port \"[1.2.3.4]:80\", square brackets can only be used with IPv6 addresses");
}
