/*
 * Exercises the metering of observed applications at three levels. CompareRunningApps diffs the
 * ids running before and now into started and finished ids. MeterScope matches one process list
 * against a scope's templates and journals those changes. TLicenseManagerThread repeats such
 * passes over the station and each user session, either on a thread of its own or on the main
 * loop. MeteringTest shares one TLicenseManagerData and a journal that is read back through
 * AppEvents. MeteringLoopTest adds a sessions list, fake platform sessions and a snapshot callback
 * with an optional hook that runs just before each snapshot is handed over.
 */
#include "monitor/LicenseManager.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/MainThread.h"

#include "protocol/AppState.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/UserCache.h"
#include "sessions/UserSessions.h"
#include "tests/support/JournalView.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::AppEvents;
using Ids = std::vector<int32_t>;
using Strings = std::vector<std::string>;

namespace {

// Lists go in unsorted and with repeats, and repeats count as one application. For previous {1, 2,
// 2, 5} and now {2, 3, 3, 5, 9, 9}: 3 and 9 are new, so started is {3, 9}; 1 is gone, so finished
// is {1}. 2 and 5 run in both lists, and a change in their counts is neither a start nor a stop.
TEST(CompareRunningApps, SortedMergeCountsEachIdOnce) {
    struct Case {
        Ids previous, now, started, finished;
    };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{}, {7, 7, 3}, {3, 7}, {}},
        {{7}, {7, 7}, {}, {}},        // a second process of a running application
        {{7, 7}, {7}, {}, {}},        // one of two ends
        {{7, 7}, {}, {}, {7}},        // the last one ends
        {{1, 2, 2, 5}, {2, 3, 3, 5, 9, 9}, {3, 9}, {1}},
        {{4, 4, 6, 6, 8}, {1, 1, 6}, {1}, {4, 8}},
        {{-2, 0}, {-2, 0}, {}, {}},
    };
    for (const Case& c : cases) {
        // The arguments are copied because the call works on them in place, and the check below
        // reads now after it returns.
        Ids previous = c.previous, now = c.now;
        const TMeteringChange change = CompareRunningApps(previous, now);
        EXPECT_EQ(change.started, c.started);
        EXPECT_EQ(change.finished, c.finished);
        // The call leaves now sorted in place.
        EXPECT_TRUE(std::is_sorted(now.begin(), now.end()));
    }
}

// Templates over the image path only; the other patterns fit anything.
TProcessTemplateList Templates(const std::vector<std::pair<int32_t, Strings>>& apps) {
    // One template per pair, kept in the given order, with one alternative per path string, so a
    // template fits when any of its paths does.
    TProcessTemplateList list;
    for (const auto& [id, paths] : apps) {
        auto t = std::make_unique<TProcessTemplate>();
        t->SetId(id);
        for (const auto& path : paths) t->AddSimpleTemplate().SetPathTemplate(path);
        list.push_back(std::move(t));
    }
    return list;
}

TProcessInfo Process(uint32_t pid, const std::string& path, uint32_t session = 1) {
    // The session defaults to 1. Only the loop tests pass other values.
    TProcessInfo p;
    p.FPId = pid;
    p.FProcessPath = path;
    p.FSessionId = session;
    return p;
}

class MeteringTest : public qztest::PlatformTest {
protected:
    void SetUp() override {
        // Each test starts with one user known to the journal and with Receipting(1) already
        // called, before any pass runs.
        PlatformTest::SetUp();
        journal.UserChanged("", "CORP\\jane", false, "");
        journal.Receipting(1);
    }
    bool Pass(TProcessList processes, const std::string& scope = "") {
        // Returns true when the pass started or finished any application. In the first test, the
        // first calc counts. A second calc process, or the first one ending while the second runs,
        // does not count. Notepad fits nothing, so its pass ends calc's last process.
        return MeterScope(processes, data, scope, journal);
    }
    TUserCache users{false};
    TGuardEventsInfo journal{users, false};
    TLicenseManagerData data;
};

