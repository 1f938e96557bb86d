/*
 * Answers system facts from the world's staged SystemInfoWorld fields, each read taking the lock
 * once and returning a copy. A few answers are fixed constants, and ServiceDataDir builds its path
 * under the common data folder that Reset points at a temp folder.
 */
#include "platform/SystemInfo.h"

#include "platform/WindowsWay.h"
#include "platform/fake/FakeWorld.h"

namespace platform::sys {

using fake::Locked;

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
    std::vector<std::string> args;
    // Starts at 1 to skip argv[0], so argc of 1 gives an empty list.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

std::string ModulePath() { return Locked()->modulePath; }
std::string ComputerNetName() { return Locked()->computerName; }
std::string SystemDir() { return Locked()->systemDir; }
// Fixed, unlike SystemDir, which tests can stage.
std::string WindowsDir() { return "C:\\Windows"; }
std::string CommonAppDataDir() { return Locked()->commonAppData; }
std::string ServiceDataDir(const std::string& maker, const std::string& product, std::string* makerFolder) {
    // The shared windows_way rule builds the folder under the staged common data folder.
    return windows_way::ServiceDataDir(CommonAppDataDir(), maker, product, makerFolder);
}
// Fixed and not stageable.
uint32_t CurrentProcessId() { return 4242; }
bool UpdatesItself() { return true; }
std::optional<std::string> ProgramRcData(const std::string& name) {
    Locked w;
    auto it = w->rcData.find(name);
    // nullopt tells a missing resource apart from an empty one.
    if (it == w->rcData.end()) return std::nullopt;
    return it->second;
}
OsVersion GetOsVersion() { return Locked()->version; }
// https://learn.microsoft.com/windows/win32/api/wow64apiset/nf-wow64apiset-iswow64process2
// The machine's own architecture, ARM64 (12) included, whatever the program's.
std::optional<uint16_t> NativeProcessorArchitecture() { return Locked()->nativeArch; }

// Comes from windows_way rather than from a staged field.
std::string OsProductName() { return windows_way::RegistryProductName(); }

}  // namespace platform::sys
