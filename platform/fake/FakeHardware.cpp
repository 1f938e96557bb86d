/*
 * Answers hardware questions from values staged in the fake world, read under its lock. Drive
 * lookups share one helper that picks a drive by the first letter of a root path, and
 * LogicalDrives builds its list from the mask LogicalDriveMask reports.
 */
#include "platform/Clock.h"
#include "platform/Hardware.h"
#include "platform/WindowsWay.h"
#include "platform/fake/FakeWorld.h"

namespace platform::hw {

using fake::Locked;

std::string CpuBrandBytes() { return Locked()->cpuBrand; }

// The counter follows the clock's ticks, so a measurement over the fake's
// (virtual) sleep reads the staged speed.
uint64_t TimeStampCounter() {
    const uint64_t mhz = Locked()->cpuMhz;
    // Milliseconds times MHz times 1000 gives cycles: at 3000 MHz, readings 500 ms apart differ by
    // 1,500,000,000, which over half a second reads back as 3000 MHz.
    return sys::TickCountMs() * mhz * 1000;
}

uint64_t TotalPhysicalMemory() { return Locked()->physicalMemory; }

// realTimeBoosts counts boosts alive now and drops in the destructor; realTimeBoostsTaken counts
// every one ever made.
RealTimeBoost::RealTimeBoost() {
    Locked w;
    ++w->realTimeBoosts;
    ++w->realTimeBoostsTaken;
}
RealTimeBoost::~RealTimeBoost() { --Locked()->realTimeBoosts; }

uint32_t LogicalDriveMask() {
    uint32_t mask = 0;
    for (const auto& [letter, drive] : Locked()->drives)
        if (letter >= 'a' && letter <= 'z') mask |= 1u << (letter - 'a');
    return mask;
}

namespace {
const fake::FakeDrive* Find(fake::World& w, const std::string& root) {
    if (root.empty()) return nullptr;
    // Only the first character counts, lowered so a root of "C:\" finds drive 'c'; an empty root
    // finds nothing.
    auto it = w.drives.find(static_cast<char>(root[0] | 0x20));
    return it == w.drives.end() ? nullptr : &it->second;
}
}  // namespace

uint32_t DriveType(const std::string& root) {
    Locked w;
    const fake::FakeDrive* d = Find(*w, root);
    return d ? d->type : DriveNoRootDir;
}

std::optional<VolumeFacts> VolumeInfo(const std::string& root) {
    Locked w;
    const fake::FakeDrive* d = Find(*w, root);
    return d ? d->volume : std::nullopt;
}

std::optional<SpaceFacts> DiskSpace(const std::string& root) {
    Locked w;
    const fake::FakeDrive* d = Find(*w, root);
    return d ? d->space : std::nullopt;
}

std::vector<Drive> LogicalDrives() { return windows_way::DrivesOfMask(LogicalDriveMask()); }

}  // namespace platform::hw
