// The capture program: the agent runs as a service on a desktop nobody sees,
// so it starts this on the interactive desktop to take the picture, which
// goes back through the named pipe the command line names.
#include <windows.h>

#include <string>

#include "platform/Library.h"
#include "platform/Screen.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    // It runs in a user's session, from a folder the user may see into.
    platform::lib::RestrictLibrarySearch();
    const wchar_t* given = commandLine ? commandLine : L"";
    std::string line;
    if (*given) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, given, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 0) return 2;
        line.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, given, -1, line.data(), n, nullptr, nullptr);
        line.resize(static_cast<size_t>(n) - 1);
    }
    // The pipe's name, and at the logon screen, where it runs under the
    // system's token, the input-desktop switch.
    const auto args = platform::screen::ParseCaptureArguments(line);
    if (!args) return 2;
    return platform::screen::SendCaptureTo(args->channelName, args->inputDesktop) ? 0 : 1;
}
