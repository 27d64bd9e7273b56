/*
 * Runs small YAML snippets through the two checks that decide whether a running proxy
 * configuration can be worked with. Every snippet first has to pass parseConfig, so a refusal seen
 * here comes from configRules or configReady and not from the parser. Refusals are compared by
 * their exact message, which ties these tables to the wording users see.
 */
#include "desktop/readiness.hpp"

#include "desktop/target.hpp"

#include <gtest/gtest.h>

using namespace vantor;
using namespace vantor::desktop;

TEST(Readiness, ConfigRules) {
    struct Case {
        const char* content;
        const char* error;  // nullptr: accepted
    };
    // An empty sequence is accepted, while a missing key, a scalar and an alias to a sequence
    // share one message. Within the sequence, an alias to a plain string is refused like a mapping
    // or nested list.
    Case cases[] = {
        {"rules:\n- DOMAIN-SUFFIX,Example.COM,Proxy\n- MATCH,Proxy\n", nullptr},
        {"rules: []\n", nullptr},
        {"mode: rule\n", "运行配置缺少普通 rules 序列"},
        {"rules: MATCH,DIRECT\n", "运行配置缺少普通 rules 序列"},
        {"list: &r [MATCH,DIRECT]\nrules: *r\n", "运行配置缺少普通 rules 序列"},
        {"rules:\n- {DOMAIN: a}\n", "运行配置包含无法安全核对的非文本规则"},
        {"rules:\n- [MATCH, DIRECT]\n", "运行配置包含无法安全核对的非文本规则"},
        {"x: &m MATCH,DIRECT\nrules:\n- *m\n", "运行配置包含无法安全核对的非文本规则"},
        {"rules:\n- DOMAIN-WILDCARD,*.a.com,X\n", "配置包含暂不支持核对的规则；未修改配置"},
        {"rules:\n- DOMAIN,example.com\n", "配置包含暂不支持核对的规则；未修改配置"},
    };
    for (const auto& c : cases) {
        auto doc = parseConfig(c.content);
        ASSERT_TRUE(doc.has_value()) << c.content;
        auto r = configRules(*doc);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.content;
            EXPECT_EQ(r.error().message(), c.error) << c.content;
        } else {
            EXPECT_TRUE(r.has_value()) << c.content;
        }
    }
    auto doc = parseConfig("rules:\n- DOMAIN-SUFFIX,Example.COM,Proxy\n- MATCH,Proxy\n");
    auto rules = configRules(*doc);
    ASSERT_EQ(rules->size(), 2u);
    // The domain is lower-cased but the target keeps its case; MATCH has no payload and gets an
    // empty one.
    EXPECT_EQ((*rules)[0], (apiRule{"DomainSuffix", "example.com", "Proxy"}));
    EXPECT_EQ((*rules)[1], (apiRule{"Match", "", "Proxy"}));
}

TEST(Readiness, ModeAndTun) {
    const char* const kMode = "只支持 Rule/规则模式，请先在已有代理软件中启用规则模式";
    const char* const kTun = "请先在已有代理软件中启用 TUN；本工具不会擅自修改系统网络模式";
    struct Case {
        const char* content;
        const char* error;
    };
    // The mode ignores case, but enable does not: True is refused.
    Case cases[] = {
        {"mode: Rule\ntun:\n  enable: true\n", nullptr},
        {"mode: RULE\ntun: {enable: true}\n", nullptr},
        {"tun:\n  enable: true\n", kMode},
        {"mode: global\ntun:\n  enable: true\n", kMode},
        {"mode: [rule]\ntun:\n  enable: true\n", kMode},
        {"mode: rule\n", kTun},
        {"mode: rule\ntun: true\n", kTun},
        {"mode: rule\ntun:\n  enable: True\n", kTun},
        {"mode: rule\ntun:\n  enable: false\n", kTun},
        {"mode: rule\ntun:\n  stack: system\n", kTun},
    };
    for (const auto& c : cases) {
        auto doc = parseConfig(c.content);
        ASSERT_TRUE(doc.has_value()) << c.content;
        auto r = configReady(*doc);
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.content;
            EXPECT_EQ(r.error().message(), c.error) << c.content;
        } else {
            // GoogleTest evaluates the streamed operands only on failure, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.content << r.error().message();
        }
    }
}
