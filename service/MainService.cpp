/*
 * Runs the agent's service as a single process-wide object. Instance creates the one TMainService
 * under a lock. The constructor builds every component and wires them together through callbacks
 * that call back into the service, so a component can be built before the ones it calls. Start and
 * Stop bring the components up and down under a lifecycle lock, and SessionChanged sends session
 * notifications to the login handler and the session list. The heartbeat thread drives the
 * protocol state, retries the command port after each cycle and marks a trial update as proven
 * after the first exchange the server answers. The destructor takes components down in a fixed
 * order, so each thread ends before the state, settings and journal it uses are freed.
 */
#include "service/MainService.h"
#include "service/ServiceBootstrapProxy.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "commands/CommandProcessor.h"
#include "commands/ComputerInfo.h"
#include "commands/UpdateManager.h"
#include "common/VersionSwitch.h"
#include "commands/WebServer.h"
#include "common/EventLogger.h"
#include "common/FileLogController.h"
#include "common/MainThread.h"
#include "common/Settings.h"
#include "common/ServerPin.h"
#include "common/Text.h"
#include "common/SocketError.h"
#include "common/Logger.h"
#include "common/Utils.h"
#include "common/WinUtils.h"
#include "messaging/BannerCache.h"
#include "messaging/Messenger.h"
#include "monitor/LicenseManager.h"
#include "monitor/VersionInfo.h"
#include "protocol/AppState.h"
#include "protocol/GuardEventsInfo.h"
#include "protocol/PingServer.h"
#include "protocol/SocketConnector.h"
#include "platform/AsciiCase.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/Clock.h"
#include "platform/Sessions.h"
#include "platform/FileSystem.h"
#include "platform/FileVersion.h"
#include "platform/NamedEvents.h"
#include "platform/ServiceControl.h"
#include "platform/SystemInfo.h"
#include "sessions/CustomLoginProcessor.h"
#include "sessions/Locker.h"
#include "sessions/SessionLimits.h"
#include "sessions/LoginHandler.h"
#include "sessions/UserCache.h"
#include "sessions/PowerUtils.h"
#include "sessions/UserSessions.h"

