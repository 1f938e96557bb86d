#pragma once
// Facts the backends that keep Windows' model (the Win32 one and the fake)
// read the same way, on top of the seam's own calls.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Hardware.h"
#include "platform/Network.h"

namespace platform::windows_way {

// The product name the registry keeps ("Windows 10 Pro"); empty when it can't be read.
std::string RegistryProductName();
// One drive for each letter in a GetLogicalDrives mask (bit 0 is A:): "c:" with its root "c:\".
std::vector<hw::Drive> DrivesOfMask(uint32_t mask);
// Marks the adapters the network class's registry entries say are PCI devices.
void MarkPhysicalAdapters(std::vector<net::AdapterAddress>& adapters);
// A service's data folder in the common application-data folder `common`:
// common\maker\product, with common\maker as the maker's folder.
std::string ServiceDataDir(const std::string& common, const std::string& maker, const std::string& product,
                           std::string* makerFolder);

}  // namespace platform::windows_way
