#include "platform/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

std::string ServiceDataDir(const std::string&, const std::string& product, std::string* makerFolder) {
    std::string name;
    for (char c : product) name += c == ' ' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (makerFolder) makerFolder->clear();
    return CommonAppDataDir() + "/" + name;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(getpid()); }
// The package manager installed the programs; it alone replaces them.
bool UpdatesItself() { return false; }

std::optional<std::string> ProgramRcData(const std::string& name) { return host::ProgramData(name); }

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

namespace {

// One os-release value, its quotes and backslash escapes undone.
std::string Unquoted(const std::string& raw) {
    if (raw.size() < 2 || (raw[0] != '"' && raw[0] != '\'') || raw.back() != raw[0]) return raw;
    std::string out;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
        if (raw[0] == '"' && raw[i] == '\\' && i + 2 < raw.size()) ++i;
        out += raw[i];
    }
    return out;
}

}  // namespace

// os-release's PRETTY_NAME, else NAME and VERSION_ID; /etc's file first, the
// vendor's in /usr/lib where /etc has none.
std::string OsProductName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(host::Under(path));
        if (!in) continue;
        std::string line, pretty, name, version;
        for (int lines = 0; lines < 200 && std::getline(in, line); ++lines) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = line.substr(0, eq), value = Unquoted(line.substr(eq + 1, 256));
            if (key == "PRETTY_NAME") pretty = value;
            else if (key == "NAME") name = value;
            else if (key == "VERSION_ID") version = value;
        }
        if (!pretty.empty()) return pretty;
        if (!name.empty()) return version.empty() ? name : name + " " + version;
        return "Linux";
    }
    return "Linux";
}

}  // namespace platform::sys
