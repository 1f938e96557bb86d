#include "common/RestartProgram.h"

#include "common/EventLogger.h"
#include "common/VersionSwitch.h"
#include "platform/AsciiCase.h"
#include "common/WinUtils.h"

namespace qz {

namespace {
// The agent starts the program hidden in the service's session: a message
// box there would wait for a click nobody can give, so the event log says it.
int Report(const std::string& text, int code) {
    TEventLogger().LogMessage(text, code == 0 ? platform::eventlog::TypeInformation : platform::eventlog::TypeError);
    return code;
}
}  // namespace

int RunRestartProgram(const std::vector<std::string>& args) {
    if (args.empty() || args[0].empty()) return Report("Usage: restart <service name>", 2);
    // The self-update's watcher: a program of its own, which outlives the service's stop.
    const std::string first = platform::AsciiLower(args[0]);
    if (first == "/update" || first == "/watch") return RunUpdateWatch(args);
    const std::string& name = args[0];
    if (!TServiceUtils::IsServiceInstalled(name, "")) return Report("Service \"" + name + "\" is not installed", 1);
    // A service that is already stopped just needs starting.
    if (TServiceUtils::ServiceGetStatus(name, "") != 1 && !TServiceUtils::ServiceStop(name, ""))
        return Report("Service \"" + name + "\" did not stop", 1);
    if (!TServiceUtils::ServiceStart(name, "")) return Report("Service \"" + name + "\" did not start", 1);
    return Report("Service \"" + name + "\" restarted", 0);
}

}  // namespace qz
