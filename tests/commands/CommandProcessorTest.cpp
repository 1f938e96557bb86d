/*
 * Tests that drive TCommandProcessor and TWebServerModule against the fake platform W(). They
 * check whole reply strings, the calls the fakes record, and log lines. CommandTest wires one
 * TApplicationState and one TCommandProcessor to shared settings, locker, user cache and journal,
 * with a fixed clock, so replies that carry client time are predictable. Tests then adjust
 * processor->Context() before running commands. WebServerTest builds modules over that processor
 * and a message cache, covering the encrypted command path, message fetches, the HTTP listener,
 * log rate limits and port handling. The last group decodes base64 payloads from screenshot, log
 * and inventory replies.
 */
#include "commands/CommandProcessor.h"
#include "commands/WebServer.h"

#include "common/Crypto.h"
#include "common/Event.h"
#include "common/Settings.h"
#include "messaging/Messenger.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/Registry.h"
#include "platform/Sockets.h"
#include "protocol/AppState.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/Locker.h"
#include "sessions/UserCache.h"
#include "sessions/UserSessions.h"
#include "tests/support/TestSupport.h"

using namespace qz;

namespace {

class CommandTest : public qztest::PlatformTest {
protected:
    // The base SetUp runs first, before any object below is built on the fake platform.
    void SetUp() override {
        PlatformTest::SetUp();
        // The listener port is set before the application state is built over these settings.
        settings.SetListenerPort(8087);
        TAppStateContext a;
        a.Settings = &settings;
        a.Locker = &locker;
        a.GuardEvents = &journal;
        a.UserCache = &users;
        // The state and the processor read the same fixed instant, so every client_time in a reply
        // is one known string.
        a.Now = [] { return EncodeDateTime({2025, 3, 24, 9, 5, 7, 0}); };
        state = std::make_unique<TApplicationState>(a);
        TCommandContext c;
        c.AppState = state.get();
        c.GuardEvents = &journal;
        c.Settings = &settings;
        c.ResponseReceived = &responseReceived;
        // Level changes are recorded instead of applied, so LoggingLevel can check exactly which
        // levels arrived.
        c.SetLogLevel = [this](int32_t level) { levels.push_back(level); };
        c.Now = [] { return EncodeDateTime({2025, 3, 24, 9, 5, 7, 0}); };
        processor = std::make_unique<TCommandProcessor>(c);
    }
    // Feeds a server response whose version attribute decides the frame of later replies. ASSERT
    // stops the test if the state rejects the document.
    void Version(const std::string& v) {
        ASSERT_TRUE(state->ProcessState("<response version=\"" + v + "\"><control_state/></response>"));
    }
    // The reply without its XML declaration, which every reply has.
    std::string Run(const std::string& body, const std::string& attrs = "") {
        // attrs is spliced into the opening tag; for example, " id=\"42\"" gives <request
        // id="42">.
        const std::string reply = processor->ProcessCommand("<request" + attrs + ">" + body + "</request>");
        const std::string declaration = "<?xml version=\"1.0\"?>";
        EXPECT_EQ(reply.rfind(declaration, 0), 0u) << reply;
        // When the declaration is missing, the EXPECT fails and the whole reply is returned, so
        // later comparisons show what came back.
        return reply.rfind(declaration, 0) == 0 ? reply.substr(declaration.size()) : reply;
    }
    void StageProcess(uint32_t pid, const std::string& path, uint32_t session = 1) {
        // All staged processes share one launch time, which the process list prints as
        // launch_time.
        qztest::StageProcess(pid, path, session, EncodeDateTime({2025, 3, 24, 8, 0, 0, 0}));
    }
    TSettings settings;
    TLocker locker;
    TUserCache users{false};
    TGuardEventsInfo journal{users, false};
    std::unique_ptr<TApplicationState> state;
    TEvent responseReceived;
    std::vector<int32_t> levels;
    // Two terminal sessions, 2 (ann, from PC-2) and 3 (bob, from PC-3), in a
    // session list the test hands the processor.
    TUserSessionsList& StageTerminalSessions() {
        // Fake sessions 2 and 3 report clients PC-2 and PC-3, which AddUserSession on a
        // terminal-server list finds through the session client-name query.
        for (uint32_t id : {2u, 3u}) {
            platform::fake::FakeSession s;
            s.entry.id = id;
            s.client = "PC-" + std::to_string(id);
            W().sessions.push_back(s);
        }
        // The list gets an empty app cache. The fixture owns it, so the processor's pointer to it
        // stays valid for the test's length.
        terminalSessions = std::make_unique<TUserSessionsList>(TStationType::stTerminalServer,
                                                               [] { return TProcessTemplateList{}; });
        terminalSessions->AddUserSession(2, "LAB\\ann");
        terminalSessions->AddUserSession(3, "LAB\\bob");
        return *terminalSessions;
    }
    // Declared before processor, so it is destroyed after the processor that may point at it.
    std::unique_ptr<TUserSessionsList> terminalSessions;
    std::unique_ptr<TCommandProcessor> processor;
};

TEST_F(CommandTest, ReplyFrameTimeByVersionAndTheEchoedId) {
    struct Case {
        const char* version;
        bool time;
    };
    // 2.2 and 3.0 get client_time, while 2.10 and 1.0 do not: 2.10 is handled as below the cutoff,
    // not as a later minor version than 2.2. An unknown command answers an empty response that
    // echoes the id.
    for (const Case& c : {Case{"2.2", true}, Case{"3.0", true}, Case{"2.10", false}, Case{"1.0", false}}) {
        Version(c.version);
        const std::string reply = Run("<name>no_such_command</name>", " id=\"42\"");
        EXPECT_EQ(reply, c.time ? "<response id=\"42\"><client_time>2025-03-24T09:05:07</client_time></response>"
                                : "<response id=\"42\"/>")
            << c.version;
    }
    // These run under the last version set (1.0) and without an id, so their replies have neither
    // client_time nor id.
    EXPECT_EQ(Run("<name>message_logout</name>"), "<response><result>success</result></response>");
    // cancel_message answers a bare response with no result element.
    EXPECT_EQ(Run("<name>cancel_message</name><id>7</id>"), "<response/>");
}

TEST_F(CommandTest, MalformedDocumentsGetNoReply) {
    // Each input throws instead of replying: empty text, non-XML text, a request without a name
    // element, and known commands missing their required parts.
    for (const char* text : {"", "not xml", "<request><nam>x</nam></request>",
                             "<request><name>set_logging_level</name></request>",
                             "<request><name>shutdown_app</name></request>"})
        EXPECT_ANY_THROW(processor->ProcessCommand(text)) << text;
}

// Nothing to send when the screen can't be taken: the request gets no reply at all.
TEST_F(CommandTest, AScreenshotThatCantBeTakenGetsNoReply) {
    // The fake desktop exists but capture fails. Both the sized and the unsized request throw, and
    // a captureCount of 2 shows each tried exactly once.
    W().desktop = platform::screen::Bitmap(800, 600);
    W().captureFails = true;
    EXPECT_ANY_THROW(processor->ProcessCommand(
        "<request><name>get_screen_shot</name><width>640</width><height>480</height></request>"));
    EXPECT_ANY_THROW(processor->ProcessCommand("<request><name>get_screen_shot</name></request>"));
    EXPECT_EQ(W().captureCount, 2);
}

TEST_F(CommandTest, TheServersReplyToOurOwnRequestWakesTheSender) {
    // Marks ABC as the id of the response this station is waiting for.
    state->SetPacketId("ABC");
    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = responseReceived.WaitFor(3000); });
    // The sleep lets the waiter start waiting before the response arrives. WaitFor's 3000 ms
    // bounds the test if it is never woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A response document yields an empty reply string rather than an answer of its own, and its
    // text is kept as ReceivedResponse.
    EXPECT_EQ(processor->ProcessCommand("<response id=\"ABC\"><x/></response>"), "");
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(state->ReceivedResponse(), "<response id=\"ABC\"><x/></response>");
    // A response with an id nobody waits for also gets no reply; it is only logged.
    EXPECT_EQ(processor->ProcessCommand("<response id=\"OLD\"/>"), "");
    EXPECT_TRUE(log->Has("Unexpected response with id OLD"));
}