TEST_F(MeteringTest, OneStartPerApplicationAndAStopWhenItsLastProcessEnds) {
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}, {8, {"*\\paint.exe"}}}));
    // The two paths differ only in letter case. Both fit template 7 because path matching folds
    // case by default.
    const auto calcA = Process(100, "C:\\Tools\\calc.exe"), calcB = Process(101, "C:\\Tools\\CALC.EXE");
    EXPECT_TRUE(Pass({calcA}));
    EXPECT_FALSE(Pass({calcA, calcB}));
    EXPECT_FALSE(Pass({calcB}));
    EXPECT_EQ(data.RunningAppsCopy(), Ids{7});
    EXPECT_TRUE(Pass({Process(102, "C:\\Other\\notepad.exe")}));  // fits nothing
    // Each event reads as kind, application id, and the number that the concurrent test keys as
    // the user; the user set up here shows as 0.
    EXPECT_EQ(AppEvents(journal), (Strings{"app_start 7 0", "app_stop 7 0"}));
    EXPECT_TRUE(log->Has("Started Apps 7"));
    EXPECT_TRUE(log->Has("Finished Apps 7"));
}

TEST_F(MeteringTest, AProcessCountsForTheFirstTemplateThatFits) {
    data.SetObservedApps(Templates({{9, {"c:\\a\\*.exe;c:\\b\\*.exe"}}, {3, {"*"}}, {5, {"*\\calc.exe"}}}));
    // Template 9 is listed first, and its path list covers C:\B and C:\A, so those two processes
    // count for 9. D:\calc.exe fails 9, then fits the "*" of 3 before 5 is tried, so 5 never runs.
    // The running list comes back sorted: {3, 9, 9}.
    EXPECT_TRUE(Pass({Process(100, "C:\\B\\calc.exe"), Process(101, "D:\\calc.exe"), Process(102, "C:\\A\\x.exe")}));
    EXPECT_EQ(data.RunningAppsCopy(), (Ids{3, 9, 9}));
    EXPECT_EQ(AppEvents(journal), (Strings{"app_start 3 0", "app_start 9 0"}));
}

TEST_F(MeteringTest, ChangingTheListStopsWhatIsNoLongerObserved) {
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}, {8, {"*\\paint.exe"}}}));
    const TProcessList both = {Process(100, "C:\\calc.exe"), Process(101, "C:\\paint.exe")};
    Pass(both);
    // Dropping 7 from the list stops it on the next pass even though calc still runs. The empty
    // list then stops 8 the same way.
    data.SetObservedApps(Templates({{8, {"*\\paint.exe"}}}));
    EXPECT_TRUE(Pass(both));
    data.SetObservedApps({});
    EXPECT_TRUE(Pass(both));
    EXPECT_EQ(AppEvents(journal),
              (Strings{"app_start 7 0", "app_start 8 0", "app_stop 7 0", "app_stop 8 0"}));
    EXPECT_TRUE(data.RunningAppsCopy().empty());
}

TEST_F(MeteringTest, DiagnosticBlockOnlyAtTheFinestLevel) {
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}}));
    // At the finer level the pass writes no diagnostic block. At the finest level the empty pass
    // writes it with 7 as the previous list and nothing as the current one.
    TLogger::SetMainLevel(logFiner);
    Pass({Process(100, "C:\\calc.exe")});
    EXPECT_FALSE(log->Has("Fighting with a big thick Gluk"));
    TLogger::SetMainLevel(logFinest);
    Pass({});
    EXPECT_TRUE(log->Has("Fighting with a big thick Gluk"));
    EXPECT_TRUE(log->Has("Previous running applications: 7"));
    EXPECT_TRUE(log->Has("Now running applications: "));
}

TEST_F(MeteringTest, HugeTemplateListsAndLongValuesAreMeteredInFull) {
    TProcessTemplateList list;
    // Every long pattern starts with 'a' and is over 8000 characters long, while both paths start
    // with "C:\". Only the last template, 2999, can fit, and the 20000-character path fits it.
    const std::string longPattern = std::string(5000, 'a') + "*" + std::string(3000, '?') + "*x.exe";
    for (int i = 0; i < 3000; ++i) {
        auto t = std::make_unique<TProcessTemplate>();
        t->SetId(i);
        t->AddSimpleTemplate().SetPathTemplate(i == 2999 ? "*\\last.exe" : longPattern + std::to_string(i));
        list.push_back(std::move(t));
    }
    data.SetObservedApps(std::move(list));
    const std::string longPath = "C:\\" + std::string(20000, 'a') + "\\last.exe";
    EXPECT_TRUE(Pass({Process(100, longPath), Process(101, "C:\\" + std::string(9000, 'a') + "x.exe")}));
    EXPECT_EQ(data.RunningAppsCopy(), Ids{2999});
}

