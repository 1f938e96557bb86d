/*
 * Runs a small HTTP/1.1 server for the command port, one request per connection. One acceptor
 * thread owns the listener and every request still arriving, and waits on all of them at once with
 * per-connection deadlines. It reads each head and body without blocking, checks the head with
 * ParseHead, then queues the finished request. Worker threads start on demand when the queue
 * outgrows the idle workers. Each worker calls the handler, replies, closes the socket, and ends
 * after lingering idle. FLock guards the queue, the active sockets, the per-peer counts, the guard
 * addresses and the worker counts. Admission limits connections per peer and holds a share of the
 * slots back for the guard server's addresses.
 */
#include "commands/HttpServer.h"

#include <algorithm>
#include <chrono>

#include "common/Text.h"

namespace qz {

namespace sock = platform::sock;

namespace {

// Unlisted codes get the generic phrase "Status", which is still a valid status line.
const char* Reason(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 501: return "Not Implemented";
        default: return "Status";
    }
}

// The interim 100 response goes without headers. Every final reply states its length and closes,
// because each connection carries one request.
std::string StatusHead(int status, size_t contentLength, bool withLength) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (withLength) head += "Content-Length: " + std::to_string(contentLength) + "\r\nConnection: close\r\n";
    return head + "\r\n";
}

// A valid HTTP token is non-empty with no control characters, space, DEL or higher bytes, and no
// separator characters. Methods and header names must pass this.
bool IsToken(const std::string& s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == ';' || c == '"' ||
            c == '/' || c == '[' || c == ']' || c == '?' || c == '=' || c == '{' || c == '}' || c == '\\' ||
            c == '<' || c == '>' || c == '@')
            return false;
    return true;
}

std::string TrimSpaces(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// An IPv4 address in its IPv4-mapped IPv6 form, as the plain one.
std::string Unmapped(const std::string& address) {
    const std::string mapped = "::ffff:";
    return AsciiLower(address.substr(0, mapped.size())) == mapped ? address.substr(mapped.size()) : address;
}

// 1, 2, 4, 8...: a flood can't flood the log as well.
bool Worth(uint64_t n) { return (n & (n - 1)) == 0; }

}  // namespace

THttpServer::THttpServer(Handler handler, THttpLimits limits, std::function<void(const std::string&)> log,
                         ThreadStarter startThread)
    : FHandler(std::move(handler)), FLimits(limits), FLog(std::move(log)), FStartThread(std::move(startThread)) {
    // Zero limits are raised to 1 so that no peer and no request is refused outright. The guard
    // cap is raised to at least the per-peer cap: per-peer 4 with guard 2 gives guard 4.
    if (FLimits.Workers == 0) FLimits.Workers = 1;
    if (FLimits.MaxPerPeer == 0) FLimits.MaxPerPeer = 1;
    FLimits.MaxPerGuard = std::max(FLimits.MaxPerGuard, FLimits.MaxPerPeer);
    if (FLimits.MaxPending == 0) FLimits.MaxPending = 1;
    if (!FStartThread) FStartThread = [](std::function<void()> run) { return std::thread(std::move(run)); };
}

THttpServer::~THttpServer() { Stop(); }

void THttpServer::Log(const std::string& line) {
    if (FLog && !line.empty()) FLog(line);
}

void THttpServer::Start(uint16_t port, bool loopbackOnly) {
    // A second Start while listening does nothing.
    if (FListener) return;
    FPoller = sock::MakePoller();
    FListener = sock::Listen(port, FLimits.Backlog, loopbackOnly);
    {
        std::lock_guard<std::mutex> g(FLock);
        // The flag is cleared again so that a Start after Stop serves again.
        FStopping = false;
    }
    FAcceptor = std::thread([this] { AcceptLoop(); });
}

void THttpServer::SetGuardAddresses(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> g(FLock);
    FGuards.clear();
    // Stored unmapped, as BudgetOf unmaps peers, so both forms of one IPv4 address match.
    for (const std::string& a : addresses)
        if (!a.empty()) FGuards.insert(Unmapped(a));
}

std::vector<std::string> THttpServer::GuardAddresses() {
    std::lock_guard<std::mutex> g(FLock);
    return {FGuards.begin(), FGuards.end()};
}

