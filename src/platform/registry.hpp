// The Windows registry: per-user keys and their values. Other systems have no registry;
// there every operation fails with a plain error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vantor::platform {

// users is HKEY_USERS: a path there begins with the account's SID. localMachine is read here,
// never written.
enum class RegistryRoot { currentUser, users, localMachine };

enum class RegistryType { string, expandString, dword, qword, other };

struct RegistryValue {
    RegistryType type = RegistryType::other;
    std::string text;          // string and expandString, in UTF-8 without the final NULs
    std::uint64_t number = 0;  // dword and qword
};

// An open key, closed when the object goes away. Key paths use backslashes and UTF-8.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    RegistryKey& operator=(RegistryKey&& other) noexcept;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() { close(); }

    // An existing key, for reading values (write false) or for setting and deleting
    // them (write true). A missing key is ErrorKind::notFound, a refused one
    // ErrorKind::denied (so are refused writes below).
    static Result<RegistryKey> open(RegistryRoot root, std::string_view path, bool write);
    // Opens the key for reading and writing values, creating it and missing parents.
    static Result<RegistryKey> create(RegistryRoot root, std::string_view path);

    // A missing value is ErrorKind::notFound. Values larger than a few MiB are refused.
    Result<RegistryValue> get(std::string_view name) const;
    Result<void> setString(std::string_view name, std::string_view text);
    Result<void> setDword(std::string_view name, std::uint32_t value);
    Result<void> setQword(std::string_view name, std::uint64_t value);
    // A missing value is ErrorKind::notFound.
    Result<void> remove(std::string_view name);

    void close();

private:
    void* handle_ = nullptr;
};

// Asks Windows to apply the user's registry policy now (RefreshPolicyEx), so that programs
// that follow policy changes (the browsers) see ours without waiting for their own reload.
void refreshUserPolicy();

// Whether this system has a registry (Windows) at all.
bool hasRegistry();

// Deletes a key with everything below it; a missing key is success.
Result<void> deleteRegistryTree(RegistryRoot root, std::string_view path);

// Whether the key exists.
Result<bool> registryKeyExists(RegistryRoot root, std::string_view path);
// Deletes the key only when it holds no value and no subkey; a missing or non-empty key
// is left as it is and is success.
Result<void> removeEmptyRegistryKey(RegistryRoot root, std::string_view path);

}  // namespace vantor::platform
