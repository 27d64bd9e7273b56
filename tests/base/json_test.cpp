// The JSON helper: records, maps, strict and lenient decoding, escaping.
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace json = vantor::json;
using vantor::Bytes;
using vantor::Time;

namespace {

struct Hop {
    std::string Type;
    std::string Host;
    int Port = 0;
    std::string Username;
    // One list of members serves both encoding and decoding, so a key cannot differ between the
    // two. The order of the calls is the order of the keys in the output.
    template <class V>
    void fields(V& v) {
        v("type", Type);
        v("host", Host);
        v("port", Port);
        v("username", Username, json::omitEmpty);
    }
    friend bool operator==(const Hop&, const Hop&) = default;
};

struct Sample {
    std::string Name;
    bool On = false;
    std::int64_t Count = 0;
    std::uint16_t Port = 0;
    double Ratio = 0;
    Bytes Data;
    Time At;
    Hop Exit;
    std::optional<Hop> Relay;
    std::vector<std::string> Always;
    std::optional<std::vector<std::string>> Maybe;
    std::vector<int> NullWhenEmpty;
    std::map<std::string, int> Counts;
    std::string Note;
    int Zero = 0;
    bool Off = false;
    Time Never;
    std::optional<int> Absent;
    json::Value Extra;
    template <class V>
    void fields(V& v) {
        v("name", Name);
        v("on", On);
        v("count", Count);
        v("port", Port);
        v("ratio", Ratio);
        v("data", Data);
        v("at", At);
        v("exit", Exit);
        v("relay", Relay, json::omitEmpty);
        // These three lists differ in how they write nothing. "always" gives [], "maybe" gives
        // null when absent but [] when present and empty, and "nullWhenEmpty" gives null for an
        // empty list.
        v("always", Always);
        v("maybe", Maybe);
        v("nullWhenEmpty", NullWhenEmpty, json::nullEmpty);
        v("counts", Counts);
        v("note", Note, json::omitEmpty);
        v("zero", Zero, json::omitEmpty);
        v("off", Off, json::omitEmpty);
        v("never", Never, json::omitEmpty);
        // For an optional, empty means absent. One that holds zero is still written, unlike the
        // plain integer under "zero".
        v("absent", Absent, json::omitEmpty);
        v("extra", Extra, json::omitEmpty);
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

struct Outer {
    Hop Inner;
    template <class V>
    void fields(V& v) {
        // omitEmpty has no effect on a nested record: a Hop with nothing but defaults is still
        // written in full.
        v("inner", Inner, json::omitEmpty);
    }
};

struct Doc {
    int Version = 1;
    std::vector<Hop> Hops;
    std::vector<int> Empty;
    std::map<std::string, int> None;
    template <class V>
    void fields(V& v) {
        v("version", Version);
        v("hops", Hops);
        v("empty", Empty);
        v("none", None);
    }
};

// Covers a narrow unsigned, a narrow signed and the widest unsigned type, whose limits the range
// test probes.
struct Ports {
    std::uint16_t P16 = 0;
    std::int8_t S8 = 0;
    std::uint64_t U64 = 0;
    template <class V>
    void fields(V& v) {
        v("p16", P16);
        v("s8", S8);
        v("u64", U64);
    }
};

// The unnamed namespace is closed after this type and reopened further down, because a template of
// vantor::json can be specialised only from that namespace or one enclosing it.
enum class Route { direct, proxy };

}  // namespace

// A member type with its own text form, through the customisation point.
template <>
struct vantor::json::Codec<Route> {
    static void write(Writer& w, const Route& r) { w.string(r == Route::direct ? "DIRECT" : "PROXY"); }
    // Assigns r only for a known word, so a failed read leaves the old value. The message carries
    // no prefix or position; the decoder adds them, giving: json: unknown route at "second".
    static vantor::Result<void> read(const nlohmann::json& j, Route& r) {
        if (j == "DIRECT") {
            r = Route::direct;
        } else if (j == "PROXY") {
            r = Route::proxy;
        } else {
            return vantor::fail("unknown route");
        }
        return {};
    }
    // Decides what omitEmpty leaves out for this type. A direct route disappears under "second"
    // but is still written as "DIRECT" under "first", which has no omitEmpty.
    static bool empty(const Route& r) { return r == Route::direct; }
};

namespace {

struct Routes {
    Route First = Route::direct;
    Route Second = Route::direct;
    template <class V>
    void fields(V& v) {
        v("first", First);
        v("second", Second, json::omitEmpty);
    }
};

Sample sample() {
    Sample s;
    s.Name = "出口 <1>";
    s.On = true;
    s.Count = -42;
    s.Port = 65535;
    s.Ratio = 0.25;
    // Four bytes become eight Base64 characters: 00 01 02 gives "AAEC", and the lone ff gives "/w"
    // plus two padding signs.
    s.Data = {0, 1, 2, 0xff};
    // The fraction is 123400000 nanoseconds, and the encoder drops its trailing zeros, so the text
    // ends in ".1234Z".
    s.At = Time::fromUnix(1797318433, 123400000);
    s.Exit = {"socks5", "::1", 1080, ""};
    s.Counts = {{"b", 2}, {"a", 1}, {"\xC3\xA9", 4}, {"z", 3}, {"A", 0}};
    return s;
}

}  // namespace

TEST(JsonEncode, RecordMembersInOrderWithOmissions) {
    EXPECT_EQ(json::encode(sample()),
              R"({"name":"出口 \u003c1\u003e","on":true,"count":-42,"port":65535,"ratio":0.25,)"
              R"("data":"AAEC/w==","at":"2026-12-15T07:07:13.1234Z",)"
              R"("exit":{"type":"socks5","host":"::1","port":1080},)"
              R"("always":[],"maybe":null,"nullWhenEmpty":null,)"
              R"("counts":{"A":0,"a":1,"b":2,"z":3,"é":4}})");

    // Second half: gives the omitted members a value, so the same keys must now appear.
    Sample s = sample();
    s.Relay = Hop{"http", "10.0.0.1", 8080, "u"};
    s.Maybe = std::vector<std::string>{};
    s.NullWhenEmpty = {7};
    s.Note = "n";
    s.Zero = 1;
    s.Off = true;
    // The Unix epoch is a real time, not the empty one, so omitEmpty has to keep it.
    s.Never = Time::fromUnix(0);
    s.Absent = 0;  // present, so written even though it holds zero
    // A json::Value keeps the order in which its keys were given, so "z" stays ahead of "a" in the
    // expected text.
    s.Extra = json::Value{{"z", 1}, {"a", nullptr}};
    std::string out = json::encode(s);
    EXPECT_NE(out.find(R"("relay":{"type":"http","host":"10.0.0.1","port":8080,"username":"u"},)"), std::string::npos);
    EXPECT_NE(out.find(R"("maybe":[],"nullWhenEmpty":[7],)"), std::string::npos);
    EXPECT_NE(out.find(R"("note":"n","zero":1,"off":true,"never":"1970-01-01T00:00:00Z","absent":0,)"
                       R"("extra":{"z":1,"a":null}})"),
              std::string::npos)
        << out;
}

TEST(JsonEncode, ZeroRecordIsStillWritten) {
    EXPECT_EQ(json::encode(Outer{}), R"({"inner":{"type":"","host":"","port":0}})");
}

TEST(JsonEncode, MapKeysInByteOrder) {
    // High bytes sort after ASCII: the order is that of unsigned bytes, not signed chars.
    std::map<std::string, int> m{{"\xE4\xB8\xAD", 1}, {"~", 2}, {"\xC3\xA9", 3}, {"", 4}, {"Z", 5}};
    // The first bytes are 0x5A, 0x7E, 0xC3 and 0xE4, with the empty key before them. Compared as
    // signed chars, the last two would be negative and come ahead of the ASCII keys.
    EXPECT_EQ(json::encode(m), "{\"\":4,\"Z\":5,\"~\":2,\"\xC3\xA9\":3,\"\xE4\xB8\xAD\":1}");
    // A plain nlohmann::json object is written in the same byte order, whatever order its keys
    // were listed in, unlike json::Value.
    nlohmann::json sorted = {{"\xC3\xA9", 1}, {"b", 2}, {"a", 3}};
    EXPECT_EQ(json::encode(sorted), "{\"a\":3,\"b\":2,\"\xC3\xA9\":1}");
}

TEST(JsonEncode, StringEscaping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nfeed\rtab\t", R"("line\nfeed\rtab\t")"},
        {std::string("nul\0bell\a\b\f\x1f\x7f", 13), R"("nul\u0000bell\u0007\u0008\u000c\u001f)" "\x7f\""},
        {"sep\xE2\x80\xA8para\xE2\x80\xA9", R"("sep\u2028para\u2029")"},
        {"中文出口 ✓ 😀", "\"中文出口 ✓ 😀\""},
        {"bad\xff", R"("bad\ufffd")"},
        {"\xE4\xB8", R"("\ufffd\ufffd")"},                     // truncated sequence: one per byte
        {"\xC0\xAF", R"("\ufffd\ufffd")"},                     // overlong
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},           // surrogate
        {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        {"\xC3\xA9\x80x", "\"\xC3\xA9\\ufffdx\""},
    };
    for (const auto& c : cases) {
        // Traces the expected text, because the input may hold NUL or invalid UTF-8.
        SCOPED_TRACE(c.out);
        EXPECT_EQ(json::encode(c.in), c.out);
    }
}

