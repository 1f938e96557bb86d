// The inventory's management queries answered from a /sys tree staged under
// the tests' root folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Wmi.h"
#include "platform/linux/Host.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

class LinuxInventory : public ::testing::Test {
protected:
    void SetUp() override {
        // host::Under places "/sys" beneath the tests' root folder, so every file this fixture
        // writes stays inside that folder.
        sys_ = host::Under("/sys");
        // Leftovers from an earlier test are removed first, so each test sees exactly the files
        // staged below.
        fs::remove_all(sys_);
        Write("class/dmi/id/sys_vendor", "Lenovo\n");
        // Trailing spaces and a newline are written on purpose: the test expects the Model without
        // them, so the query trims surrounding whitespace.
        Write("class/dmi/id/product_name", "ThinkCentre M720q  \n");
        Write("class/dmi/id/product_serial", "PC1A2B3C\n");
        // The model keeps a trailing space, and the vendor file is padded with spaces; the
        // expected Caption is the trimmed model alone, with no vendor prefix.
        Write("block/sda/device/model", "Samsung SSD 860 \n");
        Write("block/sda/device/vendor", "ATA     \n");
        // This disk keeps its firmware in "rev" and the NVMe disk keeps it in "firmware_rev"; both
        // are expected as FirmwareRevision.
        Write("block/sda/device/rev", "4B6Q\n");
        Write("block/nvme0n1/device/model", "WDC PC SN520\n");
        Write("block/nvme0n1/device/firmware_rev", "20240012\n");
        // A block entry with no device folder beneath it; the disk query lists only sda and
        // nvme0n1, so an entry like this is left out.
        fs::create_directories(sys_ + "/block/loop0");  // no device behind it
        // The PCI ids are written in hex with a 0x prefix; the Caption expects them bare, as
        // "driver [vendor:device]".
        Write("class/drm/card0/device/vendor", "0x8086\n");
        Write("class/drm/card0/device/device", "0x3e92\n");
        fs::create_directories(sys_ + "/bus/pci/drivers/i915");
        // The driver link's target folder name (i915) becomes the driver part of the Caption, and
        // it also leads to module/i915/version.
        fs::create_symlink(sys_ + "/bus/pci/drivers/i915", sys_ + "/class/drm/card0/device/driver");
        // A connector entry sits beside card0 under class/drm, and only one controller row is
        // expected, so names of this form don't count as cards.
        fs::create_directories(sys_ + "/class/drm/card0-HDMI-A-1");
        Write("module/i915/version", "1.6.0\n");
    }
    void TearDown() override { fs::remove_all(sys_); }
    // The parent folders are created first because an ofstream can't open a file in a folder that
    // doesn't exist; the text is written exactly as given.
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(sys_ + "/" + rel).parent_path());
        std::ofstream(sys_ + "/" + rel) << text;
    }
    std::string sys_;
};

