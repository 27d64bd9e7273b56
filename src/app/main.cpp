// Entry point of Vantor. The backend and the console are not built yet: the program
// only reports that, so the build and run commands can be checked end to end.
#include <cstdio>

int main() {
    std::puts("Vantor 0.1.0: the gateway and the exit guard are built; the control API and the console are not yet.");
    return 0;
}
