// Status snapshots for feeding the console's render: the backend's own api/status body with
// the transparent-mode connections and the messages replaced, different for every i.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace vantor::studiotest {

inline std::string changedSnapshot(const nlohmann::json& base, int connections, int i) {
    nlohmann::json s = base;
    nlohmann::json conns = nlohmann::json::array();
    for (int k = 0; k < connections; ++k)
        conns.push_back({{"domain", "h" + std::to_string(k) + ".claude.ai"},
                         {"process", k % 2 ? "claude.exe" : "chrome.exe"},
                         {"network", "tcp"},
                         {"chains", {"Vantor Local", "relay-" + std::to_string(i)}},
                         {"managed", (k + i) % 3 == 0},
                         {"classification", "dedicated"}});
    s["desktop"]["connections"] = conns;
    s["desktop"]["checkedAt"] = "2026-01-01T00:00:00Z";
    s["desktop"]["message"] = "pass " + std::to_string(i);
    s["deployment"]["message"] = "step " + std::to_string(i);
    return s.dump();
}

}  // namespace vantor::studiotest
