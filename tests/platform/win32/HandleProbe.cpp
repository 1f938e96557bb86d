// Run for its output by the platform tests: writes to the handle value it is
// given, which reaches its parent only when the handle was inherited, and
// says on its standard output whether the write went through. With
// "startup <file>", writes the start-up flags it was given to the file; with
// "where <file>", its current folder and, on a second line, the value of
// QZ_AGENT_ONLY ("-" when it has none). Given "/pipe:<name>", it stands in for
// the capture program: sends a 2x1 picture through the named pipe, after
// writing to the handle value in QZ_PROBE_HANDLE (which reaches the parent
// only if inherited); with QZ_PROBE_SILENT set it ends without opening the pipe.
#include <windows.h>

#include <cstdint>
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
    if (argc == 3 && std::strcmp(argv[1], "where") == 0) {
        char folder[MAX_PATH + 1] = {};
        if (!GetCurrentDirectoryA(MAX_PATH, folder)) return 1;
        const char* value = std::getenv("QZ_AGENT_ONLY");
        FILE* out = std::fopen(argv[2], "w");
        if (!out) return 1;
        std::fprintf(out, "%s\n%s", folder, value ? value : "-");
        std::fclose(out);
        return 0;
    }
    if (argc == 2 && std::strncmp(argv[1], "/pipe:", 6) == 0) {
        if (const char* leak = std::getenv("QZ_PROBE_HANDLE")) {
            DWORD wrote = 0;
            WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(leak, nullptr, 10))), "leak", 4,
                      &wrote, nullptr);
        }
        if (std::getenv("QZ_PROBE_SILENT")) return 3;
        const HANDLE pipe =
            CreateFileA(argv[1] + 6, FILE_WRITE_DATA | SYNCHRONIZE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return 4;
        const int32_t size[4] = {2, 1, 640, 480};
        const unsigned char pixels[6] = {1, 2, 3, 4, 5, 6};
        DWORD wrote = 0;
        const bool ok = WriteFile(pipe, "QZS2", 4, &wrote, nullptr) &&
                        WriteFile(pipe, size, sizeof size, &wrote, nullptr) &&
                        WriteFile(pipe, pixels, sizeof pixels, &wrote, nullptr) && FlushFileBuffers(pipe);
        CloseHandle(pipe);
        return ok ? 0 : 5;
    }
    if (argc != 2) return 2;
    const HANDLE target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(argv[1], nullptr, 10)));
    DWORD wrote = 0;
    const bool open = WriteFile(target, "leak", 4, &wrote, nullptr) && wrote == 4;
    std::printf("%s", open ? "open" : "closed");
    return 0;
}
