/*
 * Startup decisions for the windowed manager. RunStartup requires administrator rights, then
 * parses the switches and starts the Authorize.dll user entries through rundll32. It then handles
 * the Control Panel switches and decides whether a data folder "config.ini" may be applied
 * unattended. Finally it either ends or asks for the main window. ConfigRefusal vets that file
 * against the TSecuredFolders that OpenManagerLog filled from SecureAgentFolders, so
 * OpenManagerLog must run before RunStartup's hooks carry those folders.
 */
#include "manager/Init.h"

#include <filesystem>

#include "common/Logger.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "common/WinUtils.h"
#include "manager/ControlPanelUtils.h"
#include "manager/Main.h"
#include "manager/Unattended.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/Security.h"

namespace qz {

namespace {

// False for a folder and on any error, since the error_code overload doesn't throw.
bool FileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(ToFsPath(path), ec);
}

std::string AuthorizeLibrary(const std::string& programPath) { return ExtractFilePath(programPath) + "Authorize.dll"; }

// rundll32 runs the entry; the manager doesn't wait for it.
void StartLibraryEntry(const std::string& library, const std::string& entry) {
    // Quoted full system path, so blanks survive and rundll32 isn't looked up on the search path.
    const std::string program = "\"" + TWinUtils::GetSystemDir() + "\\rundll32.exe\"";
    // Form "library",Entry, for example "C:\\Prog\\Authorize.dll",RegisterUser.
    const std::string arguments = "\"" + library + "\"," + entry;
    TLogger::Fine("start rundll " + program + " " + arguments);
    std::string error;
    // A failed start is only logged; callers learn nothing of it.
    if (!platform::sys::StartProgram(program + " " + arguments, error)) TLogger::Fine("Start rundll32 failed " + error);
}

}  // namespace

// Without administrator rights this returns null and leaves folders untouched. Otherwise folders
// is overwritten first, so the log is opened inside the secured data folder.
std::unique_ptr<TFileLoggerHandler> OpenManagerLog(TSecuredFolders& folders) {
    if (!TWinUtils::IsAdmin()) return nullptr;
    folders = SecureAgentFolders();
    std::unique_ptr<TFileLoggerHandler> handler;
    try {
        handler = std::make_unique<TFileLoggerHandler>(logFine, GetAgentDataFolder() + "Logs\\QZManager.log", 1);
        handler->SetActive(true);
    } catch (...) {
        handler.reset();
    }
    // The securing problems are logged only once the handler exists and is active.
    for (const auto& line : folders.Problems) TLogger::Severe(line);
    return handler;
}

TStartupSwitches ParseStartupSwitches(const std::vector<std::string>& args) {
    TStartupSwitches s;
    for (const auto& arg : args) {
        // A switch may begin with '-' or '/', in any case, so "/Register_CP" and "-register_cp"
        // both set RegisterCp. A lone "-" and plain arguments are skipped, and unknown names are
        // ignored.
        if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) continue;
        const std::string name = AsciiLower(arg.substr(1));
        if (name == "install") s.Install = true;
        else if (name == "register_cp") s.RegisterCp = true;
        else if (name == "unregister_cp") s.UnregisterCp = true;
        else if (name == "register_user") s.RegisterUser = true;
        else if (name == "unregister_user") s.UnregisterUser = true;
    }
    return s;
}

void RegisterAuthorizeUser(const std::string& programPath) {
    TLogger::Fine("Register user");
    const std::string library = AuthorizeLibrary(programPath);
    // Registering also needs "Autologon.ini" in the data folder; unregistering needs only the
    // library.
    if (FileExists(library) && FileExists(GetAgentDataFolder() + "Autologon.ini"))
        StartLibraryEntry(library, "RegisterUser");
}

void UnregisterAuthorizeUser(const std::string& programPath) {
    TLogger::Fine("UnRegister user");
    const std::string library = AuthorizeLibrary(programPath);
    if (FileExists(library)) StartLibraryEntry(library, "UnRegisterUser");
}

// Empty means the file may be applied. An unsecured data folder refuses outright; when owners
// weren't kept, nothing more is checked. The file carries passwords, so being readable by users
// also refuses it.
std::vector<std::string> ConfigRefusal(const std::string& path, const TSecuredFolders& folders) {
    if (!folders.Data) return {"the data folder is not secured"};
    if (!folders.OwnersKept) return {};
    platform::files::AccessList list;
    try {
        list = platform::files::ReadAccessList(path);
    } catch (const std::exception& e) {
        return {std::string("its access list can't be read - ") + e.what()};
    }
    std::vector<std::string> why;
    if (list.ownerSid != platform::sec::LocalSystemSid && list.ownerSid != platform::sec::AdministratorsSid)
        why.push_back("owned by " + (list.ownerSid.empty() ? std::string("an unreadable account") : list.ownerSid));
    for (const auto& w : ChangeableByUsers(list))
        if (w.rfind("owned by ", 0) != 0) why.push_back(w);
    for (const auto& w : ReadableByUsers(list)) why.push_back(w);
    return why;
}

TStartupOutcome RunStartup(const std::vector<std::string>& args, TCommunicationModule& comm,
                           const TStartupHooks& hooks) {
    // The hook is optional; without it, messages are dropped.
    const auto errorBox = [&](const std::string& text) {
        if (hooks.ErrorBox) hooks.ErrorBox(text);
    };
    // Before anything is read: without the rights there is nothing to do.
    if (!TWinUtils::IsAdmin()) {
        errorBox("Local system administrator's privileges are required to run Tallisto Client Manager.\n\r"
                 "Program will now exit.");
        return TStartupOutcome::End;
    }
    const TStartupSwitches sw = ParseStartupSwitches(args);
    // Both user switches run before the Control Panel switches, so they combine with them.
    if (sw.RegisterUser) RegisterAuthorizeUser(hooks.ProgramPath);
    if (sw.UnregisterUser) UnregisterAuthorizeUser(hooks.ProgramPath);

    const std::string configPath = UnattendedConfigPath();
    const bool configured = FileExists(configPath);
    // Anyone could have left one before the agent came; its server and keys
    // would own the station.
    const auto mayApply = [&] {
        const std::vector<std::string> why = ConfigRefusal(configPath, hooks.Folders);
        if (why.empty()) return true;
        std::string text;
        for (const auto& w : why) text += (text.empty() ? "" : "; ") + w;
        TLogger::Severe("Not applying " + configPath + " - " + text);
        return false;
    };
    // Unregistering ends without applying any config and ignores the result.
    if (sw.UnregisterCp) {
        TControlPanelUtils::UnregisterApplet();
        return TStartupOutcome::End;
    }
    if (sw.RegisterCp) {
        TControlPanelUtils::RegisterApplet(hooks.ProgramPath);
        // After registering, a present and accepted config is applied too.
        if (configured && mayApply()) RunUnattendedSetup(comm);
        return TStartupOutcome::End;
    }
    // A start without switches is how some deployment tools run it: no
    // question that nobody would answer; the file's owner and list vouch for it.
    if (configured && mayApply()) {
        RunUnattendedSetup(comm);
        return TStartupOutcome::End;
    }
    // Reached when no config exists or it was refused. With "-install", the applet is registered
    // before the window is shown.
    if (TServiceUtils::IsServiceInstalled(ServiceName, "")) {
        if (sw.Install) TControlPanelUtils::RegisterApplet(hooks.ProgramPath);
        return TStartupOutcome::ShowMainWindow;
    }
    errorBox("Tallisto Client Service is not installed on your system.\n\rReinstall Tallisto Client.");
    return TStartupOutcome::End;
}

}  // namespace qz
