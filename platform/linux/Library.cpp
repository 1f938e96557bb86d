#include "platform/Library.h"

#include <dlfcn.h>
#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::lib {

std::optional<bool> CallBoolEntry(const std::string& libraryPath, const std::string& entry) {
    // Only a full path: a bare name would send the loader searching.
    if (libraryPath.empty() || libraryPath[0] != '/') return std::nullopt;
    static std::mutex lock;
    static std::map<std::string, void*> loaded;  // loaded once, never unloaded
    void* symbol = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = loaded.find(libraryPath);
        if (it == loaded.end()) {
            void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) return std::nullopt;
            it = loaded.emplace(libraryPath, handle).first;
        }
        symbol = dlsym(it->second, entry.c_str());
    }
    if (!symbol) return std::nullopt;
    // The entry answers the C Boolean int, as the Windows one answers BOOL.
    const auto call = reinterpret_cast<int (*)()>(symbol);
    return call() != 0;
}

void RestrictLibrarySearch() {
    // The loader took its own search path at start; what is left is what
    // programs we start would inherit.
    unsetenv("LD_LIBRARY_PATH");
    unsetenv("LD_PRELOAD");
}

}  // namespace platform::lib
