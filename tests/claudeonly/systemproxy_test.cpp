/*
 * Tests how the Windows proxy settings are read and turned into an upstream proxy with a bypass
 * list. A table covers the conversion without touching the system, and a short test fixes the JSON
 * form of both types. The registry test writes to the current user's real Internet Settings, so a
 * guard object records the four values first and puts them back when the test ends. On other
 * platforms that test expects the read to fail.
 */
#include "claudeonly/systemproxy.hpp"
#include "platform/registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

using namespace vantor;
using namespace vantor::claudeonly;
using List = std::vector<std::string>;

bool onWindows() { return std::filesystem::path::preferred_separator == '\\'; }

TEST(UpstreamFromSystem, Table) {
    const char* pacMode =
        "系统代理正在使用 PAC 地址（例如代理软件的 PAC 模式），原型暂不支持与它合并；请改用代理软件的 TUN "
        "或普通系统代理模式";
    const char* socksOnly = "系统代理只设置了 SOCKS 等协议，原型暂不支持；请在代理软件中使用 HTTP 或混合端口";
    // When err is not empty only the message is compared, and want is ignored.
    struct Case {
        SystemProxy in;
        Upstream want;
        std::string err;
    };
    const Case cases[] = {
        {{false, "127.0.0.1:7890", "a.example;b.example", ""}, {}, ""},
        {{true, "  ", "a.example", ""}, {}, ""},
        {{false, "", "", "http://127.0.0.1:33331/pac"}, {}, pacMode},
        {{true, "127.0.0.1:7890", "", " \t"}, {"127.0.0.1:7890", {}}, ""},
        {{true, "127.0.0.1:7890", "", " x "}, {}, pacMode},
        {{true, " 127.0.0.1:7890 ", " localhost; ;127.*;;<local> ;", ""},
         {"127.0.0.1:7890", {"localhost", "127.*", "<local>"}}, ""},
        {{true, "http=127.0.0.1:8080;https=127.0.0.1:8443;socks=127.0.0.1:1080", "", ""}, {"127.0.0.1:8443", {}}, ""},
        {{true, "http=127.0.0.1:8080; HTTPS= ;socks=127.0.0.1:1080", "", ""}, {"127.0.0.1:8080", {}}, ""},
        {{true, "https=127.0.0.1:1;https=127.0.0.1:2;junk", "", ""}, {"127.0.0.1:2", {}}, ""},
        {{true, "socks=127.0.0.1:1080", "", ""}, {}, socksOnly},
        {{true, "http://127.0.0.1:7890", "", ""}, {"127.0.0.1:7890", {}}, ""},
        {{true, "https://127.0.0.1:7890", "", ""}, {"127.0.0.1:7890", {}}, ""},
        {{true, "HTTP://127.0.0.1:7890", "", ""}, {}, "无法识别系统代理地址：HTTP://127.0.0.1:7890"},
        {{true, " localhost:7890", "", ""}, {}, "无法识别系统代理地址： localhost:7890"},
        {{true, "127.0.0.1:0", "", ""}, {}, "无法识别系统代理地址：127.0.0.1:0"},
        {{true, "127.0.0.01:7890", "", ""}, {}, "无法识别系统代理地址：127.0.0.01:7890"},
        {{true, "[::1]:7890", "", ""}, {"[::1]:7890", {}}, ""},
        {{true, "[0:0::1]:7890", "", ""}, {"[::1]:7890", {}}, ""},
        {{true, "::1:7890", "", ""}, {}, "无法识别系统代理地址：::1:7890"},
    };
    for (const auto& c : cases) {
        auto r = UpstreamFromSystem(c.in);
        if (!c.err.empty()) {
            ASSERT_FALSE(r) << c.in.Server;
            EXPECT_EQ(r.error().message(), c.err);
        } else {
            ASSERT_TRUE(r) << c.in.Server << ": " << r.error().message();
            EXPECT_EQ(*r, c.want) << c.in.Server;
        }
    }
}