std::string THttpServer::BudgetOf(const std::string& peer, bool& guard) const {
    const std::string address = Unmapped(peer);
    // First: a guard server on this machine (a test lab) still gets its own room.
    guard = FGuards.count(address) > 0;
    if (guard) return "guard " + address;
    if (sock::IsLoopbackAddress(address)) return "this machine";
    return address;
}

// For example, 10 slots with MaxPerGuard 3 hold min(3, 5) = 3 slots for guards and leave 7 for
// others. With no guard addresses known, nothing is held back.
size_t THttpServer::GuardReserve(size_t n) const { return FGuards.empty() ? 0 : std::min(FLimits.MaxPerGuard, n / 2); }

// Order matters. Queued requests are closed, active ones shut down, and the waiting threads woken.
// Then the acceptor is joined, so no new worker appears, and only then are the workers joined.
// Counters are reset for a later Start.
void THttpServer::Stop() {
    if (!FListener) return;
    {
        std::lock_guard<std::mutex> g(FLock);
        FStopping = true;
        for (const TReady& r : FWaiting) sock::Close(r.Socket);
        FWaiting.clear();
        // Workers in the middle of a send return at once.
        for (sock::Socket s : FActive) sock::Shutdown(s);
    }
    FWork.notify_all();
    FPoller->Wake();
    if (FAcceptor.joinable()) FAcceptor.join();
    // No worker starts once the acceptor is gone.
    for (auto& w : FWorkers)
        if (w->Thread.joinable()) w->Thread.join();
    FWorkers.clear();
    FLive = FFree = 0;
    FPerPeer.clear();
    FListener.reset();
    FPoller.reset();
}

void THttpServer::AcceptLoop() {
    const sock::Socket listener = FListener->Handle();
    std::vector<sock::Socket> sockets;
    for (;;) {
        if (FStopping) break;
        // One wait on the listener and every request still arriving, up to the nearest deadline.
        sockets.assign(1, listener);
        auto next = Clock::time_point::max();
        for (const TArriving& a : FArriving) {
            sockets.push_back(a.Socket);
            // Once the head is whole, its head deadline stops counting and the overall deadline
            // takes its place.
            next = std::min({next, a.Quiet, a.Deadline, a.HeadDone ? a.Deadline : a.HeadDeadline});
        }
        // With nothing arriving the wait lasts up to a day; new connections and Stop's Wake end it
        // early.
        uint32_t waitMs = 24u * 3600 * 1000;
        if (next != Clock::time_point::max()) {
            // One extra millisecond makes the wake land at or after the deadline, not just before
            // it; a deadline already past gives a zero wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
            waitMs = static_cast<uint32_t>(std::clamp<long long>(left, 0, waitMs));
        }
        const std::vector<sock::Socket> ready = FPoller->Wait(sockets, waitMs);
        if (FStopping) break;
        const auto isReady = [&](sock::Socket s) { return std::find(ready.begin(), ready.end(), s) != ready.end(); };
        const auto now = Clock::now();
        for (size_t i = 0; i < FArriving.size();) {
            // Advance removes a finished entry by moving the last one into slot i, so i advances
            // only when nothing was removed.
            if (!Advance(i, isReady(FArriving[i].Socket), now)) ++i;
        }
        if (isReady(listener)) {
            // A client sends as soon as it is connected: its request is mostly
            // there by the time it is accepted, and is read without a wait.
            const size_t from = FArriving.size();
            AcceptWaiting();
            for (size_t i = from; i < FArriving.size();) {
                // New connections are read at once; readable is passed as true, and one with no
                // bytes yet simply reports NothingYet.
                if (!Advance(i, true, now)) ++i;
            }
        }
        // Past the memory bound the largest goes first: real commands are small and quick.
        while (FBuffered > FLimits.MaxBufferedBytes && !FArriving.empty()) {
            auto largest = std::max_element(FArriving.begin(), FArriving.end(), [](const TArriving& x, const TArriving& y) {
                return x.Data.size() < y.Data.size();
            });
            Drop(*largest, "over the bound on bytes still arriving");
            // Drop leaves Data alone, so its size can still be subtracted afterwards.
            FBuffered -= largest->Data.size();
            *largest = std::move(FArriving.back());
            FArriving.pop_back();
        }
    }
    // On stop, those still arriving are dropped silently: budgets are released and sockets closed.
    for (TArriving& a : FArriving) Drop(a, "");
    FArriving.clear();
    FBuffered = 0;
}

