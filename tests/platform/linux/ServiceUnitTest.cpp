// The agent's unit: written under the test's root, systemctl there a script
// that records what it was asked and answers the state the test gives it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Errors.h"
#include "platform/Processes.h"
#include "platform/Screen.h"
#include "platform/ServiceControl.h"
#include "platform/linux/Host.h"
#include "tests/platform/linux/LinuxTestSupport.h"

using namespace platform;
using linuxtest::CodeOf;
using linuxtest::ReadAll;

namespace {

// Fixture: each test gets the unit folder and a fake systemctl under the test root. The script
// appends its whole argument list as one line to calls_, prints state_'s contents for is-active,
// and exits 0 for any other command. TearDown deletes the unit, so every test starts with none.
class LinuxUnit : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(host::Under("/etc/systemd/system"));
        std::filesystem::create_directories(host::Under("/usr/bin"));
        calls_ = host::Under("/systemctl-calls");
        state_ = host::Under("/systemctl-state");
        // Clears the call log so Calls() shows only this test's invocations; removing a missing
        // file just fails quietly.
        std::remove(calls_.c_str());
        // Written before the script exists so is-active has an answer even if a test never sets a
        // state.
        SetActiveState("inactive");
        const std::string script = host::Under("/usr/bin/systemctl");
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls_ << "'\n"
                              << "if [ \"$1\" = is-active ]; then cat '" << state_ << "'; fi\nexit 0\n";
        // The execute bits let the backend run the script as it would run the real systemctl.
        chmod(script.c_str(), 0755);
    }
    void TearDown() override {
        try {
            // DeleteService throws when no unit exists (the deletion test expects 1060), so a test
            // that never created one, or already deleted it, still tears down.
            scm::DeleteService(kName);
        } catch (const SystemError&) {
        }
    }
    // Ends with a newline, as the real command's output does.
    void SetActiveState(const std::string& state) { std::ofstream(state_) << state << "\n"; }
    std::string Calls() { return ReadAll(calls_); }
    // The unit the backend writes is /etc/systemd/system/<name>.service under the test root.
    std::string Unit() { return ReadAll(host::Under("/etc/systemd/system/" + std::string(kName) + ".service")); }

    static constexpr const char* kName = "qz-unit-test";
    std::string calls_, state_;
};

TEST_F(LinuxUnit, CreatingWritesANotifyUnitReloadsAndEnablesAndTwiceIsRefused) {
    scm::ServiceConfig c;
    c.name = kName;
    // The embedded line end must not become a line of its own in the unit; the check below looks
    // for ExecStartPre at a line start.
    c.displayName = "Agent\nExecStartPre=/bin/evil";  // a line end can't add a setting
    c.binaryPath = "/usr/sbin/qz-agent";
    EXPECT_EQ(scm::CreateService(c), 0u);
    const std::string unit = Unit();
    // Each setting is searched with a newline on both sides, so it must stand as a whole line of
    // its own.
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=/usr/sbin/qz-agent\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWatchdogSec=300\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nNoNewPrivileges=yes\n"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("\nExecStartPre"), std::string::npos) << unit;
    // A default (automatic) start type reloads the manager first and then enables the unit, in
    // that order, each as one call.
    EXPECT_EQ(Calls(), "daemon-reload\nenable qz-unit-test.service\n");
    // With the unit already present, a second create throws 1073 instead of writing over it.
    EXPECT_EQ(CodeOf([&] { scm::CreateService(c); }), 1073u);
    EXPECT_TRUE(scm::CanOpenForQuery(kName));
}

// A unit the service manager wouldn't take leaves nothing behind: a later
// install must not find one "already there".
TEST_F(LinuxUnit, AFailedReloadOrEnableLeavesNoUnit) {
    // Each pass rewrites the script so only the named subcommand exits 1, proving each failure
    // point rolls back on its own.
    for (const char* failing : {"daemon-reload", "enable"}) {
        SCOPED_TRACE(failing);
        const std::string script = host::Under("/usr/bin/systemctl");
        std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls_ << "'\n"
                              << "case \"$1\" in " << failing << ") exit 1;; esac\nexit 0\n";
        chmod(script.c_str(), 0755);
        scm::ServiceConfig c;
        c.name = kName;
        c.binaryPath = "/usr/sbin/qz-agent";
        EXPECT_NE(CodeOf([&] { scm::CreateService(c); }), 0u);
        // The file written before the failing call is removed again, so a retry doesn't find a
        // unit that is "already there".
        EXPECT_FALSE(std::filesystem::exists(host::Under("/etc/systemd/system/" + std::string(kName) + ".service")));
        EXPECT_FALSE(scm::CanOpenForQuery(kName));
    }
}

