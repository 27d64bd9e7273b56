// The account that owns a kernel object (a pipe, say): its maker, unless an administrator
// named another. Unlike a process id, it cannot pass to someone else.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace vantor::platform {

// The owner of the object behind handle (a HANDLE), as SID text. Windows only.
Result<std::string> objectOwnerSid(void* handle);

// The built-in Administrators group: the owner of what an elevated administrator makes.
inline constexpr std::string_view administratorsSid = "S-1-5-32-544";

}  // namespace vantor::platform
