/*
 * Checks session bookkeeping, host name lookup, the login handler, power operations and the
 * starting and stopping of companion programs, all against the fake platform reached through W().
 * Each test stages sessions, registry values or processes there first, then calls the code under
 * test and reads back what the fake recorded. The login tests wire a TLoginHandler to a locker, a
 * journal, a wake-up event and, for multi-session hosts, a TUserSessionsList. Kinds reads the
 * journal back through its own XML output. Hook captures what reaches the custom login handler.
 */
#include "sessions/UserSessions.h"

#include "common/Event.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/LoginHandler.h"
#include "sessions/PowerUtils.h"
#include "sessions/UserCache.h"
#include "tests/support/JournalView.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using platform::fake::FakeSession;
using qztest::AppEvents;
using qztest::Xml;
using Strings = std::vector<std::string>;

namespace {

// Builds a template list holding one template with the given id, owned by its unique_ptr. It is
// the application source for new sessions and the input to ApplyAppCtrlStates.
TProcessTemplateList OneApp(int32_t id) {
    TProcessTemplateList list;
    auto t = std::make_unique<TProcessTemplate>();
    t->SetId(id);
    list.push_back(std::move(t));
    return list;
}

class SessionsTest : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // With virtual sleep, waits advance W().virtualTicks instead of blocking, so the Citrix
        // retry count below can be measured exactly without real delay.
        W().virtualSleep = true;
    }
    // Returns the staged entry so a caller can set protocolType, winStationName or state right
    // after staging.
    FakeSession& Stage(uint32_t id, std::optional<std::string> client = std::nullopt) {
        FakeSession s;
        s.entry.id = id;
        s.client = std::move(client);
        W().sessions.push_back(s);
        return W().sessions.back();
    }
    // Every value this fixture stages goes to the Wow64 view, so the host name lookups tested here
    // must find them there.
    static void SetString(platform::reg::Hive hive, const std::string& path, const std::string& name,
                          const std::string& value) {
        platform::reg::SetString({hive, path, platform::reg::View::Wow64}, name, value);
    }
};

TEST_F(SessionsTest, HostNameByStationType) {
    using platform::reg::Hive;
    Stage(2, "PC-01");
    Stage(3, "").protocolType = 2;  // remote desktop without a client name
    W().sessions.back().winStationName = "RDP-Tcp#4";
    Stage(4, "").protocolType = 0;
    // On a terminal server the session's client name is the host name.
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stTerminalServer, 2, "S-1"), "PC-01");
    // An empty client name with protocolType 2 falls back to the station name.
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stTerminalServer, 3, "S-1"), "RDP-Tcp#4");
    // An empty client name with protocolType 0 gives no host name, and so does an unknown session
    // (99) or a regular station, whatever its sessions hold.
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stTerminalServer, 4, "S-1"), "");
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stTerminalServer, 99, "S-1"), "");
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stRegular, 2, "S-1"), "");

    // Citrix keeps one key per session id; the client name is returned only when the key's UserSid
    // equals the SID asked for.
    const std::string citrix = "SOFTWARE\\Citrix\\ICA\\Session\\5\\Connection";
    SetString(Hive::LocalMachine, citrix, "UserSid", "S-1-5-21-7");
    SetString(Hive::LocalMachine, citrix, "ClientName", "THIN-3");
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stCitrixMachine, 5, "S-1-5-21-7"), "THIN-3");
    EXPECT_TRUE(log->Has("ClientNameTHIN-3"));
    // Another user's connection: 22 attempts, 250 ms apart, then nothing.
    const uint64_t before = W().virtualTicks;
    // Worked numbers: 22 attempts need only 21 pauses between them, 21 × 250 = 5250 virtual ticks,
    // so no pause follows the last attempt.
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stCitrixMachine, 5, "S-1-5-21-8"), "");
    EXPECT_EQ(W().virtualTicks - before, 21u * 250);
    EXPECT_TRUE(log->Has("Attempt - 22"));

    // Horizon reads the user's hive by SID, here from a per-session subkey (6) of Volatile
    // Environment.
    SetString(Hive::Users, "S-1-5-21-9\\Volatile Environment\\6", "ViewClient_Machine_Name", "ZERO-6");
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stHorizonMachine, 6, "S-1-5-21-9"), "ZERO-6");
    // An unknown SID opens neither the per-session key nor the plain one, and both failures are
    // logged.
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stHorizonMachine, 6, "S-1-5-21-10"), "");
    EXPECT_TRUE(log->Has("Can not open volatile environment"));
    EXPECT_TRUE(log->Has("Can not open volatile environment with session id"));
    // Once the parent Volatile Environment key holds a name, it is returned instead of the session
    // 6 subkey's ZERO-6.
    SetString(Hive::Users, "S-1-5-21-9\\Volatile Environment", "ViewClient_Machine_Name", "ZERO-1");
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stHorizonMachine, 6, "S-1-5-21-9"), "ZERO-1");
}

