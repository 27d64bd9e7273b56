// The real proxy servers started by tests/support/peers.sh (CTest fixture "vantor_peers",
// attached with vantor_peers_fixture() from cmake/peers.cmake). The fixture folder comes
// from VANTOR_PEERS.
//
// Peers (all on 127.0.0.1):
//   dante            SOCKS5, no auth; passes half-close through; CONNECT to 127.0.0.0/8 only
//   microsocks       SOCKS5, no auth
//   microsocks-auth  SOCKS5, username/password
//   tinyproxy        HTTP CONNECT, no auth
//   tinyproxy-auth   HTTP CONNECT, Basic auth
//   stunnel          "https" hop: TLS for kProxyServerName (and IP 127.0.0.1, which Wine's
//                    SChannel never matches) in front of tinyproxy-auth, same account
//   trace            HTTPS trace service for kTraceServerName (trace_server.py); answers
//                    only the exit probe's exact request, one trace variant per path
// Each authenticating peer has its own account, so a password sent to the wrong hop fails.
#pragma once

#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vantor::testing {

inline constexpr const char* kProxyServerName = "proxy.vantor.test";
inline constexpr const char* kTraceServerName = "trace.vantor.test";

struct PeerAccount {
    std::string user;
    std::string password;
};

struct Peer {
    std::string name;
    int port = 0;
    std::optional<PeerAccount> account;  // set for the peers that check credentials

    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

struct Peers {
    std::string dir;
    std::string caPath;  // the test CA that signed stunnel's and the trace server's certificates (Unix path)
    std::string caPem;   // its contents
    std::map<std::string, Peer, std::less<>> byName;

    Result<Peer> get(std::string_view name) const {
        auto it = byName.find(name);
        if (it == byName.end()) return fail("no peer named " + std::string(name) + " in " + dir + "/ports", ErrorKind::notFound);
        return it->second;
    }
};

namespace detail {

// A Windows process under Wine reaches the Unix path through drive Z: as well.
inline Result<std::string> readFixtureFile(const std::string& path) {
    for (const std::string& p : {path, "Z:" + path}) {
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    return fail("cannot read " + path, ErrorKind::notFound);
}

}  // namespace detail

// Reads the fixture folder named by VANTOR_PEERS.
inline Result<Peers> loadPeers() {
    const char* env = std::getenv("VANTOR_PEERS");
    if (!env || !*env) return fail("VANTOR_PEERS is not set: run this test through ctest (fixture vantor_peers)", ErrorKind::notFound);
    Peers peers;
    peers.dir = env;
    peers.caPath = peers.dir + "/ca.pem";
    auto ca = detail::readFixtureFile(peers.caPath);
    auto ports = detail::readFixtureFile(peers.dir + "/ports");
    auto accounts = detail::readFixtureFile(peers.dir + "/credentials");
    for (auto* r : {&ca, &ports, &accounts})
        if (!*r) return fail(r->error().wrap("proxy peers fixture: "));
    peers.caPem = *ca;

    std::istringstream portLines(*ports);
    std::string name;
    int port = 0;
    while (portLines >> name >> port) peers.byName[name] = Peer{name, port, std::nullopt};
    if (peers.byName.empty()) return fail("proxy peers fixture: no peers in " + peers.dir + "/ports");

    std::istringstream accountLines(*accounts);
    PeerAccount account;
    while (accountLines >> name >> account.user >> account.password) {
        auto it = peers.byName.find(name);
        if (it == peers.byName.end()) return fail("proxy peers fixture: account for unknown peer " + name);
        it->second.account = account;
    }
    return peers;
}

// The fixture, loaded once per process; a missing or broken fixture fails the calling
// test (check with ASSERT_NE(requirePeers(), nullptr)).
inline const Peers* requirePeers() {
    static const Result<Peers> loaded = loadPeers();
    if (!loaded) {
        ADD_FAILURE() << loaded.error().message();
        return nullptr;
    }
    return &*loaded;
}

}  // namespace vantor::testing
