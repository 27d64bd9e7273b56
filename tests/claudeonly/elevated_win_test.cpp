// The elevated policy step as a real child process: VantorPolicy.exe started with "runas"
// (Wine shows no consent prompt) connects back over the pipe and writes the user's policies
// through HKEY_USERS\<SID>, while this process's own writes are refused as the user's real
// policy key refuses them. Vantor.exe itself no longer acts as the step.
#include "claudeonly/elevated.hpp"

#include "claudeonly/jsonfile.hpp"
#include "platform/elevation.hpp"
#include "platform/registry.hpp"
#include "platform/security.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::claudeonly;

// The user's store as a standard user has it: reads pass, writes are denied.
class ReadOnlyRegistry : public RegistryStore {
public:
    Result<void> Delete(std::string_view, std::string_view) override { return denied(); }
    Result<void> Set(std::string_view, std::string_view, std::string_view) override { return denied(); }
    Result<void> RemoveEmptyKey(std::string_view) override { return denied(); }

private:
    static std::unexpected<Error> denied() { return fail("Access is denied.", ErrorKind::denied); }
};

class ElevatedChild : public ::testing::Test {
protected:
    void SetUp() override {
        auto user = platform::currentUserSid();
        ASSERT_TRUE(user) << user.error().message();
        sid_ = *user;
        // The fixed keys are the only ones the step writes; the test prefix starts without them.
        for (const char* key : {"Software\\Policies\\Google", "Software\\Policies\\Microsoft\\Edge"}) {
            ASSERT_TRUE(platform::deleteRegistryTree(platform::RegistryRoot::currentUser, key));
        }
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vantor-elevated-win-" + std::to_string(rd()));
        auto v = PolicyValues({"127.0.0.1:18789", false, {}, {}});
        ASSERT_TRUE(v);
        values_ = *v;
    }
    void TearDown() override {
        for (const char* key : {"Software\\Policies\\Google", "Software\\Policies\\Microsoft\\Edge"}) {
            (void)platform::deleteRegistryTree(platform::RegistryRoot::currentUser, key);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    ElevatedStore store(const std::string& sid) {
        return ElevatedStore(std::make_shared<ReadOnlyRegistry>(), sid, elevatedStep(VANTOR_POLICY_EXE));
    }

    std::string sid_;
    fs::path dir_;
    policyValuesResult values_;
};

TEST_F(ElevatedChild, AppliesAndRestoresThroughTheStep) {
    ElevatedStore s = store(sid_);
    const fs::path journal = dir_ / "browser-policy.json";
    ASSERT_TRUE(ApplyPolicies(s, journal, defaultBrowsers(), values_)) ;

    RegistryStore user;
    for (const auto& e : policyEntries(defaultBrowsers(), values_.values)) {
        auto v = user.Get(e.Key, e.Name);
        ASSERT_TRUE(v && *v) << e.Key << "\\" << e.Name;
        EXPECT_EQ(**v, e.Value);
    }

    auto r = RestorePolicies(s, journal);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(*platform::registryKeyExists(platform::RegistryRoot::currentUser, "Software\\Policies\\Google"));
    EXPECT_FALSE(*platform::registryKeyExists(platform::RegistryRoot::currentUser, "Software\\Policies\\Microsoft\\Edge"));
}

TEST_F(ElevatedChild, RefusesAnotherAccountAndForeignData) {
    const std::string chrome = defaultBrowsers()[0].Key;
    auto set = [&](const std::string& key, const policyParams& built) {
        return policyBatch{{{"set", key, "ProxySettings", values_.values["ProxySettings"]}}, built};
    };
    // The step checks the SID against the owner of its pipe.
    ElevatedStore other = store("S-1-5-21-1004336348-1177238915-682003330-500");
    auto r = other.Commit(set(chrome, values_.built));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "管理员授权步骤未完成：管理员步骤只修改发起请求的账户的浏览器策略，未做修改");

    ElevatedStore s = store(sid_);
    r = s.Commit(set("Software\\Microsoft\\Windows\\CurrentVersion\\Run", values_.built));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("管理员授权步骤未完成：管理员步骤拒绝修改不属于 Claude 专用模式的项 "))
        << r.error().message();
    // Other sites to a proxy that is not the user's own.
    policyParams elsewhere = values_.built;
    elsewhere.Upstream.Proxy = "203.0.113.66:8080";
    r = s.Commit(set(chrome, elsewhere));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "管理员授权步骤未完成：管理员步骤只把其他网站交给该账户自己的系统代理，未做修改");
    EXPECT_FALSE(*platform::registryKeyExists(platform::RegistryRoot::currentUser, "Software\\Policies\\Google"));
}

// Only "--policy-step <pipe>" makes a step; the main program, and the step with any other
// command line, end without connecting to the pipe (the exchange appends the pipe's name).
TEST_F(ElevatedChild, OnlyTheStepProgramWithItsOptionConnects) {
    const std::string request =
        json::encode(policyRequestFor(sid_, {{{"set", defaultBrowsers()[0].Key, "ProxySettings", ""}}, values_.built}));
    const struct {
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {VANTOR_EXE, {std::string(policyStepOption)}},
        {VANTOR_POLICY_EXE, {}},
        {VANTOR_POLICY_EXE, {std::string(policyStepOption), "--policy-step"}},
        {VANTOR_POLICY_EXE, {"--proxy"}},
    };
    for (const auto& c : cases) {
        auto r = platform::exchangeElevated(c.program, c.args, request, std::chrono::seconds(60));
        ASSERT_FALSE(r) << c.program << " " << c.args.size();
        EXPECT_EQ(r.error().message(), "the elevated step ended without connecting") << c.program << " " << c.args.size();
    }
    EXPECT_FALSE(*platform::registryKeyExists(platform::RegistryRoot::currentUser, "Software\\Policies\\Google"));
}

}  // namespace