// ---- the thread's loop over scopes ----

class MeteringLoopTest : public MeteringTest {
protected:
    TLicenseManagerThread Thread(TUserSessionsList* sessions) {
        // The deps point at fixture members. The snapshot callback runs beforeSnapshot when it is
        // set, then returns a copy of snapshot, so a test steers a pass by editing either one.
        // news is the event the heartbeat test waits on, and passes are 20 ms apart.
        TLicenseManagerThread::Deps deps;
        deps.StationData = &data;
        deps.GuardEvents = &multiJournal;
        deps.News = &news;
        deps.Sessions = sessions;
        deps.Snapshot = [this] {
            if (beforeSnapshot) beforeSnapshot();
            return snapshot;
        };
        deps.PeriodMs = 20;
        return TLicenseManagerThread(deps);
    }
    void StageSession(uint32_t id, const std::string& user, const std::string& client) {
        // The session is staged twice: in the fake platform with its client host name, and in the
        // sessions list with its user.
        platform::fake::FakeSession s;
        s.entry.id = id;
        s.client = client;
        W().sessions.push_back(s);
        sessions.AddUserSession(id, user);
    }
    TUserCache multiUsers{true};
    TGuardEventsInfo multiJournal{multiUsers, true};
    TEvent news;
    TProcessList snapshot;
    std::function<void()> beforeSnapshot;
    TUserSessionsList sessions{TStationType::stTerminalServer,
                               [] { return Templates({{7, {"*\\calc.exe"}}, {8, {"*\\paint.exe"}}}); }};
};

TEST_F(MeteringLoopTest, EachSessionIsItsOwnScope) {
    StageSession(2, "CORP\\jane", "PC-01");
    StageSession(3, "CORP\\bob", "PC-02");
    StageSession(4, "CORP\\eve", "");  // no host name: metered against the station's lists
    multiJournal.UserChangedWithHostname("", "CORP\\jane", false, "PC-01");
    multiJournal.UserChangedWithHostname("", "CORP\\bob", false, "PC-02");
    multiJournal.Receipting(2);
    data.SetObservedApps(Templates({{8, {"*\\paint.exe"}}}));
    // Jane (0) and bob (1) each start 7 in their own sessions. Eve never reached the journal, so
    // she shows as -1. Her session has no host name, so only her paint fits the station's list and
    // starts 8; her calc fits nothing there.
    snapshot = {Process(100, "C:\\calc.exe", 2), Process(101, "C:\\calc.exe", 3), Process(102, "C:\\calc.exe", 9),
                Process(103, "C:\\paint.exe", 4), Process(104, "C:\\calc.exe", 4)};
    auto thread = Thread(&sessions);
    EXPECT_TRUE(thread.RunOnce());
    // Session 9 isn't listed: its process isn't metered anywhere.
    EXPECT_EQ(AppEvents(multiJournal), (Strings{"app_start 7 0", "app_start 7 1", "app_start 8 -1"}));
    EXPECT_EQ(sessions.GetUserSessionBySessionId(2)->FLMData->RunningAppsCopy(), Ids{7});
    EXPECT_EQ(data.RunningAppsCopy(), Ids{8});
    EXPECT_TRUE(log->Has("Controlled app was started/finished"));
    // The same snapshot again changes nothing, so the pass reports false.
    EXPECT_FALSE(thread.RunOnce());
}

