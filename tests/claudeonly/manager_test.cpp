#include "claudeonly/manager.hpp"

#include "base/files.hpp"
#include "claudeonly/claudecode.hpp"
#include "claudeonly/jsonfile.hpp"
#include "memory_store.hpp"
#include "platform/environment.hpp"
#include "testenv.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::claudeonly;
using List = std::vector<std::string>;

const char* proxyEnv[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "NO_PROXY", "no_proxy"};

// The members depend on their order: manager_ is declared after the store, the proxy and the
// counter its reader uses, so it is destroyed before them.
class ModeManager : public ::testing::Test {
protected:
    void SetUp() override {
        // The program's environment must not name a proxy unless a test says so.
        for (const char* name : proxyEnv) {
            saved_.push_back(platform::environmentVariable(name));
            ASSERT_TRUE(test::setEnvironmentVariable(name, ""));
        }
        // Only the name is made here, not the directory. Tests check that root_ does not exist to
        // prove that a refused call wrote nothing, so creating it in SetUp would break them.
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("vantor-mode-" + std::to_string(rd()));
        settings_ = root_ / "home" / ".claude" / "settings.json";
        store_ = std::make_shared<MemoryStore>();
        // The third field is the exception list in its Windows form, separated by semicolons.
        // ApplyReapplyAndRestore expects it back as the two entries localhost and <local>.
        system_ = {true, "127.0.0.1:7890", "localhost;<local>", ""};
        // The lambda reads system_ through this at the time of the call, so a test that edits
        // system_ changes what the next Apply, Check or Sync sees.
        manager_ = std::make_unique<Manager>(root_ / "private", store_, defaultBrowsers(), settings_, [this] {
            ++reads_;
            return Result<SystemProxy>(system_);
        });
    }
    void TearDown() override {
        for (std::size_t i = 0; i < saved_.size(); ++i) (void)test::setEnvironmentVariable(proxyEnv[i], saved_[i]);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Any read error gives "<missing>", so a file that is not there fails a comparison with a
    // readable text instead of ending the test.
    std::string read(const fs::path& p) {
        auto r = files::readFile(p);
        return r ? *r : "<missing>";
    }
    // The folder has to be made first because a fresh fixture has none. A failed ASSERT in here
    // leaves this helper but not the calling test.
    void put(const std::string& text) {
        ASSERT_TRUE(files::createDirectories(settings_.parent_path()));
        ASSERT_TRUE(files::writeFileAtomic(settings_, text));
    }
    // Empty both for a value that is not there and for one planted with a non-string type, since
    // the store keeps the latter as an empty optional.
    std::optional<std::string> policy(const std::string& browserKey, const std::string& name) {
        auto it = store_->values.find({browserKey, name});
        if (it == store_->values.end()) return std::nullopt;
        return it->second;
    }
    const std::string chrome = "Software\\Policies\\Google\\Chrome";
    const std::string edge = "Software\\Policies\\Microsoft\\Edge";

    fs::path root_, settings_;
    std::shared_ptr<MemoryStore> store_;
    SystemProxy system_;
    // Counts calls of the proxy reader, so a test can tell that a refusal came before the system
    // proxy was looked at.
    int reads_ = 0;
    std::unique_ptr<Manager> manager_;
    // Filled in the order of proxyEnv, so the same index in both belongs to one name. It is
    // shorter than proxyEnv if SetUp stopped early.
    List saved_;
};

// With neither part chosen, Apply must fail before it reads the proxy or creates its private
// directory, and return a default state.
TEST_F(ModeManager, Preconditions) {
    auto [st, r] = manager_->Apply("127.0.0.1:18789", Settings{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "请至少选择一项：浏览器中的 Claude 或 Claude Code");
    EXPECT_EQ(json::encode(st), json::encode(ModeStatus{}));
    EXPECT_EQ(reads_, 0);
    EXPECT_FALSE(fs::exists(root_));

    // No store and no proxy reader stands for a system without browser policies. Apply and Check
    // refuse the browser part, while Sync and Restore succeed because nothing was ever applied in
    // this directory.
    Manager bare(root_ / "private", nullptr, defaultBrowsers(), settings_, nullptr);
    Settings both{true, true, false, {}};
    auto [st2, r2] = bare.Apply("127.0.0.1:18789", both);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), windowsOnly);
    auto c = bare.Check("127.0.0.1:18789", both);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), windowsOnly);
    EXPECT_FALSE(bare.Sync().first);
    EXPECT_TRUE(bare.Sync().second);
    EXPECT_TRUE(bare.Restore());
}

