/*
 * These tests check the service framework's pure helpers (switch parsing, control-parameter
 * packing, accepted-control masks, checkpoints, type codes) and then run whole services against
 * the fake platform reached through W(). That fake records status reports, the registered control
 * handler, event-log entries, installed services and console messages. The running tests start
 * Main on a thread, wait with WaitUntil for a reported state, send controls through the captured
 * handler, then join. The Installation fixture drives TServiceApplication's singleton through Run,
 * with one TTallistoClient registered for each test.
 */
#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/TestSupport.h"
#include "service/QZServiceBootstrap.h"
#include "service/ServiceBootstrapProxy.h"
#include "service/ServiceFramework.h"
#include "common/EventLoggerHandler.h"
#include "platform/Registry.h"
#include "platform/Console.h"

using namespace qz;
using qztest::PlatformTest;
using qztest::WaitUntil;

TEST(Switches, IntroducerCaseAndCombinations) {
    // Each case pairs an argument list with the three flags ParseSwitches must set. The cases show
    // that a switch needs a single "/" or "-" introducer, matches whole words in any case, and
    // that unknown arguments are skipped without clearing flags already found.
    struct Case {
        std::vector<std::string> args;
        bool install, uninstall, silent;
    } cases[] = {
        {{"/install"}, true, false, false},
        {{"-INSTALL"}, true, false, false},
        {{"/InStAlL", "-silent"}, true, false, true},
        {{"-uninstall", "/SILENT"}, false, true, true},
        {{"install"}, false, false, false},         // no introducer
        {{"--install"}, false, false, false},       // not the switch
        {{"/installx", "/bogus"}, false, false, false},
        {{"/x", "/uninstall", "/install"}, true, true, false},
        {{}, false, false, false},
    };
    for (const auto& c : cases) {
        const TSwitches s = ParseSwitches(c.args);
        EXPECT_EQ(s.install, c.install) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.uninstall, c.uninstall) << ::testing::PrintToString(c.args);
        EXPECT_EQ(s.silent, c.silent) << ::testing::PrintToString(c.args);
    }
}

TEST(ControlMessage, PacksAndSplitsSessionChange) {
    // The first word is the notification's size field and the second is the session id that
    // PackControlLParam folds into the result.
    const uint32_t notification[2] = {8, 3};  // size field, then the session id
    const uint32_t lp = PackControlLParam(14, 5, notification);
    // 305 equals 3*100+5, so the id and the event are both recoverable from one 32-bit value.
    EXPECT_EQ(lp, 305u);
    EXPECT_EQ(SessionEventOf(lp), 5u);
    EXPECT_EQ(SessionIdOf(lp), 3u);

    // The id 42949672 with event 11 gives 4294967211 under the same scheme, just below the 32-bit
    // limit. This checks that the largest ids still split back correctly.
    const uint32_t big[2] = {8, 42949672};
    const uint32_t lpBig = PackControlLParam(14, 11, big);
    EXPECT_EQ(SessionIdOf(lpBig), 42949672u);
    EXPECT_EQ(SessionEventOf(lpBig), 11u);

    // Without notification data, code 13 passes the event through unchanged, code 14 keeps only
    // the event, and code 1 yields 0.
    EXPECT_EQ(PackControlLParam(13, 0x12, nullptr), 0x12u);
    EXPECT_EQ(PackControlLParam(1, 77, nullptr), 0u);
    EXPECT_EQ(PackControlLParam(14, 5, nullptr), 5u);
}