// Two sessions whose client names couldn't be read both meter against the
// station's templates; each keeps its own running list, so one pass doesn't
// undo the other's and nothing flips between start and stop.
TEST_F(MeteringLoopTest, HostlessSessionsKeepRunningListsOfTheirOwn) {
    // Both users reach the journal this time, so eve is 0 and ann is 1.
    StageSession(4, "CORP\\eve", "");
    StageSession(5, "CORP\\ann", "");
    multiJournal.UserChangedWithHostname("", "CORP\\eve", false, "");
    multiJournal.UserChangedWithHostname("", "CORP\\ann", false, "");
    multiJournal.Receipting(2);
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}, {8, {"*\\paint.exe"}}}));
    snapshot = {Process(100, "C:\\calc.exe", 4), Process(101, "C:\\paint.exe", 5), Process(102, "C:\\paint.exe", 5)};
    auto thread = Thread(&sessions);
    EXPECT_TRUE(thread.RunOnce());
    // Three more passes on the same snapshot change nothing: neither session's pass treats the
    // other's applications as ended.
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(thread.RunOnce()) << pass;
    EXPECT_EQ(AppEvents(multiJournal), (Strings{"app_start 7 0", "app_start 8 1"}));
    // The console's report lists what they run together.
    EXPECT_EQ(data.RunningAppsCopy(), (Ids{7, 8, 8}));

    snapshot = {Process(101, "C:\\paint.exe", 5)};  // eve's calc ends
    // Only eve's calc stops. The station's list drops to ann's single paint process.
    EXPECT_TRUE(thread.RunOnce());
    EXPECT_FALSE(thread.RunOnce());
    EXPECT_EQ(AppEvents(multiJournal), (Strings{"app_start 7 0", "app_start 8 1", "app_stop 7 0"}));
    EXPECT_EQ(data.RunningAppsCopy(), Ids{8});
    // A session's own list is what its logoff stops.
    sessions.GetUserSessionBySessionId(5)->StopApplications(multiJournal);
    EXPECT_EQ(AppEvents(multiJournal).back(), "app_stop 8 1");
}

TEST_F(MeteringLoopTest, ASessionThatVanishesMidPassIsSkipped) {
    StageSession(2, "CORP\\jane", "PC-01");
    StageSession(3, "CORP\\bob", "PC-02");
    snapshot = {Process(100, "C:\\calc.exe", 2), Process(101, "C:\\calc.exe", 3)};
    // The hook runs inside the pass, just before the snapshot is handed over, so only bob's calc
    // start is journaled.
    beforeSnapshot = [this] { sessions.RemoveUserSession(sessions.GetUserSessionBySessionId(2)); };
    auto thread = Thread(&sessions);
    // The ids are taken after the snapshot, so session 2 is simply gone.
    EXPECT_TRUE(thread.RunOnce());
    EXPECT_EQ(AppEvents(multiJournal).size(), 1u);
}

TEST_F(MeteringLoopTest, SingleUserStationMetersTheWholeSnapshotAndGoesOnAfterErrors) {
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}}));
    // Without a sessions list, every process counts for the station whatever its session, so the
    // two calcs give {7, 7}.
    snapshot = {Process(100, "C:\\calc.exe", 1), Process(101, "C:\\calc.exe", 5)};
    auto thread = Thread(nullptr);
    EXPECT_TRUE(thread.RunOnce());
    EXPECT_EQ(data.RunningAppsCopy(), (Ids{7, 7}));
    // A snapshot that throws makes the pass return false and log the error rather than pass the
    // exception on.
    beforeSnapshot = [] { throw std::runtime_error("snapshot broke"); };
    EXPECT_FALSE(thread.RunOnce());
    EXPECT_TRUE(log->Has("Error in License Manager snapshot broke"));
}

TEST_F(MeteringLoopTest, ThreadMetersUntilTerminatedAndWakesTheHeartbeat) {
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}}));
    // Every pass changes something, so a waiter that comes late still wakes.
    int passes = 0;
    // Odd passes see calc and even ones see nothing, so every pass starts or stops 7.
    beforeSnapshot = [&] {
        snapshot.clear();
        if (++passes % 2) snapshot.push_back(Process(100, "C:\\calc.exe"));
    };
    std::atomic<bool> woke{false};
    // The waiter blocks on news for up to 5000 ms and is started before the metering thread.
    std::thread waiter([&] { woke = news.WaitFor(5000); });
    auto thread = Thread(nullptr);
    // Resume starts the passes. Terminate and WaitFor end them before the fixture members they
    // point at are destroyed.
    thread.Resume();
    waiter.join();
    EXPECT_TRUE(woke);
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(log->Has("License Manager has been launched"));
}

