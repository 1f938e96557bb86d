#include "messaging/Messenger.h"

#include "platform/AsciiCase.h"
#include "sessions/UserSessions.h"
#include "tests/support/TestSupport.h"

using namespace qz;

namespace {

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool IsHex(const std::string& s, size_t length) {
    return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MessageCache, EachMessageHasAnUnguessableIdAndKeyOfItsOwnAndIsFetchedOnce) {
    TMessageCache cache;
    const TMessageTicket one = cache.AddMessage("T", "one");
    const TMessageTicket two = cache.AddMessage("T", "two & <three>");
    EXPECT_TRUE(IsHex(one.Id, 32)) << one.Id;
    EXPECT_EQ(one.Key.size(), 16u);
    EXPECT_NE(one.Id, two.Id);
    EXPECT_NE(one.Key, two.Key);
    // Nothing answers to a guess: numbers as the cache once gave them, or the
    // id in another case.
    for (const std::string& guess : {std::string("1"), std::string("0"), std::string("100"),
                                     Upper(one.Id), one.Id.substr(1), one.Id + "0", std::string()})
        EXPECT_FALSE(cache.GetMessageById(guess)) << guess;
    const auto fetched = cache.GetMessageById(one.Id);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->Document, "<response><title>T</title><message>one</message></response>");
    EXPECT_EQ(fetched->Key, one.Key);
    EXPECT_FALSE(cache.GetMessageById(one.Id));  // once only
    const auto second = cache.GetMessageById(two.Id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Document, "<response><title>T</title><message>two &amp; &lt;three&gt;</message></response>");
    EXPECT_EQ(second->Key, two.Key);
    EXPECT_EQ(cache.Count(), 0u);

    // Unfetched messages can't pile up without end; the newest stay.
    TMessageCache bounded;
    const TMessageTicket first = bounded.AddMessage("T", "m");
    TMessageTicket last;
    for (size_t i = 0; i < TMessageCache::MaxMessages + 4; ++i) last = bounded.AddMessage("T", "m");
    EXPECT_EQ(bounded.Count(), TMessageCache::MaxMessages);
    EXPECT_FALSE(bounded.GetMessageById(first.Id));
    EXPECT_TRUE(bounded.GetMessageById(last.Id));
}

class MessengerTest : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ctx.Cache = &cache;
        ctx.ListenerPort = [] { return 8087; };
        ctx.ProgramFolder = "C:\\Program Files\\Tallisto\\";
        ctx.Run = [](std::function<void()> work) { work(); };
    }
    // A session with its logon process; with a user logged on when one is named.
    void StageSession(uint32_t id, const std::string& client, const std::string& user = "",
                      uint32_t state = platform::wts::StateActive) {
        platform::fake::FakeSession s;
        s.entry.id = id;
        s.entry.state = state;
        if (!client.empty()) s.client = client;
        s.hasToken = !user.empty();  // the system gives no token where nobody is logged on
        if (!user.empty()) {
            s.user = user;
            s.domain = "LAB";
            W().accountSids["lab\\" + platform::AsciiLower(user)] = "S-1-5-21-7-" + std::to_string(id);
        }
        W().sessions.push_back(s);
        qztest::StageProcess(500 + id, "C:\\Windows\\System32\\winlogon.exe", id, 0).tokenSid = "S-1-5-18";
    }
    TMessageCache cache;
    TMessengerContext ctx;
};

TEST_F(MessengerTest, SingleUserStationsUseTheSystemsBoxExceptOnWindows8) {
    StageSession(1, "");
    TMessenger(ctx).ShowMessage("Hello", "Tallisto Client", "", -1);
    ASSERT_EQ(W().sessionMessages.size(), 1u);
    EXPECT_EQ(W().sessionMessages[0].sessionId, 1u);
    EXPECT_EQ(W().sessionMessages[0].text, "Hello");
    EXPECT_EQ(W().sessionMessages[0].style, 48u);
    EXPECT_EQ(cache.Count(), 0u);
    EXPECT_TRUE(log->Has("Show Message in Vista or higher"));

    ctx.Win8Family = true;
    TMessenger(ctx).ShowMessage("Hi", "T", "", -1);
    ASSERT_EQ(W().startedAsUser.size(), 1u);
    EXPECT_EQ(W().startedAsUser[0].app, "C:\\Program Files\\Tallisto\\QZMessenger.exe");
    EXPECT_EQ(cache.Count(), 1u);

    W().sessions.clear();
    TMessenger(ctx).ShowMessage("Nobody", "T", "", -1);
    EXPECT_TRUE(log->Has("No interactive user, can not show message"));
    EXPECT_EQ(cache.Count(), 1u);  // only the one before
}

