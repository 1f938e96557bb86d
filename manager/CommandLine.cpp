#include "manager/CommandLine.h"

#include <filesystem>

#include "common/Logger.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "common/WinUtils.h"
#include "manager/Deploy.h"
#include "manager/Init.h"
#include "manager/Main.h"
#include "manager/Unattended.h"
#include "platform/FileSystem.h"

namespace qz {

namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;

const char* const kUsage =
    "usage: qz-manager [--apply FILE | --test]\n"
    "  --apply FILE  apply FILE (config.ini's [Params]) and register the station when it names a room\n"
    "  --test        test the connection to the guard server with the saved settings\n"
    "  without a switch, a config.ini left in the agent's data folder is applied\n";

bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(ToFsPath(path), ec));
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : "; ") + l;
    return text;
}

// A refused file, said in the manager's log and where the caller looks.
int Refuse(const std::string& file, const std::vector<std::string>& why, std::ostream& err) {
    const std::string line = "Not applying " + file + " - " + Joined(why);
    TLogger::Severe(line);
    err << line << "\n";
    return 1;
}

// The window's line breaks ("\n\r") as a terminal wants them.
std::string ForTerminal(std::string text) {
    for (size_t at; (at = text.find("\n\r")) != std::string::npos;) text.erase(at + 1, 1);
    return text;
}

// Applies the data folder's config.ini; true when it was (the unattended run
// deletes it once it has been applied, and leaves it after a failure).
bool ApplyDataFolderConfig(TCommunicationModule& comm) {
    RunUnattendedSetup(comm);
    return !Exists(UnattendedConfigPath());
}

int Apply(const std::string& file, TCommunicationModule& comm, const TSecuredFolders& folders, std::ostream& err) {
    // Whoever may change the file or swap it in its folder would choose the
    // station's server; whoever may read it has the server's password.
    std::vector<std::string> why = ConfigRefusal(file, folders);
    if (why.empty() && folders.OwnersKept) {
        try {
            for (const auto& w : ChangeableByUsers(platform::files::ReadAccessList(ExtractFilePath(file))))
                why.push_back("its folder: " + w);
        } catch (const std::exception& e) {
            why.push_back(std::string("its folder's access list can't be read - ") + e.what());
        }
    }
    if (!why.empty()) return Refuse(file, why, err);
    const std::string target = UnattendedConfigPath();
    try {
        const std::vector<uint8_t> text = platform::files::ReadShared(file, kMaxConfigBytes);
        const std::string staged = target + ".new";
        std::error_code ec;
        std::filesystem::remove(ToFsPath(staged), ec);
        platform::files::WriteNewFile(staged, text);
        platform::files::MoveOver(staged, target);
    } catch (const std::exception& e) {
        err << "Cannot take " << file << " - " << e.what() << "\n";
        return 1;
    }
    if (!ApplyDataFolderConfig(comm)) {
        // One place to try again from: the file given, not a copy of it.
        std::error_code ec;
        std::filesystem::remove(ToFsPath(target), ec);
        err << "Not applied: " << file << " (see the manager's log)\n";
        return 1;
    }
    try {
        platform::files::MoveOver(file, file + ".applied");
    } catch (const std::exception& e) {
        err << "Applied, but " << file << " could not be renamed - " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int RunManagerCommandLine(const std::vector<std::string>& args, TCommunicationModule& comm,
                          const TSecuredFolders& folders, std::ostream& out, std::ostream& err) {
    if (!TWinUtils::IsAdmin()) {
        err << "Only an administrator (root) may run the manager.\n";
        return 2;
    }
    if (args.size() == 2 && args[0] == "--apply" && !args[1].empty()) return Apply(args[1], comm, folders, err);
    if (args.size() == 1 && args[0] == "--test") {
        TSettings settings;
        const std::string path = TSettings::SettingsFilePath();
        if (Exists(path)) settings.LoadFromFile(path);
        const TConnectionVerdict v = CheckConnection(comm, settings, false);
        (v.Good ? out : err) << ForTerminal(v.Text) << "\n";
        return v.Good ? 0 : 1;
    }
    if (args.empty()) {
        const std::string config = UnattendedConfigPath();
        if (!Exists(config)) {
            out << kUsage;
            return 0;
        }
        const std::vector<std::string> why = ConfigRefusal(config, folders);
        if (!why.empty()) return Refuse(config, why, err);
        if (ApplyDataFolderConfig(comm)) return 0;
        err << "Not applied: " << config << " (see the manager's log)\n";
        return 1;
    }
    err << kUsage;
    return 2;
}

}  // namespace qz