// The agent meters on its main loop instead of a thread of its own: every
// pass runs there, the heartbeat still hears of changes, and after Terminate
// no pass begins (the job may outlive the object on the loop).
TEST_F(MeteringLoopTest, OnTheMainLoopPassesRunThereUntilTerminated) {
    data.SetObservedApps(Templates({{7, {"*\\calc.exe"}}}));
    // Every pass records its thread under idsLock; passes is atomic because the test thread reads
    // it while the loop runs.
    std::mutex idsLock;
    std::set<std::thread::id> passThreads;
    std::atomic<int> passes{0};
    beforeSnapshot = [&] {
        {
            std::lock_guard<std::mutex> hold(idsLock);
            passThreads.insert(std::this_thread::get_id());
        }
        snapshot.clear();
        if (++passes % 2) snapshot.push_back(Process(100, "C:\\calc.exe"));
    };
    auto& q = TMainThreadQueue::Instance();
    // The singleton queue runs its loop on a separate thread, so the passes' thread can be told
    // apart from the test's.
    std::thread loop([&] { q.Run(nullptr); });
    const std::thread::id loopId = loop.get_id();
    {
        auto metering = Thread(nullptr);
        // RunOnMainLoop schedules the passes on the queue instead of starting a thread.
        metering.RunOnMainLoop();
        EXPECT_TRUE(news.WaitFor(5000));
        EXPECT_TRUE(qztest::WaitUntil([&] { return passes >= 3; }));
        metering.Terminate();
        metering.WaitFor();
    }
    // Counted after the object is gone. Quit is posted behind any pass job already queued, so a
    // pass that still began would raise the count before the loop ends.
    const int afterTerminate = passes;
    q.Post([&] { q.Quit(); });
    loop.join();
    EXPECT_EQ(passes.load(), afterTerminate);
    EXPECT_EQ(passThreads, (std::set<std::thread::id>{loopId}));
    EXPECT_TRUE(log->Has("License Manager has been launched"));
    q.BindToCurrentThread();
}

