// Event log entries as journal entries: the source is the syslog identifier,
// the type a priority, the event id a message id beside the text.
#include "platform/EventLog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/linux/Host.h"
#include "platform/linux/Journal.h"
#include "platform/linux/Posix.h"

namespace platform::journal {

namespace {

std::mutex socketLock;
std::string socketPath;  // empty: DefaultSocket under the root in use

std::string CurrentSocket() {
    std::lock_guard<std::mutex> guard(socketLock);
    return socketPath.empty() ? host::Under(DefaultSocket) : socketPath;
}

// A field whose value holds a line end goes in the protocol's binary form:
// the name, a line end, the length as 64-bit little-endian, the value.
void AddField(std::string& datagram, const std::string& name, const std::string& value) {
    if (value.find('\n') == std::string::npos) {
        datagram += name + "=" + value + "\n";
        return;
    }
    datagram += name + "\n";
    uint64_t n = value.size();
    for (int i = 0; i < 8; ++i) datagram += static_cast<char>((n >> (8 * i)) & 0xFF);
    datagram += value + "\n";
}

}  // namespace

void UseSocket(const std::string& path) {
    std::lock_guard<std::mutex> guard(socketLock);
    socketPath = path;
}

std::string MessageId(uint32_t eventId) {
    char id[33];
    std::snprintf(id, sizeof id, "7a1d3c5e9b2f4e6a8c0d1f3b%08x", eventId);
    return id;
}

}  // namespace platform::journal

namespace platform::eventlog {

namespace {

struct Source {
    std::string identifier;
    posix::Fd socket;
};

int Priority(uint16_t type) {
    switch (type) {
        case TypeError: return 3;    // err
        case TypeWarning: return 4;  // warning
        default: return 6;           // info
    }
}

}  // namespace

SourceHandle RegisterSource(const std::string& sourceName) {
    if (sourceName.empty()) return 0;
    auto* source = new Source{sourceName, posix::Fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))};
    if (!source->socket) {
        delete source;
        return 0;
    }
    return reinterpret_cast<SourceHandle>(source);
}

void DeregisterSource(SourceHandle handle) { delete reinterpret_cast<Source*>(handle); }

bool Report(SourceHandle handle, uint16_t type, uint16_t category, uint32_t eventId, const std::string& text) {
    const auto* source = reinterpret_cast<const Source*>(handle);
    if (!source) return false;
    // One datagram holds an entry: a text past that is cut (the entries are short lines).
    std::string datagram;
    journal::AddField(datagram, "MESSAGE", text.size() > 65536 ? text.substr(0, 65536) : text);
    journal::AddField(datagram, "PRIORITY", std::to_string(Priority(type)));
    journal::AddField(datagram, "MESSAGE_ID", journal::MessageId(eventId));
    journal::AddField(datagram, "SYSLOG_IDENTIFIER", source->identifier);
    journal::AddField(datagram, "QZ_EVENT_ID", std::to_string(eventId));
    journal::AddField(datagram, "QZ_EVENT_CATEGORY", std::to_string(category));
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    const std::string path = journal::CurrentSocket();
    if (path.size() >= sizeof to.sun_path) return false;
    std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
    return sendto(source->socket.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(datagram.size());
}

}  // namespace platform::eventlog
