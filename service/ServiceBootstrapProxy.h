#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/Logger.h"
#include "service/ServiceFramework.h"

namespace qz {

class TFileLoggerHandler;
class TFileLogControllerThread;
class TEventLogLoggerHandler;

// Starts "restart.exe" beside the program for every message it is given.
class TRestartLoggerHandler : public TLoggerHandler {
public:
    using TLoggerHandler::TLoggerHandler;
    void Notify(const std::string& message) override;
};

// The agent's real service handlers; the service definition only forwards here.
class TProxyGuardService {
public:
    static constexpr const char* EventSourceName = "Tallisto Client";

    static void ServiceAfterInstall(TService& sender);
    // The first step of a start: finishes or undoes a self-update cut short,
    // and starts a watcher for a trial nobody watches.
    static void RecoverUpdate();
    // The program folder while this version runs on trial after an update; empty otherwise.
    static std::string TrialFolder();
    // What the recovery found and did, for the log once it runs.
    static std::vector<std::string> RecoveryReport();
    static void ServiceStart(TService& sender, bool& started);
    static void ServiceStop(TService& sender, bool& stopped);
    // A system shutdown: the same stop, before the service reports STOPPED.
    static void ServiceShutdown(TService& sender);
    static void SessionChanged(uint32_t eventType, uint32_t sessionId);
    // Console control events: each is handled (true), so the default handler
    // never ends the process; the stop is the service's shutdown notice's.
    static bool ConsoleCtrlHandler(uint32_t event);

    // The service-specific exit code reported when the main service can't start.
    static constexpr uint32_t StartFailedCode = 1;
    // The end of the process: waits for the start-up hand-over, stops the main
    // service if it runs and ends the log controller, so no thread of the agent
    // outlives main.
    static void Shutdown();
    // Runs buildAndStart on the main thread unless a stop came first; when it
    // raises, the service stops with StartFailedCode and the reason in the event log.
    static void StartMainService(TService* service, const std::function<void()>& buildAndStart);
    // The jobs children of the agent's program run (common/ChildJob.h): the
    // management queries and the firewall's rule, whose libraries (COM, and
    // under Wine its graphics libraries) would otherwise stay in the agent.
    static void RegisterChildJobs();
    // When the program's arguments ask for a child's job, runs it and gives
    // the exit code; nullopt otherwise.
    static std::optional<int> RunChildJob(const std::vector<std::string>& args);
    // The firewall's rule for the program, in a child when one is set.
    static void OpenFirewall();
    // Says in the log (Severe) and the event log when users could change the
    // agent's install folder or its programs; the agent goes on all the same.
    static void ReportInstallFolder(TService& service);
    // Tests only: forget an earlier stop request.
    static void ResetForTests();

    // What ServiceStart made; kept for the life of the process.
    static TFileLoggerHandler* FileHandler();
    static TFileLogControllerThread* ControllerThread();
};

}  // namespace qz
