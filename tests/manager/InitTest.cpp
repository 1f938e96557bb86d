/*
 * Tests the manager's start-up against a faked platform: switch parsing, the choice RunStartup
 * makes between ending and showing the main window, starting the user library through rundll32,
 * the ownership and access checks on the unattended configuration file, and the making of the
 * manager's log folder. The ManagerStartup fixture resets the fake world, collects error boxes
 * into a vector, and its Run builds a communication module over one shared guard before calling
 * RunStartup with the fixture's hooks. Table tests call Fresh before each row so that keys, files
 * and services from one row never reach the next. World fields and hooks must be set before Run,
 * which reads them.
 */
#include "manager/Init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/Settings.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "manager/ControlPanelUtils.h"
#include "manager/Unattended.h"
#include "platform/FileSystem.h"
#include "platform/Registry.h"
#include "tests/manager/ManagerGuard.h"
#include "tests/support/TestSupport.h"

using namespace qz;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

// The class key of the control panel applet in the Wow64 view; whether it exists after a run is
// how the tests tell if the applet is registered.
const platform::reg::Key kAppletClass{platform::reg::Hive::ClassesRoot,
                                      std::string("CLSID\\") + TControlPanelUtils::AppletId,
                                      platform::reg::View::Wow64};
// Error box texts are compared whole, including the "\n\r" order, so any change of wording in
// start-up must be made here too.
const std::string kAdminText =
    "Local system administrator's privileges are required to run Tallisto Client Manager.\n\rProgram will now exit.";
const std::string kNotInstalledText =
    "Tallisto Client Service is not installed on your system.\n\rReinstall Tallisto Client.";

void WriteFile(const std::string& path, const std::string& text) {
    // The parent folders are made first because the stream would not open in a missing folder and
    // the write would be lost without an error.
    fs::create_directories(ToFsPath(path).parent_path());
    std::ofstream(ToFsPath(path), std::ios::binary) << text;
}

// Every registry value of the fake world, as bytes.
std::map<std::string, std::map<std::string, std::vector<uint8_t>>> RegistryBytes() {
    std::map<std::string, std::map<std::string, std::vector<uint8_t>>> out;
    for (const auto& [key, values] : platform::fake::W().keys) {
        auto& into = out[key];
        // Values are keyed by their lowercased name and only their bytes are kept, so two
        // snapshots are equal exactly when no value's data changed.
        for (const auto& [lower, named] : values) into[lower] = named.second.bytes;
    }
    return out;
}

using qztest::PathExists;

class ManagerStartup : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Sleeps become virtual, so waits while the service script is played don't slow the tests.
        W().virtualSleep = true;
        fs::create_directories(ToFsPath(GetAgentDataFolder()));
        programDir = GetAgentDataFolder() + "Program\\";
        // The program path decides where Authorize.dll is looked for: the expected rundll command
        // lines name programDir + "Authorize.dll".
        hooks.ProgramPath = programDir + "QZManager.exe";
        // Boxes are recorded instead of shown, so a test can compare the exact texts and their
        // order.
        hooks.ErrorBox = [this](const std::string& text) { boxes.push_back(text); };
        boxes.clear();
        secureFirst = true;
    }
    // A clean world for the next case of a table.
    void Fresh() {
        // The guard member is not made again here, so its requests gather across the rows of one
        // test.
        TearDown();
        SetUp();
    }
    void StageAgent() {
        // Services are keyed by lowercase name while the configured name keeps its case.
        auto& svc = W().services["tallistoclient"];
        svc.config.name = "TallistoClient";
        svc.state = {platform::scm::StateRunning, 0, 0, 0};
        // The script lists the states the service reports next, stopped then running; tests
        // compare its size before and after to see whether the service was asked to change at all.
        svc.script = {{platform::scm::StateStopped, 0, 0, 0}, {platform::scm::StateRunning, 0, 0, 0}};
    }
    TStartupOutcome Run(const Strings& args) {
        // Each run gets its own communication module over the shared guard, so guard->Requests()
        // shows everything sent.
        TCommunicationModule comm(guard);
        // As the program does for an administrator before its start-up.
        if (secureFirst && W().currentTokenIsAdmin.value_or(false)) hooks.Folders = SecureAgentFolders();
        return RunStartup(args, comm, hooks);
    }

    std::shared_ptr<qztest::ManagerGuard> guard = std::make_shared<qztest::ManagerGuard>();
    std::string programDir;
    TStartupHooks hooks;
    Strings boxes;
    bool secureFirst = true;
};

}  // namespace

