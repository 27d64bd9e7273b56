#include "app/application.hpp"

#include "../claudeonly/memory_store.hpp"
#include "../support/held_exit.hpp"
#include "base/files.hpp"
#include "base/ip.hpp"
#include "claudeonly/elevated.hpp"
#include "claudeonly/manager.hpp"
#include "desktop/catalog.hpp"
#include "platform/protect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

using namespace vantor;
using namespace vantor::app;

namespace {

// The same token serves as the first path segment and as the X-Vantor header of a POST.
const std::string kToken(64, 'a');
// Compared with the Host header; the tests open no connection to this port.
const std::string kHost = "127.0.0.1:5555";

// Plays the transparent-mode manager: reports a set status and counts inspections.
struct FakeDesktop : desktopManager {
    std::mutex mu;
    desktop::Status status;
    int inspections = 0;

    // Operations these tests do not expect fail, so a route that reaches one cannot pass for a
    // success.
    std::pair<desktop::ActionResult, vantor::Result<void>> Apply(const ScopePtr&, const desktop::Options&) override {
        return {{}, fail("not used")};
    }
    // Counts its calls so that a test can prove transparent mode was left alone; Status below
    // reads the same data without counting.
    std::pair<desktop::Status, vantor::Result<void>> Inspect(const ScopePtr&, const desktop::Options&) override {
        std::lock_guard lock(mu);
        ++inspections;
        return {status, {}};
    }
    std::pair<int, vantor::Result<void>> Reconnect(const ScopePtr&, const desktop::Options&) override {
        return {0, fail("not used")};
    }
    std::pair<desktop::ActionResult, vantor::Result<void>> Restore(const ScopePtr&, const desktop::Options&) override {
        return {{}, fail("not used")};
    }
    desktop::Status Status() override {
        std::lock_guard lock(mu);
        return status;
    }
    // Changes both flags under one lock, so that a reader never sees half of the change.
    void set(bool active, bool needsRestore) {
        std::lock_guard lock(mu);
        status.Active = active;
        status.NeedsRestore = needsRestore;
    }
};

// The order of the members matters: app is declared last and so destroyed first, while the mutex
// and the observation that its guard's probe refers to still exist.
struct Api {
    std::shared_ptr<gateway::Gateway> g = *gateway::Gateway::New("127.0.0.1:0");
    test::HeldExit exit;
    std::mutex mu;
    guard::Observation seen{"203.0.113.7", "DE", "FRA"};
    std::unique_ptr<application> app;

    Api() {
        exit.release();
        guard::ServiceOptions o;
        // Replaces the real lookup, so the observed address and country are whatever the test put
        // in seen. The lock covers a test that changes seen between probes.
        o.probe = [this](const ScopePtr&) -> Result<guard::Observation> {
            std::lock_guard lock(mu);
            return seen;
        };
        // The guard service is moved into the application, so tests reach it through app->guard().
        app = std::make_unique<application>(g, std::make_unique<guard::Service>(g, o), kToken, kHost, "/tmp");
    }

    // Builds a request that passes admission: the token in the path, the right host and, for a
    // POST, the token header and JSON type. A GET carries neither of those two.
    httpResponse call(http::verb method, const std::string& route, const std::string& body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        httpRequest req(method, "/" + kToken + "/" + route, 11);
        req.set(http::field::host, kHost);
        if (method == http::verb::post) {
            req.set("X-Vantor", kToken);
            req.set(http::field::content_type, "application/json");
        }
        // Applied last because set replaces a field of the same name, which lets a caller override
        // the defaults above.
        for (auto& [k, v] : headers) req.set(k, v);
        req.body() = body;
        httpResponse resp;
        app->ServeHTTP(Scope::background(), req, resp);
        return resp;
    }
    httpResponse post(const std::string& route, const std::string& body = "{}") { return call(http::verb::post, route, body); }

    // The expected address has a leading space and the country is in lower case, so loading this
    // profile also exercises normalisation. The port is that of the fixture's exit; exitHost lets
    // a test supply a host that must be refused.
    std::string profileJSON(const std::string& exitHost = "127.0.0.1") {
        return R"({"exit":{"type":"socks5","host":")" + exitHost + R"(","port":)" + std::to_string(exit.endpoint().Port) +
               R"(},"expected":{"ip":" 203.0.113.7","country":"de"}})";
    }
    std::string guardState() { return app->guard().Status().State; }
};

}  // namespace

