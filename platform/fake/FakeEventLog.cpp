#include <map>
#include <mutex>

#include "platform/EventLog.h"
#include "platform/Registry.h"
#include "platform/fake/FakeWorld.h"

namespace platform::eventlog {

namespace {
// Sources outlive a world reset: loggers keep their handles for the process's life.
std::mutex g_sourceLock;
std::map<uintptr_t, std::string> g_sources;
uintptr_t g_nextSource = 1;
}  // namespace

SourceHandle RegisterSource(const std::string& sourceName) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    const uintptr_t h = g_nextSource++;
    g_sources[h] = sourceName;
    return h;
}

void DeregisterSource(SourceHandle handle) {
    std::lock_guard<std::mutex> lock(g_sourceLock);
    g_sources.erase(handle);
}

bool Report(SourceHandle handle, uint16_t type, uint16_t, uint32_t eventId, const std::string& text) {
    std::string source;
    {
        std::lock_guard<std::mutex> lock(g_sourceLock);
        auto it = g_sources.find(handle);
        if (it == g_sources.end()) return false;
        source = it->second;
    }
    // https://learn.microsoft.com/windows/win32/eventlog/event-sources
    // Registering an unknown source succeeds and its events go to the
    // Application log, where no message file describes them.
    const reg::Key key{reg::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source,
                       reg::View::Default};
    fake::Locked w;
    const bool registered = reg::QueryValue(key, "EventMessageFile").has_value();
    w->events.push_back({source, type, eventId, text, registered && w->messageTable.count(eventId) != 0});
    return true;
}

}  // namespace platform::eventlog
