// The installers' action library. For the MSI package: the public properties
// an administrator passed to msiexec become the "config.ini" of the manager's
// unattended mode (removed again if the installation rolls back, since it
// holds passwords), the program folder gets the list of the system's program
// folders, the service its failure actions (wixl can't write them), and an
// uninstallation asked to can remove the agent's data; where the
// administrator pinned no update publisher, the build's signer is pinned.
// Every MSI action is deferred and without impersonation, so it runs as the
// installer service.
// The setup program calls SecureFolderForSetup the same way for its folder.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/Files.h"
#include "common/Utils.h"
#include "common/WinUtils.h"
#include "manager/Deploy.h"
#include "platform/ServiceControl.h"
#include "platform/win32/WinText.h"

namespace {

constexpr const char* kService = "TallistoClient";

std::string Property(MSIHANDLE install, const wchar_t* name) {
    DWORD length = 0;
    wchar_t empty[1] = L"";
    if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return {};
    std::vector<wchar_t> buffer(static_cast<size_t>(length) + 1);
    length = static_cast<DWORD>(buffer.size());
    if (MsiGetPropertyW(install, name, buffer.data(), &length) != ERROR_SUCCESS) return {};
    return platform::win::Utf8(buffer.data(), length);
}

// A line in the installer's log; never a secret.
void Log(MSIHANDLE install, const std::string& text) {
    if (PMSIHANDLE record = MsiCreateRecord(1)) {
        MsiRecordSetStringW(record, 0, platform::win::Wide("QZConfigAction: " + text).c_str());
        MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
    }
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

}  // namespace

extern "C" UINT __stdcall WriteUnattendedConfig(MSIHANDLE install) {
    try {
        const qz::TDeployProperties p = qz::ParseDeployProperties(Property(install, L"CustomActionData"));
        if (p.Server.empty() && p.ListenPort.empty() && p.UpdatePublisher.empty() && p.ServerPin.empty() &&
            p.AllowUnsignedUpdates.empty() && p.FirewallScope.empty()) {
            Log(install, "no SERVER given, nothing to configure");
            return ERROR_SUCCESS;
        }
        // Before anything is written: a value that can't be applied fails the installation.
        const std::string text = qz::UnattendedConfigText(p);
        // The folders as the agent keeps them, before the file with the passwords goes in.
        if (!qz::SecureAgentFolders().Data) throw std::runtime_error("the data folder can't be secured");
        qz::ReplaceFileContent(qz::UnattendedConfigPath(), std::vector<uint8_t>(text.begin(), text.end()));
        Log(install, "wrote " + qz::UnattendedConfigPath());
        return ERROR_SUCCESS;
    } catch (const std::exception& e) {
        Log(install, std::string("can not write the configuration: ") + e.what());
        return ERROR_INSTALL_FAILURE;
    }
}

// The rollback of WriteUnattendedConfig: the passwords don't stay behind a
// failed installation.
extern "C" UINT __stdcall RemoveUnattendedConfig(MSIHANDLE install) {
    std::error_code ec;
    const std::string path = qz::UnattendedConfigPath();
    if (std::filesystem::remove(qz::ToFsPath(path), ec))
        Log(install, "removed " + path);
    else if (ec)
        Log(install, "can not remove " + path + ": " + ec.message());
    return ERROR_SUCCESS;
}

// The package's own publisher, the build's signer, pinned where the
// administrator gave no pin and none is there from before, so a default
// installation runs only updates its builder signed.
extern "C" UINT __stdcall PinDefaultPublisher(MSIHANDLE install) {
    try {
        const qz::TDeployProperties p = qz::ParseDeployProperties(Property(install, L"CustomActionData"));
        switch (qz::PinDefaultUpdatePublisher(p)) {
        case qz::TDefaultPin::Given: Log(install, "UPDATEPUBLISHER given: the package's publisher is not pinned"); break;
        case qz::TDefaultPin::Kept: Log(install, "kept the update publishers pinned before"); break;
        case qz::TDefaultPin::Pinned:
            Log(install, "pinned the package's update publisher " + p.DefaultUpdatePublisher);
            break;
        }
        return ERROR_SUCCESS;
    } catch (const std::exception& e) {
        Log(install, std::string("can not pin the package's update publisher: ") + e.what());
        return ERROR_INSTALL_FAILURE;
    }
}

extern "C" UINT __stdcall SecureInstallFolder(MSIHANDLE install) {
    const std::string folder = Property(install, L"CustomActionData");
    try {
        const std::vector<std::string> problems = qz::SecureProgramFolder(folder);
        if (problems.empty()) {
            Log(install, "secured the program folder " + folder);
            return ERROR_SUCCESS;
        }
        // A refused folder (one users could change, holding what we don't ship) says so itself.
        Log(install, "can not install into the program folder: " + Joined(problems));
    } catch (const std::exception& e) {
        Log(install, std::string("can not secure the program folder: ") + e.what());
    }
    return ERROR_INSTALL_FAILURE;
}

extern "C" UINT __stdcall SetServiceFailureActions(MSIHANDLE install) {
    try {
        const std::string flag = qz::TServiceUtils::SetRestartOnFailure(kService);
        if (!flag.empty()) Log(install, "a start that fails will not restart the service: " + flag);
        Log(install, std::string("failure actions of ") + kService + ": restart after " +
                         std::to_string(qz::TServiceUtils::FailureRestartDelayMs / 1000) + " s, " +
                         std::to_string(qz::TServiceUtils::FailureRestarts) + " times, reset after " +
                         std::to_string(qz::TServiceUtils::FailureResetPeriodSec) + " s");
        return ERROR_SUCCESS;
    } catch (const std::exception& e) {
        Log(install, std::string("can not set the service's failure actions: ") + e.what());
        return ERROR_INSTALL_FAILURE;
    }
}

namespace {

// The program of a service's command line: the quoted path, or up to the first blank.
std::string ProgramOf(const std::string& commandLine) {
    if (!commandLine.empty() && commandLine[0] == '"') {
        const auto end = commandLine.find('"', 1);
        return end == std::string::npos ? std::string() : commandLine.substr(1, end - 1);
    }
    return commandLine.substr(0, commandLine.find(' '));
}

// Whether the program may be replaced or removed now: gone, or open for
// writing, which a file whose process still runs never is.
bool Replaceable(const std::wstring& program) {
    HANDLE h = CreateFileW(program.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return true;
    }
    const DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
}

}  // namespace

// Before the package's own stop: stops the agent and waits, within a bound,
// until its program is free. The stop is reported before the service's process
// has ended, and an installer that then finds the program in use leaves it
// behind (Wine's removes the other files without waiting for the stop at all).
extern "C" UINT __stdcall StopAgent(MSIHANDLE install) {
    constexpr DWORD boundMs = 30000;
    try {
        if (!platform::scm::CanOpenForQuery(kService)) return ERROR_SUCCESS;
        const std::string program = ProgramOf(platform::scm::QueryConfig(kService).binaryPath);
        const bool stopped = qz::TServiceUtils::ServiceStop(kService, "");
        const std::wstring wide = platform::win::Wide(program);
        const ULONGLONG start = GetTickCount64();
        bool free = program.empty() || Replaceable(wide);
        while (!free && GetTickCount64() - start < boundMs) {
            Sleep(250);
            free = Replaceable(wide);
        }
        Log(install, std::string("the service ") + (stopped ? "stopped" : "did not report a stop") + ", its program " +
                         (free ? "is free" : "is still in use after " + std::to_string(boundMs / 1000) + " s"));
    } catch (const std::exception& e) {
        Log(install, std::string("can not stop the service: ") + e.what());
    }
    // The package's own stop follows either way.
    return ERROR_SUCCESS;
}

extern "C" UINT __stdcall RemoveAgentData(MSIHANDLE install) {
    try {
        const std::vector<std::string> problems = qz::RemoveAgentData();
        if (problems.empty())
            Log(install, "removed the agent's data");
        else
            Log(install, "removed the agent's data, except: " + Joined(problems));
    } catch (const std::exception& e) {
        Log(install, std::string("can not remove the agent's data: ") + e.what());
    }
    // The removal of the programs stands either way; the log says what stayed.
    return ERROR_SUCCESS;
}

// For the setup program (its System plug-in): 0 when the folder is secured,
// 1 with the reasons in report otherwise.
extern "C" int __stdcall SecureFolderForSetup(const wchar_t* folder, wchar_t* report, int reportChars) {
    std::string text;
    int rc = 1;
    try {
        const std::vector<std::string> problems = qz::SecureProgramFolder(platform::win::Utf8(folder));
        rc = problems.empty() ? 0 : 1;
        text = problems.empty() ? "secured" : Joined(problems);
    } catch (const std::exception& e) {
        text = e.what();
    }
    if (report && reportChars > 0) {
        const std::wstring w = platform::win::Wide(text);
        const size_t n = std::min(w.size(), static_cast<size_t>(reportChars - 1));
        std::copy(w.begin(), w.begin() + n, report);
        report[n] = L'\0';
    }
    return rc;
}