TEST(ServiceStatus, AcceptedControlsAndCheckPoints) {
    // No controls are accepted while start is pending. From Running, the first flag adds 0x1, the
    // second adds 0x2, and the third adds 0xC0 on top of a base of 0x4.
    EXPECT_EQ(ControlsAccepted(TCurrentStatus::csStartPending, true, false, true), 0u);
    EXPECT_EQ(ControlsAccepted(TCurrentStatus::csRunning, true, false, true), 0xC5u);
    EXPECT_EQ(ControlsAccepted(TCurrentStatus::csStopPending, true, false, true), 0xC5u);
    EXPECT_EQ(ControlsAccepted(TCurrentStatus::csRunning, true, true, false), 0x7u);
    EXPECT_EQ(ControlsAccepted(TCurrentStatus::csRunning, false, false, false), 0x4u);

    TCheckPointCounter cp;
    using S = TCurrentStatus;
    // The counter starts pending phases at 1 and counts up, and it reports 0 in steady states. The
    // first stop-pending report after Running is 0, and the next one is 1.
    const std::pair<S, uint32_t> seq[] = {{S::csStartPending, 1}, {S::csStartPending, 2}, {S::csRunning, 0},
                                          {S::csRunning, 0},      {S::csStopPending, 0},  {S::csStopPending, 1},
                                          {S::csStopped, 0}};
    for (const auto& [status, expected] : seq) EXPECT_EQ(cp.Next(status), expected);

    EXPECT_EQ(ServiceTypeValue(TServiceType::stWin32, 1, false), 0x10u);
    // A second argument of 2 with the flag set yields 0x120 where 1 without it yields 0x10. A boot
    // start type maps to 2 for a Win32 service and to 0 for a device.
    EXPECT_EQ(ServiceTypeValue(TServiceType::stWin32, 2, true), 0x120u);
    EXPECT_EQ(StartTypeValue(TStartType::stBoot, TServiceType::stWin32), 2u);
    EXPECT_EQ(StartTypeValue(TStartType::stBoot, TServiceType::stDevice), 0u);
    EXPECT_EQ(StartTypeValue(TStartType::stManual, TServiceType::stWin32), 3u);
}

namespace {

// A service definition that records what the framework asks of it.
class RecordingService : public TService {
public:
    // The service's name is "Probe"; dispatch and handler registration use this name.
    RecordingService() : TService("Probe") {
        DisplayName = "Probe Service";
        AllowPause = false;
        // Counts every start. failStart throws, so the framework's exception path can be tested;
        // otherwise startResult decides whether the start counts as done.
        OnStart = [this](TService&, bool& started) {
            ++starts;
            if (failStart) throw std::runtime_error("boom");
            started = startResult;
        };
        // stopResult lets a test refuse a stop and then accept one later.
        OnStop = [this](TService&, bool& stopped) {
            ++stops;
            stopped = stopResult;
        };
    }
    // Records session-change events so tests can compare them with the packed control they sent.
    void ServiceSessionChange(uint32_t e, uint32_t id) override {
        sessionEvents.push_back({e, id});
    }
    // The counters are atomic because the service thread writes them while the test thread polls
    // them in WaitUntil.
    std::atomic<int> starts{0}, stops{0};
    bool failStart = false, startResult = true, stopResult = true;
    std::vector<std::pair<uint32_t, uint32_t>> sessionEvents;
};

class ServiceRun : public PlatformTest {
protected:
    // Returns a copy taken under the fake's lock, so callers can iterate while the service thread
    // keeps reporting.
    std::vector<platform::scm::StatusReport> Reports() {
        std::lock_guard<std::recursive_mutex> l(W().lock);
        return W().statusReports;
    }
    bool ReachedState(uint32_t state) {
        for (auto& r : Reports())
            if (r.currentState == state) return true;
        return false;
    }
    // Copies the handler under the lock and calls it after the lock is released, so the lock isn't
    // held while the handler runs. If no handler was registered, ASSERT_TRUE returns from Control
    // only, and the test goes on.
    void Control(uint32_t code, uint32_t eventType = 0, const void* data = nullptr) {
        platform::scm::ControlHandler h;
        {
            std::lock_guard<std::recursive_mutex> l(W().lock);
            h = W().controlHandler;
        }
        ASSERT_TRUE(h);
        EXPECT_EQ(h(code, eventType, data), 0u);
    }
};

}  // namespace

