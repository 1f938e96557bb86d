#pragma once
// The event log is the systemd journal, written through its native protocol
// (a datagram of "FIELD=value" lines to the journal's socket), so the agent
// needs no library for it. Tests give a socket of their own.
#include <cstdint>
#include <string>

namespace platform::journal {

constexpr const char* DefaultSocket = "/run/systemd/journal/socket";
void UseSocket(const std::string& path);

// The journal's message id of an event id: one 128-bit id per event of the
// agent's catalogue (a fixed prefix and the event id), as `journalctl
// MESSAGE_ID=...` finds it.
std::string MessageId(uint32_t eventId);

}  // namespace platform::journal
