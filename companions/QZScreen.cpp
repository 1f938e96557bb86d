// The capture program: the agent runs as a service on a desktop nobody sees,
// so it starts this on the interactive desktop to take the picture, which
// comes back through standard output.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/Library.h"
#include "platform/Screen.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    // It runs in a user's session, from a folder the user may see into.
    platform::lib::RestrictLibrarySearch();
    // Asked for at the logon screen, where it runs under the system's token.
    const std::wstring input(platform::screen::InputDesktopSwitch,
                             platform::screen::InputDesktopSwitch + std::strlen(platform::screen::InputDesktopSwitch));
    const wchar_t* given = commandLine ? commandLine : L"";
    while (*given == L' ' || *given == L'\t') ++given;
    const bool inputDesktop = input == given;
    return platform::screen::WriteCaptureTo(GetStdHandle(STD_OUTPUT_HANDLE), inputDesktop) ? 0 : 1;
}
