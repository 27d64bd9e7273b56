// The real process list and TCP table under Windows (Wine reports no owner ids).
#include "claudeonly/monitor.hpp"

#include "base/net.hpp"
#include "platform/processes.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vantor;

// The test looks itself up, the one process sure to be running. The expected name is that of the
// built program, so renaming the target breaks it.
TEST(MonitorWindows, ProcessListHasThisProcess) {
    auto list = platform::processList();
    ASSERT_TRUE(list) << list.error().message();
    const auto self = std::find_if(list->begin(), list->end(),
                                   [](const platform::ProcessEntry& e) { return e.pid == GetCurrentProcessId(); });
    ASSERT_NE(self, list->end());
    EXPECT_EQ(self->name, "claudeonly_monitor_win_test.exe");
    EXPECT_TRUE(platform::processImagePath(self->pid).ends_with("claudeonly_monitor_win_test.exe"));
    // An id expected to match no process gives an empty path.
    EXPECT_EQ(platform::processImagePath(0xFFFFFFF0u), "");
}

TEST(MonitorWindows, TcpTableShowsALoopbackConnection) {
    // Port 0 lets the system pick a free port, so the real one is read back from the listener.
    auto listener = net::listenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener);
    const auto server = *ip::parseAddrPort((*listener)->address());
    auto client = net::dialTCP(Scope::background(), server.toString());
    ASSERT_TRUE(client) << client.error().message();
    // Both ends stay open until the test ends, so the connection is still established when the
    // table is read.
    auto accepted = (*listener)->accept();
    ASSERT_TRUE(accepted);

    auto table = platform::extendedTcpTable(2);
    ASSERT_TRUE(table) << table.error().message();
    std::vector<ip::AddrPort> remotes;
    auto conns = claudeonly::decodeTcpTable(*table, 2, remotes);
    ASSERT_TRUE(conns) << conns.error().message();
    // Matched by the listener's address and the state, not by process id, which Wine does not
    // report.
    const auto it = std::find_if(conns->begin(), conns->end(), [&](const claudeonly::Conn& c) {
        return c.Remote == server.toString() && c.State == "ESTABLISHED";
    });
    EXPECT_NE(it, conns->end()) << "our own connection to " << server.toString();
    // The listener itself is never a row.
    for (const auto& c : *conns) EXPECT_NE(c.Local == server.toString() && c.Remote == "0.0.0.0:0", true);
    // For IPv6 it is enough that the table can be read.
    EXPECT_TRUE(platform::extendedTcpTable(23));
}
