/*
 * Shows where the TCP connections of Claude's processes go: to the gateway, elsewhere on this
 * machine, or directly out. Snapshot reads the process list and the IPv4 and IPv6 tables through a
 * SystemView, and buildReport joins them by process ID and judges each connection. The remote
 * addresses travel in a second vector beside the connections, and entry i of one must belong to
 * entry i of the other. Last, Snapshot looks for the proxy argument on the desktop client's
 * command line.
 */
#include "claudeonly/monitor.hpp"

#include "base/encoding.hpp"
#include "platform/processes.hpp"

#include <algorithm>
#include <cstring>

namespace vantor::claudeonly {

namespace {

std::uint32_t u32le(std::string_view b, std::size_t at) {
    // char may be signed, so each byte goes through unsigned char first; otherwise a byte of 0x80
    // or more would set all the higher bits. The caller makes sure four bytes are there.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The port sits in the first two bytes of its u32 field, in network order.
std::uint16_t port(std::string_view b, std::size_t at) {
    // The bytes 01 BB give 0x01BB, port 443.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

template <std::size_t N>
std::array<std::uint8_t, N> bytesAt(std::string_view b, std::size_t at) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), b.data() + at, N);
    return out;
}

// Canonical "a.b.c.d:port" / "[v6]:port" (no zone).
std::string endText(const ip::AddrPort& end) { return end.toString(); }

}  // namespace

std::string tcpStateName(std::uint32_t code) {
    static const char* const names[] = {"CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTABLISHED", "FIN_WAIT1",
                                        "FIN_WAIT2",  "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT",  "DELETE_TCB"};
    // Codes start at 1, so 5 is names[4], "ESTABLISHED"; a code outside 1 to 12 gives an empty
    // name.
    return code >= 1 && code <= 12 ? names[code - 1] : "";
}

// The table is a four-byte row count followed by rows of fixed size. Family 23 selects the IPv6
// layout, any other value the IPv4 one. Rows are added to remotes without clearing it, so one
// vector can collect several tables.
Result<std::vector<Conn>> decodeTcpTable(std::string_view table, int family, std::vector<ip::AddrPort>& remotes) {
    const std::size_t rowSize = family == 23 ? 56 : 24;
    if (table.size() < 4) return fail("TCP 连接表长度异常");
    const std::uint64_t count = u32le(table, 0);
    // Three IPv4 rows need 4 + 3 * 24 = 76 bytes; a longer table is accepted and its tail ignored.
    // count is 64 bits wide so that a huge row count cannot wrap the product and pass this test.
    if (table.size() < 4 + count * rowSize) return fail("TCP 连接表长度异常");
    std::vector<Conn> out;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view row = table.substr(4 + i * rowSize, rowSize);
        std::uint32_t state = 0, pid = 0;
        ip::AddrPort local, remote;
        if (family == 23) {
            // The four bytes after each IPv6 address, at 16 and 40, are skipped.
            local = {ip::Addr::v6(bytesAt<16>(row, 0)), port(row, 20)};
            remote = {ip::Addr::v6(bytesAt<16>(row, 24)), port(row, 44)};
            state = u32le(row, 48);
            pid = u32le(row, 52);
        } else {
            state = u32le(row, 0);
            local = {ip::Addr::v4(bytesAt<4>(row, 4)), port(row, 8)};
            remote = {ip::Addr::v4(bytesAt<4>(row, 12)), port(row, 16)};
            pid = u32le(row, 20);
        }
        // Listening sockets and rows without a remote address are dropped before either vector
        // grows, which keeps the two in step.
        if (state == 2 || remote.addr.isUnspecified()) continue;
        Conn c;
        c.PID = pid;
        c.Local = endText(local);
        c.Remote = endText(remote);
        c.State = tcpStateName(state);
        out.push_back(std::move(c));
        remotes.push_back(remote);
    }
    return out;
}

std::map<std::uint32_t, std::string> ClaudeProcesses(const std::vector<Proc>& procs) {
    std::map<std::uint32_t, std::string> roles;
    for (const Proc& p : procs) {
        // The path is tested before the name, so a claude.exe inside the desktop package is
        // "desktop" and not "code".
        if (lowerASCII(p.Path).find("\\windowsapps\\claude_") != std::string::npos) {
            roles[p.PID] = "desktop";
        } else if (equalFoldASCII(p.Name, "claude.exe")) {
            roles[p.PID] = "code";
        }
    }
    // Descendants at any depth, whatever the list order.
    for (bool assigned = true; assigned;) {
        assigned = false;
        for (const Proc& p : procs) {
            // A role once given is not replaced, so each pass adds a process or ends the loop.
            // With 30 (parent 20), 20 (parent 10) and 10 as "desktop", in that order, the first
            // pass marks 20, the second 30, and the third finds nothing.
            if (roles.contains(p.PID) || p.Parent == p.PID || !roles.contains(p.Parent)) continue;
            roles[p.PID] = "child";
            assigned = true;
        }
    }
    return roles;
}

