// A plain-HTTP request as it travels on to its destination: the absolute-form target taken
// apart, the headers meant for this proxy taken out, and the head the destination gets.
#pragma once

#include <boost/beast/http.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vantor::gateway {

namespace http = boost::beast::http;
using requestParser = http::request_parser<http::buffer_body>;

// Spaces and tabs off both ends.
std::string_view trim(std::string_view s);

// An absolute-form "http" URL split into the parts forwarding needs.
struct absoluteURL {
    std::string host;         // as written, port included when given
    std::string destination;  // host:port with port 80 added when missing
    std::string requestURI;   // path and query in origin form
};

// Only "http" (any case) with a host and no user information; nothing else.
std::optional<absoluteURL> parseAbsoluteHTTP(std::string_view target);

// Hop-by-hop headers and those a client meant for this proxy do not travel on.
void stripProxyHeaders(http::fields& h);

// The head for the destination: origin-form target, the client's Host and User-Agent,
// "Connection: close", the framing the client used, then the client's other fields.
std::string forwardedHead(const requestParser& parser, std::string_view requestURI, std::string_view host);

}  // namespace vantor::gateway
