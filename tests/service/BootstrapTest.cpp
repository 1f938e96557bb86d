#include <filesystem>
#include <fstream>

#include "common/Utils.h"
#include "platform/AsciiCase.h"
#include "platform/EventLog.h"
#include "platform/Security.h"
#include "common/ChildJob.h"
#include "platform/Library.h"
#include "service/QZServiceBootstrap.h"
#include "service/ServiceBootstrapProxy.h"
#include "common/VersionSwitch.h"
#include "platform/NamedEvents.h"
#include "commands/FirewallUtils.h"
#include "platform/SystemInfo.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::PlatformTest;

namespace fs = std::filesystem;

using RestartHandlerTest = PlatformTest;

TEST_F(RestartHandlerTest, StartsTheRestartProgramPerMessage) {
    const fs::path dir = ToFsPath(W().commonAppData) / "bin";
    fs::create_directories(dir);
    W().modulePath = (dir / "QZService.exe").string();
    TRestartLoggerHandler restart(logThrowing);
    restart.SetActive(true);
    TLogger::Throwing("Number of socket error is exceeded. It is time to restart.");
    EXPECT_TRUE(W().startedProcesses.empty());  // no restart.exe yet

    std::ofstream((dir / "restart.exe").string()) << "MZ";
    TLogger::Throwing("Error in a ping thread boom");
    TLogger::Throwing("Error in License Manager boom");
    TLogger::Warning("not a restart");
    ASSERT_EQ(W().startedProcesses.size(), 2u);
    EXPECT_EQ(W().startedProcesses[0], "\"" + (dir / "restart.exe").string() + "\" TallistoClient");
}

namespace {
class StartUpTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        TProxyGuardService::ResetForTests();
    }
    void TearDown() override {
        TProxyGuardService::ResetForTests();
        PlatformTest::TearDown();
    }
    TService service{"TallistoClient"};
};
}  // namespace

TEST_F(StartUpTest, AFailingStartStopsTheServiceWithItsReasonInsteadOfEndingTheProcess) {
    TProxyGuardService::StartMainService(&service, [] { throw std::runtime_error("no thread for the heartbeat"); });
    EXPECT_EQ(service.FErrCode, TProxyGuardService::StartFailedCode);
    TThreadMessage msg;
    ASSERT_TRUE(service.Messages().Get(msg, false));
    EXPECT_EQ(msg.message, CM_SERVICE_CONTROL);
    EXPECT_EQ(msg.wParam, platform::scm::ControlCodeStop);
    EXPECT_TRUE(log->Has("Error while starting the service - no thread for the heartbeat"));
    ASSERT_FALSE(W().events.empty());
    EXPECT_EQ(W().events.back().text, "Service failed on start: no thread for the heartbeat");
}

