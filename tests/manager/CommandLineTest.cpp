// The manager's command-line modes: a staged configuration applied once and
// only when the administrators alone hold it, and the connection test's
// verdict as an exit code.
#include "manager/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Settings.h"
#include "common/Text.h"
#include "manager/Deploy.h"
#include "platform/SystemInfo.h"
#include "tests/manager/ManagerGuard.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using platform::files::AccessEntry;
using platform::files::AccessList;
using qztest::GuardAnswer;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kFull = 0x1F01FF, kReadExecute = 0x1200A9, kModify = 0x1301BF;
const AccessEntry kSystem{true, "S-1-5-18", kFull}, kAdmins{true, "S-1-5-32-544", kFull};
const std::string kStudent = "S-1-5-21-1111-2222-3333-1001";

using qztest::PathExists;

class ManagerCommandLine : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        W().virtualSleep = true;
        W().currentTokenIsAdmin = true;
        folders = SecureAgentFolders();
        // In the fresh folder each test's world has, beside the data folder.
        stageDir = platform::sys::CommonAppDataDir() + "\\etc\\tallisto-client\\";
        staged = stageDir + "config.ini";
        auto& svc = W().services["tallistoclient"];
        svc.config.name = "TallistoClient";
        svc.state = {platform::scm::StateRunning, 0, 0, 0};
        svc.script = {{platform::scm::StateStopped, 0, 0, 0}, {platform::scm::StateRunning, 0, 0, 0}};
    }
    // A file staged by the deployment tool, in a folder of its own, with these lists.
    void Stage(const std::string& text, const AccessList& fileList, const AccessList& folderList) {
        fs::create_directories(ToFsPath(stageDir));
        std::ofstream(ToFsPath(staged), std::ios::binary) << text;
        W().accessLists[AsciiLower(staged)] = fileList;
        W().accessLists[AsciiLower(stageDir.substr(0, stageDir.size() - 1))] = folderList;
        W().accessLists[AsciiLower(stageDir)] = folderList;
    }
    int Run(const std::vector<std::string>& args) {
        out.str("");
        err.str("");
        TCommunicationModule comm(guard);
        return RunManagerCommandLine(args, comm, folders, out, err);
    }
    std::string SavedUrl() {
        TSettings s;
        return s.LoadFromFile(TSettings::SettingsFilePath()) ? s.ServerUrl() : std::string("(none)");
    }

    TSecuredFolders folders;
    std::shared_ptr<qztest::ManagerGuard> guard = std::make_shared<qztest::ManagerGuard>();
    std::ostringstream out, err;
    std::string stageDir, staged;
    const AccessList adminsOnly{"S-1-5-32-544", false, {kSystem, kAdmins}};
};

}  // namespace

// Applied once: the settings saved, the agent stopped and started, the file
// renamed so the package's next run leaves it be, no copy left behind.
TEST_F(ManagerCommandLine, AStagedConfigurationIsAppliedOnce) {
    Stage("[Params]\nserverip=10.9.8.7\nserverpassword=harbour\n", adminsOnly, adminsOnly);
    EXPECT_EQ(Run({"--apply", staged}), 0) << err.str();
    EXPECT_EQ(SavedUrl(), "10.9.8.7");
    EXPECT_FALSE(PathExists(staged));
    EXPECT_TRUE(PathExists(staged + ".applied"));
    EXPECT_FALSE(PathExists(UnattendedConfigPath()));
    EXPECT_TRUE(W().services["tallistoclient"].script.empty());  // stopped, then started
    EXPECT_EQ(W().services["tallistoclient"].state.currentState, platform::scm::StateRunning);
    // Gone from where it was staged: a second run has nothing to apply.
    EXPECT_EQ(Run({"--apply", staged}), 1);
    EXPECT_EQ(SavedUrl(), "10.9.8.7");
}