TEST_F(ModeManager, StatusJSON) {
    EXPECT_EQ(json::encode(manager_->Status()),
              R"({"active":false,"browser":false,"claudeCode":false,"upstream":"","hosts":0,"updatedAt":"0001-01-01T00:00:00Z","needsUpdate":false})");
}

TEST_F(ModeManager, ApplyReapplyAndRestore) {
    Settings both{true, true, false, {"docs.example.com"}};
    ASSERT_TRUE(manager_->Check("127.0.0.1:18789", both));
    EXPECT_TRUE(store_->values.empty());
    EXPECT_FALSE(fs::exists(settings_));

    auto [st, r] = manager_->Apply("127.0.0.1:18789", both);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(st.Active && st.Browser && st.ClaudeCode);
    EXPECT_EQ(st.Gateway, "127.0.0.1:18789");
    EXPECT_EQ(st.Upstream, "127.0.0.1:7890");
    EXPECT_EQ(st.Hosts, 8);
    EXPECT_TRUE(st.Warnings.empty());
    EXPECT_FALSE(st.UpdatedAt.isZero());
    EXPECT_EQ(store_->values.size(), 4u);
    EXPECT_NE(read(settings_).find("http://127.0.0.1:18789"), std::string::npos);
    modeRecord rec;
    ASSERT_TRUE(readJSON(manager_->record(), rec));
    EXPECT_EQ(rec.Upstream.Bypass, (List{"localhost", "<local>"}));

    // Same gateway again: the policies are updated, the Claude Code file is left alone
    // (the user's later edit survives byte for byte).
    const std::string edited = read(settings_) + "\n\n";
    put(edited);
    Settings shared = both;
    shared.IncludeShared = true;
    auto [st2, r2] = manager_->Apply("127.0.0.1:18789", shared);
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_EQ(st2.Hosts, 15);
    EXPECT_EQ(read(settings_), edited);

    // A new port: Claude Code is restored and applied again, the policies follow.
    const auto oldProxy = policy(chrome, "ProxySettings");
    auto [st3, r3] = manager_->Apply("127.0.0.1:18790", shared);
    ASSERT_TRUE(r3) << r3.error().message();
    // The first restore took our env out of the edited file and kept the user's two line
    // feeds; the new edit goes into the empty object that was left.
    EXPECT_EQ(read(settings_),
              "{\n  \"env\": {\n    \"HTTPS_PROXY\": \"http://127.0.0.1:18790\",\n"
              "    \"NO_PROXY\": \"localhost,127.0.0.1,::1\",\n    \"https_proxy\": \"http://127.0.0.1:18790\",\n"
              "    \"no_proxy\": \"localhost,127.0.0.1,::1\"\n  }\n}\n\n\n");
    EXPECT_NE(policy(chrome, "ProxySettings"), oldProxy);
    EXPECT_EQ(policy(chrome, "ProxySettings"), policy(edge, "ProxySettings"));
    EXPECT_EQ(st3.Gateway, "127.0.0.1:18790");

    ASSERT_TRUE(manager_->Restore());
    EXPECT_TRUE(store_->values.empty());
    // Untouched since the second edit: what that edit found comes back.
    EXPECT_EQ(read(settings_), "{\n}\n\n\n");
    EXPECT_FALSE(fs::exists(manager_->record()));
    auto after = manager_->Status();
    EXPECT_FALSE(after.Active);
    EXPECT_TRUE(after.UpdatedAt.isZero());
}