TEST_F(ServiceRun, StartControlsAndStop) {
    RecordingService svc;
    // Main blocks until the service stops, so it runs on its own thread while this thread sends
    // controls.
    std::thread main([&] { svc.Main({"Probe", "arg"}); });
    ASSERT_TRUE(WaitUntil([&] { return ReachedState(4); }));

    const uint32_t notification[2] = {8, 3};
    // Only this session-change control reaches ServiceSessionChange. The code-13 control that
    // follows must not add a second event.
    Control(14, 5, notification);
    Control(13, 4);
    Control(4);
    // Code 1 makes Main call OnStop and return, which lets join finish.
    Control(1);
    main.join();

    EXPECT_EQ(svc.starts, 1);
    EXPECT_EQ(svc.stops, 1);
    ASSERT_EQ(svc.sessionEvents.size(), 1u);
    EXPECT_EQ(svc.sessionEvents[0], std::make_pair(5u, 3u));
    // Main keeps its argument list in FParams.
    EXPECT_EQ(svc.FParams, (std::vector<std::string>{"Probe", "arg"}));
    EXPECT_EQ(W().controlHandlerName, "Probe");

    const auto reports = Reports();
    ASSERT_GE(reports.size(), 4u);
    for (const auto& r : reports) {
        EXPECT_EQ(r.serviceType, 0x10u);
        EXPECT_EQ(r.waitHint, 5000u);
        // Reports in state 2 accept no controls, the same as csStartPending above. Every other
        // report carries 0xC5, and every report carries a 5000 wait hint.
        if (r.currentState == 2) EXPECT_EQ(r.controlsAccepted, 0u);
        else EXPECT_EQ(r.controlsAccepted, 0xC5u);
    }
    EXPECT_EQ(reports.front().currentState, 2u);
    EXPECT_EQ(reports.front().checkPoint, 1u);
    EXPECT_EQ(reports.back().currentState, 1u);
    // The next-to-last report is 3 and the last is 1, so a stop-pending report always comes before
    // the final one.
    EXPECT_EQ(reports[reports.size() - 2].currentState, 3u);
}

TEST_F(ServiceRun, ShutdownEndsWithoutStop) {
    RecordingService svc;
    std::thread main([&] { svc.Main({"probe"}); });
    ASSERT_TRUE(WaitUntil([&] { return ReachedState(4); }));
    // Code 5 ends the service without OnStop, and the last report is still 1.
    Control(5);
    main.join();
    EXPECT_EQ(svc.stops, 0);
    EXPECT_EQ(Reports().back().currentState, 1u);
}

// At a system shutdown the agent tells the server and ends its threads
// before it reports STOPPED: past that the system may end the process. The
// stop signal alone may take 6 s, beyond the 5 s a shutdown gives a service,
// so the agent asks for the pre-shutdown notice (10 s by default).
TEST_F(ServiceRun, TheAgentStopsBeforeItReportsStoppedAtASystemShutdown) {
    // Clears TProxyGuardService's static state so that earlier tests don't affect this one and
    // this test doesn't affect later ones.
    TProxyGuardService::ResetForTests();
    TTallistoClient svc;
    // Replaces the agent's start so the test doesn't run its real start-up.
    svc.OnStart = [](TService&, bool&) {};  // no bootstrap here
    std::thread main([&] { svc.Main({"TallistoClient"}); });
    ASSERT_TRUE(WaitUntil([&] { return ReachedState(4); }));
    EXPECT_EQ(Reports().back().controlsAccepted, 0x1C5u);
    // 0x1C5 is 0xC5 plus 0x100, so this client accepts the pre-shutdown control that the test
    // sends here.
    Control(platform::scm::ControlCodePreShutdown);
    const bool ended = WaitUntil([&] { return ReachedState(1); });
    EXPECT_TRUE(ended);
    // If the shutdown didn't end the service, a stop is sent so that join can't hang.
    if (!ended) Control(platform::scm::ControlCodeStop);
    main.join();
    EXPECT_EQ(Reports().back().currentState, 1u);
    EXPECT_EQ(Reports()[Reports().size() - 2].currentState, 3u);
    // The stop was asked for: a start-up still queued builds nothing.
    bool built = false;
    // After the stop, StartMainService must not run the builder it is given.
    TProxyGuardService::StartMainService(&svc, [&] { built = true; });
    EXPECT_FALSE(built);
    TProxyGuardService::ResetForTests();
}

