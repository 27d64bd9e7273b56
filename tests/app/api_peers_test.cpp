// The control API end to end: a real exit proxy (dante) and the fixture's HTTPS trace
// service, with the guard's probe pointed at it in-process.
#include "app/application.hpp"

#include "support/peers.hpp"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::app;

namespace {

const std::string kToken(64, 'b');
const std::string kHost = "127.0.0.1:5556";

httpResponse post(application& app, const std::string& route, const std::string& body = "{}") {
    httpRequest req(http::verb::post, "/" + kToken + "/" + route, 11);
    req.set(http::field::host, kHost);
    req.set("X-Vantor", kToken);
    req.set(http::field::content_type, "application/json; charset=utf-8");
    req.body() = body;
    httpResponse resp;
    app.ServeHTTP(Scope::background(), req, resp);
    return resp;
}

}  // namespace

TEST(ControlApiPeers, ConfigTestStopThroughARealExit) {
    auto* peers = vantor::testing::requirePeers();
    ASSERT_NE(peers, nullptr);
    auto dante = peers->get("dante");
    auto trace = peers->get("trace");
    ASSERT_TRUE(dante && trace);

    auto g = *gateway::Gateway::New("127.0.0.1:0");
    std::string path = "/cdn-cgi/trace";
    guard::ServiceOptions o;
    o.probe = [&](const ScopePtr& scope) {
        guard::DialFunc dial = [g](const ScopePtr& s, std::string_view n, std::string_view a) {
            return g->ProbeDialContext(s, n, a);
        };
        return guard::traceCheckFixedText(scope, dial, "https://127.0.0.1:" + std::to_string(trace->port) + path,
                                 guard::ProbeTLS{vantor::testing::kTraceServerName, peers->caPem});
    };
    application app(g, std::make_unique<guard::Service>(g, o), kToken, kHost, "/tmp");

    auto profile = [&](const char* country) {
        return R"({"exit":{"type":"socks5","host":"127.0.0.1","port":)" + std::to_string(dante->port) +
               R"(},"expected":{"ip":"203.0.113.7","country":")" + country + R"("},"routing":{"includeShared":true,"protectDNS":true}})";
    };
    ASSERT_EQ(post(app, "api/config", profile("DE")).result_int(), 200u);
    auto r = post(app, "api/test");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    auto answer = nlohmann::json::parse(r.body());
    EXPECT_EQ(answer["egressIP"], "203.0.113.7");
    EXPECT_EQ(answer["country"], "DE");
    EXPECT_EQ(answer["matched"], true);
    EXPECT_TRUE(g->Status().ClientsAllowed);

    // Another country at the exit: 502 with the observed values, access locked.
    path = "/fr";
    r = post(app, "api/test");
    EXPECT_EQ(r.result_int(), 502u);
    answer = nlohmann::json::parse(r.body());
    EXPECT_EQ(answer["check"]["country"], "FR");
    EXPECT_EQ(answer["check"]["matched"], false);
    EXPECT_FALSE(g->Status().ClientsAllowed);

    EXPECT_EQ(post(app, "api/stop").result_int(), 200u);
    EXPECT_FALSE(g->Status().Enabled);
    EXPECT_EQ(app.guard().Status().State, "stopped");
    (void)app.guard().Close();
    (void)g->Close();
}
