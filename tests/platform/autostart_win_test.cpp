// The user's Run entry in the real registry (under Wine): written quoted with the flag, read
// back only when it names this executable, replaced when it names another, removed.
#include "platform/autostart.hpp"

#include "base/files.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace vantor;
using namespace vantor::platform;

namespace {

Result<RegistryValue> runValue() {
    auto key = RegistryKey::open(RegistryRoot::currentUser, autostartRunKey, false);
    if (!key) return fail(key.error());
    return key->get(autostartValueName);
}

void writeRunValue(const std::string& text) {
    auto key = RegistryKey::create(RegistryRoot::currentUser, autostartRunKey);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_TRUE(key->setString(autostartValueName, text));
}

// Wine starts the Run entries when a prefix boots: whatever this test writes is put back
// as it was.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto v = runValue()) before_ = *v;
        auto path = executablePath();
        ASSERT_TRUE(path);
        exe_ = files::utf8FromPath(*path);
    }
    void TearDown() override {
        auto key = RegistryKey::create(RegistryRoot::currentUser, autostartRunKey);
        ASSERT_TRUE(key);
        if (before_) {
            EXPECT_TRUE(key->setString(autostartValueName, before_->text));
        } else {
            (void)key->remove(autostartValueName);
        }
    }
    std::optional<RegistryValue> before_;
    std::string exe_;
};

}  // namespace

TEST_F(Autostart, OnWritesThisProgramQuotedWithTheFlagAndOffRemovesIt) {
    ASSERT_TRUE(setAutostart(false));
    EXPECT_TRUE(runValue().error().isNotFound());
    EXPECT_EQ(autostartEnabled(), Result<bool>(false));
    EXPECT_TRUE(setAutostart(false)) << "a missing value is already off";

    ASSERT_TRUE(setAutostart(true));
    auto v = runValue();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, RegistryType::string);
    EXPECT_EQ(v->text, "\"" + exe_ + "\" --autostart");
    EXPECT_EQ(autostartEnabled(), Result<bool>(true));
    ASSERT_TRUE(setAutostart(true)) << "turning it on twice is fine";
    EXPECT_EQ(runValue()->text, "\"" + exe_ + "\" --autostart");

    ASSERT_TRUE(setAutostart(false));
    EXPECT_TRUE(runValue().error().isNotFound());
    EXPECT_EQ(autostartEnabled(), Result<bool>(false));
}

TEST_F(Autostart, ReadsOnOnlyForThisExecutableAndTurningOnReplacesAnother) {
    std::string upper = exe_, slashed = exe_;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string folder = exe_.substr(0, exe_.rfind('\\'));
    struct Case {
        std::string value;
        bool on;
    };
    const Case cases[] = {
        {"\"" + exe_ + "\" --autostart", true},
        {"\"" + upper + "\" --autostart", true},  // Windows' file names ignore case
        {"\"" + slashed + "\" --autostart", true},
        {"\"" + exe_ + "\"", true},
        {"\"" + folder + "\\old\\Vantor.exe\" --autostart", false},  // an older install's folder
        {"\"C:\\Users\\u\\AppData\\Local\\Programs\\Vantor\\Vantor.exe\" --autostart", false},
        {"\"" + exe_ + ".old\" --autostart", false},
        {"\"" + exe_, false},  // the quote never ends
        {"", false},
    };
    for (const auto& c : cases) {
        writeRunValue(c.value);
        EXPECT_EQ(autostartEnabled(), Result<bool>(c.on)) << c.value;
    }

    // An entry of another folder is replaced by this program's.
    writeRunValue(cases[4].value);
    ASSERT_TRUE(setAutostart(true));
    EXPECT_EQ(runValue()->text, "\"" + exe_ + "\" --autostart");
    EXPECT_EQ(autostartEnabled(), Result<bool>(true));

    // A value of another type is not an entry of ours either, and is replaced as well.
    {
        auto key = RegistryKey::create(RegistryRoot::currentUser, autostartRunKey);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->setDword(autostartValueName, 1));
    }
    EXPECT_EQ(autostartEnabled(), Result<bool>(false));
    ASSERT_TRUE(setAutostart(true));
    EXPECT_EQ(runValue()->type, RegistryType::string);
    EXPECT_EQ(autostartEnabled(), Result<bool>(true));
}