// Returns true when entry i was removed. Deadlines are checked only while a request is still
// arriving, and the head deadline is checked before the others.
bool THttpServer::Advance(size_t i, bool readable, Clock::time_point now) {
    TArriving& a = FArriving[i];
    Progress p = readable ? Read(a) : Progress::Arriving;
    if (p == Progress::Arriving) {
        if (!a.HeadDone && now >= a.HeadDeadline) {
            Drop(a, "no whole head within " + std::to_string(FLimits.HeadTimeoutMs) + " ms");
            p = Progress::Done;
        } else if (now >= a.Deadline || now >= a.Quiet) {
            Drop(a, "no whole request in time");
            p = Progress::Done;
        }
    }
    if (p == Progress::Ready) {
        Dispatch(a);
        p = Progress::Done;
    }
    if (p != Progress::Done) return false;
    // Swapped with the last: the order of those arriving doesn't matter.
    FBuffered -= a.Data.size();
    if (i + 1 != FArriving.size()) FArriving[i] = std::move(FArriving.back());
    FArriving.pop_back();
    return true;
}

bool THttpServer::AcceptWaiting() {
    // A burst at a time, so the requests already arriving get their turn too.
    struct TNew {
        sock::Socket Socket = sock::InvalidSocket;
        std::string Peer, Budget;
        bool Guard = false, Admitted = false;
    };
    std::vector<TNew> burst;
    // Accept with a zero wait takes only connections already queued, at most 64, and the result
    // tells whether any came.
    for (int i = 0; i < 64; ++i) {
        std::string peer;
        const sock::Socket s = FListener->Accept(0, peer);
        if (s == sock::InvalidSocket) break;
        TNew n;
        n.Socket = s;
        n.Peer = std::move(peer);
        burst.push_back(std::move(n));
    }
    if (burst.empty()) return false;
    std::vector<std::string> lines;
    {
        // One turn of the lock for the whole burst: the workers want it too.
        std::lock_guard<std::mutex> g(FLock);
        // A local count of admissions in this burst, so one burst cannot overshoot the pending
        // limit.
        size_t arriving = FArriving.size();
        for (TNew& n : burst) {
            n.Budget = BudgetOf(n.Peer, n.Guard);
            // operator[] creates a zero entry for a new peer. The refused-for-busy branch erases
            // it again, so refused strangers don't grow the map.
            size_t& held = FPerPeer[n.Budget];
            // For example, with 10 pending and a reserve of 3, a non-guard connection is refused
            // once 7 are arriving, while a guard may still take slots 8 to 10.
            const size_t room = FLimits.MaxPending - (n.Guard ? 0 : GuardReserve(FLimits.MaxPending));
            if (held >= (n.Guard ? FLimits.MaxPerGuard : FLimits.MaxPerPeer)) {
                const uint64_t count = ++FOverPeerCap;
                if (Worth(count))
                    lines.push_back("Command port: connection from " + n.Peer + " refused, " +
                                    (n.Budget == "this machine" ? "this machine's addresses hold " : "it holds ") +
                                    std::to_string(held) + " already (" + std::to_string(count) + " refused so far)");
            } else if (arriving >= room) {
                if (held == 0) FPerPeer.erase(n.Budget);
                const uint64_t count = ++FTurnedAway;
                if (Worth(count)) lines.push_back("Command port busy: connection refused (" + std::to_string(count) + " so far)");
            } else {
                ++held;
                ++arriving;
                n.Admitted = true;
            }
        }
    }
    // On record before a refused peer sees its close.
    for (const std::string& line : lines) Log(line);
    const auto now = Clock::now();
    for (TNew& n : burst) {
        if (!n.Admitted) {
            sock::Close(n.Socket);
            continue;
        }
        TArriving a;
        a.Socket = n.Socket;
        a.Peer = std::move(n.Peer);
        a.Budget = std::move(n.Budget);
        a.Guard = n.Guard;
        // Three clocks: the head must be whole in time, the whole request must arrive in time, and
        // no silence may last longer than the read timeout.
        a.HeadDeadline = now + std::chrono::milliseconds(FLimits.HeadTimeoutMs);
        a.Deadline = now + std::chrono::milliseconds(FLimits.RequestTimeoutMs);
        a.Quiet = now + std::chrono::milliseconds(FLimits.ReadTimeoutMs);
        FArriving.push_back(std::move(a));
    }
    return true;
}