TEST_F(LinuxInventory, TheClassesTheReportAsks) {
    // Each query takes a namespace, a query text and the property names to return; the result is
    // an optional list of rows mapping each name to its value.
    auto system = wmi::Query("root\\CIMV2", "SELECT * FROM CIM_ComputerSystem", {"Manufacturer", "Model"});
    ASSERT_TRUE(system);
    ASSERT_EQ(system->size(), 1u);
    EXPECT_EQ((*system)[0], (wmi::Row{{"Manufacturer", "Lenovo"}, {"Model", "ThinkCentre M720q"}}));
    auto bios = wmi::Query("root\\CIMV2", "SELECT * FROM Win32_BIOS", {"SerialNumber"});
    ASSERT_TRUE(bios);
    EXPECT_EQ((*bios)[0], (wmi::Row{{"SerialNumber", "PC1A2B3C"}}));
    auto disks = wmi::Query("root\\CIMV2", "SELECT * FROM Win32_DiskDrive", {"Caption", "FirmwareRevision"});
    ASSERT_TRUE(disks);
    // The expected order puts nvme0n1 before sda, which is ascending order of the block folder
    // names; loop0 adds no row.
    EXPECT_EQ(*disks, (std::vector<wmi::Row>{{{"Caption", "WDC PC SN520"}, {"FirmwareRevision", "20240012"}},
                                             {{"Caption", "Samsung SSD 860"}, {"FirmwareRevision", "4B6Q"}}}));
    auto cards = wmi::Query("root\\CIMV2", "SELECT * FROM Win32_VideoController", {"Caption", "DriverVersion"});
    ASSERT_TRUE(cards);
    // Caption is built from the driver name and the ids, e.g. driver i915 with 0x8086/0x3e92 gives
    // "i915 [8086:3e92]".
    EXPECT_EQ(*cards, (std::vector<wmi::Row>{{{"Caption", "i915 [8086:3e92]"}, {"DriverVersion", "1.6.0"}}}));
    // What isn't answered here can't be run.
    EXPECT_FALSE(wmi::Query("root\\CIMV2", "SELECT * FROM Win32_Printer", {"Name"}));
    // A namespace other than root\CIMV2 also gives no result at all, not an empty list of rows.
    EXPECT_FALSE(wmi::Query("root\\SecurityCenter2", "SELECT * FROM AntiVirusProduct", {"displayName"}));
}

}  // namespace

#include "platform/FileVersion.h"

namespace {

// A program's version and maker from a dpkg database staged under the root.
TEST(LinuxFileVersion, ThePackageThatOwnsAProgramGivesItsVersion) {
    const std::string dpkg = host::Under("/var/lib/dpkg");
    fs::create_directories(dpkg + "/info");
    std::ofstream(dpkg + "/info/firefox-esr.list") << "/.\n/usr\n/usr/lib/firefox-esr/firefox-esr\n";
    // The list file's name carries an architecture suffix, yet ls is still expected to take
    // coreutils' stanza from status.
    std::ofstream(dpkg + "/info/coreutils:amd64.list") << "/bin\n/bin/ls\n";
    // The stanzas are separated by a blank line, and a Description continuation starts with a
    // space; the Maintainer's angle-bracketed address is expected to be dropped from CompanyName.
    std::ofstream(dpkg + "/status") << "Package: coreutils\nStatus: install ok installed\nMaintainer: Michael Stone "
                                        "<mstone@debian.org>\nVersion: 9.1-1\nDescription: GNU core utilities\n "
                                        "This package contains the basic utilities.\n\n"
                                        "Package: firefox-esr\nStatus: install ok installed\nMaintainer: Maintainers "
                                        "of Mozilla-related packages <team+pkg-mozilla@tracker.debian.org>\n"
                                        "Version: 115.5.0esr-1~deb12u1\nDescription: Mozilla Firefox web browser\n";
    // The values come back in the order the names are asked.
    const std::vector<std::string> names = {"CompanyName", "ProductName", "FileVersion", "FileDescription", "Comments"};
    const auto firefox = sys::TranslatedVersionStrings("/usr/lib/firefox-esr/firefox-esr", names);
    ASSERT_TRUE(firefox);
    // CompanyName is the Maintainer without the address, ProductName is the package, FileVersion
    // is Version, and FileDescription is the Description's first line; Comments has no source and
    // is an empty string, not a failure.
    EXPECT_EQ(*firefox, (std::vector<std::string>{"Maintainers of Mozilla-related packages", "firefox-esr",
                                                  "115.5.0esr-1~deb12u1", "Mozilla Firefox web browser", ""}));
    // Merged /usr: the list says /bin/ls, the running program /usr/bin/ls.
    EXPECT_EQ(sys::VersionString("/usr/bin/ls", "FileVersion"), std::optional<std::string>("9.1-1"));
    // The path as listed matches directly and gives the maintainer's name without the address.
    EXPECT_EQ(sys::VersionString("/bin/ls", "CompanyName"), std::optional<std::string>("Michael Stone"));
    // No package owns it: no version at all.
    EXPECT_FALSE(sys::VersionString("/opt/lab/tool", "FileVersion"));
    // The path is a prefix of a listed path but is not listed itself, so it gets no result.
    EXPECT_FALSE(sys::TranslatedVersionStrings("/usr/lib/firefox-esr", names));
    fs::remove_all(dpkg);
}

TEST(LinuxFileVersion, ProgramsAreRunnableImagesOrScripts) {
    // /proc/self/exe resolves to the running test program, a real executable image.
    const auto self = sys::DescribeImage("/proc/self/exe");
    EXPECT_TRUE(self.executable);
    EXPECT_EQ(self.fileType, "Program");
    const std::string script = host::Under("/script");
    std::ofstream(script) << "#!/bin/sh\n";
    // owner_all gives the owner read, write and execute; the script is treated as a program
    // because it can be run.
    fs::permissions(script, fs::perms::owner_all);
    EXPECT_TRUE(sys::DescribeImage(script).executable);
    fs::permissions(script, fs::perms::owner_read);
    // With the execute bit removed, the same file is no longer reported as executable.
    EXPECT_FALSE(sys::DescribeImage(script).executable);
    // A file that doesn't exist is simply not executable, with no error raised.
    EXPECT_FALSE(sys::DescribeImage(host::Under("/missing")).executable);
    fs::remove(script);
}

}  // namespace

