// Registry access through the wide API.
#include "platform/registry.hpp"

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/wide.hpp"

namespace vantor::platform {

namespace {

// Values of policies and settings are small; this only bounds what a broken key can cost.
constexpr DWORD maxValueBytes = 4u << 20;

std::wstring wide(std::string_view utf8) { return toUtf16(utf8); }
std::string narrow(const std::wstring& w) { return toUtf8(w); }

// Builds the message and sorts the code into an ErrorKind, so callers can tell missing from
// refused without knowing Windows codes. Registry functions return their code directly, so rc must
// be passed in; GetLastError would not hold it. A missing value Foo gives "read value Foo: " plus
// the system's text, with kind notFound.
Error regError(std::string_view op, std::string_view what, LSTATUS rc) {
    const bool missing = rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
    const ErrorKind kind = missing ? ErrorKind::notFound
                           : rc == ERROR_ACCESS_DENIED ? ErrorKind::denied
                                                       : ErrorKind::generic;
    return Error(std::string(op) + " " + std::string(what) + ": " +
                     files::systemErrorText(static_cast<std::uint32_t>(rc)),
                 kind);
}

HKEY rootKey(RegistryRoot root) {
    switch (root) {
    case RegistryRoot::users: return HKEY_USERS;
    case RegistryRoot::localMachine: return HKEY_LOCAL_MACHINE;
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case RegistryRoot::currentUser: break;
    }
    return HKEY_CURRENT_USER;
}

}  // namespace

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
    // Without this check a self-move would close the key and lose the handle.
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void RegistryKey::close() {
    if (handle_ != nullptr) RegCloseKey(static_cast<HKEY>(handle_));
    // Clearing the handle makes a second close, or the destructor after an explicit close, do
    // nothing.
    handle_ = nullptr;
}

Result<RegistryKey> RegistryKey::open(RegistryRoot root, std::string_view path, bool write) {
    HKEY h = nullptr;
    // Writing also asks for the query right, so get works on a key opened for writing. A key
    // opened with write false has its sets and removes refused with access denied.
    const REGSAM access = write ? KEY_SET_VALUE | KEY_QUERY_VALUE : KEY_QUERY_VALUE;
    LSTATUS rc = RegOpenKeyExW(rootKey(root), wide(path).c_str(), 0, access, &h);
    if (rc != ERROR_SUCCESS) return fail(regError("open key", path, rc));
    RegistryKey k;
    // From here k owns the handle. Moving k into the Result nulls its own copy, so the handle is
    // closed once, by the final owner.
    k.handle_ = h;
    return k;
}

Result<RegistryKey> RegistryKey::create(RegistryRoot root, std::string_view path) {
    HKEY h = nullptr;
    // An existing key is opened with its contents kept. Non-volatile means that a new key survives
    // a restart.
    LSTATUS rc = RegCreateKeyExW(rootKey(root), wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return fail(regError("create key", path, rc));
    RegistryKey k;
    k.handle_ = h;
    return k;
}

// Asks for the size, reads the data, then decodes it by type. Data too short for its numeric type,
// and types not handled below, come back as RegistryType::other with no text and number 0, not as
// an error.
Result<RegistryValue> RegistryKey::get(std::string_view name) const {
    const std::wstring wname = wide(name);
    std::vector<BYTE> data;
    DWORD type = 0;
    // The value can grow between the size query and the read: retry a few times.
    for (int attempt = 0;; ++attempt) {
        DWORD size = 0;
        LSTATUS rc = RegQueryValueExW(static_cast<HKEY>(handle_), wname.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return fail(regError("read value", name, rc));
        if (size > maxValueBytes) return fail("read value " + std::string(name) + ": value too large");
        // The spare character keeps data() non-null for an empty value; with a null pointer the
        // call would only report the size again. got still offers just size bytes, and the resize
        // afterwards drops the spare.
        data.assign(size + sizeof(wchar_t), 0);
        DWORD got = size;
        // The type is fetched again along with the data, so the two match even if the value was
        // replaced after the size query.
        rc = RegQueryValueExW(static_cast<HKEY>(handle_), wname.c_str(), nullptr, &type, data.data(), &got);
        if (rc == ERROR_SUCCESS) {
            data.resize(got);
            break;
        }
        // Only a value that outgrew the buffer is worth another round. Attempts count from 0, so
        // the fourth failed read is final.
        if (rc != ERROR_MORE_DATA || attempt >= 3) return fail(regError("read value", name, rc));
    }
    RegistryValue v;
    switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
        v.type = type == REG_SZ ? RegistryType::string : RegistryType::expandString;
        // Dividing drops an odd last byte: 7 bytes give 3 characters. The copy below uses the
        // character count, so it cannot run past either buffer.
        std::wstring w(data.size() / sizeof(wchar_t), L'\0');
        if (!w.empty()) std::memcpy(w.data(), data.data(), w.size() * sizeof(wchar_t));
        // Stored strings usually, but not always, end with NULs.
        while (!w.empty() && w.back() == L'\0') w.pop_back();
        v.text = narrow(w);
        break;
    }
    case REG_DWORD:
        v.type = RegistryType::dword;
        if (data.size() >= 4) {
            std::uint32_t n = 0;
            std::memcpy(&n, data.data(), 4);
            v.number = n;
        } else {
            v.type = RegistryType::other;
        }
        break;
    case REG_QWORD:
        v.type = RegistryType::qword;
        if (data.size() >= 8) {
            std::memcpy(&v.number, data.data(), 8);
        } else {
            v.type = RegistryType::other;
        }
        break;
    default: v.type = RegistryType::other; break;
    }
    return v;
}

// Writes REG_SZ whatever type the value had before, so storing over an expandString value makes it
// a plain string.
Result<void> RegistryKey::setString(std::string_view name, std::string_view text) {
    const std::wstring w = wide(text);
    // The registry wants the size in bytes with the final NUL included: "abc" is (3 + 1) * 2 = 8
    // bytes. c_str() supplies that NUL.
    const DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
    LSTATUS rc = RegSetValueExW(static_cast<HKEY>(handle_), wide(name).c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(w.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return fail(regError("write value", name, rc));
    return {};
}

Result<void> RegistryKey::setDword(std::string_view name, std::uint32_t value) {
    LSTATUS rc = RegSetValueExW(static_cast<HKEY>(handle_), wide(name).c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (rc != ERROR_SUCCESS) return fail(regError("write value", name, rc));
    return {};
}

Result<void> RegistryKey::setQword(std::string_view name, std::uint64_t value) {
    LSTATUS rc = RegSetValueExW(static_cast<HKEY>(handle_), wide(name).c_str(), 0, REG_QWORD,
                                reinterpret_cast<const BYTE*>(&value), sizeof value);
    if (rc != ERROR_SUCCESS) return fail(regError("write value", name, rc));
    return {};
}

Result<void> RegistryKey::remove(std::string_view name) {
    // Needs the set-value right, so the key must come from create or from open with write true.
    LSTATUS rc = RegDeleteValueW(static_cast<HKEY>(handle_), wide(name).c_str());
    if (rc != ERROR_SUCCESS) return fail(regError("delete value", name, rc));
    return {};
}

Result<void> deleteRegistryTree(RegistryRoot root, std::string_view path) {
    LSTATUS rc = RegDeleteTreeW(rootKey(root), wide(path).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_PATH_NOT_FOUND) {
        return fail(regError("delete key", path, rc));
    }
    if (rc == ERROR_SUCCESS) {
        // RegDeleteTreeW empties the key; the key itself goes with RegDeleteKeyW.
        rc = RegDeleteKeyW(rootKey(root), wide(path).c_str());
        // Not found is accepted because the key being gone is the result wanted.
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(regError("delete key", path, rc));
    }
    return {};
}

// Tests by opening the key with the query right. Only the two not-found codes mean false; a
// refused open is an error, so callers do not mistake a key they may not read for an absent one.
Result<bool> registryKeyExists(RegistryRoot root, std::string_view path) {
    HKEY h = nullptr;
    LSTATUS rc = RegOpenKeyExW(rootKey(root), wide(path).c_str(), 0, KEY_QUERY_VALUE, &h);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS) return fail(regError("open key", path, rc));
    RegCloseKey(h);
    return true;
}

Result<void> removeEmptyRegistryKey(RegistryRoot root, std::string_view path) {
    HKEY h = nullptr;
    LSTATUS rc = RegOpenKeyExW(rootKey(root), wide(path).c_str(), 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &h);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return {};
    if (rc != ERROR_SUCCESS) return fail(regError("open key", path, rc));
    DWORD subkeys = 0, values = 0;
    rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                          nullptr, nullptr);
    // Closed before rc is checked, so a failed query does not leak the handle, and before the
    // deletion, since a deleted key lingers until its last handle is closed.
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return fail(regError("read key", path, rc));
    // One value or one subkey is enough to keep the key, and that is still success.
    if (subkeys != 0 || values != 0) return {};
    // RegDeleteKeyW itself refuses a key that gained a subkey meanwhile.
    rc = RegDeleteKeyW(rootKey(root), wide(path).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(regError("delete key", path, rc));
    return {};
}

bool hasRegistry() { return true; }

void refreshUserPolicy() {
    // userenv.dll from the system folder only; a missing export just means no refresh.
    HMODULE userenv = LoadLibraryExW(L"userenv.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (userenv == nullptr) return;
    using refreshFn = BOOL(WINAPI*)(BOOL, DWORD);
    auto refresh = reinterpret_cast<refreshFn>(reinterpret_cast<void*>(GetProcAddress(userenv, "RefreshPolicyEx")));
    constexpr DWORD forceRefresh = 1;  // RP_FORCE
    // FALSE selects the user's policy, not the machine's. The outcome is ignored, as this function
    // has no way to report it.
    if (refresh != nullptr) refresh(FALSE, forceRefresh);
    // Must follow the call, since refresh points into this library.
    FreeLibrary(userenv);
}

}  // namespace vantor::platform
