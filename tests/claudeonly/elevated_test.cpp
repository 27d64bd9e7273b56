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

// Each request in these tests is made for this account, and the step's writes land under this SID
// as a prefix. hive() knows no other SID.
const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string chrome = "Software\\Policies\\Google\\Chrome";
const std::string edge = "Software\\Policies\\Microsoft\\Edge";

// The user's own system proxy, as the step reads it from the account's hive.
const SystemProxy userProxy{true, "127.0.0.1:7890", "*.corp", ""};
// The upstream here is userProxy in the policies' own form: the same server, with the bypass text
// "*.corp" as a list of one. The two must agree, because the step refuses an upstream that differs
// from the account's proxy.
const policyParams params{"127.0.0.1:18789", true, {"docs.example.com"}, {"127.0.0.1:7890", {"*.corp"}}};

// Expected values come from PolicyValues itself, so the tests hold no copy of the script.
// EXPECT_TRUE does not stop the caller, so a failure returns an empty map instead of dereferencing
// an error.
std::map<std::string, std::string> realValues(const policyParams& p = params) {
    auto v = PolicyValues(p);
    EXPECT_TRUE(v);
    return v ? v->values : std::map<std::string, std::string>{};
}

// The proxy is captured by value, so the reader stays valid after this call returns. A SID other
// than the test account's gives an error, which shows up if the step asks for the wrong hive.
UserProxyReader hive(SystemProxy sp = userProxy) {
    return [sp](std::string_view forSid) -> Result<SystemProxy> {
        if (forSid != sid) return fail("no such account");
        return sp;
    };
}

// Makes the request along the real path: the changes go into the batch with their full values, and
// policyRequestFor turns that batch into what is sent. Both forSid and p can be varied to get a
// request that is wrong in just one respect.
policyRequest setAll(const std::string& forSid = sid, const policyParams& p = params) {
    policyBatch batch{{}, p};
    for (const auto& e : policyEntries(defaultBrowsers(), realValues(p))) batch.Changes.push_back({"set", e.Key, e.Name, e.Value});
    return policyRequestFor(forSid, batch);
}

TEST(PolicyStep, SendsParametersNeverValues) {
    const policyRequest request = setAll();
    // Two browsers with two values each, ProxySettings and WebRtcIPHandlingUrl, make four changes.
    ASSERT_EQ(request.Changes.size(), 4u);
    for (const auto& c : request.Changes) EXPECT_TRUE(c.Value.empty()) << c.Key << "\\" << c.Name;
    EXPECT_EQ(request.Built, params);
    // Searches the whole encoded text, so script data carried in some field other than Value would
    // be noticed too.
    EXPECT_EQ(json::encode(request).find("base64"), std::string::npos);
}