// Each case departs from an acceptable request in one point, so its status and body show which
// check refused it. Refusals of the host and the path are plain text; those of the token, origin
// and content type are JSON.
TEST(ControlApi, Admission) {
    Api api;
    struct Case {
        const char* what;
        http::verb method;
        const char* target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        const char* body;
    };
    // These strings are named because the cases keep bare pointers from c_str(); temporaries would
    // be gone before the loop reads them.
    const std::string status = "/" + kToken + "/api/status";
    const std::string stop = "/" + kToken + "/api/stop";
    const std::string statusX = status + "x";
    const std::string upper = "/" + kToken + "/API/status";
    const std::string shortPath = "/" + kToken.substr(0, kToken.size() - 1) + "/api/status";
    const std::string longPath = "/" + kToken + "0/api/status";
    const std::string prefix = kToken.substr(0, 8), truncated = kToken.substr(0, kToken.size() - 1);
    const std::string longer = kToken + "0";
    // Same length, one byte off at either end: a comparison that skips a byte lets them in.
    const std::string lastByte = kToken.substr(0, kToken.size() - 1) + "b", firstByte = "b" + kToken.substr(1);
    const std::string lastBytePath = "/" + lastByte + "/api/status";
    const char* badToken = "{\"error\":\"控制令牌不匹配。\"}\n";
    Case cases[] = {
        {"POST to another port", http::verb::post, stop.c_str(), {{"Host", "127.0.0.1:5556"}}, 403, "Invalid host\n"},
        {"POST by name", http::verb::post, stop.c_str(), {{"Host", "localhost:5555"}}, 403, "Invalid host\n"},
        {"POST with an empty host", http::verb::post, stop.c_str(), {{"Host", ""}}, 403, "Invalid host\n"},
        {"POST with our host as a prefix", http::verb::post, stop.c_str(), {{"Host", kHost + "0"}}, 403, "Invalid host\n"},
        {"POST with our host cut short", http::verb::post, stop.c_str(), {{"Host", "127.0.0.1:555"}}, 403,
         "Invalid host\n"},
        {"token path cut short", http::verb::get, shortPath.c_str(), {}, 404, "404 page not found\n"},
        {"token path too long", http::verb::get, longPath.c_str(), {}, 404, "404 page not found\n"},
        {"header token a prefix", http::verb::post, stop.c_str(), {{"X-Vantor", prefix}}, 403, badToken},
        {"header token truncated", http::verb::post, stop.c_str(), {{"X-Vantor", truncated}}, 403, badToken},
        {"header token longer", http::verb::post, stop.c_str(), {{"X-Vantor", longer}}, 403, badToken},
        {"header token empty", http::verb::post, stop.c_str(), {{"X-Vantor", ""}}, 403, badToken},
        {"header token off in its last byte", http::verb::post, stop.c_str(), {{"X-Vantor", lastByte}}, 403, badToken},
        {"header token off in its first byte", http::verb::post, stop.c_str(), {{"X-Vantor", firstByte}}, 403, badToken},
        {"token path off in its last byte", http::verb::get, lastBytePath.c_str(), {}, 404, "404 page not found\n"},
        {"host as a name", http::verb::get, status.c_str(), {{"Host", "localhost:5555"}}, 403, "Invalid host\n"},
        {"wrong token path", http::verb::get, "/bbbb/api/status", {}, 404, "404 page not found\n"},
        {"unknown route", http::verb::get, statusX.c_str(), {}, 404, "404 page not found\n"},
        {"route is case-sensitive", http::verb::get, upper.c_str(), {}, 404, "404 page not found\n"},
        {"other method", http::verb::put, status.c_str(), {}, 404, "404 page not found\n"},
        {"wrong control token", http::verb::post, stop.c_str(), {{"X-Vantor", "nope"}}, 403,
         "{\"error\":\"控制令牌不匹配。\"}\n"},
        {"foreign origin", http::verb::post, stop.c_str(), {{"Origin", "https://evil.example"}}, 403,
         "{\"error\":\"不允许外部网页操作。\"}\n"},
        {"plain text even on stop", http::verb::post, stop.c_str(), {{"Content-Type", "text/plain"}}, 415,
         "{\"error\":\"需要 JSON 请求。\"}\n"},
    };
    for (auto& c : cases) {
        // The token and JSON type are set even for GET, so that a case fails for the point it
        // names and not for a missing header.
        httpRequest req(c.method, c.target, 11);
        req.set(http::field::host, kHost);
        req.set("X-Vantor", kToken);
        req.set(http::field::content_type, "application/json");
        // Runs after the defaults so that a case's value replaces them; an empty value tests an
        // empty field, not an absent one.
        for (auto& [k, v] : c.headers) req.set(k, v);
        httpResponse resp;
        api.app->ServeHTTP(Scope::background(), req, resp);
        EXPECT_EQ(resp.result_int(), c.status) << c.what;
        EXPECT_EQ(resp.body(), c.body) << c.what;
        // Checked inside the table of refusals, so the caching and framing headers must be on
        // error answers as well.
        EXPECT_EQ(resp["Cache-Control"], "no-store") << c.what;
        EXPECT_EQ(resp["X-Frame-Options"], "DENY") << c.what;
    }
    // Passing cases: no Origin; our own origin; a charset after the JSON type.
    EXPECT_EQ(api.call(http::verb::post, "api/stop", "", {{"Origin", "http://" + kHost}}).result_int(), 200u);
    // The type check has to accept parameters after the media type. Both stops also succeed with
    // an empty body and with no profile loaded.
    EXPECT_EQ(api.call(http::verb::post, "api/stop", "", {{"Content-Type", "application/json; charset=utf-8"}}).result_int(),
              200u);
    // Sent without X-Vantor, so a read is admitted on the path token and the host.
    auto st = api.call(http::verb::get, "api/status");
    EXPECT_EQ(st.result_int(), 200u);
    EXPECT_EQ(st["Content-Type"], "application/json; charset=utf-8");
}

