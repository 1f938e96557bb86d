#pragma once
// The manager's start-up: rights, switches, the Control Panel entry, the
// authorization library's users and the unattended configuration, all
// decided before any window exists.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/Communication.h"
#include "common/LoggerHandlers.h"
#include "common/Utils.h"

namespace qz {

struct TStartupSwitches {
    bool Install = false;
    bool RegisterCp = false;
    bool UnregisterCp = false;
    bool RegisterUser = false;
    bool UnregisterUser = false;
};

// Each switch anywhere on the line, after "-" or "/", in any letter case.
TStartupSwitches ParseStartupSwitches(const std::vector<std::string>& args);

enum class TStartupOutcome { ShowMainWindow, End };

struct TStartupHooks {
    // An error box shown before any window exists.
    std::function<void(const std::string& text)> ErrorBox;
    std::string ProgramPath;  // the manager's full path
    // What securing the agent's folders gave, done before the start-up.
    TSecuredFolders Folders;
};

// Why "config.ini" at the path may not be applied: the data folder wasn't
// secured, or the file isn't owned by SYSTEM or the administrators, or
// others may change or read it. Empty when it may (and where the file
// system keeps no owners, where nothing can be told).
std::vector<std::string> ConfigRefusal(const std::string& path, const TSecuredFolders& folders);

// A "config.ini" is applied (by /register_cp, or by a start without switches)
// only when ConfigRefusal has nothing to say; one
// refused is logged, Severe, and left where it is.
TStartupOutcome RunStartup(const std::vector<std::string>& args, TCommunicationModule& comm,
                           const TStartupHooks& hooks);

// The manager's own log, "Logs\QZManager.log", active. Only for
// administrators (null for anyone else, with nothing made or written): the
// agent's folders are secured first as the agent secures them, into
// `folders`, so the log folder is never made with the list it would inherit,
// and what that reported goes into the log, Severe.
std::unique_ptr<TFileLoggerHandler> OpenManagerLog(TSecuredFolders& folders);

// Starts the authorization library's entry point through rundll32 when the
// library lies beside the program; does not wait.
void RegisterAuthorizeUser(const std::string& programPath);
void UnregisterAuthorizeUser(const std::string& programPath);

}  // namespace qz
