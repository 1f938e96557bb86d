#pragma once
// Starting a child that inherits only the handles it is meant to have.
#include <initializer_list>
#include <string>

#include "platform/win32/WinText.h"

namespace platform::win {

// CreateProcess(AsUser)W with handle inheritance limited to `handles`
// (which must be inheritable) by an explicit inheritable-handle list, so no
// other inheritable handle of the caller, made by any of its threads, reaches
// the child. Under the token when one is given, else as the caller. FALSE
// with the last error set on failure.
BOOL StartInheritingOnly(HANDLE token, const std::wstring& app, std::wstring& commandLine, DWORD flags,
                         const STARTUPINFOW& startup, std::initializer_list<HANDLE> handles,
                         PROCESS_INFORMATION& started);

}  // namespace platform::win