// A body that cannot be decoded exactly is refused with one fixed message, and the refusal also
// stops the guard.
TEST(ControlApi, ConfigIsDecodedStrictly) {
    Api api;
    const std::string good = api.profileJSON();
    const std::string formatError = "{\"error\":\"配置格式错误，请检查地址、端口和字段。\"}\n";
    // A body of exactly 64 KiB is read; one byte more is not.
    std::string atLimit = good;
    // Pads with spaces before the closing brace: the JSON stays valid and comes to exactly 65536
    // bytes, so nothing but the size can decide the outcome.
    atLimit.insert(atLimit.size() - 1, std::string(65536 - atLimit.size(), ' '));
    EXPECT_EQ(api.post("api/config", atLimit).result_int(), 200u);
    std::string big = atLimit;
    // 65537 bytes, still valid JSON.
    big.insert(big.size() - 1, " ");
    // In order: an unknown field, a port given as a string, two documents in one body, and the
    // body one byte too long.
    for (const std::string& body : {good.substr(0, good.size() - 1) + R"(,"extra":1})",
                                    std::string(R"({"exit":{"type":"socks5","host":"1.2.3.4","port":"1080"},"expected":{"ip":"1.1.1.1","country":"US"}})"),
                                    good + good, big}) {
        // Loads a good profile before each bad one, so that the refusal has something to stop;
        // otherwise the previous round would already have left the guard stopped.
        ASSERT_EQ(api.post("api/config", good).result_int(), 200u);
        auto r = api.post("api/config", body);
        EXPECT_EQ(r.result_int(), 400u) << body.substr(0, 80);
        EXPECT_EQ(r.body(), formatError) << body.substr(0, 80);
        // A refused body does not leave the earlier profile running.
        EXPECT_EQ(api.guardState(), "stopped") << body.substr(0, 80);
    }
    // Trailing white space is fine.
    EXPECT_EQ(api.post("api/config", good + " \n").result_int(), 200u);
}

// Follows one fixture through the whole cycle, each step relying on the state left by the one
// before: nothing loaded, a refused profile, a loaded one, a match, a mismatch, a stop.
TEST(ControlApi, ConfigTestStop) {
    Api api;
    auto r = api.post("api/test");
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(r.body(), "{\"error\":\"请先载入连接配置。\"}\n");

    // The profile is well formed here but breaks a rule about its content, so the answer carries
    // the specific reason instead of the general format message.
    r = api.post("api/config", api.profileJSON("proxy.example"));
    EXPECT_EQ(r.result_int(), 400u);
    EXPECT_EQ(r.body(), "{\"error\":\"配置未接受：exit: proxy server must be an IP address, not a domain name\"}\n");

    r = api.post("api/config", api.profileJSON());
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    // Loading a profile does not admit clients; that takes a test that matches.
    EXPECT_FALSE(api.g->Status().ClientsAllowed);

    r = api.post("api/test");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    auto answer = nlohmann::json::parse(r.body());
    EXPECT_EQ(answer["egressIP"], "203.0.113.7");
    EXPECT_EQ(answer["country"], "DE");
    EXPECT_EQ(answer["colo"], "FRA");
    EXPECT_EQ(answer["matched"], true);
    // Checked on the raw text because parsing would lose the order in which the keys were written.
    EXPECT_TRUE(r.body().starts_with("{\"checkedAt\":")) << r.body();  // keys in byte order
    EXPECT_TRUE(api.g->Status().ClientsAllowed);
    auto status = nlohmann::json::parse(api.call(http::verb::get, "api/status").body());
    EXPECT_EQ(status["message"], "实际出口IP和国家符合预期，已放行接入网关的连接。");
    EXPECT_EQ(status["guard"]["state"], "ready");
    EXPECT_EQ(status["guard"]["expected"]["ip"], "203.0.113.7");  // canonical, trimmed

    {
        // The block releases the lock before the next request. The probe takes the same mutex, so
        // holding it across api/test would block forever.
        std::lock_guard lock(api.mu);
        api.seen.Country = "FR";
    }
    r = api.post("api/test");
    // The address still matches and the country alone differs, which is enough for a refusal: both
    // must agree.
    EXPECT_EQ(r.result_int(), 502u);
    answer = nlohmann::json::parse(r.body());
    // On failure the observation sits under "check", whereas on success its fields are at the top
    // level.
    EXPECT_EQ(answer["check"]["matched"], false);
    EXPECT_EQ(answer["check"]["country"], "FR");
    EXPECT_FALSE(api.g->Status().ClientsAllowed);

    r = api.post("api/stop");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(api.guardState(), "stopped");
    EXPECT_FALSE(api.g->Status().Enabled);
    // The password is acceptable, so the refusal shows that a stop also leaves no profile to
    // export.
    EXPECT_EQ(api.post("api/profile/export", R"({"password":"long enough password"})").body(),
              "{\"error\":\"请先载入连接配置。\"}\n");
}

// The guard is brought to a successful test first, so that "stopped" at the end is a real change
// made by the quit.
TEST(ControlApi, QuitStopsTheGuardAndEndsTheProgram) {
    Api api;
    ASSERT_EQ(api.post("api/config", api.profileJSON()).result_int(), 200u);
    ASSERT_EQ(api.post("api/test").result_int(), 200u);
    auto r = api.post("api/quit");
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "{\"message\":\"程序正在退出。\"}\n");
    // Quitting raises a flag on the application and still answers the request; the process itself
    // goes on, as the checks here show.
    EXPECT_TRUE(api.app->isDone());
    EXPECT_EQ(api.guardState(), "stopped");
}

