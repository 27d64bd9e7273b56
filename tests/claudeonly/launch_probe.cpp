// Stands in for the desktop client behind its execution alias: writes its arguments and
// its environment, one per line, to the file named by VANTOR_LAUNCH_OUT, then exits.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv, char** envp) {
    const char* out = std::getenv("VANTOR_LAUNCH_OUT");
    if (!out) return 2;
    // Written aside and renamed, so the reader never sees half a file.
    const std::string partial = std::string(out) + ".part";
    std::FILE* f = std::fopen(partial.c_str(), "wb");
    if (!f) return 3;
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg %s\n", argv[i]);
    for (char** e = envp; *e; ++e) std::fprintf(f, "env %s\n", *e);
    if (std::fclose(f) != 0) return 4;
    return std::rename(partial.c_str(), out) == 0 ? 0 : 5;
}
