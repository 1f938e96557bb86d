#include "platform/Clock.h"

#include <cerrno>
#include <ctime>

namespace platform::sys {

double NowLocal() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // localtime_r reads the zone once per process (no TZ re-read), unlike localtime.
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const double seconds = static_cast<double>(now.tv_sec + local.tm_gmtoff) + now.tv_nsec / 1e9;
    return 25569.0 + seconds / 86400.0;  // 1.1.1970 is day 25569 of the seam's count
}

uint64_t TickCountMs() {
    // Counts through suspend, as the Windows tick count does.
    timespec t{};
    clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

void SleepMs(uint32_t ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace platform::sys
