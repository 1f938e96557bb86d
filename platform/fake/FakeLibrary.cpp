/*
 * Answers entry calls from a staged table keyed "path|entry" and logs every call, found or not,
 * and each search restriction in libraryEvents.
 */
#include "platform/Library.h"
#include "platform/fake/FakeWorld.h"

namespace platform::lib {

std::optional<bool> CallBoolEntry(const std::string& libraryPath, const std::string& entry) {
    fake::Locked w;
    w->libraryEvents.push_back("call " + libraryPath + "|" + entry);
    auto it = w->libraryEntries.find(libraryPath + "|" + entry);
    if (it == w->libraryEntries.end()) return std::nullopt;
    return it->second;
}

void RestrictLibrarySearch() { fake::Locked()->libraryEvents.push_back("restrict search"); }

}  // namespace platform::lib
