#include "manager/Deploy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/Settings.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "manager/Unattended.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "tests/support/TestSupport.h"

using namespace qz;
namespace fs = std::filesystem;
using platform::files::Others;

namespace {

// The unattended file an installer's action data makes, read back; nothing
// when the data is refused, which it must be exactly when an error is expected.
std::optional<TUnattendedParams> FileOf(const std::string& lines, const std::string& error) {
    try {
        auto back = ParseUnattendedParams(UnattendedConfigText(ParseDeployProperties(lines)));
        EXPECT_EQ(error, "") << lines;
        return back;
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(error, "") << lines << ": " << e.what();
        EXPECT_EQ(std::string(e.what()).find(error), 0u) << e.what();
        return std::nullopt;
    }
}

// The two ports a deployment sets: the guard server's (SERVERPORT, or PORT
// as before) and the agent's listener (LISTENPORT).
TEST(DeployPorts, EachPortHasItsNameAndOnlyPortsPass) {
    const struct {
        std::string lines;
        std::string serverIp, listenerPort, error;
    } cases[] = {
        {"SERVER=guard/korvane\nPORT=8080", "guard:8080/korvane", "", ""},
        {"SERVER=guard/korvane\nSERVERPORT=8081", "guard:8081/korvane", "", ""},
        {"SERVER=guard\nPORT=8080\nSERVERPORT=8081", "guard:8081", "", ""},
        {"SERVER=guard\nPORT=8080\nSERVERPORT=", "guard:8080", "", ""},
        {"SERVER=guard\nLISTENPORT=8099", "guard", "8099", ""},
        {"SERVER=guard\nSERVERPORT=443\nLISTENPORT= 65535 ", "guard:443", "65535", ""},
        {"SERVER=guard\nPORT=80a", "", "", "SERVERPORT (PORT) is not a port number"},
        {"SERVER=guard\nSERVERPORT=0", "", "", "SERVERPORT (PORT) is not a port number"},
        {"SERVER=guard\nLISTENPORT=65536", "", "", "LISTENPORT is not a port number"},
        {"SERVER=guard\nLISTENPORT=-1", "", "", "LISTENPORT is not a port number"},
        // The unattended mode always sets the server: a listener port alone would reset it.
        {"LISTENPORT=8099", "", "", "LISTENPORT is applied with SERVER only"},
    };
    for (const auto& c : cases) {
        if (const auto back = FileOf(c.lines, c.error)) {
            EXPECT_EQ(back->ServerIp, c.serverIp) << c.lines;
            EXPECT_EQ(back->ListenerPort, c.listenerPort) << c.lines;
        }
    }
}

// Key pins given to an installer reach the unattended file as given; pins
// that don't parse, or pins without a server, fail the installation.
TEST(DeployPins, PinsPassWithAServerOnlyAndOnlyWhenTheyParse) {
    const std::string a(64, 'a'), b = "0F:" + std::string(62, 'F'), bHex = "0f" + std::string(62, 'f');
    const struct {
        std::string lines;
        std::string publisher, serverPin, error;
    } cases[] = {
        {"SERVER=guard\nUPDATEPUBLISHER=" + a, a, "", ""},
        {"SERVER=guard\nSERVERPIN= " + a + "; " + b + " ", "", a + "," + bHex, ""},
        {"SERVER=guard\nUPDATEPUBLISHER=" + a + "\nSERVERPIN=" + b, a, bHex, ""},
        {"SERVER=guard\nSERVERPIN=,;", "", "", "SERVERPIN is not a list of key pins: no pin in it"},
        {"SERVER=guard\nUPDATEPUBLISHER=abc", "", "", "UPDATEPUBLISHER is not a list of key pins"},
        {"SERVER=guard\nSERVERPIN=" + a + "x", "", "", "SERVERPIN is not a list of key pins"},
        {"SERVERPIN=" + a, "", "", "SERVERPIN is applied with SERVER only"},
    };
    for (const auto& c : cases) {
        if (const auto back = FileOf(c.lines, c.error)) {
            EXPECT_EQ(back->UpdatePublisher, c.publisher) << c.lines;
            EXPECT_EQ(back->ServerPin, c.serverPin) << c.lines;
        }
    }
}

// The opt-out of the update check given to an installer (ALLOWUNSIGNEDUPDATES)
// reaches the unattended file as 1 or 0, with a server only, like the pins.
TEST(DeployUpdateCheck, TheOptOutPassesAsOneOrZeroWithAServerOnly) {
    const struct {
        std::string lines;
        std::string optOut, error;
    } cases[] = {
        {"SERVER=guard\nALLOWUNSIGNEDUPDATES=1", "1", ""},
        {"SERVER=guard\nALLOWUNSIGNEDUPDATES= 0 ", "0", ""},
        {"SERVER=guard\nALLOWUNSIGNEDUPDATES=", "", ""},
        {"SERVER=guard\nALLOWUNSIGNEDUPDATES=yes", "", "ALLOWUNSIGNEDUPDATES is not 0 or 1"},
        {"ALLOWUNSIGNEDUPDATES=1", "", "ALLOWUNSIGNEDUPDATES is applied with SERVER only"},
    };
    for (const auto& c : cases) {
        if (const auto back = FileOf(c.lines, c.error)) {
            EXPECT_EQ(back->AllowUnsignedUpdates, c.optOut) << c.lines;
        }
    }
}

// The firewall rule's scope given to an installer (FIREWALLSCOPE) reaches the
// unattended file when it is a list of addresses, with a server only.
TEST(DeployFirewallScope, OnlyAListOfAddressesPassesWithAServer) {
    const struct {
        std::string lines;
        std::string scope, error;
    } cases[] = {
        {"SERVER=guard\nFIREWALLSCOPE=10.20.0.0/16,LocalSubnet", "10.20.0.0/16,LocalSubnet", ""},
        {"SERVER=guard\nFIREWALLSCOPE= * ", "*", ""},
        {"SERVER=guard\nFIREWALLSCOPE=", "", ""},
        {"SERVER=guard\nFIREWALLSCOPE=10.0.0.1\"\r\nserverpin=x", "", "FIREWALLSCOPE is not a list of addresses"},
        {"FIREWALLSCOPE=10.0.0.0/8", "", "FIREWALLSCOPE is applied with SERVER only"},
    };
    for (const auto& c : cases) {
        if (const auto back = FileOf(c.lines, c.error)) {
            EXPECT_EQ(back->FirewallScope, c.scope) << c.lines;
        }
    }
}

// The package's own publisher (the build's signer) is pinned where the
// administrator pinned nothing, now or before: a default installation checks
// its updates. A pin given to the installer goes its own way (config.ini),
// and one already in the agent's key stays.
using DefaultPublisher = qztest::PlatformTest;

TEST_F(DefaultPublisher, TheBuildsSignerIsPinnedWhereNothingIsPinned) {
    const std::string ours(64, 'a'), theirs(64, 'b');
    const struct {
        std::string before, given;
        TDefaultPin outcome;
        std::string after;
    } cases[] = {
        {"", "", TDefaultPin::Pinned, ours},
        {"  ", "", TDefaultPin::Pinned, ours},
        {theirs, "", TDefaultPin::Kept, theirs},
        {"", theirs, TDefaultPin::Given, ""},
        {theirs, ours + "," + theirs, TDefaultPin::Given, theirs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("before \"" + c.before + "\", given \"" + c.given + "\"");
        TearDown();
        SetUp();
        if (!c.before.empty()) TUtils::WriteRegistryKey(UpdatePublisherValue, c.before);
        const TDeployProperties p =
            ParseDeployProperties("UPDATEPUBLISHER=" + c.given + "\nDEFAULTUPDATEPUBLISHER=" + ours + "\n");
        EXPECT_EQ(PinDefaultUpdatePublisher(p), c.outcome);
        EXPECT_EQ(TUtils::ReadRegistryKey(UpdatePublisherValue), c.after);
    }
    // A package built without a pin of its own, or with one that doesn't parse, fails.
    for (const std::string broken : {"", "abc"}) {
        TearDown();
        SetUp();
        EXPECT_THROW(PinDefaultUpdatePublisher(ParseDeployProperties("DEFAULTUPDATEPUBLISHER=" + broken)),
                     std::invalid_argument)
            << broken;
        EXPECT_EQ(TUtils::ReadRegistryKey(UpdatePublisherValue), "");
    }
}

using InstallFolder = qztest::PlatformTest;

TEST_F(InstallFolder, TheProgramFolderGetsTheProgramFilesListThroughItsTree) {
    // An administrator's folder at a drive's root, where it inherits "users may change".
    const std::string folder = W().commonAppData + "\\Tallisto";
    fs::create_directories(ToFsPath(folder + "\\sub"));
    std::ofstream(ToFsPath(folder + "\\QZService.exe")) << "planted";
    std::ofstream(ToFsPath(folder + "\\sub\\version.dll")) << "planted";
    // A student made it first and denied the administrators its list.
    W().foreignOwned[AsciiLower(folder)] = true;
    W().foreignOwned[AsciiLower(folder + "\\QZService.exe")] = true;

    EXPECT_EQ(SecureProgramFolder(folder + "\\"), std::vector<std::string>{});
    EXPECT_EQ(W().securedFolders[AsciiLower(folder)], Others::Programs);
    EXPECT_EQ(W().securedFolders[AsciiLower(folder + "\\sub")], Others::Programs);
    EXPECT_EQ(W().fileLists[AsciiLower(folder + "\\QZService.exe")], Others::Programs);
    EXPECT_EQ(W().fileLists[AsciiLower(folder + "\\sub\\version.dll")], Others::Programs);
    EXPECT_TRUE(W().foreignOwned.empty());
    // Nothing else got a list: only the folder named.
    for (const auto& [path, others] : W().securedFolders) EXPECT_EQ(path.find(AsciiLower(folder)), 0u) << path;

    // One made fresh (a first installation) is made with the list.
    const std::string fresh = W().commonAppData + "\\Apps\\Tallisto";
    EXPECT_EQ(SecureProgramFolder(fresh), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(ToFsPath(fresh)));
    EXPECT_EQ(W().securedFolders[AsciiLower(fresh)], Others::Programs);
}

TEST_F(InstallFolder, WhatCantBeSecuredIsReportedAndRootsAreRefused) {
    const std::string folder = W().commonAppData + "\\Tallisto";
    fs::create_directories(ToFsPath(folder));
    std::ofstream(ToFsPath(folder + "\\restart.exe")) << "x";
    std::ofstream(ToFsPath(folder + "\\QZScreen.exe")) << "x";
    W().foreignOwned[AsciiLower(folder + "\\QZScreen.exe")] = false;  // nothing wins it back
    W().missingPrivileges.insert("SeRestorePrivilege");
    const auto problems = SecureProgramFolder(folder);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].find("Cannot enable SeRestorePrivilege"), 0u) << problems[0];
    EXPECT_EQ(problems[1].find("Cannot secure " + folder + "\\QZScreen.exe"), 0u) << problems[1];
    // The pass went on past it.
    EXPECT_EQ(W().fileLists[AsciiLower(folder + "\\restart.exe")], Others::Programs);

