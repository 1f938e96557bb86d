// The agent on Linux, as its systemd unit (Type=notify) starts it. QZ_ROOT
// puts every system folder it uses under another folder, for tests and
// scratch runs; only whoever starts the program (root, from the unit) sets it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/Host.h"

namespace {

// What the command port answers a request that isn't a command.
const unsigned char kStubPage[] = {
#include "StubPage.inc"
};

}  // namespace
#include "service/QZServiceBootstrap.h"

int main(int argc, char** argv) {
    // The stop signal is read by the dispatcher, never delivered: blocked
    // before the first thread (the log's, the sanitizers') so every thread inherits it blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    if (const char* root = std::getenv("QZ_ROOT"); root && *root) {
        // A relative root would quietly fall through to the real system.
        if (*root != '/') {
            std::fprintf(stderr, "QZ_ROOT must be an absolute path: %s\n", root);
            return 2;
        }
        platform::host::UseRoot(root);
    }
    platform::host::AddProgramData("STUBPAGE", std::string(reinterpret_cast<const char*>(kStubPage), sizeof kStubPage));
    return qz::RunServiceProgram(argc, argv);
}
