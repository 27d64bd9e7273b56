// Decoding never crashes, and whatever decodes is written back to text that decodes to the
// same value.
#include "base/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = vantor::json;

namespace {

// The optional credentials are dropped from the text when empty. Reading then leaves the default
// empty string in place, so the value still compares equal after a round trip.
struct Hop {
    std::string Type;
    std::string Host;
    std::uint16_t Port = 0;
    std::string Username;
    std::string Password;
    template <class V>
    void fields(V& v) {
        v("type", Type);
        v("host", Host);
        v("port", Port);
        v("username", Username, json::omitEmpty);
        v("password", Password, json::omitEmpty);
    }
    friend bool operator==(const Hop&, const Hop&) = default;
};

struct Doc {
    Hop Exit;
    std::optional<Hop> Relay;
    std::optional<std::vector<std::string>> Tags;
    vantor::Time At;
    vantor::Bytes Data;
    std::map<std::string, bool> M;
    std::int64_t N = 0;
    template <class V>
    void fields(V& v) {
        v("exit", Exit);
        v("relay", Relay, json::omitEmpty);
        // Written without omitEmpty, so an absent list becomes null and a present but empty one
        // becomes [], and the two stay distinct when read back.
        v("tags", Tags);
        v("at", At);
        v("data", Data);
        v("m", M);
        v("n", N, json::omitEmpty);
    }
    friend bool operator==(const Doc&, const Doc&) = default;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // Input that is refused, including text over 65536 bytes, is not a failure; the round trip is
    // demanded only of accepted values.
    if (auto d = json::decodeStrict<Doc>(text, 1 << 16)) {
        auto again = json::decodeStrict<Doc>(json::encode(*d), 1 << 16);
        if (!again || !(*again == *d)) std::abort();
    }
    // Runs whether or not the text fits Doc, so arbitrary JSON shapes are covered, and the
    // indented form also tests the whitespace the encoder adds.
    if (auto raw = json::parse(text)) {
        auto again = json::parse(json::encode(*raw, json::indented));
        if (!again || *again != *raw) std::abort();
    }
    return 0;
}
