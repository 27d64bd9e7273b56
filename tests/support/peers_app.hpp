// The application in process with a real gateway and guard: the exit is the fixture's dante
// and the guard's probe asks the fixture's HTTPS trace service through the gateway, so a
// deployment verifies its exit over the same path a user's would. Attach the peers fixture
// to the test (vantor_peers_fixture).
#pragma once

#include "app/application.hpp"
#include "support/peers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantor::testing {

class PeersApp {
public:
    // What the trace service answers at its default path.
    static constexpr const char* expectedIP = "203.0.113.7";
    static constexpr const char* expectedCountry = "DE";
    // Trace paths: the expected exit, and the same exit seen in another country.
    static constexpr const char* expectedExit = "/cdn-cgi/trace";
    static constexpr const char* otherCountry = "/fr";

    PeersApp(const Peers& peers, std::string token, std::string host, std::string baseDir = "/tmp")
        : token_(std::move(token)), host_(std::move(host)), caPem_(peers.caPem) {
        auto dante = peers.get("dante");
        auto trace = peers.get("trace");
        EXPECT_TRUE(dante && trace) << "the fixture lacks dante or the trace service";
        if (dante) exitPort_ = dante->port;
        if (trace) tracePort_ = trace->port;
        if (auto relay = peers.get("microsocks-auth"); relay && relay->account) relay_ = *relay;
        gateway = *gateway::Gateway::New("127.0.0.1:0");
        guard::ServiceOptions o;
        o.ticks = ticks;
        o.probe = [this, g = gateway](const ScopePtr& scope) -> Result<guard::Observation> {
            std::function<void()> before;
            std::string path;
            {
                std::lock_guard lock(mu_);
                before = beforeProbe_;
                path = path_;
            }
            if (before) before();
            guard::DialFunc dial = [g](const ScopePtr& s, std::string_view n, std::string_view a) {
                return g->ProbeDialContext(s, n, a);
            };
            // The product's probe, so a failed check carries the same cause a user would see.
            return guard::traceCheck(scope, dial, "https://127.0.0.1:" + std::to_string(tracePort_) + path,
                                     guard::ProbeTLS{kTraceServerName, caPem_});
        };
        // As start-up wires it: listeners (the console's tray) hear the guard's changes; a
        // test's hook runs first.
        o.changed = [this](bool) {
            std::function<void()> after;
            {
                std::lock_guard lock(mu_);
                after = afterGuardChange_;
            }
            if (after) after();
            if (app) app->changes().changed();
        };
        app = std::make_unique<app::application>(gateway, std::make_unique<guard::Service>(gateway, o), token_, host_,
                                                 std::move(baseDir));
    }
    ~PeersApp() {
        if (app) (void)app->guard().Close();
        (void)gateway->Close();
        app.reset();
    }
    PeersApp(const PeersApp&) = delete;
    PeersApp& operator=(const PeersApp&) = delete;

    // The trace path the next probes ask for.
    void answerFrom(std::string path) {
        std::lock_guard lock(mu_);
        path_ = std::move(path);
    }
    // Runs before each probe (e.g. to stop a deployment while its exit is verified).
    void beforeProbe(std::function<void()> hook) {
        std::lock_guard lock(mu_);
        beforeProbe_ = std::move(hook);
    }
    // Runs after each change of the guard's state (e.g. to stop a deployment just after its
    // exit was verified), on the thread that changed it.
    void afterGuardChange(std::function<void()> hook) {
        std::lock_guard lock(mu_);
        afterGuardChange_ = std::move(hook);
    }
    // Runs one periodic re-check and waits for its end.
    bool periodicCheck() { return ticks->tickAndWait(std::chrono::seconds(20)); }

    // A connection profile for the fixture's exit expecting what the trace service reports.
    // members: more members of the profile object, each with its leading comma.
    std::string profile(const std::string& members = "") const {
        return R"({"exit":{"type":"socks5","host":"127.0.0.1","port":)" + std::to_string(exitPort_) +
               R"(},"expected":{"ip":")" + expectedIP + R"(","country":")" + expectedCountry + R"("})" + members + "}";
    }
    int exitPort() const { return exitPort_; }
    // A profile member for the fixture's password-checking SOCKS5 proxy as the relay, and
    // its password (what a log or an answer must never show).
    std::string authRelay() const {
        EXPECT_TRUE(relay_.account) << "the fixture lacks microsocks-auth";
        if (!relay_.account) return "";
        return R"(,"relay":{"type":"socks5","host":"127.0.0.1","port":)" + std::to_string(relay_.port) +
               R"(,"username":)" + nlohmann::json(relay_.account->user).dump() + R"(,"password":)" +
               nlohmann::json(relay_.account->password).dump() + "}";
    }
    std::string relayPassword() const { return relay_.account ? relay_.account->password : "no-relay-account"; }
    std::string guardState() { return app->guard().Status().State; }

    app::httpResponse post(const std::string& route, const std::string& body) {
        app::httpRequest req(app::http::verb::post, "/" + token_ + "/" + route, 11);
        req.set(app::http::field::host, host_);
        req.set("X-Vantor", token_);
        req.set(app::http::field::content_type, "application/json");
        req.body() = body;
        app::httpResponse resp;
        app->ServeHTTP(Scope::background(), req, resp);
        return resp;
    }
    app::httpResponse get(const std::string& route) {
        app::httpRequest req(app::http::verb::get, "/" + token_ + "/" + route, 11);
        req.set(app::http::field::host, host_);
        app::httpResponse resp;
        app->ServeHTTP(Scope::background(), req, resp);
        return resp;
    }

    std::shared_ptr<gateway::Gateway> gateway;
    std::shared_ptr<guard::TickSource> ticks = std::make_shared<guard::TickSource>();
    std::unique_ptr<app::application> app;

private:
    const std::string token_, host_, caPem_;
    int exitPort_ = 0, tracePort_ = 0;
    Peer relay_;
    std::mutex mu_;
    std::string path_ = expectedExit;
    std::function<void()> beforeProbe_;
    std::function<void()> afterGuardChange_;
};

}  // namespace vantor::testing