// Apply takes the settings as the complete wish: a part that is on and now comes as false is
// removed, not left as it was.
TEST_F(ModeManager, TurningPartsOff) {
    put(R"({"model":"opus"})");
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", {true, true, false, {}}).second);

    auto [st, r] = manager_->Apply("127.0.0.1:18789", {false, true, false, {}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(store_->values.empty());
    EXPECT_FALSE(st.Browser);
    EXPECT_TRUE(st.ClaudeCode);
    // The upstream belongs to the browser part. Claude Code alone does not use the system proxy,
    // so none is reported.
    EXPECT_EQ(st.Upstream, "");

    auto [st2, r2] = manager_->Apply("127.0.0.1:18789", {true, false, false, {}});
    ASSERT_TRUE(r2) << r2.error().message();
    // The compact text without a final newline shows that the original bytes came back. Taking the
    // variables out and encoding again would have changed the layout.
    EXPECT_EQ(read(settings_), R"({"model":"opus"})");
    EXPECT_TRUE(st2.Browser);
    EXPECT_FALSE(st2.ClaudeCode);
    EXPECT_EQ(store_->values.size(), 4u);
}

// Apply writes the policies before the Claude Code file, so a refusal of the second part has to
// undo the first. The variable in the way is http_proxy in lower case, although the manager writes
// HTTPS_PROXY: any such proxy variable counts as a conflict.
TEST_F(ModeManager, ClaudeCodeFailureTakesFreshPoliciesAway) {
    put(R"({"env":{"http_proxy":"http://10.0.0.1:3128"}})");
    Settings both{true, true, false, {}};
    auto c = manager_->Check("127.0.0.1:18789", both);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "Claude Code 设置里已有代理变量 http_proxy，未覆盖；请先确认它的用途");

    auto [st, r] = manager_->Apply("127.0.0.1:18789", both);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Claude Code 设置里已有代理变量 http_proxy，未覆盖；请先确认它的用途");
    // The store counts successful writes and does not count back on deletion. Four writes with no
    // values left therefore prove that the policies were written and removed, not that they were
    // skipped.
    EXPECT_EQ(store_->sets, 4);  // written, then taken away
    EXPECT_TRUE(store_->values.empty());
    EXPECT_FALSE(st.Active);
    EXPECT_FALSE(fs::exists(manager_->policyJournal()));
    EXPECT_FALSE(fs::exists(manager_->record()));

    // Policies that were only updated stay updated.
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", {true, false, false, {}}).second);
    // Here the browser part was already on, so the failed call only updated it. Removing it would
    // take away something an earlier, successful call had set up.
    auto [st2, r2] = manager_->Apply("127.0.0.1:18789", {true, true, true, {}});
    ASSERT_FALSE(r2);
    EXPECT_TRUE(st2.Browser);
    EXPECT_EQ(store_->values.size(), 4u);
}

// Three writes pass and the fourth fails, leaving an incomplete set that must be removed. Deletion
// in the store ignores this counter, so the removal itself can succeed, and with nothing left to
// restore the journal goes too.
TEST_F(ModeManager, FailedPolicyWriteIsTakenBack) {
    store_->setsBeforeFailure = 3;
    auto [st, r] = manager_->Apply("127.0.0.1:18789", {true, false, false, {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "写入浏览器策略失败，已记录可还原的部分：Access is denied.");
    EXPECT_TRUE(store_->values.empty());
    EXPECT_FALSE(st.Browser);
    EXPECT_FALSE(fs::exists(manager_->policyJournal()));
    EXPECT_FALSE(fs::exists(manager_->record()));
}

// Sync returns whether it changed something, and separately whether it succeeded. Following the
// steps needs the current proxy in mind: port 7890 at the start, 7891 after the first change, and
// a refused 7892 at the end.
TEST_F(ModeManager, Sync) {
    Settings browser{true, false, false, {}};
    EXPECT_FALSE(manager_->Sync().first);  // nothing applied
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", browser).second);
    // Kept as text so that a Sync without a new proxy can be shown to leave the record exactly as
    // it was.
    const std::string record = read(manager_->record());
    const auto proxy = policy(edge, "ProxySettings");

    auto [same, err] = manager_->Sync();
    EXPECT_FALSE(same);
    EXPECT_TRUE(err);
    EXPECT_EQ(read(manager_->record()), record);

    system_.Server = "127.0.0.1:7891";
    auto [changed, err2] = manager_->Sync();
    ASSERT_TRUE(err2) << err2.error().message();
    EXPECT_TRUE(changed);
    EXPECT_NE(policy(edge, "ProxySettings"), proxy);
    EXPECT_EQ(policy(chrome, "ProxySettings"), policy(edge, "ProxySettings"));
    EXPECT_EQ(manager_->Status().Upstream, "127.0.0.1:7891");

    // A changed exception list alone counts too; a PAC-mode system proxy is refused.
    system_.Override = "localhost";
    EXPECT_TRUE(manager_->Sync().first);
    system_.AutoConfigURL = "http://127.0.0.1:1/pac";
    auto [no, err3] = manager_->Sync();
    EXPECT_FALSE(no);
    ASSERT_FALSE(err3);
    EXPECT_NE(err3.error().message().find("PAC 地址"), std::string::npos);

    // Someone edited a policy: the update is refused and nothing changes.
    system_.AutoConfigURL.clear();
    // The PAC address is cleared first, or its refusal would hide this one. The new port gives
    // Sync an update to make, which then meets a value that is not the one it wrote.
    store_->values[{chrome, "ProxySettings"}] = "{}";
    system_.Server = "127.0.0.1:7892";
    auto [no2, err4] = manager_->Sync();
    EXPECT_FALSE(no2);
    ASSERT_FALSE(err4);
    EXPECT_EQ(err4.error().message(), chrome + "\\ProxySettings 已被删除或修改，未覆盖");
    // The record moves on only with a successful update, so the status still names port 7891 and
    // not the refused 7892.
    EXPECT_EQ(manager_->Status().Upstream, "127.0.0.1:7891");
}

// A value that no longer matches what was written belongs to someone else and stays. The Claude
// Code part is still undone, and the journal and record are kept because the browser part is not
// finished.
TEST_F(ModeManager, RestoreKeepsWhatOthersChanged) {
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", {true, true, false, {}}).second);
    store_->values[{edge, "ProxySettings"}] = "{\"ProxyMode\":\"system\"}";
    auto r = manager_->Restore();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "以下浏览器策略已被其他程序修改，未删除：" + edge + "\\ProxySettings");
    // There was no settings file before the apply, so undoing it removes the file instead of
    // leaving an empty object.
    EXPECT_FALSE(fs::exists(settings_));
    EXPECT_TRUE(fs::exists(manager_->policyJournal()));
    EXPECT_TRUE(fs::exists(manager_->record()));
    auto st = manager_->Status();
    EXPECT_TRUE(st.Browser);
    EXPECT_FALSE(st.ClaudeCode);
    EXPECT_TRUE(st.Active);

    // Both parts are attempted and both problems reported, Claude Code's first.
    ASSERT_TRUE(ApplyClaudeCode(settings_, manager_->codeJournal(), "http://127.0.0.1:18789"));
    put(R"({"env":{"HTTPS_PROXY":"http://127.0.0.1:1"}})");
    // It shares the private directory, so it finds the journals of the other manager. Without a
    // store it cannot undo the recorded policies, whereas in Preconditions the same kind of
    // manager had nothing to undo and succeeded.
    Manager bare(root_ / "private", nullptr, defaultBrowsers(), settings_, nullptr);
    auto both = bare.Restore();
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(),
              "Claude Code 设置里的 HTTPS_PROXY 已被改成其他值，未删除；浏览器策略只能在 Windows 上还原");
    EXPECT_TRUE(fs::exists(manager_->record()));
}

// Claude Code's settings env wins over its environment, and both spellings are written:
// proxy variables in the environment are no reason for a warning.
TEST_F(ModeManager, ProxyInTheEnvironmentIsNoWarning) {
    for (const char* name : proxyEnv) ASSERT_TRUE(test::setEnvironmentVariable(name, "http://127.0.0.1:9"));
    auto [st, r] = manager_->Apply("127.0.0.1:18789", {true, true, false, {}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(st.Warnings.empty());
    EXPECT_TRUE(manager_->Status().Warnings.empty());
    EXPECT_TRUE(claudeCodeHolds(settings_, "http://127.0.0.1:18789"));

    // Exception entries the browser ignores are still reported.
    system_.Override = "10.0.0.0/33";
    auto [st2, r2] = manager_->Apply("127.0.0.1:18789", {true, true, false, {}});
    ASSERT_TRUE(r2);
    EXPECT_EQ(st2.Warnings, (List{"忽略无法安全转换的代理例外：\"10.0.0.0/33\""}));
}

// Each refusal needs the earlier obstacle out of the way, so the proxy is set back to an HTTP one
// before the policy conflict is tried. None of the checks may create a file.
TEST_F(ModeManager, CheckPassesErrorsUp) {
    system_.Server = "socks=127.0.0.1:1080";
    auto c = manager_->Check("127.0.0.1:18789", {true, false, false, {}});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "系统代理只设置了 SOCKS 等协议，原型暂不支持；请在代理软件中使用 HTTP 或混合端口");
    // Claude Code alone does not read the system proxy, but the gateway is still checked.
    EXPECT_TRUE(manager_->Check("127.0.0.1:18789", {false, true, false, {}}));
    auto g = manager_->Check("10.0.0.1:18789", {false, true, false, {}});
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "网关地址必须是本机回环地址和端口，例如 127.0.0.1:18789");

    store_->values[{chrome, "WebRtcIPHandlingUrl"}] = "[]";
    system_.Server = "127.0.0.1:7890";
    auto f = manager_->Check("127.0.0.1:18789", {true, false, false, {}});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), chrome + " 下已有 WebRtcIPHandlingUrl 策略（可能由单位或其他软件设置），未做任何修改");
    EXPECT_FALSE(fs::exists(root_));
}

}  // namespace

