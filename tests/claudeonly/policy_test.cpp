/*
 * Follows browser policies from their text to their removal. PolicyValues builds the two policy
 * texts, policyEntries spreads them over the browsers' keys, and ApplyPolicies writes them to a
 * store with a JSON journal beside them. UpdatePolicies and RestorePolicies work from that
 * journal, so they need an earlier apply, and the journal stays until a restore has finished. The
 * parameterised fixture runs the same cases on a memory store and on the Windows registry; a last
 * test makes a write fail half-way.
 */
#include "claudeonly/policy.hpp"

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "claudeonly/jsonfile.hpp"
#include "claudeonly/pac.hpp"
#include "memory_store.hpp"
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::claudeonly;
using List = std::vector<std::string>;

// Decided at run time from the path separator, so the registry cases compile everywhere and are
// skipped elsewhere.
bool onWindows() { return fs::path::preferred_separator == '\\'; }

TEST(PolicyValues, Texts) {
    auto v = PolicyValues({"127.0.0.1:18789", true, {"docs.example.com"}, {"", {"bad/entry"}}});
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->values.size(), 2u);
    // Built by a separate call with the same inputs, to show that the policy carries exactly this
    // script, in base64, inside a data URL.
    auto pac = PAC("127.0.0.1:18789", true, {"docs.example.com"}, "", {"bad/entry"});
    ASSERT_TRUE(pac);
    EXPECT_EQ(v->values["ProxySettings"],
              R"({"ProxyMode":"pac_script","ProxyPacMandatory":true,"ProxyPacUrl":"data:application/x-ns-proxy-autoconfig;base64,)" +
                  base64Encode(pac->script) + "\"}");
    // Suffix hosts get the [*.] pattern and the extra host its plain name. The shared hosts are
    // absent although the switch is on, so this policy covers only the Claude hosts and the
    // extras.
    EXPECT_EQ(v->values["WebRtcIPHandlingUrl"],
              R"([{"url":"https://[*.]claude.ai","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://[*.]claude.com","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://[*.]anthropic.com","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://[*.]claudeusercontent.com","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://[*.]claude.app","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://[*.]claudemcpcontent.com","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://[*.]o1158394.ingest.us.sentry.io","handling":"disable_non_proxied_udp"},)"
              R"({"url":"https://docs.example.com","handling":"disable_non_proxied_udp"}])");
    EXPECT_EQ(v->warnings, (List{"忽略无法安全转换的代理例外：\"bad/entry\""}));

    auto bad = PolicyValues({"127.0.0.1:18789", false, {}, {"127.0.0.1:18789", {}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "其他流量的代理不能指向 Vantor 网关本身");

    // Two browsers times two values make four entries, grouped by browser: both Chrome values come
    // first, then both Edge ones.
    auto entries = policyEntries(defaultBrowsers(), v->values);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].Key, "Software\\Policies\\Google\\Chrome");
    EXPECT_EQ(entries[0].Name, "ProxySettings");
    EXPECT_EQ(entries[1].Name, "WebRtcIPHandlingUrl");
    EXPECT_EQ(entries[2].Key, "Software\\Policies\\Microsoft\\Edge");
    EXPECT_EQ(entries[3].Value, v->values["WebRtcIPHandlingUrl"]);
}