namespace qz {

namespace {

// Returns the lock that guards creation of the instance. The mutex is made on first use and never
// deleted, so it stays valid during static destruction. The C random generator is seeded at the
// same moment, once per process.
std::mutex& SingletonLock() {
    static std::mutex* lock = [] {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        return new std::mutex;
    }();
    return *lock;
}

// Atomic: the first test runs outside the lock on every thread.
std::atomic<TMainService*> g_instance{nullptr};
// Holds a transport for the heartbeat's communicator. It is empty unless SetTransportForTests is
// called, and it is only read when the instance is constructed.
std::shared_ptr<THttpTransport> g_testTransport;

// Sent once by SendStopSignal so the server learns that this station is going off before the
// heartbeat ends.
constexpr const char* kStopSignal =
    "<?xml version=\"1.0\"?><request><command><name>i_am_turning_off</name></command></request>";

}  // namespace

// Blocks plain construction: the only way to create the object is CreateInstance, which uses the
// tagged constructor.
TMainService::TMainService() { throw std::runtime_error("Access class TMainService through Instance only"); }

// Request 0 only reads the pointer. Request 1 creates the instance if there is none, using
// double-checked locking. Request 2 clears the pointer without deleting the object. Any other
// request throws.
TMainService* TMainService::AccessInstance(int request) {
    switch (request) {
        case 0: break;
        case 1:
            // The first check needs no lock, so a call made after creation returns at once. The
            // second check, under the lock, stops two threads that both saw null from each
            // creating an instance.
            if (!g_instance.load(std::memory_order_acquire)) {
                std::lock_guard<std::mutex> lock(SingletonLock());
                if (!g_instance.load(std::memory_order_relaxed))
                    g_instance.store(CreateInstance(), std::memory_order_release);
            }
            break;
        // Only clears the global pointer; the destructor uses this so that a later Instance call
        // builds a new object.
        case 2: g_instance.store(nullptr, std::memory_order_release); break;
        default: throw std::runtime_error("Illegal request " + std::to_string(request) + " in AccessInstance");
    }
    return g_instance.load(std::memory_order_acquire);
}

// Creates the instance on the first call. Every later call returns the same pointer until it is
// cleared.
TMainService* TMainService::Instance() { return AccessInstance(1); }

// Deletes whatever instance exists, and does nothing if there is none. The destructor then clears
// the global pointer itself.
void TMainService::ReleaseInstance() { delete AccessInstance(0); }

void TMainService::SetTransportForTests(std::shared_ptr<THttpTransport> transport) {
    // Must be called before the first Instance call, because only the constructor passes this
    // transport to the heartbeat.
    g_testTransport = std::move(transport);
}

TMainService* TMainService::CreateInstance() { return new TMainService(CreateTag{}); }

TMainService::TMainService(CreateTag) {
    TLogger::Fine("Creating everything");
    // Created first: logon handling may pulse the heartbeat before Start.
    hEvent = std::make_unique<TEvent>();
    hResponseReceivedEvent = std::make_unique<TEvent>();
    try {
        // Opened as a manual-reset event, not yet signalled. Start signals it whenever it runs,
        // including when it skips the start-up work.
        hStartedEvent = platform::sys::CreateNamedEvent(StartedEventName, false, false);
        TLogger::Fine("Event created " + std::to_string(hStartedEvent));
    } catch (const std::exception& e) {
        // Another program may hold the name; the agent works without the signal.
        TLogger::Warning(std::string("Cannot create started event. Reason - ") + e.what());
    }
    // The service counts as stopped until Start runs, so Stop does nothing on an object that was
    // never started.
    FStoped = true;
    FSettings = std::make_unique<TSettings>();  // loaded at Start
    FStationType = TTSUtils::GetStationType();
    // Any station type other than regular gets the per-session list and the per-session handling
    // below. A regular station follows only the active console session.
    FSupportMultipleSessions = FStationType != TStationType::stRegular;
    TLogger::Fine(std::string("Support multiple sessions - ") + BoolTitleText(FSupportMultipleSessions));
    FProgramFolder = ExtractFilePath(platform::sys::ModulePath());
    FCustomAuthentificationEnabled =
        std::filesystem::exists(ToFsPath(FProgramFolder + "authorize.dll"));
    FEnableSessionLimit = false;
    FRealMultiSession = TTSUtils::IsTSEnabled();
    FVDIType = TTSUtils::GetVDIType();
    TLogger::Fine(std::string("Custom logon enabled -") + BoolTitleText(FCustomAuthentificationEnabled));
    FLocker = std::make_unique<TLocker>();
    T10054SocketError::Instance()->Start();
    FAppState = std::make_unique<TApplicationState>(TAppStateContext{});
    // Made before the components that look sessions up (metering, logons).
    if (FSupportMultipleSessions) {
        // A session's countdown warns through the messenger (made below, before any session logs on).
        TSessionLimitDeps limits;
        // This is the per-session countdown's warning hook. It gets no ResolveTarget, unlike the
        // service-wide one built further down.
        limits.ShowMessage = [this](const std::string& text, const std::string& title, const std::string& host,
                                    int32_t id) { FMessenger->ShowMessage(text, title, host, id); };
        FUserSessions = std::make_unique<TUserSessionsList>(
            FStationType, [this] { return FAppState->AppCacheCopy(); }, std::move(limits));
    }
    // The journal records into the user cache, so the cache comes first.
    FUserCache = std::make_unique<TUserCache>(FSupportMultipleSessions);
    FGuardEvents = std::make_unique<TGuardEventsInfo>(*FUserCache, FSupportMultipleSessions);
    // The command server: listening from Start. Its processor and messenger
    // are wired below, once everything they drive exists.
    FMessageCache = std::make_unique<TMessageCache>();
    TPingServerThread::Hooks hooks;
    // Runs on the heartbeat thread for each cycle, so a change in the settings takes effect in the
    // next cycle. Negative timeouts are clamped to 0 before the unsigned cast, so -5 becomes 0
    // rather than about four billion.
    hooks.config = [this] {
        THeartbeatConfig c;
        c.UseWebsockets = FSettings->UseWebsockets();
        c.WebsocketTimeout = static_cast<uint32_t>(std::max(0, FSettings->WebsocketTimeout()));
        c.IMAlivePeriod = static_cast<uint32_t>(std::max(0, FSettings->IMAlivePeriod()));
        c.NetworkOutageTimeout = static_cast<uint32_t>(std::max(0, FSettings->NetworkOutageTimeout()));
        c.LockOnNetworkFailure = FSettings->LockOnNetworkFailure();
        c.Server = ServerParamsOf(*FSettings);
        return c;
    };
    // Synchronize waits for the main loop, so CreateResponse and ProcessState run on the main
    // thread, as the state interface requires.
    hooks.onMainThread = [](const std::function<void()>& fn) { TMainThreadQueue::Instance().Synchronize(fn); };
    hooks.lockConsole = [this] { FLocker->SetLocked(lsLocked); };
    // After each heartbeat cycle the command port gets another chance to listen if it lost its
    // port.
    hooks.afterCycle = [this] { KeepCommandPort(); };
    // Called after each answered state exchange. ProveUpdate does its work only once, and only
    // while on trial.
    hooks.exchanged = [this] { ProveUpdate(); };
    hooks.alive = [] { platform::scm::NotifyAlive(); };
    {
        TSocketConnectorDeps w;
        w.GuardUrl = [this] { return FSettings->GuardServerURL(); };
        w.ConnectionPassword = [this] { return FAppState->ConnectionPassword(); };
        w.UseWebsockets = [this] { return FSettings->UseWebsockets(); };
        // Lets the websocket channel see a stop that has been requested, even before Stop gets the
        // lifecycle lock.
        w.Stopping = [this] { return FStopRequested.load(); };
        w.PacketId = [this] { return FAppState->PacketId(); };
        w.SetReceivedResponse = [this](const std::string& r) { FAppState->SetReceivedResponse(r); };
        w.ResponseReceived = hResponseReceivedEvent.get();
        // Requests the server pushes over the socket go where the command port's go.
        w.HandleServerRequest = [this](const TBytes& request) { return FWebServer->DoHandleServerRequest(request); };
        FSocketConnector = std::make_unique<TSocketConnector>(w);
        hooks.websocket = FSocketConnector.get();
    }
    // The pinger takes the websocket connector through hooks.websocket, so the connector must be
    // built first. g_testTransport is null unless a test set it.
    FPinger = std::make_unique<TPingServerThread>(*FAppState, hooks, *hEvent, *hResponseReceivedEvent, g_testTransport);
    TLicenseManagerThread::Deps metering;
    metering.StationData = &FAppState->LMData();
    metering.GuardEvents = FGuardEvents.get();
    // The metering pulses the heartbeat's wake-up event when it has news, so the next exchange
    // comes early rather than at the end of the period.
    metering.News = hEvent.get();
    metering.Sessions = FUserSessions.get();
    FLicenseManager = std::make_unique<TLicenseManagerThread>(metering);
    if (FCustomAuthentificationEnabled) {
        FCustomEventLog = std::make_unique<TEventLogger>("Tallisto Client");
        TCustomLoginProcessor::Deps d;
        d.GuardEvents = FGuardEvents.get();
        // A custom logon or logout wakes the heartbeat so the server hears of it at once.
        d.Wake = [this] { hEvent->Pulse(); };
        d.ReportEvent = [this](uint32_t id, const std::string& text) {
            FCustomEventLog->LogMessage(text, platform::eventlog::TypeInformation, 0, id);
        };
        FCustomLoginProcessor = std::make_unique<TCustomLoginProcessor>(d);
    }
    FLoginHandler = std::make_unique<TLoginHandler>(
        TLoginHandler::Deps{FLocker.get(), FGuardEvents.get(), hEvent.get(), FUserSessions.get()});
    {
        TMessengerContext m;
        m.SupportMultipleSessions = FSupportMultipleSessions;
        m.Win8Family = IsWin8Family();
        m.Sessions = FUserSessions.get();
        m.Cache = FMessageCache.get();
        m.ListenerPort = [this] { return FSettings->ListenerPort(); };
        m.ProgramFolder = FProgramFolder;
        // Each message is quick work: the main loop does it instead of a thread of its own.
        m.Run = [](std::function<void()> work) { TMainThreadQueue::Instance().Post(std::move(work)); };
        FMessenger = std::make_unique<TMessenger>(m);
        auto showMessage = [this](const std::string& text, const std::string& title, const std::string& host,
                                  int32_t id) { FMessenger->ShowMessage(text, title, host, id); };
        TSessionLimitDeps limits;
        limits.ShowMessage = showMessage;
        // Sends a countdown warning to the session of the given host. If there is no session list,
        // or no session has that host, the warning goes to the active console session.
        limits.ResolveTarget = [this](const std::string& host) {
            if (FUserSessions)
                if (const TUserSessionPtr s = FUserSessions->GetUserSessionByHostname(host)) return s->FSessionId;
            return TPowerUtils::GetActiveSessionId();
        };
        FSessionLimitManager = std::make_unique<TSessionLimitManager>(limits);
        FMessageLogoutManager = std::make_unique<TMessageLogoutManager>("", -1);
        TCommandContext c;
        c.AppState = FAppState.get();
        c.GuardEvents = FGuardEvents.get();
        c.Settings = FSettings.get();
        c.SupportMultipleSessions = FSupportMultipleSessions;
        c.Sessions = FUserSessions.get();
        c.ResponseReceived = hResponseReceivedEvent.get();
        c.SetLogLevel = [this](int32_t level) {
            if (FFileLogControllerThread) FFileLogControllerThread->SetLogLevel(level);
        };
        c.ShowMessage = showMessage;
        c.Locker = FLocker.get();
        // The server's host as the command port resolved it at start: get_mac waits on no resolver.
        c.ServerAddresses = [this](const std::string&) {
            // The command port's resolved addresses are returned, or an empty list while the port
            // is not yet built.
            return FWebServer ? FWebServer->GuardAddresses() : std::vector<std::string>{};
        };
        if (FCustomLoginProcessor) {
            // The command gives a single login, which is passed both as the account and as the
            // second name.
            c.Custom.LoginUser = [this](const std::string& login) { FCustomLoginProcessor->LoginUser(login, login); };
            c.Custom.LogoutUser = [this] { FCustomLoginProcessor->LogoutUser(); };
            c.Custom.StopSessionLimit = [this] { FSessionLimitManager->StopSessionLimitThread(); };
        }
        FCommandProcessor = std::make_unique<TCommandProcessor>(c);
        TWebServerModule::Deps w;
        w.Processor = FCommandProcessor.get();
        w.AppState = FAppState.get();
        // Serves a cached message by id to the command server; the message cache was made before
        // the messenger.
        w.TakeMessage = [this](const std::string& id) { return FMessageCache->GetMessageById(id); };
        FWebServer = std::make_unique<TWebServerModule>(w);
    }
    TLogger::Fine("Finished creating everything ");
    // The file version is read once here. It is logged, and the heartbeat later reports it through
    // the state context.
    const std::string version = TrpVersionInfo().FileVersion();
    TLogger::Info("Guard Version is " + version);
    try {
        TLogger::Info(TComputerInfo::PrintAllInfo());
    } catch (const std::exception& e) {
        // A report is no reason for the agent not to run.
        TLogger::Warning(std::string("Error building the computer info - ") + e.what());
    }
    FBannerCache = std::make_unique<TBannerCache>(*FSettings);
    {
        TUpdateHooks u;
        // The installer's removal after start-up is one small job on the main loop.
        u.Later = [](uint32_t delayMs, std::function<void()> fn) {
            // The scheduled job returns the delay before its next run, and 0 ends it. The first
            // run only returns the delay. The second run calls fn and ends.
            TMainThreadQueue::Instance().Schedule([delayMs, fn, waited = false]() mutable -> uint32_t {
                if (!waited) {
                    waited = true;
                    // A delay of 0 would end the job before fn ever ran, so at least 1 ms is
                    // requested.
                    return std::max<uint32_t>(delayMs, 1);
                }
                fn();
                return 0;
            });
        };
        u.Alert = [](const std::string& line) {
            TEventLogger(TProxyGuardService::EventSourceName).LogMessage(line, platform::eventlog::TypeError);
        };
        FUpdateManager = std::make_unique<TUpdateManager>(*FSettings, *FGuardEvents, u);
    }
    // Then the websocket channel.
    InitOSVersion();
    WriteARSOSetting();

    // The state's context is filled in last, once every component it points to exists. The context
    // holds raw pointers, so the destructor resets the state before those components.
    TAppStateContext& ctx = FAppState->Context();
    ctx.Settings = FSettings.get();
    ctx.Locker = FLocker.get();
    ctx.GuardEvents = FGuardEvents.get();
    ctx.UserCache = FUserCache.get();
    ctx.AgentVersion = version;
    ctx.OSVersion = FOSVersion;
    ctx.Is64BitOS = FIs64BitOS;
    ctx.RealMultiSession = FRealMultiSession;
    // With no virtual-desktop type detected, the server is told "none" instead of an empty value.
    ctx.VDIType = FVDIType.empty() ? "none" : FVDIType;
    ctx.SupportMultipleSessions = FSupportMultipleSessions;
    // Reports -1 while no file log controller exists.
    ctx.LogLevel = [this] { return FFileLogControllerThread ? FFileLogControllerThread->GetLogLevel() : -1; };
    ctx.BannerUpdateTime = [this] { return FBannerCache->BannersUpdateTime(); };
    ctx.Banners = [this](const pugi::xml_node& n) { FBannerCache->LoadFromXML(n); };
    ctx.Update = [this](const pugi::xml_node& n) { FUpdateManager->LoadFromXML(n); };
    // Without the per-session list, these hooks stay unset, so the state saves no sessions and
    // applies no per-session lock or application states.
    if (FUserSessions) {
        TUserSessionsList* sessions = FUserSessions.get();
        ctx.SaveSessions = [sessions](pugi::xml_node& root) { sessions->SaveToXML(root); };
        // Lets the state ask whether any session must be locked again after a reply.
        ctx.SessionsNeedRelock = [sessions] { return sessions->AnyNeedsRelock(); };
        // Called while the state applies a reply, so its cache is the one just received.
        ctx.AppCtrlStates = [this, sessions](const pugi::xml_node& n) {
            sessions->ApplyAppCtrlStates(n, FAppState->AppCacheCopy());
        };
        ctx.LockStates = [sessions](const pugi::xml_node& n) { sessions->ApplyLockStates(n); };
    }
}

TMainService::~TMainService() {
    // The threads use the state, settings and journal: they end before those go.
    if (FPinger) {
        // Terminate also ends an exchange in progress, so WaitFor returns promptly even when Stop
        // never ran.
        FPinger->Terminate();
        FPinger->WaitFor();
    }
    // The websocket channel hands requests to the command server: it goes first.
    FSocketConnector.reset();
    // The command server next: its requests drive everything else.
    FWebServer.reset();
    FCommandProcessor.reset();
    FSessionLimitManager.reset();  // cancels a countdown; it warns through the messenger
    // Each session has its own countdown manager, which also warns through the messenger. They are
    // stopped before the messenger is freed.
    if (FUserSessions) {  // and so do the sessions' own
        std::vector<uint32_t> ids;
        FUserSessions->GetSessionIdsList(ids);
        for (const uint32_t id : ids)
            if (const TUserSessionPtr s = FUserSessions->GetUserSessionBySessionId(id))
                s->FSessionLimitManager->StopSessionLimitThread();
    }
    FMessageLogoutManager.reset();
    FMessenger.reset();
    // Users of a component go before it: the journal records into the user cache.
    FPinger.reset();
    FLicenseManager.reset();  // ends its passes on the main loop
    FLoginHandler.reset();
    FUpdateManager.reset();  // stops a download; it reports into the journal
    FBannerCache.reset();  // joins its worker
    FUserSessions.reset();
    // The state is freed after the components that use it but before the journal, cache and
    // settings its context points to.
    FAppState.reset();
    FGuardEvents.reset();
    FUserCache.reset();
    FSettings.reset();
    FLocker.reset();
    FCustomLoginProcessor.reset();
    FCustomEventLog.reset();
    FMessageCache.reset();
    // Releases the system-information singleton together with the service.
    TWMIInfo::ReleaseInstance();
    if (hStartedEvent) platform::sys::CloseNamedEvent(hStartedEvent);
    // The global pointer is cleared only when it still refers to this object, so deleting some
    // other instance leaves the pointer alone.
    if (AccessInstance(0) == this) AccessInstance(2);
}

void TMainService::InitOSVersion() {
    // For example, major 6, minor 1 and build 7601 give "6.1.7601".
    const auto v = platform::sys::GetOsVersion();
    FOSVersion = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
    // Only versions from 5.1 up are asked for the native processor architecture. On older ones,
    // and when the architecture can't be read, FIs64BitOS keeps the value it already had.
    if (v.major > 5 || (v.major == 5 && v.minor >= 1)) {
        const auto arch = platform::sys::NativeProcessorArchitecture();
        FIs64BitOS = arch && platform::sys::Is64BitArchitecture(*arch);
    }
}

void TMainService::ProveUpdate() {
    // Returns at once when the version is not on trial. exchange(true) makes sure that only the
    // first answered exchange, across threads, writes the proof.
    if (FTrialFolder.empty() || FTrialProven.exchange(true)) return;
    // If the module's version can't be read, the proof is written with an empty version.
    const std::string version =
        platform::sys::VersionString(platform::sys::ModulePath(), "FileVersion").value_or("");
    try {
        TVersionSwitch(FTrialFolder).MarkProven(version);
        TLogger::Info("Version " + version + " completed an exchange with the server: the update proved itself");
    } catch (const std::exception& e) {
        // Resets the flag so that the next answered exchange tries to write the proof again.
        FTrialProven = false;
        TLogger::Warning(std::string("The update's proof can't be written - ") + e.what());
    }
}

void TMainService::WriteARSOSetting() {
    try {
        // The system's view, whatever the agent's own is.
        const platform::reg::Key key{platform::reg::Hive::LocalMachine,
                                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System",
                                     platform::reg::View::Wow64};
        // Turns off automatic sign-on after a restart. A failure is logged only at Fine level, and
        // start-up goes on.
        platform::reg::SetDWord(key, "DisableAutomaticRestartSignOn", 1);
    } catch (const std::exception& e) {
        TLogger::Fine(std::string("Error writing ARSO parameter to registry - ") + e.what());
    }
}

void TMainService::Start() {
    // Start and Stop share this lock, so they never run at the same time.
    std::lock_guard<std::mutex> lifecycle(FLifecycleLock);
    // Stop sets FStopRequested before it takes the lock. A Start that was waiting for the lock
    // therefore does nothing, but it still signals the started event below.
    if (FStopRequested) {
        TLogger::Fine("Start skipped: the service is stopping");
    } else if (FStoped) {
        FStoped = false;
        TLogger::Fine("Starting everything");
        // Anyone may have planted what lies in a folder that couldn't be secured.
        FSettings->Init(FDataFolderSecured);
        // Read once per start, after Init has loaded the settings.
        FEnableSessionLimit = FSettings->EnableSessionLimit();
        try {
            // On trial the outcome isn't known yet: only the offer's id is taken
            // (so the server's offer, still standing, isn't run again), and the
            // outcome is reported once the watcher has decided.
            if (FUpdateFolderSecured) FUpdateManager->LoadFromDisk(FTrialFolder.empty());
        } catch (const std::exception& e) {
            // A damaged marker must not keep the agent from starting.
            TLogger::Warning(std::string("Update manager load from disk error - ") + e.what());
        }
        // Runs only when this version is not on trial and the program folder is known. Trailing
        // backslashes are removed first so TVersionSwitch gets a clean folder path.
        if (FTrialFolder.empty() && !FProgramFolder.empty()) {
            // What an update left beside this version goes once its watcher has
            // ended (a watcher that put the previous version back ran from the
            // new one's files); bounded, a minute at most.
            std::string folder = FProgramFolder;
            while (!folder.empty() && folder.back() == '\\') folder.pop_back();
            if (platform::files::FindFiles(TVersionSwitch(folder).Versions() + "\\*").size() > 0)
                TMainThreadQueue::Instance().Schedule([folder, tries = 0]() mutable -> uint32_t {
                    // Gives up after 30 runs. While the update watcher's named event exists, it
                    // waits for the next poll; it ends once RemoveLeftovers reports success.
                    if (++tries > 30) return 0;
                    if (platform::sys::PeekNamedEvent(UpdateWatcherEvent).has_value()) return TrialPollMs;
                    try {
                        if (TVersionSwitch(folder).RemoveLeftovers()) return 0;
                    } catch (const std::exception& e) {
                        TLogger::Fine(std::string("An update's leftovers can't be removed yet - ") + e.what());
                    }
                    return TrialPollMs;
                });
        }
        // On trial, the main loop polls the switch record. While its state is still Trial it polls
        // again. Once the outcome is decided, or the record can't be read, the update manager
        // loads its full state from disk and the job ends.
        if (!FTrialFolder.empty()) {
            TLogger::Info("This version runs on trial: its first exchange with the server proves it");
            TMainThreadQueue::Instance().Schedule([this]() -> uint32_t {
                std::optional<TSwitchRecord> r;
                try {
                    r = TVersionSwitch(FTrialFolder).Read();
                } catch (const std::exception&) {
                }
                if (r && r->State == TSwitchRecord::TState::Trial) return TrialPollMs;
                try {
                    if (FUpdateFolderSecured) FUpdateManager->LoadFromDisk();
                } catch (const std::exception& e) {
                    TLogger::Warning(std::string("Update manager load from disk error - ") + e.what());
                }
                return 0;
            });
        }
        std::string pinError;
        // The guard URL is checked against https only when pins loaded and are active. A pin that
        // fails to load is logged as refusing every server.
        if (!TServerPins::Load(TUtils::ReadRegistryKey(ServerPinValue), pinError))
            TLogger::Severe("The guard server's pinned key can't be read - " + pinError + ": no server is accepted");
        else if (TServerPins::Active() && platform::AsciiLower(FSettings->GuardServerURL()).rfind("https://", 0) != 0)
            TLogger::Severe(std::string(PlainServerRefusal) + " - " + FSettings->GuardServerURL());
        // Said at every start: an opt-out, left from a test or forgotten, lets anyone on
        // the lab's path run programs as the system on every station.
        if (Trim(TUtils::ReadRegistryKey(AllowUnsignedUpdatesValue)) == "1")
            TLogger::Severe("Unsigned updates are allowed (AllowUnsignedUpdates): the server's updates run unchecked");
        else if (Trim(TUtils::ReadRegistryKey(UpdatePublisherValue)).empty())
            TLogger::Warning("No update publisher is pinned: the server's updates are refused");
        // The heartbeat starts only after the settings are loaded and before the saved list is
        // read. Its config hook reads the settings on every cycle.
        FPinger->Resume();
        // The saved list is only trusted from a data folder that could be secured.
        if (FDataFolderSecured) FAppState->ReadSavedList();
        // The agent goes on without it when the port is taken, and tries again.
        {
            std::lock_guard<std::mutex> port(FPortLock);
            // If this start fails to take the port, the heartbeat's KeepCommandPort tries again
            // later. The lock keeps the start apart from those retries and from Stop.
            FWebServer->Start(*FSettings);
        }
        try {
            FBannerCache->Init();
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Banner cache init error - ") + e.what());
        }
        if (FCustomAuthentificationEnabled && TUtils::ReadRegistryKey("NoLockAtStartup") != "1") {
            std::string user;
            bool admin = false;
            // Only when the authentication DLL allows a local administrator to unlock
            // automatically is the interactive user checked. Otherwise admin stays false and the
            // station stays locked.
            if (AuthDllFunctions::LocalAdminAutoUnlockScreen(FProgramFolder)) {
                try {
                    admin = TLicenseManagerThread::IsCurrentUserAdmin(user);
                } catch (const std::exception& e) {
                    // An account that can't be read (a domain out of reach) is no
                    // reason to stop the agent: the station keeps its lock.
                    TLogger::Warning(std::string("Can not tell whether the interactive user is an administrator - ") +
                                     e.what());
                }
            }
            if (admin) {
                const std::string account = user.substr(user.find_last_of('\\') + 1);
                FCustomLoginProcessor->LoginUser(account, account);
            } else {
                FLocker->SetCustomUserLogginned(false);
            }
        }
        try {
            // Only on a first run are both values removed, so a later start locks the station
            // again unless the registry says otherwise.
            if (TUtils::ReadRegistryKey("FirstRun") == "1") {
                platform::reg::CreateKey(AgentKey());
                platform::reg::DeleteValue(AgentKey(), "NoLockAtStartup");
                platform::reg::DeleteValue(AgentKey(), "FirstRun");
            }
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Error clearing the first-run values - ") + e.what());
        }
        FLicenseManager->RunOnMainLoop();
        // Sessions that were already active before the service started get the same logon handling
        // as new ones.
        LogonActiveSessions();
        TLogger::Fine("All launching has finished");
    }
    // Signalled on every call, whether the start ran, was skipped or the service was already
    // running.
    if (hStartedEvent && !platform::sys::SetNamedEvent(hStartedEvent))
        TLogger::Fine("Cannot set started event. Reason - " + platform::SystemErrorText(platform::LastErrorCode()));
}

void TMainService::LogonActiveSessions() {
    if (!FSupportMultipleSessions) {
        const uint32_t id = TPowerUtils::GetActiveSessionId();
        // Printed as a signed number, so an all-ones id appears as -1.
        TLogger::Fine("!Session id=" + std::to_string(static_cast<int32_t>(id)));
        if (id != TPowerUtils::NoSession) HandleSessionLogon(id);
        return;
    }
    auto sessions = platform::wts::EnumerateSessions();
    // If the sessions can't be listed, no session is logged on.
    if (!sessions) return;
    for (const auto& s : *sessions)
        if (s.state == platform::wts::StateActive) HandleSessionLogon(s.id);
}

void TMainService::HandleSessionLogon(uint32_t sessionId) {
    TLogger::Fine("Somebody logon. Session Id=" + std::to_string(sessionId));
    const std::string fqn = platform::wts::QuerySessionString(sessionId, platform::wts::WTSDomainName).value_or("") +
                            "\\" + platform::wts::QuerySessionString(sessionId, platform::wts::WTSUserName).value_or("");
    TLogger::Info("Logon:  FQN=" + fqn);
    if (fqn == "\\") return;
    platform::sec::TokenHandle token = 0;
    try {
        token = platform::wts::QueryUserToken(sessionId);
    } catch (const std::exception& e) {
        TLogger::Info(std::string("Can not get token ") + e.what());
        return;
    }
    // The token is obtained only to decide whether the user is an administrator.
    const bool isAdmin = TWinUtils::IsAdminByToken(token);
    if (FUserSessions) {
        // With the per-session list, the session is recorded first, so the login handler can be
        // given its host name.
        const TUserSessionPtr session = FUserSessions->AddUserSession(sessionId, fqn);
        TLogger::Fine(session->ToString());
        FLoginHandler->LoginUser(fqn, isAdmin, session->FHostname);
    } else {
        FLoginHandler->LoginUser(fqn, isAdmin, "");
    }
}

bool TMainService::SessionHasUser(uint32_t sessionId) {
    // A session counts as having a user when its user name can be read and is not empty.
    return !platform::wts::QuerySessionString(sessionId, platform::wts::WTSUserName).value_or("").empty();
}

void TMainService::SessionChanged(uint32_t eventType, uint32_t sessionId) {
    TLogger::Fine("Session changed event - " + TTSUtils::GetSessionEventName(eventType) + " (session id - " +
                  std::to_string(static_cast<int32_t>(sessionId)) + ")");
    switch (eventType) {
        case platform::wts::RemoteConnect:
            // On a single-session station, remote connects and disconnects are ignored. That
            // station only handles logon and logoff.
            if (FSupportMultipleSessions && SessionHasUser(sessionId)) {
                TLogger::Fine("Remote login");
                HandleSessionLogon(sessionId);
            }
            break;
        case platform::wts::RemoteDisconnect:
            if (FSupportMultipleSessions && SessionHasUser(sessionId)) {
                TLogger::Fine("Remote disconnect!!!");
                std::string user;
                if (const TUserSessionPtr session = FUserSessions->GetUserSessionBySessionId(sessionId)) {
                    user = session->FUsername;
                    session->StopApplications(*FGuardEvents);
                } else {
                    TLogger::Fine("Session not found");
                }
                // The logout is passed on even when the session is missing from the list; the user
                // name is then empty.
                FLoginHandler->LogoutUser(user, sessionId);
            }
            break;
        case platform::wts::SessionLogon: HandleSessionLogon(sessionId); break;
        case platform::wts::SessionLogoff: {
            TLogger::Fine("Somebody logoffffffff " + std::to_string(sessionId));
            // Falls back to the journal's current user when the per-session list does not hold
            // this session.
            std::string user = FGuardEvents->UserName();
            if (FUserSessions)
                if (const TUserSessionPtr session = FUserSessions->GetUserSessionBySessionId(sessionId)) {
                    user = session->FUsername;
                    // The session leaves the list and the metering with its logout: without
                    // its stops the server would count its applications' use for ever.
                    session->StopApplications(*FGuardEvents);
                }
            FLoginHandler->LogoutUser(user, sessionId);
            break;
        }
        default: break;
    }
}

void TMainService::Stop() {
    // Set before the lock, so the heartbeat's websocket and port hooks, and a Start still waiting
    // for the lock, see the stop at once.
    FStopRequested = true;
    std::lock_guard<std::mutex> lifecycle(FLifecycleLock);
    // A second Stop, or a Stop before any Start, returns here.
    if (FStoped) return;
    FStoped = true;
    TLogger::Fine("I am dying");
    // Sent while the heartbeat still exists, because it borrows the heartbeat's communicator.
    SendStopSignal();
    // Terminating the heartbeat also ends the exchange it may be in, and the
    // metering ends after a pass under way, so the waits below are prompt.
    FLicenseManager->Terminate();
    FPinger->Terminate();
    {
        std::lock_guard<std::mutex> port(FPortLock);
        FWebServer->Stop();
    }
    FBannerCache->Stop();  // cuts a banner download short
    // Waited for only after all the stop requests have been sent, so the threads shut down in
    // parallel.
    FLicenseManager->WaitFor();
    FPinger->WaitFor();
    // The channel follows the heartbeat: closed when it ends.
    FSocketConnector->SetNeedToReconnect(false);
    // With reconnecting turned off, the refresh closes the channel rather than opening it again.
    FSocketConnector->RefreshState();
    // A countdown display still waiting to start would outlive the service.
    TApplicationUtils::StopSLNotifiers();
    TApplicationUtils::StopUI();
    TLogger::Fine("I am completely dead");
}

void TMainService::KeepCommandPort() {
    std::lock_guard<std::mutex> port(FPortLock);
    if (FStopRequested || FWebServer->Listening()) return;
    // Backs off in heartbeat cycles. With FPortNextTry at 2, the first cycle counts to 1 and
    // returns. The second cycle tries, and the next wait becomes 4 cycles, then 8, and stays at 8.
    // A successful start sets the wait back to 1.
    if (++FPortCycles < FPortNextTry) return;
    FPortCycles = 0;
    FPortNextTry = std::min(FPortNextTry * 2, 8);
    // A failure is logged by the server's start, once a try.
    if (FWebServer->Start(*FSettings)) FPortNextTry = 1;
}

void TMainService::SendStopSignal() {
    // Stays at rrError unless Communicate sets another result. The result is only logged.
    TRequestResult result = TRequestResult::rrError;
    const std::string reply =
        FPinger->Communicator().Communicate(kStopSignal, FAppState->ConnectionPassword(), "", ServerParamsOf(*FSettings),
                                            result, TExchangeBounds{StopSignalConnectMs, StopSignalReadMs});
    TLogger::Fine(RequestResultName(result));
    TLogger::Fine(reply);
}

}  // namespace qz