TEST_F(ServiceRun, AShutdownNoticeRunsTheShutdownHandlerOnceBeforeStopped) {
    // Both shutdown codes must take the same path.
    for (const uint32_t code : {platform::scm::ControlCodeShutdown, platform::scm::ControlCodePreShutdown}) {
        SCOPED_TRACE(code);
        // Cleared for each pass so that Reports().back() reflects only this run.
        W().statusReports.clear();
        RecordingService svc;
        std::vector<uint32_t> stateAtShutdown;
        // Records the state that was last reported when OnShutdown runs. The test expects exactly
        // one call, made while state 3 is showing, and no OnStop.
        svc.OnShutdown = [&](TService&) { stateAtShutdown.push_back(Reports().back().currentState); };
        std::thread main([&] { svc.Main({"probe"}); });
        ASSERT_TRUE(WaitUntil([&] { return ReachedState(4); }));
        Control(code);
        const bool ended = WaitUntil([&] { return ReachedState(1); });
        EXPECT_TRUE(ended);
        if (!ended) Control(platform::scm::ControlCodeStop);
        main.join();
        EXPECT_EQ(stateAtShutdown, std::vector<uint32_t>{3});
        EXPECT_EQ(svc.stops, 0);
        EXPECT_EQ(Reports().back().currentState, 1u);
    }
}

// The console's shutdown event comes to a service as well; the service's own
// shutdown notice does the stop, and answering false would let the default
// handler end the process in the middle of it.
TEST(ConsoleShutdown, IsHandledAndSendsNothing) {
    // Both console events must return true, so that the default console handler doesn't end the
    // process.
    EXPECT_TRUE(TProxyGuardService::ConsoleCtrlHandler(platform::sys::CtrlShutdownEvent));
    EXPECT_TRUE(TProxyGuardService::ConsoleCtrlHandler(platform::sys::CtrlLogoffEvent));
}

TEST_F(ServiceRun, RefusedStopRestoresRunning) {
    RecordingService svc;
    svc.stopResult = false;
    std::thread main([&] { svc.Main({"probe"}); });
    ASSERT_TRUE(WaitUntil([&] { return ReachedState(4); }));
    // This stop is refused, so the service must call OnStop once and report 4 again rather than
    // stopping.
    Control(1);
    ASSERT_TRUE(WaitUntil([&] { return svc.stops == 1 && Reports().back().currentState == 4; }));
    // The second stop is accepted, so stops reaches 2 and Main returns.
    svc.stopResult = true;
    Control(1);
    main.join();
    EXPECT_EQ(svc.stops, 2);
}

TEST_F(ServiceRun, FailingStartIsLoggedAndStops) {
    RecordingService svc;
    svc.failStart = true;
    // Runs on the test thread, because a failed start ends Main without any control.
    svc.Main({"probe"});
    EXPECT_EQ(Reports().back().currentState, 1u);
    ASSERT_FALSE(W().events.empty());
    // The exception's message is appended to "Service failed on start: " and logged as type 1
    // under the client's event source.
    EXPECT_EQ(W().events.back().source, "Tallisto Client");
    EXPECT_EQ(W().events.back().text, "Service failed on start: boom");
    EXPECT_EQ(W().events.back().type, 1);
}

TEST_F(ServiceRun, HandlerRegistrationFailureNeverStarts) {
    // When handler registration fails, Main must not start the service and must not report any
    // status. It logs one event instead.
    W().registerHandlerFails = true;
    RecordingService svc;
    svc.Main({"probe"});
    EXPECT_EQ(svc.starts, 0);
    EXPECT_TRUE(Reports().empty());
    ASSERT_EQ(W().events.size(), 1u);
    EXPECT_EQ(W().events[0].text, "The service process could not connect to the service controller");
}

