#include "platform/processes.hpp"

namespace vantor::platform {

// The Claude clients whose connections are reported exist only on Windows.
Result<std::vector<ProcessEntry>> processList() { return fail("process list: Windows only"); }
std::string processImagePath(std::uint32_t) { return ""; }
Result<std::string> processCommandLine(std::uint32_t) { return fail("command line unavailable"); }
Result<std::string> extendedTcpTable(int) { return fail("TCP table: Windows only"); }
Result<std::string> extendedTcpConnections(int) { return fail("TCP table: Windows only"); }

}  // namespace vantor::platform
