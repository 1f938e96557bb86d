#include "platform/Sessions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/AsciiCase.h"
#include "platform/Errors.h"
#include "platform/Processes.h"
#include "platform/SystemInfo.h"

using namespace platform;

// What any system shows its own program: Wine has only the caller's console
// session and refuses logoffs and messages, so the contract holds no more
// than that one session can show and what fails everywhere.
class SessionsContract : public ::testing::Test {
protected:
    void SetUp() override {
        uint32_t openError = 0;
        const auto self = proc::QueryProcess(sys::CurrentProcessId(), openError);
        ASSERT_TRUE(self.has_value()) << openError;
        own_ = self->sessionId;
    }
    uint32_t own_ = 0;
    // No system numbers its sessions this high.
    static constexpr uint32_t kNoSession = 0xFFFFFFF0u;
};

TEST_F(SessionsContract, TheCallersSessionIsListedAndActive) {
    const auto sessions = wts::EnumerateSessions();
    ASSERT_TRUE(sessions.has_value());
    // Wine 8's enumeration is a stub that succeeds with no session at all;
    // where sessions are listed, the caller's is among them.
    if (sessions->empty()) GTEST_SKIP() << "the system lists no sessions";
    const auto it = std::find_if(sessions->begin(), sessions->end(),
                                 [this](const wts::SessionEntry& s) { return s.id == own_; });
    ASSERT_NE(it, sessions->end()) << "session " << own_ << " isn't listed";
    EXPECT_EQ(it->state, wts::StateActive);
    EXPECT_FALSE(it->stationName.empty());
    for (const auto& s : *sessions) EXPECT_NE(s.id, kNoSession);
}

TEST_F(SessionsContract, TheCallersSessionNamesItsUser) {
    for (const uint32_t infoClass : {wts::WTSUserName, wts::WTSDomainName}) {
        const auto text = wts::QuerySessionString(own_, infoClass);
        ASSERT_TRUE(text.has_value()) << infoClass;
        EXPECT_FALSE(text->empty()) << infoClass;
        EXPECT_EQ(text->find('\0'), std::string::npos) << infoClass;
    }
    const auto protocol = wts::QueryClientProtocolType(own_);
    ASSERT_TRUE(protocol.has_value());
    EXPECT_TRUE(*protocol == 0 || *protocol == wts::ProtocolRdp) << *protocol;
}

TEST_F(SessionsContract, TheCallersSessionHasAUsersToken) {
    try {
        const sec::TokenHandle token = wts::QueryUserToken(own_);
        ASSERT_NE(token, 0u);
        EXPECT_EQ(sec::TokenUserSid(token).rfind("S-1-5-", 0), 0u) << sec::TokenUserSid(token);
        sec::CloseToken(token);
    } catch (const SystemError& e) {
        // Windows itself gives a session's token only to the system account.
        EXPECT_EQ(e.code(), 1314u) << e.what();
    }
}

TEST_F(SessionsContract, TheProcessListHoldsTheCaller) {
    const auto processes = wts::EnumerateProcesses();
    ASSERT_TRUE(processes.has_value());
    const auto it = std::find_if(processes->begin(), processes->end(), [](const wts::ProcessEntry& p) {
        return p.pid == sys::CurrentProcessId();
    });
    ASSERT_NE(it, processes->end());
    const std::string path = sys::ModulePath();
    EXPECT_EQ(AsciiLower(it->name), AsciiLower(path.substr(path.find_last_of("\\/") + 1))) << it->name;
}

// A session that isn't there can't be logged off or sent a message; both say
// so by answering false, never by raising.
TEST_F(SessionsContract, NothingReachesASessionThatIsntThere) {
    EXPECT_FALSE(wts::LogoffSession(kNoSession));
    EXPECT_FALSE(wts::SendSessionMessage(kNoSession, "QZ test", "nobody reads this", wts::MessageStyleExclamationOk));
}