// The same cases on the in-memory store and, under Windows, on the real registry
// (HKCU\Software\Policies\VantorTest-<n>\…, removed afterwards).
class Policies : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::random_device rd;
        const std::string tag = std::to_string(rd());
        // The skip happens before root_ and store_ are set, and TearDown depends on an empty root_
        // to leave the registry alone.
        if (GetParam() == "registry") {
            if (!onWindows()) GTEST_SKIP() << "the registry exists only on Windows";
            root_ = "Software\\Policies\\VantorTest-" + tag;
            store_ = std::make_unique<RegistryStore>();
        } else {
            root_ = "Software\\Policies\\Memory";
            store_ = std::make_unique<MemoryStore>();
        }
        browsers_ = {{"Chrome", root_ + "\\Google\\Chrome"}, {"Edge", root_ + "\\Microsoft\\Edge"}};
        dir_ = fs::temp_directory_path() / ("vantor-policy-" + tag);
        journal_ = dir_ / "browser-policy.json";
        // Two sets of values that differ in shared hosts, extras and upstream, so that an update
        // from one to the other changes both policy texts.
        auto v = PolicyValues({"127.0.0.1:18789", false, {}, {}});
        ASSERT_TRUE(v);
        values_ = *v;
        auto w = PolicyValues({"127.0.0.1:18789", true, {"x.example.com"}, {"127.0.0.1:7890", {}}});
        ASSERT_TRUE(w);
        other_ = *w;
    }
    void TearDown() override {
        // Removes the whole test branch under the current user, including keys that a failed test
        // left behind. The random tag in the root keeps this away from real policies and from
        // other runs.
        if (GetParam() == "registry" && !root_.empty()) {
            EXPECT_TRUE(platform::deleteRegistryTree(platform::RegistryRoot::currentUser, root_));
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Two levels of result: a failed read fails the test, while a value that does not exist comes
    // back as nullopt and is an ordinary answer.
    std::optional<std::string> get(const std::string& key, const std::string& name) {
        auto v = store_->Get(key, name);
        EXPECT_TRUE(v) << v.error().message();
        return v ? *v : std::nullopt;
    }
    std::string chrome() { return browsers_[0].Key; }
    std::string edge() { return browsers_[1].Key; }
    // Plants a value that is not a string in whichever store is in use. The memory store has its
    // own hook for it; in the registry a DWORD under the same name does the job.
    void plantNonString(const std::string& key, const std::string& name) {
        if (auto* m = dynamic_cast<MemoryStore*>(store_.get())) {
            m->plantNonString(key, name);
            return;
        }
        auto k = platform::RegistryKey::create(platform::RegistryRoot::currentUser, key);
        ASSERT_TRUE(k) << k.error().message();
        ASSERT_TRUE(k->setDword(name, 1));
    }
    policyJournal journal() {
        policyJournal j;
        EXPECT_TRUE(readJSON(journal_, j));
        return j;
    }
    // Counts how many of the two policies exist under the two browsers, so 4 after a full apply
    // and 0 after a full restore. It counts foreign values too, since it does not look at the
    // text.
    std::size_t present() {
        std::size_t n = 0;
        for (const auto& b : browsers_)
            for (const char* name : {"ProxySettings", "WebRtcIPHandlingUrl"})
                if (get(b.Key, name)) ++n;
        return n;
    }

    std::string root_;
    std::unique_ptr<PolicyStore> store_;
    std::vector<Browser> browsers_;
    fs::path dir_, journal_;
    policyValuesResult values_, other_;
};

TEST_P(Policies, ApplyUpdateRestore) {
    ASSERT_TRUE(ApplyPolicies(*store_, journal_, browsers_, values_));
    auto j = journal();
    EXPECT_EQ(j.Version, 1);
    EXPECT_EQ(j.Stage, "applied");
    // The journal must list the exact texts written, because a later update or restore compares
    // the store with them to tell whether a value is still ours.
    EXPECT_EQ(j.Entries, policyEntries(browsers_, values_.values));
    EXPECT_EQ(get(chrome(), "ProxySettings"), values_.values["ProxySettings"]);
    EXPECT_EQ(get(edge(), "WebRtcIPHandlingUrl"), values_.values["WebRtcIPHandlingUrl"]);

    auto again = ApplyPolicies(*store_, journal_, browsers_, values_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "已有未还原的浏览器策略记录，请先还原，或用更新代替重新应用");

    // Other shared/extra choices only change the values.
    ASSERT_TRUE(UpdatePolicies(*store_, journal_, browsers_, other_));
    EXPECT_EQ(get(edge(), "ProxySettings"), other_.values["ProxySettings"]);
    EXPECT_EQ(journal().Entries, policyEntries(browsers_, other_.values));

    // With Chrome alone the new set has two entries against the four in the journal. Accepting it
    // would leave Edge's values in place with no record of them, so the update is refused.
    auto changed = UpdatePolicies(*store_, journal_, {browsers_[0]}, other_);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "浏览器列表或策略项已变化，请先还原再重新应用");

    ASSERT_TRUE(RestorePolicies(*store_, journal_));
    EXPECT_EQ(present(), 0u);
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_TRUE(RestorePolicies(*store_, journal_));  // nothing to restore

    auto none = UpdatePolicies(*store_, journal_, browsers_, values_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "没有可更新的浏览器策略记录");
}

