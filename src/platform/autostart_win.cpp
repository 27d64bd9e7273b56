// The user's Run entry, through platform/registry.
#include "platform/autostart.hpp"

#include "base/files.hpp"
#include "base/wide.hpp"
#include "platform/paths.hpp"
#include "platform/registry.hpp"

#include <windows.h>

#include <string>

namespace vantor::platform {

namespace {

// Where the entry is, for a user who looks, and what they can do about a refused change.
std::string where() { return "（注册表 HKCU\\" + std::string(autostartRunKey) + "）"; }
Error changeFailed(const Error& e, std::string_view what) {
    return e.wrap("无法" + std::string(what) + "开机启动" + where() + "。请确认安全软件没有阻止修改后重试：");
}

// The program a Run command line starts: the quoted first part, or up to the first space
// when it is not quoted (as Windows splits it).
std::wstring programOf(const std::wstring& command) {
    if (!command.empty() && command.front() == L'"') {
        const auto end = command.find(L'"', 1);
        return end == std::wstring::npos ? std::wstring() : command.substr(1, end - 1);
    }
    return command.substr(0, command.find(L' '));
}

// The absolute form Windows would open: "/" as "\", "." and ".." resolved.
std::wstring fullPath(const std::wstring& path) {
    if (path.empty()) return {};
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring out(n, L'\0');
    const DWORD got = GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    if (got == 0 || got >= n) return {};
    out.resize(got);
    return out;
}

// File names on Windows compare without regard to case, by the system's own upper-case table.
bool samePath(const std::wstring& a, const std::wstring& b) {
    return !a.empty() &&
           CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool autostartAvailable() { return true; }

Result<bool> autostartEnabled() {
    auto key = RegistryKey::open(RegistryRoot::currentUser, autostartRunKey, false);
    if (!key) {
        if (key.error().isNotFound()) return false;
        return fail(key.error().wrap("无法读取开机启动设置" + where() + "："));
    }
    auto value = key->get(autostartValueName);
    if (!value) {
        if (value.error().isNotFound()) return false;
        return fail(value.error().wrap("无法读取开机启动设置" + where() + "："));
    }
    if (value->type != RegistryType::string && value->type != RegistryType::expandString) return false;
    auto exe = executablePath();
    if (!exe) return fail(exe.error().wrap("无法确定 Vantor 程序的位置："));
    return samePath(fullPath(programOf(toUtf16(value->text))), exe->wstring());
}

Result<void> setAutostart(bool on) {
    if (!on) {
        auto key = RegistryKey::open(RegistryRoot::currentUser, autostartRunKey, true);
        if (!key) {
            if (key.error().isNotFound()) return {};
            return fail(changeFailed(key.error(), "关闭"));
        }
        if (auto r = key->remove(autostartValueName); !r && !r.error().isNotFound()) return fail(changeFailed(r.error(), "关闭"));
        return {};
    }
    auto exe = executablePath();
    if (!exe) return fail(exe.error().wrap("无法确定 Vantor 程序的位置，开机启动未开启："));
    const std::string command = "\"" + files::utf8FromPath(*exe) + "\" " + std::string(autostartArgument);
    auto key = RegistryKey::create(RegistryRoot::currentUser, autostartRunKey);
    if (!key) return fail(changeFailed(key.error(), "开启"));
    if (auto r = key->setString(autostartValueName, command); !r) return fail(changeFailed(r.error(), "开启"));
    return {};
}

}  // namespace vantor::platform
