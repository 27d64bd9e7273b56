#include "base/tls.hpp"

#include "base/ip.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace vantor::tls {
namespace detail {

Error verifyError(VerifyFailure why, std::string_view detail) {
    std::string text = "certificate verification failed: ";
    switch (why) {
    case VerifyFailure::untrusted: text += "certificate signed by unknown authority"; break;
    case VerifyFailure::expired: text += "certificate has expired"; break;
    case VerifyFailure::notYetValid: text += "certificate is not yet valid"; break;
    case VerifyFailure::nameMismatch: text += "certificate is not valid for the requested name"; break;
    case VerifyFailure::revoked: text += "certificate has been revoked"; break;
    // detail is used only here; the other reasons ignore it.
    case VerifyFailure::other: text += detail.empty() ? std::string_view("certificate rejected") : detail; break;
    }
    return Error(std::move(text));
}

Error handshakeError(std::string_view reason) {
    std::string text = "TLS handshake failed: ";
    text += reason;
    return Error(std::move(text));
}

Result<void> checkOptions(const Options& options) {
    if (options.serverName.empty() && options.ipAddress.empty())
        return fail("invalid TLS options: a server name or IP address is required");
    if (options.serverName.empty() && !ip::Addr::parse(options.ipAddress))
        return fail("invalid TLS options: bad IP address");
    for (const auto& p : options.alpn)
        if (p.empty() || p.size() > 255) return fail("invalid TLS options: bad application protocol name");
    if (options.rootsPem && options.rootsPem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return fail("invalid TLS options: no certificate in the trusted roots");
    return {};
}

Identity identity(const Options& options) {
    // Dereferenced without a test, which relies on checkOptions() having parsed the same address.
    if (options.serverName.empty()) return {ip::Addr::parse(options.ipAddress)->canonical(), true};
    if (auto a = ip::Addr::parse(options.serverName)) return {a->canonical(), true};
    return {options.serverName, false};
}

std::string alpnWire(const std::vector<std::string>& protocols) {
    std::string wire;
    for (const auto& p : protocols) {
        // One byte holds the length, hence the limit of 255. {"h2", "http/1.1"} gives 12 bytes: 2,
        // "h2", 8, "http/1.1".
        wire.push_back(static_cast<char>(static_cast<unsigned char>(p.size())));
        wire += p;
    }
    return wire;
}

HandshakeGuard::HandshakeGuard(const ScopePtr& scope, net::Conn& raw) : scope_(scope), raw_(raw) {
    // If the scope has already ended, onCancel runs this at once, inside the constructor.
    hook_ = scope_->onCancel([this] { raw_.abort(); });
}

// Waits for a callback running on another thread, so raw_ may be freed afterwards.
HandshakeGuard::~HandshakeGuard() { hook_.detach(); }

std::optional<Error> HandshakeGuard::scopeErr() const {
    if (!scope_->done()) return std::nullopt;
    return scope_->err();
}

Error HandshakeGuard::ioError(const Error& io) const {
    // Asked first, because an abort by the scope shows up here as an ordinary I/O error.
    if (auto e = scopeErr()) return *e;
    if (io.is(ErrorKind::eof)) return handshakeError("connection closed by the server");
    return handshakeError(io.message());
}

}  // namespace detail

namespace {

constexpr std::size_t kChunk = 16 * 1024;

// The blocking connection over an engine. The engine is not thread-safe, so every call
// into it holds engineMu_; what it produces goes to outbox_ in that same order, and one
// sender at a time drains outbox_ onto raw, so records leave as they were made.
class EngineConn final : public TlsConn {
public:
    EngineConn(net::ConnPtr raw, std::unique_ptr<Engine> engine)
        : TlsConn(raw.get()), raw_(std::move(raw)), engine_(std::move(engine)), alpn_(engine_->alpn()) {}

    std::string alpn() const override { return alpn_; }

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return fail("read into an empty buffer");
        std::lock_guard rlock(readMu_);
        std::array<char, kChunk> raw;
        // Nothing read yet: records that came behind the handshake (or a partial one)
        // may already wait inside the engine.
        std::string_view in;
        for (;;) {
            if (plainOff_ == plain_.size() && !peerClosed_) {
                plain_.clear();
                plainOff_ = 0;
                std::unique_lock lk(engineMu_);
                auto more = engine_->open(in, plain_, outbox_);
                if (!more) return fail(more.error());
                if (!*more) peerClosed_ = true;
                // The session's own answers (a key update, an alert) must not wait for
                // the next write; a sender at work takes them along.
                if (!outbox_.empty() && !sending_)
                    if (auto s = drain(lk); !s) return fail(s.error());
            }
            if (plainOff_ < plain_.size()) {
                std::size_t n = std::min(buf.size(), plain_.size() - plainOff_);
                std::memcpy(buf.data(), plain_.data() + plainOff_, n);
                plainOff_ += n;
                return n;
            }
            if (peerClosed_) return fail("EOF", ErrorKind::eof);
            auto n = raw_->read(raw);
            if (!n) return fail(n.error());
            in = std::string_view(raw.data(), *n);
        }
    }

