// What transparent mode reports about itself: the status every operation returns, the
// core's live Claude connections, and the answer of an apply or restore.
#pragma once

#include "base/encoding.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::desktop {

struct Connection {
    std::string Domain;
    std::string Process;
    std::string Network;
    std::vector<std::string> Chains;
    bool Managed = false;  // the chain runs through our proxy entry
    std::string Classification;

    template <class V>
    void fields(V& v) {
        v("domain", Domain);
        v("process", Process);
        v("network", Network);
        v("chains", Chains);
        v("managed", Managed);
        v("classification", Classification, json::omitEmpty);
    }
    friend bool operator==(const Connection&, const Connection&) = default;
};

struct Status {
    bool Active = false;
    bool NeedsRestore = false;
    bool Drift = false;
    bool RequireGatewayLock = false;
    std::string Message;
    std::string ConfigPath;
    std::string ControllerURL;
    std::string PipePath;
    std::string CoreMode;
    bool TUNEnabled = false;
    bool SnifferEnabled = false;
    std::int64_t RulesAdded = 0;
    bool RestartClaude = false;
    Time CheckedAt;
    std::vector<Connection> Connections;
    bool Transparent = false;
    bool IncludeShared = false;
    bool DNSProtected = false;
    std::vector<std::string> Warnings;

    template <class V>
    void fields(V& v) {
        v("active", Active);
        v("needsRestore", NeedsRestore);
        v("drift", Drift);
        v("requireGatewayLock", RequireGatewayLock);
        v("message", Message);
        v("configPath", ConfigPath);
        v("controllerURL", ControllerURL);
        v("pipePath", PipePath);
        v("coreMode", CoreMode);
        v("tunEnabled", TUNEnabled);
        v("snifferEnabled", SnifferEnabled);
        v("rulesAdded", RulesAdded);
        v("restartClaude", RestartClaude);
        v("checkedAt", CheckedAt);
        v("connections", Connections);
        v("transparent", Transparent);
        v("includeShared", IncludeShared);
        v("dnsProtected", DNSProtected);
        v("warnings", Warnings);
    }
    friend bool operator==(const Status&, const Status&) = default;
};

// The answer of an apply or restore. (Named apart from vantor::Result, which every
// fallible function here returns.)
struct ActionResult {
    desktop::Status Status;
    std::string BackupPath;
    std::int64_t RulesAdded = 0;

    template <class V>
    void fields(V& v) {
        v("status", Status);
        v("backupPath", BackupPath, json::omitEmpty);
        v("rulesAdded", RulesAdded);
    }
};

}  // namespace vantor::desktop
