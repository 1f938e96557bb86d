/*
 * Tests for the report text built by TComputerInfo and TWMIInfo. The fixture stages the OS
 * version, CPU, memory, registry values and WMI query results, and each test compares exact
 * strings, including the mix of \r, \n and \r\n separators. TWMIInfo is a singleton that reads its
 * fields once per instance, so it is released around every test. Later tests cover fallback from
 * the CIM_ classes to the Win32_ classes, the BIOS registry fallback, and the management queries
 * running in a child process that can hang or fail.
 */
#include "commands/ComputerInfo.h"

#include "common/ChildJob.h"
#include "platform/Registry.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using namespace std::string_literals;
using platform::reg::Hive;
using platform::reg::Key;

namespace {

class ComputerInfo : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The previous test's instance would still hold its fields, because they are read only
        // when an instance is first made.
        TWMIInfo::ReleaseInstance();
        W().virtualSleep = true;
        W().versionStrings[W().modulePath]["FileVersion"] = "3.1.0.7";
        platform::reg::SetString(Key{Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
                                 "ProductName", "Windows 10 Pro");
        // The leading spaces and the embedded and trailing NUL runs are there on purpose. The
        // expected "Processor:   Fake CPU 3.00GHz" shows that the NULs are dropped, not treated as
        // the end of the string, while the leading spaces are kept.
        W().cpuBrand = std::string("  Fake") + std::string(3, '\0') + " CPU 3.00GHz" + std::string(27, '\0');
        W().cpuMhz = 2995;
        // This is 8 GiB plus 1000 bytes. The report says "~8192 Mb", so the size is cut to whole
        // megabytes: (8<<30)+1000 over 1<<20 gives 8192, with the remainder dropped.
        W().physicalMemory = (8ull << 30) + 1000;
    }
    void TearDown() override {
        TWMIInfo::ReleaseInstance();
        PlatformTest::TearDown();
    }
    // Rows are keyed by the literal namespace-plus-query text, so a query string that differs at
    // all finds nothing and counts as failed.
    void StageWmi(const std::string& query, std::vector<std::map<std::string, std::string>> rows) {
        W().wmiTables["root\\CIMV2|" + query] = std::move(rows);
    }
};

