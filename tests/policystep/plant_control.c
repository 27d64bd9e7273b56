// The planted-DLL test's control: a program importing wtsapi32, which is no Known DLL, so
// that Windows (and Wine with "n,b") loads a wtsapi32.dll placed beside it.
#include <windows.h>
#include <wtsapi32.h>

int main(int argc, char** argv) {
    (void)argv;
    if (argc > 99) WTSFreeMemory(NULL);  // the import, never called
    return 0;
}