TEST_F(CommandTest, LoggingLevel) {
    // Level 6 reaches the SetLogLevel callback exactly once.
    EXPECT_EQ(Run("<name>set_logging_level</name><logging_level>6</logging_level>"),
              "<response><result>success</result></response>");
    EXPECT_EQ(levels, std::vector<int32_t>{6});
}

// Two network cards, and a route to the server through a third address: the
// single address and the list can't be mistaken for each other.
TEST_F(CommandTest, GetMacAnswersTheStationsAddressBelowTwoAndTheAdapterListFromTwo) {
    // Each card gets a registry connection key whose PnpInstanceID starts with PCI, plus a fake
    // adapter entry carrying its MAC.
    auto card = [this](const std::string& id, const std::vector<uint8_t>& mac) {
        platform::reg::SetString(
            {platform::reg::Hive::LocalMachine,
             "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\" + id +
                 "\\Connection"},
            "PnpInstanceID", "PCI\\VEN_8086");
        W().adapterAddresses->push_back({id, mac, 1});
    };
    card("{A1}", {0xAA, 0xBB, 0xCC, 0, 0, 1});
    card("{B2}", {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    settings.SetServerUrl("http://10.0.0.5:8080/korvane");
    // The route to the server's host goes through a third MAC, which belongs to neither card.
    W().bestInterface["10.0.0.5"] = {0xAB, 0xCD, 0xEF, 1, 2, 3};
    // The single address is lowercase with colons; the list is uppercase, one CRLF-ended line per
    // card in adapter order.
    const std::string station = "ab:cd:ef:01:02:03";
    const std::string list = "AA:BB:CC:00:00:01\r\n10:20:30:40:50:60\r\n";
    const struct {
        const char* cm;
        std::string mac;
    } cases[] = {
        {"", station}, {"<cm/>", station}, {"<cm>1</cm>", station}, {"<cm>abc</cm>", station},
        {"<cm>-2</cm>", station}, {"<cm>2</cm>", list}, {"<cm>3</cm>", list},
    };
    // A cm that is missing, empty, non-numeric or below 2 answers the route's address; 2 and up
    // answer the card list. For example, "-2" and "abc" both give the station address.
    for (const auto& c : cases) {
        EXPECT_EQ(Run(std::string("<name>get_mac</name>") + c.cm),
                  "<response><result>success</result><raw_data>" + c.mac + "</raw_data></response>")
            << c.cm;
    }
    EXPECT_TRUE(log->Has("Mac address has been requested"));
    EXPECT_TRUE(log->Has(list));  // the list is logged as sent
}

// A server named by DNS: the route is taken to the addresses the command port
// resolved at start, and the command itself waits on no resolver.
TEST_F(CommandTest, GetMacOfAServerNamedByDnsUsesTheAddressesResolvedAtStart) {
    settings.SetServerUrl("http://guard.lab.example:8080/korvane");
    W().bestInterface["10.0.0.5"] = {0xAB, 0xCD, 0xEF, 1, 2, 3};
    std::vector<std::string> known;
    std::vector<std::string> asked;
    // The stub records each host it is asked for and returns whatever `known` holds at that
    // moment.
    processor->Context().ServerAddresses = [&](const std::string& host) {
        asked.push_back(host);
        return known;
    };
    // Not resolved yet: no route, no wait.
    EXPECT_EQ(Run("<name>get_mac</name>"), "<response><result>success</result><raw_data></raw_data></response>");
    // Once an address is known, the route is found. asked shows one call per run, made with the
    // host name and never with a resolver.
    known = {"10.0.0.5"};
    EXPECT_EQ(Run("<name>get_mac</name>"),
              "<response><result>success</result><raw_data>ab:cd:ef:01:02:03</raw_data></response>");
    EXPECT_EQ(asked, (std::vector<std::string>{"guard.lab.example", "guard.lab.example"}));
}

TEST_F(CommandTest, ProcessesListedAndEnded) {
    // calc gets version strings and counts as an executable; paint gets neither, so only calc's
    // entry is checked with all its details.
    StageProcess(100, "C:\\Tools\\calc.exe");
    W().executables.insert("C:\\Tools\\calc.exe");
    W().versionStrings["C:\\Tools\\calc.exe"] = {{"FileDescription", "Calculator"}, {"CompanyName", "Maker"},
                                                  {"FileVersion", "2.0"}};
    StageProcess(101, "C:\\Tools\\paint.exe");
    const std::string list = Run("<name>get_all_active_processes</name>");
    EXPECT_NE(list.find("<process><name>calc</name><launch_time>2025-03-24T08:00:00</launch_time>"
                        "<process_id>100</process_id><path>C:\\Tools\\calc.exe</path><version>2.0</version>"
                        "<product_name>Calculator</product_name><company>Maker</company></process>"),
              std::string::npos)
        << list;

    // A request with no process elements succeeds and ends nothing, and an empty process element
    // is skipped.
    EXPECT_EQ(Run("<name>shutdown_process</name>"), "<response><result>success</result></response>");
    EXPECT_EQ(Run("<name>shutdown_process</name><process><process_id>101</process_id></process><process/>"),
              "<response><result>success</result></response>");
    EXPECT_EQ(W().terminated, std::vector<uint32_t>{101});
    // A failed termination leaves the result failed and skips what follows.
    W().processes[0].terminable = false;
    StageProcess(102, "C:\\Tools\\x.exe");
    EXPECT_EQ(Run("<name>shutdown_process</name><process><process_id>100</process_id></process>"
                  "<process><process_id>102</process_id></process>"),
              "<response><result>failure</result></response>");
    EXPECT_EQ(W().terminated, std::vector<uint32_t>{101});

    // The template fits any path ending in \x.exe, with any company, version and name.
    const std::string app = "<application id=\"5\"><path>*\\x.exe</path><company>*</company><version>*</version>"
                            "<name>*</name></application>";
    EXPECT_EQ(Run("<name>shutdown_app</name>" + app), "<response><result>success</result></response>");
    // Only 102 fits, and it is ended now. The second run finds nothing left that fits and still
    // answers success.
    EXPECT_EQ(W().terminated, (std::vector<uint32_t>{101, 102}));
    EXPECT_EQ(Run("<name>shutdown_app</name>" + app), "<response><result>success</result></response>");  // none fits
}

// An id that isn't wholly a number ends nothing: the entry is skipped with its log line.
TEST_F(CommandTest, ShutdownProcessTakesOnlyWholeNumbers) {
    StageProcess(12, "C:\\Tools\\a.exe");
    StageProcess(13, "C:\\Tools\\b.exe");
    // None of these is a whole number: trailing text, a trailing space, hex, exponent, letters,
    // empty. Each is logged and skipped, and the command still succeeds.
    for (const std::string text : {"12abc", "12 ", "0x0C", "1e1", "abc", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Run("<name>shutdown_process</name><process><process_id>" + text + "</process_id></process>"),
                  "<response><result>success</result></response>");
        EXPECT_TRUE(W().terminated.empty());
        EXPECT_TRUE(log->Has("Error parsing the list of killed applications '" + text + "' is not a valid integer value"));
    }
    // Read as 64 bits, of which the low 32 are the id.
    EXPECT_EQ(Run("<name>shutdown_process</name><process><process_id>4294967308</process_id></process>"
                  "<process><process_id>+13</process_id></process>"),
              "<response><result>success</result></response>");
    EXPECT_EQ(W().terminated, (std::vector<uint32_t>{12, 13}));
}

TEST_F(CommandTest, PowerAndLogoutOnASingleUserStation) {
    // restart_station leads to exactly one machine exit, with restart set.
    EXPECT_EQ(Run("<name>restart_station</name>"), "<response><result>success</result></response>");
    ASSERT_EQ(W().machineExits.size(), 1u);
    EXPECT_TRUE(W().machineExits[0].restart);
    EXPECT_EQ(Run("<name>logout_station</name>"), "<response><result>fail</result></response>");  // nobody logged on
    // A fake session 1 and a journal user give logout_station a session to log off, namely session
    // 1.
    platform::fake::FakeSession s;
    s.entry.id = 1;
    W().sessions.push_back(s);
    journal.UserChanged("", "LAB\\ann", false, "");
    EXPECT_EQ(Run("<name>logout_station</name>"), "<response><result>success</result></response>");
    EXPECT_EQ(W().loggedOff, std::vector<uint32_t>{1});
    // Without custom authentication hooks, remote_login fails even when forced.
    EXPECT_EQ(Run("<name>remote_login</name><login forced=\"true\">bob</login>"),
              "<response><result>fail</result></response>");
}

TEST_F(CommandTest, SessionCommandsOnAMultiSessionHost) {
    TUserSessionsList& sessions = StageTerminalSessions();
    processor->Context().SupportMultipleSessions = true;
    processor->Context().Sessions = &sessions;
    // Process 100 runs in session 2 and 101 in session 3.
    StageProcess(100, "C:\\a.exe", 2);
    StageProcess(101, "C:\\b.exe", 3);

    // A host name narrows the list; a session id alone doesn't; an unknown host lists nothing.
    auto count = [&](const std::string& target) {
        const std::string r = Run("<name>get_all_active_processes</name>" + target);
        size_t n = 0;
        for (size_t at = r.find("<process>"); at != std::string::npos; at = r.find("<process>", at + 1)) ++n;
        return n;
    };
    // "pc-3" matches PC-3 without regard to case and lists 101 only. A session id alone lists both
    // processes, and an unknown host lists none.
    EXPECT_EQ(count("<hostname>pc-3</hostname>"), 1u);
    EXPECT_EQ(count("<session_id>3</session_id>"), 2u);
    EXPECT_EQ(count("<hostname>PC-9</hostname>"), 0u);

    // Ending a process of another session is refused.
    EXPECT_EQ(Run("<name>shutdown_process</name><hostname>PC-2</hostname><process><process_id>101</process_id>"
                  "</process>"),
              "<response><result>failure</result></response>");
    EXPECT_TRUE(W().terminated.empty());

    // Logging off by session id 3 succeeds. An unknown host fails, and its log line shows -1
    // because no id was given.
    EXPECT_EQ(Run("<name>logout_station</name><session_id>3</session_id>"),
              "<response><result>success</result></response>");
    EXPECT_EQ(Run("<name>logout_station</name><hostname>nowhere</hostname>"),
              "<response><result>fail</result></response>");
    EXPECT_TRUE(log->Has("User session not found for hostname nowhere, SessionId -1"));

    // set_state_ts on PC-2 locks session 2's own locker and answers success with the active state.
    // With multiple sessions turned off, the same command answers failure.
    const std::string ts = Run("<name>set_state_ts</name><hostname>PC-2</hostname><lock_status>locked</lock_status>");
    EXPECT_EQ(ts.rfind("<response><result>success<active_state>", 0), 0u) << ts;
    EXPECT_EQ(sessions.GetUserSessionBySessionId(2)->FLocker->Locked(), lsLocked);
    processor->Context().SupportMultipleSessions = false;
    const std::string single = Run("<name>set_state_ts</name><lock_status>locked</lock_status>");
    EXPECT_EQ(single.rfind("<response><result>failure<active_state>", 0), 0u) << single;
}

// Unlike the process list, ending an application falls back to the whole
// station when the target isn't found, and a session id alone narrows it.
TEST_F(CommandTest, ShutdownAppEndsOnlyTheTargetSessionsProcesses) {
    TUserSessionsList& sessions = StageTerminalSessions();
    processor->Context().Sessions = &sessions;
    std::vector<std::string> shown;
    processor->Context().ShowMessage = [&](const std::string& text, const std::string&, const std::string& host,
                                           int32_t id) { shown.push_back(text + " @" + host + "/" + std::to_string(id)); };
    // Each ended process is announced, addressed as the request named its target.
    const struct {
        bool multi;
        const char* target;
        std::vector<uint32_t> ended;
        const char* to;
    } cases[] = {
        {true, "<hostname>pc-3</hostname>", {301}, "pc-3/-1"},
        {true, "<session_id>2</session_id>", {300}, "/2"},
        {true, "<hostname>nowhere</hostname>", {300, 301}, "nowhere/-1"},
        {true, "", {300, 301}, "/-1"},
        // A single-user station has no targets: the name is ignored.
        {false, "<hostname>PC-3</hostname>", {300, 301}, "/-1"},
    };
    // Every case restages from cleared lists, so the ended pids and announcements belong to that
    // case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        W().processes.clear();
        W().terminated.clear();
        shown.clear();
        // Ids no other test stages: snapshots remember what they read of a process.
        StageProcess(300, "C:\\Tools\\calc.exe", 2);
        StageProcess(301, "C:\\Other\\calc.exe", 3);
        StageProcess(302, "C:\\Tools\\paint.exe", 3);
        processor->Context().SupportMultipleSessions = c.multi;
        // The pattern fits 300 and 301 but never paint's 302; the target decides which of the two
        // end, falling back to both when the host is unknown or missing.
        EXPECT_EQ(Run(std::string("<name>shutdown_app</name>") + c.target +
                      "<application id=\"5\"><path>*\\calc.exe</path><company>*</company><version>*</version>"
                      "<name>*</name></application>"),
                  "<response><result>success</result></response>");
        EXPECT_EQ(W().terminated, c.ended);
        // One announcement per ended process. Each names calc by file name, since no version
        // strings are staged, and is addressed as the request put it: "pc-3" stays lowercase, and
        // a missing id is -1.
        EXPECT_EQ(shown, std::vector<std::string>(
                             c.ended.size(), std::string("Application \"calc\" has been shut down by Administrator @") + c.to));
    }
}

TEST_F(CommandTest, SetStateAppliesTheControlStateAndAnswersTheActiveState) {
    // set_state locks the fixture's own locker, and the reply's active state reports locked.
    const std::string reply =
        Run("<name>set_state</name><control_state><lock_status>locked</lock_status></control_state>");
    EXPECT_EQ(locker.Locked(), lsLocked);
    EXPECT_NE(reply.find("<active_state>"), std::string::npos);
    EXPECT_NE(reply.find("<lock_status>locked</lock_status>"), std::string::npos) << reply;
}

TEST_F(CommandTest, MessagesToTheUser) {
    std::vector<std::string> shown;
    processor->Context().ShowMessage = [&](const std::string& m, const std::string& t, const std::string& h, int32_t id) {
        shown.push_back(m + "|" + t + "|" + h + "|" + std::to_string(id));
    };
    // "true" logs an emergency; the unrecognised value "maybe" still shows its message and
    // succeeds.
    EXPECT_EQ(Run("<name>show_message</name><message>Lab closes at 8</message><emergency>true</emergency>"),
              "<response><result>success</result></response>");
    EXPECT_TRUE(log->Has("Emergency message"));
    EXPECT_EQ(Run("<name>show_message</name><message>x</message><emergency>maybe</emergency>"),
              "<response><result>success</result></response>");
    // show_message without a message element throws instead of replying.
    EXPECT_ANY_THROW(processor->ProcessCommand("<c><name>show_message</name></c>"));
    // Stopped applications are announced to their user by name.
    StageProcess(100, "C:\\Tools\\calc.exe");
    W().executables.insert("C:\\Tools\\calc.exe");
    W().versionStrings["C:\\Tools\\calc.exe"] = {{"FileDescription", "Calculator"}};
    StageProcess(101, "C:\\Tools\\paint.exe");
    Run("<name>shutdown_app</name><application id=\"1\"><path>*calc.exe</path><company>*</company>"
        "<version>*</version><name>*</name></application>");
    Run("<name>shutdown_process</name><process><process_id>101</process_id></process>"
        "<process><process_id>999</process_id></process>");
    // With no host and id -1, each announcement uses the default title. calc is named by its
    // FileDescription and paint by its file name. Pid 999 is not running and announces nothing.
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Lab closes at 8|Tallisto Client||-1", "x|Tallisto Client||-1",
                         "Application \"Calculator\" has been shut down by Administrator|Tallisto Client||-1",
                         "Application \"paint\" has been shut down by Administrator|Tallisto Client||-1"}));
}

