/*
 * Runs the agent's heartbeat on its own thread. Each cycle either registers with the server or
 * sends the state document over HTTP or a websocket, in full or as a short no-change frame, then
 * applies the reply and sleeps for a randomized period. Hooks let the owner run work on its main
 * thread, supply config, a websocket, a watchdog callback and a console lock; onMainThread, config
 * and wait get defaults when empty. A failed exchange resets the application state so the next
 * cycle registers again, and time spent unregistered adds up as outage time that can lock the
 * console. Terminate sets a flag, wakes any wait and cancels the communicator; the destructor
 * terminates, then joins.
 */
#include "protocol/PingServer.h"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>

#include "common/Logger.h"
#include "common/SocketError.h"
#include "platform/Clock.h"

namespace qz {

namespace {
// The period's spread only; nothing a peer must not guess comes from it.
std::mt19937& Rng() {
    static std::mt19937 rng(static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    return rng;
}
// Serializes use of the single shared engine, which mt19937 does not do itself.
std::mutex g_rngLock;
}  // namespace

TPingServerThread::TPingServerThread(IHeartbeatState& state, Hooks hooks, TEvent& wake, TEvent& responseReceived,
                                     std::shared_ptr<THttpTransport> transport)
    : _state(state),
      _hooks(std::move(hooks)),
      _wake(wake),
      _responseReceived(responseReceived),
      _communicator(std::make_unique<TCommunicationModule>(std::move(transport))) {
    // By default main-thread work runs inline on the ping thread.
    if (!_hooks.onMainThread) _hooks.onMainThread = [](const std::function<void()>& fn) { fn(); };
    if (!_hooks.config) _hooks.config = [] { return THeartbeatConfig{}; };
    // Returns whether _wake was signalled, which Sleep treats as "woken".
    if (!_hooks.wait) _hooks.wait = [this](uint32_t ms) { return _wake.WaitFor(ms); };
}

TPingServerThread::~TPingServerThread() {
    Terminate();
    WaitFor();
}

void TPingServerThread::Resume() {
    // Starts the thread once; a thread that has finished but was not joined is still joinable, so
    // it is not restarted.
    if (!_thread.joinable() && !_terminated) _thread = std::thread([this] { Execute(); });
}

void TPingServerThread::Terminate() {
    _terminated = true;
    // A pulse only reaches a thread that is waiting; set it so the next wait ends too.
    _wake.Set();
    _communicator->Cancel();
}

void TPingServerThread::WaitFor() {
    // Joining from the thread itself would fail, so that case is skipped.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

// Each of the 16 bytes becomes two uppercase hex digits, giving 32 characters; bytes 0A FF give
// "0AFF". buf holds two digits and the NUL.
std::string TPingServerThread::NewPacketId(const TRandomSource& source) {
    // The id names the reply a short answer stands for: all 128 bits are drawn.
    uint8_t bytes[16];
    source(bytes, sizeof bytes);
    std::string id;
    char buf[3];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        id += buf;
    }
    return id;
}

// For p=1000 the result is uniform in [800, 1199]; for p=1 both bounds round to 1, and 1 is
// returned as is.
uint32_t TPingServerThread::RandomPeriod(uint32_t p) {
    // 64-bit: 1.2 p passes 2^31 for large periods, and long is 32 bits on Windows.
    const uint64_t a = static_cast<uint64_t>(std::llround(0.8 * p));
    const uint64_t b = std::min<uint64_t>(static_cast<uint64_t>(std::llround(1.2 * p)), UINT32_MAX);
    // Tiny periods, where rounding makes the bounds meet, and huge ones clamped at UINT32_MAX take
    // this path.
    if (a >= b) return static_cast<uint32_t>(a);
    std::lock_guard<std::mutex> lock(g_rngLock);
    return static_cast<uint32_t>(std::uniform_int_distribution<uint64_t>(a, b - 1)(Rng()));
}

// The 19-byte frame is the 16 id bytes read from hex pairs, then the code as 3 big-endian bytes;
// an id of any other length leaves the first 16 bytes zero.
TBytes TPingServerThread::NoChangeFrame(const std::string& packetId, const std::string& noChangeCode) {
    TBytes frame(19, 0);
    if (packetId.size() == 32) {
        for (size_t i = 0; i < 16; ++i) frame[i] = static_cast<uint8_t>(std::stoul(packetId.substr(i * 2, 2), nullptr, 16));
    }
    size_t used = 0;
    const long long code = std::stoll(noChangeCode, &used, 10);
    // Trailing characters and negative values are rejected here; stoll itself throws on text that
    // isn't a number or is out of range.
    if (used != noChangeCode.size() || code < 0) throw std::invalid_argument("'" + noChangeCode + "' is not a valid integer value");
    frame[16] = static_cast<uint8_t>((code >> 16) & 0xFF);
    frame[17] = static_cast<uint8_t>((code >> 8) & 0xFF);
    // For code 70000 (0x011170) the last three bytes are 01 11 70.
    frame[18] = static_cast<uint8_t>(code & 0xFF);
    return frame;
}

// The no-change frame goes out unencrypted; a full packet is encrypted with the connection
// password.
void TPingServerThread::WebsocketSend() {
    TLogger::Fine("Commandid=" + _state.PacketId());
    if (_noChangeValue)
        _hooks.websocket->SendData(NoChangeFrame(_state.PacketId(), _state.NoChangeCode()));
    else
        _hooks.websocket->SendData(TCrypto::Encrypt(ToBytes(_packet), _state.ConnectionPassword()));
}

uint32_t TPingServerThread::RunCycle() {
    uint32_t sleepTime = 0;
    TRequestResult outcome = TRequestResult::rrError;
    const THeartbeatConfig cfg = _hooks.config();
    const bool websocketMode = cfg.UseWebsockets && _hooks.websocket;
    const bool registering = !_state.AppInitialized();
    std::string reply;

    if (!registering) {
        // The id exists only in websocket mode; HTTP sends an empty one, so CreateResponse adds no
        // id attribute.
        _state.SetPacketId(websocketMode ? NewPacketId() : std::string());
        // Cleared first: a document that fails to build must not go out as "no change".
        _noChangeValue = false;
        _hooks.onMainThread([this] {
            try {
                bool noChange = false;
                std::string packet = _state.CreateResponse(noChange);
                _packet = std::move(packet);
                _noChangeValue = noChange;
            } catch (const std::exception& e) {
                TLogger::Warning(std::string("Error creating outbound packet ") + e.what());
            }
        });
        if (!_noChangeValue && TLogger::WillLog(logFinest)) TLogger::Finest("Sending the following to the server:" + _packet);
        if (!websocketMode) {
            // The no-change code goes with the request only when the document is unchanged.
            reply = _communicator->Communicate(_packet, _state.ConnectionPassword(),
                                               _noChangeValue ? _state.NoChangeCode() : std::string(), cfg.Server,
                                               outcome);
        } else if (_hooks.websocket->Connected()) {
            // A late answer to an earlier cycle must not end this one's wait.
            _responseReceived.Reset();
            bool sent = false;
            try {
                WebsocketSend();
                sent = true;
            } catch (const std::exception& e) {
                // A peer that stops reading: this cycle's exchange failed, nothing more.
                TLogger::Info(std::string("Websocket send failed ") + e.what());
            }
            if (!sent) {
                outcome = TRequestResult::rrError;
            } else if (!_responseReceived.WaitFor(cfg.WebsocketTimeout)) {
                outcome = TRequestResult::rrError;
                TLogger::Fine("Wait timeout on websocket for server response");
            } else {
                const std::string received = _state.ReceivedResponse();
                // A one-byte answer is a status: 0xF2 means no change, and any other byte counts
                // as an error.
                if (received.size() == 1) {
                    outcome = static_cast<uint8_t>(received[0]) == 0xF2 ? TRequestResult::rrNoChange
                                                                         : TRequestResult::rrError;
                } else {
                    reply = received;
                    outcome = TRequestResult::rrOk;
                }
            }
        } else {
            outcome = TRequestResult::rrError;
            TLogger::Fine("websocket not connected");
        }
    } else {
        // After a successful registration the next cycle comes in 1.6 to 2.4 s instead of a full
        // period.
        reply = _communicator->RegisterMe(cfg.Server, outcome);
        // The listener port is reported in the next heartbeat after each registration.
        _state.SetNeedAddGuardPort(true);
        if (outcome == TRequestResult::rrOk) sleepTime = RandomPeriod(2000);
    }

    bool good = outcome == TRequestResult::rrOk || outcome == TRequestResult::rrNoChange;
    if (good && outcome == TRequestResult::rrOk) {
        TLogger::Fine("Received the following:");
        TLogger::Fine(reply);
        _packet = reply;
        // Applying the reply is what sets the connection password and FAppInitialized-related
        // state checked just below.
        _hooks.onMainThread([this, &reply] {
            try {
                _state.ProcessState(reply);
            } catch (const std::exception& e) {
                TLogger::Warning(std::string("Error processing inbound packet ") + e.what());
            }
        });
    }
    // Without a connection password every later exchange, and every command
    // the port took, would travel under the public filler key.
    if (good && registering && _state.ConnectionPassword().empty()) {
        TLogger::Warning("Registration failed: the server's answer holds no connection password");
        good = false;
        // The error path then sleeps a full period instead of the short registration delay.
        sleepTime = 0;
    }
    if (good) {
        // Once the agent is initialized again, Sleep stops adding to outage time.
        _networkOutageTime = 0;
        _state.SetAppInitialized(true);
        T10054SocketError::Instance()->Reset();
        if (outcome == TRequestResult::rrNoChange) TLogger::Fine("got \"No Change\"");
        if (_hooks.websocket) _hooks.websocket->SetNeedToReconnect(true);
        // Only a heartbeat exchange, not a registration, counts as exchanged.
        if (!registering && _hooks.exchanged) _hooks.exchanged();
    } else {
        TLogger::Warning("Server connection error - " + RequestResultName(outcome));
        _state.ResetApplication();
        if (_hooks.websocket) _hooks.websocket->SetNeedToReconnect(false);
        // Outage time grows only in Sleep while the agent is uninitialized, so this fires after
        // repeated failures, not one.
        if (_networkOutageTime > static_cast<int64_t>(cfg.NetworkOutageTimeout)) {
            TLogger::Fine("Connection has been lost completely");
            if (cfg.LockOnNetworkFailure && _hooks.lockConsole) _hooks.onMainThread(_hooks.lockConsole);
        }
    }
    if (_hooks.websocket) _hooks.websocket->RefreshState();
    // The period is floored at MinAlivePeriodMs before the ±20% spread.
    if (sleepTime == 0) sleepTime = RandomPeriod(std::max(cfg.IMAlivePeriod, MinAlivePeriodMs));
    TLogger::Fine("We'll sleep " + std::to_string(sleepTime) + " ms.");
    return sleepTime;
}

void TPingServerThread::Sleep(uint32_t ms) {
    const uint64_t t0 = platform::sys::TickCountMs();
    // In slices, so a server's long period can't outlast the watchdog; a wake-up ends the whole wait.
    for (uint32_t left = ms; left > 0 && !_terminated;) {
        // Without an alive hook the whole period is one wait.
        const uint32_t slice = _hooks.alive ? std::min(left, AliveSliceMs) : left;
        const bool woken = _hooks.wait(slice);
        // Called after every slice, woken or not, so the watchdog hears from the thread at least
        // every AliveSliceMs.
        if (_hooks.alive) _hooks.alive();
        if (woken) break;
        left -= slice;
    }
    if (!_state.AppInitialized()) {
        // Real elapsed time is measured, so an early wake-up adds only the time actually slept;
        // three 30 s sleeps add about 90000 ms.
        const uint64_t elapsed = platform::sys::TickCountMs() - t0;
        // Saturate rather than wrap during a very long outage.
        const int64_t total = static_cast<int64_t>(_networkOutageTime) + static_cast<int64_t>(elapsed);
        _networkOutageTime = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
    }
}

void TPingServerThread::Execute() {
    TLogger::Fine("Ping thread has been launched");
    while (!_terminated) {
        uint32_t sleepTime = 0;
        try {
            sleepTime = RunCycle();
            if (_hooks.alive) _hooks.alive();
            if (_hooks.afterCycle && !_terminated) _hooks.afterCycle();
        } catch (const std::exception& e) {
            if (_hooks.alive) _hooks.alive();
            TLogger::Throwing(std::string("Error in a ping thread ") + e.what());
            // A failed cycle pauses ErrorPauseMs, or less if woken, and skips the normal sleep.
            if (!_terminated) _wake.WaitFor(ErrorPauseMs);
            continue;
        }
        // Terminate during the cycle ends the loop without sleeping.
        if (_terminated) break;
        Sleep(sleepTime);
    }
}

}  // namespace qz
