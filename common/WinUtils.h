#pragma once
#include <cstdint>
#include <string>

#include "platform/Security.h"

namespace qz {

class TWinUtils {
public:
    static std::string GetComputerNetName();
    static std::string GetSystemDir();
    static std::string GetWinDir();
    // Membership of the built-in Administrators group in the process's token.
    static bool IsAdmin(platform::sec::ProcessHandle shellHandle);
    // The calling thread's token, or the process token when the thread has none.
    static bool IsAdmin();
    // Closes the token, whatever the outcome.
    static bool IsAdminByToken(platform::sec::TokenHandle token);
    // Raises for an unknown account; empty when the conversion fails.
    static std::string GetUserSIDStr(const std::string& systemName, const std::string& accountName);
};

// Start, stop and status of a Windows service. These never raise.
class TServiceUtils {
public:
    // Neither wait runs longer than this, so a hung service can't hang the caller.
    static constexpr uint64_t OverallLimitMs = 60000;

    static bool IsServiceInstalled(const std::string& sServiceName, const std::string& sMachine);
    // Stopped when the service can't be opened or queried.
    static uint32_t ServiceGetStatus(const std::string& sServiceName, const std::string& sMachine);
    static bool ServiceStart(const std::string& aServiceName, const std::string& aMachine);
    static bool ServiceStop(const std::string& aServiceName, const std::string& aMachine);

    // What the service manager does when the agent ends without being
    // stopped: start it again after a minute, three times, the count reset
    // after a day. The agent's /INSTALL and the MSI package both set these.
    static constexpr uint32_t FailureResetPeriodSec = 86400;
    static constexpr uint32_t FailureRestartDelayMs = 60000;
    static constexpr int FailureRestarts = 3;
    // A start that fails (STOPPED with an error code) counts as a failure too.
    // Raises SystemError when the service manager refuses the actions; answers
    // why when it refused only to count a failed start (empty: all set). The
    // installation goes on then: the restarts after a crash still hold.
    static std::string SetRestartOnFailure(const std::string& serviceName);
};

}  // namespace qz