namespace {

// The state is what is really there: a failed Claude Code write leaves nothing that counts
// as applied, and a settings file or policy that went away is reported and repaired by
// the next apply.
TEST_F(ModeManager, StateIsWhatIsReallyThere) {
    Settings code{false, true, false, {}};
    // The settings folder is a plain file: the apply fails and nothing counts as applied.
    put("{}");
    // The put call above is there for the folders it creates. Replacing the last one with a file
    // makes it impossible to create the settings file below it.
    fs::remove_all(settings_.parent_path());
    ASSERT_TRUE(files::writeFileAtomic(settings_.parent_path(), "plain file"));
    auto [failed, r] = manager_->Apply("127.0.0.1:18789", code);
    ASSERT_FALSE(r);
    EXPECT_FALSE(failed.ClaudeCode);
    fs::remove(settings_.parent_path());
    auto [st, r2] = manager_->Apply("127.0.0.1:18789", code);
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_NE(read(settings_).find("http://127.0.0.1:18789"), std::string::npos);

    // The user deletes the settings file: the status says so, the same apply writes it again.
    fs::remove(settings_);
    auto lost = manager_->Status();
    EXPECT_EQ(lost.Warnings, (List{"Claude Code 设置文件里已没有本程序写入的代理；重新启用专用模式即可修复。"}));
    // The gateway is unchanged, yet the file must be written. An unchanged gateway lets Apply skip
    // the file only while the variables are still in it.
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", code).second);
    EXPECT_NE(read(settings_).find("http://127.0.0.1:18789"), std::string::npos);
    EXPECT_TRUE(manager_->Status().Warnings.empty());

    // A policy value removed behind our back is reported.
    ASSERT_TRUE(manager_->Apply("127.0.0.1:18789", Settings{true, true, false, {}}).second);
    EXPECT_TRUE(manager_->Status().Warnings.empty());
    // Erased from the map directly, past the manager, so its journal still lists a value the store
    // no longer has.
    store_->values.erase({edge, "ProxySettings"});
    EXPECT_EQ(manager_->Status().Warnings,
              (List{"浏览器策略与本程序写入的不一致（已被删除、修改或未写完）；请先恢复，再重新启用。"}));
}

}  // namespace