// Restore removes the keys that apply created once they are empty, and no other key.
TEST_P(Policies, KeysWeCreatedGoWhenEmpty) {
    // Setting this value creates Edge's key and its parents, including the test root, before apply
    // runs. What apply then has to create is just the Google key and Chrome below it, which the
    // journal lists parent first. A registry key with subkeys cannot be deleted by a plain delete,
    // so removal has to go the other way, Chrome before Google.
    ASSERT_TRUE(store_->Set(edge(), "HomepageLocation", "https://example.com/"));
    ASSERT_TRUE(ApplyPolicies(*store_, journal_, browsers_, values_));
    EXPECT_EQ(journal().CreatedKeys, (List{root_ + "\\Google", chrome()}));
    ASSERT_TRUE(RestorePolicies(*store_, journal_));
    EXPECT_FALSE(*store_->HasKey(chrome()));
    EXPECT_FALSE(*store_->HasKey(root_ + "\\Google"));
    EXPECT_TRUE(*store_->HasKey(edge()));
    EXPECT_EQ(get(edge(), "HomepageLocation"), "https://example.com/");
}

TEST_P(Policies, ForeignAndEqualValues) {
    // Exactly our text already there: accepted, and afterwards it is ours.
    ASSERT_TRUE(store_->Set(chrome(), "ProxySettings", values_.values["ProxySettings"]));
    ASSERT_TRUE(ApplyPolicies(*store_, journal_, browsers_, values_));
    ASSERT_TRUE(RestorePolicies(*store_, journal_));
    // The value was there before apply, but its text equalled ours, so restore removes it like the
    // others.
    EXPECT_FALSE(get(chrome(), "ProxySettings"));

    ASSERT_TRUE(store_->Set(edge(), "WebRtcIPHandlingUrl", "[]"));
    auto r = ApplyPolicies(*store_, journal_, browsers_, values_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), edge() + " 下已有 WebRtcIPHandlingUrl 策略（可能由单位或其他软件设置），未做任何修改");
    EXPECT_FALSE(fs::exists(journal_));
    // The one value present is the foreign one. Chrome comes before Edge in the list, so this also
    // shows that every entry is checked before the first is written.
    EXPECT_EQ(present(), 1u);
}

TEST_P(Policies, NonStringValueStopsBeforeTheJournal) {
    // Planted on the second browser, so that stopping without a Chrome value proves the check ran
    // ahead of the writes.
    plantNonString(edge(), "ProxySettings");
    auto r = ApplyPolicies(*store_, journal_, browsers_, values_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), notPlainString);
    EXPECT_FALSE(fs::exists(journal_));
    EXPECT_FALSE(get(chrome(), "ProxySettings"));
}

TEST_P(Policies, EditedValue) {
    ASSERT_TRUE(ApplyPolicies(*store_, journal_, browsers_, values_));
    ASSERT_TRUE(store_->Set(chrome(), "ProxySettings", "{\"ProxyMode\":\"direct\"}"));

    auto u = UpdatePolicies(*store_, journal_, browsers_, other_);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), chrome() + "\\ProxySettings 已被删除或修改，未覆盖");
    // Edge's value was untouched and could have been updated, but one edited value stops the whole
    // update before any write, and the journal keeps its stage.
    EXPECT_EQ(get(edge(), "ProxySettings"), values_.values["ProxySettings"]);  // nothing written
    EXPECT_EQ(journal().Stage, "applied");

    // Unlike an update, a restore does what it can: the three unchanged values go, the edited one
    // stays and is named in the error. The journal is kept so that a later restore can finish.
    auto r = RestorePolicies(*store_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "以下浏览器策略已被其他程序修改，未删除：" + chrome() + "\\ProxySettings");
    EXPECT_EQ(present(), 1u);
    EXPECT_EQ(get(chrome(), "ProxySettings"), "{\"ProxyMode\":\"direct\"}");
    EXPECT_TRUE(fs::exists(journal_));

    // The user puts our value back: the next restore finishes.
    ASSERT_TRUE(store_->Set(chrome(), "ProxySettings", values_.values["ProxySettings"]));
    ASSERT_TRUE(RestorePolicies(*store_, journal_));
    EXPECT_EQ(present(), 0u);
    EXPECT_FALSE(fs::exists(journal_));
}

