/*
 * Checks how Claude processes are recognised and how their TCP connections are read and judged,
 * with made-up input in place of the system's. Small helpers build the binary connection tables
 * byte by byte, so the decoder can be tested on any platform. The snapshot test then joins the
 * steps: process list, roles, command lines and tables come in through replaceable functions, and
 * one report comes out. The remaining tests fix the JSON form and the matching of the proxy
 * argument.
 */
#include "claudeonly/monitor.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace vantor;
using namespace vantor::claudeonly;

namespace {

const ip::AddrPort kGateway = *ip::parseAddrPort("127.0.0.1:18789");

// Lowest byte first, as Windows stores these fields: 5 becomes 05 00 00 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// The port is in network order in the first two bytes of a four-byte field: 18789 is 0x4965 and
// gives 49 65 00 00. A decoder that reads the field as a plain little-endian number gets another
// port.
std::string portField(std::uint16_t p) { return std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xff), 0, 0}; }
// Gives 4 or 16 bytes depending on how the address is written. An IPv4 address in its ::ffff: form
// has to stay at 16, or the IPv6 rows would have the wrong length.
std::string addrBytes(const char* text) {
    auto a = *ip::Addr::parse(text);
    if (a.is4()) {
        auto b = a.bytes4();
        return std::string(b.begin(), b.end());
    }
    auto b = a.bytes16();
    return std::string(b.begin(), b.end());
}

// Six fields of four bytes, 24 in all, with the state first and the process id last.
std::string row4(std::uint32_t state, const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport,
                 std::uint32_t pid) {
    return le32(state) + addrBytes(local) + portField(lport) + addrBytes(remote) + portField(rport) + le32(pid);
}
// 56 bytes, and the state comes after the addresses here, unlike in row4. The scope ids 7 and 9
// are not zero, so a decoder that mistakes them for another field gives a wrong result.
std::string row6(std::uint32_t state, const char* local, std::uint16_t lport, const char* remote, std::uint16_t rport,
                 std::uint32_t pid) {
    return addrBytes(local) + le32(7) + portField(lport) + addrBytes(remote) + le32(9) + portField(rport) + le32(state) +
           le32(pid);
}

}  // namespace

// The name is matched without regard to case, and the path under WindowsApps separates desktop
// from code. Process 51 has a desktop parent but is claude.exe itself, so it is desktop and not
// child.
TEST(Monitor, Roles) {
    const std::string store = R"(C:\Program Files\WindowsApps\Claude_1.0.0_x64__abc\app\claude.exe)";
    std::vector<Proc> procs = {
        {30, 20, "node.exe", "", "", {}},       // grandchild listed before its parent
        {20, 10, "cmd.exe", "", "", {}},
        {10, 4, "CLAUDE.EXE", R"(C:\Users\a\.local\bin\claude.exe)", "", {}},
        {40, 40, "claude-helper.exe", "", "", {}},  // its own parent
        {50, 1, "claude.exe", store, "", {}},
        {51, 50, "claude.exe", store, "", {}},
        {52, 51, "crashpad.exe", "", "", {}},
        {60, 1, "chrome.exe", "", "", {}},
    };
    // Process 30 comes before its ancestors and is reached through 20 to 10, so one pass in list
    // order is not enough. Process 40 names itself as parent, which must not loop forever.
    auto roles = ClaudeProcesses(procs);
    const std::map<std::uint32_t, std::string> want = {{10, "code"},    {20, "child"},   {30, "child"},
                                                        {50, "desktop"}, {51, "desktop"}, {52, "child"}};
    EXPECT_EQ(roles, want);
}

TEST(Monitor, Verdicts) {
    struct Case {
        const char* remote;
        const char* want;
    };
    const Case cases[] = {
        {"127.0.0.1:18789", "gateway"},  {"127.0.0.5:18789", "gateway"}, {"[::ffff:127.0.0.1]:18789", "gateway"},
        {"[::1]:18789", "gateway"},      {"127.0.0.1:7890", "local"},    {"[::ffff:127.0.0.1]:7890", "local"},
        {"160.79.104.10:443", "direct"}, {"[2607:6bc0::10]:18789", "direct"},
    };
    for (const Case& c : cases) EXPECT_EQ(classify(*ip::parseAddrPort(c.remote), kGateway), c.want) << c.remote;
}