TEST_F(LinuxUnit, SettingsEditTheUnitAndReadBack) {
    scm::ServiceConfig c;
    c.name = kName;
    c.startType = scm::StartDemand;
    c.binaryPath = "/usr/sbin/qz-agent";
    scm::CreateService(c);
    EXPECT_EQ(Calls(), "daemon-reload\n");  // a demand start isn't enabled
    scm::SetDescription(kName, "Lets the server control the workstation");
    EXPECT_EQ(scm::QueryDescription(kName), "Lets the server control the workstation");
    // A reset period of 86400 s with one restart after 60000 ms; both come back in the units they
    // were given.
    scm::SetFailureActions(kName, 86400, {{scm::ActionRestart, 60000}});
    uint32_t reset = 0;
    const auto actions = scm::QueryFailureActions(kName, &reset);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].delayMs, 60000u);
    EXPECT_EQ(reset, 86400u);
    // Set to false and then true, so the read reflects the write and not a default.
    scm::SetFailureActionsOnNonCrashFailures(kName, false);
    EXPECT_FALSE(scm::QueryFailureActionsOnNonCrashFailures(kName));
    scm::SetFailureActionsOnNonCrashFailures(kName, true);
    EXPECT_TRUE(scm::QueryFailureActionsOnNonCrashFailures(kName));
    EXPECT_EQ(scm::QueryConfig(kName).binaryPath, "/usr/sbin/qz-agent");
    EXPECT_EQ(Unit().find("\n\nStartLimitIntervalSec"), std::string::npos) << Unit();  // within its section
}

// What the install switch writes, as systemd itself reads it (where this machine has it).
TEST_F(LinuxUnit, TheUnitPassesSystemdsOwnCheck) {
    const char* analyze = "/usr/bin/systemd-analyze";
    // Skipped rather than failed where the machine has no systemd-analyze.
    if (access(analyze, X_OK) != 0) GTEST_SKIP() << "no systemd-analyze here";
    scm::ServiceConfig c;
    c.name = kName;
    c.displayName = "Tallisto agent";
    c.binaryPath = "\"/bin/true\"";  // quoted, as the install switch gives its own path
    scm::CreateService(c);
    scm::SetDescription(kName, "Enables the server to control the workstation");
    scm::SetFailureActions(kName, 86400, {{scm::ActionRestart, 60000}});
    scm::SetFailureActionsOnNonCrashFailures(kName, true);
    // The unit's full path under the test root is passed to systemd-analyze verify.
    const auto out = sys::RunForOutput(analyze, "verify " + host::Under("/etc/systemd/system/") + kName + ".service",
                                       60000, 64 * 1024);
    // The exit code means something only if the child exited normally; on failure the tool's
    // output and the unit are printed.
    ASSERT_EQ(out.end, sys::ChildEnd::Exited);
    EXPECT_EQ(out.exitCode, 0u) << out.output << Unit();
}

TEST_F(LinuxUnit, ActiveStatesAreTheServiceManagersStates) {
    // Before any unit exists, QueryState is empty and Start reports false.
    EXPECT_FALSE(scm::QueryState(kName).has_value());  // no unit
    EXPECT_FALSE(scm::Start(kName));
    scm::ServiceConfig c;
    c.name = kName;
    c.binaryPath = "/usr/sbin/qz-agent";
    scm::CreateService(c);
    // Both failed and inactive map to Stopped; each value is written to state_ and read back
    // through the script's is-active answer.
    const std::pair<const char*, uint32_t> cases[] = {{"active", scm::StateRunning},
                                                      {"activating", scm::StateStartPending},
                                                      {"deactivating", scm::StateStopPending},
                                                      {"failed", scm::StateStopped},
                                                      {"inactive", scm::StateStopped}};
    for (const auto& [state, expected] : cases) {
        SetActiveState(state);
        const auto s = scm::QueryState(kName);
        ASSERT_TRUE(s.has_value()) << state;
        EXPECT_EQ(s->currentState, expected) << state;
    }
    EXPECT_TRUE(scm::Start(kName));
    EXPECT_TRUE(scm::ControlStop(kName));
    // Start and stop are issued with --no-block, and the log must show them one after the other.
    EXPECT_NE(Calls().find("start --no-block qz-unit-test.service\nstop --no-block qz-unit-test.service\n"),
              std::string::npos);
}

