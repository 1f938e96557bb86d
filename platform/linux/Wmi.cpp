// The management classes the inventory asks, answered from /sys: the machine's
// maker, model and serial from the firmware's tables (DMI), the disks from the
// block devices, the video cards from the display devices. Any other query
// can't be run here (nullopt), as on a system without the class.
#include "platform/Wmi.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>

#include "platform/AsciiCase.h"
#include "platform/linux/Host.h"

namespace platform::wmi {

namespace {

// One line of a /sys attribute, without trailing blanks; empty when unreadable.
std::string Attribute(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\t')) line.pop_back();
    const size_t start = line.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : line.substr(start);
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* d = readdir(dir))
            if (d->d_name[0] != '.') names.push_back(d->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string LinkName(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "";
    const std::string t(target, static_cast<size_t>(n));
    return t.substr(t.find_last_of('/') + 1);
}

std::vector<Row> ComputerSystem() {
    const std::string dmi = host::Under("/sys/class/dmi/id/");
    return {{{"Manufacturer", Attribute(dmi + "sys_vendor")}, {"Model", Attribute(dmi + "product_name")}}};
}

std::vector<Row> Bios() {
    const std::string dmi = host::Under("/sys/class/dmi/id/");
    std::string serial = Attribute(dmi + "product_serial");  // readable by root alone
    if (serial.empty()) serial = Attribute(dmi + "board_serial");
    return {{{"SerialNumber", serial}, {"SMBIOSBIOSVersion", Attribute(dmi + "bios_version")}}};
}

// Block devices with a device behind them (not loops, RAM disks or mappings).
std::vector<Row> DiskDrives() {
    std::vector<Row> rows;
    const std::string block = host::Under("/sys/block/");
    for (const auto& name : Entries(block)) {
        const std::string device = block + name + "/device/";
        if (access(device.c_str(), F_OK) != 0) continue;
        std::string model = Attribute(device + "model");
        const std::string vendor = Attribute(device + "vendor");
        if (model.empty()) model = name;
        if (!vendor.empty() && AsciiLower(vendor) != "ata" && model.rfind(vendor, 0) != 0) model = vendor + " " + model;
        std::string firmware = Attribute(device + "firmware_rev");  // NVMe
        if (firmware.empty()) firmware = Attribute(device + "rev");  // SCSI and SATA
        rows.push_back({{"Caption", model}, {"Model", model}, {"FirmwareRevision", firmware}});
    }
    return rows;
}

// A display device: its driver names it, with the PCI ids, and the driver's
// version is its module's (or the kernel's, for one built in).
std::vector<Row> VideoControllers() {
    std::vector<Row> rows;
    const std::string drm = host::Under("/sys/class/drm/");
    for (const auto& name : Entries(drm)) {
        if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) continue;  // cards, not their outputs
        const std::string device = drm + name + "/device/";
        const std::string driver = LinkName(device + "driver");
        const std::string vendor = Attribute(device + "vendor"), id = Attribute(device + "device");
        std::string caption = driver.empty() ? name : driver;
        if (!vendor.empty() && !id.empty()) caption += " [" + vendor.substr(vendor.rfind('x') + 1) + ":" + id.substr(id.rfind('x') + 1) + "]";
        std::string version = driver.empty() ? "" : Attribute(host::Under("/sys/module/" + driver + "/version"));
        if (version.empty()) {
            utsname u{};
            if (uname(&u) == 0) version = u.release;
        }
        rows.push_back({{"Caption", caption}, {"DriverVersion", version}});
    }
    return rows;
}

}  // namespace

std::optional<std::vector<Row>> Query(const std::string& nameSpace, const std::string& wql,
                                      const std::vector<std::string>& properties) {
    if (AsciiLower(nameSpace) != "root\\cimv2") return std::nullopt;
    const std::string lower = AsciiLower(wql);
    const size_t from = lower.find(" from ");
    if (lower.rfind("select ", 0) != 0 || from == std::string::npos) return std::nullopt;
    std::string cls = lower.substr(from + 6);
    cls = cls.substr(0, cls.find(' '));
    std::vector<Row> rows;
    if (cls == "win32_computersystem" || cls == "cim_computersystem")
        rows = ComputerSystem();
    else if (cls == "win32_bios" || cls == "cim_bioselement")
        rows = Bios();
    else if (cls == "win32_diskdrive")
        rows = DiskDrives();
    else if (cls == "win32_videocontroller")
        rows = VideoControllers();
    else
        return std::nullopt;
    // The asked properties only, as the query gives them.
    for (auto& row : rows)
        for (auto it = row.begin(); it != row.end();)
            it = std::find(properties.begin(), properties.end(), it->first) == properties.end() ? row.erase(it) : std::next(it);
    return rows;
}

}  // namespace platform::wmi