THttpServer::Progress THttpServer::Read(TArriving& a) {
    char buf[16384];
    // After the head, reads stop at the declared body length. With HeadEnd 200, BodyLength 300 and
    // 350 bytes held, at most 150 more are read, so bytes past the body stay unread.
    const size_t want = a.HeadDone ? std::min(sizeof buf, a.HeadEnd + a.BodyLength - a.Data.size()) : sizeof buf;
    const int n = sock::ReceiveNow(a.Socket, buf, want);
    if (n == sock::NothingYet) return Progress::Arriving;
    if (n <= 0) {
        Drop(a, "");  // gone, or a body that stops short: no reply
        return Progress::Done;
    }
    // The search starts three bytes back so that a "\r\n\r\n" split across two reads is still
    // found.
    const size_t scanFrom = a.Data.size() < 3 ? 0 : a.Data.size() - 3;
    a.Data.append(buf, static_cast<size_t>(n));
    FBuffered += static_cast<size_t>(n);
    // Each read that brings bytes pushes the silence deadline forward.
    a.Quiet = Clock::now() + std::chrono::milliseconds(FLimits.ReadTimeoutMs);
    if (!a.HeadDone) {
        // Parsed once the head is whole (or too long), not on every byte a slow sender drips.
        if (a.Data.find("\r\n\r\n", scanFrom) == std::string::npos && a.Data.size() <= FLimits.MaxHeaderBytes)
            return Progress::Arriving;
        std::string why;
        switch (ParseHead(a.Data, FLimits, a.Request, a.HeadEnd, a.BodyLength, a.ExpectContinue, why)) {
            case ParseState::Missing: return Progress::Arriving;
            case ParseState::Refused: Drop(a, "Command port request refused: " + why); return Progress::Done;
            case ParseState::BadRequest:
                // The 400 and 401 replies get only a one-second send, then the connection is
                // closed without a log line.
                Reply(a.Socket, 400, {}, false, 1000);
                Drop(a, "");
                return Progress::Done;
            case ParseState::Unauthorized:
                Reply(a.Socket, 401, {}, false, 1000);
                Drop(a, "");
                return Progress::Done;
            case ParseState::Complete: a.HeadDone = true; break;
        }
    }
    // A request with no body is ready as soon as its head is whole.
    if (a.Data.size() >= a.HeadEnd + a.BodyLength) return Progress::Ready;
    // The 100 Continue is sent at most once, and only while body bytes are still missing.
    if (a.ExpectContinue && !a.ContinueSent) {
        a.ContinueSent = true;
        const std::string go = StatusHead(100, 0, false);
        if (!sock::SendAll(a.Socket, go.data(), go.size(), 1000)) {
            Drop(a, "");
            return Progress::Done;
        }
    }
    return Progress::Arriving;
}

// Drop releases the budget and closes the socket; removing the entry and its buffered bytes is
// left to the caller. Reasons that already start with "Command port" are logged as they are.
void THttpServer::Drop(TArriving& a, const std::string& why) {
    std::string line;
    {
        std::lock_guard<std::mutex> g(FLock);
        Release(a.Budget);
        if (!why.empty()) {
            const uint64_t n = ++FDropped;
            if (Worth(n)) {
                line = why.rfind("Command port", 0) == 0 ? why : "Command port: connection from " + a.Peer + " dropped, " + why;
                if (n > 1) line += " (" + std::to_string(n) + " dropped so far)";
            }
        }
    }
    // Logged before the peer sees the close, so what it did is on record when it notices.
    Log(line);
    sock::Close(a.Socket);
}

void THttpServer::Reply(sock::Socket s, int status, const std::string& body, bool withBody, uint32_t timeoutMs) {
    std::string out = StatusHead(status, body.size(), true);
    if (withBody) out += body;
    // The send result is ignored: the caller closes the socket either way.
    sock::SendAll(s, out.data(), out.size(), timeoutMs);
}