TEST(JsonEncode, Numbers) {
    struct Case {
        double in;
        const char* out;
    };
    // Plain digits are used from 1e-6 up to below 1e21, and an exponent outside that range: 1e20
    // is written out while 1e21 is "1e+21". Negative zero keeps its sign, and NaN becomes null
    // because JSON has no notation for it.
    const Case cases[] = {{0, "0"},         {-0.0, "-0"},          {1, "1"},          {0.1, "0.1"},
                          {1e20, "100000000000000000000"},         {1e21, "1e+21"},   {1e-6, "0.000001"},
                          {1.5e-7, "1.5e-7"}, {123456.789, "123456.789"}, {NAN, "null"}};
    for (const auto& c : cases) EXPECT_EQ(json::encode(c.in), c.out);
    // Both limits lie beyond 2^53, where a double can no longer hold every integer, so a detour
    // through double would change digits.
    EXPECT_EQ(json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(json::encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(JsonEncode, TwoSpaceIndentation) {
    Doc d;
    d.Hops = {{"http", "127.0.0.1", 80, ""}};
    // Empty lists and objects stay on one line even in indented mode, and the empty username is
    // still left out.
    EXPECT_EQ(json::encode(d, json::indented),
              "{\n"
              "  \"version\": 1,\n"
              "  \"hops\": [\n"
              "    {\n"
              "      \"type\": \"http\",\n"
              "      \"host\": \"127.0.0.1\",\n"
              "      \"port\": 80\n"
              "    }\n"
              "  ],\n"
              "  \"empty\": [],\n"
              "  \"none\": {}\n"
              "}");
}

TEST(JsonEncode, AdHocAnswers) {
    EXPECT_EQ(json::encode(json::Value{{"error", "导入参数不正确。"}}), R"({"error":"导入参数不正确。"})");
    std::optional<Hop> routing;
    // Builds an answer without declaring a struct. toValue turns a record into a value with its
    // members in declared order, and an absent record has to be given as an empty json::Value,
    // which is written as null.
    json::Value answer{{"message", "ok"},
                       {"expected", json::toValue(Hop{"https", "1.2.3.4", 443, ""})},
                       {"routing", routing ? json::toValue(*routing) : json::Value()}};
    EXPECT_EQ(json::encode(answer),
              R"({"message":"ok","expected":{"type":"https","host":"1.2.3.4","port":443},"routing":null})");
}

TEST(JsonCodec, CustomMemberType) {
    // Both routes are direct here, yet only the second is dropped.
    EXPECT_EQ(json::encode(Routes{}), R"({"first":"DIRECT"})");
    EXPECT_EQ(json::encode(Routes{Route::proxy, Route::proxy}), R"({"first":"PROXY","second":"PROXY"})");
    auto r = json::decodeStrict<Routes>(R"({"first":"PROXY"})", 1024);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->First, Route::proxy);
    EXPECT_EQ(json::decodeStrict<Routes>(R"({"second":"SOCKS"})", 1024).error().message(),
              "json: unknown route at \"second\"");
}

TEST(JsonDecode, RoundTrip) {
    Sample s = sample();
    s.Relay = Hop{"http", "10.0.0.1", 8080, "u"};
    s.Maybe = std::vector<std::string>{"x"};
    s.Always = {"a", "b"};
    s.NullWhenEmpty = {1, 2};
    // Second -62135596800 is the start of year 1. It has to come back equal whether it is left out
    // or written as text.
    s.Never = Time::fromUnix(-62135596800);  // the zero time itself
    s.Extra = json::Value{{"k", json::Value::array({1, "two"})}};
    // Whitespace must not matter, so the compact and indented forms have to decode to the same
    // value.
    for (auto opts : {json::EncodeOptions{}, json::indented}) {
        auto back = json::decodeStrict<Sample>(json::encode(s, opts), 1 << 20);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ(*back, s);
    }
}

TEST(JsonDecode, StrictTable) {
    struct Case {
        const char* in;
        const char* error;  // nullptr: accepted
    };
    // Byte positions in the errors count from 1. In the row with the trailing comma the closing
    // brace is byte 16, and for text that breaks off the position is one past its 12 bytes. Keys
    // are case-sensitive, a top-level null is accepted, and 1e2 is refused for an integer although
    // its value is whole.
    const Case cases[] = {
        {R"({"type":"http","host":"::1","port":80})", nullptr},
        {"{\"type\":\"http\"}  \r\n\t", nullptr},
        {"null", nullptr},
        {R"({"type":"http","port":null})", nullptr},
        {R"({"type":"http","pass":"secret-value"})", "json: unknown key \"pass\""},
        {R"({"Type":"http"})", "json: unknown key \"Type\""},
        {R"({"port":"80"})", "json: cannot decode string into integer at \"port\""},
        {R"({"port":1.5})", "json: number with a fraction or exponent cannot be stored in an integer at \"port\""},
        {R"({"port":1e2})", "json: number with a fraction or exponent cannot be stored in an integer at \"port\""},
        {R"({"port":99999999999})", "json: number out of range for the integer at \"port\""},
        {R"({"type":1})", "json: cannot decode number into string at \"type\""},
        {"{}{}", "extra JSON data"},
        {"{} x", "extra JSON data"},
        {"{}}", "extra JSON data"},
        {"[]", "json: cannot decode list into object"},
        {"\"text\"", "json: cannot decode string into object"},
        {"", "json: unexpected end of JSON input"},
        {"   ", "json: unexpected end of JSON input"},
        {R"({"type":"http",})", "json: invalid JSON near byte 16"},
        {R"({"type":"sec)", "json: invalid JSON near byte 13"},
        {"{\"type\":\"\xff\"}", "json: invalid JSON near byte 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = json::decodeStrict<Hop>(c.in, 1024);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), c.error);
            // Errors may name a key but not repeat its value. The row with "secret-value" is the
            // one that puts this to the test.
            EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
        }
    }
}

TEST(JsonDecode, IntegerRanges) {
    auto ok = json::decodeStrict<Ports>(R"({"p16":65535,"s8":-128,"u64":18446744073709551615})", 1024);
    ASSERT_TRUE(ok.has_value()) << ok.error().message();
    EXPECT_EQ(ok->P16, 65535);
    EXPECT_EQ(ok->S8, -128);
    EXPECT_EQ(ok->U64, std::numeric_limits<std::uint64_t>::max());
    // Values just past either end, such as 128 and -129 for eight signed bits or 2^64 for the
    // widest type, must be refused rather than wrapped or clamped.
    for (const char* in : {R"({"p16":70000})", R"({"p16":-1})", R"({"s8":128})", R"({"s8":-129})",
                           R"({"u64":-1})", R"({"u64":18446744073709551616})"}) {
        SCOPED_TRACE(in);
        EXPECT_FALSE(json::decodeStrict<Ports>(in, 1024).has_value());
    }
}

TEST(JsonDecode, NestedErrorsNamePathNotValue) {
    // Paths join member names with dots and give list positions from zero, so the second element
    // is "always[1]". An unknown key is named by itself, followed by the path of the record that
    // contains it.
    auto r = json::decodeStrict<Sample>(R"({"exit":{"port":"1080"}})", 1024);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "json: cannot decode string into integer at \"exit.port\"");
    r = json::decodeStrict<Sample>(R"({"always":["a",2]})", 1024);
    EXPECT_EQ(r.error().message(), "json: cannot decode number into string at \"always[1]\"");
    r = json::decodeStrict<Sample>(R"({"relay":{"x":1}})", 1024);
    EXPECT_EQ(r.error().message(), "json: unknown key \"x\" at \"relay\"");
    // Three characters are not a full Base64 group, so missing padding is an error. The date below
    // is well formed but does not exist, so the calendar is checked too.
    r = json::decodeStrict<Sample>(R"({"data":"AAE"})", 1024);
    EXPECT_EQ(r.error().message(), "json: invalid Base64 data at \"data\"");
    r = json::decodeStrict<Sample>(R"({"at":"2026-02-30T00:00:00Z"})", 1024);
    EXPECT_EQ(r.error().message(), "json: invalid RFC 3339 time at \"at\"");
}

TEST(JsonDecode, SizeLimitAndDepth) {
    std::string body = R"({"type":"http"})";
    // The limit is inclusive: the 15-byte body passes with a limit of 15 and fails with 14, the
    // number quoted in the message.
    EXPECT_TRUE(json::decodeStrict<Hop>(body, body.size()).has_value());
    auto r = json::decodeStrict<Hop>(body, body.size() - 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "json: input is larger than 14 bytes");

    std::string deep(100000, '[');
    EXPECT_FALSE(json::parse(deep).has_value());
    // The balanced text is refused as well, so the cause is the depth and not just the missing
    // brackets. Nesting of 500 levels must still work.
    EXPECT_FALSE(json::parse(deep + std::string(100000, ']')).has_value());
    EXPECT_TRUE(json::parse(std::string(500, '[') + std::string(500, ']')).has_value());
}

TEST(JsonDecode, LenientIgnoresUnknownKeysOnly) {
    Hop h;
    auto r = json::decodeLenient(R"({"type":"http","future":{"a":[1]},"port":8080})", h);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(h, (Hop{"http", "", 8080, ""}));
    // Lenient covers unknown keys and nothing else; a wrong type or a second document still fails.
    EXPECT_FALSE(json::decodeLenient(R"({"port":"8080"})", h).has_value());
    EXPECT_EQ(json::decodeLenient("{} {}", h).error().message(), "extra JSON data");
}

TEST(JsonDecode, NullResetsContainersAndLeavesScalars) {
    Sample s = sample();
    s.Maybe = std::vector<std::string>{"x"};
    s.Always = {"a"};
    // Present but default, so the reset to absent is visible afterwards.
    s.Relay = Hop{};
    // Decodes into an object that already holds values. Null leaves the string and the number
    // untouched, but clears the optionals, the list and the bytes.
    auto r = json::decodeStrict(R"({"name":null,"count":null,"maybe":null,"always":null,"relay":null,"data":null})",
                                s, 1024);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(s.Name, sample().Name);
    EXPECT_EQ(s.Count, -42);
    EXPECT_FALSE(s.Maybe.has_value());
    EXPECT_TRUE(s.Always.empty());
    EXPECT_FALSE(s.Relay.has_value());
    EXPECT_TRUE(s.Data.empty());
}

TEST(JsonDecode, KeysAreByteExactAndUnicodeSurvives) {
    std::map<std::string, std::string> m;
    auto r = json::decodeStrict(R"({"\u00e9":"\u4e2d\u6587","é":"x","a\u003cb":"\ud83d\ude00"})", m, 1024);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(m.size(), 2u);  // "\u00e9" and "é" are the same key; the last one wins
    EXPECT_EQ(m["é"], "x");
    EXPECT_EQ(m["a<b"], "😀");
    // "a" is byte 0x61 and "é" starts with 0xC3, so the order flips compared with the input. The
    // letter is written as itself, while "<" is escaped again.
    EXPECT_EQ(json::encode(m), R"({"a\u003cb":"😀","é":"x"})");
}
