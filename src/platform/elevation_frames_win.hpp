// What both ends of the elevation pipe share: a closing handle and the framing (a length
// of four bytes, little-endian, then the text).
#pragma once

#include "base/error.hpp"
#include "base/files.hpp"
#include "platform/elevation.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantor::platform::elevationframes {

inline Error lastError(std::string_view op) {
    return Error(std::string(op) + ": " + files::systemErrorText(GetLastError()));
}

struct handle {
    HANDLE h = nullptr;
    handle() = default;
    explicit handle(HANDLE v) : h(v) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Whole buffers through io (one read or write of at most size bytes, returning the count).
template <class Io>
Result<void> exact(Io&& io, char* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        auto n = io(data + at, static_cast<DWORD>(std::min<std::size_t>(size - at, 1u << 16)));
        if (!n) return fail(n.error());
        if (*n == 0) return fail("the pipe closed early");
        at += *n;
    }
    return {};
}

template <class Io>
Result<void> sendFrame(Io&& io, std::string_view text) {
    if (text.size() > maxElevatedMessage) return fail("message too large");
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    frame.append(text);
    return exact(io, frame.data(), frame.size());
}

template <class Io>
Result<std::string> receiveFrame(Io&& io) {
    unsigned char len[4];
    if (auto r = exact(io, reinterpret_cast<char*>(len), 4); !r) return fail(r.error());
    const std::uint32_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint32_t>(len[3]) << 24);
    if (n > maxElevatedMessage) return fail("message too large");
    std::string text(n, '\0');
    if (auto r = exact(io, text.data(), n); !r) return fail(r.error());
    return text;
}

}  // namespace vantor::platform::elevationframes