TEST_F(ComputerInfo, TheFullReportLineByLine) {
    platform::reg::SetString(Key{Hive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS"}, "BIOSVendor", "Vendor");
    W().drives['c'] = {platform::hw::DriveFixed, platform::hw::VolumeFacts{"NTFS", "System"},
                       platform::hw::SpaceFacts{100ull << 20, (50ull << 20) + 12345}};
    // A CD-ROM with no volume or space facts gets only its letter and type, padded to the type
    // column.
    W().drives['d'] = {platform::hw::DriveCdRom, std::nullopt, std::nullopt};
    // Unlike the CD-ROM row, a fixed drive with nothing readable still prints its empty columns
    // and 0Mb for both sizes.
    W().drives['e'] = {platform::hw::DriveFixed, std::nullopt, std::nullopt};  // nothing readable
    // There are two rows, and the report shows "Acme" and "Lab 7", so the last row's values win.
    StageWmi("SELECT * FROM CIM_ComputerSystem", {{{"Manufacturer", "Old"}, {"Model", "Old"}},
                                                  {{"Manufacturer", "Acme"}, {"Model", "Lab 7"}}});
    StageWmi("SELECT * FROM CIM_BIOSElement", {{{"SerialNumber", "SN-1"}}});

    // Most header lines end in \r, the BIOS line ends in \n, and the drive table uses \r\n. The
    // Mac section is only its heading and an empty line.
    const std::string expected =
        "Tallisto Client Version: 3.1.0.7\r"
        "Windows 10 Pro (Version 10.0, Build 19045, 64-bit Edition)\r"
        "Processor:   Fake CPU 3.00GHz\r"
        "Frequency: ~2995 MHz\r"
        "RAM: ~8192 Mb\r"
        "BIOS Version: Vendor\n"
        "Logical Drives:\r\n"
        "Letter Type       FileSystem Label       Capacity   Available \r\n" +
        std::string(62, '-') + "\r\n" +
        "c:     Fixed      NTFS       System           100Mb       50Mb\r\n"
        "d:     CD_ROM    \r\n"
        "e:     Fixed                                    0Mb        0Mb\r\n"
        "\r"
        "Mac Address(es):\r"
        "\r"
        "Manufacturer: Acme\rModel: Lab 7\rSerial: SN-1";
    EXPECT_EQ(TComputerInfo::PrintAllInfo(), expected);
    // The clock was measured at real-time priority, and the priority put back.
    EXPECT_EQ(W().realTimeBoostsTaken, 1);
    EXPECT_EQ(W().realTimeBoosts, 0);
}

// The fifth version field becomes "Service Pack N" when it is non-zero. Arch 9 or 12 gives "64-bit
// Edition", but version 5.0 with arch 9 still prints 32-bit.
TEST_F(ComputerInfo, OperatingSystemLines) {
    struct Case {
        platform::sys::OsVersion version;
        uint16_t arch;
        const char* line;
        // Only the server case overrides this product name. Its text is kept as is even on build
        // 26100.
        const char* product = "Windows 10 Pro";
    } cases[] = {
        {{10, 0, 19045, 1, 0}, 9, "Windows 10 Pro (Version 10.0, Build 19045, 64-bit Edition)"},
        {{6, 1, 7601, 1, 1}, 0, "Windows 10 Pro Service Pack 1 (Version 6.1, Build 7601, 32-bit Edition)"},
        {{5, 0, 2195, 1, 4}, 9, "Windows 10 Pro Service Pack 4 (Version 5.0, Build 2195, 32-bit Edition)"},
        // Windows 11 still calls itself Windows 10 in the registry; its build tells.
        {{10, 0, 22000, 1, 0}, 9, "Windows 11 Pro (Version 10.0, Build 22000, 64-bit Edition)"},
        {{10, 0, 26100, 1, 0}, 9, "Windows 11 Pro (Version 10.0, Build 26100, 64-bit Edition)"},
        {{10, 0, 26100, 3, 0}, 9, "Windows Server 2025 Datacenter (Version 10.0, Build 26100, 64-bit Edition)",
         "Windows Server 2025 Datacenter"},
        {{10, 0, 21999, 1, 0}, 9, "Windows 10 Pro (Version 10.0, Build 21999, 64-bit Edition)"},
        {{10, 0, 26100, 1, 0}, 12, "Windows 11 Pro (Version 10.0, Build 26100, 64-bit Edition)"},  // ARM64
    };
    // Every case overwrites the same staged values, so each line depends only on that case's
    // version, arch and product.
    for (const auto& c : cases) {
        W().version = c.version;
        W().nativeArch = c.arch;
        platform::reg::SetString(Key{Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"},
                                 "ProductName", c.product);
        EXPECT_EQ(TComputerInfo::GetOSLine(), c.line);
    }
}

TEST_F(ComputerInfo, BiosLinesFromEitherKey) {
    const Key system{Hive::LocalMachine, "HARDWARE\\DESCRIPTION\\System"};
    // Without the BIOS key: the date alone when the version can't be read...
    platform::reg::SetString(system, "SystemBiosDate", "03/24/25");
    EXPECT_EQ(TComputerInfo::GetBIOSInfo(), "BIOS Date: 03/24/25");
    // ...else its non-empty lines, split at every control character.
    const std::u16string multi = u"ACME - 1\0\0Rev 2\tB\0\0"s;
    std::vector<uint8_t> bytes;
    for (char16_t c : multi) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    platform::reg::SetBinary(system, "SystemBiosVersion", bytes);
    // The date line ends in \n. The version part is each non-empty piece, split at the NULs and
    // the tab, and followed by \r\n. The double NULs make empty pieces, which are dropped.
    EXPECT_EQ(TComputerInfo::GetBIOSInfo(), "BIOS Date: 03/24/25\nBIOS Version: ACME - 1\r\nRev 2\r\nB\r\n");
    // The BIOS key wins when it says anything; its values are joined and trimmed.
    const Key bios{Hive::LocalMachine, "HARDWARE\\DESCRIPTION\\System\\BIOS"};
    platform::reg::SetString(bios, "BIOSReleaseDate", "2025");
    // The date and version from the System key no longer appear once the BIOS key has a value.
    EXPECT_EQ(TComputerInfo::GetBIOSInfo(), "BIOS Version: 2025\n");
}

TEST_F(ComputerInfo, WithoutManagementQueriesTheFieldsStayEmpty) {
    // Nothing is staged, so every WMI query fails. The fields stay empty, and each failure is
    // logged.
    const std::string report = TComputerInfo::PrintAllInfo();
    const std::string tail = "Mac Address(es):\r\rManufacturer: \rModel: \rSerial: ";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    EXPECT_TRUE(log->Has("Error get maufacturer from WMI - the query could not be run"));
    EXPECT_TRUE(log->Has("Error get model from WMI - the query could not be run"));
    EXPECT_TRUE(log->Has("Error get serial from WMI - the query could not be run"));
    // The disk and video query throws instead of returning empty text.
    EXPECT_THROW(TWMIInfo::GetDiskVideocardInfo(), std::runtime_error);
    // The fields are read once per process life.
    StageWmi("SELECT * FROM CIM_BIOSElement", {{{"SerialNumber", "SN-2"}}});
    EXPECT_EQ(TWMIInfo::Instance()->FSerial, "");
    TWMIInfo::ReleaseInstance();
    EXPECT_EQ(TWMIInfo::Instance()->FSerial, "SN-2");
}

TEST_F(ComputerInfo, WhereOnlyTheConcreteClassesAnswerTheyAreAsked) {
    // No CIM_ rows are staged here, so these Win32_ queries supply the fields. A serial of "0" is
    // printed as it is.
    StageWmi("SELECT * FROM Win32_ComputerSystem", {{{"Manufacturer", "Wine"}, {"Model", "Prefix"}}});
    StageWmi("SELECT * FROM Win32_BIOS", {{{"SerialNumber", "0"}}});
    EXPECT_EQ(TWMIInfo::Instance()->ToString(), "Manufacturer: Wine\rModel: Prefix\rSerial: 0");
}

TEST_F(ComputerInfo, DisksAndVideoCards) {
    // A disk with FirmwareRevision gets "(Firmware - ...)". Without it the Caption stands alone,
    // and without a Caption the Model is used.
    StageWmi("SELECT * FROM Win32_DiskDrive", {{{"Caption", "Disk One"}, {"FirmwareRevision", "1.0"}},
                                               {{"Caption", "Disk Two"}},
                                               {{"Model", "Model only"}}});
    // The card without a DriverVersion is left out of the output, unlike a disk without firmware.
    StageWmi("SELECT * FROM Win32_VideoController",
             {{{"Caption", "Card"}, {"DriverVersion", "31.0"}}, {{"Caption", "No driver"}}});
    EXPECT_EQ(TWMIInfo::GetDiskVideocardInfo(),
              "Physical Harddisks:\nDisk One (Firmware - 1.0)\nDisk Two\nModel only\n\nVideocards:\n"
              "Card (Driver Version - 31.0)\n");
}

}  // namespace

namespace {

// The management queries run in a child of the agent's program, so what they
// load stays out of the agent; their log lines still reach its log.
TEST_F(ComputerInfo, TheManagementQueriesRunInAChild) {
    qztest::StageAgentChild();
    StageWmi("SELECT * FROM Win32_ComputerSystem", {{{"Manufacturer", "Wine"}, {"Model", "Prefix"}}});
    StageWmi("SELECT * FROM Win32_DiskDrive", {{{"Caption", "Disk One"}}});
    StageWmi("SELECT * FROM Win32_VideoController", {{{"Caption", "Card"}, {"DriverVersion", "31.0"}}});
    // The serial is not staged, so it fails in the child, and the child's log line still reaches
    // this log.
    EXPECT_EQ(TWMIInfo::Instance()->ToString(), "Manufacturer: Wine\rModel: Prefix\rSerial: ");
    EXPECT_TRUE(log->Has("Error get serial from WMI - the query could not be run"));
    EXPECT_EQ(TWMIInfo::GetDiskVideocardInfo(),
              "Physical Harddisks:\nDisk One\n\nVideocards:\nCard (Driver Version - 31.0)\n");
    // There are exactly two child runs: one fills the fields, and one serves the disk and video
    // query.
    EXPECT_EQ(W().childRuns, (std::vector<std::string>{"C:\\Agent\\QZService.exe /qz-child wmi-facts 7",
                                                        "C:\\Agent\\QZService.exe /qz-child wmi-disks 7"}));
    // A query that fails in the child fails the same way here.
    W().wmiTables.clear();
    EXPECT_THROW(TWMIInfo::GetDiskVideocardInfo(), std::runtime_error);
}

TEST_F(ComputerInfo, AFailedChildLeavesTheFieldsEmpty) {
    StageWmi("SELECT * FROM Win32_ComputerSystem", {{{"Manufacturer", "Wine"}, {"Model", "Prefix"}}});
    StageWmi("SELECT * FROM Win32_DiskDrive", {{{"Caption", "Disk One"}}});
    // The video rows are empty, but the hung child keeps even these staged rows from being read.
    StageWmi("SELECT * FROM Win32_VideoController", {});
    // The key is lower case while the program set below is mixed case, yet the hang takes effect,
    // so the lookup matches regardless of case.
    W().childPrograms["c:\\agent\\qzservice.exe"] = [](const std::string&) {
        platform::fake::FakeChildRun hung;
        hung.hangs = true;
        return hung;
    };
    qz::TChildJobs::SetProgram("C:\\Agent\\QZService.exe");
    const std::string report = TComputerInfo::PrintAllInfo();
    const std::string tail = "Mac Address(es):\r\rManufacturer: \rModel: \rSerial: ";
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    // The hung child is ended after 20 s and logged, and the fields are left empty.
    EXPECT_TRUE(log->Has("The child for wmi-facts ran longer than 20 s and was ended"));
    // The disk and video query also goes through a hanging child, and it throws.
    EXPECT_THROW(TWMIInfo::GetDiskVideocardInfo(), std::runtime_error);
}

}  // namespace