// The message program gets its message's id and key on its command line, and
// runs as the session's user when one is logged on: nobody else's process can
// read them there. Without a user it starts as before, from the logon process.
TEST_F(MessengerTest, TheProgramGetsTheIdAndKeyAndRunsAsTheSessionsUser) {
    ctx.Win8Family = true;
    struct Case {
        const char* name;
        std::string user;
        uint32_t logonPid;  // whose token was copied; 0: the user's own
        std::string tokenSid;
        bool uiAccess;
    };
    const Case cases[] = {
        {"a user is logged on", "ann", 0, "S-1-5-21-7-1", false},
        {"nobody is logged on", "", 501, "S-1-5-18", true},
    };
    for (const Case& c : cases) {
        W().sessions.clear();
        W().processes.clear();
        W().startedAsUser.clear();
        StageSession(1, "", c.user);
        TMessenger(ctx).ShowMessage("Hi", "T", "", -1);
        ASSERT_EQ(W().startedAsUser.size(), 1u) << c.name;
        const auto& started = W().startedAsUser[0];
        EXPECT_EQ(started.logonPid, c.logonPid) << c.name;
        EXPECT_EQ(started.tokenSid, c.tokenSid) << c.name;
        EXPECT_EQ(started.uiAccess, c.uiAccess) << c.name;
        EXPECT_EQ(started.desktop, "winsta0\\default") << c.name;
        // " <port> <id> <key>": the id and the key in hex.
        const std::string& line = started.commandLine;
        ASSERT_EQ(line.size(), std::string(" 8087 ").size() + 32 + 1 + 32) << line;
        EXPECT_EQ(line.substr(0, 6), " 8087 ") << line;
        const std::string id = line.substr(6, 32), key = line.substr(39);
        EXPECT_TRUE(IsHex(id, 32)) << line;
        EXPECT_TRUE(IsHex(key, 32)) << line;
        const auto fetched = cache.GetMessageById(id);
        ASSERT_TRUE(fetched) << c.name;
        EXPECT_EQ(HexText(fetched->Key), key) << c.name;
        EXPECT_EQ(fetched->Document, "<response><title>T</title><message>Hi</message></response>");
    }
}

TEST_F(MessengerTest, MultiSessionHostsFindTheSessionByIdOrHostName) {
    StageSession(2, "PC-2");
    StageSession(3, "");
    StageSession(4, "PC-4");
    TUserSessionsList sessions(TStationType::stTerminalServer, [] { return TProcessTemplateList{}; });
    for (uint32_t id : {2u, 3u, 4u}) sessions.AddUserSession(id, "LAB\\u" + std::to_string(id));
    ctx.SupportMultipleSessions = true;
    ctx.Sessions = &sessions;
    TMessenger messenger(ctx);
    struct Case {
        std::string host;
        int32_t id;
        const char* logonPid;  // where the message program started; null: nowhere
    };
    const Case cases[] = {
        {"", 4, "504"},        // by id
        {"pc-2", 0, "502"},    // by host name, without letter case
        {"", 0, "503"},        // id 0, no host: the session without a host name
        {"PC-9", -1, nullptr},  // no such host
        {"PC-2", 7, nullptr},  // an id wins over the host name
    };
    for (const Case& c : cases) {
        W().startedAsUser.clear();
        messenger.ShowMessage("M", "T", c.host, c.id);
        if (c.logonPid) {
            ASSERT_EQ(W().startedAsUser.size(), 1u) << c.host << c.id;
            EXPECT_EQ(std::to_string(W().startedAsUser[0].logonPid), c.logonPid) << c.host << c.id;
        } else {
            EXPECT_TRUE(W().startedAsUser.empty()) << c.host << c.id;
        }
    }
    EXPECT_TRUE(log->Has("Messenger: user session not found for hostname - PC-9"));
    EXPECT_TRUE(W().sessionMessages.empty());
    EXPECT_EQ(cache.Count(), 3u);  // no display program has fetched them
}

}  // namespace
