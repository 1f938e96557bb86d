#include "platform/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/linux/Host.h"

namespace platform::sys {

std::vector<std::string> CommandLineArgs(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

std::string ModulePath() {
    char buffer[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 && static_cast<size_t>(n) < sizeof buffer ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

std::string ComputerNetName() {
    // The host name up to its first dot, as `hostname -s` gives it.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "";
    const std::string name = buffer;
    return name.substr(0, name.find('.'));
}

// Where the system's own programs are.
std::string SystemDir() { return "/usr/bin"; }
// Linux has no Windows folder: the root of the system's files stands for it.
std::string WindowsDir() { return "/usr"; }
std::string CommonAppDataDir() { return host::Under("/var/lib"); }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }

std::optional<std::string> ProgramRcData(const std::string&) { return std::nullopt; }

namespace {

// "6.1.0-13-amd64" -> 6, 1, 0: the kernel's release stands for the version.
OsVersion KernelVersion() {
    OsVersion v;
    utsname u{};
    if (uname(&u) != 0) return v;
    const char* p = u.release;
    char* end = nullptr;
    v.major = static_cast<uint32_t>(std::strtoul(p, &end, 10));
    if (end && *end == '.') v.minor = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
    if (end && *end == '.') v.build = static_cast<uint32_t>(std::strtoul(end + 1, &end, 10));
    return v;
}

}  // namespace

OsVersion GetOsVersion() {
    static const OsVersion v = KernelVersion();
    return v;
}

std::optional<uint16_t> NativeProcessorArchitecture() {
    utsname u{};
    if (uname(&u) != 0) return std::nullopt;
    const std::string machine = u.machine;
    if (machine == "x86_64") return ProcessorArchitectureAmd64;
    if (machine == "aarch64") return ProcessorArchitectureArm64;
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return ProcessorArchitectureIntel;
    return std::nullopt;
}

}  // namespace platform::sys