void THttpServer::Dispatch(TArriving& a) {
    TReady r{a.Socket, a.Peer, a.Budget, a.Guard, std::move(a.Request)};
    // The body is copied out of Data by offset and length.
    r.Request.Body = a.Data.substr(a.HeadEnd, a.BodyLength);
    r.Request.Peer = a.Peer;
    std::string line;
    bool queued = false;
    {
        std::lock_guard<std::mutex> g(FLock);
        // The waiting queue has its own cap, with the same guard reserve; a request refused here
        // is closed and its budget released.
        if (FWaiting.size() >= FLimits.MaxWaiting - (r.Guard ? 0 : GuardReserve(FLimits.MaxWaiting))) {
            sock::Close(r.Socket);
            Release(r.Budget);
            const uint64_t n = ++FTurnedAway;
            if (Worth(n)) line = "Command port busy: request dropped (" + std::to_string(n) + " so far)";
        } else {
            FWaiting.push_back(std::move(r));
            queued = true;
            // A worker starts only when queued requests outnumber idle workers and the worker cap
            // allows it.
            if (FWaiting.size() > FFree && FLive < FLimits.Workers) {
                try {
                    auto w = std::make_unique<TWorker>();
                    // The reference is taken before the move; the unique_ptr keeps the worker's
                    // address fixed for the thread's lambda.
                    TWorker& mine = *w;
                    FWorkers.push_back(std::move(w));
                    try {
                        mine.Thread = FStartThread([this, &mine] { WorkerLoop(mine); });
                    } catch (...) {
                        // If the thread can't start, its entry is removed before any count
                        // changes, and the outer handler logs it.
                        FWorkers.pop_back();
                        throw;
                    }
                    // Counted before it runs, so a burst starts one worker per request at most.
                    ++FLive;
                    ++FFree;
                } catch (const std::exception& e) {
                    line = std::string("Command port: a worker could not start: ") + e.what();
                    // When other workers are live, the request stays queued for them.
                    if (FLive == 0) {
                        // Nobody would ever serve it; the next request tries again.
                        sock::Close(FWaiting.back().Socket);
                        Release(FWaiting.back().Budget);
                        FWaiting.pop_back();
                        queued = false;
                        line += "; connection dropped";
                    }
                }
            }
        }
    }
    // Once the lock is free: a worker woken while it is held would only wait for it.
    if (queued) FWork.notify_one();
    JoinEnded();
    Log(line);
}