// The user's own key is the user's to write: the session's client name, which
// the system holds, comes first, and the key's value must at least be a name.
TEST_F(SessionsTest, AHorizonClientNameIsTheSessionsBeforeTheUsersOwn) {
    using platform::reg::Hive;
    SetString(Hive::Users, "S-1-5-21-9\\Volatile Environment", "ViewClient_Machine_Name", "TEACHER-PC");
    // Session 6 has its own client name, so the registry's TEACHER-PC is not used for it.
    Stage(6, "ZERO-6");
    EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stHorizonMachine, 6, "S-1-5-21-9"), "ZERO-6");
    // Session 7 is not staged, so the registry value is the only source, and each of these strings
    // is refused for not being host-name shaped.
    for (const char* planted : {"PC 7<script>", "a\\b", "x;y"}) {
        SetString(Hive::Users, "S-1-5-21-9\\Volatile Environment", "ViewClient_Machine_Name", planted);
        EXPECT_EQ(TUserSessionsList::FindHostname(TStationType::stHorizonMachine, 7, "S-1-5-21-9"), "") << planted;
    }
    EXPECT_TRUE(log->Has("Horizon client name refused: not a host name"));
}

TEST_F(SessionsTest, LookupsAndTheSessionListElement) {
    Stage(2, "pc-01");
    Stage(3, "");
    Stage(4, "PC-02");
    // The factory runs for each new session and seeds its application cache, as the size check
    // further down shows.
    TUserSessionsList list(TStationType::stTerminalServer, [] { return OneApp(7); });
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("command");
    list.SaveToXML(root);
    EXPECT_EQ(Xml(root), "<command><tcs/></command>");  // written even when empty

    const auto jane = list.AddUserSession(2, "CORP\\jane");
    const auto eve = list.AddUserSession(3, "eve");
    list.AddUserSession(4, "CORP\\bob");
    // A new session has an empty SID and port -1; its host name comes from the staged client name.
    EXPECT_EQ(jane->ToString(), "Username - CORP\\jane, Sid - , SessionId - 2, Hostname - pc-01, Port - -1");
    // Host name matching ignores case: "PC-01" finds the session staged as "pc-01".
    EXPECT_EQ(list.GetUserSessionByHostname("PC-01"), jane);
    // An empty host name matches eve, whose client name is empty.
    EXPECT_EQ(list.GetUserSessionByHostname(""), eve);
    EXPECT_EQ(list.GetUserSessionByHostname("pc-09"), nullptr);
    EXPECT_EQ(list.GetUserSessionBySessionId(3), eve);
    std::vector<uint32_t> ids;
    list.GetSessionIdsList(ids);
    // Ids come back in the order the sessions were added.
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4}));
    // A new session meters the application cache from the start.
    EXPECT_EQ(jane->FLMData->ObservedAppsCopy().size(), 1u);

    // Two running entries with the same id each get their own application_state element below.
    jane->FLMData->FRunningObservedApps = {7, 7};
    pugi::xml_document doc2;
    pugi::xml_node root2 = doc2.append_child("command");
    list.SaveToXML(root2);
    // Eve, with no host name and no domain, gets no tc element; user names are split at the
    // backslash into domain and username, and bob's element has no children.
    EXPECT_EQ(Xml(root2),
              "<command><tcs>"
              "<tc hostname=\"pc-01\" username=\"jane\" domain=\"CORP\" session_id=\"2\">"
              "<application_state id=\"7\" restrict=\"no\" modifytime=\"7\"/>"
              "<application_state id=\"7\" restrict=\"no\" modifytime=\"7\"/></tc>"
              "<tc hostname=\"PC-02\" username=\"bob\" domain=\"CORP\" session_id=\"4\"/>"
              "</tcs></command>");

    // A removed session stays usable by whoever holds it.
    list.RemoveUserSession(jane);
    // Lookups no longer find the removed session, but the caller's shared pointer still reads its
    // fields.
    EXPECT_EQ(list.GetUserSessionBySessionId(2), nullptr);
    EXPECT_EQ(jane->FHostname, "pc-01");
}

