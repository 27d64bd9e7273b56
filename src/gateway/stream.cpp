#include "gateway/stream.hpp"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vantor::gateway {

namespace {

constexpr std::size_t kRecordRead = 16 * 1024 + 512;  // a TLS record with its framing
constexpr int kHandshakeRounds = 1000;

error_code tlsFailed() { return boost::system::errc::make_error_code(boost::system::errc::protocol_error); }

}  // namespace

task<std::size_t> readSome(tcpSocket& s, asio::mutable_buffer b, error_code& ec, bool atOnce) {
    if (atOnce) {
        const std::size_t n = s.read_some(b, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    }
    co_return co_await s.async_read_some(b, awaitEc(ec));
}

task<> writeAll(tcpSocket& s, asio::const_buffer b, error_code& ec, bool atOnce) {
    std::size_t n = 0;
    if (atOnce) {
        n = s.write_some(b, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            n = 0;
        }
        // A socket whose buffer is nearly full takes part of it: the rest waits.
        if (ec || n == b.size()) co_return;
    }
    co_await asio::async_write(s, b + n, awaitEc(ec));
}

task<Result<void>> upstreamStream::startTLS(std::unique_ptr<tls::Engine> engine, std::string early) {
    const std::size_t depth = layers_.size();
    std::string in = std::move(early);
    std::string out;
    std::vector<char> buf(kRecordRead);
    for (int round = 0; round < kHandshakeRounds; ++round) {
        out.clear();
        auto done = engine->handshake(in, out);
        error_code ec;
        if (!out.empty()) co_await writeAt(depth, asio::buffer(out), ec, true);
        if (!done) co_return fail(done.error());
        if (ec) co_return fail(tls::detail::handshakeError(ec.message()));
        if (*done) {
            layer l{std::move(engine), std::vector<char>(kRecordRead), {}, 0, false};
            // Records that came with the handshake's last flight are opened now: nothing
            // else would ask for them before the peer sends more.
            out.clear();
            auto open = l.engine->open({}, l.plain, out);
            if (!open) co_return fail(open.error());
            l.ended = !*open;
            if (!out.empty()) co_await writeAt(depth, asio::buffer(out), ec, true);
            if (ec) co_return fail(tls::detail::handshakeError(ec.message()));
            layers_.push_back(std::move(l));
            co_return Result<void>{};
        }
        const std::size_t n = co_await readAt(depth, asio::buffer(buf), ec, true);
        if (ec) co_return fail(tls::detail::handshakeError(ec.message()));
        in.assign(buf.data(), n);
    }
    co_return fail(tls::detail::handshakeError("too many handshake rounds"));
}

task<std::size_t> upstreamStream::read(asio::mutable_buffer b, error_code& ec, bool atOnce) {
    // Most chains have no "https" hop: one call less on every read.
    if (layers_.empty()) co_return co_await readSome(socket_, b, ec, atOnce);
    co_return co_await readAt(layers_.size(), b, ec, atOnce);
}

task<> upstreamStream::write(asio::const_buffer b, error_code& ec, bool atOnce) {
    co_await writeAt(layers_.size(), b, ec, atOnce);
}

task<> upstreamStream::closeWrite(error_code& ec) {
    for (std::size_t depth = layers_.size(); depth > 0; --depth) {
        std::string out;
        layers_[depth - 1].engine->closeNotify(out);
        co_await writeAt(depth - 1, asio::buffer(out), ec, false);
        if (ec) co_return;
    }
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
}

task<std::size_t> upstreamStream::readAt(std::size_t depth, asio::mutable_buffer b, error_code& ec, bool atOnce) {
    if (depth == 0) co_return co_await readSome(socket_, b, ec, atOnce);
    layer& l = layers_[depth - 1];
    for (;;) {
        if (l.taken < l.plain.size()) {
            const std::size_t n = std::min(b.size(), l.plain.size() - l.taken);
            std::memcpy(b.data(), l.plain.data() + l.taken, n);
            l.taken += n;
            if (l.taken == l.plain.size()) {
                l.plain.clear();
                l.taken = 0;
            }
            ec = {};
            co_return n;
        }
        if (l.ended) {
            ec = asio::error::eof;
            co_return 0;
        }
        const std::size_t n = co_await readAt(depth - 1, asio::buffer(l.cipher), ec, atOnce);
        if (ec) co_return 0;  // the end below without a close_notify ends this level too
        std::string out;
        auto open = l.engine->open(std::string_view(l.cipher.data(), n), l.plain, out);
        if (!out.empty()) {
            error_code wec;
            co_await writeAt(depth - 1, asio::buffer(out), wec, false);
        }
        if (!open) {
            ec = tlsFailed();
            co_return 0;
        }
        if (!*open) l.ended = true;
    }
}

task<> upstreamStream::writeAt(std::size_t depth, asio::const_buffer b, error_code& ec, bool atOnce) {
    if (depth == 0) {
        while (writing_) {
            error_code woken;
            ++waiting_;
            co_await turn_.async_wait(awaitEc(woken));
            --waiting_;
        }
        writing_ = true;
        co_await writeAll(socket_, b, ec, atOnce);
        writing_ = false;
        if (waiting_ > 0) turn_.cancel();
        co_return;
    }
    std::string out;
    if (auto sealed = layers_[depth - 1].engine->seal(std::string_view(static_cast<const char*>(b.data()), b.size()), out);
        !sealed) {
        ec = tlsFailed();
        co_return;
    }
    co_await writeAt(depth - 1, asio::buffer(out), ec, atOnce);
}

}  // namespace vantor::gateway
