// qz-manager: the manager's unattended modes on Linux, for the tools Linux
// labs deploy with. QZ_ROOT puts every system folder under another folder,
// for tests and scratch roots, as it does for the agent.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/Logger.h"
#include "manager/CommandLine.h"
#include "manager/Init.h"
#include "platform/SystemInfo.h"
#include "platform/linux/Host.h"

namespace {

// What goes wrong is said where the administrator's tool looks: on stderr.
class TStderrHandler : public qz::TLoggerHandler {
public:
    TStderrHandler() : TLoggerHandler(qz::logWarning) { SetActive(true); }
    void Notify(const std::string& message) override { std::cerr << message << '\n'; }
};

}  // namespace

int main(int argc, char** argv) {
    if (const char* root = std::getenv("QZ_ROOT"); root && *root) {
        if (*root != '/') {
            std::fprintf(stderr, "QZ_ROOT must be an absolute path: %s\n", root);
            return 2;
        }
        platform::host::UseRoot(root);
    }
    qz::TLogger::SetMainLevel(qz::logFine);
    qz::TSecuredFolders folders;
    const auto log = qz::OpenManagerLog(folders);
    TStderrHandler toStderr;
    qz::TCommunicationModule comm;
    try {
        return qz::RunManagerCommandLine(platform::sys::CommandLineArgs(argc, argv), comm, folders, std::cout,
                                         std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "qz-manager: " << e.what() << '\n';
        return 1;
    }
}
