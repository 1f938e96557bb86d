#pragma once
#include <string>
#include <vector>

namespace qz {

// The body of restart.exe: stops the service named by the first argument,
// waits until it has stopped, and starts it again. Returns the exit code:
// 0 done, 1 the service isn't there or didn't stop or start, 2 no name.
// With /update or /watch first, it is the self-update's watcher (RunUpdateWatch).
int RunRestartProgram(const std::vector<std::string>& args);

}  // namespace qz
