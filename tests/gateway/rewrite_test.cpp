// The plain-HTTP rewriting on its own: which targets forwarding takes, which headers stay
// behind, and the head the destination gets.
#include "gateway/rewrite.hpp"

#include <gtest/gtest.h>

namespace vantor::gateway {
namespace {

TEST(Rewrite, AbsoluteTargets) {
    struct Case {
        const char* target;
        std::optional<absoluteURL> want;
    };
    const Case cases[] = {
        {"http://example.com/a?b=1", absoluteURL{"example.com", "example.com:80", "/a?b=1"}},
        {"HTTP://Example.com:8080", absoluteURL{"Example.com:8080", "Example.com:8080", "/"}},
        {"http://[::1]/x", absoluteURL{"[::1]", "[::1]:80", "/x"}},
        {"http://[2001:db8::1]:81/", absoluteURL{"[2001:db8::1]:81", "[2001:db8::1]:81", "/"}},
        {"https://example.com/", std::nullopt},
        {"/bare/path", std::nullopt},
        {"http:///nohost", std::nullopt},
        {"http://user:pw@example.com/", std::nullopt},
        {"ftp://example.com/", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto got = parseAbsoluteHTTP(c.target);
        // Fatal, because the lines below dereference both optionals. Once the two agree, an empty
        // got means a refusal that was expected.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->host, c.want->host);
        EXPECT_EQ(got->destination, c.want->destination);
        EXPECT_EQ(got->requestURI, c.want->requestURI);
    }
}

// Parses a head as the HTTP side does and returns what the destination would get.
std::string rewritten(std::string_view head, std::string_view requestURI, std::string_view host) {
    requestParser parser;
    // Without eager parsing, put() stops once the header is complete, so a head that promises a
    // body can be tested without one.
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head.data(), head.size()), ec);
    // need_buffer means that the parser wants more input, not that the head is malformed.
    if (ec && ec != http::error::need_buffer) return "parse error: " + ec.message();
    // Fields are removed from the parser's own message, so this must come before forwardedHead,
    // which builds its text from the same parser.
    stripProxyHeaders(parser.get());
    return forwardedHead(parser, requestURI, host);
}

// Whole heads are compared, so the order of fields counts as well: Host, User-Agent, Connection,
// the framing, then what is left of the client's fields. In the first case the client's "Host:
// other" gives way to a.test from the target, and X-Drop and X-Gone go because Connection names
// them.
TEST(Rewrite, TheDestinationsHead) {
    struct Case {
        const char* what;
        const char* head;
        const char* want;
    };
    const Case cases[] = {
        {"headers for this proxy and those Connection names stay behind",
         "GET http://a.test/ HTTP/1.1\r\nHost: other\r\nProxy-Authorization: Basic eA==\r\nProxy-Connection: keep-alive\r\n"
         "Connection: keep-alive, X-Drop , X-Gone\r\nKeep-Alive: 5\r\nX-Drop: 1\r\nX-Gone: 2\r\nX-Keep: 3\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Go-http-client/1.1\r\nConnection: close\r\nX-Keep: 3\r\n\r\n"},
        {"the client's User-Agent, and its length",
         "POST http://a.test/p HTTP/1.0\r\nUser-Agent: curl/7.88\r\nContent-Length: 3\r\n\r\n",
         "POST /p HTTP/1.1\r\nHost: a.test\r\nUser-Agent: curl/7.88\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"},
        {"chunked framing stays chunked; trailers are not announced",
         "PUT http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\nX-A: 1\r\n\r\n",
         "PUT / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Go-http-client/1.1\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"},
        {"codings beneath chunked travel on (the body stays as the client coded it)",
         "POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Go-http-client/1.1\r\nConnection: close\r\n"
         "Transfer-Encoding: gzip, chunked\r\n\r\n"},
        {"naming the framing in Connection does not lose it",
         "POST http://a.test/ HTTP/1.1\r\nConnection: Transfer-Encoding, Content-Length\r\nTransfer-Encoding: chunked\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Go-http-client/1.1\r\nConnection: close\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"fields of one name keep their order (the parser keeps them together)",
         "GET http://a.test/ HTTP/1.1\r\nCookie: a=1\r\nX-B: 2\r\nCookie: c=3\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: Go-http-client/1.1\r\nConnection: close\r\nCookie: a=1\r\n"
         "Cookie: c=3\r\nX-B: 2\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string_view head(c.head);
        const auto from = head.find(' ') + 1;
        auto url = parseAbsoluteHTTP(head.substr(from, head.find(' ', from) - from));
        ASSERT_TRUE(url);
        EXPECT_EQ(rewritten(c.head, url->requestURI, url->host), c.want);
    }
}

}  // namespace
}  // namespace vantor::gateway
