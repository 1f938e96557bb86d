#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qz {

// What the log shows in place of a secret.
inline constexpr const char* RedactedText = "***";

// The text with the content of every element that carries a secret (the
// connection password, the password hash) replaced by "***". Plain text work,
// so a document cut short or malformed is redacted all the same; the logger
// passes every message through it.
std::string RedactSecrets(const std::string& text);

// A secret's place in a log line: "***" when it is set, "(empty)" when not.
std::string MaskSecret(const std::string& secret);

// Lets at most a number of events of each kind a second into the log, so a
// peer that can cause log lines can't fill the disk with them. The first one
// held back in a second says so; the next one let in says how many were.
class TLogThrottle {
public:
    // `what` starts the throttle's own lines ("Command port").
    TLogThrottle(std::string what, uint32_t perSecond);
    // Whether this event may log its lines. Kinds are a few fixed names.
    bool Admit(const std::string& kind);

private:
    struct TWindow {
        bool Started = false;
        uint64_t Start = 0;  // tick count of the window's first event
        uint64_t Count = 0;  // events in the window, let in or not
        uint64_t Held = 0;   // held back since the last one let in
    };
    std::string FWhat;
    uint32_t FPerSecond;
    std::mutex FLock;
    std::map<std::string, TWindow> FKinds;
};

}  // namespace qz
