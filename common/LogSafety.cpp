#include "common/LogSafety.h"

#include "common/Logger.h"
#include "common/Text.h"
#include "platform/Clock.h"

namespace qz {

namespace {

// Elements whose text is key material: the state replies' connection
// password and the settings' password hash.
const char* const kSecretElements[] = {"communicate_password", "password_hash"};

bool EndsName(char c) { return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string RedactSecrets(const std::string& text) {
    if (text.find('<') == std::string::npos) return text;
    const std::string lower = AsciiLower(text);  // same length, byte for byte
    std::string out;
    size_t copied = 0;
    for (size_t pos = lower.find('<'); pos != std::string::npos; pos = lower.find('<', pos + 1)) {
        for (const std::string name : kSecretElements) {
            const size_t after = pos + 1 + name.size();
            if (lower.compare(pos + 1, name.size(), name) != 0) continue;
            if (after < lower.size() && !EndsName(lower[after])) continue;  // a longer name
            const size_t gt = lower.find('>', after);
            if (gt == std::string::npos) break;  // a start tag cut short holds no text
            if (lower[gt - 1] == '/') break;     // empty element
            // Up to the end tag; a document cut short loses everything after the start tag.
            size_t end = lower.find("</" + name, gt + 1);
            if (end == std::string::npos) end = lower.size();
            out.append(text, copied, gt + 1 - copied);
            out += RedactedText;
            copied = end;
            pos = end - 1;  // the search goes on at the end tag
            break;
        }
    }
    if (copied == 0) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

std::string MaskSecret(const std::string& secret) { return secret.empty() ? "(empty)" : RedactedText; }

TLogThrottle::TLogThrottle(std::string what, uint32_t perSecond)
    : FWhat(std::move(what)), FPerSecond(perSecond == 0 ? 1 : perSecond) {}

bool TLogThrottle::Admit(const std::string& kind) {
    const uint64_t now = platform::sys::TickCountMs();
    std::string line;
    bool admit = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        TWindow& w = FKinds[kind];
        if (!w.Started || now - w.Start >= 1000) {
            w.Started = true;
            w.Start = now;
            w.Count = 0;
        }
        const uint64_t n = w.Count++;
        if (n < FPerSecond) {
            admit = true;
            if (w.Held) line = FWhat + ": " + std::to_string(w.Held) + " " + kind + " were not logged";
            w.Held = 0;
        } else {
            ++w.Held;
            if (n == FPerSecond)
                line = FWhat + ": more than " + std::to_string(FPerSecond) + " " + kind +
                       " a second, the rest of this second's are not logged";
        }
    }
    // Outside the throttle's lock: a handler may take its time.
    if (!line.empty()) TLogger::Info(line);
    return admit;
}

}  // namespace qz
