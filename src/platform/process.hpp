// Starting another program and leaving it to run on its own.
#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vantor::platform {

// Starts program with args (each passed as one argument, whatever it contains) and returns
// as soon as it runs. environment, when given, is the child's whole environment as
// "NAME=value" entries; otherwise it inherits ours. A background waiter reaps the process
// so no handle or zombie is left behind. No window or console of ours is handed over.
Result<void> startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& environment = std::nullopt);

// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Runs program with args without any window, waits for it (at most `timeout` ms, then it is
// ended) and returns its standard output, of which at most 1 MiB is kept. A start failure,
// a time-out or a non-zero exit status is an error.
Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args, int timeoutMs);

// The command line CreateProcess receives for program and args: each element quoted so
// that CommandLineToArgvW gives it back unchanged. Portable so it is tested everywhere.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);
// The arguments alone, quoted the same way (what ShellExecute takes as its parameters).
std::string windowsArgumentLine(const std::vector<std::string>& args);

}  // namespace vantor::platform
