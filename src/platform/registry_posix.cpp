// No registry outside Windows.
#include "platform/registry.hpp"

#include <utility>

namespace vantor::platform {

namespace {

// Returning the bare unexpected lets this one helper serve each function below, since it converts
// to a Result of whatever value type.
std::unexpected<Error> noRegistry() { return fail("the registry exists only on Windows"); }

}  // namespace

// open and create fail here, so both handles are null and the swap has nothing to release.
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

void RegistryKey::close() { handle_ = nullptr; }

Result<RegistryKey> RegistryKey::open(RegistryRoot, std::string_view, bool) { return noRegistry(); }
Result<RegistryKey> RegistryKey::create(RegistryRoot, std::string_view) { return noRegistry(); }
Result<RegistryValue> RegistryKey::get(std::string_view) const { return noRegistry(); }
Result<void> RegistryKey::setString(std::string_view, std::string_view) { return noRegistry(); }
Result<void> RegistryKey::setDword(std::string_view, std::uint32_t) { return noRegistry(); }
Result<void> RegistryKey::setQword(std::string_view, std::uint64_t) { return noRegistry(); }
Result<void> RegistryKey::remove(std::string_view) { return noRegistry(); }
// A missing key counts as success on Windows, but here even the deletions report an error. Callers
// that want to treat an absent registry as nothing to do can ask hasRegistry first.
Result<void> deleteRegistryTree(RegistryRoot, std::string_view) { return noRegistry(); }
Result<bool> registryKeyExists(RegistryRoot, std::string_view) { return noRegistry(); }
Result<void> removeEmptyRegistryKey(RegistryRoot, std::string_view) { return noRegistry(); }

bool hasRegistry() { return false; }
void refreshUserPolicy() {}

}  // namespace vantor::platform