TEST_F(StartUpTest, AStopThatCameFirstWins) {
    bool ran = false;
    bool stopped = true;
    TProxyGuardService::ServiceStop(service, stopped);  // nothing built yet: nothing to stop
    TProxyGuardService::StartMainService(&service, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(service.FErrCode, 0u);
}

// The firewall's rule is made by a child of the agent's program (its COM
// stays out of the agent), which the program's own arguments lead to its job.
TEST_F(StartUpTest, TheFirewallRuleIsMadeInAChildOfTheProgram) {
    W().modulePath = "C:\\Agent\\QZService.exe";
    qztest::StageAgentChild(W().modulePath);
    TLogger::SetMainLevel(logFinest);
    TProxyGuardService::OpenFirewall();
    EXPECT_EQ(W().childRuns, std::vector<std::string>{"C:\\Agent\\QZService.exe /qz-child firewall 6"});
    ASSERT_EQ(W().firewallRules.size(), 1u);
    EXPECT_EQ(W().firewallRules[0].applicationName, "C:\\Agent\\QZService.exe");
    EXPECT_EQ(W().firewallRules[0].localPorts, "8087");  // the settings' listener port
    EXPECT_EQ(W().firewallRules[0].remoteAddresses, "");
    EXPECT_TRUE(log->Has("Trying to open the firewall"));

    // The administrator's scope is the registry value's.
    TUtils::WriteRegistryKey(TFirewallUtils::ScopeValue, "10.0.0.0/8");
    TProxyGuardService::OpenFirewall();
    ASSERT_EQ(W().firewallRules.size(), 1u);
    EXPECT_EQ(W().firewallRules[0].remoteAddresses, "10.0.0.0/8");
    // A scope that isn't a list of addresses opens nothing rather than everything.
    TUtils::WriteRegistryKey(TFirewallUtils::ScopeValue, "10.0.0.0/8 any");
    W().firewallRules.clear();
    TProxyGuardService::OpenFirewall();
    EXPECT_TRUE(W().firewallRules.empty());

    // A failure in the child is logged there and reaches the agent's log.
    W().firewallAddFails = true;
    TProxyGuardService::OpenFirewall();
    bool logged = false;
    for (const auto& line : log->Lines()) logged |= line.rfind("Open Vista firewall error ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(StartUpTest, OnlyTheChildSwitchRunsAJob) {
    EXPECT_EQ(TProxyGuardService::RunChildJob({}), std::nullopt);
    EXPECT_EQ(TProxyGuardService::RunChildJob({"/install"}), std::nullopt);
    EXPECT_EQ(TProxyGuardService::RunChildJob({"/qz-child", "wmi-facts"}), std::nullopt);
    EXPECT_EQ(TProxyGuardService::RunChildJob({"/qz-child", "no-such-job", "3"}), std::optional<int>(2));
    EXPECT_TRUE(W().standardOutput.empty());
    EXPECT_EQ(TProxyGuardService::RunChildJob({"/qz-child", "firewall", "3"}), std::optional<int>(0));
    EXPECT_EQ(W().standardOutput, "R0 1\n1");
}

// Users who can change the agent's programs can run code as the system: the
// log and the event log say so at start, and the agent goes on.
TEST_F(StartUpTest, AnInstallFolderUsersCanChangeIsReportedInTheLogAndTheEventLog) {
    const std::string folder = W().commonAppData + "\\Tallisto";
    fs::create_directories(ToFsPath(folder));
    std::ofstream(ToFsPath(folder + "\\QZService.exe")) << "MZ";
    W().modulePath = folder + "\\QZService.exe";
    TProxyGuardService::ReportInstallFolder(service);
    EXPECT_TRUE(W().events.empty());

    W().accessLists[platform::AsciiLower(folder)] = {platform::sec::AdministratorsSid, false,
                                           {{true, platform::sec::UsersSid, 0x1301BF, true, false}}};
    TProxyGuardService::ReportInstallFolder(service);
    const std::string line = "The install folder can be changed by users: " + folder +
                             " - Users (S-1-5-32-545) may change it (rights 0x10006, inherited)";
    EXPECT_TRUE(log->Has(line));
    ASSERT_EQ(W().events.size(), 1u);
    EXPECT_EQ(W().events[0].text, line);
    EXPECT_EQ(W().events[0].type, platform::eventlog::TypeWarning);
    EXPECT_EQ(service.FErrCode, 0u);
}

// The agent's program restricts where libraries are found before anything
// it runs can load one: here a child job that calls into a library.
TEST_F(StartUpTest, TheProgramRestrictsTheLibrarySearchBeforeAnythingLoads) {
    TChildJobs::Register("library-probe", [] {
        platform::lib::CallBoolEntry("C:\\Agent\\Authorize.dll", "Probe");
        return std::string("1");
    });
    std::string program = "QZService.exe", child = "/qz-child", job = "library-probe", level = "3";
    char* argv[] = {program.data(), child.data(), job.data(), level.data()};
    EXPECT_EQ(RunServiceProgram(4, argv), 0);
    EXPECT_EQ(W().libraryEvents, (std::vector<std::string>{"restrict search", "call C:\\Agent\\Authorize.dll|Probe"}));
}

// The first step of a start: a switch cut short is undone; a trial nobody
// watches gets a watcher of its own (restart.exe /watch, on the same bound,
// with the self-update's start marker); a trial a watcher runs is left to it.
TEST_F(StartUpTest, TheStartFinishesOrUndoesASelfUpdateBeforeAnythingElse) {
    // In this process's own world: tests run side by side.
    const std::string folder = platform::sys::CommonAppDataDir() + "\\Program Files\\Tallisto";
    const struct {
        const char* what;
        bool finished;  // the switch ran whole (a trial), or was cut short after its first move
        bool watcher;
        std::string content;  // of the running program afterwards
        std::string trialFolder;
        std::vector<std::string> started;
        std::string line;
    } cases[] = {
        {"cut short", false, false, "old", "", {}, "An update cut short was undone: version 1.0.0.1 runs"},
        {"trial, unwatched", true, false, "new", folder,
         {"\"" + folder + "\\restart.exe\" /watch \"" + folder + "\" 45 \"" + GetAgentDataFolder() +
          "Update\\setup.start\""},
         "An update on trial had no watcher: started \"" + folder + "\\restart.exe\" /watch \"" + folder + "\" 45 \"" +
             GetAgentDataFolder() + "Update\\setup.start\""},
        {"trial, watched", true, true, "new", folder, {}, "An update is under way; its watcher decides"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(ToFsPath(folder), ec);
        W().startedProcesses.clear();
        fs::create_directories(ToFsPath(folder + "\\Versions\\next"));
        for (const char* n : {"QZService.exe", "restart.exe"}) {
            std::ofstream(ToFsPath(folder + "\\" + n)) << "old";
            std::ofstream(ToFsPath(folder + "\\Versions\\next\\" + n)) << "new";
        }
        fs::create_directories(ToFsPath(GetAgentDataFolder() + "Update"));
        std::ofstream(ToFsPath(GetAgentDataFolder() + "Update\\setup.start")) << "42";
        TUtils::WriteIntegerRegistryKey(TrialSecondsValue, 45);
        int step = 0;
        try {
            TVersionSwitch(folder, [&](const std::string&) {
                if (!c.finished && step++ == 3) throw std::runtime_error("cut");
            }).Switch("1.0.0.1", "1.0.0.2", true);
        } catch (const std::runtime_error&) {
        }
        W().modulePath = folder + "\\QZService.exe";
        platform::sys::EventHandle watcher = c.watcher ? platform::sys::CreateNamedEvent(UpdateWatcherEvent, true, false) : 0;
        TProxyGuardService::RecoverUpdate();
        if (watcher) platform::sys::CloseNamedEvent(watcher);
        std::ifstream in(ToFsPath(folder + "\\QZService.exe"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
        EXPECT_EQ(TProxyGuardService::TrialFolder(), c.trialFolder);
        EXPECT_EQ(W().startedProcesses, c.started);
        EXPECT_EQ(TProxyGuardService::RecoveryReport(), std::vector<std::string>{c.line});
    }
}
