// The session and connection-owner seam: the TCP owner table's layout, which listener a
// connection reaches, and the system's answers about a real loopback connection and
// listener (under Wine the table names no owner).
#include "platform/sessions.hpp"

#include "platform/security.hpp"

#include "base/net.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vantor::platform {

namespace {

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A row as Windows writes it: addresses in network order, ports in network order in the
// low half of their field.
void putRow(std::string& out, std::uint32_t state, std::array<std::uint8_t, 4> local, std::uint16_t localPort,
            std::array<std::uint8_t, 4> remote, std::uint16_t remotePort, std::uint32_t pid) {
    putU32(out, state);
    out.append(reinterpret_cast<const char*>(local.data()), 4);
    out += {static_cast<char>(localPort >> 8), static_cast<char>(localPort & 0xff), '\0', '\0'};
    out.append(reinterpret_cast<const char*>(remote.data()), 4);
    out += {static_cast<char>(remotePort >> 8), static_cast<char>(remotePort & 0xff), '\0', '\0'};
    putU32(out, pid);
}

// An IPv6 row: address, scope and port of each end, then state and owner.
void putRow6(std::string& out, std::uint32_t state, std::array<std::uint8_t, 16> local, std::uint16_t localPort,
             std::uint32_t pid) {
    out.append(reinterpret_cast<const char*>(local.data()), 16);
    putU32(out, 0);
    out += {static_cast<char>(localPort >> 8), static_cast<char>(localPort & 0xff), '\0', '\0'};
    out.append(16, '\0');
    putU32(out, 0);
    putU32(out, 0);
    putU32(out, state);
    putU32(out, pid);
}

ip::AddrPort end(std::array<std::uint8_t, 4> a, std::uint16_t port) { return {ip::Addr::v4(a), port}; }

ip::AddrPort parsed(const std::string& text) { return *ip::parseAddrPort(text); }

}  // namespace

TEST(Sessions, DecodesTheOwnerTable) {
    std::string table;
    putU32(table, 2);
    putRow(table, 5, {127, 0, 0, 1}, 50123, {127, 0, 0, 1}, 18789, 7160);
    putRow(table, 5, {10, 1, 2, 3}, 443, {192, 168, 0, 9}, 61000, 0);
    table += std::string(100, '\0');  // the rest of the buffer it was read into
    auto rows = decodeOwnerTable(table);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].local, end({127, 0, 0, 1}, 50123));
    EXPECT_EQ((*rows)[0].remote, end({127, 0, 0, 1}, 18789));
    EXPECT_EQ((*rows)[0].pid, 7160u);
    EXPECT_EQ((*rows)[1].local, end({10, 1, 2, 3}, 443));
    EXPECT_EQ((*rows)[1].remote, end({192, 168, 0, 9}, 61000));

    for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4 + 24 + 23}}) {
        EXPECT_FALSE(decodeOwnerTable(std::string_view(table).substr(0, cut))) << cut;
    }
    std::string huge;
    putU32(huge, 0xffffffffu);
    EXPECT_FALSE(decodeOwnerTable(huge));
}

TEST(Sessions, DecodesTheIPv6OwnerTable) {
    std::array<std::uint8_t, 16> loopback6{};
    loopback6[15] = 1;
    std::string table;
    putU32(table, 2);
    putRow6(table, tcpListening, {}, 9090, 4711);
    putRow6(table, 5, loopback6, 9090, 4712);
    auto rows = decodeOwnerTable(table, 23);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].local, parsed("[::]:9090"));
    EXPECT_EQ((*rows)[0].state, tcpListening);
    EXPECT_EQ((*rows)[0].pid, 4711u);
    EXPECT_EQ((*rows)[1].local, parsed("[::1]:9090"));
    EXPECT_EQ((*rows)[1].state, 5u);
    EXPECT_FALSE(decodeOwnerTable(std::string_view(table).substr(0, 4 + 56 + 55), 23));
}

// The listener that takes a connection: the very address before the wildcards, and an
// IPv6 wildcard's dual-stack socket for IPv4 too; connections and other ports never count.
TEST(Sessions, PicksTheListenerAConnectionReaches) {
    auto row = [](const char* local, std::uint32_t state, std::uint32_t pid) {
        return tcpOwnerRow{parsed(local), parsed("0.0.0.0:0"), state, pid};
    };
    const std::vector<tcpOwnerRow> rows = {
        row("127.0.0.1:9090", 5, 1),  // a connection from the port, not a listener
        row("127.0.0.1:9091", tcpListening, 2),
        row("0.0.0.0:9090", tcpListening, 3),
        row("127.0.0.1:9090", tcpListening, 4),
        row("[::]:9092", tcpListening, 5),
        row("[::]:9090", tcpListening, 6),
        row("[::1]:9093", tcpListening, 7),
    };
    struct pick {
        const char* target;
        std::optional<std::uint32_t> owner;
    };
    const pick cases[] = {
        {"127.0.0.1:9090", 4u}, {"127.0.0.2:9090", 3u}, {"127.0.0.1:9092", 5u}, {"[::1]:9090", 6u},
        {"[::1]:9093", 7u},     {"127.0.0.1:9093", std::nullopt},           {"127.0.0.1:9094", std::nullopt},
    };
    for (const pick& k : cases) EXPECT_EQ(listenerOf(rows, parsed(k.target)), k.owner) << k.target;
}

TEST(Sessions, SystemNamesTheOwnerOfARealListener) {
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    const ip::AddrPort listening = parsed((*listener)->address());
    auto owner = listenerOwner(listening);
    ASSERT_TRUE(owner) << owner.error().message();
    ASSERT_TRUE(owner->has_value()) << "no listener row for " << listening.toString();
    // Windows and Linux name this process; Wine no process at all.
    const std::uint32_t self = systemUsers()->processId();
    EXPECT_TRUE(**owner == self || **owner == 0) << **owner;
    EXPECT_TRUE(servedByUsOrSystem(self));
    EXPECT_FALSE(servedByUsOrSystem(0x7ffffff0u));  // no such process: its user is unknown
}

TEST(Sessions, SystemAnswersAboutALoopbackConnection) {
    auto users = systemUsers();
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    auto conn = net::dialTCP(Scope::withTimeout(Scope::background(), std::chrono::seconds(10)), (*listener)->address());
    ASSERT_TRUE(conn);
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted);

    const ip::AddrPort listening = parsed((*listener)->address());
    const ip::AddrPort client = parsed((*conn)->localAddress());
    const ip::AddrPort nobody = {client.addr, static_cast<std::uint16_t>(client.port == 1 ? 2 : 1)};
    const ip::AddrPort clients[] = {client, nobody};
    auto owners = users->connectionOwners(listening, clients);
    ASSERT_TRUE(owners) << owners.error().message();
    ASSERT_EQ(owners->size(), 2u);
    ASSERT_TRUE((*owners)[0].has_value()) << "no row for " << client.toString();
    // Windows names this process; Wine no process at all.
    EXPECT_TRUE(*(*owners)[0] == users->processId() || *(*owners)[0] == 0) << *(*owners)[0];
    EXPECT_FALSE((*owners)[1].has_value());

    auto self = users->runsAsThisUser(users->processId());
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_TRUE(*self);
    EXPECT_FALSE(users->runsAsThisUser(0x7ffffff0u));  // no such process

    auto sessions = users->sessions();
    ASSERT_TRUE(sessions) << sessions.error().message();
}

}  // namespace vantor::platform