namespace {

// A machine-wide proxy policy (HKLM) wins over the user's: the browser part is refused
// before anything is written; Claude Code alone is not concerned.
TEST_F(ModeManager, MachineProxyPolicyIsRefused) {
    struct row {
        std::string key;
        const char* name;
    };
    // Each row plants one policy name in a store of its own. The user store is shared by all rows,
    // which works because every row must leave it empty.
    for (const row& r : {row{chrome, "ProxySettings"}, row{edge, "ProxyServer"}, row{chrome, "ProxyMode"}, row{edge, "ProxyPacUrl"}}) {
        auto machine = std::make_shared<MemoryStore>();
        if (std::string(r.name) == "ProxyMode") {
            machine->plantNonString(r.key, r.name);  // a value of another type counts as set too
        } else {
            // The same text is used for names that expect different kinds of value: being set is
            // enough for the refusal, whatever the content.
            machine->values[{r.key, r.name}] = "http://203.0.113.9/proxy.pac";
        }
        // The last argument is the machine-wide store. The fixture's manager is built without one,
        // so the other tests never meet this refusal.
        Manager m(root_ / "private", store_, defaultBrowsers(), settings_, [] { return Result<SystemProxy>(SystemProxy{}); },
                  machine);
        const std::string browser = r.key == chrome ? "Chrome" : "Edge";
        const std::string message = "本机已有管理员为 " + browser + " 设置的机器级代理策略（HKLM\\" + r.key + "\\" + r.name +
                                    "），它会覆盖本程序的设置；未做任何修改。";
        auto checked = m.Check("127.0.0.1:18789", Settings{true, true, false, {}});
        ASSERT_FALSE(checked) << r.name;
        EXPECT_EQ(checked.error().message(), message);
        auto [st, applied] = m.Apply("127.0.0.1:18789", Settings{true, true, false, {}});
        ASSERT_FALSE(applied) << r.name;
        EXPECT_EQ(applied.error().message(), message);
        EXPECT_TRUE(store_->values.empty());
        EXPECT_FALSE(fs::exists(settings_));
        EXPECT_TRUE(m.Check("127.0.0.1:18789", Settings{false, true, false, {}}));
    }
}

}  // namespace