TEST_F(CommandTest, RemoteLoginUnderCustomAuthentication) {
    std::vector<std::string> calls;
    auto& custom = processor->Context().Custom;
    processor->Context().Locker = &locker;
    // The hooks record their calls and change the journal's user the way a real login or logout
    // would.
    custom.LoginUser = [&](const std::string& user) {
        calls.push_back("login " + user);
        journal.UserChanged(journal.UserName(), "LAB-07\\" + user, false, user);
    };
    custom.LogoutUser = [&] {
        calls.push_back("logout");
        journal.UserChanged(journal.UserName(), "", false, "");
    };
    custom.StopSessionLimit = [&] { calls.push_back("stop limit"); };
    struct Case {
        const char* request;
        const char* result;
        std::vector<std::string> calls;
    };
    // An unforced login while ann is on fails without calls, and so does forced="no".
    // forced="true" logs out, stops the session limit, then logs in, in that order.
    const Case cases[] = {
        {"<login>ann</login>", "success", {"login ann"}},
        {"<login>bob</login>", "fail", {}},  // ann is still logged on
        {"<login forced=\"no\">bob</login>", "fail", {}},
        {"<login forced=\"true\">bob</login>", "success", {"logout", "stop limit", "login bob"}},
    };
    for (const Case& c : cases) {
        calls.clear();
        EXPECT_EQ(Run(std::string("<name>remote_login</name>") + c.request),
                  std::string("<response><result>") + c.result + "</result></response>")
            << c.request;
        EXPECT_EQ(calls, c.calls) << c.request;
        // After every case, whether success or failure, the locker still marks a
        // custom-authenticated user.
        EXPECT_TRUE(locker.CustomUserLogginned());
    }
    // The log writes the forced flag as True.
    EXPECT_TRUE(log->Has("Remote login has been requested with login - bob, forced - True"));
    EXPECT_EQ(journal.UserName(), "LAB-07\\bob");
}

}  // namespace

