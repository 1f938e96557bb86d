// Restarts a service: stop it, wait until it has stopped, start it again.
// The agent starts this program when it can't recover on its own, so it must
// outlive the service it restarts: it runs as its own process.
#include <string>
#include <vector>

#include "common/RestartProgram.h"
#include "platform/Library.h"
#include "platform/SystemInfo.h"

int main(int argc, char** argv) {
    platform::lib::RestrictLibrarySearch();
    return qz::RunRestartProgram(platform::sys::CommandLineArgs(argc, argv));
}
