// The processor, memory and the real-time boost from /proc and the
// scheduler. Linux names no drives by letter: its drives are the mount points
// of file systems on block devices, from the mount table.
#include "platform/Hardware.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/linux/Host.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace platform::hw {

std::string CpuBrandBytes() {
    std::ifstream in(host::Under("/proc/cpuinfo"));
    std::string brand;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) brand = line.substr(line.find_first_not_of(" \t", colon + 1));
            break;
        }
    // The 48 bytes the identification leaves give, NUL-padded.
    brand.resize(48, '\0');
    return brand;
}

uint64_t TimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    // Elsewhere a nanosecond clock stands in: the speed estimate reads it as 1000 MHz.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
#endif
}

uint64_t TotalPhysicalMemory() {
    struct sysinfo info{};
    if (sysinfo(&info) != 0) return 0;
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

// The first-in-first-out class at a middle priority for the calling thread;
// without the right to it (no CAP_SYS_NICE), the measurement runs as it is.
RealTimeBoost::RealTimeBoost() {
    sched_param old{};
    FPriorityClass = static_cast<uint32_t>(sched_getscheduler(0));
    sched_getparam(0, &old);
    FThreadPriority = old.sched_priority;
    sched_param boost{};
    boost.sched_priority = 50;
    sched_setscheduler(0, SCHED_FIFO, &boost);
}

RealTimeBoost::~RealTimeBoost() {
    sched_param old{};
    old.sched_priority = FThreadPriority;
    sched_setscheduler(0, static_cast<int>(FPriorityClass), &old);
}

uint32_t LogicalDriveMask() { return 0; }

namespace {

struct Mount {
    std::string point, fileSystem;
};

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string Unescaped(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && std::isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Each device once, where its whole file system is mounted (a bind mount of a
// folder in it is no second drive); file systems without a device of their
// own (proc, tmpfs, overlay...) and read-only images (snaps) are no drives.
std::vector<Mount> Mounts() {
    static const std::set<std::string> images = {"squashfs", "erofs"};
    std::vector<Mount> mounts;
    std::set<std::string> devices;
    std::ifstream in(host::Under("/proc/self/mountinfo"));
    std::string line;
    for (int lines = 0; lines < 10000 && std::getline(in, line); ++lines) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        while (fields >> field && field != "-") {}
        std::string type, source;
        if (!(fields >> type >> source)) continue;
        if (source.rfind("/dev/", 0) != 0 || images.count(type) || root != "/" || !devices.insert(device).second) continue;
        mounts.push_back({Unescaped(point), type});
    }
    return mounts;
}

std::optional<Mount> MountAt(const std::string& point) {
    for (const Mount& m : Mounts())
        if (m.point == point) return m;
    return std::nullopt;
}

}  // namespace

std::vector<Drive> LogicalDrives() {
    std::vector<Drive> drives;
    for (const Mount& m : Mounts()) drives.push_back({m.point, m.point});
    return drives;
}

uint32_t DriveType(const std::string& root) { return MountAt(root) ? DriveFixed : DriveNoRootDir; }

std::optional<VolumeFacts> VolumeInfo(const std::string& root) {
    const auto m = MountAt(root);
    if (!m) return std::nullopt;
    return VolumeFacts{m->fileSystem, ""};
}

std::optional<SpaceFacts> DiskSpace(const std::string& root) {
    struct statvfs st {};
    if (statvfs(host::Under(root).c_str(), &st) != 0) return std::nullopt;
    return SpaceFacts{static_cast<uint64_t>(st.f_blocks) * st.f_frsize, static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

}  // namespace platform::hw
