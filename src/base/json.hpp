// One JSON encoder and decoder for every record of the program.
//
// A record describes its members once, in declaration order:
//
//     struct Endpoint {
//         std::string Type; std::string Host; int Port = 0; std::string Username;
//         template <class V> void fields(V& v) {
//             v("type", Type);
//             v("host", Host);
//             v("port", Port);
//             v("username", Username, json::omitEmpty);
//         }
//     };
//
// The encoder visits the same template through a read-only visitor (it never writes to the
// record), so there is no separate const description to keep in step.
//
// Member types: bool, every integer type (range-checked on decode), double/float,
// std::string, Bytes (Base64 with padding), Time (RFC 3339 UTC, fraction trimmed),
// std::optional<T> (null when absent), std::vector<T> (always a list, [] when empty),
// std::optional<std::vector<T>> (null when absent), std::map<std::string, T> (keys in
// ascending byte order), nested records, nlohmann::json (object keys sorted by byte) and
// json::Value = nlohmann::ordered_json (insertion order) for ad-hoc values, and any type with
// a json::Codec specialisation.
//
// Tags: omitEmpty leaves the member out when it is empty: empty string, zero number, false,
// empty list/map/bytes, absent optional, zero time, null raw value. A record is never
// empty and is always written (only an absent optional record is omitted). nullEmpty writes
// an empty list, map or byte string as null.
//
// Decoding: JSON null leaves a scalar or record member as it is and resets an optional,
// list, map or byte string to empty. Keys match byte for byte; the last of duplicate keys
// wins. Strict decoding refuses unknown keys; lenient decoding ignores them. Both refuse
// wrong types, integers out of range or with a fraction, invalid UTF-8 and anything but
// white space after the first value ("extra JSON data"). Error texts never contain values
// from the input (they may be secrets), only key paths.
#pragma once

#include "base/encoding.hpp"
#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantor::json {

struct OmitEmpty {};
inline constexpr OmitEmpty omitEmpty{};
struct NullEmpty {};
inline constexpr NullEmpty nullEmpty{};

// Ad-hoc values written in insertion order, e.g. Value{{"error", text}}.
using Value = nlohmann::ordered_json;

struct EncodeOptions {
    bool indent = false;  // two spaces per level, as the journals are written
};
inline constexpr EncodeOptions indented{true};

// Writes JSON text with the program's escaping rules. Codec specialisations use it.
class Writer {
public:
    explicit Writer(EncodeOptions opts = {}) : indent_(opts.indent) {}

    void null();
    void boolean(bool b);
    void integer(std::int64_t v);
    void uinteger(std::uint64_t v);
    void number(double v);  // NaN and infinities have no JSON form and are written as null
    void string(std::string_view s);
    void beginObject();
    void key(std::string_view k);
    void endObject();
    void beginArray();
    void endArray();

    template <class BasicJson>
    void raw(const BasicJson& j);

    std::string take() { return std::move(out_); }

private:
    void beforeValue();
    void writeString(std::string_view s);
    void newline(std::size_t depth);
    void close(char c);

    struct Level {
        bool empty = true;
    };
    std::string out_;
    std::vector<Level> stack_;
    bool indent_ = false;
    bool afterKey_ = false;
};

// Customisation point: specialise with
//   static void write(Writer&, const T&);
//   static Result<void> read(const nlohmann::json&, T&);   // null is handled before the call
//   static bool empty(const T&);                          // optional, for omitEmpty
template <class T>
struct Codec;

namespace detail {

template <class T>
inline constexpr bool dependentFalse = false;

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct isStringMap : std::false_type {};
template <class T, class A>
struct isStringMap<std::map<std::string, T, std::less<std::string>, A>> : std::true_type {};
template <class T, class A>
struct isStringMap<std::map<std::string, T, std::less<>, A>> : std::true_type {};

template <class T>
inline constexpr bool isBasicJson = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept HasCodec = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };
template <class T>
concept HasCodecEmpty = requires(const T& v) { { Codec<T>::empty(v) } -> std::convertible_to<bool>; };

struct NameCollector {
    std::vector<std::string_view> names;
    template <class M, class... Tags>
    void operator()(std::string_view key, M&, Tags...) {
        names.push_back(key);
    }
};

template <class T>
concept Record = requires(T& t, NameCollector& v) { t.fields(v); };

// Where a decode error happened: a chain of keys and list indexes up to the root.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;
    std::size_t index = static_cast<std::size_t>(-1);
};

struct Ctx {
    bool strict = true;
};

Error pathError(std::string what, const Path* path);
Error typeError(const nlohmann::json& j, const char* want, const Path* path);
Error unknownKeyError(std::string_view key, const Path* path);
Result<nlohmann::json> parseDocument(std::string_view text, std::size_t limit);