namespace {

class WebServerTest : public CommandTest {
protected:
    // The module shares the fixture's processor and state, and takes messages from the fixture's
    // cache by id.
    std::unique_ptr<TWebServerModule> MakeModule() {
        TWebServerModule::Deps d;
        d.Processor = processor.get();
        d.AppState = state.get();
        d.TakeMessage = [this](const std::string& id) { return cache.GetMessageById(id); };
        d.StubPage = "<html>stub</html>";
        return std::make_unique<TWebServerModule>(d);
    }
    TMessageCache cache;
};

TEST_F(WebServerTest, CommandsTravelUnderTheConnectionPassword) {
    // The connection password arrives base64-encoded inside a control state, as the server sends
    // it.
    ASSERT_TRUE(state->ProcessState("<response><control_state><settings><communicate_password>" +
                                    TBase64::EncodeBase64(ToBytes("secret")) +
                                    "</communicate_password></settings></control_state></response>"));
    state->SetAppInitialized(true);
    auto module = MakeModule();
    const TBytes key = ToBytes("secret");
    // The whole command is encrypted under the password, and the reply comes back under the same
    // key, declaration included.
    const TBytes reply = module->DoHandleServerRequest(
        TCrypto::Encrypt(ToBytes("<c><name>message_logout</name></c>"), key));
    EXPECT_EQ(ToText(TCrypto::Decrypt(reply, key)),
              "<?xml version=\"1.0\"?><response><result>success</result></response>");
    // The server's reply to our own request gets no answer at all.
    EXPECT_TRUE(module->DoHandleServerRequest(TCrypto::Encrypt(ToBytes("<response id=\"x\"/>"), key)).empty());
    // Wrongly keyed: no reply.
    EXPECT_ANY_THROW(module->DoHandleServerRequest(
        TCrypto::Encrypt(ToBytes("<c><name>message_logout</name></c>"), ToBytes("guess"))));
}

TEST_F(WebServerTest, NoCommandsWithoutAConnectionPassword) {
    // The filler key is public: a command under it must never run, whatever the
    // conversation's state says.
    auto module = MakeModule();
    const TBytes command = TCrypto::Encrypt(ToBytes("<c><name>restart_station</name></c>"), TBytes{});
    EXPECT_THROW(module->DoHandleServerRequest(command), ECommandError);  // nothing held after a reset
    state->SetAppInitialized(true);
    EXPECT_THROW(module->DoHandleServerRequest(command), ECommandError);  // initialised, still no password
    // Neither attempt reached the fake machine: no restart happened.
    EXPECT_TRUE(W().machineExits.empty());
}

// Another user's program can't take a message by guessing: only the id the
// message program was given finds it, once, and its text reads only under the
// message's own key.
TEST_F(WebServerTest, AMessageIsFetchedOnceByItsIdUnderItsOwnKey) {
    // A second message gives a wrong but valid key to try against the first one's reply.
    const TMessageTicket ticket = cache.AddMessage("T", "M");
    const TMessageTicket other = cache.AddMessage("T", "other");
    auto module = MakeModule();
    const TBytes shared = ToBytes(TWebServerModule::MessengerKey);
    // Guesses: numbers as they used to be handed out, the id in another case.
    for (const std::string& guess : {std::string("1"), std::string("7"), std::string("007"),
                                     std::string(ticket.Id.rbegin(), ticket.Id.rend())}) {
        // Each guess answers one 16-byte block that decrypts to empty text under the shared
        // messenger key, and takes nothing from the cache.
        const TBytes none = module->HandleMessengerRequest(guess);
        EXPECT_EQ(none.size(), 16u) << guess;  // one block: an empty text
        EXPECT_EQ(ToText(TCrypto::Decrypt(none, shared)), "") << guess;
    }
    EXPECT_EQ(cache.Count(), 2u);
    // The real id gets the document encrypted under that ticket's key. Neither the shared key nor
    // the other ticket's key reads it.
    const TBytes reply = module->HandleMessengerRequest(ticket.Id);
    const std::string document = "<response><title>T</title><message>M</message></response>";
    EXPECT_EQ(ToText(TCrypto::Decrypt(reply, ticket.Key)), document);
    for (const TBytes& wrong : {shared, other.Key})
        EXPECT_NE(ToText(TCrypto::Decrypt(reply, wrong)), document);
    // A second fetch of the same id is empty, and the cache now holds only the other message.
    EXPECT_EQ(ToText(TCrypto::Decrypt(module->HandleMessengerRequest(ticket.Id), shared)), "");  // once only
    EXPECT_EQ(cache.Count(), 1u);
}

TEST_F(WebServerTest, MessagesAreHandedOnlyToThisMachine) {
    const TMessageTicket ticket = cache.AddMessage("T", "M");
    auto module = MakeModule();
    THttpRequest fetch;
    fetch.Method = "GET";
    fetch.Target = "/?" + ticket.Id;
    fetch.Query = ticket.Id;
    fetch.Authorization = "Basic YTpi";
    // Every peer other than loopback, including an empty one, gets 403 with an empty body, even
    // with the right id and a Basic header.
    for (const char* peer : {"10.0.0.5", "192.168.1.20", ""}) {
        fetch.Peer = peer;
        const THttpResponse refused = module->WebServerCommandGet(fetch);
        EXPECT_EQ(refused.Status, 403) << peer;
        EXPECT_EQ(refused.Body, "") << peer;
    }
    EXPECT_TRUE(log->Has("Message fetch refused to 10.0.0.5: not this machine"));
    // Still there for the message program.
    fetch.Peer = "127.0.0.1";
    const std::string body = module->WebServerCommandGet(fetch).Body;
    EXPECT_EQ(ToText(TCrypto::Decrypt(TBytes(body.begin(), body.end()), ticket.Key)),
              "<response><title>T</title><message>M</message></response>");
}

TEST_F(WebServerTest, TheHttpInterface) {
    ASSERT_TRUE(state->ProcessState("<response><control_state><settings><communicate_password>" +
                                    TBase64::EncodeBase64(ToBytes("secret")) +
                                    "</communicate_password></settings></control_state></response>"));
    state->SetAppInitialized(true);
    auto module = MakeModule();
    // Port 0 lets the system choose a free port, read back through Port().
    ASSERT_TRUE(module->StartOn(0, true));
    EXPECT_TRUE(log->Has("webserver has been launched"));
    const uint16_t port = module->Port();
    auto get = [&](const std::string& target, const std::string& headers = "") {
        return qztest::ParseRawResponse(
            qztest::RawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n"));
    };
    const std::string basic = "Authorization: Basic YWRtaW46YWRtaW4=\r\n";
    const TBytes messengerKey = ToBytes(TWebServerModule::MessengerKey);

    // A request without authorization gets the stub page whatever its path or query.
    auto stub = get("/any/path?x=1");
    EXPECT_EQ(stub.status, 200);
    EXPECT_EQ(stub.body, "<html>stub</html>");
    EXPECT_TRUE(log->Has("The stub page has been outfitted to somebody"));

    const TMessageTicket ticket = cache.AddMessage("Title", "Text");
    // With Basic authorization the query is the message id. The first fetch decrypts under the
    // ticket's key; the second is the empty block under the messenger key.
    auto first = get("/?" + ticket.Id, basic);
    EXPECT_EQ(ToText(TCrypto::Decrypt(TBytes(first.body.begin(), first.body.end()), ticket.Key)),
              "<response><title>Title</title><message>Text</message></response>");
    auto second = get("/?" + ticket.Id, basic);
    EXPECT_EQ(second.body.size(), 16u);
    EXPECT_EQ(ToText(TCrypto::Decrypt(TBytes(second.body.begin(), second.body.end()), messengerKey)), "");
    // No query, or a query of two parts, answers empty; a non-Basic scheme answers 401.
    EXPECT_EQ(get("/", basic).body, "");
    EXPECT_EQ(get("/?7&8", basic).body, "");
    EXPECT_EQ(get("/?7", "Authorization: Digest abc\r\n").status, 401);

    auto post = [&](const std::string& contentType, const std::string& body) {
        return qztest::ParseRawResponse(qztest::RawExchange(
            port, "POST / HTTP/1.1\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body));
    };
    // A form-encoded POST body is the encrypted command, and the decrypted reply echoes id 9.
    const TBytes command = TCrypto::Encrypt(ToBytes("<c id=\"9\"><name>message_logout</name></c>"), ToBytes("secret"));
    const std::string raw(command.begin(), command.end());
    auto ok = post("application/x-www-form-urlencoded", raw);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ToText(TCrypto::Decrypt(TBytes(ok.body.begin(), ok.body.end()), ToBytes("secret"))),
              "<?xml version=\"1.0\"?><response id=\"9\"><result>success</result></response>");
    // Other content types don't hand the body over; garbage doesn't decrypt.
    for (const auto& [type, body] : {std::pair<std::string, std::string>{"text/plain", raw},
                                     {"application/x-www-form-urlencoded", "garbage"},
                                     {"application/x-www-form-urlencoded", ""}}) {
        // A plain-text type, an undecryptable body and an empty body all answer 200 with an empty
        // body.
        auto r = post(type, body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "") << type << " " << body;
    }
    // The bad bodies must have logged at least one exception line, and some request a timing line
    // ending in " ms.".
    bool warned = false, timed = false;
    for (const auto& l : log->Lines()) {
        warned = warned || l.rfind("webserver exception ", 0) == 0;
        timed = timed || (l.rfind("Web request has been processed for ", 0) == 0 && l.find(" ms.") != std::string::npos);
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(timed);
    // After Stop the port answers nothing within a second.
    module->Stop();
    EXPECT_EQ(qztest::RawExchange(port, "GET / HTTP/1.1\r\n\r\n", 1000), "");
}

// A peer on the network can send requests as fast as it likes; the log takes
// only so many of each kind a second, and says how many it left out.
TEST_F(WebServerTest, AFloodOfRequestsLogsBoundedLines) {
    W().virtualSleep = true;  // the whole flood within one second
    state->SetAppInitialized(true);
    auto module = MakeModule();
    THttpRequest garbage;
    garbage.Method = "POST";
    garbage.ContentType = "application/x-www-form-urlencoded";
    garbage.Body = "not a command";
    garbage.Peer = "10.0.0.5";
    THttpRequest stub;
    stub.Method = "GET";
    stub.Peer = "10.0.0.6";
    THttpRequest fetch = stub;
    fetch.Authorization = "Basic YTpi";
    const THttpRequest* requests[] = {&garbage, &stub, &fetch};
    // 500 rounds of three kinds of request: a bad command, a stub fetch, and a message fetch
    // refused to a non-loopback peer.
    for (int i = 0; i < 500; ++i)
        for (const THttpRequest* r : requests) module->WebServerCommandGet(*r);
    const auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const auto& l : log->Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    };
    // Each kind logs RequestLinesPerSecond lines; the timing line is shared by all three kinds, so
    // it appears three times as often. Three "more than" notices mark where lines were left out.
    const size_t perKind = TWebServerModule::RequestLinesPerSecond;
    EXPECT_EQ(count("webserver exception "), perKind);
    EXPECT_EQ(count("The stub page has been outfitted to somebody"), perKind);
    EXPECT_EQ(count("Message fetch refused to 10.0.0.6"), perKind);
    EXPECT_EQ(count("Web request has been processed for "), 3 * perKind);
    EXPECT_EQ(count("Command port: more than "), 3u);
    EXPECT_LE(log->Lines().size(), 3 * (3 * perKind + 1));

    // One virtual second passes. The next bad command logs how many commands went unlogged, 500
    // minus perKind, and its own exception line.
    platform::sys::SleepMs(1000);
    module->WebServerCommandGet(garbage);
    EXPECT_TRUE(log->Has("Command port: " + std::to_string(500 - perKind) + " commands were not logged"));
    EXPECT_EQ(count("webserver exception "), perKind + 1);
}

// The port keeps the guard's room for the addresses its server's host
// resolves to: five connections at once from there are all answered.
TEST_F(WebServerTest, TheGuardServersHostGetsItsRoom) {
    std::string asked;
    TWebServerModule::Deps d;
    d.Processor = processor.get();
    d.AppState = state.get();
    d.StubPage = "<html>stub</html>";
    // The stub records the host it is asked to resolve and answers one loopback address.
    d.Resolve = [&](const std::string& host) {
        asked = host;
        return std::vector<std::string>{"127.9.9.9"};
    };
    TWebServerModule module(d);
    uint16_t port = 0;
    {
        // A throwaway listener on port 0 finds a free port, then closes as it leaves scope, so the
        // module can take that port.
        const auto probe = platform::sock::Listen(0, 1, true);
        port = probe->Port();
    }
    settings.SetServerUrl("http://guard.example:8080/korvane");
    settings.SetListenerPort(port);
    // The log line is polled for because it may come after Start returns; asked shows the host was
    // taken from the server URL.
    ASSERT_TRUE(module.Start(settings));
    ASSERT_TRUE(qztest::WaitUntil([&] { return log->Has("The command port keeps room for the guard server at 127.9.9.9"); }));
    EXPECT_EQ(asked, "guard.example");
    std::vector<platform::sock::Socket> sockets;
    // Five connections are bound from the resolved address; each sends a GET and must get the stub
    // page.
    for (int i = 0; i < 5; ++i) sockets.push_back(platform::sock::ConnectLoopback(port, 2000, "127.9.9.9"));
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (auto s : sockets) platform::sock::SendAll(s, request.data(), request.size(), 1000);
    int answered = 0;
    for (auto s : sockets) {
        std::string raw;
        char buf[1024];
        // Reads until the server closes the connection or 5 s pass without data.
        for (int n; (n = platform::sock::Receive(s, buf, sizeof buf, 5000)) > 0;) raw.append(buf, static_cast<size_t>(n));
        answered += qztest::ParseRawResponse(raw).body == "<html>stub</html>";
        platform::sock::Close(s);
    }
    EXPECT_EQ(answered, 5);
}

TEST_F(WebServerTest, ATakenPortIsReportedAndNothingElseHappens) {
    auto first = MakeModule();
    ASSERT_TRUE(first->StartOn(0, true));
    auto second = MakeModule();
    // Starting on the port the first module holds fails and logs the reason.
    EXPECT_FALSE(second->StartOn(first->Port(), true));
    bool reported = false;
    for (const auto& l : log->Lines()) reported = reported || l.rfind("Error launching the web-server. The reason is ", 0) == 0;
    EXPECT_TRUE(reported);
    // Start from settings refuses a configured port of 0, unlike StartOn(0).
    settings.SetListenerPort(0);
    EXPECT_FALSE(second->Start(settings));
}

}  // namespace

namespace {

// What the payload commands carry: the base64 text of one element of the reply.
std::string Payload(const std::string& reply, const std::string& element) {
    // A missing element yields empty text, which decodes to an empty payload.
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(reply.c_str()));
    const TBytes bytes = TBase64::DecodeBase64(doc.child("response").child(element.c_str()).text().get());
    return std::string(bytes.begin(), bytes.end());
}

// Without both sizes the picture is fitted to the primary screen, not taken at
// the size of the whole desktop (here two screens' worth).
TEST_F(CommandTest, AScreenshotWithoutBothSizesIsThePrimaryScreensSize) {
    Version("2.3");
    W().desktop = platform::screen::Bitmap(1600, 1200);
    W().primary = {800, 600};
    const struct {
        const char* sizes;
        int width, height;
    } cases[] = {
        {"", 800, 600},
        {"<width>640</width>", 800, 600},
        {"<height>480</height>", 800, 600},
        {"<width>640</width><height>abc</height>", 800, 600},
        {"<width>640</width><height>480</height>", 640, 480},
    };
    // A missing or non-numeric size falls back to the primary screen's 800x600, not the 1600x1200
    // desktop; only both valid sizes give 640x480.
    for (const auto& c : cases) {
        const std::string png = Payload(Run(std::string("<name>get_screen_shot</name>") + c.sizes), "screen_shot");
        ASSERT_GT(png.size(), 24u) << c.sizes;
        // Bytes 1 to 3 of a PNG read "PNG". Width and height are big-endian at bytes 16 to 19 and
        // 20 to 23, and only their low two bytes are read here.
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ((static_cast<uint8_t>(png[18]) << 8) | static_cast<uint8_t>(png[19]), c.width) << c.sizes;
        EXPECT_EQ((static_cast<uint8_t>(png[22]) << 8) | static_cast<uint8_t>(png[23]), c.height) << c.sizes;
    }
}

// A service's own station is session 0's, whose screen is not the console's:
// without sizes the picture is fitted to the screen the capture program saw.
TEST_F(CommandTest, AServicesScreenshotWithoutSizesIsTheConsolesPrimaryScreen) {
    Version("2.3");
    W().serviceStation = true;
    W().desktop = platform::screen::Bitmap(1600, 1200);
    W().primary = {800, 600};
    const std::string png = Payload(Run("<name>get_screen_shot</name>"), "screen_shot");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ((static_cast<uint8_t>(png[18]) << 8) | static_cast<uint8_t>(png[19]), 800);
    EXPECT_EQ((static_cast<uint8_t>(png[22]) << 8) | static_cast<uint8_t>(png[23]), 600);
    // Exactly one capture program was started for the console's screen.
    EXPECT_EQ(W().captureStarts.size(), 1u);
}

TEST_F(CommandTest, PayloadCommandsAnswerWithBase64) {
    Version("2.3");
    W().virtualSleep = true;
    W().desktop = platform::screen::Bitmap(1920, 1080);
    W().primary = {1920, 1080};
    // Without both sizes: the primary screen's, and a log line says so.
    std::string reply = Run("<name>get_screen_shot</name><width>640</width>");
    EXPECT_TRUE(log->Has("Width and height parameters for screenshot not found"));
    EXPECT_NE(reply.find("<result>success</result><screen_shot>"), std::string::npos);
    std::string png = Payload(reply, "screen_shot");
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_EQ((static_cast<uint8_t>(png[18]) << 8) | static_cast<uint8_t>(png[19]), 1920);
    png = Payload(Run("<name>get_screen_shot</name><width>640</width><height>abc</height>"), "screen_shot");
    EXPECT_EQ((static_cast<uint8_t>(png[18]) << 8) | static_cast<uint8_t>(png[19]), 1920);
    // Asking 640x480 of a 1920x1080 screen gives 640x360: the picture keeps its shape, 1080 * 640
    // / 1920 = 360.
    png = Payload(Run("<name>get_screen_shot</name><width>640</width><height>480</height>"
                      "<stamp><text>Room 7</text></stamp>"),
                  "screen_shot");
    EXPECT_EQ((static_cast<uint8_t>(png[18]) << 8) | static_cast<uint8_t>(png[19]), 640);
    EXPECT_EQ((static_cast<uint8_t>(png[22]) << 8) | static_cast<uint8_t>(png[23]), 360);

    const std::string zip = Payload(Run("<name>get_client_log</name>"), "raw_data");
    EXPECT_TRUE(log->Has("Request to send a log has been received"));
    // A zip ends with its 22-byte end-of-central-directory record, which starts "PK\x05\x06".
    ASSERT_GE(zip.size(), 22u);
    EXPECT_EQ(zip.substr(zip.size() - 22, 4), "PK\x05\x06");

    // Without the disk report the text is the inventory alone.
    const std::string info = Payload(Run("<name>get_computer_info</name>"), "raw_data");
    EXPECT_TRUE(log->Has("Computer info has been requested"));
    EXPECT_EQ(info.rfind("Tallisto Client Version: ", 0), 0u);
    // With no disk or video tables, the inventory text ends at "Serial: " with nothing after it.
    EXPECT_EQ(info.substr(info.size() - 8), "Serial: ");
    // Once disk and video tables exist, their sections follow the serial line, each after a blank
    // line.
    W().wmiTables["root\\CIMV2|SELECT * FROM Win32_DiskDrive"] = {{{"Caption", "Disk"}}};
    W().wmiTables["root\\CIMV2|SELECT * FROM Win32_VideoController"] = {};
    const std::string both = Payload(Run("<name>get_computer_info</name>"), "raw_data");
    EXPECT_NE(both.find("Serial: \n\nPhysical Harddisks:\nDisk\n\nVideocards:\n"), std::string::npos) << both;
}

}  // namespace