std::string classify(const ip::AddrPort& remote, const ip::AddrPort& gateway) {
    const ip::Addr addr = remote.addr.unmap();
    // Only the port is compared with the gateway, so any loopback address on that port counts as
    // the gateway. An address off this machine is "direct" even on the same port.
    if (addr.isLoopback()) return remote.port == gateway.port ? "gateway" : "local";
    return "direct";
}

Report buildReport(const std::vector<Proc>& procs, const RoleFunc& roles, const std::vector<Conn>& conns,
                   const ip::AddrPort& gateway, const std::vector<ip::AddrPort>& remotes) {
    const auto byPID = roles(procs);
    Report report;
    std::map<std::uint32_t, std::size_t> index;
    for (const Proc& p : procs) {
        auto role = byPID.find(p.PID);
        if (role == byPID.end()) continue;
        Proc copy = p;
        copy.Role = role->second;
        // index holds positions in report.Processes, so that vector may be sorted only after the
        // connections have been matched.
        index[p.PID] = report.Processes.size();
        report.Processes.push_back(std::move(copy));
    }
    for (std::size_t i = 0; i < conns.size() && i < remotes.size(); ++i) {
        auto owner = index.find(conns[i].PID);
        // Connections of processes without a role are left out of the list and the counts.
        if (owner == index.end()) continue;
        Conn c = conns[i];
        c.Process = report.Processes[owner->second].Name;
        c.Role = report.Processes[owner->second].Role;
        c.Verdict = classify(remotes[i], gateway);
        if (c.Verdict == "direct") ++report.Direct;
        else if (c.Verdict == "local") ++report.Local;
        else ++report.Gateway;
        report.Conns.push_back(std::move(c));
    }
    std::stable_sort(report.Processes.begin(), report.Processes.end(),
                     [](const Proc& a, const Proc& b) { return a.PID < b.PID; });
    return report;
}

SystemView systemView() {
    SystemView view;
    view.processes = []() -> Result<std::vector<Proc>> {
        auto list = platform::processList();
        if (!list) return fail("无法读取进程列表");
        std::vector<Proc> out;
        for (auto& e : *list) out.push_back({e.pid, e.parent, std::move(e.name), platform::processImagePath(e.pid), "", {}});
        return out;
    };
    view.commandLine = platform::processCommandLine;
    view.tcpTable = platform::extendedTcpTable;
    return view;
}

// The process list is read before the tables, so a connection of a process started in between has
// no owner and is left out.
Result<Report> Snapshot(const RoleFunc& roles, const ip::AddrPort& gateway, const SystemView& view) {
    auto procs = view.processes();
    if (!procs) return fail(procs.error());
    std::vector<Conn> conns;
    std::vector<ip::AddrPort> remotes;
    // Both families add to the same remotes vector, and conns grows in the same order, so the
    // positions still match.
    for (int family : {2, 23}) {
        auto table = view.tcpTable(family);
        if (!table) return fail("无法读取 TCP 连接表：" + table.error().message());
        auto decoded = decodeTcpTable(*table, family, remotes);
        if (!decoded) return fail(decoded.error());
        conns.insert(conns.end(), decoded->begin(), decoded->end());
    }
    Report report = buildReport(*procs, roles, conns, gateway, remotes);
    const std::string marker = "--proxy-server=http://" + gateway.toString();
    for (Proc& p : report.Processes) {
        if (p.Role != "desktop") continue;
        // The search covers only processes that have a role, so a client started by some other
        // program has no parent here and is checked.
        auto parent = std::find_if(report.Processes.begin(), report.Processes.end(),
                                   [&](const Proc& q) { return q.PID == p.Parent; });
        if (parent != report.Processes.end() && parent->Role == "desktop") continue;  // a helper of the client
        // If the command line cannot be read, Proxied keeps its initial value.
        if (auto line = view.commandLine(p.PID)) p.Proxied = carriesArgument(*line, marker);
    }
    return report;
}

// Finds the argument only as a whole word, ended by a space, a tab, a quote or the end of the
// text. A marker ending in :808 therefore does not match a command line with :8080. After a
// partial match the search goes on one character further, since a whole one may follow.
bool carriesArgument(std::string_view commandLine, std::string_view argument) {
    auto boundary = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
    for (std::size_t at = commandLine.find(argument); at != std::string_view::npos;
         at = commandLine.find(argument, at + 1)) {
        const std::size_t end = at + argument.size();
        if ((at == 0 || boundary(commandLine[at - 1])) && (end == commandLine.size() || boundary(commandLine[end]))) {
            return true;
        }
    }
    return false;
}

}  // namespace vantor::claudeonly
