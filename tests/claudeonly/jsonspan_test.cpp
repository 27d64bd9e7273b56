/*
 * Checks that scanning a JSON object yields byte offsets into the original text, so each member
 * can be cut out exactly as written. One test walks a deliberately awkward object and descends
 * into nested ones; the other feeds input that must be refused.
 */
#include "claudeonly/jsonspan.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vantor::claudeonly;

// Offsets are half-open: `to` is one past the last byte.
std::string at(std::string_view text, std::size_t from, std::size_t to) { return std::string(text.substr(from, to - from)); }

TEST(JsonSpan, MembersWhereTheyAre) {
    // Escaped names, braces and quotes inside strings, nesting, a repeated name.
    const std::string text = " {\"a\":1, \"\\u0061\" : [ {\"}\":\"{\\\"\"} ] ,\r\n\t\"b\\\"c\":{\"x\":{}}} ";
    auto obj = scanObject(text);
    ASSERT_TRUE(obj) << obj.error().message();
    EXPECT_EQ(obj->open, 1u);
    // The text ends in "} ", so the closing brace sits at size - 2.
    EXPECT_EQ(obj->close, text.size() - 2);
    ASSERT_EQ(obj->members.size(), 3u);
    const auto& second = obj->members[1];
    EXPECT_EQ(second.name, "a");
    EXPECT_EQ(at(text, second.lead, second.key), " ");
    EXPECT_EQ(at(text, second.key, second.keyEnd), "\"\\u0061\"");
    EXPECT_EQ(at(text, second.keyEnd, second.value), " : ");
    EXPECT_EQ(at(text, second.value, second.end), "[ {\"}\":\"{\\\"\"} ]");
    // Compares addresses: find returns a pointer into members, not a copy.
    EXPECT_EQ(obj->find("a"), &second);  // the parser keeps the last
    const auto& third = obj->members[2];
    EXPECT_EQ(third.name, "b\"c");
    EXPECT_EQ(at(text, third.lead, third.key), "\r\n\t");

    auto inner = objectAt(text, third.value);
    ASSERT_TRUE(inner);
    ASSERT_EQ(inner->members.size(), 1u);
    EXPECT_EQ(inner->members[0].name, "x");
    // An inner member's offset works with the full text because nested scans count from its start
    // too.
    auto empty = objectAt(text, inner->members[0].value);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->members.empty());
    EXPECT_EQ(empty->close, empty->open + 1);
    EXPECT_EQ(obj->find("y"), nullptr);
}

TEST(JsonSpan, RefusesAnythingButOneObject) {
    // Balanced brackets, so only the depth can cause the refusal.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    for (const std::string& text : {std::string("[]"), std::string("null"), std::string("\"{}\""), std::string("{\"a\":1"),
                                    std::string("{} {}"), std::string("{\"a\":1,}"), std::string("{\"a\":01}"),
                                    std::string("{\"a\":\"\xff\"}"), std::string("{\"a\":" + deep + "}"), std::string()}) {
        EXPECT_FALSE(scanObject(text)) << text.substr(0, 40);
    }
    // Well-formed, but the wrapping adds 8 bytes to the limit.
    EXPECT_FALSE(scanObject("{\"a\":\"" + std::string(maxJsonSpanBytes, 'x') + "\"}"));
}

}  // namespace