TEST_F(ServiceRun, UnknownServiceNameIsIgnoredByDispatch) {
    auto& app = TServiceApplication::Instance();
    app.ClearServices();
    auto svc = std::make_unique<RecordingService>();
    auto* probe = svc.get();
    app.AddService(std::move(svc));
    // The fake dispatcher calls the single table entry with a name that doesn't match "Probe", so
    // dispatch must skip the service.
    W().dispatcher = [&](const std::vector<platform::scm::DispatchEntry>& table) -> uint32_t {
        EXPECT_EQ(table.size(), 1u);
        table[0].main({"someone-else"});
        return 0;
    };
    // Run returns the dispatcher's result, which is 0 here.
    EXPECT_EQ(app.Run({}), 0);
    EXPECT_EQ(probe->starts, 0);
    app.ClearServices();
}

// Registers a single TTallistoClient before each test and clears the singleton afterwards, so
// services don't carry over between tests.
class Installation : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        TServiceApplication::Instance().ClearServices();
        TServiceApplication::Instance().AddService(std::make_unique<TTallistoClient>());
    }
    void TearDown() override {
        TServiceApplication::Instance().ClearServices();
        PlatformTest::TearDown();
    }
    int Run(std::vector<std::string> args) { return TServiceApplication::Instance().Run(args); }
};

TEST_F(Installation, InstallCreatesTheServiceAsDefined) {
    EXPECT_EQ(Run({"-Install"}), 0);
    // The fake keys installed services by the lowercase name.
    ASSERT_EQ(W().services.count("tallistoclient"), 1u);
    const auto& s = W().services["tallistoclient"];
    EXPECT_EQ(s.config.name, "TallistoClient");
    EXPECT_EQ(s.config.displayName, "Tallisto Service");
    EXPECT_EQ(s.config.serviceType, 0x10u);
    EXPECT_EQ(s.config.startType, 2u);
    EXPECT_EQ(s.config.errorControl, 1u);
    // The binary path is wrapped in quotes.
    EXPECT_EQ(s.config.binaryPath, "\"" + W().modulePath + "\"");  // quoted: the path has a blank
    EXPECT_TRUE(s.config.account.empty());
    EXPECT_EQ(s.description, "Enables Tallisto server to control the workstation");
    // The reset period is 86400 seconds, one day. Each of the three failure actions waits 60000
    // ms.
    EXPECT_EQ(s.resetPeriod, 86400u);
    ASSERT_EQ(s.failureActions.size(), 3u);
    for (const auto& a : s.failureActions) {
        EXPECT_EQ(a.type, 1u);
        EXPECT_EQ(a.delayMs, 60000u);
    }
    // Without /silent, success is reported as a message prefixed with "I:"; failures use "E:".
    EXPECT_EQ(W().messages, std::vector<std::string>{"I:Service installed successfully"});
}

// The agent reports STOPPED with its reason when its start fails; the
// system restarts it for that only with the failure actions flag set.
TEST_F(Installation, AStartThatFailsIsRestartedByTheSystem) {
    // Installs first so that the fake holds the failure actions this run can trigger.
    ASSERT_EQ(Run({"/install", "/silent"}), 0);
    TService svc("TallistoClient");
    // A TService under the same name reports StartFailedCode and no start. The fake must then
    // queue that service's failure actions once.
    svc.OnStart = [](TService& s, bool& started) {
        s.FErrCode = TProxyGuardService::StartFailedCode;
        started = false;
    };
    svc.Main({"TallistoClient"});
    EXPECT_EQ(W().failureActionsQueued, std::vector<std::string>{"TallistoClient"});
}

TEST_F(Installation, SecondInstallReportsTheSystemText) {
    ASSERT_EQ(Run({"/install", "/silent"}), 0);
    // /silent suppresses the success message.
    EXPECT_TRUE(W().messages.empty());
    EXPECT_EQ(Run({"/install"}), 1);
    EXPECT_EQ(W().messages, std::vector<std::string>{
        "E:Service \"Tallisto Service\" failed to install with error: \"The specified service already exists\""});
    // A silent failure still returns 1 but adds no message, so the count stays at 1.
    EXPECT_EQ(Run({"/install", "/SILENT"}), 1);
    EXPECT_EQ(W().messages.size(), 1u);
}