#include "platform/Hardware.h"

namespace {

TEST(LinuxHardware, ProcessorAndMemory) {
    const std::string cpuinfo = host::Under("/proc/cpuinfo");
    fs::create_directories(host::Under("/proc"));
    // Only the "model name" line supplies the brand; the other lines are there so that the parser
    // has to find it.
    std::ofstream(cpuinfo) << "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i5-8500T CPU @ 2.10GHz\n";
    // The brand always comes back as 48 bytes, padded with NULs after the name, so the check
    // compares only up to the first NUL.
    const std::string brand = hw::CpuBrandBytes();
    EXPECT_EQ(brand.size(), 48u);
    EXPECT_EQ(std::string(brand.c_str()), "Intel(R) Core(TM) i5-8500T CPU @ 2.10GHz");
    fs::remove(cpuinfo);
    // With no cpuinfo under the root, all 48 bytes are zero.
    EXPECT_EQ(hw::CpuBrandBytes(), std::string(48, '\0'));
    // Memory is read from the real machine; 64u << 20 is 64 MiB.
    EXPECT_GT(hw::TotalPhysicalMemory(), 64u << 20);
    const uint64_t a = hw::TimeStampCounter();
    { hw::RealTimeBoost boost; }
    // Building and destroying a RealTimeBoost between two readings must not stop the counter from
    // advancing.
    EXPECT_GT(hw::TimeStampCounter(), a);
    // Linux has no drive letters, so the drive mask is zero.
    EXPECT_EQ(hw::LogicalDriveMask(), 0u);
}

}  // namespace

#include "platform/SystemInfo.h"

