#include "platform/Library.h"

#include <map>
#include <mutex>

#include "platform/win32/WinText.h"

namespace platform::lib {

std::optional<bool> CallBoolEntry(const std::string& libraryPath, const std::string& entry) {
    static std::mutex lock;
    static std::map<std::string, HMODULE> loaded;
    HMODULE module = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        auto it = loaded.find(libraryPath);
        if (it == loaded.end()) {
            // The full path only; its dependencies from its own folder and the
            // system's, never the current folder or PATH. The flags are refused
            // by a system without them (7 without KB2533623), which gets the
            // older altered search: learn.microsoft.com/windows/win32/api/libloaderapi/nf-libloaderapi-loadlibraryexw
            constexpr DWORD dllLoadDir = 0x00000100, system32 = 0x00000800;
            const std::wstring path = win::Wide(libraryPath);
            module = LoadLibraryExW(path.c_str(), nullptr, dllLoadDir | system32);
            if (!module && GetLastError() == ERROR_INVALID_PARAMETER)
                module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            it = loaded.emplace(libraryPath, module).first;
        }
        module = it->second;
    }
    if (!module) return std::nullopt;
    using BoolFn = BOOL(WINAPI*)();
    auto fn = reinterpret_cast<BoolFn>(reinterpret_cast<void*>(GetProcAddress(module, entry.c_str())));
    if (!fn) return std::nullopt;
    return fn() != FALSE;
}

// SetDefaultDllDirectories (Windows 8, and 7 with KB2533623), looked up by
// name: learn.microsoft.com/windows/win32/api/libloaderapi/nf-libloaderapi-setdefaultdlldirectories
void RestrictLibrarySearch() {
    constexpr DWORD searchApplicationDir = 0x00000200, searchSystem32 = 0x00000800;
    SetDllDirectoryW(L"");
    using SetDefault = BOOL(WINAPI*)(DWORD);
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll"))
        if (const auto set = reinterpret_cast<SetDefault>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "SetDefaultDllDirectories"))))
            set(searchSystem32 | searchApplicationDir);
}

}  // namespace platform::lib
