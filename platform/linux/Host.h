#pragma once
// Where the system's folders are for this backend: at the root on the
// system; under a folder of their own for tests and scratch runs, so nothing
// outside it is touched. Set first thing (the entry point, a test's
// environment), before any facility uses a path.
#include <string>

namespace platform::host {

void UseRoot(const std::string& prefix);
// An absolute system path ("/var/lib") under the root in use.
std::string Under(const std::string& absolute);

}  // namespace platform::host