TEST_F(SessionsTest, InboundRowsReachTheNamedSessions) {
    Stage(2, "PC-01");
    Stage(3, "PC-02");
    TUserSessionsList list(TStationType::stTerminalServer, [] { return TProcessTemplateList{}; });
    const auto a = list.AddUserSession(2, "CORP\\jane");
    const auto b = list.AddUserSession(3, "CORP\\bob");
    pugi::xml_document doc;
    // Rows: one matched by host name in another case; one whose session_id 3 wins over a host name
    // that matches nothing; a non-numeric session_id and an unknown element, both skipped.
    doc.load_string(
        "<x><app_ctrl_states><app_ctrl_state hostname=\"pc-01\"/><app_ctrl_state session_id=\"3\" hostname=\"nope\"/>"
        "<app_ctrl_state session_id=\"x\"/><other/></app_ctrl_states>"
        "<lock_states><lock_state hostname=\"PC-02\">locked</lock_state>"
        "<lock_state hostname=\"PC-77\">locked</lock_state></lock_states></x>");
    // Both matched sessions receive the one template from the list passed in.
    list.ApplyAppCtrlStates(doc.child("x").child("app_ctrl_states"), OneApp(5));
    EXPECT_EQ(a->FLMData->ObservedAppsCopy().size(), 1u);
    EXPECT_EQ(b->FLMData->ObservedAppsCopy().size(), 1u);
    // Lock states are matched by host name only; an unmatched host is logged and skipped.
    list.ApplyLockStates(doc.child("x").child("lock_states"));
    EXPECT_EQ(b->FLocker->Locked(), lsLocked);
    EXPECT_EQ(a->FLocker->Locked(), lsUnlocked);
    EXPECT_TRUE(log->Has("Set lock status for PC-02 to locked"));
    EXPECT_TRUE(log->Has("Empty user session for PC-77"));
}

// ---- the login handler ----