namespace {

// The OS line's product name from os-release under the root: /etc's file, the
// vendor's where /etc has none, quotes undone.
TEST(LinuxSystem, ProductNameFromOsRelease) {
    const std::string etc = host::Under("/etc/os-release"), vendor = host::Under("/usr/lib/os-release");
    // Each case gives /etc's text, the vendor's text and the expected name; for example, with no
    // PRETTY_NAME, NAME=Fedora and VERSION_ID=40 are joined into "Fedora 40", and /etc's
    // PRETTY_NAME wins over the vendor's.
    struct Case {
        const char* etcText;  // nullptr: no file
        const char* vendorText;
        const char* name;
    } cases[] = {
        {"NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nPRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\n", nullptr, "Ubuntu 24.04.1 LTS"},
        {"PRETTY_NAME='Debian GNU/Linux 12 (bookworm)'\n", "PRETTY_NAME=\"Other\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"NAME=Fedora\nVERSION_ID=40\n", nullptr, "Fedora 40"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"\n", nullptr, "Say \"hi\""},
        {nullptr, "NAME=\"Arch Linux\"\n", "Arch Linux"},
        {"# nothing here\n", nullptr, "Linux"},
        {nullptr, nullptr, "Linux"},
    };
    // The root folder starts with only /var/lib and /run, so /etc and /usr/lib are created here.
    fs::create_directories(host::Under("/etc"));
    fs::create_directories(host::Under("/usr/lib"));
    // Both files are removed before each case, so no case sees a file left by the one before it.
    for (const Case& c : cases) {
        fs::remove(etc);
        fs::remove(vendor);
        if (c.etcText) std::ofstream(etc) << c.etcText;
        if (c.vendorText) std::ofstream(vendor) << c.vendorText;
        // The /etc text is streamed into the failure message, so a failing case can be told apart
        // from the others.
        EXPECT_EQ(sys::OsProductName(), c.name) << (c.etcText ? c.etcText : "(none)");
    }
    fs::remove(etc);
    fs::remove(vendor);
}

}  // namespace

namespace {

// The inventory's drives: file systems on block devices, each device once,
// from a staged mount table; pseudo file systems, images and bind mounts are none.
TEST(LinuxHardware, DrivesAreMountPointsOfBlockDevices) {
    fs::create_directories(host::Under("/proc/self"));
    const std::string table = host::Under("/proc/self/mountinfo");
    // Each line holds the mount id, the parent id, major:minor, the root within the file system,
    // the mount point and options, then after "-" the type and the source; the /srv line reuses
    // 8:2 as a bind mount, loop0 is an image, "\040" is an escaped space, and "garbage" must be
    // skipped.
    std::ofstream(table)
        << "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
           "26 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw,errors=remount-ro\n"
           "27 26 0:5 / /dev rw - devtmpfs udev rw\n"
           "30 26 0:25 / /run rw - tmpfs tmpfs rw\n"
           "31 26 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
           "32 26 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
           "33 26 8:2 /srv /mnt/bound rw - ext4 /dev/sda2 rw\n"
           "34 26 8:17 / /media/usb\\040disk rw - exfat /dev/sdb1 rw\n"
           "35 26 0:40 / /var/lib/docker/overlay rw - overlay overlay rw\n"
           "garbage\n";
    std::vector<std::string> names;
    for (const hw::Drive& d : hw::LogicalDrives()) {
        // A drive's name and root are both its mount point.
        EXPECT_EQ(d.name, d.root);
        names.push_back(d.name);
    }
    // The devices 8:2, 8:1 and 8:17 each appear once, in table order, with the escaped space
    // decoded.
    EXPECT_EQ(names, (std::vector<std::string>{"/", "/boot/efi", "/media/usb disk"}));
    EXPECT_EQ(hw::DriveType("/"), hw::DriveFixed);
    // /proc is not among the drives, so it gets the type for a path with no drive root.
    EXPECT_EQ(hw::DriveType("/proc"), hw::DriveNoRootDir);
    // The file system name comes from the type field after "-".
    EXPECT_EQ(hw::VolumeInfo("/boot/efi")->fileSystem, "vfat");
    // tmpfs on /run is not a drive, so it has no volume information.
    EXPECT_FALSE(hw::VolumeInfo("/run"));
    // Disk space is read from the real file system; free may never exceed total.
    const auto space = hw::DiskSpace("/");
    ASSERT_TRUE(space);
    EXPECT_GT(space->total, 0u);
    EXPECT_LE(space->free, space->total);
    fs::remove_all(host::Under("/proc/self"));
    // With the mount table gone, the listing is empty rather than an error.
    EXPECT_TRUE(hw::LogicalDrives().empty());
}

}  // namespace
