/*
 * Reads the process list and the TCP tables, keeps the processes a role function picks and sorts
 * their connections by where the remote end lies. Snapshot drives this through a SystemView: it
 * decodes the IPv4 and IPv6 tables, lets buildReport join rows to processes, then reads the
 * command lines of top-level desktop processes. Connections and their binary remote addresses
 * travel as two parallel vectors, which must grow in step. A failed process list or table ends the
 * snapshot, while an unreadable command line only leaves Proxied unset.
 */
#include "claudeonly/monitor.hpp"

#include "base/encoding.hpp"
#include "platform/processes.hpp"
#include "platform/sessions.hpp"

#include <algorithm>

namespace vantor::claudeonly {

std::string tcpStateName(std::uint32_t code) {
    static const char* const names[] = {"CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTABLISHED", "FIN_WAIT1",
                                        "FIN_WAIT2",  "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT",  "DELETE_TCB"};
    // Codes start at 1, so 5 reads names[4], "ESTABLISHED"; 0 and 13 give the empty name. The
    // bound must follow the length of the table.
    return code >= 1 && code <= 12 ? names[code - 1] : "";
}

Result<std::vector<Conn>> decodeTcpTable(std::string_view table, int family, std::vector<ip::AddrPort>& remotes) {
    auto rows = platform::decodeOwnerTable(table, family);
    if (!rows) return fail("TCP 连接表长度异常");
    std::vector<Conn> out;
    for (const platform::tcpOwnerRow& row : *rows) {
        if (row.state == platform::tcpListening || row.remote.addr.isUnspecified()) continue;
        Conn c;
        c.PID = row.pid;
        c.Local = row.local.toString();
        c.Remote = row.remote.toString();
        c.State = tcpStateName(row.state);
        out.push_back(std::move(c));
        // Pushed together with out and never cleared here, so the second family's rows continue
        // the numbering that buildReport pairs by index.
        remotes.push_back(row.remote);
    }
    return out;
}

std::map<std::uint32_t, std::string> ClaudeProcesses(const std::vector<Proc>& procs) {
    std::map<std::uint32_t, std::string> roles;
    for (const Proc& p : procs) {
        // The path is tested before the name, so a claude.exe inside the package becomes "desktop"
        // and not "code".
        if (lowerASCII(p.Path).find("\\windowsapps\\claude_") != std::string::npos) {
            roles[p.PID] = "desktop";
        } else if (equalFoldASCII(p.Name, "claude.exe")) {
            roles[p.PID] = "code";
        }
    }
    // Descendants at any depth, whatever the list order.
    for (bool assigned = true; assigned;) {
        // Passes repeat until one assigns nothing: with a grandchild listed before its parent, the
        // first pass marks the parent and the next the grandchild. Roles already set are skipped,
        // so a claude.exe started by another keeps "code".
        assigned = false;
        for (const Proc& p : procs) {
            if (roles.contains(p.PID) || p.Parent == p.PID || !roles.contains(p.Parent)) continue;
            roles[p.PID] = "child";
            assigned = true;
        }
    }
    return roles;
}

std::string classify(const ip::AddrPort& remote, const ip::AddrPort& gateway) {
    const ip::Addr addr = remote.addr.unmap();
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
        index[p.PID] = report.Processes.size();
        report.Processes.push_back(std::move(copy));
    }
    for (std::size_t i = 0; i < conns.size() && i < remotes.size(); ++i) {
        auto owner = index.find(conns[i].PID);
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
    // Sorting has to come after the join, because index holds positions from before it.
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

Result<Report> Snapshot(const RoleFunc& roles, const ip::AddrPort& gateway, const SystemView& view) {
    // Processes are read before the tables, so a connection whose owner started in between finds
    // no process and is dropped.
    auto procs = view.processes();
    if (!procs) return fail(procs.error());
    std::vector<Conn> conns;
    std::vector<ip::AddrPort> remotes;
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
        auto parent = std::find_if(report.Processes.begin(), report.Processes.end(),
                                   [&](const Proc& q) { return q.PID == p.Parent; });
        if (parent != report.Processes.end() && parent->Role == "desktop") continue;  // a helper of the client
        // An unset Proxied means unknown; false means the line was read and lacks the marker.
        if (auto line = view.commandLine(p.PID)) p.Proxied = carriesArgument(*line, marker);
    }
    return report;
}

bool carriesArgument(std::string_view commandLine, std::string_view argument) {
    auto boundary = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
    // A rejected match does not end the search. Looking for "--a=1" in "--a=12 --a=1", the match
    // at 0 is followed by '2' and fails, then the one at 7 reaches the end and counts.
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