// The family numbers are the Windows ones, 2 for IPv4 and 23 for IPv6. A table is a row count
// followed by the rows.
TEST(Monitor, TcpTables) {
    std::string v4 = le32(4) + row4(5, "127.0.0.1", 50000, "127.0.0.1", 18789, 10) +
                     row4(2, "0.0.0.0", 80, "0.0.0.0", 0, 11) +      // listening
                     row4(11, "10.0.0.2", 50001, "0.0.0.0", 0, 12) +  // no remote
                     row4(99, "10.0.0.2", 50002, "160.79.104.10", 443, 13);
    std::vector<ip::AddrPort> remotes;
    auto conns = decodeTcpTable(v4, 2, remotes);
    ASSERT_TRUE(conns) << conns.error().message();
    // Two of four rows remain: the listening one and the one without a remote address are dropped.
    // The unknown state 99 does not drop a row, it only leaves the state name empty.
    ASSERT_EQ(conns->size(), 2u);
    EXPECT_EQ((*conns)[0], (Conn{10, "", "", "127.0.0.1:50000", "127.0.0.1:18789", "ESTABLISHED", ""}));
    EXPECT_EQ((*conns)[1], (Conn{13, "", "", "10.0.0.2:50002", "160.79.104.10:443", "", ""}));
    EXPECT_EQ(remotes.size(), 2u);

    std::string v6 = le32(3) + row6(5, "::1", 50003, "::ffff:127.0.0.1", 18789, 20) + row6(8, "fe80::1", 1, "::", 0, 21) +
                     row6(6, "2001:db8::2", 50004, "2607:6bc0::10", 443, 22);
    conns = decodeTcpTable(v6, 23, remotes);
    ASSERT_TRUE(conns);
    ASSERT_EQ(conns->size(), 2u);
    EXPECT_EQ((*conns)[0].Local, "[::1]:50003");
    EXPECT_EQ((*conns)[0].Remote, "[::ffff:127.0.0.1]:18789");
    EXPECT_EQ((*conns)[1].State, "FIN_WAIT1");
    EXPECT_EQ((*conns)[1].Remote, "[2607:6bc0::10]:443");
    // The decoder appends to the list it is given, so the two IPv6 remotes follow the two from the
    // IPv4 table.
    EXPECT_EQ(remotes.size(), 4u);

    // A count larger than the buffer holds, or no count at all.
    for (const std::string& bad : {le32(2) + row4(5, "127.0.0.1", 1, "127.0.0.1", 2, 3), std::string("\1\0", 2)}) {
        auto r = decodeTcpTable(bad, 2, remotes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "TCP 连接表长度异常");
    }
    EXPECT_EQ(tcpStateName(12), "DELETE_TCB");
    EXPECT_EQ(tcpStateName(0), "");
}