    Result<void> write(std::span<const char> data) override {
        std::lock_guard wlock(writeMu_);
        std::unique_lock lk(engineMu_);
        if (closeSent_) return fail("write after close", ErrorKind::closed);
        // A few records at a time, so a large write is not copied whole.
        std::size_t off = 0;
        while (off < data.size()) {
            std::size_t n = std::min(data.size() - off, 4 * kChunk);
            if (auto s = engine_->seal(std::string_view(data.data() + off, n), outbox_); !s) return s;
            off += n;
            if (auto s = drain(lk); !s) return s;
        }
        return {};
    }
    using Conn::write;

    Result<void> closeWrite() override {
        std::lock_guard wlock(writeMu_);
        {
            std::unique_lock lk(engineMu_);
            if (!closeSent_) {
                closeSent_ = true;
                engine_->closeNotify(outbox_);
                if (auto s = drain(lk); !s) return s;
            }
        }
        return raw_->closeWrite();
    }

private:
    // engineMu_ held through lk. Waits for another sender, then sends outbox_ until it is
    // empty; engineMu_ is let go during each write so the other side keeps going.
    Result<void> drain(std::unique_lock<std::mutex>& lk) {
        sent_.wait(lk, [this] { return !sending_; });
        if (sendErr_) return fail(*sendErr_);
        sending_ = true;
        while (!outbox_.empty()) {
            std::string chunk = std::move(outbox_);
            outbox_.clear();
            lk.unlock();
            auto w = raw_->write(std::span<const char>(chunk.data(), chunk.size()));
            lk.lock();
            if (!w) {
                // Records after a lost one would be out of sequence: the stream is broken.
                sendErr_ = w.error();
                break;
            }
        }
        sending_ = false;
        sent_.notify_all();
        if (sendErr_) return fail(*sendErr_);
        return {};
    }

    net::ConnPtr raw_;
    std::unique_ptr<Engine> engine_;
    const std::string alpn_;

    std::mutex readMu_;  // one reader: plain_, plainOff_, peerClosed_
    std::string plain_;
    std::size_t plainOff_ = 0;
    bool peerClosed_ = false;

    std::mutex writeMu_;  // one writer at a time, closeWrite included

    std::mutex engineMu_;  // engine_, outbox_, sending_, sendErr_, closeSent_
    std::condition_variable sent_;
    std::string outbox_;
    bool sending_ = false;
    std::optional<Error> sendErr_;
    bool closeSent_ = false;
};

// Drives the engine's handshake over raw. What the engine answers is sent even when it
// failed (an alert), but the failure is what counts.
Result<void> handshake(Engine& engine, net::Conn& raw, const detail::HandshakeGuard& guard) {
    std::array<char, kChunk> buf;
    std::string_view in;
    std::string out;
    for (int round = 0; round < 10000; ++round) {
        out.clear();
        auto step = engine.handshake(in, out);
        if (!out.empty()) {
            auto w = raw.write(std::span<const char>(out.data(), out.size()));
            if (!w && step) return fail(guard.ioError(w.error()));
        }
        if (!step) {
            if (auto e = guard.scopeErr()) return fail(*e);
            return fail(step.error());
        }
        if (*step) return {};
        auto n = raw.read(buf);
        if (!n) return fail(guard.ioError(n.error()));
        in = std::string_view(buf.data(), *n);
    }
    return fail(detail::handshakeError("too many handshake rounds"));
}

}  // namespace

Result<std::unique_ptr<TlsConn>> client(const ScopePtr& scope, net::ConnPtr raw, const Options& options) {
    if (!raw) return fail("invalid TLS options: no connection");
    auto refuse = [&raw](const Error& e) -> Result<std::unique_ptr<TlsConn>> {
        raw->close();
        return fail(e);
    };
    if (auto ok = detail::checkOptions(options); !ok) return refuse(ok.error());
    if (auto e = scope->err()) return refuse(*e);
    auto session = engine(options);
    if (!session) return refuse(session.error());

    Result<void> done;
    {
        detail::HandshakeGuard guard(scope, *raw);
        done = handshake(**session, *raw, guard);
    }
    // The scope may have ended (and aborted raw) just as the handshake completed.
    if (done && scope->done()) done = fail(scope->err().value_or(Scope::canceledError()));
    if (!done) return refuse(done.error());
    return std::unique_ptr<TlsConn>(std::make_unique<EngineConn>(std::move(raw), std::move(*session)));
}

}  // namespace vantor::tls