// A session's own countdown warns that session and logs it off: not the
// console's active session, nor the first session without a host name.
TEST_F(SessionsTest, ASessionsLimitWarnsAndLogsOffThatSession) {
    std::mutex m;
    Strings done;
    auto note = [&](const std::string& e) {
        std::lock_guard<std::mutex> hold(m);
        done.push_back(e);
    };
    TSessionLimitDeps limits;
    limits.ShowMessage = [&](const std::string&, const std::string&, const std::string& host, int32_t id) {
        note("warn " + host + "/" + std::to_string(id));
    };
    limits.StartNotifier = [&](uint32_t, uint32_t, uint32_t id) { note("display " + std::to_string(id)); };
    limits.LogOff = [&](uint32_t id) { return note("logoff " + std::to_string(id)), true; };
    // With no waiting, each countdown runs straight through on its own thread, so results are
    // polled for rather than read at once.
    limits.Wait = [](TEvent&, uint32_t) {};  // no time passes
    // The list passes these deps to every session's limit manager.
    TUserSessionsList list(TStationType::stTerminalServer, [] { return TProcessTemplateList{}; }, limits);
    Stage(2, "PC-01");
    Stage(3, "");
    Stage(4, "");
    for (uint32_t id : {2u, 3u, 4u}) list.AddUserSession(id, "LAB\\u" + std::to_string(id));
    // Staged after the sessions were added, so it is the last active session.
    Stage(9, "");  // the last active session: what the console's countdown would take
    auto finished = [&](size_t n) {
        return qztest::WaitUntil([&] {
            std::lock_guard<std::mutex> hold(m);
            return done.size() >= n;
        }, 3000);
    };
    // Session 4's limit of 2 minutes with 2 warning minutes gives display, display, warn, display,
    // warn, logoff: six events.
    list.GetUserSessionBySessionId(4)->FSessionLimitManager->StartSessionLimitThread(2, 2, false, "");
    EXPECT_TRUE(finished(6));
    // Hidden, with a one-minute limit and no warnings, session 2 adds only its logoff, for seven
    // events in all.
    list.GetUserSessionBySessionId(2)->FSessionLimitManager->StartSessionLimitThread(1, 0, true, "PC-01");
    EXPECT_TRUE(finished(7));
    std::lock_guard<std::mutex> hold(m);
    // Warnings carry the session's own empty host name, and each logoff names the session that ran
    // the countdown, never 9.
    EXPECT_EQ(done, (Strings{"display 4", "display 4", "warn /4", "display 4", "warn /4", "logoff 4", "logoff 2"}));
}

class LoginTest : public SessionsTest {
protected:
    // Records each call the handler passes on, marking admin logons.
    struct Hook : TCustomLoginHandler {
        Strings* calls;
        explicit Hook(Strings* c) : calls(c) {}
        void LoginUser(const std::string& u, bool admin) override { calls->push_back("in " + u + (admin ? " admin" : "")); }
        void LogoutUser(const std::string& u) override { calls->push_back("out " + u); }
    };
    // Saves the journal's events in its 2.5 form and keeps the state and user_id of each event's
    // first child.
    std::vector<std::string> Kinds(TGuardEventsInfo& journal) {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("command");
        journal.SaveEvents(root, "2.5");
        Strings out;
        for (pugi::xml_node e : root.child("events").children("event"))
            out.push_back(std::string(e.first_child().attribute("state").value()) + " " +
                          e.first_child().attribute("user_id").value());
        return out;
    }
    TLocker locker;
    TEvent news;
    Strings hookCalls;
};

TEST_F(LoginTest, SingleUserStation) {
    TUserCache users(false);
    TGuardEventsInfo journal(users, false);
    // No session list is given, so the handler works as a single-user station.
    TLoginHandler handler({&locker, &journal, &news, nullptr});
    handler.SetCustomLoginHandler(std::make_unique<Hook>(&hookCalls));

    handler.LoginUser("CORP\\jane", true, "");
    handler.LogoutUser("", 1);  // a doubled logout records nothing
    EXPECT_TRUE(log->Has("Doubled logout? Doing nothing"));
    // The logout names another user: the journal's current user is the one logged off.
    handler.LogoutUser("CORP\\bob", 7);
    // Jane gets user id 0, and the logoff naming bob is still recorded against her.
    EXPECT_EQ(Kinds(journal), (Strings{"logon 0", "logoff 0"}));
    EXPECT_EQ(journal.UserName(), "");
    // The hook gets the name passed in, bob, not the journal's user.
    EXPECT_EQ(hookCalls, (Strings{"in CORP\\jane admin", "out CORP\\bob"}));
}

