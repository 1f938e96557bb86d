// Run for its output by the platform tests: writes to the handle value it is
// given, which reaches its parent only when the handle was inherited, and
// says on its standard output whether the write went through.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const HANDLE target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
    DWORD wrote = 0;
    const bool open = WriteFile(target, "leak", 4, &wrote, nullptr) && wrote == 4;
    std::printf("%s", open ? "open" : "closed");
    return 0;
}
