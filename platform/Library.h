#pragma once
#include <optional>
#include <string>

// Optional libraries beside the agent. Nothing here raises: a library or an
// entry point that isn't there answers nullopt.
namespace platform::lib {

// Calls the library's entry point that takes no arguments and answers a
// Boolean. The library is loaded from the given full path once and stays.
std::optional<bool> CallBoolEntry(const std::string& libraryPath, const std::string& entry);

// Limits where the process finds libraries loaded by name to the system's
// folder and the program's own, never the current folder or PATH: called
// first thing in a program, before anything loads. Where the system can't
// (an old one), only the current folder is taken out.
void RestrictLibrarySearch();

}  // namespace platform::lib
