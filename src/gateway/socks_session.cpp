#include "gateway/session.hpp"

#include "base/ip.hpp"

#include <cstring>

namespace vantor::gateway {

task<> session::socks() {
    bool got = co_await need(2);
    if (!got || in_[1] == 0) co_return;
    const std::size_t methods = static_cast<unsigned char>(in_[1]);
    got = co_await need(2 + methods);
    if (!got) co_return;
    const bool noAuth = std::string_view(in_).substr(2, methods).find('\0') != std::string_view::npos;
    in_.erase(0, 2 + methods);
    if (!noAuth) {
        (void)co_await writeClient(std::string_view("\x05\xff", 2));
        co_return;
    }
    const bool chosen = co_await writeClient(std::string_view("\x05\x00", 2));
    if (!chosen) co_return;

    got = co_await need(4);
    char refusal = 0;
    std::size_t length = 0;  // of the whole request
    if (!got || in_[0] != '\x05' || in_[2] != '\x00') {
        refusal = '\x01';
    } else if (in_[1] != '\x01') {
        refusal = '\x07';
    } else {
        if (in_[3] == '\x01') {
            length = 4 + 4 + 2;
        } else if (in_[3] == '\x04') {
            length = 4 + 16 + 2;
        } else if (in_[3] == '\x03') {
            got = co_await need(5);
            if (got && in_[4] != '\0') length = 5 + static_cast<unsigned char>(in_[4]) + 2;
        }
        if (length != 0) got = co_await need(length);
        if (length == 0 || !got) refusal = '\x08';
    }
    if (refusal != 0) {
        co_await socksReply(refusal);
        co_return;
    }
    std::size_t at = 4;
    exactReader read = [&](std::span<char> buf) -> Result<void> {
        std::memcpy(buf.data(), in_.data() + at, buf.size());
        at += buf.size();
        return {};
    };
    auto dst = readDestination(read, static_cast<std::uint8_t>(in_[3]));
    if (!dst) {
        co_await socksReply('\x08');
        co_return;
    }
    in_.erase(0, length);

    auto dialled = co_await dialForClient(ip::joinHostPort(dst->host, dst->port));
    if (!dialled) {
        co_await socksReply('\x01');
        co_return;
    }
    co_await socksReply('\x00');
    stopDeadline();
    std::string early = std::move(in_);
    in_ = {};
    co_await relay(std::move(early), std::move(*dialled));
}

}  // namespace vantor::gateway
