// Stands in for the elevated program: opens the pipe named by its last argument, answers
// the request with the pipe's owner and access list as SDDL.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <string>

namespace {

// Moves exactly size bytes in the chosen direction, because one ReadFile or WriteFile on a pipe
// may carry fewer. A failed call or a transfer of zero bytes gives false, so a closed pipe cannot
// keep the loop running.
bool exact(HANDLE pipe, bool write, char* data, DWORD size) {
    while (size > 0) {
        DWORD n = 0;
        const BOOL ok = write ? WriteFile(pipe, data, size, &n, nullptr) : ReadFile(pipe, data, size, &n, nullptr);
        if (!ok || n == 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    // The identification level lets the pipe's server learn who this caller is without being able
    // to act as it; the level counts only with SECURITY_SQOS_PRESENT set.
    HANDLE pipe = CreateFileW(argv[argc - 1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
        return 2;
    }
    LPSTR text = nullptr;
    if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        return 2;
    }
    // The descriptor and its text are separate system allocations, each released with LocalFree,
    // so the text is copied first.
    std::string answer(text);
    LocalFree(text);
    LocalFree(sd);

    unsigned char len[4];
    if (!exact(pipe, false, reinterpret_cast<char*>(len), 4)) return 2;
    std::string request(len[0] | (len[1] << 8) | (len[2] << 16), '\0');
    if (!exact(pipe, false, request.data(), static_cast<DWORD>(request.size()))) return 2;
    // The answer goes out behind its length in four bytes, lowest first: 300 bytes of SDDL are
    // announced as 2c 01 00 00.
    const auto n = static_cast<std::uint32_t>(answer.size());
    std::string frame{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                      static_cast<char>(n >> 24)};
    frame += answer;
    if (!exact(pipe, true, frame.data(), static_cast<DWORD>(frame.size()))) return 2;
    CloseHandle(pipe);
    return 0;
}
