/*
 * Fails for any handle, so a caller never gets an empty owner.
 */
#include "platform/object_owner.hpp"

namespace vantor::platform {

Result<std::string> objectOwnerSid(void*) { return fail("object owners as SIDs exist only on Windows"); }

}  // namespace vantor::platform