// Logons and logoffs wake the heartbeat. A pulse reaches only a thread that
// is waiting, so each is repeated until the waiter has taken one; a handler
// with nothing else to drive can repeat them harmlessly.
TEST_F(LoginTest, LogonsAndLogoffsWakeTheHeartbeat) {
    // Only the wake-up event is given; the other parts are null.
    TLoginHandler handler({nullptr, nullptr, &news, nullptr});
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"logon", [&] { handler.LoginUser("CORP\\jane", false, ""); }},
        {"logoff", [&] { handler.LogoutUser("CORP\\jane", 1); }},
    };
    for (const auto& c : cases) {
        std::atomic<bool> woke{false};
        // Waits up to ten seconds; true only if a pulse arrives while waiting.
        std::thread waiter([&] { woke = news.WaitFor(10000); });
        EXPECT_TRUE(qztest::WaitUntil([&] {
            c.change();
            return woke.load();
        })) << c.what;
        waiter.join();
    }
    // A doubled logout changes nothing, so it wakes nobody.
    std::atomic<bool> woke{false};
    // The waiter gives up after 300 ms, and the polling gives up after 200 ms, before it does.
    std::thread waiter([&] { woke = news.WaitFor(300); });
    EXPECT_FALSE(qztest::WaitUntil([&] {
        handler.LogoutUser("", 1);
        return woke.load();
    }, 200));
    waiter.join();
    EXPECT_FALSE(woke);
}

TEST_F(LoginTest, MultiSessionHost) {
    Stage(2, "PC-01");
    Stage(3, "");
    Stage(4, "");
    TUserCache users(true);
    // Both the cache and the journal are built for several users at once.
    TGuardEventsInfo journal(users, true);
    TUserSessionsList list(TStationType::stTerminalServer, [] { return TProcessTemplateList{}; });
    TLoginHandler handler({&locker, &journal, &news, &list});
    handler.SetCustomLoginHandler(std::make_unique<Hook>(&hookCalls));

    for (const auto& [id, user] : {std::pair<uint32_t, std::string>{2, "CORP\\jane"}, {3, "CORP\\eve"}, {4, "CORP\\ann"}}) {
        const auto session = list.AddUserSession(id, user);
        // Each logon carries its session's host name: PC-01 for jane, empty for eve and ann.
        handler.LoginUser(user, false, session->FHostname);
    }
    // Logouts are found by session id; the user name passed is not used to pick the session.
    handler.LogoutUser("whatever", 2);
    // Without a host name the session's own user logs off, not the last one to log on (ann).
    handler.LogoutUser("whatever", 3);
    // Session 9 was never added, so this logout reaches neither the journal nor the hook.
    handler.LogoutUser("whatever", 9);  // no such session: logged, nothing recorded
    EXPECT_TRUE(log->Has("Session not found"));
    EXPECT_EQ(list.GetUserSessionBySessionId(2), nullptr);
    EXPECT_EQ(list.GetUserSessionBySessionId(3), nullptr);
    EXPECT_NE(list.GetUserSessionBySessionId(4), nullptr);
    // Logons get ids 0, 1 and 2 in order; the logoffs are jane's (0) and eve's (1), and ann's
    // session remains.
    EXPECT_EQ(Kinds(journal), (Strings{"logon 0", "logon 1", "logon 2", "logoff 0", "logoff 1"}));
    EXPECT_EQ(journal.UserName(), "");  // a hostless logoff ends the station's current user
    // The hook receives the name passed to each logout that found its session, whatever that
    // session's user.
    EXPECT_EQ(hookCalls,
              (Strings{"in CORP\\jane", "in CORP\\eve", "in CORP\\ann", "out whatever", "out whatever"}));
}

TEST_F(LoginTest, DisconnectStopsTheSessionsApplications) {
    Stage(2, "PC-01");
    TUserCache users(true);
    TGuardEventsInfo journal(users, true);
    // Jane is the journal's current user on PC-01, so app events carry her id 0.
    journal.UserChangedWithHostname("", "CORP\\jane", false, "PC-01");
    TUserSessionsList list(TStationType::stTerminalServer, [] { return TProcessTemplateList{}; });
    const auto s = list.AddUserSession(2, "CORP\\jane");
    s->FLMData->FRunningObservedApps = {4, 6};
    // Writes one app_stop per running entry, in list order.
    s->StopApplications(journal);
    EXPECT_EQ(AppEvents(journal), (Strings{"app_stop 4 0", "app_stop 6 0"}));
    // Stopping records events but leaves the running list as it was.
    EXPECT_EQ(s->FLMData->RunningAppsCopy().size(), 2u);
}

