// What the portable sealing code needs from each platform's.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantor::platform::detail {

// This system's form: its name in the header, the header's further fields (may be empty)
// and the payload.
struct sealedForm {
    std::string fields;
    std::string payload;
};
extern const std::string_view nativeScheme;

// entropy names the program and the purpose (DPAPI's optional entropy); it is no secret.
Result<sealedForm> sealNative(std::string_view data, std::string_view entropy);
Result<std::string> openNative(std::string_view fields, std::string_view payload, std::string_view entropy);

}  // namespace vantor::platform::detail