TEST(Upstream, JSON) {
    // Empty fields are left out, so a default upstream encodes as an empty object.
    EXPECT_EQ(json::encode(Upstream{}), "{}");
    EXPECT_EQ(json::encode(Upstream{"127.0.0.1:7890", {"a", "b"}}), R"({"proxy":"127.0.0.1:7890","bypass":["a","b"]})");
    EXPECT_EQ(json::encode(SystemProxy{true, "", "", ""}), R"({"enabled":true})");
}

constexpr std::string_view settingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Puts the user's Internet Settings values back as they were.
class SavedSettings {
public:
    SavedSettings() {
        auto k = platform::RegistryKey::open(platform::RegistryRoot::currentUser, settingsKey, false);
        // saved_ is filled in the order of names, and the destructor pairs the two by index. A
        // value that could not be read is stored as nullopt, which keeps the positions aligned.
        for (const char* name : names) {
            std::optional<platform::RegistryValue> v;
            if (k) {
                if (auto got = k->get(name)) v = *got;
            }
            saved_.push_back(v);
        }
    }
    ~SavedSettings() {
        // Create is used instead of open, so the values can be written back even if the key has
        // disappeared in the meantime.
        auto k = platform::RegistryKey::create(platform::RegistryRoot::currentUser, settingsKey);
        if (!k) return;
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const auto& v = saved_[i];
            // No saved value means there was nothing to read at the start, so whatever the test
            // wrote is removed. Otherwise the value is written back with a setter chosen by its
            // recorded type, because a switch restored as text would not be the same setting.
            if (!v) {
                (void)k->remove(names[i]);
            } else if (v->type == platform::RegistryType::dword) {
                (void)k->setDword(names[i], static_cast<std::uint32_t>(v->number));
            } else if (v->type == platform::RegistryType::qword) {
                (void)k->setQword(names[i], v->number);
            } else {
                (void)k->setString(names[i], v->text);
            }
        }
    }
    static constexpr const char* names[] = {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"};

private:
    std::vector<std::optional<platform::RegistryValue>> saved_;
};

TEST(ReadSystemProxy, Registry) {
    if (!onWindows()) {
        auto r = ReadSystemProxy();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "无法读取系统代理设置");
        return;
    }
    // This must be constructed before the first write below. Its destructor also runs when a
    // failed ASSERT returns early, so the settings are put back on that path too.
    SavedSettings saved;
    auto k = platform::RegistryKey::create(platform::RegistryRoot::currentUser, settingsKey);
    ASSERT_TRUE(k) << k.error().message();

    // A QWORD switch, a string server and a non-string override (read as empty).
    ASSERT_TRUE(k->setQword("ProxyEnable", 1ull << 40));
    ASSERT_TRUE(k->setString("ProxyServer", "127.0.0.1:7890"));
    ASSERT_TRUE(k->setDword("ProxyOverride", 5));
    (void)k->remove("AutoConfigURL");
    // The switch holds 2^40, whose low 32 bits are all zero. Reading it as enabled therefore needs
    // the full 64-bit number; a value cut to 32 bits would look switched off.
    auto r = ReadSystemProxy();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, (SystemProxy{true, "127.0.0.1:7890", "", ""}));

    ASSERT_TRUE(k->setDword("ProxyEnable", 0));
    ASSERT_TRUE(k->setString("ProxyOverride", "localhost;<local>"));
    ASSERT_TRUE(k->setString("AutoConfigURL", "http://127.0.0.1:1/pac"));
    r = ReadSystemProxy();
    ASSERT_TRUE(r) << r.error().message();
    // The server, override and PAC address are reported even though the switch is off; deciding
    // what to do with them is left to UpstreamFromSystem.
    EXPECT_EQ(*r, (SystemProxy{false, "127.0.0.1:7890", "localhost;<local>", "http://127.0.0.1:1/pac"}));

    // Missing values are not errors.
    for (const char* name : SavedSettings::names) (void)k->remove(name);
    r = ReadSystemProxy();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, SystemProxy{});
}

}  // namespace