// ---- power and application control ----

TEST_F(SessionsTest, PowerOperations) {
    // The only session is staged with state 4, so no active session is found and logoff fails with
    // a log line.
    Stage(1, "").entry.state = 4;  // disconnected console
    EXPECT_EQ(TPowerUtils::GetActiveSessionId(), TPowerUtils::NoSession);
    EXPECT_FALSE(TPowerUtils::LogOffComputer());
    EXPECT_TRUE(log->Has("No active user session"));
    Stage(2, "PC-01");
    Stage(3, "PC-02");
    // Of the staged sessions, the last active one is chosen, and that is the one logged off.
    EXPECT_EQ(TPowerUtils::GetActiveSessionId(), 3u);  // the last active one
    EXPECT_TRUE(TPowerUtils::LogOffComputer());
    EXPECT_EQ(W().loggedOff, std::vector<uint32_t>{3});

    EXPECT_TRUE(TPowerUtils::RestartComputer());
    // Without the shutdown privilege, the power-off still goes ahead and reports success; only the
    // privilege error is logged.
    W().missingPrivileges.insert("SeShutdownPrivilege");
    EXPECT_TRUE(TPowerUtils::ShutdownComputer());
    // The two exits are recorded in call order: the restart, then the power-off.
    ASSERT_EQ(W().machineExits.size(), 2u);
    EXPECT_TRUE(W().machineExits[0].restart);
    EXPECT_FALSE(W().machineExits[1].restart);
    EXPECT_TRUE(log->Has("ExitWindows::AdjustTokenPrivileges error 1300 " + platform::SystemErrorText(1300)));
}

