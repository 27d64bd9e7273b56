// Lets Boost.Beast's synchronous HTTP functions run over a net::Conn: a SyncReadStream
// and SyncWriteStream whose errors map onto Asio's codes. The Conn's own error (with
// its text) stays available through lastError().
#pragma once

#include "base/net.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace vantor::net {

class BeastStream {
public:
    explicit BeastStream(Conn& conn) : conn_(&conn) {}

    Conn& conn() { return *conn_; }
    // The error behind the last failed read_some/write_some.
    const std::optional<Error>& lastError() const { return lastError_; }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            boost::asio::mutable_buffer b(*it);
            if (b.size() == 0) continue;
            auto n = conn_->read(std::span<char>(static_cast<char*>(b.data()), b.size()));
            if (!n) {
                ec = toErrorCode(n.error(), boost::asio::error::connection_reset);
                lastError_ = n.error();
                return 0;
            }
            return *n;
        }
        return 0;  // an empty sequence reads nothing, as in Asio
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    // Small pieces (Beast's serializer hands out a head in many of them) are gathered
    // into one write so that each does not become its own segment.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        ec = {};
        std::size_t used = 0;
        auto it = boost::asio::buffer_sequence_begin(buffers);
        auto end = boost::asio::buffer_sequence_end(buffers);
        for (; it != end; ++it) {
            boost::asio::const_buffer b(*it);
            if (b.size() == 0) continue;
            if (used == 0 && b.size() >= gather_.size()) {
                return writeOut(static_cast<const char*>(b.data()), b.size(), ec);
            }
            if (used + b.size() > gather_.size()) break;
            std::memcpy(gather_.data() + used, b.data(), b.size());
            used += b.size();
        }
        if (used == 0) return 0;
        return writeOut(gather_.data(), used, ec);
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    static boost::system::error_code toErrorCode(const Error& e, boost::system::error_code otherwise) {
        switch (e.kind()) {
            case ErrorKind::eof: return boost::asio::error::eof;
            case ErrorKind::timeout: return boost::asio::error::timed_out;
            case ErrorKind::closed:
            case ErrorKind::canceled: return boost::asio::error::operation_aborted;
            default: return otherwise;
        }
    }

private:
    std::size_t writeOut(const char* data, std::size_t size, boost::system::error_code& ec) {
        auto r = conn_->write(std::span<const char>(data, size));
        if (!r) {
            ec = toErrorCode(r.error(), boost::asio::error::broken_pipe);
            lastError_ = r.error();
            return 0;
        }
        return size;
    }

    Conn* conn_;
    std::optional<Error> lastError_;
    std::array<char, 4096> gather_{};
};

}  // namespace vantor::net
