// A guard-server reply as it arrives: the one-byte statuses, ciphertext under
// the connection password, and the decrypted document applied to the state,
// with its banner list and update offer taken by the real banner cache and
// update manager over a scripted download.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "commands/UpdateManager.h"
#include "common/Communication.h"
#include "common/HttpClient.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/Utils.h"
#include "messaging/BannerCache.h"
#include "platform/fake/FakeWorld.h"
#include "protocol/AppState.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/Locker.h"
#include "sessions/UserCache.h"

namespace {

// Every download answers as the input's first byte says; nothing leaves the process.
struct Downloads : qz::THttpTransport {
    int mode = 0;  // 0: a small file, 1: refused by the server, 2: no answer, then the file
    std::atomic<unsigned> calls{0};
    qz::THttpReply Request(const std::string&, const std::string&, const std::string&, uint32_t, uint32_t) override {
        qz::THttpReply r;
        if (mode == 2 && calls++ % 2 == 0) {
            r.error = "unreachable";
            return r;
        }
        r.status = mode == 1 ? 404 : 200;
        r.ok = mode != 1;
        r.body = r.ok ? "\x89PNG-or-MZ" : "";
        return r;
    }
};

struct World {
    World() {
        platform::fake::Reset();
        settings.SetPasswordHash("CGCbzzh9ExYqUp+8Dt/1CA==");
        qz::TBannerLimits bl;
        bl.banners = 4;
        banners = std::make_unique<qz::TBannerCache>(settings, downloads, bl);
        banners->Init();
        qz::TUpdateHooks uh;
        uh.NewTransport = [this] { return downloads; };
        uh.Launch = [](const std::string&, const std::vector<std::string>&, std::string& error) {
            error = "not here";
            return false;
        };
        uh.WaitBeforeMs = 0;
        uh.RetryDelayMs = [] { return 0u; };
        update = std::make_unique<qz::TUpdateManager>(settings, events, uh);
        qz::TAppStateContext ctx;
        ctx.Settings = &settings;
        ctx.Locker = &locker;
        ctx.GuardEvents = &events;
        ctx.UserCache = &cache;
        ctx.BannerUpdateTime = [this] { return banners->BannersUpdateTime(); };
        ctx.Banners = [this](const pugi::xml_node& n) { banners->LoadFromXML(n); };
        ctx.Update = [this](const pugi::xml_node& n) { update->LoadFromXML(n); };
        state = std::make_unique<qz::TApplicationState>(ctx);
        events.UserChanged("", "LAB\\ann", false, "Ann");
    }
    qz::TSettings settings;
    qz::TLocker locker;
    qz::TUserCache cache{false};
    qz::TGuardEventsInfo events{cache, false};
    std::shared_ptr<Downloads> downloads = std::make_shared<Downloads>();
    std::unique_ptr<qz::TBannerCache> banners;
    std::unique_ptr<qz::TUpdateManager> update;
    std::unique_ptr<qz::TApplicationState> state;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World();
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    world->downloads->mode = (data[0] >> 1) % 3;
    std::string text;
    if (data[0] & 1) {
        // As it comes off the wire: status byte or ciphertext.
        qz::TRequestResult result;
        text = qz::TCommunicationModule::DecodeResponse(body, qz::ToBytes("fuzz-key"), result);
        if (result != qz::TRequestResult::rrOk) return 0;
    } else {
        text = body;  // the decrypted document itself, where the parser is
    }
    world->state->ProcessState(text);
    // The downloads the reply started finish here, so each input stands alone.
    if (!world->banners->WaitIdle(10000) || !world->update->WaitIdle(10000)) __builtin_trap();
    bool noChange = false;
    world->state->CreateResponse(noChange);
    // The server takes every entry: update entries clear their files as they go.
    const auto pending = world->events.PendingIds();
    if (!pending.empty()) world->events.Receipting(pending.back());
    return 0;
}