// Exports one profile, loads a different one and imports the first again, to show that the file's
// values win over the current ones.
TEST(ControlApi, ProfileExportAndImport) {
    Api api;
    ASSERT_EQ(api.post("api/config", api.profileJSON()).result_int(), 200u);
    EXPECT_EQ(api.post("api/profile/export", R"({"password":"short"})").body(),
              "{\"error\":\"导出密码需至少12个字符，且不超过1024字节。\"}\n");
    // A wrong field name is reported as bad parameters, not as a password that is too short.
    EXPECT_EQ(api.post("api/profile/export", R"({"pass":"x"})").body(), "{\"error\":\"导出参数不正确。\"}\n");
    auto exported = api.post("api/profile/export", R"({"password":"long enough password"})");
    ASSERT_EQ(exported.result_int(), 200u);
    std::string envelope = exported.body();
    envelope.pop_back();  // the line feed

    // The envelope is itself JSON and goes in as a value, not as a quoted string. The wrong
    // password has 15 characters, above the export minimum of 12, so the expected answer concerns
    // decryption and not length.
    auto r = api.post("api/profile/import", R"({"password":"wrong password!","envelope":)" + envelope + "}");
    EXPECT_EQ(r.body(), "{\"error\":\"配置包无法解密：密码错误，或文件已损坏、不受支持。\"}\n");
    // A profile was loaded before this import, so a failed import stops the guard and does not
    // fall back to it.
    EXPECT_EQ(api.guardState(), "stopped");

    // Another profile in force: the answer must echo the file's values, not the current ones.
    std::string other = api.profileJSON();
    // 36 is the length of the searched fragment, which must match the text of profileJSON, leading
    // space included. If it did not, find would return npos and replace would throw.
    other.replace(other.find(R"({"ip":" 203.0.113.7","country":"de"})"), 36, R"({"ip":"198.51.100.9","country":"us"})");
    // Gives the current profile a routing section that the exported one lacks, so that the null
    // routing expected below can come only from the file.
    other.insert(other.size() - 1, R"(,"routing":{"includeShared":true,"protectDNS":true})");
    ASSERT_EQ(api.post("api/config", other).result_int(), 200u) << other;
    // Makes sure the other profile is in force, since otherwise the import check would prove
    // nothing.
    ASSERT_EQ(api.app->guard().Status().Expected, (guard::Expected{"198.51.100.9", "US"}));

    r = api.post("api/profile/import", R"({"password":"long enough password","envelope":)" + envelope + "}");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(r.body(),
              "{\"expected\":{\"ip\":\"203.0.113.7\",\"country\":\"DE\"},\"message\":\"已导入并锁定，尚未放行。请点击一键部署。\","
              "\"routing\":null}\n");
    // An import loads the profile but admits nobody: the state is "locked", not "ready".
    EXPECT_EQ(api.guardState(), "locked");
    EXPECT_TRUE(api.app->guard().Status().Configured);
    EXPECT_EQ(api.app->guard().Status().Expected, (guard::Expected{"203.0.113.7", "DE"}));
}

TEST(ControlApi, Environment) {
    Api api;
    auto r = api.call(http::verb::get, "api/environment");
    ASSERT_EQ(r.result_int(), 200u);
    EXPECT_TRUE(r.body().starts_with("{\"instructions\":[")) << r.body();  // keys in byte order
    auto env = nlohmann::ordered_json::parse(r.body());
    EXPECT_EQ(env["platform"], VANTOR_EXPECTED_PLATFORM);
    EXPECT_EQ(env["runtimeRequired"], false);
    ASSERT_TRUE(env["instructions"].is_array());
    EXPECT_TRUE(env["instructions"][0].get<std::string>().starts_with("安装并启动一个 Mihomo 客户端"));
    for (const auto& step : env["instructions"]) EXPECT_FALSE(step.get<std::string>().empty());
    std::vector<std::string> ids;
    for (const auto& row : env["requirements"]) {
        const std::string id = row["id"];
        ids.push_back(id);
        EXPECT_EQ(row.begin().key(), "id");
        EXPECT_TRUE(row["url"].get<std::string>().starts_with("https://")) << id;
        // Only the two required rows have a help page; the others are never detected.
        EXPECT_EQ(row.contains("helpURL"), row["required"].get<bool>()) << id;
        if (!row["required"].get<bool>()) {
            EXPECT_EQ(row["detected"], false) << id;
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"clash", "browser", "claude", "mihomo", "webview2"}));
    EXPECT_TRUE(env["suggestions"].contains("pipePaths"));
    EXPECT_EQ(api.call(http::verb::get, "api/desktop/discover").result_int(), 200u);
}