template <class T>
bool isEmpty(const T& v) {
    if constexpr (HasCodec<T>) {
        if constexpr (HasCodecEmpty<T>)
            return Codec<T>::empty(v);
        else
            return false;
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (std::is_same_v<T, std::string> || isVector<T>::value || isStringMap<T>::value) {
        return v.empty();
    } else if constexpr (isOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, Time>) {
        return v.isZero();
    } else if constexpr (isBasicJson<T>) {
        return v.is_null();
    } else {
        return false;
    }
}

template <class T>
void write(Writer& w, const T& v);

struct FieldWriter {
    Writer& w;
    template <class M, class... Tags>
    void operator()(std::string_view key, const M& m, Tags...) {
        constexpr bool omit = (std::is_same_v<Tags, OmitEmpty> || ...);
        constexpr bool nullIfEmpty = (std::is_same_v<Tags, NullEmpty> || ...);
        if constexpr (omit) {
            if (isEmpty(m)) return;
        }
        w.key(key);
        if constexpr (nullIfEmpty) {
            if (isEmpty(m)) {
                w.null();
                return;
            }
        }
        write(w, m);
    }
};

template <class T>
void write(Writer& w, const T& v) {
    if constexpr (HasCodec<T>) {
        Codec<T>::write(w, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        w.integer(static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
        w.uinteger(static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        w.string(base64Encode(v));
    } else if constexpr (std::is_same_v<T, Time>) {
        w.string(formatRFC3339(v));
    } else if constexpr (isOptional<T>::value) {
        if (v)
            write(w, *v);
        else
            w.null();
    } else if constexpr (isVector<T>::value) {
        w.beginArray();
        for (const auto& e : v) write(w, e);
        w.endArray();
    } else if constexpr (isStringMap<T>::value) {
        w.beginObject();
        for (const auto& [k, e] : v) {
            w.key(k);
            write(w, e);
        }
        w.endObject();
    } else if constexpr (isBasicJson<T>) {
        w.raw(v);
    } else if constexpr (Record<T>) {
        w.beginObject();
        FieldWriter fw{w};
        // The visitor only reads; fields() is shared with the decoder, hence non-const.
        const_cast<T&>(v).fields(fw);
        w.endObject();
    } else {
        static_assert(dependentFalse<T>, "this type has no JSON form: add fields() or a json::Codec");
    }
}

template <class T>
Result<void> read(const nlohmann::json& j, T& v, const Ctx& ctx, const Path* path);

template <class T>
struct FieldReader {
    const nlohmann::json& obj;
    const Ctx& ctx;
    const Path* path;
    std::optional<Error> err;

    template <class M, class... Tags>
    void operator()(std::string_view key, M& m, Tags...) {
        if (err) return;
        auto it = obj.find(key);
        if (it == obj.end()) return;
        Path p{path, key};
        if (auto r = read(*it, m, ctx, &p); !r) err = r.error();
    }
};

template <class T>
Result<void> readInteger(const nlohmann::json& j, T& v, const Path* path) {
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::unexpected(pathError("number out of range for the integer", path));
        v = static_cast<T>(u);
        return {};
    }
    if (j.is_number_integer()) {
        auto s = j.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (s < 0) return std::unexpected(pathError("number out of range for the integer", path));
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(pathError("number out of range for the integer", path));
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(pathError("number out of range for the integer", path));
        }
        v = static_cast<T>(s);
        return {};
    }
    if (j.is_number_float())
        return std::unexpected(pathError("number with a fraction or exponent cannot be stored in an integer", path));
    return std::unexpected(typeError(j, "integer", path));
}

template <class T>
Result<void> read(const nlohmann::json& j, T& v, const Ctx& ctx, const Path* path) {
    if (j.is_null()) {
        if constexpr (isOptional<T>::value) {
            v.reset();
        } else if constexpr (isVector<T>::value || isStringMap<T>::value) {
            v.clear();
        } else if constexpr (isBasicJson<T>) {
            v = nullptr;
        }
        return {};
    }
    if constexpr (HasCodec<T>) {
        auto r = Codec<T>::read(j, v);
        if (!r) return std::unexpected(pathError(r.error().message(), path));
        return {};
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) return std::unexpected(typeError(j, "boolean", path));
        v = j.get<bool>();
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return readInteger(j, v, path);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!j.is_number()) return std::unexpected(typeError(j, "number", path));
        v = j.get<T>();
        return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string()) return std::unexpected(typeError(j, "string", path));
        v = j.get_ref<const std::string&>();
        return {};
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (!j.is_string()) return std::unexpected(typeError(j, "Base64 string", path));
        auto b = base64Decode(j.get_ref<const std::string&>());
        if (!b) return std::unexpected(pathError("invalid Base64 data", path));
        v = std::move(*b);
        return {};
    } else if constexpr (std::is_same_v<T, Time>) {
        if (!j.is_string()) return std::unexpected(typeError(j, "RFC 3339 time", path));
        auto t = parseRFC3339(j.get_ref<const std::string&>());
        if (!t) return std::unexpected(pathError("invalid RFC 3339 time", path));
        v = *t;
        return {};
    } else if constexpr (isOptional<T>::value) {
        typename T::value_type inner{};
        if (auto r = read(j, inner, ctx, path); !r) return r;
        v = std::move(inner);
        return {};
    } else if constexpr (isVector<T>::value) {
        if (!j.is_array()) return std::unexpected(typeError(j, "list", path));
        T out;
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            Path p{path, {}, i};
            typename T::value_type e{};
            if (auto r = read(j[i], e, ctx, &p); !r) return r;
            out.push_back(std::move(e));
        }
        v = std::move(out);
        return {};
    } else if constexpr (isStringMap<T>::value) {
        if (!j.is_object()) return std::unexpected(typeError(j, "object", path));
        T out;
        for (auto it = j.begin(); it != j.end(); ++it) {
            Path p{path, it.key()};
            typename T::mapped_type e{};
            if (auto r = read(it.value(), e, ctx, &p); !r) return r;
            out.emplace(it.key(), std::move(e));
        }
        v = std::move(out);
        return {};
    } else if constexpr (isBasicJson<T>) {
        v = T(j);
        return {};
    } else if constexpr (Record<T>) {
        if (!j.is_object()) return std::unexpected(typeError(j, "object", path));
        if (ctx.strict) {
            NameCollector names;
            v.fields(names);
            for (auto it = j.begin(); it != j.end(); ++it) {
                bool known = false;
                for (auto n : names.names)
                    if (n == it.key()) known = true;
                if (!known) return std::unexpected(unknownKeyError(it.key(), path));
            }
        }
        FieldReader<T> fr{j, ctx, path, std::nullopt};
        v.fields(fr);
        if (fr.err) return std::unexpected(*fr.err);
        return {};
    } else {
        static_assert(dependentFalse<T>, "this type has no JSON form: add fields() or a json::Codec");
    }
}

