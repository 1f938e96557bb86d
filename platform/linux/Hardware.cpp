// The processor, memory and the real-time boost from /proc and the
// scheduler. Linux names no drives by letter: the drive calls answer none
// (the inventory's volumes on Linux wait for a seam that lists mount points).
#include "platform/Hardware.h"

#include <sched.h>
#include <sys/sysinfo.h>
#include <time.h>

#include <fstream>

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
uint32_t DriveType(const std::string&) { return DriveNoRootDir; }
std::optional<VolumeFacts> VolumeInfo(const std::string&) { return std::nullopt; }
std::optional<SpaceFacts> DiskSpace(const std::string&) { return std::nullopt; }

}  // namespace platform::hw