TEST(ControlApi, CatalogDeploymentAndReport) {
    Api api;
    auto catalog = nlohmann::ordered_json::parse(api.call(http::verb::get, "api/catalog").body());
    ASSERT_EQ(catalog.size(), desktop::catalogRows().size());
    EXPECT_EQ(catalog[0].dump(),
              R"({"name":"claude.ai","suffix":true,"shared":false,"purpose":"Claude"})");
    auto google = std::find_if(catalog.begin(), catalog.end(),
                               [](const auto& row) { return row["name"] == "accounts.google.com"; });
    ASSERT_NE(google, catalog.end());
    EXPECT_EQ((*google)["shared"], true);

    const std::string zeroState = R"({"state":"","step":"","message":"","updatedAt":"0001-01-01T00:00:00Z","reconnected":0})";
    EXPECT_EQ(api.call(http::verb::get, "api/deployment").body(), zeroState + "\n");
    api.app->progress("running", "preflight", "正在检查本机环境");
    auto state = nlohmann::ordered_json::parse(api.call(http::verb::get, "api/deployment").body());
    EXPECT_EQ(state["step"], "preflight");
    EXPECT_NE(state["updatedAt"], "0001-01-01T00:00:00Z");

    auto status = nlohmann::ordered_json::parse(api.call(http::verb::get, "api/status").body());
    EXPECT_EQ(status["deployment"], state);
    // The whole transparent-mode status, zero until a manager exists.
    EXPECT_EQ(status["desktop"], json::toValue(desktop::Status{}));

    auto r = api.call(http::verb::get, "api/report");
    ASSERT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r["Content-Disposition"], "attachment; filename=Vantor-report.json");
    auto report = nlohmann::ordered_json::parse(r.body());
    std::vector<std::string> keys, desktopKeys;
    for (auto& [k, v] : report.items()) keys.push_back(k);
    for (auto& [k, v] : report["desktop"].items()) desktopKeys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(desktopKeys, (std::vector<std::string>{"active", "checkedAt", "coreMode", "drift", "needsRestore",
                                                     "rulesAdded", "tunEnabled"}));
    ASSERT_TRUE(report["limitations"].is_array());
    EXPECT_NE(std::find(report["limitations"].begin(), report["limitations"].end(), "出口 IP 检查不证明账号或地区使用资格"),
              report["limitations"].end());
    // The build's version and platform: the exe reports Windows, the native build Linux.
    EXPECT_EQ(report["version"], "3.0.0");
    EXPECT_EQ(report["platform"], VANTOR_EXPECTED_PLATFORM);
}

// Takes the manager's two flags through their combinations. Opening needs an active deployment,
// while quitting is held back as long as either flag is set.
TEST(ControlApi, TransparentModeHoldsQuitTestAndOpen) {
    Api api;
    auto desktop = std::make_shared<FakeDesktop>();
    api.app->setDesktopManager(desktop);
    std::vector<std::string> opened;
    bool openerWorks = true;
    // Captures by reference, so flipping openerWorks later changes the result without installing a
    // new opener. The opener records the address and starts no browser.
    api.app->setOpener([&](const std::string& address) -> vantor::Result<void> {
        if (!openerWorks) return fail("no shell");
        opened.push_back(address);
        return {};
    });

    // Not deployed: nothing to open.
    EXPECT_EQ(api.post("api/open").body(), "{\"error\":\"请先完成部署并验证出口。\"}\n");
    ASSERT_EQ(api.post("api/config", api.profileJSON()).result_int(), 200u);
    ASSERT_EQ(api.post("api/test").result_int(), 200u);
    // Both flags are still false here, so api/test can do without an inspection.
    EXPECT_EQ(desktop->inspections, 0);  // transparent mode not involved
    // A verified exit is not enough by itself: opening is refused until transparent mode is
    // active.
    EXPECT_EQ(api.post("api/open").result_int(), 409u);

    desktop->set(true, true);
    auto r = api.post("api/open");
    EXPECT_EQ(r.result_int(), 200u) << r.body();
    // The request supplies no address; it comes from the application.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://claude.ai/"}));
    openerWorks = false;
    EXPECT_EQ(api.post("api/open").body(), "{\"error\":\"无法打开默认浏览器，请在原浏览器访问claude.ai。\"}\n");

    // A deployment whose options this run never saw: the test refuses and locks.
    r = api.post("api/test");
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(r.body(), "{\"error\":\"桌面规则已变化或未完成恢复。通道保持锁定，请检查桌面接入。\"}\n");
    // The earlier successful test does not survive the refusal, and the guard goes from ready to
    // stopped.
    EXPECT_EQ(api.guardState(), "stopped");

    r = api.post("api/quit");
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(r.body(),
              "{\"error\":\"桌面接入尚未恢复。请先点击恢复，再退出；直接关闭程序会保留接入规则和恢复备份。\"}\n");
    EXPECT_FALSE(api.app->isDone());
    // Active is false now, so the refusal below rests on NeedsRestore alone.
    desktop->set(false, true);  // rolled back but the journal is still there
    EXPECT_EQ(api.post("api/quit").result_int(), 409u);
    desktop->set(false, false);
    EXPECT_EQ(api.post("api/quit").result_int(), 200u);
    EXPECT_TRUE(api.app->isDone());
}

