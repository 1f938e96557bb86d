#pragma once
// Where the system's folders are for this backend: at the root on the
// system; under a folder of their own for tests and scratch runs, so nothing
// outside it is touched. Set first thing (the entry point, a test's
// environment), before any facility uses a path.
#include <optional>
#include <string>

namespace platform::host {

void UseRoot(const std::string& prefix);
// An absolute system path ("/var/lib") under the root in use.
std::string Under(const std::string& absolute);

// A raw-data resource of the program, as a Windows program's resource section
// holds it: Linux programs have none, so the entry point hands its linked-in
// data over here, first thing.
void AddProgramData(const std::string& name, std::string data);
std::optional<std::string> ProgramData(const std::string& name);

}  // namespace platform::host
