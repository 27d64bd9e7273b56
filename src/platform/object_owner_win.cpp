/*
 * Reads an object's owner from its security descriptor and gives it as SID text, never as an empty
 * string: a missing owner and a failed conversion both end in an error.
 */
#include "platform/object_owner.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

Result<std::string> objectOwnerSid(void* handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetSecurityInfo(static_cast<HANDLE>(handle), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                     nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fail("read owner: " + files::systemErrorText(rc));
    std::string out;
    LPWSTR text = nullptr;
    if (owner != nullptr && ConvertSidToStringSidW(owner, &text)) {
        out = toUtf8(text);
        LocalFree(text);
    }
    // owner points into sd, so sd is freed only after the conversion; text was an allocation of
    // its own.
    LocalFree(sd);
    // Windows gives every object an owner; none means it cannot be told.
    if (out.empty()) return fail("the object has no owner");
    return out;
}

}  // namespace vantor::platform
