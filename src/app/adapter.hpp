// The Clash Verge Rev extension script users can merge into their own client by hand.
#pragma once

#include <string>
#include <string_view>

namespace vantor::app {

// The script for the gateway at gatewayAddress ("127.0.0.1:18789", "[::1]:18789"). selfName
// is this program's executable file name ("" when it cannot be found); it adds a third
// own-process rule when it differs from the two fixed ones.
std::string adapterScript(std::string_view gatewayAddress, std::string_view selfName);
// The same with the running executable's name.
std::string adapterScript(std::string_view gatewayAddress);

}  // namespace vantor::app
