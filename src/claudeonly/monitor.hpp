// Which Claude processes run, and whether their TCP connections go through the gateway.
// Read-only: it can show the route, not force it.
#pragma once

#include "base/error.hpp"
#include "base/ip.hpp"
#include "base/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::claudeonly {

struct Proc {
    std::uint32_t PID = 0;
    std::uint32_t Parent = 0;
    std::string Name;
    std::string Path;
    std::string Role;  // "desktop", "code", "child"
    std::optional<bool> Proxied;

    template <class V>
    void fields(V& v) {
        v("pid", PID);
        v("parent", Parent);
        v("name", Name);
        v("path", Path, json::omitEmpty);
        v("role", Role, json::omitEmpty);
        v("proxied", Proxied, json::omitEmpty);
    }
    friend bool operator==(const Proc&, const Proc&) = default;
};

struct Conn {
    std::uint32_t PID = 0;
    std::string Process;
    std::string Role;
    std::string Local;
    std::string Remote;
    std::string State;
    std::string Verdict;  // "gateway", "local", "direct"

    template <class V>
    void fields(V& v) {
        v("pid", PID);
        v("process", Process);
        v("role", Role);
        v("local", Local);
        v("remote", Remote);
        v("state", State);
        v("verdict", Verdict);
    }
    friend bool operator==(const Conn&, const Conn&) = default;
};

struct Report {
    std::vector<Proc> Processes;
    std::vector<Conn> Conns;
    std::int64_t Direct = 0;
    std::int64_t Local = 0;
    std::int64_t Gateway = 0;

    template <class V>
    void fields(V& v) {
        v("processes", Processes, json::nullEmpty);
        v("conns", Conns, json::nullEmpty);
        v("direct", Direct);
        v("local", Local);
        v("gateway", Gateway);
    }
};

// "ESTABLISHED" and the other names of the system's TCP state codes; empty when unknown.
std::string tcpStateName(std::uint32_t code);

// One table of GetExtendedTcpTable (owner-PID class) decoded: rows in LISTEN state and rows
// without a remote address are skipped. family is 2 (IPv4) or 23 (IPv6); allocated is the
// size of the buffer the table was read into. remotes receives each row's remote end.
Result<std::vector<Conn>> decodeTcpTable(std::string_view table, int family, std::vector<ip::AddrPort>& remotes);

// Role of each Claude process by id: the store client's processes are "desktop", any other
// claude.exe is "code", and descendants of either are "child".
using RoleFunc = std::function<std::map<std::uint32_t, std::string>(const std::vector<Proc>&)>;
std::map<std::uint32_t, std::string> ClaudeProcesses(const std::vector<Proc>& procs);

// "gateway" for a loopback remote on the gateway's port, "local" for another loopback
// remote, "direct" otherwise. IPv4-mapped addresses count as IPv4.
std::string classify(const ip::AddrPort& remote, const ip::AddrPort& gateway);

Report buildReport(const std::vector<Proc>& procs, const RoleFunc& roles, const std::vector<Conn>& conns,
                   const ip::AddrPort& gateway, const std::vector<ip::AddrPort>& remotes);

// What a snapshot reads from the system; replaced in tests.
struct SystemView {
    std::function<Result<std::vector<Proc>>()> processes;
    std::function<Result<std::string>(std::uint32_t pid)> commandLine;
    // A raw owner-PID TCP table for the family (2 or 23).
    std::function<Result<std::string>(int family)> tcpTable;
};
SystemView systemView();

// The Claude processes and their connections, with Proxied set on top-level desktop
// processes whose command line could be read.
Result<Report> Snapshot(const RoleFunc& roles, const ip::AddrPort& gateway, const SystemView& view = systemView());

// Whether the command line holds argument as a whole argument (so a gateway on port 1878
// is not found in "--proxy-server=http://127.0.0.1:18789").
bool carriesArgument(std::string_view commandLine, std::string_view argument);

}  // namespace vantor::claudeonly
