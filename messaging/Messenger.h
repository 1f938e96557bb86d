#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/WorkerSet.h"
#include "messaging/MessageCache.h"

namespace qz {

class TUserSessionsList;

// What the messenger needs from the agent; the main service fills it.
struct TMessengerContext {
    bool SupportMultipleSessions = false;
    bool Win8Family = false;  // Windows 8 or 8.1: the message program instead of the system's box
    TUserSessionsList* Sessions = nullptr;  // multi-session hosts
    TMessageCache* Cache = nullptr;
    std::function<int32_t()> ListenerPort;
    std::string ProgramFolder;  // with its trailing separator
    // Where a message's work runs; a thread of its own when unset.
    std::function<void(std::function<void()>)> Run;
};

// Puts a text in front of a session's user: through the message program and
// the cache on multi-session hosts and Windows 8/8.1, through the system's
// session message box elsewhere.
class TMessenger {
public:
    static constexpr const char* Title = "Tallisto Client";
    explicit TMessenger(TMessengerContext context) : FCtx(std::move(context)) {}
    // Work still queued somewhere does nothing once the messenger is gone;
    // work on the messenger's own threads is waited for.
    ~TMessenger() {
        *FAlive = false;
        FWorkers.StopAndJoin();
    }

    // Returns at once; the message is shown by work of its own.
    void ShowMessage(const std::string& AMessage, const std::string& ATitle, const std::string& AHostname,
                     int32_t ASessionId);
    // That work: finds the session and shows the message there.
    void Deliver(const std::string& AMessage, const std::string& ATitle, const std::string& AHostname,
                 int32_t ASessionId);

private:
    void Display(uint32_t sessionId, const std::string& AMessage, const std::string& ATitle);
    TMessengerContext FCtx;
    std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
    TWorkerSet FWorkers{4};  // when no runner is given
};

}  // namespace qz
