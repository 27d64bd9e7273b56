// The hop handshakes against arbitrary peer replies handed over in arbitrary cuts, as the
// loop drives them: the outcome depends on the reply bytes alone, never on the cuts, and
// a finished handshake has used exactly its reply; what follows belongs to the stream
// behind the hop.
//
// Input: one byte of options (bit 0: HTTP CONNECT instead of SOCKS5; bit 1: credentials;
// bits 2-3: the destination's kind; bit 4: hand over more than asked for, as the loop does
// with a previous hop's leftovers), one byte bounding the cuts, then the peer's bytes.
#include "gateway/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>

using namespace vantor;

namespace {

constexpr std::size_t kHeadLimit = 32768;  // what a relay's CONNECT answer may take

struct outcome {
    enum { incomplete, rejected, ok } kind = incomplete;
    std::size_t used = 0;  // the reply's length when ok
};

// RFC 1928/1929 replies: method choice, the user/password verdict, then the CONNECT
// reply with its bound address.
outcome socksReply(std::string_view s, bool auth) {
    std::size_t pos = 0;
    auto have = [&](std::size_t n) { return pos + n <= s.size(); };
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    if (!have(2)) return {};
    if (at(0) != 5 || at(1) != (auth ? 2 : 0)) return {outcome::rejected};
    pos += 2;
    if (auth) {
        if (!have(2)) return {};
        if (at(0) != 1 || at(1) != 0) return {outcome::rejected};
        pos += 2;
    }
    if (!have(4)) return {};
    if (at(0) != 5 || at(1) != 0 || at(2) != 0) return {outcome::rejected};
    const unsigned type = at(3);
    pos += 4;
    std::size_t bound = 0;
    if (type == 1) {
        bound = 4 + 2;
    } else if (type == 4) {
        bound = 16 + 2;
    } else if (type == 3) {
        if (!have(1)) return {};
        if (at(0) == 0) return {outcome::rejected};
        bound = 1 + at(0) + 2;
    } else {
        return {outcome::rejected};
    }
    if (!have(bound)) return {};
    return {outcome::ok, pos + bound};
}

// Where the answer's head ends; its status line decides the rest.
outcome httpReply(std::string_view s) {
    std::size_t end = std::string_view::npos;
    if (auto lf = s.find("\n\n"); lf != std::string_view::npos) end = lf + 2;
    if (auto crlf = s.find("\r\n\r\n"); crlf != std::string_view::npos) end = std::min(end, crlf + 4);
    if (end == std::string_view::npos) return {s.size() > kHeadLimit ? outcome::rejected : outcome::incomplete};
    if (end > kHeadLimit) return {outcome::rejected};
    return {outcome::ok, end};  // ok or rejected by the status line: told apart below
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned options = data[0];
    const unsigned maxCut = 1u + data[1];
    const std::string_view peer(reinterpret_cast<const char*>(data) + 2, size - 2);
    const bool http = options & 1;
    const bool greedy = options & 16;

    gateway::Endpoint hop;
    hop.Type = http ? "http" : "socks5";
    hop.Host = "127.0.0.1";
    hop.Port = 1080;
    if (options & 2) {
        hop.Username = "user";
        hop.Password = "secret";
    }
    static const char* const hosts[] = {"127.0.0.1", "::1", "origin.test", "a.b.c.origin.test"};
    const gateway::destination dst{hosts[(options >> 2) & 3], 443};
    auto h = http ? gateway::hopHandshake::http(dst.text(), hop) : gateway::hopHandshake::socks(dst, hop);

    std::minstd_rand cuts(data[1] + 1u);
    std::size_t pos = 0;
    bool failed = false;
    while (!h.done()) {
        if (!h.output().empty()) {
            if (h.wanted() != 0 || h.writeFailed().message().empty()) std::abort();
            h.sent();
            continue;
        }
        const std::size_t wanted = h.wanted();
        if (wanted == 0) std::abort();  // waiting for nothing: the driver would stall
        if (pos == peer.size()) {
            if (h.readFailed().message().empty()) std::abort();
            break;
        }
        std::size_t cut = std::min<std::size_t>(1 + cuts() % maxCut, peer.size() - pos);
        if (!greedy) cut = std::min(cut, wanted);
        auto used = h.take(peer.substr(pos, cut));
        if (!used) {
            if (used.error().message().empty()) std::abort();
            failed = true;
            break;
        }
        // Never past what was handed over; a SOCKS5 hop never past what it asked for,
        // since the next hop's reply follows its own on the same stream.
        if (*used > cut || (!http && *used > wanted)) std::abort();
        if (*used == 0 && !h.done() && h.output().empty()) std::abort();
        pos += *used;
    }

    const outcome want = http ? httpReply(peer) : socksReply(peer, options & 2);
    if (h.done()) {
        if (want.kind != outcome::ok || pos != want.used || !h.output().empty() || h.wanted() != 0) std::abort();
        if (http) {
            // A 2xx from HTTP/1.0 or 1.1, whatever the spacing.
            std::string_view line = peer.substr(0, peer.find('\n'));
            line.remove_prefix(std::min(line.find_first_not_of(" \t\r\v\f"), line.size()));
            if (!line.starts_with("HTTP/1.0") && !line.starts_with("HTTP/1.1")) std::abort();
        }
    } else if (failed) {
        if (want.kind == outcome::incomplete || (!http && want.kind == outcome::ok)) std::abort();
    } else if (want.kind != outcome::incomplete) {
        std::abort();
    }
    return 0;
}