TEST_F(Installation, InstallWinsOverUninstallAndUninstallRemoves) {
    // Given both switches, Run installs and doesn't uninstall.
    EXPECT_EQ(Run({"/uninstall", "/install", "/silent"}), 0);
    EXPECT_EQ(W().services.count("tallistoclient"), 1u);
    EXPECT_EQ(Run({"-UNINSTALL", "-silent"}), 0);
    EXPECT_EQ(W().services.count("tallistoclient"), 0u);
    EXPECT_TRUE(W().messages.empty());
    // Removing a service that isn't installed returns 1 and reports the system's error text.
    EXPECT_EQ(Run({"/uninstall"}), 1);
    EXPECT_EQ(W().messages.back(),
              "E:Service \"Tallisto Service\" failed to uninstall with error: \"The specified service does not exist "
              "as an installed service\"");
}

TEST_F(Installation, WithoutSwitchesTheDispatcherErrorGoesToTheEventLog) {
    // "/unknown" is not a switch, so Run goes to the dispatcher. Its error becomes the exit code
    // and is logged, and nothing is installed.
    W().dispatcherError = 1063;
    EXPECT_EQ(Run({"/unknown"}), 1063);
    ASSERT_FALSE(W().events.empty());
    EXPECT_EQ(W().events.back().source, "Tallisto Client");
    EXPECT_EQ(W().events.back().text, "The service process could not connect to the service controller");
    EXPECT_TRUE(W().services.empty());
}

namespace {
// The ids the agent's message file holds: those of service/messages.mc,
// compiled with the customer flag.
std::set<uint32_t> MessageTableIds() {
    // If the file can't be read, the set comes back empty. The ASSERT at the top of the calling
    // test fails in that case.
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/service/messages.mc");
    std::set<uint32_t> ids;
    const std::regex id(R"(^MessageId=0x([0-9A-Fa-f]+))");
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, id)) ids.insert(0x20000000u | static_cast<uint32_t>(std::stoul(m[1], nullptr, 16)));
    return ids;
}
}  // namespace

// Event Viewer shows an entry's text only when its source is the one the
// installers register with the program as message file, and the id is in
// that file: every way the agent writes to the event log must meet both.
TEST_F(Installation, EveryEventLogEntryIsOneEventViewerCanRead) {
    // The fake marks an entry readable only when its id is in this table and the source's
    // EventMessageFile is the module path set just below.
    W().messageTable = MessageTableIds();
    ASSERT_EQ(W().messageTable.count(0x20000001u), 1u);
    platform::reg::SetString({platform::reg::Hive::LocalMachine,
                              "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Tallisto Client",
                              platform::reg::View::Default},
                             "EventMessageFile", W().modulePath);

    // The first entry comes from the dispatcher-error path, as in the test above.
    W().dispatcherError = 1063;
    EXPECT_EQ(Run({}), 1063);  // the program's own entry
    TTallistoClient svc;
    svc.OnStart = [](TService&, bool&) { throw std::runtime_error("boom"); };
    svc.Main({"TallistoClient"});  // the service's
    {
        // The third path is the throwing logger handler. It is switched off before it goes out of
        // scope, so later logging doesn't reach it.
        TEventLogLoggerHandler handler(logThrowing, TProxyGuardService::EventSourceName);
        handler.SetActive(true);
        TLogger::Throwing("Number of socket error is exceeded. It is time to restart.");  // the log's gravest lines
        handler.SetActive(false);
    }
    // Exactly one entry comes from each of the three paths, and each must use the client's source
    // with an id from the table.
    ASSERT_EQ(W().events.size(), 3u);
    for (const auto& e : W().events) {
        SCOPED_TRACE(e.text);
        EXPECT_EQ(e.source, "Tallisto Client");
        EXPECT_TRUE(e.readable) << "id " << e.id;
    }
}