// An update stopped half-way: the listed values, and our earlier ones, go; a value of
// another's form (written since by someone else) stays and is named.
TEST_P(Policies, ApplyingStageRemovesWhatIsOurs) {
    // Builds the state of an interrupted update by hand. The journal lists one set of values,
    // while Chrome's ProxySettings holds the text of the other set. In the "applying" stage that
    // text still counts as ours by its form, although it equals no listed entry.
    auto entries = policyEntries(browsers_, values_.values);
    ASSERT_TRUE(writeJSON(journal_, policyJournal{1, "applying", entries, {}}));
    ASSERT_TRUE(store_->Set(chrome(), "ProxySettings", other_.values["ProxySettings"]));
    ASSERT_TRUE(store_->Set(edge(), "WebRtcIPHandlingUrl", values_.values["WebRtcIPHandlingUrl"]));
    // A fixed proxy server is not the form we write, so this value must survive even though its
    // key and name are in the journal.
    ASSERT_TRUE(store_->Set(edge(), "ProxySettings", R"({"ProxyMode":"fixed_servers","ProxyServer":"proxy.corp:8080"})"));
    auto r = RestorePolicies(*store_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "以下浏览器策略已被其他程序修改，未删除：" + edge() + "\\ProxySettings");
    EXPECT_EQ(present(), 1u);
    EXPECT_TRUE(fs::exists(journal_));

    ASSERT_TRUE(store_->Delete(edge(), "ProxySettings"));
    ASSERT_TRUE(RestorePolicies(*store_, journal_));
    EXPECT_EQ(present(), 0u);
    EXPECT_FALSE(fs::exists(journal_));
}

TEST_P(Policies, UnreadableJournal) {
    ASSERT_TRUE(files::createDirectories(dir_));
    // The file exists but is cut off after one brace. Restore must report that and not treat it as
    // an absent journal, which would count as success and leave the policies in place. Update
    // gives the same message as for no journal.
    ASSERT_TRUE(files::writeFileAtomic(journal_, "{"));
    auto r = RestorePolicies(*store_, journal_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "浏览器策略记录无法读取，未做修改");
    auto u = UpdatePolicies(*store_, journal_, browsers_, values_);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "没有可更新的浏览器策略记录");
}

// The parameter doubles as the test name's suffix, so results read as memory or registry instead
// of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Stores, Policies, ::testing::Values("memory", "registry"),
                         [](const auto& p) { return p.param; });

TEST(PoliciesMemory, FailedWriteLeavesARestorableJournal) {
    MemoryStore store;
    auto dir = fs::temp_directory_path() / ("vantor-policy-fail-" + std::to_string(std::random_device{}()));
    auto journal = dir / "browser-policy.json";
    auto v = PolicyValues({"127.0.0.1:18789", false, {}, {}});
    ASSERT_TRUE(v);
    // Two writes succeed and the third fails, which leaves the first browser done and the second
    // untouched.
    store.setsBeforeFailure = 2;
    auto r = ApplyPolicies(store, journal, defaultBrowsers(), *v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "写入浏览器策略失败，已记录可还原的部分：Access is denied.");
    policyJournal j;
    ASSERT_TRUE(readJSON(journal, j));
    // The journal already lists all four entries while the store holds two, so it was written
    // before the values. Were it written afterwards, a failure here would leave two policies that
    // no restore knows about.
    EXPECT_EQ(j.Stage, "applying");
    EXPECT_EQ(j.Entries.size(), 4u);
    EXPECT_EQ(store.values.size(), 2u);

    // -1 switches the planned failure off. Restore then has to accept that two of the listed
    // values do not exist and still finish by removing the journal.
    store.setsBeforeFailure = -1;
    ASSERT_TRUE(RestorePolicies(store, journal));
    EXPECT_TRUE(store.values.empty());
    EXPECT_FALSE(fs::exists(journal));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
