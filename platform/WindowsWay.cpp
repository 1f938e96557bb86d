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

std::vector<hw::Drive> DrivesOfMask(uint32_t mask) {
    std::vector<hw::Drive> drives;
    for (int i = 0; i < 26; ++i)
        if (mask & (1u << i)) {
            const std::string letter = std::string(1, static_cast<char>('a' + i)) + ":";
            drives.push_back({letter, letter + "\\"});
        }
    return drives;
}

}  // namespace platform::windows_way
