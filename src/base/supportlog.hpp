// The support log: what a user can send when something went wrong. Append-only lines of
// "<UTC time> <kind> <fixed text> key=value ...", in a few rotated files of bounded size.
// A value with a space or a quote is quoted; a field with an empty value is left out.
//
// What goes in is built from fixed texts and named fields: the kind is an enum, the text
// and the field names must be compile-time literals, and a field name that sounds like a
// credential does not compile. Field values are cut short, kept to one line, and anything
// shaped like a URL with user information or a long hexadecimal run (a token, a key) is
// blanked. Callers still decide what they pass: never a profile, a configuration, a body.
//
// Writing never throws and never blocks the program for long: a folder that cannot be
// written (full disk, no rights) drops lines, counts them and tries again a little later.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::supportlog {

enum class Kind { start, stop, deploy, check, restore, error };

std::string_view kindName(Kind kind);

// A text fixed in the program: only string literals (constant arrays) convert.
class Fixed {
public:
    template <std::size_t N>
    consteval Fixed(const char (&text)[N]) : text_(text, N - 1) {  // NOLINT: implicit on purpose
        for (char c : text_) {
            // One line, no quotes: it is written as it is.
            if (c == '\n' || c == '\r' || c == '"' || c == '=') throw "a fixed log text is one plain line";
        }
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// A field's name: a literal word that does not name a secret.
class Key {
public:
    template <std::size_t N>
    consteval Key(const char (&name)[N]) : name_(name, N - 1) {  // NOLINT: implicit on purpose
        if (name_.empty()) throw "a log field needs a name";
        for (char c : name_) {
            const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!word) throw "a log field name is one word";
        }
        for (std::string_view banned : {"pass", "Pass", "secret", "Secret", "token", "Token", "auth", "Auth",
                                        "cookie", "Cookie", "credential", "Credential", "profile", "Profile",
                                        "content", "Content", "body", "Body"}) {
            if (name_.find(banned) != std::string_view::npos) throw "this value must never be logged";
        }
    }
    std::string_view name() const { return name_; }

private:
    std::string_view name_;
};

// One named value of a line.
class Field {
public:
    Field(Key key, std::string_view text);
    Field(Key key, const char* text) : Field(key, std::string_view(text ? text : "")) {}
    Field(Key key, const std::string& text) : Field(key, std::string_view(text)) {}
    Field(Key key, const Error& error) : Field(key, std::string_view(error.message())) {}
    Field(Key key, bool value) : key_(key.name()), value_(value ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Field(Key key, T value) : key_(key.name()), value_(std::to_string(value)) {}

    std::string_view key() const { return key_; }
    const std::string& value() const { return value_; }

private:
    std::string_view key_;
    std::string value_;
};

// A field value as it is written: valid UTF-8, one line, URL user information and long
// hexadecimal runs blanked, at most maxFieldBytes (cut at a character boundary, "…" added).
inline constexpr std::size_t maxFieldBytes = 300;
std::string scrub(std::string_view text);

struct Limits {
    std::size_t fileBytes = 1 << 20;  // each file, lines included whole
    int files = 3;                    // the current file and the older ones
    std::size_t lineBytes = 1024;     // one line, its line feed included
    // How long a folder that could not be written is left alone.
    std::chrono::milliseconds retryAfter{30000};
    // A line equal to the last one written with the same kind and text, within this time,
    // is counted instead of written; the count is written before the next different one.
    std::chrono::milliseconds repeatWindow{3600000};
};

class Log {
public:
    // The current file is dir/vantor.log, the older ones vantor.log.1, vantor.log.2, ...
    // The folder is created on the first write when missing.
    explicit Log(std::filesystem::path dir, Limits limits = {});
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void write(Kind kind, Fixed text, std::initializer_list<Field> fields = {}) noexcept;
    // The newest lines (at most count), oldest first, read across the rotated files.
    std::vector<std::string> tail(std::size_t count) const noexcept;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path file(int index = 0) const;
    static constexpr std::string_view fileName = "vantor.log";

private:
    std::string line(std::string_view time, Kind kind, std::string_view text,
                     std::initializer_list<Field> fields) const;
    // Under mu_: a line added (false: lost, counted), the files rotated.
    bool append(std::string_view time, const std::string& text);
    bool appendNow(const std::string& text);
    bool rotate();

    const std::filesystem::path dir_;
    const Limits limits_;
    mutable std::mutex mu_;
    bool sized_ = false;        // size_ holds the current file's size
    std::uintmax_t size_ = 0;
    std::chrono::steady_clock::time_point blockedUntil_{};
    std::uint64_t dropped_ = 0;  // lines lost to a folder that could not be written
    struct lastLine {
        std::string body;  // without its time
        std::chrono::steady_clock::time_point at;
        std::uint64_t repeats = 0;  // counted since, not written
    };
    std::map<std::string, lastLine, std::less<>> last_;  // by kind and fixed text
};

// The program's log: none until one is installed, and writing without one does nothing.
void install(std::shared_ptr<Log> log);
std::shared_ptr<Log> installed();
void note(Kind kind, Fixed text, std::initializer_list<Field> fields = {}) noexcept;
std::vector<std::string> tail(std::size_t count) noexcept;

// Installs a log for a scope and puts the one before back at the end.
class Installation {
public:
    explicit Installation(std::shared_ptr<Log> log) : previous_(installed()) { install(std::move(log)); }
    ~Installation() { install(std::move(previous_)); }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

private:
    std::shared_ptr<Log> previous_;
};

}  // namespace vantor::supportlog