// The heartbeat, a command's control state, session changes and the
// metering pass share these lists. Under the thread sanitizer this shows a
// lock-order or data race; anywhere, the journal must still tell a story the
// lists agree with: per scope and application, starts and stops alternate,
// and what is left started is what runs at the end.
TEST_F(MeteringLoopTest, ConcurrentHeartbeatCommandsSessionsAndMetering) {
    TAppStateContext ctx;
    // ctx ties the state to the multi-session journal. The two hooks let heartbeat responses carry
    // the sessions, and let control states hand per-session states to the sessions list together
    // with the current app cache.
    ctx.GuardEvents = &multiJournal;
    ctx.UserCache = &multiUsers;
    ctx.SupportMultipleSessions = true;
    TApplicationState state(ctx);
    state.Context().SaveSessions = [this](pugi::xml_node& root) { sessions.SaveToXML(root); };
    state.Context().AppCtrlStates = [&](const pugi::xml_node& n) {
        sessions.ApplyAppCtrlStates(n, state.AppCacheCopy());
    };
    StageSession(2, "CORP\\jane", "PC-01");
    StageSession(3, "CORP\\bob", "PC-02");
    multiJournal.UserChangedWithHostname("", "CORP\\jane", false, "PC-01");
    multiJournal.UserChangedWithHostname("", "CORP\\bob", false, "PC-02");
    snapshot = {Process(100, "C:\\calc.exe", 2), Process(101, "C:\\paint.exe", 3), Process(102, "C:\\calc.exe", 1)};
    TLicenseManagerThread::Deps deps;
    deps.StationData = &state.LMData();
    deps.GuardEvents = &multiJournal;
    deps.Sessions = &sessions;
    deps.Snapshot = [this] { return snapshot; };
    TLicenseManagerThread meter(deps);
    // The server's control state: odd rounds observe calc, even rounds nothing.
    auto controlState = [&](int round) {
        // Each round carries its own modifytime. Jane's session is named by host name and bob's by
        // session id.
        const std::string apps = round % 2 ? "<application id=\"7\"><path>*\\calc.exe</path><company>*</company>"
                                             "<version>*</version><name>*</name></application>"
                                           : "";
        pugi::xml_document doc;
        doc.load_string(("<control_state><apps><app_cache modifytime=\"" + std::to_string(round) + "\">" + apps +
                         "</app_cache></apps><app_ctrl_states><app_ctrl_state hostname=\"PC-01\"/>"
                         "<app_ctrl_state session_id=\"3\"/></app_ctrl_states></control_state>")
                            .c_str());
        // ProcessControlState runs with the state's recursive lock held.
        std::lock_guard<std::recursive_mutex> lock(state.StateLock());
        state.ProcessControlState(doc.document_element(), true);
    };

    std::atomic<bool> stop{false};
    std::atomic<int> passes{0}, heartbeats{0}, rounds{0}, sessionChanges{0};
    std::atomic<int> badHeartbeats{0};
    std::atomic<uint32_t> lastEve{0};
    std::vector<std::thread> threads;
    // There are four threads: metering passes, heartbeat responses, control-state rounds, and
    // session churn.
    threads.emplace_back([&] {
        while (!stop) meter.RunOnce(), ++passes;
    });
    threads.emplace_back([&] {
        while (!stop) {
            bool noChange;
            pugi::xml_document doc;
            // Every response built while the other threads change the lists must still parse as
            // XML.
            if (!doc.load_string(state.CreateResponse(noChange).c_str())) ++badHeartbeats;
            ++heartbeats;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) controlState(i), ++rounds;
    });
    threads.emplace_back([&] {
        // Each round stops and removes the previous eve session, then adds one under the next id,
        // so exactly one eve session is left after a round.
        for (uint32_t i = 10; !stop; ++i) {
            if (auto s = sessions.GetUserSessionBySessionId(i - 1)) {
                s->StopApplications(multiJournal);
                sessions.RemoveUserSession(s);
            }
            sessions.AddUserSession(i, "CORP\\eve");
            lastEve = i;
            ++sessionChanges;
        }
    });
    // Enough of each to overlap, however slowly the sanitizers let them run.
    const bool overlapped = qztest::WaitUntil(
        [&] { return passes >= 50 && heartbeats >= 20 && rounds >= 50 && sessionChanges >= 50; }, 60000);
    // stop is raised before the joins and the count is checked after them, so a timeout still ends
    // every thread.
    stop = true;
    for (auto& t : threads) t.join();
    ASSERT_TRUE(overlapped) << passes << " passes, " << heartbeats << " heartbeats, " << rounds << " rounds, "
                            << sessionChanges << " session changes";
    EXPECT_EQ(badHeartbeats.load(), 0);

    // Settled: calc observed, one pass over what runs now.
    controlState(1);
    // One pass with calc observed again and no other thread running.
    meter.RunOnce();
    std::vector<uint32_t> ids;
    sessions.GetSessionIdsList(ids);
    // Only the last eve session survives the churn.
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, lastEve.load()}));
    EXPECT_EQ(sessions.GetUserSessionBySessionId(2)->FLMData->RunningAppsCopy(), Ids{7});
    EXPECT_TRUE(sessions.GetUserSessionBySessionId(3)->FLMData->RunningAppsCopy().empty());
    EXPECT_TRUE(state.LMData().RunningAppsCopy().empty());  // eve runs nothing; session 1 isn't metered

    std::map<std::string, int> started;  // "id user_id" -> 1 while started
    int outOfTurn = 0;
    std::string firstOutOfTurn;
    for (const std::string& e : AppEvents(multiJournal)) {
        // The key is everything after the first space: the application id and the user.
        const size_t space = e.find(' ');
        const bool start = e.compare(0, space, "app_start") == 0;
        int& on = started[e.substr(space + 1)];
        // A start while already started, or a stop while already stopped, breaks the alternation.
        // Entries default to 0, so a stop with no start before it counts too. The first such event
        // goes into the failure message.
        if (on == (start ? 1 : 0) && outOfTurn++ == 0) firstOutOfTurn = e;
        on = start ? 1 : 0;
    }
    EXPECT_EQ(outOfTurn, 0) << "first: " << firstOutOfTurn;
    EXPECT_EQ(started["7 0"], 1);  // jane's calc runs
    started.erase("7 0");
    // Every other pairing must end stopped, including each removed eve session's.
    for (const auto& [key, on] : started) EXPECT_EQ(on, 0) << key;
}

}  // namespace
