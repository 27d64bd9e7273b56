// The target of a transparent deployment and the user's routing choices for it.
#pragma once

#include "base/json.hpp"

#include <string>
#include <vector>

namespace vantor::desktop {

// The port the gateway listens on when none is given.
inline constexpr int defaultGatewayPort = 18789;

// A plain value; every operation works on its own copy. Secret stays in memory only.
struct Options {
    std::string ConfigPath;      // the core's running YAML configuration file
    std::string ControllerURL;   // http://<loopback IP>:<port>; exclusive with PipePath
    std::string Secret;          // the controller's bearer secret
    std::string PipePath;        // the controller's named pipe
    int GatewayPort = 0;         // 0 stands for defaultGatewayPort
    std::string SelfProcessName; // the program's own executable name (localOptions fills it)
    bool Transparent = false;    // sniffer, shared and extra domains, DNS policy
    bool IncludeShared = false;  // only together with Transparent
    bool ProtectDNS = false;     // only together with Transparent
    std::vector<std::string> ExtraDomains;

    template <class V>
    void fields(V& v) {
        v("configPath", ConfigPath);
        v("controllerURL", ControllerURL);
        v("secret", Secret);
        v("pipePath", PipePath);
        v("gatewayPort", GatewayPort);
        v("selfProcessName", SelfProcessName);
        v("transparent", Transparent);
        v("includeShared", IncludeShared);
        v("protectDNS", ProtectDNS);
        v("extraDomains", ExtraDomains, json::omitEmpty);
    }
    friend bool operator==(const Options&, const Options&) = default;
};

}  // namespace vantor::desktop
