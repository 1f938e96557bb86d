// Run for its output by the platform tests: writes to the handle value it is
// given, which reaches its parent only when the handle was inherited, and
// says on its standard output whether the write went through. With
// "startup <file>", writes the start-up flags it was given to the file.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "startup") == 0) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        GetStartupInfoA(&si);
        FILE* out = std::fopen(argv[2], "w");
        if (!out) return 1;
        std::fprintf(out, "%lu", static_cast<unsigned long>(si.dwFlags));
        std::fclose(out);
        return 0;
    }
    if (argc != 2) return 2;
    const HANDLE target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
    DWORD wrote = 0;
    const bool open = WriteFile(target, "leak", 4, &wrote, nullptr) && wrote == 4;
    std::printf("%s", open ? "open" : "closed");
    return 0;
}