TEST(ControlApi, RoutesMatchMethodAndNeedTheirManager) {
    Api api;
    const std::string noDesktop = "{\"error\":\"桌面接入功能不可用。\"}\n";
    const std::string noClaudeOnly = json::encode(json::Value{{"error", std::string(claudeonly::windowsOnly)}}) + "\n";
    struct Case {
        http::verb method;
        const char* route;
        unsigned status;
        std::string body;
        bool stopsGuard;  // the guard is stopped even though the route cannot run
    };
    const Case cases[] = {
        {http::verb::post, "api/deploy", 409, noDesktop, false},
        {http::verb::post, "api/traffic", 409, noDesktop, false},
        {http::verb::post, "api/desktop/restore", 409, noDesktop, true},
        {http::verb::post, "api/claudeonly/deploy", 409, noClaudeOnly, false},
        {http::verb::post, "api/claudeonly/restore", 409, noClaudeOnly, true},
        {http::verb::post, "api/claudeonly/update", 409, noClaudeOnly, false},
        {http::verb::post, "api/claudeonly/other", 404, "404 page not found\n", false},
        {http::verb::get, "api/stop", 404, "404 page not found\n", false},
        {http::verb::post, "api/status", 404, "404 page not found\n", false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(api.post("api/config", api.profileJSON()).result_int(), 200u) << c.route;
        ASSERT_EQ(api.post("api/test").result_int(), 200u) << c.route;
        auto r = api.call(c.method, c.route, "{}");
        EXPECT_EQ(r.result_int(), c.status) << c.route;
        EXPECT_EQ(r.body(), c.body) << c.route;
        EXPECT_EQ(api.guardState(), c.stopsGuard ? "stopped" : "ready") << c.route;
    }
}

// Checks which options the application fills in itself and which it passes through from the
// caller.
TEST(ControlApi, LocalOptionsNameTheGatewayAndThisProgram) {
    Api api;
    desktop::Options given;
    // The port and process name are deliberately wrong, so the checks show that they are replaced
    // and not just filled in when empty.
    given.GatewayPort = 1;
    given.SelfProcessName = "other.exe";
    given.ConfigPath = "x.yaml";
    auto local = api.app->localOptions(given);
    EXPECT_EQ(local.GatewayPort, ip::parseAddrPort(api.g->Addr())->port);
    // The gateway was created with port 0, so a nonzero value proves that the bound port is used
    // and not the requested one.
    EXPECT_NE(local.GatewayPort, 0);
    // Compares the start of the name, because an executable may carry a suffix such as .exe.
    EXPECT_TRUE(local.SelfProcessName.starts_with("app_api_test")) << local.SelfProcessName;
    EXPECT_EQ(local.ConfigPath, "x.yaml");
}

// The monitor's pass sees a changed system proxy on a policy key that only an elevated step
// may write: it marks the mode instead of asking; the user's update asks.
TEST(ControlApi, ChangedSystemProxyIsTheUsersToUpdate) {
    Api api;
    const auto dir = std::filesystem::temp_directory_path() / ("vantor-api-" + std::to_string(std::random_device{}()));
    auto user = std::make_shared<claudeonly::MemoryStore>();
    user->denyWrites = true;
    int prompts = 0;
    bool decline = false;
    claudeonly::SystemProxy system;
    auto store = std::make_shared<claudeonly::ElevatedStore>(
        user, "S-1-5-21-1-2-3-1001",
        [&](const claudeonly::policyRequest& request) -> Result<void> {
            ++prompts;
            if (decline) return fail("declined", ErrorKind::canceled);
            user->denyWrites = false;
            claudeonly::UsersView users(*user, request.SID);
            auto r = claudeonly::performPolicyRequest(json::encode(request), "S-1-5-21-1-2-3-1001", users,
                                                      [&](std::string_view) { return Result<claudeonly::SystemProxy>(system); });
            user->denyWrites = true;
            return r;
        },
        [] {});
    auto manager = std::make_shared<claudeonly::Manager>(dir / "private", store, claudeonly::defaultBrowsers(),
                                                         dir / "settings.json",
                                                         [&] { return Result<claudeonly::SystemProxy>(system); });
    api.app->setClaudeOnlyManager(manager);
    ASSERT_TRUE(manager->Apply(api.g->Addr(), {true, false, false, {}}).second);
    ASSERT_EQ(prompts, 1);

    auto needsUpdate = [&] {
        auto st = nlohmann::json::parse(api.call(http::verb::get, "api/status").body());
        return st["claudeOnly"]["needsUpdate"].get<bool>();
    };
    EXPECT_FALSE(needsUpdate());
    system = {true, "127.0.0.1:7890", "", ""};
    api.app->monitorPass();
    api.app->monitorPass();
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(needsUpdate());

    decline = true;
    auto r = api.post("api/claudeonly/update");
    EXPECT_EQ(r.result_int(), 409u);
    EXPECT_EQ(nlohmann::json::parse(r.body())["error"], std::string(claudeonly::consentDeclined));
    EXPECT_EQ(prompts, 2);
    api.app->monitorPass();
    EXPECT_EQ(prompts, 2);
    EXPECT_TRUE(needsUpdate());

    decline = false;
    r = api.post("api/claudeonly/update");
    ASSERT_EQ(r.result_int(), 200u) << r.body();
    EXPECT_EQ(prompts, 3);
    auto b = nlohmann::json::parse(r.body());
    EXPECT_EQ(b["claudeOnly"]["upstream"], "127.0.0.1:7890");
    EXPECT_FALSE(b["claudeOnly"]["needsUpdate"].get<bool>());
    EXPECT_FALSE(needsUpdate());

    EXPECT_TRUE(manager->Restore());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

namespace {

// The remembered profile's folder, as start-up names it but private to the test.
struct rememberedFolder {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vantor-remembered-" + std::to_string(std::random_device{}()));
    std::filesystem::path file() const { return dir / "profile.sealed"; }
    ~rememberedFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The application's store on this folder, read as at start.
    void attach(Api& api) const {
        api.app->setRemembered(std::make_shared<rememberedProfile>(dir));
        api.app->restoreRemembered();
    }
    bool stored() const { return std::filesystem::exists(file()); }
    std::string bytes() const {
        auto b = files::readFile(file());
        return b ? *b : "";
    }
    void write(const std::string& data) const {
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(files::writeFileAtomic(file(), data));
    }
};

nlohmann::json parsed(const httpResponse& r) { return nlohmann::json::parse(r.body()); }

// Secrets of both hops, which only the sealed file may hold.
const char* const kExitSecret = "exit-secret-1f";
const char* const kRelaySecret = "relay-secret-2e";

std::string rememberedProfileJSON(int exitPort) {
    return R"({"exit":{"type":"socks5","host":"127.0.0.1","port":)" + std::to_string(exitPort) +
           R"(,"username":"exit-user","password":")" + kExitSecret +
           R"("},"relay":{"type":"http","host":"127.0.0.2","port":8080,"username":"relay-user","password":")" + kRelaySecret +
           R"("},"expected":{"ip":"203.0.113.7","country":"DE"},"routing":{"includeShared":true,"protectDNS":false,"extraDomains":["example.com"]}})";
}

}  // namespace

