// The control API end to end: a real exit proxy (dante) and the fixture's HTTPS trace
// service, with the guard's probe pointed at it in-process.
#include "support/peers_app.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vantor;
using vantor::testing::PeersApp;

namespace {

const std::string kToken(64, 'b');
const std::string kHost = "127.0.0.1:5556";

}  // namespace

TEST(ControlApiPeers, ConfigTestStopThroughARealExit) {
    auto* peers = vantor::testing::requirePeers();
    ASSERT_NE(peers, nullptr);
    PeersApp env(*peers, kToken, kHost);
    auto& g = env.gateway;

    ASSERT_EQ(env.post("api/config", env.profile(R"(,"routing":{"includeShared":true,"protectDNS":true})")).result_int(),
              200u);
    auto r = env.post("api/test", "{}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    auto answer = nlohmann::json::parse(r.body());
    EXPECT_EQ(answer["egressIP"], "203.0.113.7");
    EXPECT_EQ(answer["country"], "DE");
    EXPECT_EQ(answer["matched"], true);
    EXPECT_TRUE(g->Status().ClientsAllowed);

    // Another country at the exit: 502 with the observed values, access locked.
    env.answerFrom(PeersApp::otherCountry);
    r = env.post("api/test", "{}");
    EXPECT_EQ(r.result_int(), 502u);
    answer = nlohmann::json::parse(r.body());
    EXPECT_EQ(answer["check"]["country"], "FR");
    EXPECT_EQ(answer["check"]["matched"], false);
    EXPECT_FALSE(g->Status().ClientsAllowed);

    EXPECT_EQ(env.post("api/stop", "{}").result_int(), 200u);
    EXPECT_FALSE(g->Status().Enabled);
    EXPECT_EQ(env.guardState(), "stopped");
}
