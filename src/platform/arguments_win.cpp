#include "platform/arguments.hpp"

#include <windows.h>
#include <shellapi.h>

#include "base/wide.hpp"

namespace vantor::platform {

// The ANSI argv cannot carry every folder name; the wide command line can.
std::vector<std::string> commandLineArguments(int, char**) {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return out;
    for (int i = 1; i < n; ++i) out.push_back(toUtf8(wide[i]));
    LocalFree(wide);
    return out;
}

}  // namespace vantor::platform
