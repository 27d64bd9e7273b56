// Errors are values: the user-visible text, a kind that callers can test, and
// wrapping that puts a context prefix in front of the inner text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vantor {

enum class ErrorKind {
    generic,
    notFound,   // a file, key or object that does not exist
    eof,        // the peer closed its side cleanly
    timeout,    // a deadline passed
    canceled,   // the scope was cancelled
    closed,     // the object was closed or aborted locally
    denied,     // the system refused access (an access list, a missing right)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message, ErrorKind kind = ErrorKind::generic)
        : message_(std::move(message)), kind_(kind) {}

    const std::string& message() const noexcept { return message_; }
    ErrorKind kind() const noexcept { return kind_; }
    bool is(ErrorKind k) const noexcept { return kind_ == k; }
    bool isNotFound() const noexcept { return kind_ == ErrorKind::notFound; }

    // "exit: " + inner text; the kind of the inner error is kept.
    Error wrap(std::string_view prefix) const {
        std::string text;
        text.reserve(prefix.size() + message_.size());
        text.append(prefix).append(message_);
        return Error(std::move(text), kind_);
    }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    ErrorKind kind_ = ErrorKind::generic;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::generic) {
    return std::unexpected<Error>(Error(std::move(message), kind));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Wraps the error of a failed result with a prefix, passing success through.
template <class T>
Result<T> wrapErr(Result<T> r, std::string_view prefix) {
    if (!r) return std::unexpected<Error>(r.error().wrap(prefix));
    return r;
}

}  // namespace vantor
