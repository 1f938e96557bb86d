#pragma once
// Facts the backends that keep Windows' model (the Win32 one and the fake)
// read the same way, on top of the seam's own calls.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Hardware.h"

namespace platform::windows_way {

// The product name the registry keeps ("Windows 10 Pro"); empty when it can't be read.
std::string RegistryProductName();
// One drive for each letter in a GetLogicalDrives mask (bit 0 is A:): "c:" with its root "c:\".
std::vector<hw::Drive> DrivesOfMask(uint32_t mask);

}  // namespace platform::windows_way
