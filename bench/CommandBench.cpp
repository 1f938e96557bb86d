// The command port's cost: small commands a second and their latency over
// loopback, beside the HTTP library's bare server answering a fixed body in
// the same run (the ratio is what our own processing costs).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <time.h>

#include <httplib.h>

#include "commands/CommandProcessor.h"
#include "commands/WebServer.h"
#include "common/Crypto.h"
#include "common/Settings.h"
#include "platform/Sockets.h"
#include "protocol/AppState.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/Locker.h"
#include "sessions/UserCache.h"

using namespace qz;
namespace sock = platform::sock;

namespace {

struct Figures {
    double perSecond, p50, p99;
    double cpuUs;  // the whole process's CPU time a request, clients included
};

// CPU time, unlike the rate, holds up when a neighbour loads the machine.
double ProcessCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// Clients each sending requests one after another, one connection a request.
Figures Drive(uint16_t port, const std::string& request, int clients, int perClient) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<int> failures{0};
    const double cpu0 = ProcessCpuUs();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            char buf[4096];
            for (int i = 0; i < perClient; ++i) {
                const auto s0 = std::chrono::steady_clock::now();
                const sock::Socket s = sock::ConnectLoopback(port, 5000);
                bool ok = s != sock::InvalidSocket && sock::SendAll(s, request.data(), request.size(), 5000);
                size_t got = 0;
                for (int n; ok && (n = sock::Receive(s, buf, sizeof buf, 5000)) > 0;) got += static_cast<size_t>(n);
                sock::Close(s);
                if (!ok || got == 0) ++failures;
                latencies[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
            }
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpuUs = (ProcessCpuUs() - cpu0) / (clients * perClient);
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    if (failures) std::printf("  (%d requests failed)\n", failures.load());
    return {all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100], cpuUs};
}

void Print(const char* what, const Figures& f) {
    std::printf("%-44s %8.0f req/s   p50 %6.2f ms   p99 %6.2f ms   CPU %5.0f us/req\n", what, f.perSecond, f.p50,
                f.p99, f.cpuUs);
}

// One request's whole answer.
std::string Exchange(uint16_t port, const std::string& request) {
    const sock::Socket s = sock::ConnectLoopback(port, 5000);
    std::string out;
    char buf[4096];
    if (s != sock::InvalidSocket && sock::SendAll(s, request.data(), request.size(), 5000))
        for (int n; (n = sock::Receive(s, buf, sizeof buf, 5000)) > 0;) out.append(buf, static_cast<size_t>(n));
    sock::Close(s);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int perClient = argc > 1 ? std::atoi(argv[1]) : 500;
    const int clients = 4;

    TSettings settings;
    TLocker locker;
    TUserCache users{false};
    TGuardEventsInfo journal{users, false};
    TAppStateContext a;
    a.Settings = &settings;
    a.Locker = &locker;
    a.GuardEvents = &journal;
    a.UserCache = &users;
    TApplicationState state(a);
    // Commands run only under a connection password the server gave.
    const TBytes password = ToBytes("connection-pass!");
    state.ProcessState("<response><control_state><settings><communicate_password>" + TBase64::EncodeBase64(password) +
                       "</communicate_password></settings></control_state></response>");
    state.SetAppInitialized(true);
    TCommandContext c;
    c.AppState = &state;
    c.GuardEvents = &journal;
    c.Settings = &settings;
    TCommandProcessor processor(c);
    TWebServerModule::Deps d;
    d.Processor = &processor;
    d.AppState = &state;
    d.StubPage = "stub";
    TWebServerModule module(d);
    if (!module.StartOn(0, true)) return 1;

    const TBytes body = TCrypto::Encrypt(ToBytes("<command id=\"1\"><name>message_logout</name></command>"), password);
    const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                             std::string(body.begin(), body.end());
    const std::string stubGet = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    httplib::Server bare;
    bare.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("stub", "text/plain"); });
    const int barePort = bare.bind_to_any_port("127.0.0.1");
    std::thread bareThread([&] { bare.listen_after_bind(); });
    while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // A command that isn't carried out would measure only the refusal.
    const std::string answer = Exchange(module.Port(), post);
    const size_t bodyAt = answer.find("\r\n\r\n");
    const std::string cipher = bodyAt == std::string::npos ? std::string() : answer.substr(bodyAt + 4);
    if (cipher.empty() || ToText(TCrypto::Decrypt(ToBytes(cipher), password)).find("success") == std::string::npos) {
        std::printf("the command port did not carry out the command\n");
        return 1;
    }
    Drive(module.Port(), post, clients, 50);  // warm-up
    Drive(static_cast<uint16_t>(barePort), stubGet, clients, 50);
    // Rounds in turn, so a neighbour's load falls on both sides alike.
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    std::printf("%d clients, %d requests each, one connection a request, %d rounds\n", clients, perClient, rounds);
    std::vector<double> rates, p99s, cpus;
    for (int r = 0; r < rounds; ++r) {
        const Figures base = Drive(static_cast<uint16_t>(barePort), stubGet, clients, perClient);
        Print("HTTP library's bare server, fixed body", base);
        const Figures stub = Drive(module.Port(), stubGet, clients, perClient);
        Print("command port, stub page", stub);
        const Figures cmd = Drive(module.Port(), post, clients, perClient);
        Print("command port, encrypted command and reply", cmd);
        const double rate = cmd.perSecond / base.perSecond, p99 = cmd.p99 / base.p99, cpu = cmd.cpuUs / base.cpuUs;
        std::printf("commands/s against the bare server: %.2f; p99 ratio %.2f; CPU a request ratio %.2f\n", rate, p99, cpu);
        rates.push_back(rate);
        p99s.push_back(p99);
        cpus.push_back(cpu);
    }
    std::sort(rates.begin(), rates.end());
    std::sort(p99s.begin(), p99s.end());
    std::sort(cpus.begin(), cpus.end());
    std::printf("over %d rounds: commands/s against the bare server %.2f to %.2f (median %.2f); p99 ratio %.2f to %.2f (median %.2f); "
                "CPU a request ratio %.2f to %.2f (median %.2f)\n",
                rounds, rates.front(), rates.back(), rates[rates.size() / 2], p99s.front(), p99s.back(), p99s[p99s.size() / 2],
                cpus.front(), cpus.back(), cpus[cpus.size() / 2]);
    bare.stop();
    bareThread.join();
    module.Stop();
    return 0;
}