// A switch counts only after a single dash or slash, in any case; "--install", "\\install", a bare
// name, "/" and "" are ignored. Flags are listed as Install, RegisterCp, UnregisterCp,
// RegisterUser, UnregisterUser, so "-unregister_cp" with "/register_user" gives {false, false,
// true, true, false}, and the leading "x" is skipped.
TEST(ManagerStartupSwitches, AnyCaseAfterDashOrSlash) {
    const struct {
        Strings args;
        TStartupSwitches expected;
    } cases[] = {
        {{"/REGISTER_CP"}, {false, true, false, false, false}},
        {{"-register_cp"}, {false, true, false, false, false}},
        {{"x", "/Install", "-UnRegister_User"}, {true, false, false, false, true}},
        {{"-unregister_cp", "/register_user"}, {false, false, true, true, false}},
        {{"register_cp", "--install", "/install_now", "\\install", "/", ""}, {}},
    };
    for (const auto& c : cases) {
        const TStartupSwitches s = ParseStartupSwitches(c.args);
        // Failures are labelled by the first argument; the empty check keeps an empty row from
        // indexing past the end.
        const std::string at = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(s.Install, c.expected.Install) << at;
        EXPECT_EQ(s.RegisterCp, c.expected.RegisterCp) << at;
        EXPECT_EQ(s.UnregisterCp, c.expected.UnregisterCp) << at;
        EXPECT_EQ(s.RegisterUser, c.expected.RegisterUser) << at;
        EXPECT_EQ(s.UnregisterUser, c.expected.UnregisterUser) << at;
    }
}

// Each row sets rights, an installed agent, a config file and an applet already registered, then
// checks the outcome, the boxes, the applet and whether settings were written. For example, "no
// rights" shows only the admin box and leaves the earlier applet and the file untouched, and
// "unregister_cp wins" removes the applet though both switches are given.
TEST_F(ManagerStartup, Decisions) {
    const struct {
        std::string name;
        bool admin, installed, configFile, appletBefore;
        Strings args;
        TStartupOutcome outcome;
        Strings boxes;
        bool appletAfter, configured;
    } cases[] = {
        {"register_cp", true, true, false, false, {"/REGISTER_CP"}, TStartupOutcome::End, {}, true, false},
        {"register_cp with a file", true, true, true, false, {"-register_cp"}, TStartupOutcome::End, {}, true, true},
        {"file alone", true, true, true, false, {}, TStartupOutcome::End, {}, false, true},
        {"file without the agent", true, false, true, false, {}, TStartupOutcome::End, {}, false, true},
        {"unregister_cp wins", true, true, true, true, {"-register_cp", "/unregister_cp"}, TStartupOutcome::End, {},
         false, false},
        {"install", true, true, false, false, {"/install"}, TStartupOutcome::ShowMainWindow, {}, true, false},
        {"plain start", true, true, false, false, {}, TStartupOutcome::ShowMainWindow, {}, false, false},
        {"agent missing", true, false, false, false, {"/install"}, TStartupOutcome::End, {kNotInstalledText}, false,
         false},
        {"no rights", false, true, true, true, {"/unregister_cp", "/register_user"}, TStartupOutcome::End,
         {kAdminText}, true, false},
    };
    for (const auto& c : cases) {
        Fresh();
        W().currentTokenIsAdmin = c.admin;
        if (c.installed) StageAgent();
        if (c.configFile) WriteFile(UnattendedConfigPath(), "[Params]\nserverip=10.9.8.7\n");
        if (c.appletBefore) TControlPanelUtils::RegisterApplet(hooks.ProgramPath);
        EXPECT_EQ(Run(c.args), c.outcome) << c.name;
        EXPECT_EQ(boxes, c.boxes) << c.name;
        EXPECT_EQ(platform::reg::KeyExists(kAppletClass), c.appletAfter) << c.name;
        // A configuration run deletes the file and leaves the settings behind.
        EXPECT_EQ(PathExists(UnattendedConfigPath()), c.configFile && !c.configured) << c.name;
        // The settings file exists only when the configuration file was applied.
        EXPECT_EQ(PathExists(TSettings::SettingsFilePath()), c.configured) << c.name;
    }
}

