#include "platform/FileVersion.h"

#include "platform/AsciiCase.h"

namespace platform::sys {

std::string NativeViewPath(const std::string& path, std::string windowsDir, bool underWow64) {
    if (!underWow64 || windowsDir.empty()) return path;
    while (windowsDir.size() > 1 && (windowsDir.back() == '\\' || windowsDir.back() == '/')) windowsDir.pop_back();
    const std::string system = windowsDir + "\\System32";
    if (path.size() < system.size() || AsciiLower(path.substr(0, system.size())) != AsciiLower(system)) return path;
    // "System32x" is a folder of its own; only System32 itself and what is below it.
    if (path.size() > system.size() && path[system.size()] != '\\' && path[system.size()] != '/') return path;
    return windowsDir + "\\Sysnative" + path.substr(system.size());
}

}  // namespace platform::sys