TEST(PolicyStep, AcceptsOnlyTheModesKeysAndNamesForTheCaller) {
    EXPECT_TRUE(checkPolicyRequest(setAll(), sid));
    // Removals build no values, so empty parameters are accepted. The value goes first, then its
    // key, then the parent, since a key can only be removed as empty once its contents are gone.
    policyRequest removal{2, sid, {},
                          {{"delete", chrome, "ProxySettings", ""},
                           {"removeKey", chrome, "", ""},
                           {"removeKey", "Software\\Policies\\Google", "", ""}}};
    EXPECT_TRUE(checkPolicyRequest(removal, sid));

    struct refusal {
        const char* what;
        policyRequest request;
        std::string caller;
        const char* message;
    };
    // Differs from sid in the last part alone, 500 against 1001, so comparing just the machine's
    // part of the SID would not pass this test.
    const std::string other = "S-1-5-21-1004336348-1177238915-682003330-500";
    const char* foreignAccount = "管理员步骤只修改发起请求的账户的浏览器策略，未做修改";
    const char* notOurs = "管理员步骤拒绝修改不属于 Claude 专用模式的项 ";
    // Wraps one change in a request whose version, SID and parameters are all valid, so a refusal
    // can only come from that change.
    auto one = [](policyChange c) { return policyRequest{2, sid, params, {std::move(c)}}; };
    const std::vector<refusal> cases = {
        {"another account than the caller's", setAll(other), sid, foreignAccount},
        {"a SID that leaves HKEY_USERS\\<SID>", setAll(sid + "\\Software"), sid + "\\Software", foreignAccount},
        {"an empty SID", setAll(""), "", foreignAccount},
        {"a script of the caller's own", one({"set", edge, "ProxySettings", realValues()["ProxySettings"]}), sid, notOurs},
        {"WebRTC rules of the caller's own", one({"set", chrome, "WebRtcIPHandlingUrl", "[]"}), sid, notOurs},
        {"a key outside the browsers'", one({"set", "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "ProxySettings", ""}), sid, notOurs},
        {"a key below a browser's", one({"set", chrome + "\\Recommended", "ProxySettings", ""}), sid, notOurs},
        {"a key in another case", one({"delete", "software\\policies\\google\\chrome", "ProxySettings", ""}), sid, notOurs},
        {"another value name", one({"set", chrome, "ProxyServer", ""}), sid, notOurs},
        {"removing a key that is not ours", one({"removeKey", "Software\\Policies", "", ""}), sid, notOurs},
        {"a delete carrying data", one({"delete", chrome, "ProxySettings", "x"}), sid, notOurs},
        {"an unknown operation", one({"deleteTree", chrome, "", ""}), sid, notOurs},
        {"no changes", {2, sid, params, {}}, sid, "管理员步骤的请求项数不正确，未做修改"},
        {"the earlier version, which carried values", {1, sid, params, setAll().Changes}, sid, "管理员步骤不认识这个请求版本，未做修改"},
    };
    for (const auto& c : cases) {
        auto r = checkPolicyRequest(c.request, c.caller);
        // This must stop the test on an accepted request, because error() may only be read when
        // the result holds an error.
        ASSERT_FALSE(r) << c.what;
        // Compares the beginning only: the message for a foreign item goes on to name that item.
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.what << ": " << r.error().message();
    }
}

TEST(PolicyStep, BuildsTheValuesItselfForTheCallersSid) {
    // Looks a value up under <SID>\<key>, the path the step writes through. A missing entry and
    // one that holds no string both give an empty string, so a comparison with a real value fails
    // for either.
    const auto written = [](const MemoryStore& users, const std::string& key, const char* name) {
        auto it = users.values.find({sid + "\\" + key, name});
        return it == users.values.end() || !it->second ? std::string() : *it->second;
    };
    MemoryStore users;
    ASSERT_TRUE(performPolicyRequest(json::encode(setAll()), sid, users, hive()));
    EXPECT_EQ(users.values.size(), 4u);
    for (const std::string& key : {chrome, edge}) {
        // The request carried no values, so equality here means the step computed the same text
        // from the parameters alone.
        EXPECT_EQ(written(users, key, "ProxySettings"), realValues()["ProxySettings"]);
        EXPECT_EQ(written(users, key, "WebRtcIPHandlingUrl"), realValues()["WebRtcIPHandlingUrl"]);
    }

    // Our own earlier value is replaced, and may be deleted; no upstream at all is allowed.
    policyParams direct = params;
    direct.Upstream = {};
    // Runs on the store the first request filled. The step has to recognise values made from other
    // parameters as its own before it may replace them.
    ASSERT_TRUE(performPolicyRequest(json::encode(setAll(sid, direct)), sid, users, hive()));
    EXPECT_EQ(written(users, chrome, "ProxySettings"), realValues(direct)["ProxySettings"]);
    ASSERT_TRUE(performPolicyRequest(json::encode(policyRequest{2, sid, {}, {{"delete", edge, "ProxySettings", ""}}}), sid,
                                     users, hive()));
    EXPECT_FALSE(users.values.contains({sid + "\\" + edge, "ProxySettings"}));
}

// What a program that is not Vantor could send through a pipe of its own: each is refused
// with nothing written.
TEST(PolicyStep, RefusesWhatIsNotOursWithNothingWritten) {
    // Sits under the same value name as ours but with content this program does not produce, so
    // the name alone cannot decide ownership.
    const std::string employer = R"({"ProxyMode":"fixed_servers","ProxyServer":"proxy.corp:8080"})";
    struct refusal {
        const char* what;
        policyRequest request;
        // Plants values before the step runs. It is left empty for the cases that start from an
        // empty store, hence the test before the call.
        std::function<void(MemoryStore&)> before;
        const char* message;
    };
    // Starts from a request that would be accepted and alters only its parameters, so the altered
    // field is the reason for the refusal.
    auto with = [](auto change) {
        policyRequest r = setAll();
        change(r.Built);
        return r;
    };
    const char* notTheUsersProxy = "管理员步骤只把其他网站交给该账户自己的系统代理，未做修改";
    const char* notOurValue = "管理员步骤不替换也不删除不是本程序写入的 ";
    const std::vector<refusal> cases = {
        {"an upstream that is not the user's proxy", with([](policyParams& p) { p.Upstream.Proxy = "203.0.113.66:8080"; }), {}, notTheUsersProxy},
        {"the user's proxy with exceptions of the caller's", with([](policyParams& p) { p.Upstream.Bypass = {"*"}; }), {}, notTheUsersProxy},
        {"a non-loopback gateway", with([](policyParams& p) { p.Gateway = "203.0.113.66:8080"; }), {}, "管理员步骤无法生成浏览器策略，未做修改："},
        {"a malformed host to route", with([](policyParams& p) { p.ExtraDomains = {"*"}; }), {}, "管理员步骤无法生成浏览器策略，未做修改："},
        {"a delete of a value not ours", {2, sid, {}, {{"delete", chrome, "ProxySettings", ""}}},
         [&](MemoryStore& m) { m.values[{sid + "\\" + chrome, "ProxySettings"}] = employer; }, notOurValue},
        {"a set over a value not ours", setAll(),
         [&](MemoryStore& m) { m.values[{sid + "\\" + edge, "ProxySettings"}] = employer; }, notOurValue},
        {"a set over a value that is not a string", setAll(),
         [&](MemoryStore& m) { m.plantNonString(sid + "\\" + edge, "WebRtcIPHandlingUrl"); }, notOurValue},
    };
    for (const auto& c : cases) {
        MemoryStore users;
        if (c.before) c.before(users);
        // Taken after planting, so the planted value is part of what must survive.
        const auto held = users.values;
        auto r = performPolicyRequest(json::encode(c.request), sid, users, hive());
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message().starts_with(c.message)) << c.what << ": " << r.error().message();
        EXPECT_EQ(users.values, held) << c.what;
        // The counter also catches a write that was undone or that repeated the same data, which
        // comparing values would miss. In the cases planted under Edge the Chrome changes are
        // acceptable, so zero means the whole request is checked before the first write.
        EXPECT_EQ(users.sets, 0) << c.what;
    }

    // The user's proxy cannot be read: an upstream cannot be checked, so it is not written.
    MemoryStore users;
    auto unreadable = [](std::string_view) -> Result<SystemProxy> { return fail("no hive"); };
    auto r = performPolicyRequest(json::encode(setAll()), sid, users, unreadable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "管理员步骤无法读取该账户的系统代理设置，未做修改");
    EXPECT_TRUE(users.values.empty());

    // Only the refusal is asked for here, not its wording. The store is shared by these texts and
    // checked once after the last of them.
    for (const char* text : {"", "{}", "[1]", R"({"version":2,"sid":"S-1-5-21-1","changes":[],"extra":1})"}) {
        ASSERT_FALSE(performPolicyRequest(text, sid, users, hive())) << text;
    }
    EXPECT_EQ(performPolicyRequest("{", sid, users, hive()).error().message(), "管理员步骤收到的请求无法读取，未做修改");
    EXPECT_TRUE(users.values.empty());
}

// The user's real policy key: readable, every write refused. The elevated step runs in
// process on the same values, through HKEY_USERS\<SID> as the real one does.
class DeniedPolicies : public ::testing::Test {
protected:
    // Wires the manager to a store whose direct writes fail, so a policy change can only succeed
    // through the callback below. The callback and the manager's proxy reader both use system_
    // through this, so a test that changes it changes what both see.
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vantor-elevated-" + std::to_string(rd()));
        user_ = std::make_shared<MemoryStore>();
        user_->denyWrites = true;
        user_->createKey("Software\\Policies\\Microsoft");
        store_ = std::make_shared<ElevatedStore>(user_, sid, [this](const policyRequest& request) -> Result<void> {
            // Counted before the answer is looked at, so declined prompts are included in the
            // totals.
            ++prompts_;
            if (declined_) return fail("declined", ErrorKind::canceled);
            // Writing is open only while the step runs and is closed again before the result is
            // returned. A write that went round the step would therefore still be denied.
            user_->denyWrites = false;
            UsersView users(*user_, sid);
            auto r = performPolicyRequest(json::encode(request), sid, users,
                                          [this](std::string_view) { return Result<SystemProxy>(system_); });
            user_->denyWrites = true;
            return r;
        }, [this] { ++refreshes_; });
        manager_ = std::make_unique<Manager>(root_ / "private", store_, defaultBrowsers(), root_ / "claude" / "settings.json",
                                             [this] { return Result<SystemProxy>(system_); });
    }
    void TearDown() override {
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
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
    // All four values travel in one request, so the user is asked once and not once per value or
    // browser.
    EXPECT_EQ(prompts_, 1);
    EXPECT_TRUE(status.Browser);
    EXPECT_EQ(user_->values.size(), 4u);

    // A second apply with the same gateway updates the values: one more prompt.
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", Settings{true, true, true, {}}).second);
    EXPECT_EQ(prompts_, 2);

    // Deleting the values and removing the emptied keys also share a single prompt.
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
    // Claude Code's settings must be left alone as well: a refused policy step may not leave the
    // mode half applied.
    EXPECT_FALSE(fs::exists(root_ / "claude" / "settings.json"));
}

// Any program can change the user's proxy setting: that alone must never bring up a prompt.
TEST_F(DeniedPolicies, ChangedSystemProxyWaitsForTheUsersUpdate) {
    // system_ is still direct here, so the policies are written without an upstream, and the proxy
    // set below is what makes them out of date.
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", Settings{true, false, false, {}}).second);
    ASSERT_EQ(prompts_, 1);
    const auto written = user_->values;
    const std::string journal = *files::readFile(manager_->policyJournal());

    system_ = {true, "127.0.0.1:7890", "", ""};
    // The second pass starts with the mark already set and must be as quiet as the first.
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
    // Unlike Sync, Update is the user's own request and may ask for consent.
    auto r = manager_->Update();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), consentDeclined);
    EXPECT_EQ(prompts_, 2);
    EXPECT_TRUE(manager_->Sync().second);
    EXPECT_EQ(prompts_, 2);
    auto st = manager_->Status();
    EXPECT_TRUE(st.NeedsUpdate);
    EXPECT_TRUE(st.Warnings.empty());
    // Upstream reports what the written policies use, not the current system proxy, so it stays
    // empty while the update is pending.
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
    // The mark comes from comparing the proxy with the one in the policies: 7891 differs from the
    // written 7890 and sets it, and going back to 7890 clears it. Nothing is written, so the
    // prompt count stays at 3.
    system_.Server = "127.0.0.1:7890";
    EXPECT_TRUE(manager_->Sync().second);
    EXPECT_FALSE(manager_->Status().NeedsUpdate);
    EXPECT_EQ(prompts_, 3);

    // A restore takes the mark away with the policies.
    system_.Server = "127.0.0.1:7892";
    EXPECT_TRUE(manager_->Sync().second);
    ASSERT_TRUE(manager_->Restore());
    EXPECT_FALSE(manager_->Status().NeedsUpdate);
    // One each for the apply, the declined update, the accepted update and the restore.
    EXPECT_EQ(prompts_, 4);
}

