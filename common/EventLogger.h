#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/EventLog.h"

namespace qz {

// Writes events under one source; the source is registered on the first message.
// Event Viewer shows the text only for the source the installers register
// and an id of its message file (service/messages.mc), so the agent writes
// under AgentSource with the ids below.
class TEventLogger {
public:
    static constexpr const char* AgentSource = "Tallisto Client";
    // messages.mc's ids, with the customer flag the message compiler sets.
    static constexpr uint32_t MessageServiceEvent = 0x20000001;
    static constexpr uint32_t MessageUserLoggedOn = 0x2000007B;
    static constexpr uint32_t MessageUserLoggedOff = 0x2000007C;

    TEventLogger() : FName(AgentSource) {}
    explicit TEventLogger(std::string name) : FName(std::move(name)) {}
    ~TEventLogger();
    TEventLogger(const TEventLogger&) = delete;
    TEventLogger& operator=(const TEventLogger&) = delete;

    const std::string& Name() const { return FName; }
    void LogMessage(const std::string& message, uint16_t eventType = platform::eventlog::TypeError, uint16_t category = 0, uint32_t id = MessageServiceEvent);

private:
    std::string FName;
    std::mutex m_;
    platform::eventlog::SourceHandle FEventLog = 0;
};

}  // namespace qz
