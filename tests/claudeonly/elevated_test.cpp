// The elevated policy step: what it refuses, and the store that sends denied writes to it
// (here with the step run in process on a store that refuses writes like the user's real
// policy key).
#include "claudeonly/elevated.hpp"

#include "base/files.hpp"
#include "claudeonly/jsonfile.hpp"
#include "claudeonly/manager.hpp"
#include "memory_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::claudeonly;

const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string chrome = "Software\\Policies\\Google\\Chrome";
const std::string edge = "Software\\Policies\\Microsoft\\Edge";

std::map<std::string, std::string> realValues() {
    auto v = PolicyValues("127.0.0.1:18789", true, {"docs.example.com"}, "127.0.0.1:7890", {"*.corp"});
    EXPECT_TRUE(v);
    return v ? v->values : std::map<std::string, std::string>{};
}

policyRequest setAll(const std::string& forSid = sid) {
    policyRequest r{1, forSid, {}};
    for (const auto& e : policyEntries(defaultBrowsers(), realValues())) r.Changes.push_back({"set", e.Key, e.Name, e.Value});
    return r;
}

TEST(PolicyStep, AcceptsOnlyTheModesKeysValuesAndDataForTheCaller) {
    EXPECT_TRUE(checkPolicyRequest(setAll(), sid));
    policyRequest removal{1, sid,
                          {{"delete", chrome, "ProxySettings", ""},
                           {"removeKey", chrome, "", ""},
                           {"removeKey", "Software\\Policies\\Google", "", ""}}};
    EXPECT_TRUE(checkPolicyRequest(removal, sid));

    const std::string proxy = realValues()["ProxySettings"];
    auto withPac = [](std::string script) {
        return R"({"ProxyMode":"pac_script","ProxyPacMandatory":true,"ProxyPacUrl":"data:application/x-ns-proxy-autoconfig;base64,)" +
               base64Encode(script) + "\"}";
    };
    // The genuine value with one fixed member changed: the script is ours, so only the check
    // of that member refuses it (the empty scripts below are refused by the opening check too).
    auto genuineWith = [&](std::string_view member, std::string_view value) {
        std::string text = proxy;
        const std::string wanted = std::string(member) == "ProxyMode" ? R"("ProxyMode":"pac_script")" : R"("ProxyPacMandatory":true)";
        const auto at = text.find(wanted);
        EXPECT_NE(at, std::string::npos) << member;
        if (at != std::string::npos) text.replace(at, wanted.size(), "\"" + std::string(member) + "\":" + std::string(value));
        EXPECT_TRUE(checkPolicyValue("ProxySettings", proxy));
        return text;
    };
    struct refusal {
        const char* what;
        policyRequest request;
        std::string caller;
        const char* message;
    };
    const std::string other = "S-1-5-21-1004336348-1177238915-682003330-500";
    const char* foreignAccount = "管理员步骤只修改发起请求的账户的浏览器策略，未做修改";
    const char* notOurs = "管理员步骤拒绝修改不属于 Claude 专用模式的项 ";
    const char* notOurForm = "策略值 ";
    const std::vector<refusal> cases = {
        {"another account than the caller's", setAll(other), sid, foreignAccount},
        {"a SID that leaves HKEY_USERS\\<SID>", setAll(sid + "\\Software"), sid + "\\Software", foreignAccount},
        {"an empty SID", setAll(""), "", foreignAccount},
        {"a key outside the browsers'", {1, sid, {{"set", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "ProxySettings", proxy}}}, sid, notOurs},
        {"a key below a browser's", {1, sid, {{"set", chrome + "\\Recommended", "ProxySettings", proxy}}}, sid, notOurs},
        {"a key in another case", {1, sid, {{"delete", "software\\policies\\google\\chrome", "ProxySettings", ""}}}, sid, notOurs},
        {"another value name", {1, sid, {{"set", chrome, "ProxyServer", proxy}}}, sid, notOurs},
        {"removing a key that is not ours", {1, sid, {{"removeKey", "Software\\Policies", "", ""}}}, sid, notOurs},
        {"a delete carrying data", {1, sid, {{"delete", chrome, "ProxySettings", "x"}}}, sid, notOurs},
        {"an unknown operation", {1, sid, {{"deleteTree", chrome, "", ""}}}, sid, notOurs},
        {"fixed servers instead of the PAC", {1, sid, {{"set", edge, "ProxySettings", R"({"ProxyMode":"fixed_servers","ProxyPacMandatory":true,"ProxyPacUrl":"data:application/x-ns-proxy-autoconfig;base64,"})"}}}, sid, notOurForm},
        {"a PAC that may fall back to direct", {1, sid, {{"set", edge, "ProxySettings", R"({"ProxyMode":"pac_script","ProxyPacMandatory":false,"ProxyPacUrl":"data:application/x-ns-proxy-autoconfig;base64,"})"}}}, sid, notOurForm},
        {"our PAC that may fall back to direct", {1, sid, {{"set", edge, "ProxySettings", genuineWith("ProxyPacMandatory", "false")}}}, sid, notOurForm},
        {"our PAC under fixed servers", {1, sid, {{"set", edge, "ProxySettings", genuineWith("ProxyMode", R"("fixed_servers")")}}}, sid, notOurForm},
        {"our PAC under the system's settings", {1, sid, {{"set", chrome, "ProxySettings", genuineWith("ProxyMode", R"("system")")}}}, sid, notOurForm},
        {"a PAC from elsewhere", {1, sid, {{"set", edge, "ProxySettings", withPac("function FindProxyForURL(u, h) { return \"PROXY 203.0.113.9:8080\"; }")}}}, sid, notOurForm},
        {"a PAC URL that is not a data URL", {1, sid, {{"set", edge, "ProxySettings", R"({"ProxyMode":"pac_script","ProxyPacMandatory":true,"ProxyPacUrl":"http://203.0.113.9/p.pac"})"}}}, sid, notOurForm},
        {"an extra member", {1, sid, {{"set", edge, "ProxySettings", proxy.substr(0, proxy.size() - 1) + R"(,"ProxyBypassList":"*"})"}}}, sid, notOurForm},
        {"another layout of the same record", {1, sid, {{"set", edge, "ProxySettings", " " + proxy}}}, sid, notOurForm},
        {"WebRTC rules allowing UDP", {1, sid, {{"set", chrome, "WebRtcIPHandlingUrl", R"([{"url":"https://claude.ai","handling":"default"}])"}}}, sid, notOurForm},
        {"WebRTC rule for a pattern", {1, sid, {{"set", chrome, "WebRtcIPHandlingUrl", R"([{"url":"https://*","handling":"disable_non_proxied_udp"}])"}}}, sid, notOurForm},
        {"no changes", {1, sid, {}}, sid, "管理员步骤的请求项数不正确，未做修改"},
        {"another version", {2, sid, setAll().Changes}, sid, "管理员步骤不认识这个请求版本，未做修改"},
    };
    for (const auto& c : cases) {
        auto r = checkPolicyRequest(c.request, c.caller);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.what << ": " << r.error().message();
    }
}

TEST(PolicyStep, WritesUnderTheCallersSidOrNothing) {
    MemoryStore users;
    ASSERT_TRUE(performPolicyRequest(json::encode(setAll()), sid, users));
    EXPECT_EQ(users.values.size(), 4u);
    EXPECT_TRUE(users.values.contains({sid + "\\" + chrome, "ProxySettings"}));
    EXPECT_TRUE(users.values.contains({sid + "\\" + edge, "WebRtcIPHandlingUrl"}));

    // One bad change refuses the whole request before anything is written.
    MemoryStore untouched;
    auto mixed = setAll();
    mixed.Changes.push_back({"set", chrome, "ProxyServer", "203.0.113.9:8080"});
    EXPECT_FALSE(performPolicyRequest(json::encode(mixed), sid, untouched));
    for (const char* text : {"", "{}", "[1]", R"({"version":1,"sid":"S-1-5-21-1","changes":[],"extra":1})"}) {
        auto r = performPolicyRequest(text, sid, untouched);
        ASSERT_FALSE(r) << text;
    }
    EXPECT_TRUE(performPolicyRequest("{", sid, untouched).error().message() == "管理员步骤收到的请求无法读取，未做修改");
    EXPECT_TRUE(untouched.values.empty());
}

// The user's real policy key: readable, every write refused. The elevated step runs in
// process on the same values, through HKEY_USERS\<SID> as the real one does.
class DeniedPolicies : public ::testing::Test {
protected:
    // HKEY_USERS seen through the user's store: the SID in front of each key.
    class usersView : public PolicyStore {
    public:
        explicit usersView(MemoryStore& m) : m_(m) {}
        Result<void> Delete(std::string_view key, std::string_view name) override { return m_.Delete(strip(key), name); }
        Result<std::optional<std::string>> Get(std::string_view key, std::string_view name) override {
            return m_.Get(strip(key), name);
        }
        Result<void> Set(std::string_view key, std::string_view name, std::string_view value) override {
            return m_.Set(strip(key), name, value);
        }
        Result<bool> HasKey(std::string_view key) override { return m_.HasKey(strip(key)); }
        Result<void> RemoveEmptyKey(std::string_view key) override { return m_.RemoveEmptyKey(strip(key)); }

    private:
        std::string_view strip(std::string_view key) {
            EXPECT_TRUE(key.starts_with(sid + "\\")) << key;
            return key.substr(sid.size() + 1);
        }
        MemoryStore& m_;
    };

    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vantor-elevated-" + std::to_string(rd()));
        user_ = std::make_shared<MemoryStore>();
        user_->denyWrites = true;
        user_->createKey("Software\\Policies\\Microsoft");
        store_ = std::make_shared<ElevatedStore>(user_, sid, [this](const policyRequest& request) -> Result<void> {
            ++prompts_;
            if (declined_) return fail("declined", ErrorKind::canceled);
            user_->denyWrites = false;
            usersView users(*user_);
            auto r = performPolicyRequest(json::encode(request), sid, users);
            user_->denyWrites = true;
            return r;
        }, [this] { ++refreshes_; });
        manager_ = std::make_unique<Manager>(root_ / "private", store_, defaultBrowsers(), root_ / "claude" / "settings.json",
                                             [this] { return Result<SystemProxy>(system_); });
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path root_;
    std::shared_ptr<MemoryStore> user_;
    std::shared_ptr<ElevatedStore> store_;
    std::unique_ptr<Manager> manager_;
    int prompts_ = 0;
    int refreshes_ = 0;
    bool declined_ = false;
    SystemProxy system_;  // direct until a test sets a proxy
};

TEST_F(DeniedPolicies, ApplyAndRestoreAskOnceEach) {
    auto [status, r] = manager_->Apply("127.0.0.1:18789", Settings{true, true, false, {}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(prompts_, 1);
    EXPECT_TRUE(status.Browser);
    EXPECT_EQ(user_->values.size(), 4u);

    // A second apply with the same gateway updates the values: one more prompt.
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", Settings{true, true, true, {}}).second);
    EXPECT_EQ(prompts_, 2);

    ASSERT_TRUE(manager_->Restore());
    EXPECT_EQ(prompts_, 3);
    // Windows is asked to apply user policy after each change.
    EXPECT_EQ(refreshes_, 3);
    EXPECT_TRUE(user_->values.empty());
    // The Google keys were ours; Microsoft was there before and stays.
    EXPECT_FALSE(user_->keys.contains(chrome));
    EXPECT_FALSE(user_->keys.contains("Software\\Policies\\Google"));
    EXPECT_FALSE(user_->keys.contains(edge));
    EXPECT_TRUE(user_->keys.contains("Software\\Policies\\Microsoft"));
}

TEST_F(DeniedPolicies, DeclinedPromptChangesNothing) {
    declined_ = true;
    auto [status, r] = manager_->Apply("127.0.0.1:18789", Settings{true, true, false, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), consentDeclined);
    EXPECT_EQ(prompts_, 1);
    EXPECT_EQ(refreshes_, 0);
    EXPECT_FALSE(status.Active);
    EXPECT_TRUE(user_->values.empty());
    EXPECT_FALSE(fs::exists(manager_->policyJournal()));
    EXPECT_FALSE(fs::exists(manager_->record()));
    EXPECT_FALSE(fs::exists(root_ / "claude" / "settings.json"));
}

// Any program can change the user's proxy setting: that alone must never bring up a prompt.
TEST_F(DeniedPolicies, ChangedSystemProxyWaitsForTheUsersUpdate) {
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", Settings{true, false, false, {}}).second);
    ASSERT_EQ(prompts_, 1);
    const auto written = user_->values;
    const std::string journal = *files::readFile(manager_->policyJournal());

    system_ = {true, "127.0.0.1:7890", "", ""};
    for (int pass = 0; pass < 2; ++pass) {
        auto [changed, r] = manager_->Sync();
        EXPECT_FALSE(changed);
        EXPECT_TRUE(r) << r.error().message();
        EXPECT_EQ(prompts_, 1) << pass;
        EXPECT_TRUE(manager_->Status().NeedsUpdate) << pass;
    }
    EXPECT_EQ(user_->values, written);
    EXPECT_EQ(*files::readFile(manager_->policyJournal()), journal);
    EXPECT_TRUE(manager_->Status().Warnings.empty());

    // Declined: the mark stays, and the monitor's passes do not ask again.
    declined_ = true;
    auto r = manager_->Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), consentDeclined);
    EXPECT_EQ(prompts_, 2);
    EXPECT_TRUE(manager_->Sync().second);
    EXPECT_EQ(prompts_, 2);
    auto st = manager_->Status();
    EXPECT_TRUE(st.NeedsUpdate);
    EXPECT_TRUE(st.Warnings.empty());
    EXPECT_EQ(st.Upstream, "");

    // Accepted: the policies follow the proxy and the mark goes.
    declined_ = false;
    ASSERT_TRUE(manager_->Update()) << "after a declined prompt the journal still matches the keys";
    EXPECT_EQ(prompts_, 3);
    st = manager_->Status();
    EXPECT_FALSE(st.NeedsUpdate);
    EXPECT_EQ(st.Upstream, "127.0.0.1:7890");
    EXPECT_NE(user_->values, written);

    // A proxy that changes and changes back clears the mark by itself.
    system_.Server = "127.0.0.1:7891";
    EXPECT_TRUE(manager_->Sync().second);
    EXPECT_TRUE(manager_->Status().NeedsUpdate);
    system_.Server = "127.0.0.1:7890";
    EXPECT_TRUE(manager_->Sync().second);
    EXPECT_FALSE(manager_->Status().NeedsUpdate);
    EXPECT_EQ(prompts_, 3);

    // A restore takes the mark away with the policies.
    system_.Server = "127.0.0.1:7892";
    EXPECT_TRUE(manager_->Sync().second);
    ASSERT_TRUE(manager_->Restore());
    EXPECT_FALSE(manager_->Status().NeedsUpdate);
    EXPECT_EQ(prompts_, 4);
}

TEST_F(DeniedPolicies, ReadsBackWhatTheStepWrote) {
    // A step that claims success without writing is caught.
    auto silent = std::make_shared<ElevatedStore>(user_, sid, [](const policyRequest&) { return Result<void>{}; });
    auto r = silent->Commit({{"set", chrome, "ProxySettings", realValues()["ProxySettings"]}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "浏览器策略 " + chrome + "\\ProxySettings 写入后核对不符，请重试");

    // Writes that the key allows (an elevated program) need no prompt.
    user_->denyWrites = false;
    ASSERT_TRUE(store_->Commit({{"set", chrome, "ProxySettings", realValues()["ProxySettings"]}}));
    EXPECT_EQ(prompts_, 0);
}

}  // namespace
