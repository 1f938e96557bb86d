/*
 * Reads the facts that Windows-style backends share: the product name from the registry, drive
 * letters from a bit mask, which network adapters sit on PCI, and a service's data folder path. A
 * registry failure gives an empty answer or leaves adapters unmarked rather than raising.
 */
#include "platform/WindowsWay.h"

#include <exception>

#include "platform/Registry.h"

namespace platform::windows_way {

std::string RegistryProductName() {
    try {
        const auto v = reg::QueryValue(reg::Key{reg::Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
                                       "ProductName");
        return v ? v->text : std::string();
    } catch (const std::exception&) {
        return "";
    }
}

// Bit i stands for letter 'a'+i: mask 0x5 gives "a:" with root "a:\" and "c:" with root "c:\".
// Bits above 25 are ignored.
std::vector<hw::Drive> DrivesOfMask(uint32_t mask) {
    std::vector<hw::Drive> drives;
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i)) {
            const std::string letter = std::string(1, static_cast<char>('a' + i)) + ":";
            drives.push_back({letter, letter + "\\"});
        }
    return drives;
}

namespace {

std::string Upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

void MarkPhysicalAdapters(std::vector<net::AdapterAddress>& adapters) {
    const std::string root = "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
    std::vector<std::string> pci;
    // Collects the upper-cased subkey ids whose Connection PnpInstanceID begins with "PCI\". A
    // failed listing leaves the list empty, so no adapter is marked.
    try {
        for (const auto& id : reg::SubKeyNames({reg::Hive::LocalMachine, root})) {
            try {
                const auto v = reg::QueryValue({reg::Hive::LocalMachine, root + "\\" + id + "\\Connection"}, "PnpInstanceID");
                if (v && (v->type == reg::ValueType::String || v->type == reg::ValueType::ExpandString) &&
                    v->text.rfind("PCI\\", 0) == 0)
                    pci.push_back(Upper(id));
            } catch (const std::exception&) {
                // One unreadable adapter doesn't hide the others.
            }
        }
    } catch (const std::exception&) {
    }
    // Both sides go through Upper, so the match ignores case. Unmatched adapters keep their
    // physical flag as it was.
    for (auto& a : adapters)
        for (const auto& id : pci)
            if (id == Upper(a.adapterName)) a.physical = true;
}

std::string ServiceDataDir(const std::string& common, const std::string& maker, const std::string& product,
                           std::string* makerFolder) {
    if (makerFolder) *makerFolder = common + "\\" + maker;
    return common + "\\" + maker + "\\" + product;
}

}  // namespace platform::windows_way