void THttpServer::JoinEnded() {
    // Most requests find no worker ended: no need to take the lock the workers want.
    if (!FSomeEnded.exchange(false)) return;
    std::vector<std::unique_ptr<TWorker>> ended;
    {
        std::lock_guard<std::mutex> g(FLock);
        for (auto it = FWorkers.begin(); it != FWorkers.end();) {
            if ((*it)->Ended) {
                ended.push_back(std::move(*it));
                it = FWorkers.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Their loops returned: each join waits only for a thread's own end.
    for (auto& w : ended)
        if (w->Thread.joinable()) w->Thread.join();
}

void THttpServer::Release(const std::string& budget) {
    // Called with FLock held; an unknown budget is ignored, and an entry is removed once its count
    // reaches zero.
    const auto it = FPerPeer.find(budget);
    if (it != FPerPeer.end() && --it->second == 0) FPerPeer.erase(it);
}

void THttpServer::WorkerLoop(TWorker& w) {
    std::unique_lock<std::mutex> g(FLock);
    const auto linger = std::chrono::milliseconds(FLimits.WorkerLingerMs);
    // Serves while requests come, then ends: a worker waiting for work would
    // cost a thread at rest.
    while (!FStopping) {
        if (FWaiting.empty()) {
            // wait_for returns false only when the linger runs out with no work and no stop, which
            // ends the worker.
            if (!FWork.wait_for(g, linger, [this] { return FStopping || !FWaiting.empty(); })) break;
            continue;
        }
        TReady r = std::move(FWaiting.front());
        FWaiting.pop_front();
        --FFree;
        // Listed so that Stop can shut the socket down in the middle of a send.
        FActive.insert(r.Socket);
        g.unlock();
        try {
            Serve(r);
        } catch (...) {
            // Nothing a request does may end the worker.
        }
        g.lock();
        FActive.erase(r.Socket);  // Stop no longer shuts it down: its number may be reused once closed
        Release(r.Budget);
        ++FFree;
        // Closing sends the end to the peer: not while the acceptor waits for the lock.
        g.unlock();
        sock::Close(r.Socket);
        g.lock();
    }
    // The ending worker gives up its idle slot and its live count; JoinEnded joins it later,
    // outside the lock.
    --FFree;
    --FLive;
    w.Ended = true;
    FSomeEnded = true;
}

void THttpServer::Serve(TReady& r) {
    // Exceptions from the handler are swallowed in WorkerLoop. A HEAD request gets the body's
    // length but no body.
    const THttpResponse response = FHandler(r.Request);
    Reply(r.Socket, response.Status, response.Body, r.Request.Method != "HEAD", FLimits.SendTimeoutMs);
}

// Parses only a head that is all present, into the request and its framing. Missing asks for more
// bytes, Refused drops without a reply, BadRequest and Unauthorized get a status reply, and
// Complete fills every output.
THttpServer::ParseState THttpServer::ParseHead(const std::string& data, const THttpLimits& limits,
                                               THttpRequest& request, size_t& headEnd, size_t& bodyLength,
                                               bool& expectContinue, std::string& why) {
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        if (data.size() > limits.MaxHeaderBytes) {
            why = "headers longer than " + std::to_string(limits.MaxHeaderBytes) + " bytes";
            return ParseState::Refused;
        }
        return ParseState::Missing;
    }
    // The head including its blank line must fit. With a limit of 8192, a terminator at 8190 gives
    // 8194 and is refused.
    if (end + 4 > limits.MaxHeaderBytes) {
        why = "headers longer than " + std::to_string(limits.MaxHeaderBytes) + " bytes";
        return ParseState::Refused;
    }
    headEnd = end + 4;
    bodyLength = 0;
    expectContinue = false;
    request = THttpRequest();

    size_t lineEnd = data.find("\r\n");
    const std::string line = data.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
    // The request line must have exactly two spaces: "GET /x HTTP/1.1" passes, "GET /a b HTTP/1.1"
    // does not.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return ParseState::BadRequest;
    request.Method = line.substr(0, sp1);
    request.Target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (!IsToken(request.Method) || request.Target.empty() || version.rfind("HTTP/1.", 0) != 0)
        return ParseState::BadRequest;
    for (unsigned char c : request.Target)
        if (c <= 32 || c == 127) return ParseState::BadRequest;
    // The query is the text after the first '?', with any '#' fragment cut off.
    const size_t q = request.Target.find('?');
    if (q != std::string::npos) {
        request.Query = request.Target.substr(q + 1);
        const size_t hash = request.Query.find('#');
        if (hash != std::string::npos) request.Query.resize(hash);
    }

    std::optional<std::string> contentLength;
    size_t count = 0;
    // The loop walks the header lines between the request line and the blank line; the last header
    // ends at end, inside the bound.
    for (size_t pos = lineEnd + 2; pos < end + 2;) {
        const size_t next = data.find("\r\n", pos);
        const std::string h = data.substr(pos, next - pos);
        pos = next + 2;
        if (++count > limits.MaxHeaderCount) {
            why = "more than " + std::to_string(limits.MaxHeaderCount) + " headers";
            return ParseState::Refused;
        }
        const size_t colon = h.find(':');
        // A line with no colon, or whose name is not a token (such as a folded continuation
        // starting with a space), is a bad request.
        if (colon == std::string::npos || !IsToken(h.substr(0, colon))) return ParseState::BadRequest;
        const std::string name = AsciiLower(h.substr(0, colon));
        const std::string value = TrimSpaces(h.substr(colon + 1));
        if (name == "content-length") {
            // Only digits, at most 12 of them, and repeats must match as text, so "5" and "05"
            // together are a bad request.
            if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos ||
                (contentLength && *contentLength != value))
                return ParseState::BadRequest;
            contentLength = value;
        } else if (name == "transfer-encoding") {
            // Any transfer encoding is refused: bodies are framed only by Content-Length.
            why = "transfer encoding " + value;
            return ParseState::Refused;
        } else if (name == "content-type") {
            request.ContentType = value;
        } else if (name == "authorization") {
            request.Authorization = value;
        } else if (name == "expect") {
            // Only "100-continue", in any case, asks for the interim reply; a later Expect header
            // overrides an earlier one.
            expectContinue = AsciiLower(value) == "100-continue";
        }
    }
    if (contentLength) {
        // stoull cannot overflow here, since at most 12 digits passed the check above.
        const unsigned long long n = std::stoull(*contentLength);
        if (n > limits.MaxBodyBytes) {
            why = "a body of " + *contentLength + " bytes";
            return ParseState::Refused;
        }
        bodyLength = static_cast<size_t>(n);
    }
    // Only the scheme is checked here: a non-basic scheme gets 401, and a request without the
    // header passes.
    if (request.Authorization) {
        const std::string& a = *request.Authorization;
        const std::string scheme = AsciiLower(a.substr(0, a.find(' ')));
        if (scheme != "basic") return ParseState::Unauthorized;
    }
    return ParseState::Complete;
}

}  // namespace qz