// A program with unsaved work (an editor, a half-written exam) must not keep
// a lab's machine up against the administrator's restart or power-off, and
// the system's log must read the exit as planned, not as a crash.
TEST_F(SessionsTest, RestartAndPowerOffCloseProgramsWithUnsavedWorkAndArePlanned) {
    // Even with unsaved work present, each exit is recorded as planned, with a nonzero reason.
    W().unsavedWork = true;
    const struct {
        const char* what;
        bool (*call)();
        bool restart;
    } cases[] = {{"restart", &TPowerUtils::RestartComputer, true}, {"power-off", &TPowerUtils::ShutdownComputer, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        W().machineExits.clear();
        EXPECT_TRUE(c.call());
        ASSERT_EQ(W().machineExits.size(), 1u);
        EXPECT_EQ(W().machineExits[0].restart, c.restart);
        EXPECT_TRUE(W().machineExits[0].planned);
        EXPECT_NE(W().machineExits[0].reason, 0u);
    }
}

// A program a user names winlogon.exe must never lend its token to a start
// with UI access: only the system's own image running as the system account
// counts, and only the first such process of the session.
TEST_F(SessionsTest, ProgramsInUserSessionsStartOnlyFromTheSystemsLogonProcess) {
    const std::string system = "C:\\Windows\\System32\\winlogon.exe";
    struct Impostor {
        const char* what;
        std::string path, sid;
    };
    const Impostor impostors[] = {
        {"renamed in a user's folder", "C:\\Users\\kid\\AppData\\Local\\Temp\\winlogon.exe", "S-1-5-21-7-1001"},
        {"system image, user's token", system, "S-1-5-21-7-1001"},
        {"own image, system token", "C:\\Temp\\winlogon.exe", "S-1-5-18"},
        {"beside the system folder", "C:\\Windows\\System32\\x\\winlogon.exe", "S-1-5-18"},
        {"unreadable token", system, ""},
    };
    // Each case starts from an empty process table, so only the impostor can be considered at
    // first.
    for (const Impostor& c : impostors) {
        W().processes.clear();
        W().startedAsUser.clear();
        // Pid 20 in session 2 carries the impostor's path and token SID; the start must then fail
        // without launching anything.
        qztest::StageProcess(20, c.path, 2, 0).tokenSid = c.sid;
        W().processes.back().tokenUser = "LAB\\kid";
        EXPECT_FALSE(TApplicationUtils::StartApplication(2, "C:\\Program Files\\Tallisto\\QZMessenger.exe", "-k 1"))
            << c.what;
        EXPECT_TRUE(W().startedAsUser.empty()) << c.what;
        // Listed first, it doesn't keep the real one from being taken.
        qztest::StageProcess(21, "C:\\WINDOWS\\system32\\WinLogon.EXE", 2, 0).tokenSid = "S-1-5-18";
        qztest::StageProcess(22, system, 2, 0).tokenSid = "S-1-5-18";
        EXPECT_TRUE(TApplicationUtils::StartApplication(2, "C:\\Program Files\\Tallisto\\QZMessenger.exe", "-k 1"))
            << c.what;
        ASSERT_EQ(W().startedAsUser.size(), 1u) << c.what;  // the first accepted only
        const auto& started = W().startedAsUser[0];
        EXPECT_EQ(started.logonPid, 21u) << c.what;
        EXPECT_EQ(started.commandLine, "-k 1");
        EXPECT_EQ(started.desktop, "winsta0\\default");
        // Starts from this call ask for UI access on the user's visible desktop, with the logon
        // process's system token.
        EXPECT_TRUE(started.uiAccess);
        EXPECT_EQ(started.tokenSid, "S-1-5-18");
    }
    EXPECT_TRUE(log->Has("Start UI module: process 20 is not the system's winlogon.exe"));

    W().processes.clear();
    // Only session 3 has a logon process, so a start in session 9 fails.
    qztest::StageProcess(23, system, 3, 0).tokenSid = "S-1-5-18";
    EXPECT_FALSE(TApplicationUtils::StartApplication(9, "C:\\x.exe", ""));
    W().startAsUserFails = true;
    // A failed start-as-user returns false and logs the system's error text.
    EXPECT_FALSE(TApplicationUtils::StartApplication(3, "C:\\x.exe", ""));
    EXPECT_TRUE(log->Has("Start UI module: can not start process " + platform::SystemErrorText(2)));
}

// A program asked for with UI access doesn't start without it: the refusal
// is logged as what it is.
TEST_F(SessionsTest, AProgramWhoseUiAccessIsRefusedDoesNotStart) {
    qztest::StageProcess(23, "C:\\Windows\\System32\\winlogon.exe", 3, 0).tokenSid = "S-1-5-18";
    // With UI access refused, nothing is launched and the refusal's own error text is logged.
    W().uiAccessRefused = true;
    EXPECT_FALSE(TApplicationUtils::StartApplication(3, "C:\\x.exe", ""));
    EXPECT_TRUE(W().startedAsUser.empty());
    EXPECT_TRUE(log->Has("Start UI module: can not give the program UI access " + platform::SystemErrorText(1314)));
}

TEST_F(SessionsTest, StopApplicationEndsOnlyTheAgentsCompanions) {
    auto proc = [](uint32_t pid, uint32_t session, const std::string& path) {
        qztest::StageProcess(pid, path, session, 0);
    };
    // Only the agent's own companions, from its own folder, are ended.
    proc(30, 2, "C:\\Program Files\\Tallisto\\qzmessenger.exe");
    // Ended despite the different case of the folder's path, so the folder match ignores case.
    proc(31, 2, "C:\\Program Files\\Tallisto\\DOZudezoz.exe");
    // Same file name, but outside the agent's folder, so it is left running.
    proc(32, 2, "C:\\Temp\\QZMessenger.exe");
    TProcessList list;
    // The list mirrors each staged process's pid and path, the two fields StopApplication is
    // given.
    for (const auto& p : W().processes) {
        TProcessInfo info;
        info.FPId = p.pid;
        info.FProcessPath = p.path;
        list.push_back(info);
    }
    TApplicationUtils::StopApplication(list);
    EXPECT_EQ(W().terminated, (std::vector<uint32_t>{30, 31}));
}

}  // namespace
