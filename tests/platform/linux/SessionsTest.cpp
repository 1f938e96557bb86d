// Sessions from logind's files, staged under the tests' root folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/Errors.h"
#include "platform/Sessions.h"
#include "platform/SystemInfo.h"
#include "platform/linux/Host.h"
#include "platform/linux/ProcFs.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Fixture: stages logind-style session files under the test root. They are three sessions (a local
// active one, a remote one and a greeter) plus a .ref file, and TearDown removes the folder so
// each test starts clean.
class LinuxSessions : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = host::Under("/run/systemd/sessions");
        fs::create_directories(folder_);
        // Session 3: local (REMOTE=0), ACTIVE=1, with a seat and a leader pid; the comment line at
        // the top must be ignored by the parser.
        Write("3", "# This is private data. Do not parse.\nUID=1000\nUSER=anna\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\n"
                   "REMOTE=0\nTYPE=wayland\nCLASS=user\nSEAT=seat0\nLEADER=4242\n");
        Write("7", "UID=1001\nUSER=bert\nACTIVE=0\nSTATE=online\nREMOTE=1\nREMOTE_HOST=10.0.0.9\nTYPE=tty\nCLASS=user\n");
        // Greeter session c1: its id is not numeric, so it gets an id from GreeterSessionBase.
        Write("c1", "UID=115\nUSER=gdm\nACTIVE=0\nSTATE=online\nREMOTE=0\nCLASS=greeter\nSEAT=seat0\n");
        // Must not appear as a session; the four expected entries are session 0 plus the three
        // session files.
        Write("3.ref", "");  // logind's own bookkeeping beside the sessions
    }
    void TearDown() override { fs::remove_all(folder_); }
    void Write(const std::string& name, const std::string& text) { std::ofstream(folder_ + "/" + name) << text; }
    std::string folder_;
};

TEST_F(LinuxSessions, LogindsSessionsAsTheSeamListsThem) {
    const auto sessions = wts::EnumerateSessions();
    ASSERT_TRUE(sessions);
    // c1 maps to GreeterSessionBase + 1.
    const uint32_t greeter = procfs::GreeterSessionBase + 1;
    ASSERT_EQ(sessions->size(), 4u);
    const std::tuple<uint32_t, const char*, uint32_t> expected[] = {
        {0, "Services", 4}, {3, "Console", wts::StateActive}, {7, "Remote", 4}, {greeter, "Console", 4}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*sessions)[i].id, std::get<0>(expected[i])) << i;
        EXPECT_EQ((*sessions)[i].stationName, std::get<1>(expected[i])) << i;
        EXPECT_EQ((*sessions)[i].state, std::get<2>(expected[i])) << i;
    }
    EXPECT_EQ(wts::QuerySessionString(3, wts::WTSUserName), std::optional<std::string>("anna"));
    // The domain of a session user is the machine's own net name.
    EXPECT_EQ(wts::QuerySessionString(3, wts::WTSDomainName), std::optional<std::string>(sys::ComputerNetName()));
    EXPECT_EQ(wts::QuerySessionString(7, wts::WTSClientName), std::optional<std::string>("10.0.0.9"));
    // Session 0 has no user, so the query returns an empty string, while an unknown id (99)
    // returns nothing.
    EXPECT_EQ(wts::QuerySessionString(0, wts::WTSUserName), std::optional<std::string>(""));
    EXPECT_FALSE(wts::QuerySessionString(99, wts::WTSUserName));
    // Protocol 0 for a local session, and ProtocolRdp for the remote one.
    EXPECT_EQ(wts::QueryClientProtocolType(3), std::optional<uint16_t>(0));
    EXPECT_EQ(wts::QueryClientProtocolType(7), std::optional<uint16_t>(wts::ProtocolRdp));
    EXPECT_EQ(wts::QueryWinStationName(greeter), std::optional<std::string>("Console"));

    const auto token = wts::QueryUserToken(3);
    // UID 1000 becomes the SID S-1-22-1-1000.
    EXPECT_EQ(sec::TokenUserSid(token), "S-1-22-1-1000");
    sec::CloseToken(token);
    // Neither the Services session nor an unknown one has a user, so both throw ErrorNoToken.
    for (const uint32_t none : {0u, 99u}) {
        try {
            wts::QueryUserToken(none);
            ADD_FAILURE() << none;
        } catch (const SystemError& e) {
            EXPECT_EQ(e.code(), ErrorNoToken);
        }
    }
    // The desktop's backend logs sessions off and shows messages; here both are refused.
    EXPECT_FALSE(wts::LogoffSession(3));
    EXPECT_FALSE(wts::SendSessionMessage(3, "t", "x", wts::MessageStyleExclamationOk));
}

TEST(LinuxSessionProcesses, TheCallerIsListedByItsProgramsName) {
    const auto processes = wts::EnumerateProcesses();
    ASSERT_TRUE(processes);
    const std::string path = sys::ModulePath();
    bool found = false;
    for (const auto& p : *processes)
        if (p.pid == sys::CurrentProcessId()) {
            found = true;
            // Only the part after the last '/' of the module path is compared, so the name is the
            // program's file name.
            EXPECT_EQ(p.name, path.substr(path.find_last_of('/') + 1));
        }
    EXPECT_TRUE(found);
}

TEST_F(LinuxSessions, WithoutLogindOnlyTheServicesSessionIsThere) {
    // Without the sessions folder the list still succeeds, holding just session 0.
    fs::remove_all(folder_);
    const auto sessions = wts::EnumerateSessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), 1u);
    EXPECT_EQ((*sessions)[0].id, 0u);
}

}  // namespace
