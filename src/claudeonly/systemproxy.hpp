// The user's system proxy setting and the route other traffic keeps under the PAC script.
#pragma once

#include "base/error.hpp"
#include "base/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

struct SystemProxy {
    bool Enabled = false;
    std::string Server;
    std::string Override;  // exception entries separated by ";"
    std::string AutoConfigURL;

    template <class V>
    void fields(V& v) {
        v("enabled", Enabled);
        v("server", Server, json::omitEmpty);
        v("override", Override, json::omitEmpty);
        v("autoConfigURL", AutoConfigURL, json::omitEmpty);
    }
    friend bool operator==(const SystemProxy&, const SystemProxy&) = default;
};

struct Upstream {
    std::string Proxy;                // canonical IP and port of an HTTP proxy; empty for DIRECT
    std::vector<std::string> Bypass;  // exception entries, trimmed, in stored order

    template <class V>
    void fields(V& v) {
        v("proxy", Proxy, json::omitEmpty);
        v("bypass", Bypass, json::omitEmpty);
    }
    friend bool operator==(const Upstream&, const Upstream&) = default;
};

// The current user's Internet Settings. Missing values read as empty or not enabled.
Result<SystemProxy> ReadSystemProxy();
// The same of the account sid, through HKEY_USERS (the elevated step, which may run as
// another account than the user it works for).
Result<SystemProxy> ReadSystemProxyOf(std::string_view sid);

Result<Upstream> UpstreamFromSystem(const SystemProxy& sp);

}  // namespace vantor::claudeonly