// A snapshot of every registry byte and of the service script is taken first, so the run is proved
// to change neither.
TEST_F(ManagerStartup, WithoutRightsNothingIsReadWrittenOrStarted) {
    W().currentTokenIsAdmin = false;
    StageAgent();
    WriteFile(UnattendedConfigPath(), "[Params]\nserverip=10.9.8.7\nunlockpassword=x\nroom=R\nmodel=M\nimage=I\n");
    WriteFile(programDir + "Authorize.dll", "");
    WriteFile(GetAgentDataFolder() + "Autologon.ini", "");
    const auto registryBefore = RegistryBytes();
    const auto scriptBefore = W().services["tallistoclient"].script.size();

    EXPECT_EQ(Run({"/register_user", "/unregister_user", "/install"}), TStartupOutcome::End);
    EXPECT_EQ(boxes, Strings{kAdminText});
    EXPECT_EQ(RegistryBytes(), registryBefore);
    EXPECT_TRUE(W().startedProcesses.empty());
    EXPECT_EQ(W().services["tallistoclient"].script.size(), scriptBefore);  // not even asked
    EXPECT_TRUE(guard->Requests().empty());
    EXPECT_TRUE(PathExists(UnattendedConfigPath()));
    // Even the log line that would come before starting the library is absent.
    EXPECT_FALSE(log->Has("Register user"));
}

TEST_F(ManagerStartup, UserSwitchesStartTheLibraryAndTheStartUpGoesOn) {
    W().currentTokenIsAdmin = true;
    StageAgent();
    WriteFile(programDir + "Authorize.dll", "");
    WriteFile(GetAgentDataFolder() + "Autologon.ini", "");
    EXPECT_EQ(Run({"-unregister_user", "-register_user"}), TStartupOutcome::ShowMainWindow);
    // The rundll32 path is the one the fake world gives for the system folder.
    const std::string rundll = "\"C:\\Windows\\system32\\rundll32.exe\"";
    const std::string library = "\"" + programDir + "Authorize.dll\"";
    // Register first, then remove, whatever the order on the line.
    EXPECT_EQ(W().startedProcesses,
              (Strings{rundll + " " + library + ",RegisterUser", rundll + " " + library + ",UnRegisterUser"}));
    // "Register user" is also found inside "UnRegister user", so Find for it returns the first of
    // the two; if removal were logged first, its own position would be two characters past the
    // removal's and this check would fail.
    EXPECT_GE(log->Find("UnRegister user"), log->Find("Register user"));
    EXPECT_TRUE(log->Has("start rundll " + rundll + " " + library + ",RegisterUser"));
}

// Registering needs both Authorize.dll and Autologon.ini, while removing needs only the library,
// as the row without Autologon.ini shows. The log line is written whether or not anything is
// started.
TEST_F(ManagerStartup, TheLibraryIsStartedOnlyWhenItsFilesAreThere) {
    const struct {
        bool library, autologon;
        std::string entry;
        bool expectStart;
    } cases[] = {
        {true, true, "RegisterUser", true},    {true, false, "RegisterUser", false},
        {false, true, "RegisterUser", false},  {true, false, "UnRegisterUser", true},
        {false, true, "UnRegisterUser", false},
    };
    for (const auto& c : cases) {
        Fresh();
        if (c.library) WriteFile(programDir + "Authorize.dll", "");
        if (c.autologon) WriteFile(GetAgentDataFolder() + "Autologon.ini", "");
        if (c.entry == "RegisterUser")
            RegisterAuthorizeUser(hooks.ProgramPath);
        else
            UnregisterAuthorizeUser(hooks.ProgramPath);
        EXPECT_TRUE(log->Has(c.entry == "RegisterUser" ? "Register user" : "UnRegister user"));
        EXPECT_EQ(W().startedProcesses.size(), c.expectStart ? 1u : 0u)
            << c.entry << " library " << c.library << " autologon " << c.autologon;
    }
}

