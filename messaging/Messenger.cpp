/*
 * Puts a text in front of a session's user without blocking the caller. ShowMessage packs the
 * delivery into work and runs it on the context's runner or on one of the messenger's own workers.
 * Deliver picks the target session. On multi-session hosts it finds that session in the session
 * list; elsewhere it uses the active console session. Display parks the text in the cache and
 * starts the message program in that session with the ticket. Before Windows 8 the system's
 * session message box is used instead.
 */
#include "messaging/Messenger.h"

#include <thread>

#include "common/Logger.h"
#include "platform/Sessions.h"
#include "sessions/PowerUtils.h"
#include "sessions/UserSessions.h"

namespace qz {

void TMessenger::ShowMessage(const std::string& AMessage, const std::string& ATitle, const std::string& AHostname,
                             int32_t ASessionId) {
    TLogger::Fine("Message will be shown \"" + AMessage + "\" with title \"" + ATitle + "\"");
    if (!AHostname.empty() || ASessionId > 0)
        TLogger::Fine("Show message for hostname " + AHostname + " and session id " + std::to_string(ASessionId));
    // The work copies its arguments and the shared flag rather than the messenger's state. A
    // runner that calls it after the destructor cleared the flag therefore returns at once.
    auto work = [this, alive = FAlive, AMessage, ATitle, AHostname, ASessionId] {
        if (!*alive) return;
        try {
            Deliver(AMessage, ATitle, AHostname, ASessionId);
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Messenger: ") + e.what());
        }
    };
    // When no runner is set and no worker can be started, the message is lost and only a warning
    // is logged.
    if (FCtx.Run)
        FCtx.Run(std::move(work));
    else if (!FWorkers.Start(std::move(work)))
        TLogger::Warning("Messenger: no thread for the message");
}

void TMessenger::Deliver(const std::string& AMessage, const std::string& ATitle, const std::string& AHostname,
                         int32_t ASessionId) {
    if (FCtx.SupportMultipleSessions) {
        TLogger::Fine("Show Message for multisession");
        TUserSessionPtr session;
        // A session id of 1 or more is looked up directly; 0 or a negative id falls back to the
        // host name. Without a session list nothing is found, and the message is dropped.
        if (FCtx.Sessions)
            session = ASessionId >= 1 ? FCtx.Sessions->GetUserSessionBySessionId(static_cast<uint32_t>(ASessionId))
                                      : FCtx.Sessions->GetUserSessionByHostname(AHostname);
        if (!session) {
            TLogger::Fine("Messenger: user session not found for hostname - " + AHostname);
            return;
        }
        Display(session->FSessionId, AMessage, ATitle);
        return;
    }
    const bool win8 = FCtx.Win8Family;
    TLogger::Fine(win8 ? "Show Message in win 8/8.1" : "Show Message in Vista or higher");
    const uint32_t active = TPowerUtils::GetActiveSessionId();
    if (active == TPowerUtils::NoSession) {
        TLogger::Fine("No interactive user, can not show message");
        return;
    }
    if (win8)
        Display(active, AMessage, ATitle);
    else
        platform::wts::SendSessionMessage(active, ATitle, AMessage, platform::wts::MessageStyleExclamationOk);
}

void TMessenger::Display(uint32_t sessionId, const std::string& AMessage, const std::string& ATitle) {
    if (!FCtx.Cache) return;
    const TMessageTicket ticket = FCtx.Cache->AddMessage(ATitle, AMessage);
    // A few digits of the id tell log lines apart; the whole id stays out
    // of the log until the message program has used it.
    TLogger::Fine("Message " + ticket.Id.substr(0, 8) + " waits for the message program in session " +
                  std::to_string(sessionId));
    // Without a port provider the program is told port 0. Each argument follows a space: the port,
    // the full id, then the key in hex.
    const int32_t port = FCtx.ListenerPort ? FCtx.ListenerPort() : 0;
    const std::string program = FCtx.ProgramFolder + TApplicationUtils::MessengerExe;
    TApplicationUtils::StartAsSessionUser(
        sessionId, program, " " + std::to_string(port) + " " + ticket.Id + " " + HexText(ticket.Key));
}

}  // namespace qz
