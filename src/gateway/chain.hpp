// The exit chain: one upstream hop (`Endpoint`) and the chain of exit plus optional relay.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <optional>
#include <string>

namespace vantor::gateway {

struct Endpoint {
    std::string Type;        // "socks5", "http" or "https"
    std::string Host;        // IP literal, never a name, never bracketed
    int Port = 0;
    std::string Username;
    std::string Password;
    std::string ServerName;  // TLS name of an "https" hop

    // host:port, the host bracketed when it is IPv6.
    std::string address() const;

    template <class V>
    void fields(V& v) {
        v("type", Type);
        v("host", Host);
        v("port", Port);
        v("username", Username, json::omitEmpty);
        v("password", Password, json::omitEmpty);
        v("serverName", ServerName, json::omitEmpty);
    }

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct Config {
    Endpoint Exit;
    std::optional<Endpoint> Relay;

    template <class V>
    void fields(V& v) {
        v("exit", Exit);
        v("relay", Relay, json::omitEmpty);
    }

    friend bool operator==(const Config&, const Config&) = default;
};

Result<void> validateEndpoint(const Endpoint& e);
// The exit first, so only its error is reported when both hops are invalid.
Result<void> Validate(const Config& c);
// Validate plus the self-loop rule for a gateway listening on listenerPort.
Result<void> validateForListener(const Config& c, int listenerPort);

}  // namespace vantor::gateway
