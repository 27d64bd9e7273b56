// Command-line options: a single or double dash, the value after "=" or as the next
// argument, boolean flags without a separate value.
#pragma once

#include <string>
#include <vector>

#include "gateway/gateway.hpp"

namespace vantor::app {

struct commandLine {
    std::string proxy{gateway::defaultAddress};
    bool headless = false;
    bool noBrowser = false;
    // Started with the system: the window starts hidden and the remembered exit is
    // verified at once; with --headless only the verification.
    bool autostart = false;
    std::string data;
};

struct parsedOptions {
    commandLine options;
    int exitStatus = -1;   // >= 0: end the process with this status after printing `output`
    std::string output;    // usage or error text for standard error
};

parsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args);

std::string usageText(const std::string& program);

}  // namespace vantor::app
