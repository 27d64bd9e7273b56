// The environment on Windows.
#include "platform/environment.hpp"

#include <windows.h>

#include "base/wide.hpp"

namespace vantor::platform {

std::string environmentVariable(const char* name) {
    const std::wstring wideName = toUtf16(name);
    if (wideName.empty()) return {};
    // The value may change between the size query and the read: retry until it fits.
    std::wstring buf(256, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wideName.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};  // unset, or set to the empty text
        if (n < buf.size()) {
            buf.resize(n);
            return toUtf8(buf);
        }
        buf.assign(n, L'\0');  // n counts the terminator when the buffer was short
    }
    return {};
}

std::string homeFolder() { return environmentVariable("USERPROFILE"); }

namespace {

// Closes a find handle however the enumeration ends (allocation failures included).
class FindHandle {
public:
    explicit FindHandle(HANDLE h) : h_(h) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (valid()) FindClose(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

}  // namespace

std::vector<std::string> namedPipes() {
    WIN32_FIND_DATAW data{};
    const FindHandle find(FindFirstFileW(L"\\\\.\\pipe\\*", &data));
    // Wine cannot enumerate pipes (error 66) and lands here too.
    if (!find.valid()) return {};
    std::vector<std::string> names;
    do {
        names.push_back(toUtf8(data.cFileName));
    } while (FindNextFileW(find.get(), &data) != 0);
    return names;
}

}  // namespace vantor::platform
