// A Linux program's console is its terminal; messages to the person who
// started it go to standard error, there being no message box to show.
// Console control events have no Linux sender: the stop and the machine's
// shutdown reach the agent as the service's stop (SIGTERM), so the handler
// is kept and never called.
#include "platform/Console.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace platform::sys {

void SetConsoleCtrlHandler(std::function<bool(uint32_t event)> handler) {
    static std::mutex lock;
    static std::function<bool(uint32_t)> kept;
    std::lock_guard<std::mutex> guard(lock);
    kept = std::move(handler);
}

bool HasConsole() { return isatty(STDIN_FILENO) || isatty(STDERR_FILENO); }

void ShowMessage(const std::string& text, bool isError) {
    std::fprintf(stderr, "%s%s\n", isError ? "Error: " : "", text.c_str());
    std::fflush(stderr);
}

}  // namespace platform::sys