// The process list is out of order on purpose, and one process and one connection belong to
// another program, which must not show up in the report.
TEST(Monitor, SnapshotReportsClaudeOnly) {
    const std::string store = R"(C:\Program Files\WindowsApps\Claude_1.0.0_x64__abc\app\claude.exe)";
    SystemView view;
    view.processes = [&]() -> Result<std::vector<Proc>> {
        return std::vector<Proc>{{51, 50, "claude.exe", store, "", {}},
                                 {50, 1, "claude.exe", store, "", {}},
                                 {70, 1, "claude.exe", store, "", {}},
                                 {10, 4, "claude.exe", R"(C:\bin\claude.exe)", "", {}},
                                 {60, 1, "chrome.exe", "", "", {}}};
    };
    // Process 70 fails here, which must leave its proxy answer empty without failing the snapshot.
    view.commandLine = [](std::uint32_t pid) -> Result<std::string> {
        if (pid == 50) return std::string(R"("claude.exe" --proxy-server=http://127.0.0.1:18789)");
        if (pid == 70) return fail("command line unavailable");
        return std::string("helper");
    };
    view.tcpTable = [](int family) -> Result<std::string> {
        // A count of zero is a valid table without rows, unlike an empty buffer.
        if (family == 23) return le32(0);
        return le32(4) + row4(5, "127.0.0.1", 50000, "127.0.0.1", 18789, 51) +
               row4(5, "127.0.0.1", 50001, "127.0.0.1", 7890, 10) + row4(5, "10.0.0.2", 50002, "160.79.104.10", 443, 10) +
               row4(5, "10.0.0.2", 50003, "142.250.1.1", 443, 60);
    };
    auto report = Snapshot(ClaudeProcesses, kGateway, view);
    ASSERT_TRUE(report) << report.error().message();
    ASSERT_EQ(report->Processes.size(), 4u);
    EXPECT_EQ(report->Processes[0].PID, 10u);  // sorted by id
    EXPECT_EQ(report->Processes[0].Role, "code");
    EXPECT_FALSE(report->Processes[0].Proxied.has_value());
    EXPECT_EQ(report->Processes[1].Proxied, std::optional<bool>(true));   // 50: top-level client
    EXPECT_FALSE(report->Processes[2].Proxied.has_value());               // 51: its helper
    EXPECT_FALSE(report->Processes[3].Proxied.has_value());               // 70: unreadable
    // One connection of each kind. The browser's connection to port 443 would make the direct
    // count 2 if it were not filtered out by process.
    EXPECT_EQ(report->Gateway, 1);
    EXPECT_EQ(report->Local, 1);
    EXPECT_EQ(report->Direct, 1);
    ASSERT_EQ(report->Conns.size(), 3u);
    EXPECT_EQ(report->Conns[0].Process, "claude.exe");
    EXPECT_EQ(report->Conns[0].Role, "desktop");
    EXPECT_EQ(report->Conns[0].Verdict, "gateway");

    // Only the table fails now. The whole snapshot must fail with it, since a report without
    // connections would look as if there were none.
    view.tcpTable = [](int) -> Result<std::string> { return fail("The parameter is incorrect."); };
    auto failed = Snapshot(ClaudeProcesses, kGateway, view);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "无法读取 TCP 连接表：The parameter is incorrect.");
}

// Lists without entries are written as null, not as [], and the counts are still present as zeros.
TEST(Monitor, EmptyReportHasNullLists) {
    Report r = buildReport({{60, 1, "chrome.exe", "", "", {}}}, ClaudeProcesses, {}, kGateway, {});
    EXPECT_EQ(json::encode(r), R"({"processes":null,"conns":null,"direct":0,"local":0,"gateway":0})");
    Proc p{7, 1, "claude.exe", "", "code", true};
    EXPECT_EQ(json::encode(p), R"({"pid":7,"parent":1,"name":"claude.exe","role":"code","proxied":true})");
    p.Proxied = false;  // read and not proxied is an answer, unlike unreadable
    EXPECT_EQ(json::encode(p), R"({"pid":7,"parent":1,"name":"claude.exe","role":"code","proxied":false})");
}

// The marker ends in 1878, which is also the start of 18789, so a plain substring search would
// accept the wrong port.
TEST(Monitor, ProxyArgumentIsComparedWhole) {
    const std::string marker = "--proxy-server=http://127.0.0.1:1878";
    struct row {
        const char* line;
        bool carries;
    };
    // A space, a closing quote or the end of the line may follow the argument; a further digit or
    // a slash may not, nor may a letter stand before it. In the last row the first hit is too
    // long, so the search has to go on to the second.
    for (const row& r : {row{R"("claude.exe" --proxy-server=http://127.0.0.1:1878)", true},
                         row{R"(claude.exe --proxy-server=http://127.0.0.1:1878 --x)", true},
                         row{R"(claude.exe "--proxy-server=http://127.0.0.1:1878")", true},
                         row{R"(claude.exe --proxy-server=http://127.0.0.1:18789)", false},
                         row{R"(claude.exe --proxy-server=http://127.0.0.1:1878/ )", false},
                         row{R"(claude.exe x--proxy-server=http://127.0.0.1:1878)", false},
                         row{R"(claude.exe --proxy-server=http://127.0.0.1:18789 --proxy-server=http://127.0.0.1:1878)", true}}) {
        EXPECT_EQ(carriesArgument(r.line, marker), r.carries) << r.line;
    }
}
