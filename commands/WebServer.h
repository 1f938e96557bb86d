#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/HttpServer.h"
#include "common/Crypto.h"
#include "common/LogSafety.h"
#include "messaging/MessageCache.h"

namespace qz {

class TApplicationState;
class TCommandProcessor;
class TSettings;

// The agent's local command port: encrypted commands of the guard server
// in, encrypted replies out, and the message fetch of the session's message
// program; a fixed page for everything else.
class TWebServerModule {
public:
    // The key of the answer for an id the cache doesn't hold: an empty text
    // under it tells the message program its message is gone, and nothing else.
    static constexpr const char* MessengerKey = MessengerKeyText;
    // Requests of one kind (commands, message fetches, ...) whose lines are
    // logged in a second; the rest are counted.
    static constexpr uint32_t RequestLinesPerSecond = 10;

    struct Deps {
        TCommandProcessor* Processor = nullptr;
        TApplicationState* AppState = nullptr;
        // Takes a cached message out by its id (compared exactly): the
        // "response" document and the message's own key, or nothing.
        std::function<std::optional<TFetchedMessage>(const std::string&)> TakeMessage;
        // The page for requests that are neither; the program's resource when unset.
        std::string StubPage;
        THttpLimits Limits;
        // A host name's numeric addresses; the system's resolver when unset.
        std::function<std::vector<std::string>(const std::string&)> Resolve;
    };
    explicit TWebServerModule(Deps deps);
    ~TWebServerModule();

    // Listens on every local address at the settings' listener port; false
    // (and a log line) when it can't. The guard server's host is resolved
    // on a thread of its own, so a slow resolver holds up no start, and
    // its addresses get the guard's room on the port.
    bool Start(TSettings& settings);
    // Resolves host (from a server address) for the guard's room; the
    // thread it runs on ends by Stop.
    void ResolveGuard(const std::string& host);
    // Its addresses once resolved (empty before, or when it can't be); never waits.
    std::vector<std::string> GuardAddresses() { return FServer.GuardAddresses(); }
    // The same at a given port (0: the system picks); tests listen on loopback only.
    bool StartOn(uint16_t port, bool loopbackOnly = false);
    void Stop();
    bool Listening() const { return FServer.Listening(); }
    uint16_t Port() const { return FServer.Port(); }

    // One HTTP request, as the server hands it over.
    THttpResponse WebServerCommandGet(const THttpRequest& request);

    // One encrypted command (a POST body or a websocket message): the
    // encrypted reply, or nothing. Raises for what can't be processed, and
    // while the agent holds no connection password that the server gave or
    // chose: the filler key is public, so a command under it could come from anyone.
    TBytes DoHandleServerRequest(const TBytes& Request);
    // The message document for the message program, encrypted under the
    // message's own key; empty on errors.
    TBytes HandleMessengerRequest(const std::string& id, bool loud = true);

private:
    static std::string RequestKind(const THttpRequest& request);
    // `loud`: whether the request's lines are logged.
    TBytes HandleServerRequest(const TBytes& Request, bool loud);
    Deps FDeps;
    TLogThrottle FRequestLines{"Command port", RequestLinesPerSecond};
    THttpServer FServer;
    std::thread FResolver;
};

}  // namespace qz
