// Reading the machine's processes and TCP connections (Windows; elsewhere each call fails).
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vantor::platform {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::string name;  // executable file name
};

// A snapshot of every process.
Result<std::vector<ProcessEntry>> processList();

// The full image path; empty when the process cannot be opened or queried.
std::string processImagePath(std::uint32_t pid);

// The command line as the process was started ("command line unavailable" when the system
// will not say or it is larger than 1 MiB).
Result<std::string> processCommandLine(std::uint32_t pid);

// GetExtendedTcpTable's owner-PID table (all states) for family 2 (IPv4) or 23 (IPv6), as
// the raw bytes it wrote. The error is the system's message for the failing code.
Result<std::string> extendedTcpTable(int family);
// The same table with connections only, no listeners.
Result<std::string> extendedTcpConnections(int family);

}  // namespace vantor::platform
