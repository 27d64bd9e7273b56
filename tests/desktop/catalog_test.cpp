#include "desktop/catalog.hpp"

#include <gtest/gtest.h>

using vantor::desktop::ValidateExtraDomains;

TEST(Catalog, ValidateExtraDomains) {
    using List = std::vector<std::string>;
    struct Case {
        List in;
        List want;
        const char* err;
    };
    const char* notHost = "补充域名需为完整主机名，不含网址、通配符或IP";
    const char* badFormat = "补充域名格式无效";
    const char* notASCII = "补充域名仅支持ASCII主机名";
    Case cases[] = {
        {{" B.Example.com ", "a.example.com", "", "b.example.com"}, {"a.example.com", "b.example.com"}, ""},
        {{}, {}, ""},
        {{"   "}, {}, ""},
        {{"localhost"}, {}, notHost},
        {{"https://claude.ai"}, {}, notHost},
        {{"*.claude.ai"}, {}, notHost},
        {{"1.2.3.4"}, {}, notHost},
        {{"a,b.com"}, {}, notHost},
        {{std::string(250, 'a') + ".com"}, {}, notHost},
        {{"a..com"}, {}, badFormat},
        {{"a.com."}, {}, badFormat},
        {{"-a.com"}, {}, badFormat},
        {{std::string(64, 'a') + ".com"}, {}, badFormat},
        {{"a_b.com"}, {}, notASCII},
        {{"b\xc3\xbc" "cher.de"}, {}, notASCII},
        {List(33, ""), {}, "补充域名最多32个"},
    };
    for (const auto& c : cases) {
        auto r = ValidateExtraDomains(c.in);
        if (*c.err) {
            ASSERT_FALSE(r) << (c.in.empty() ? "" : c.in[0]);
            EXPECT_EQ(r.error().message(), c.err) << (c.in.empty() ? "" : c.in[0]);
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.want);
        }
    }
    EXPECT_TRUE(ValidateExtraDomains(List(32, "a.com")));
}