    W().securedFolders.clear();
    for (const std::string root : {"C:\\", "C:", "c:/", "\\\\server\\share\\", "Tallisto", "", "/"}) {
        const auto refused = SecureProgramFolder(root);
        ASSERT_EQ(refused.size(), 1u) << root;
        EXPECT_NE(refused[0].find("Refusing to secure"), std::string::npos) << refused[0];
    }
    EXPECT_TRUE(W().securedFolders.empty());
}

// A program folder that was there before the installation: the service would
// load a library planted beside it (version.dll, authorize.dll), so one that
// users could change is taken only with nothing in it but what the installers
// put there, whoever's name is on it; one only administrators could change
// (an earlier installation's) keeps what they added.
TEST_F(InstallFolder, AFolderUsersCouldChangeIsTakenOnlyWithNothingButOurs) {
    const std::string student = "S-1-5-21-1-2-3-1104";
    struct Case {
        const char* what;
        std::vector<std::string> files, folders;
        enum { Student, NoOwnersKept, Administrators } made;
        std::string secondName;  // another name of the first file
        std::string strays;  // empty: taken
    } cases[] = {
        {"a planted library", {"version.dll", "QZService.exe"}, {}, Case::Student, "", "version.dll"},
        {"a redirection folder", {}, {"QZService.exe.local"}, Case::Student, "", "QZService.exe.local"},
        {"anything else", {"readme.txt", "AUTHORIZE.DLL"}, {}, Case::Student, "", "AUTHORIZE.DLL, readme.txt"},
        {"a file system without owners", {"authorize.dll"}, {}, Case::NoOwnersKept, "", "authorize.dll"},
        {"only ours, in any case", {"qzservice.exe", "restart.exe", "QZMessenger.exe", "QZScreen.exe",
                                    "DOZudezoz.exe", "QZManager.exe", "uninstall.exe"}, {}, Case::Student, "", ""},
        {"only ours, no owners kept", {"QZService.exe", "uninstall.exe"}, {}, Case::NoOwnersKept, "", ""},
        {"empty", {}, {}, Case::Student, "", ""},
        {"an update's empty folder of versions", {"QZService.exe"}, {"Versions"}, Case::Student, "", ""},
        {"a folder of versions holding a kept program", {"QZService.exe", "Versions\\previous\\QZScreen.exe"},
         {"Versions\\previous"}, Case::Student, "", ""},
        {"a folder of versions holding a switch record", {"QZService.exe", "Versions\\switch.txt"}, {"Versions"},
         Case::Student, "", "Versions"},
        {"an earlier installation's", {"QZService.exe", "Authorize.dll"}, {}, Case::Administrators, "", ""},
        {"one of ours with a second name", {"uninstall.exe"}, {}, Case::Student, "restart.exe",
         "restart.exe (a file with 2 names), uninstall.exe (a file with 2 names)"},
    };
    for (const auto& c : cases) {
        // Links are staged natively: Wine's files count no names.
        if (!c.secondName.empty() && qztest::kHostIsWindows) continue;
        TearDown();
        SetUp();
        const std::string folder = W().commonAppData + "\\Tallisto";
        fs::create_directories(ToFsPath(folder));
        for (const auto& d : c.folders) fs::create_directories(ToFsPath(folder + "\\" + d));
        for (const auto& f : c.files) std::ofstream(ToFsPath(folder + "\\" + f)) << "x";
        if (!c.secondName.empty())
            fs::create_hard_link(ToFsPath(folder + "\\" + c.files[0]), ToFsPath(folder + "\\" + c.secondName));
        if (c.made == Case::Student) W().owners[AsciiLower(folder)] = student;
        if (c.made == Case::NoOwnersKept) W().onlyOwner = student;

        const auto problems = SecureProgramFolder(folder);
        // Secured either way: nothing more goes in once it has been looked at.
        EXPECT_EQ(W().securedFolders[AsciiLower(folder)], Others::Programs) << c.what;
        if (c.strays.empty()) {
            EXPECT_EQ(problems, std::vector<std::string>{}) << c.what;
        } else {
            ASSERT_EQ(problems.size(), 1u) << c.what;
            EXPECT_EQ(problems[0].rfind("Refusing the program folder " + folder + ": it was there before and users "
                                        "could change it (", 0),
                      0u)
                << problems[0];
            EXPECT_NE(problems[0].find("holds what the installer does not put there: " + c.strays +
                                       " - empty it or choose another folder"),
                      std::string::npos)
                << problems[0];
        }
        // Refused, not cleaned: the administrator sees what was there.
        for (const auto& f : c.files) EXPECT_TRUE(fs::exists(ToFsPath(folder + "\\" + f))) << c.what << " " << f;
    }
}