TEST_F(ManagerStartup, AStartThatFailsIsLogged) {
    WriteFile(programDir + "Authorize.dll", "");
    // The fake start then fails, and the log is expected to carry the system's message for a
    // missing file.
    W().startProgramFails = true;
    UnregisterAuthorizeUser(hooks.ProgramPath);
    EXPECT_TRUE(log->Has("Start rundll32 failed The system cannot find the file specified"));
}

// A "config.ini" sets the server, its password and the keys the agent
// trusts: only one the administrators alone could have made and read is
// applied. One refused is logged and left where it is.
TEST_F(ManagerStartup, OnlyAConfigurationTheAdministratorsAloneHoldIsApplied) {
    using platform::files::AccessEntry;
    using platform::files::AccessList;
    // Named access masks for the access entries in the table below.
    constexpr uint32_t full = 0x1F01FF, readExecute = 0x1200A9, modify = 0x1301BF;
    const std::string student = "S-1-5-21-1111-2222-3333-1001";
    const AccessEntry system{true, "S-1-5-18", full}, admins{true, "S-1-5-32-544", full};
    // An access list holds the owner, a flag for having no list, and the entries; an entry's first
    // field decides allow or deny, and the "denied to everyone first" row shows that a deny placed
    // ahead of the users' read lets the file still be applied.
    const struct {
        const char* what;
        AccessList list;
        bool dataSecured;
        std::string why;  // empty: applied
    } cases[] = {
        {"the administrators' alone", {"S-1-5-32-544", false, {system, admins}}, true, ""},
        {"the system's alone", {"S-1-5-18", false, {system, admins}}, true, ""},
        {"a student's", {student, false, {system, admins}}, true, "owned by " + student},
        {"TrustedInstaller's", {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", false, {system, admins}},
         true, "owned by S-1-5-80-"},
        {"readable by the users", {"S-1-5-32-544", false, {system, admins, {true, "S-1-5-32-545", readExecute, true}}},
         true, "Users (S-1-5-32-545) may read it"},
        {"readable, but denied to everyone first",
         {"S-1-5-32-544", false, {{false, "S-1-1-0", 0x1}, system, admins, {true, "S-1-5-32-545", readExecute}}}, true,
         ""},
        {"changeable by a student", {"S-1-5-32-544", false, {system, admins, {true, student, modify}}}, true,
         student + " may change it"},
        {"without a list", {"S-1-5-32-544", true, {}}, true, "no access list"},
        {"in a data folder that couldn't be secured", {"S-1-5-32-544", false, {system, admins}}, false,
         "the data folder is not secured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        const std::string path = UnattendedConfigPath();  // in this case's world
        W().currentTokenIsAdmin = true;
        StageAgent();
        // Folder securing is turned off for this run so the row's own Data flag is what start-up
        // sees.
        secureFirst = false;
        hooks.Folders.Data = c.dataSecured;
        WriteFile(path, "[Params]\nserverip=10.9.8.7\n");
        // Access lists are keyed by lowercased path.
        W().accessLists[AsciiLower(path)] = c.list;
        const auto scriptBefore = W().services["tallistoclient"].script.size();
        // Collects severe log lines for this row only.
        qztest::MemoryHandler severe(logSevere);

        EXPECT_EQ(Run({"/register_cp"}), TStartupOutcome::End);
        EXPECT_TRUE(platform::reg::KeyExists(kAppletClass));
        EXPECT_EQ(PathExists(TSettings::SettingsFilePath()), c.why.empty());
        EXPECT_EQ(PathExists(path), !c.why.empty());
        if (c.why.empty()) {
            // The streamed front() is evaluated only on failure, when the list is not empty.
            EXPECT_TRUE(severe.Lines().empty()) << severe.Lines().front();
            continue;
        }
        // Not even the agent was stopped for it.
        EXPECT_EQ(W().services["tallistoclient"].script.size(), scriptBefore);
        ASSERT_EQ(severe.Lines().size(), 1u);
        // rfind from position zero is a starts-with check on the refusal line.
        EXPECT_EQ(severe.Lines()[0].rfind("Not applying " + path + " - ", 0), 0u) << severe.Lines()[0];
        EXPECT_NE(severe.Lines()[0].find(c.why), std::string::npos) << severe.Lines()[0];
    }
}

// A start without switches is how some deployment tools run the manager: the
// administrators' file is applied at once, as the unattended mode does, with
// no window and no question that nobody would answer.
TEST_F(ManagerStartup, AStartWithoutSwitchesAppliesTheAdministratorsFileUnasked) {
    // With no switches, an administrator's run applies the file, shows no box and ends.
    W().currentTokenIsAdmin = true;
    StageAgent();
    WriteFile(UnattendedConfigPath(), "[Params]\nserverip=10.9.8.7\n");
    EXPECT_EQ(Run({}), TStartupOutcome::End);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(PathExists(TSettings::SettingsFilePath()));
    EXPECT_FALSE(PathExists(UnattendedConfigPath()));
}

// The manager's log folder comes through the agent's own securing, never with
// the list the common data folder would pass down; for anyone but an
// administrator nothing is made.
TEST_F(ManagerStartup, TheLogFolderIsMadeThroughTheAgentsSecuring) {
    const std::string student = "S-1-5-21-1111-2222-3333-1001";
    for (const bool admin : {true, false}) {
        SCOPED_TRACE(admin ? "administrator" : "user");
        Fresh();
        // The data folder path ends in a backslash; removing the folder without it lets the test
        // see whether OpenManagerLog makes it.
        std::string data = GetAgentDataFolder(), folder = data.substr(0, data.size() - 1);
        fs::remove_all(ToFsPath(folder));
        W().currentTokenIsAdmin = admin;
        TSecuredFolders folders;
        // OpenManagerLog reports through folders.Data whether the data folder was secured.
        const auto handler = OpenManagerLog(folders);
        EXPECT_EQ(handler != nullptr, admin);
        EXPECT_EQ(folders.Data, admin);
        EXPECT_EQ(PathExists(data + "Logs\\QZManager.log"), admin);
        if (!admin) {
            EXPECT_FALSE(PathExists(folder));
            EXPECT_TRUE(W().securedFolders.empty());
            continue;
        }
        // The log folder is secured with no access left for others.
        EXPECT_EQ(W().securedFolders[AsciiLower(data + "Logs")], platform::files::Others::None);

        // A log folder a student made first moves aside, and the log says so.
        Fresh();
        data = GetAgentDataFolder();
        folder = data.substr(0, data.size() - 1);
        W().currentTokenIsAdmin = true;
        fs::create_directories(ToFsPath(data + "Logs"));
        // The fake world reports the student as the owner of the existing log folder.
        W().owners[AsciiLower(data + "Logs")] = student;
        const auto again = OpenManagerLog(folders);
        ASSERT_NE(again, nullptr);
        // A line is written so the log file has content before it is read back.
        again->Notify("flushed");
        EXPECT_TRUE(PathExists(folder + ".Logs.untrusted"));
        // The log is read with sharing, up to 1 MiB, while the handler still holds it open.
        const auto text = platform::files::ReadShared(data + "Logs\\QZManager.log", 1 << 20);
        EXPECT_NE(std::string(text.begin(), text.end()).find("Moved " + data + "Logs aside to " + folder + ".Logs.untrusted"),
                  std::string::npos)
            << std::string(text.begin(), text.end());
    }
}
