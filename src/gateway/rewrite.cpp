#include "gateway/rewrite.hpp"

#include "base/encoding.hpp"
#include "base/ip.hpp"
#include "base/url.hpp"

#include <vector>

namespace vantor::gateway {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<absoluteURL> parseAbsoluteHTTP(std::string_view target) {
    auto parts = url::split(target);
    if (!parts || !equalFoldASCII(parts->scheme, "http")) return std::nullopt;
    auto authority = url::splitAuthority(parts->authority, {.hostRequired = true, .colonsOnlyInBrackets = true});
    if (!authority) return std::nullopt;
    absoluteURL u;
    u.host = std::string(parts->authority);
    u.destination = ip::joinHostPort(authority->host, authority->port.empty() ? "80" : authority->port);
    u.requestURI = url::requestTarget(parts->rest);
    return u;
}

void stripProxyHeaders(http::fields& h) {
    std::vector<std::string> named;
    for (const auto& f : h) {
        if (f.name() != http::field::connection) continue;
        std::string_view value(f.value().data(), f.value().size());
        while (!value.empty()) {
            auto comma = value.find(',');
            std::string_view name = trim(value.substr(0, comma));
            if (!name.empty()) named.emplace_back(name);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    for (const auto& name : named) {
        // The framing is the gateway's to write from what the client sent; it stays readable.
        const auto field = http::string_to_field(name);
        if (field == http::field::transfer_encoding || field == http::field::content_length) continue;
        h.erase(name);
    }
    h.erase(http::field::proxy_authorization);
    h.erase(http::field::proxy_authenticate);
    h.erase("Proxy-Connection");
    h.erase(http::field::connection);
    h.erase(http::field::keep_alive);
}

std::string forwardedHead(const requestParser& parser, std::string_view requestURI,
                          std::string_view host) {
    const auto& request = parser.get();
    std::string out;
    out.reserve(1024);
    out.append(request.method_string().data(), request.method_string().size());
    out += ' ';
    out += requestURI;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\n";
    auto agent = request.find(http::field::user_agent);
    out += "User-Agent: ";
    if (agent == request.end()) {
        out += "Go-http-client/1.1";
    } else {
        out.append(agent->value().data(), agent->value().size());
    }
    out += "\r\nConnection: close\r\n";
    if (parser.chunked()) {
        // The codings the client applied beneath chunked stay the destination's to undo.
        out += "Transfer-Encoding: ";
        bool first = true;
        const auto [from, to] = request.equal_range(http::field::transfer_encoding);
        for (auto field = from; field != to; ++field) {
            if (!first) out += ", ";
            out.append(field->value().data(), field->value().size());
            first = false;
        }
        out += "\r\n";
    } else if (auto length = parser.content_length()) {
        out += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    for (const auto& field : request) {
        switch (field.name()) {
        case http::field::host:
        case http::field::user_agent:
        case http::field::content_length:
        case http::field::transfer_encoding:
        case http::field::trailer:
            continue;
        default:
            break;
        }
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

}  // namespace vantor::gateway