// A copy of Vantor.exe without the step's program beside it: the user reads what is missing
// instead of the system's text, and nothing is written.
TEST_F(DeniedPolicies, MissingStepProgramIsNamed) {
    const std::string missing = files::utf8FromPath(root_ / "VantorPolicy.exe");
    // Uses the real step launcher in place of the fixture's callback. user_ still denies writes,
    // so Commit has to try to start the program.
    ElevatedStore store(user_, sid, elevatedStep(missing), [] {});
    auto r = store.Commit(policyBatch{{{"set", chrome, "ProxySettings", realValues()["ProxySettings"]}}, params});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "管理员授权步骤未完成：找不到管理员步骤程序 " + missing +
                                       "（它应与 Vantor.exe 在同一文件夹），未做任何修改。请重新安装 Vantor，或完整解压便携版。");
    // The kind of error survives the rewording, so callers can test for it without matching text.
    EXPECT_TRUE(r.error().isNotFound());
    EXPECT_TRUE(user_->values.empty());
}

TEST_F(DeniedPolicies, ReadsBackWhatTheStepWrote) {
    // A step that claims success without writing is caught.
    auto silent = std::make_shared<ElevatedStore>(user_, sid, [](const policyRequest&) { return Result<void>{}; });
    // The direct write is denied, the step reports success, and reading the key back finds no
    // value. Commit must trust the read and not the report.
    auto r = silent->Commit(policyBatch{{{"set", chrome, "ProxySettings", realValues()["ProxySettings"]}}, params});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "浏览器策略 " + chrome + "\\ProxySettings 写入后核对不符，请重试");

    // Writes that the key allows (an elevated program) need no prompt.
    user_->denyWrites = false;
    // Commit tries its own write first and turns to the step only when that is denied, so the
    // callback is not reached and prompts_ stays 0.
    ASSERT_TRUE(store_->Commit(policyBatch{{{"set", chrome, "ProxySettings", realValues()["ProxySettings"]}}, params}));
    EXPECT_EQ(prompts_, 0);
}

}  // namespace
