// Starting another program and leaving it to run on its own.
#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantor::platform {

// Starts program with args (each passed as one argument, whatever it contains) and returns
// as soon as it runs. program must be a full path (absoluteProgramPath): a bare or relative
// name is refused, never looked up in the current folder or PATH. environment, when given,
// is the child's whole environment as "NAME=value" entries; otherwise it inherits ours. A background waiter reaps the process
// so no handle or zombie is left behind. No window or console of ours is handed over.
Result<void> startProcess(const std::string& program, const std::vector<std::string>& args,
                          const std::optional<std::vector<std::string>>& environment = std::nullopt);

// This process's environment as "NAME=value" entries.
std::vector<std::string> currentEnvironment();

// Runs program with args without any window, waits for it (at most `timeout` ms, then it is
// ended) and returns its standard output, of which at most 1 MiB is kept. A start failure,
// a time-out or a non-zero exit status is an error; program is refused as by startProcess.
Result<std::string> runForOutput(const std::string& program, const std::vector<std::string>& args, int timeoutMs);

// Whether program is a full path on this system: "/..." here, and on Windows as by
// absoluteWindowsPath.
bool absoluteProgramPath(std::string_view program);

// Whether a path is absolute by Windows' rules: a drive and a separator ("C:\...") or UNC
// ("\\server\..."); "C:x" (relative to the drive's folder) and "\x" (to the current drive)
// are not. Portable so it is tested everywhere.
bool absoluteWindowsPath(std::string_view path);

// The error startProcess and runForOutput give for a program that is not a full path.
Error notAbsoluteProgram(const std::string& program);

// The command line CreateProcess receives for program and args: each element quoted so
// that CommandLineToArgvW gives it back unchanged. Portable so it is tested everywhere.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);
// The arguments alone, quoted the same way (what ShellExecute takes as its parameters).
std::string windowsArgumentLine(const std::vector<std::string>& args);

}  // namespace vantor::platform
