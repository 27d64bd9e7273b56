// A DLL planted beside a program under the name of one it imports: when it is loaded, its
// DllMain ends the process with status 86. It imports ntdll only, which Wine and Windows
// always take from the system, so it loads under any name (kernel32 included).
#include <windows.h>

NTSTATUS NTAPI NtTerminateProcess(HANDLE process, NTSTATUS status);

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)self;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) NtTerminateProcess((HANDLE)(LONG_PTR)-1, 86);
    return TRUE;
}