using AgentData = qztest::PlatformTest;

TEST_F(AgentData, RemovedWholeWithTheKeyAndTheEmptyCompanyFolder) {
    const std::string data = GetAgentDataFolder();
    const std::string company = ExtractFilePath(data.substr(0, data.size() - 1));
    fs::create_directories(ToFsPath(data + "Logs"));
    std::ofstream(ToFsPath(data + "Logs\\kv.log")) << "log";
    std::ofstream(ToFsPath(data + "guard.ini")) << "settings";
    TUtils::WriteRegistryKey("ServerURL", "http://guard/server");

    EXPECT_EQ(RemoveAgentData(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(ToFsPath(data)));
    EXPECT_FALSE(fs::exists(ToFsPath(company)));
    EXPECT_FALSE(platform::reg::KeyExists(AgentKey()));
    // Nothing there: nothing to do, nothing to report.
    EXPECT_EQ(RemoveAgentData(), std::vector<std::string>{});
}

TEST_F(AgentData, AnotherProgramsFolderAndWhatLinksPointAtStay) {
    const std::string data = GetAgentDataFolder();
    const std::string company = ExtractFilePath(data.substr(0, data.size() - 1));
    fs::create_directories(ToFsPath(company + "Other Product"));
    fs::create_directories(ToFsPath(data));
    std::ofstream(ToFsPath(data + "guard.ini")) << "settings";
    if (!qztest::kHostIsWindows) {
        const fs::path elsewhere = ToFsPath(W().commonAppData) / "elsewhere";
        fs::create_directories(elsewhere);
        std::ofstream(elsewhere / "precious.txt") << "keep";
        fs::create_directory_symlink(elsewhere, ToFsPath(data + "Logs"));
        EXPECT_EQ(RemoveAgentData(), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
    } else {
        EXPECT_EQ(RemoveAgentData(), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(ToFsPath(data)));
    EXPECT_TRUE(fs::is_directory(ToFsPath(company + "Other Product")));
}

TEST_F(AgentData, AFolderThatCantBeSecuredIsLeftWhole) {
    const std::string data = GetAgentDataFolder();
    fs::create_directories(ToFsPath(data));
    std::ofstream(ToFsPath(data + "guard.ini")) << "settings";
    std::ofstream(ToFsPath(data + "planted.lnk")) << "x";
    W().foreignOwned[AsciiLower(data + "planted.lnk")] = false;
    const auto problems = RemoveAgentData();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].find("Cannot secure " + data + "planted.lnk"), 0u) << problems[0];
    EXPECT_EQ(problems[1], "Left " + data.substr(0, data.size() - 1) + " in place");
    EXPECT_TRUE(fs::exists(ToFsPath(data + "guard.ini")));
}

}  // namespace