// Store, restart, forget: only a verified profile is kept, a fresh backend on the same folder
// has it back locked, and turning the option off or forgetting deletes the file.
// A profile that cannot be kept (its folder's place is taken by a file) is told with the
// check's outcome; the check itself stands.
TEST(RememberedProfile, AProfileThatCannotBeKeptIsToldWithTheCheck) {
    rememberedFolder folder;
    std::ofstream(folder.dir, std::ios::binary) << "not a folder";
    Api api;
    folder.attach(api);
    ASSERT_EQ(api.post("api/config", rememberedProfileJSON(api.exit.endpoint().Port)).result_int(), 200u);
    ASSERT_EQ(api.post("api/profile/remember", R"({"enabled":true})").result_int(), 200u);
    ASSERT_EQ(api.post("api/test").result_int(), 200u);
    const auto status = nlohmann::json::parse(api.call(http::verb::get, "api/status").body());
    const std::string message = status["message"];
    EXPECT_TRUE(message.starts_with("实际出口IP和国家符合预期，已放行接入网关的连接。此配置未能保存到本机（")) << message;
    EXPECT_TRUE(api.app->guard().Status().ClientsAllowed);
}

TEST(RememberedProfile, KeptAfterAVerifiedCheckAndBackLockedAfterARestart) {
    // Which form ran: DPAPI for the user on Windows (Wine included); elsewhere an owner-only
    // file marked unencrypted.
    const char* form = platform::sealingEncrypts() ? "dpapi" : "unencrypted";
    RecordProperty("sealing", form);
    std::printf("remembered profile sealed as: %s\n", form);
    rememberedFolder folder;
    connectionProfile expected;
    {
        Api api;
        folder.attach(api);
        EXPECT_EQ(api.call(http::verb::get, "api/profile/remembered").body(), "{\"enabled\":false,\"stored\":false}\n");
        const std::string profile = rememberedProfileJSON(api.exit.endpoint().Port);
        ASSERT_TRUE(json::decodeLenient(profile, expected));
        ASSERT_EQ(api.post("api/config", profile).result_int(), 200u);
        auto on = api.post("api/profile/remember", R"({"enabled":true})");
        ASSERT_EQ(on.result_int(), 200u) << on.body();
        EXPECT_EQ(parsed(on)["message"], "已开启记住配置；出口核验通过后保存，仅本机本用户可解密。");
        EXPECT_FALSE(folder.stored());
        EXPECT_EQ(api.post("api/profile/remember", R"({"enabled":"yes"})").result_int(), 400u);
        // The answer to a loaded profile no longer says the credentials stay in memory only.
        auto loaded = api.post("api/config", profile);
        ASSERT_EQ(loaded.result_int(), 200u);
        EXPECT_EQ(parsed(loaded)["message"],
                  "配置已载入；请检查出口解锁。已选择记住此配置：出口核验通过后，它会加密保存在本机，仅当前用户可解密。");

        {
            std::lock_guard lock(api.mu);
            api.seen.Country = "FR";
        }
        EXPECT_EQ(api.post("api/test").result_int(), 502u);
        EXPECT_FALSE(folder.stored()) << "a failed check keeps nothing";
        {
            std::lock_guard lock(api.mu);
            api.seen.Country = "DE";
        }
        ASSERT_EQ(api.post("api/test").result_int(), 200u);
        ASSERT_TRUE(folder.stored());
        const std::string sealed = folder.bytes();
        EXPECT_TRUE(sealed.starts_with(std::string("vantor-sealed 1 ") + form + " ")) << sealed.substr(0, 40);
        if (platform::sealingEncrypts()) {
            for (const char* secret : {kExitSecret, kRelaySecret, "203.0.113.7"})
                EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
        } else {
            using std::filesystem::perms;
            EXPECT_EQ(std::filesystem::status(folder.file()).permissions() & perms::all, perms::owner_read | perms::owner_write);
            EXPECT_EQ(std::filesystem::status(folder.dir).permissions() & perms::all, perms::owner_all);
        }
    }
    {
        Api restarted;
        folder.attach(restarted);
        const auto status = restarted.app->guard().Status();
        EXPECT_EQ(status.State, "locked");
        EXPECT_FALSE(status.ClientsAllowed);
        EXPECT_FALSE(restarted.g->Status().ClientsAllowed) << "the gateway stays locked";
        ASSERT_TRUE(restarted.app->profile());
        EXPECT_EQ(*restarted.app->profile(), expected) << "passwords included";
        EXPECT_EQ(parsed(restarted.call(http::verb::get, "api/status"))["message"],
                  "已载入本机保存的配置，通道保持锁定。检查实际出口匹配后才会放行。");
        // The form gets everything back but user names and passwords.
        const std::string state = restarted.call(http::verb::get, "api/profile/remembered").body();
        auto s = nlohmann::json::parse(state);
        EXPECT_TRUE(s["enabled"].get<bool>());
        EXPECT_TRUE(s["stored"].get<bool>());
        EXPECT_FALSE(s.contains("problem"));
        EXPECT_EQ(s["profile"]["exit"]["host"], "127.0.0.1");
        EXPECT_EQ(s["profile"]["relay"]["port"], 8080);
        EXPECT_EQ(s["profile"]["expected"]["ip"], "203.0.113.7");
        EXPECT_EQ(s["profile"]["routing"]["extraDomains"][0], "example.com");
        for (const char* secret : {kExitSecret, kRelaySecret, "exit-user", "relay-user", "password"})
            EXPECT_EQ(state.find(secret), std::string::npos) << secret;

        ASSERT_EQ(restarted.post("api/test").result_int(), 200u);
        EXPECT_TRUE(restarted.app->guard().Status().ClientsAllowed);
        auto off = restarted.post("api/profile/remember", R"({"enabled":false})");
        ASSERT_EQ(off.result_int(), 200u) << off.body();
        EXPECT_FALSE(folder.stored()) << "the check box off deletes it";
        EXPECT_EQ(parsed(off)["remembered"], nlohmann::json::parse(R"({"enabled":false,"stored":false})"));
    }
    {
        Api fresh;
        folder.attach(fresh);
        EXPECT_EQ(fresh.guardState(), "unconfigured");
        EXPECT_FALSE(fresh.app->profile());
        ASSERT_EQ(fresh.post("api/config", rememberedProfileJSON(fresh.exit.endpoint().Port)).result_int(), 200u);
        ASSERT_EQ(fresh.post("api/test").result_int(), 200u);
        // Turned on after a verification: kept at once.
        auto on = fresh.post("api/profile/remember", R"({"enabled":true})");
        EXPECT_EQ(parsed(on)["message"], "已记住此配置，仅本机本用户可解密。");
        ASSERT_TRUE(folder.stored());
        auto forgot = fresh.post("api/profile/forget");
        ASSERT_EQ(forgot.result_int(), 200u) << forgot.body();
        EXPECT_EQ(parsed(forgot)["message"], "已删除本机保存的配置。");
        EXPECT_FALSE(folder.stored());
        EXPECT_EQ(parsed(fresh.post("api/profile/forget"))["message"], "本机没有保存的配置。");
        // Forgotten also turns the option off: the next check keeps nothing.
        ASSERT_EQ(fresh.post("api/test").result_int(), 200u);
        EXPECT_FALSE(folder.stored());
    }
}

