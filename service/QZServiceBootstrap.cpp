#include "service/QZServiceBootstrap.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/Library.h"
#include "platform/SystemInfo.h"
#include "service/ServiceBootstrapProxy.h"

namespace qz {

TTallistoClient::TTallistoClient() : TService("TallistoClient") {
    DisplayName = "Tallisto Service";
    AllowStop = true;
    AllowPause = false;
    Interactive = false;
    ServiceType = TServiceType::stWin32;
    StartType = TStartType::stAuto;
    ErrorSeverity = TErrorSeverity::esNormal;
    WaitHint = 5000;
    AfterInstall = &TProxyGuardService::ServiceAfterInstall;
    OnStart = &TProxyGuardService::ServiceStart;
    OnStop = &TProxyGuardService::ServiceStop;
    // The stop at a system shutdown tells the server (up to 6 s) and ends the
    // threads before STOPPED; the pre-shutdown notice gives it the time.
    OnShutdown = &TProxyGuardService::ServiceShutdown;
    AcceptPreShutdown = true;
}

void TTallistoClient::ServiceSessionChange(uint32_t eventType, uint32_t sessionId) {
    TProxyGuardService::SessionChanged(eventType, sessionId);
}

int RunServiceProgram(int argc, char** argv) {
    // A library someone put in the current folder or on PATH would run as the system.
    platform::lib::RestrictLibrarySearch();
    const std::vector<std::string> args = platform::sys::CommandLineArgs(argc, argv);
    // A child of the agent, started for one job, runs it and ends.
    if (const auto code = TProxyGuardService::RunChildJob(args)) return *code;
    TServiceApplication& app = TServiceApplication::Instance();
    app.Initialize();
    app.Title = "Tallisto service";
    app.AddService(std::make_unique<TTallistoClient>());
    const int rc = app.Run(args);
    TProxyGuardService::Shutdown();
    return rc;
}

}  // namespace qz
