// Stands in for netsh.exe and chcp.com under an exported firewall script: appends one line,
// "<its own path>|<its command line>" in UTF-8, to the file named by VANTOR_PROBE_OUT.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return "";
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

}  // namespace

int main() {
    wchar_t out[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"VANTOR_PROBE_OUT", out, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 2;
    wchar_t self[MAX_PATH];
    const DWORD m = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (m == 0 || m >= MAX_PATH) return 3;
    const std::string line = utf8(self) + "|" + utf8(GetCommandLineW()) + "\n";
    std::FILE* f = _wfopen(out, L"ab");
    if (f == nullptr) return 4;
    const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && written ? 0 : 5;
}