// A file that does not open is told once in words to act on, and neither loaded, replaced
// nor removed until the user forgets it.
TEST(RememberedProfile, AFileThatDoesNotOpenIsReportedAndLeftInPlace) {
    const std::string profile = rememberedProfileJSON(1080);
    auto good = platform::protectForUser(profile, rememberedPurpose);
    auto otherPurpose = platform::protectForUser(profile, "desktop-backup");
    auto notAProfile = platform::protectForUser(R"({"exit":{"type":"socks5","host":"example.com","port":1}})", rememberedPurpose);
    ASSERT_TRUE(good && otherPurpose && notAProfile);
    std::string flipped = *good;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    // Under Wine no second account exists: a blob of another user's key fails the same call
    // (CryptUnprotectData) as a changed one.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a changed byte (or another user's or machine's key)", flipped},
        {"cut short", good->substr(0, good->size() - 7)},
        {"sealed for another purpose", *otherPurpose},
        {"sealed, but no valid profile inside", *notAProfile},
        {"not sealed at all", profile},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rememberedFolder folder;
        folder.write(c.bytes);
        Api api;
        folder.attach(api);
        EXPECT_EQ(api.guardState(), "unconfigured");
        EXPECT_FALSE(api.app->profile());
        auto s = parsed(api.call(http::verb::get, "api/profile/remembered"));
        EXPECT_FALSE(s["enabled"].get<bool>());
        EXPECT_TRUE(s["stored"].get<bool>());
        const std::string problem = s.value("problem", "");
        EXPECT_TRUE(problem.starts_with("本机保存的配置无法打开（可能来自其他 Windows 用户或其他电脑，或文件已损坏），未载入，文件已原样保留："))
            << problem;
        EXPECT_NE(problem.find(files::utf8FromPath(folder.file())), std::string::npos) << problem;
        EXPECT_TRUE(problem.ends_with("点击“忘记已保存的配置”删除它。")) << problem;
        EXPECT_EQ(parsed(api.call(http::verb::get, "api/status"))["message"], problem) << "told at start";

        // Neither turning the option on nor a verified profile replaces it.
        auto on = api.post("api/profile/remember", R"({"enabled":true})");
        EXPECT_EQ(on.result_int(), 409u);
        EXPECT_EQ(parsed(on)["error"], "本机已有一份无法打开的已保存配置，为免覆盖未做更改。请先点击“忘记已保存的配置”删除它，再勾选记住。");
        ASSERT_EQ(api.post("api/config", rememberedProfileJSON(api.exit.endpoint().Port)).result_int(), 200u);
        ASSERT_EQ(api.post("api/test").result_int(), 200u);
        EXPECT_EQ(folder.bytes(), c.bytes);

        ASSERT_EQ(api.post("api/profile/forget").result_int(), 200u);
        EXPECT_FALSE(folder.stored());
        EXPECT_EQ(api.call(http::verb::get, "api/profile/remembered").body(), "{\"enabled\":false,\"stored\":false}\n");
    }
}
