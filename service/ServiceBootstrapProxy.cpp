#include "service/ServiceBootstrapProxy.h"

#include "platform/Firewall.h"

#include <atomic>
#include <filesystem>

#include "commands/ComputerInfo.h"
#include "commands/FirewallUtils.h"
#include "commands/UpdateManager.h"
#include "common/ChildJob.h"
#include "common/EventLoggerHandler.h"
#include "common/FileLogController.h"
#include "common/LoggerHandlers.h"
#include "common/MainThread.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "common/VersionSwitch.h"
#include "common/WinUtils.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/NamedEvents.h"
#include "platform/Registry.h"
#include "platform/ServiceControl.h"
#include "platform/Console.h"
#include "platform/Processes.h"
#include "platform/SystemInfo.h"
#include "service/MainService.h"

namespace qz {

namespace {
TFileLoggerHandler* g_fileHandler = nullptr;
TFileLogControllerThread* g_controller = nullptr;
TService* g_service = nullptr;
// The start-up hand-over; joined at the end of the process.
// A stop that comes first wins: the main service is then neither built nor started.
std::atomic<bool> g_stopRequested{false};
// What became of protecting the folders and the key; logged once the log runs.
TSecuredFolders g_secured;
// What the start-up's recovery of a self-update found and did; logged once the log runs.
std::vector<std::string> g_recovery;
// The program folder while this version runs on trial; empty otherwise.
std::string g_trialFolder;

// Builds and starts the main service on the main thread once the service runs.
void StartUp() {
    // Let the controller read the level first, or the construction lines
    // would miss the file log on every start.
    g_controller->WaitFirstLevelRead(2000);
    for (const auto& line : g_secured.Problems) TLogger::Severe(line);
    for (const auto& line : g_recovery) TLogger::Info(line);
    if (g_service) TProxyGuardService::ReportInstallFolder(*g_service);
    TProxyGuardService::StartMainService(g_service, [] {
        TProxyGuardService::OpenFirewall();
        TMainService* ms = TMainService::Instance();
        ms->SetFileLogControllerThread(g_controller);
        ms->SetSecuredFolders(g_secured.Data, g_secured.Update);
        ms->SetUpdateTrial(g_trialFolder);
        ms->Start();
    });
}
}  // namespace

void TProxyGuardService::StartMainService(TService* service, const std::function<void()>& buildAndStart) {
    try {
        TMainThreadQueue::Instance().Synchronize([&] {
            if (!g_stopRequested) buildAndStart();
        });
    } catch (const std::exception& e) {
        // The agent can't run without its main service: stop, and say why to
        // the service manager and the event log instead of ending the process.
        TLogger::Severe(std::string("Error while starting the service - ") + e.what());
        if (!service) return;
        service->EventLogger().LogMessage(std::string("Service failed on start: ") + e.what());
        service->FErrCode = StartFailedCode;
        service->Messages().Post({CM_SERVICE_CONTROL, platform::scm::ControlCodeStop, 0});
    }
}

constexpr const char* FirewallJob = "firewall";

void TProxyGuardService::RegisterChildJobs() {
    TComputerInfo::RegisterChildJobs();
    TChildJobs::Register(FirewallJob, [] {
        // The rule admits the port the command server will listen on. The
        // agent's own start logs what is wrong with the settings; the child
        // reads them quietly, or every start would say it twice.
        const int32_t level = TLogger::GetMainLevel();
        TLogger::SetMainLevel(logThrowing);
        TSettings settings;
        settings.Init(true);
        TLogger::SetMainLevel(level);
        const int32_t port = settings.ListenerPort();
        if (port <= 0 || port > 65535) {
            TLogger::Warning("Open Vista firewall error the listener port " + std::to_string(port) + " is not a port");
            return std::string("0");
        }
        const std::string scope = Trim(TUtils::ReadRegistryKey(TFirewallUtils::ScopeValue));
        // A scope nobody can read opens nothing rather than everything.
        if (!scope.empty() && !IsFirewallScope(scope)) {
            TLogger::Severe("Open Vista firewall error the firewall scope is not a list of addresses: " + scope);
            return std::string("0");
        }
        return std::string(
            TFirewallUtils::OpenFirewall(platform::sys::ModulePath(), static_cast<uint16_t>(port), scope) ? "1" : "0");
    });
}

std::optional<int> TProxyGuardService::RunChildJob(const std::vector<std::string>& args) {
    if (args.size() != 3 || args[0] != TChildJobs::Switch) return std::nullopt;
    RegisterChildJobs();
    int32_t level = logInfo;
    try {
        level = std::stoi(args[2]);
    } catch (const std::exception&) {
    }
    return TChildJobs::RunChild(args[1], level);
}

void TProxyGuardService::OpenFirewall() {
    if (!platform::fw::Managed()) {
        TLogger::Fine("No firewall of the agent's to open the command port in: the administrator's rules decide");
        return;
    }
    RegisterChildJobs();
    try {
        TChildJobs::Call(FirewallJob);
    } catch (const std::exception& e) {
        TLogger::Warning(std::string("Open Vista firewall error ") + e.what());
    }
}

void TProxyGuardService::ReportInstallFolder(TService& service) {
    // Whoever can replace a program there runs code as the system at the next start.
    for (const auto& line : CheckInstallFolder(ExtractFilePath(platform::sys::ModulePath()))) {
        TLogger::Severe(line);
        service.EventLogger().LogMessage(line, platform::eventlog::TypeWarning);
    }
}

void TProxyGuardService::ResetForTests() { g_stopRequested = false; }

std::string TProxyGuardService::TrialFolder() { return g_trialFolder; }
std::vector<std::string> TProxyGuardService::RecoveryReport() { return g_recovery; }

TFileLoggerHandler* TProxyGuardService::FileHandler() { return g_fileHandler; }
TFileLogControllerThread* TProxyGuardService::ControllerThread() { return g_controller; }

void TRestartLoggerHandler::Notify(const std::string& /*message*/) {
    const std::string exe = ExtractFilePath(platform::sys::ModulePath()) + "restart.exe";
    std::error_code ec;
    if (!std::filesystem::exists(ToFsPath(exe), ec)) return;
    platform::sys::StartHidden("\"" + exe + "\" TallistoClient");
}

void TProxyGuardService::ServiceAfterInstall(TService& sender) {
    try {
        platform::scm::SetDescription(sender.Name, "Enables Tallisto server to control the workstation");
        try {
            const std::string flag = TServiceUtils::SetRestartOnFailure(sender.Name);
            if (!flag.empty()) TLogger::Info("Error while changing service failure actions " + flag);
        } catch (const std::exception& e) {
            TLogger::Info(std::string("Error while changing service failure actions ") + e.what());
        }
    } catch (...) {
        // Installation never fails for want of a description.
    }
}

void TProxyGuardService::RecoverUpdate() {
    g_recovery.clear();
    g_trialFolder.clear();
    std::string folder = ExtractFilePath(platform::sys::ModulePath());
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    TVersionSwitch sw(folder);
    const bool watched = platform::sys::PeekNamedEvent(UpdateWatcherEvent).has_value();
    // Read before the recovery, which may remove it.
    std::optional<TSwitchRecord> r;
    try {
        r = sw.Read();
    } catch (const std::exception&) {
    }
    TVersionSwitch::TRecovery outcome = TVersionSwitch::TRecovery::Nothing;
    try {
        outcome = sw.Recover(watched);
    } catch (const std::exception& e) {
        g_recovery.push_back(std::string("The recovery of an update failed - ") + e.what());
        return;
    }
    const bool trial = r && r->State == TSwitchRecord::TState::Trial;
    switch (outcome) {
        case TVersionSwitch::TRecovery::Nothing:
            return;
        case TVersionSwitch::TRecovery::Damaged:
            g_recovery.push_back("The update's switch record in " + sw.Versions() + " can't be read: left as it is");
            return;
        case TVersionSwitch::TRecovery::Undone:
            g_recovery.push_back("An update cut short was undone: version " + (r ? r->From : std::string()) +
                                 " runs");
            return;
        case TVersionSwitch::TRecovery::Watched:
            if (trial) g_trialFolder = folder;
            g_recovery.push_back("An update is under way; its watcher decides");
            return;
        case TVersionSwitch::TRecovery::Trial:
            break;
    }
    g_trialFolder = folder;
    // Nobody watches this trial (its watcher was ended, or the power went):
    // a watcher of its own decides, on the same bound.
    std::string marker;
    for (const auto& f : platform::files::FindFiles(TUpdateManager::GetUpdateFolder() + "\\*.start"))
        if (!f.directory()) {
            marker = TUpdateManager::GetUpdateFolder() + "\\" + f.name;
            break;
        }
    const std::string command = "\"" + folder + "\\restart.exe\" /watch \"" + folder + "\" " +
                                std::to_string(TrialSeconds()) + (marker.empty() ? "" : " \"" + marker + "\"");
    const bool started = platform::sys::StartHidden(command);
    g_recovery.push_back(std::string("An update on trial had no watcher: ") +
                         (started ? "started " : "can't start ") + command);
}

void TProxyGuardService::ServiceStart(TService& sender, bool& /*started*/) {
    // First of all: a self-update cut short is finished or undone before this
    // version reads or writes anything.
    RecoverUpdate();
    // Before anything is written there: users of the workstation must not
    // read the secrets in the data folder or plant files and links in it.
    g_secured = SecureAgentFolders();
    try {
        // The key holds the password hash; no program of a user session reads it.
        platform::reg::SecureKey(AgentKey());
    } catch (const std::exception& e) {
        g_secured.Problems.push_back(std::string("Cannot secure the registry key - ") + e.what());
    }
    int32_t maxSize = 0;
    try {
        maxSize = TUtils::ReadIntegerRegistryKey("MaxFileLogSize");
    } catch (...) {
        maxSize = 0;
    }
    g_fileHandler = new TFileLoggerHandler(logFinest, GetAgentDataFolder() + "Logs\\kv.log", maxSize);
    // On the main loop, which waits for work most of the time: under Wine
    // every thread costs about a megabyte.
    g_controller = new TFileLogControllerThread(g_fileHandler, false);
    g_controller->RunOnMainLoop();
    (new TEventLogLoggerHandler(logThrowing, EventSourceName))->SetActive(true);
    (new TRestartLoggerHandler(logThrowing))->SetActive(true);
    platform::sys::SetConsoleCtrlHandler(&TProxyGuardService::ConsoleCtrlHandler);
    // The main service is built on the main thread once the service reports running.
    g_service = &sender;
    // From here the management queries and the firewall's COM run in children.
    TChildJobs::SetProgram(platform::sys::ModulePath());
    // Queued for the main loop rather than run by a thread of its own: an
    // ended thread's stack stays allocated for a long time under Wine.
    TMainThreadQueue::Instance().Post(StartUp);
}

void TProxyGuardService::ServiceStop(TService& /*sender*/, bool& /*stopped*/) {
    g_stopRequested = true;
    // Nothing to stop when the main service was never built; if it is being
    // built right now, its Start sees the request and does nothing.
    if (TMainService* ms = TMainService::AccessInstance(0)) ms->Stop();
}

void TProxyGuardService::ServiceShutdown(TService& sender) {
    bool stopped = true;
    ServiceStop(sender, stopped);
}

void TProxyGuardService::Shutdown() {
    g_stopRequested = true;
    if (TMainService* ms = TMainService::AccessInstance(0)) ms->Stop();
    // The handlers and the controller stay allocated: a late log line may still reach them.
    if (g_controller) g_controller->Join();
}

void TProxyGuardService::SessionChanged(uint32_t eventType, uint32_t sessionId) {
    TMainService::Instance()->SessionChanged(eventType, sessionId);
}

bool TProxyGuardService::ConsoleCtrlHandler(uint32_t event) {
    // A service gets the shutdown event too, while its shutdown notice runs
    // the stop (the stop signal included, once); answering false would let
    // the default handler end the process in the middle of it. A user's
    // logoff must never end it either.
    return event == platform::sys::CtrlShutdownEvent || event == platform::sys::CtrlLogoffEvent;
}

}  // namespace qz
