// Entry point of VantorPolicy.exe, the elevated policy step: a program of its own, so that
// what runs as administrator imports only DLLs that Windows always takes from System32
// (Known DLLs), never one planted in the user-writable folder beside it.
#include <windows.h>

#include "claudeonly/policy_step.hpp"
#include "platform/arguments.hpp"

int main(int argc, char** argv) {
    // Before anything else: whatever is loaded from here on comes from System32 only.
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return 2;
    try {
        const auto args = vantor::platform::commandLineArguments(argc, argv);
        if (args.size() != 2 || args[0] != vantor::claudeonly::policyStepOption) return 2;
        return vantor::claudeonly::runPolicyStep(args[1]);
    } catch (...) {
        return 2;
    }
}