TEST_F(LinuxUnit, DeletingDisablesRemovesAndReloads) {
    // Deleting a unit that does not exist throws 1060.
    EXPECT_EQ(CodeOf([&] { scm::DeleteService(kName); }), 1060u);
    scm::ServiceConfig c;
    c.name = kName;
    c.binaryPath = "/usr/sbin/qz-agent";
    scm::CreateService(c);
    // Clears the log so only the deletion's calls remain to check.
    std::remove(calls_.c_str());
    scm::DeleteService(kName);
    // The unit is disabled first and the manager reloaded last, after the file is gone.
    EXPECT_EQ(Calls(), "disable qz-unit-test.service\ndaemon-reload\n");
    EXPECT_FALSE(scm::CanOpenForQuery(kName));
}

// Installed by the package, the unit is the package's: found, queried,
// started and stopped as the agent's own, and never written over by an install.
TEST_F(LinuxUnit, APackagesUnitIsTheService) {
    // A unit in /lib/systemd/system, where the backend never writes, yet it is looked up there
    // too.
    const std::string packaged = host::Under("/lib/systemd/system/" + std::string(kName) + ".service");
    std::filesystem::create_directories(host::Under("/lib/systemd/system"));
    std::ofstream(packaged) << "[Unit]\nDescription=Packaged agent\n\n[Service]\nType=notify\n"
                               "ExecStart=/usr/sbin/qz-agent\nRestart=on-failure\n";
    EXPECT_TRUE(scm::CanOpenForQuery(kName));
    SetActiveState("active");
    ASSERT_TRUE(scm::QueryState(kName).has_value());
    EXPECT_EQ(scm::QueryState(kName)->currentState, scm::StateRunning);
    EXPECT_EQ(scm::QueryConfig(kName).binaryPath, "/usr/sbin/qz-agent");
    // The description comes from the packaged file's Description= line.
    EXPECT_EQ(scm::QueryDescription(kName), "Packaged agent");
    EXPECT_TRUE(scm::ControlStop(kName));
    scm::ServiceConfig c;
    c.name = kName;
    c.binaryPath = "/opt/elsewhere/qz-agent";
    // Create refuses with 1073 even though /etc holds no file, and the next line shows it writes
    // none.
    EXPECT_EQ(CodeOf([&] { scm::CreateService(c); }), 1073u);
    EXPECT_FALSE(std::filesystem::exists(host::Under("/etc/systemd/system/" + std::string(kName) + ".service")));
    std::filesystem::remove(packaged);
    // Once the packaged file is gone, the lookup finds nothing, so presence is checked on each
    // call.
    EXPECT_FALSE(scm::CanOpenForQuery(kName));
}

TEST_F(LinuxUnit, NamesThatLeaveTheUnitFolderOrSplitTheCommandAreRefused) {
    // Each name either climbs out of the folder, contains a separator or space that would split
    // the command, or is empty.
    for (const char* name : {"../escape", "a b", "", "x;y", "a/b"}) {
        scm::ServiceConfig c;
        c.name = name;
        EXPECT_EQ(CodeOf([&] { scm::CreateService(c); }), 123u) << name;
        EXPECT_FALSE(scm::CanOpenForQuery(name)) << name;
    }
    // A refused name never reaches systemctl.
    EXPECT_EQ(Calls(), "");
}

// Until the desktop's backend: refused saying so, and never a picture nobody took.
TEST(LinuxDesktopCalls, AreRefusedAsNotSupported) {
    // Capture throws with code 50 instead of returning an image.
    EXPECT_EQ(CodeOf([] { screen::CaptureDesktop(); }), 50u);
    uint32_t error = 0;
    proc::SessionStart start;
    start.appPath = "/bin/true";
    // The start calls report failure through the result and the error argument (50), not by
    // throwing.
    EXPECT_EQ(proc::StartAsProcessUser(proc::ProcessHandle{}, start, error), proc::StartInSessionResult::CantStart);
    EXPECT_EQ(error, 50u);
    error = 0;
    EXPECT_EQ(proc::StartAsToken(sec::TokenHandle{}, start, error), proc::StartInSessionResult::CantStart);
    EXPECT_EQ(error, 50u);
}

}  // namespace