// Whoever could change the file, or swap it in its folder, would choose the
// station's server; whoever could read it has the server's password.
TEST_F(ManagerCommandLine, AFileOthersHoldIsRefusedAndLeftAlone) {
    const struct {
        const char* what;
        AccessList file, folder;
        std::string why;
    } cases[] = {
        {"a student's file", {kStudent, false, {kSystem, kAdmins}}, adminsOnly, "owned by " + kStudent},
        {"readable by the users", {"S-1-5-32-544", false, {kSystem, kAdmins, {true, "S-1-5-32-545", kReadExecute}}},
         adminsOnly, "may read it"},
        {"in a folder a student may change", adminsOnly,
         {"S-1-5-32-544", false, {kSystem, kAdmins, {true, kStudent, kModify}}}, "its folder: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stage("[Params]\nserverip=10.6.6.6\n", c.file, c.folder);
        EXPECT_EQ(Run({"--apply", staged}), 1);
        EXPECT_NE(err.str().find("Not applying " + staged + " - "), std::string::npos) << err.str();
        EXPECT_NE(err.str().find(c.why), std::string::npos) << err.str();
        EXPECT_TRUE(PathExists(staged));
        EXPECT_FALSE(PathExists(UnattendedConfigPath()));
        EXPECT_EQ(SavedUrl(), "(none)");
        EXPECT_EQ(W().services["tallistoclient"].script.size(), 2u);  // the agent never stopped
    }
}

// A file that can't be applied stays where it was staged, for the next try,
// and no copy is left in the data folder to be applied behind its back.
TEST_F(ManagerCommandLine, AFileThatCantBeAppliedStaysStaged) {
    Stage("[Params]\nserverip=10.9.8.7\nlistenerport=80x\n", adminsOnly, adminsOnly);
    EXPECT_EQ(Run({"--apply", staged}), 1);
    EXPECT_NE(err.str().find("Not applied: " + staged), std::string::npos) << err.str();
    EXPECT_TRUE(PathExists(staged));
    EXPECT_FALSE(PathExists(staged + ".applied"));
    EXPECT_FALSE(PathExists(UnattendedConfigPath()));
    EXPECT_EQ(SavedUrl(), "(none)");
    EXPECT_EQ(Run({"--apply", stageDir + "missing.ini"}), 1);
}

TEST_F(ManagerCommandLine, TheConnectionTestsVerdictIsTheExitCode) {
    TSettings s;
    s.SetServerUrl("guard.example");
    s.SetPasswordHash(qztest::kGuardHash);
    ASSERT_TRUE(s.SaveSettings());
    guard->Test({GuardAnswer::Doc(qztest::KnownStationReply("Lab 1", "WS-01", "10.0.0.7"))});
    EXPECT_EQ(Run({"--test"}), 0);
    EXPECT_NE(out.str().find("Room : Lab 1\nStation Name : WS-01\n"), std::string::npos) << out.str();
    guard->Test({GuardAnswer::Byte(qztest::kDecryptFailed)});
    EXPECT_EQ(Run({"--test"}), 1);
    EXPECT_EQ(err.str(), "Invalid server connection password\n");
    guard->Test({GuardAnswer::NoReply()});
    EXPECT_EQ(Run({"--test"}), 1);
}

TEST_F(ManagerCommandLine, SwitchesAndRights) {
    EXPECT_EQ(Run({"--apply"}), 2);
    EXPECT_EQ(Run({"--frobnicate"}), 2);
    EXPECT_NE(err.str().find("usage: qz-manager"), std::string::npos);
    EXPECT_EQ(Run({}), 0);  // nothing left to apply: the usage
    EXPECT_NE(out.str().find("usage: qz-manager"), std::string::npos);
    W().currentTokenIsAdmin = false;
    Stage("[Params]\nserverip=10.9.8.7\n", adminsOnly, adminsOnly);
    EXPECT_EQ(Run({"--apply", staged}), 2);
    EXPECT_TRUE(PathExists(staged));
}
