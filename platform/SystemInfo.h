#pragma once
// Facts about the running program and the machine. A fact the system can't
// tell reads as empty (or nullopt); only GetOsVersion raises SystemError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sys {

// The program's arguments (without the program itself) as UTF-8.
std::vector<std::string> CommandLineArgs(int argc, char** argv);
std::string ModulePath();              // full path of the running program
std::string ComputerNetName();         // NetBIOS name; empty when unknown
std::string SystemDir();
std::string WindowsDir();
std::string CommonAppDataDir();        // empty when the system can't tell
// The folder a system service of `product` by `maker` keeps its data in,
// without a trailing separator: "<common application data>\<maker>\<product>"
// on Windows; "/var/lib/<product in lower case, spaces as hyphens>" on Linux,
// where administrators look for it. `makerFolder` gets the maker's folder
// that holds it, or empty where the system keeps none (/var/lib is the
// system's own, and nothing of the agent's may touch it).
std::string ServiceDataDir(const std::string& maker, const std::string& product, std::string* makerFolder = nullptr);
uint32_t CurrentProcessId();
// Whether the agent replaces its own programs when the server offers an
// update (Windows), or the system's package manager alone does, as it does
// everything it installed (Linux).
bool UpdatesItself();
// A raw-data resource of the running program by name; nullopt when it has none.
std::optional<std::string> ProgramRcData(const std::string& name);

// Product types of the version record.
constexpr uint8_t ProductWorkstation = 1;
constexpr uint8_t ProductDomainController = 2;
constexpr uint8_t ProductServer = 3;
struct OsVersion {
    uint32_t major = 0, minor = 0, build = 0;
    uint8_t productType = ProductWorkstation;
    uint16_t servicePackMajor = 0;
};
OsVersion GetOsVersion();
// The system's name for itself ("Windows 10 Pro", "Debian GNU/Linux 12 (bookworm)");
// empty when it can't tell.
std::string OsProductName();
// Native processor architecture code, or nullopt when it can't be asked.
constexpr uint16_t ProcessorArchitectureIntel = 0;
constexpr uint16_t ProcessorArchitectureAmd64 = 9;
constexpr uint16_t ProcessorArchitectureArm64 = 12;
constexpr bool Is64BitArchitecture(uint16_t arch) {
    return arch == ProcessorArchitectureAmd64 || arch == ProcessorArchitectureArm64;
}
std::optional<uint16_t> NativeProcessorArchitecture();

}  // namespace platform::sys