template <class T>
Result<void> decodeInto(std::string_view text, T& out, bool strict, std::size_t limit) {
    auto doc = parseDocument(text, limit);
    if (!doc) return std::unexpected(doc.error());
    Ctx ctx{strict};
    return read(*doc, out, ctx, nullptr);
}

}  // namespace detail

template <class BasicJson>
void Writer::raw(const BasicJson& j) {
    switch (j.type()) {
    case nlohmann::json::value_t::boolean: boolean(j.template get<bool>()); break;
    case nlohmann::json::value_t::number_integer: integer(j.template get<std::int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: uinteger(j.template get<std::uint64_t>()); break;
    case nlohmann::json::value_t::number_float: number(j.template get<double>()); break;
    case nlohmann::json::value_t::string: string(j.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array:
        beginArray();
        for (const auto& e : j) raw(e);
        endArray();
        break;
    case nlohmann::json::value_t::object:
        beginObject();
        for (auto it = j.begin(); it != j.end(); ++it) {
            key(it.key());
            raw(it.value());
        }
        endObject();
        break;
    case nlohmann::json::value_t::binary: {
        const auto& b = j.get_binary();
        string(base64Encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
        break;
    }
    default: null(); break;
    }
}

// Compact by default; no trailing newline (callers add one where a format wants it).
template <class T>
std::string encode(const T& value, EncodeOptions opts = {}) {
    Writer w(opts);
    detail::write(w, value);
    return w.take();
}

// The value as an ad-hoc JSON value, to embed a record in an answer built from a Value.
template <class T>
Value toValue(const T& value) {
    return Value::parse(encode(value));
}

// Control API bodies: unknown keys refused; input longer than `limit` bytes refused.
template <class T>
Result<void> decodeStrict(std::string_view text, T& out, std::size_t limit) {
    return detail::decodeInto(text, out, true, limit);
}
template <class T>
Result<T> decodeStrict(std::string_view text, std::size_t limit) {
    T out{};
    if (auto r = detail::decodeInto(text, out, true, limit); !r) return std::unexpected(r.error());
    return out;
}

// The program's own files: unknown keys ignored.
template <class T>
Result<void> decodeLenient(std::string_view text, T& out,
                           std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    return detail::decodeInto(text, out, false, limit);
}

// One JSON document as a raw value (object keys sorted), with the same checks.
Result<nlohmann::json> parse(std::string_view text, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Walking JSON text by its tokens without parsing it (the parser checks the value itself).
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The end of the string that starts at s[i] == '"', or s.size() when it never closes.
std::size_t stringEnd(std::string_view s, std::size_t i);
// The end of the value that starts at s[i]; collections nested deeper than the decoder
// accepts are refused.
Result<std::size_t> valueEnd(std::string_view s, std::size_t i);

}  // namespace vantor::json
