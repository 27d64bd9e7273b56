// A stand-in for the Mihomo core's REST controller, serving the shapes the real core
// answers with over loopback TCP: GET/PUT/PATCH /configs, GET /rules, GET/PUT /proxies, GET
// and DELETE /connections, bearer authentication. It prints loaded rules the way the core
// does (its own implementation, so it checks the client's normalisation rather than
// repeating it), has switches for the faults a manager must survive, and does what Clash
// Verge Rev does to it: regenerate the running file from a profile and reload it by path,
// and change live settings.
#pragma once

#include "base/net.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantor::testing {

struct fakeConnection {
    std::string id, host, process, processPath, network = "tcp";
    std::vector<std::string> chains;
};

// Where the system's TCP table names no owner (Wine's), the controller client would refuse
// every stand-in core: this answers for a loopback port as Windows would, with this
// process as its listener's owner, until it is released (owned false). FakeCore does it for
// its own port; a test whose core runs in another process of this user, for that port.
void ownListener(int port, bool owned = true);

class FakeCore {
public:
    // plainCore: the older core that writes non-ASCII domain labels as punycode and has
    // no index/extra members per rule.
    explicit FakeCore(std::string secret = "", bool plainCore = false, net::ListenerPtr listener = nullptr);
    ~FakeCore();
    FakeCore(const FakeCore&) = delete;
    FakeCore& operator=(const FakeCore&) = delete;

    std::string url() const;  // http://127.0.0.1:<port> (TCP only)
    int port() const;

    // Loads a configuration as the core's own start would; false when it does not load.
    bool load(const std::string& yaml);
    // What the GUI does on a profile switch or subscription update: writes the running file
    // it generated from the profile and reloads the core from that path.
    bool regenerate(const std::string& path, const std::string& generated);
    // What a tray switch does: PATCH /configs with these settings (e.g. {"mode":"global"}).
    void patchSettings(const nlohmann::json& change);

    // Faults.
    std::atomic<bool> dropAddedRule{false};       // a reload that adds rules loses the first one
    std::atomic<bool> downAfterReload{false};     // after a reload every request is dropped
    std::atomic<bool> down{false};                // every request is dropped
    std::atomic<int> failReloads{0};              // this many next reloads answer 400
    std::atomic<int> reloadDelayMs{0};            // a reload answers only after this long (providers loading)
    std::atomic<bool> failDelete{false};          // DELETE /connections/... answers 500
    std::atomic<int> forceStatus{0};              // every request answers this status (401, 302 …)
    std::atomic<bool> oversized{false};           // GET answers with more than 32 MiB
    std::string vanishGroupAfterReload;           // this selector group is gone after the next reload
    std::function<void()> afterReload;            // runs once a reload succeeded (e.g. rewrite the file)
    std::string marker;                           // placed in every answer body

    // State visible to tests.
    std::string loaded() const;
    nlohmann::json rulesListing() const;
    int reloads() const { return reloads_; }
    int heard() const { return heard_; }  // connections that delivered at least one byte
    std::vector<std::string> deleted() const;
    std::vector<std::string> proxyPuts() const;
    void setConnections(std::vector<fakeConnection> list);
    void select(const std::string& group, const std::string& member);

    // The core's printed form of one rule line, or an error text.
    static std::optional<nlohmann::json> printRule(const std::string& line, bool plainCore, std::string& error);

private:
    struct state;
    void serve();
    std::string handle(const std::string& method, const std::string& target, const std::string& auth,
                       const std::string& body, int& status, bool& drop);
    bool loadLocked(const std::string& yaml, std::string& error);
    bool loadPathLocked(const std::string& path, std::string& error);
    void patchLocked(const nlohmann::json& change);

    std::string secret_;
    bool plain_;
    net::ListenerPtr listener_;
    std::thread thread_;
    mutable std::mutex mu_;
    std::string config_;
    nlohmann::json rules_ = nlohmann::json::array();
    nlohmann::json settings_;
    std::vector<std::string> proxies_;
    std::map<std::string, std::vector<std::string>> groups_;  // selector groups -> members
    std::map<std::string, std::string> selected_;
    std::vector<fakeConnection> connections_;
    std::vector<std::string> deleted_, puts_;
    std::atomic<int> reloads_{0};
    std::atomic<int> heard_{0};
};

}  // namespace vantor::testing
