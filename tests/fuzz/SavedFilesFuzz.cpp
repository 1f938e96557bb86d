// What the agent reads back from its data folder at start: "guard.ini" and
// "guard.data", raw (a damaged or planted file) or encrypted under their keys,
// and the update marker an installer run left (in the update folder or the
// old one under the system folder), reported and cleared as the server takes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/UpdateManager.h"
#include "common/Crypto.h"
#include "common/Files.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/Utils.h"
#include "platform/SystemInfo.h"
#include "platform/fake/FakeWorld.h"
#include "protocol/AppState.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/UserCache.h"

namespace {
void Plant(const std::string& path, const qz::TBytes& bytes) {
    std::filesystem::create_directories(qz::ToFsPath(path).parent_path());
    std::ofstream(qz::ToFsPath(path), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The marker's content as read; the flags pick its name, kind and folder.
void UpdateMarker(uint8_t flags, const qz::TBytes& body) {
    static qz::TUserCache users{false};
    static qz::TGuardEventsInfo journal{users, false};
    static const char* const names[] = {"setup", "Setup 2", "x.y", "SETUP"};
    const std::string folder = qz::TUpdateManager::GetUpdateFolder();
    const std::string old = platform::sys::SystemDir() + "\\TallistoClient\\Update";
    std::error_code ec;
    std::filesystem::remove_all(qz::ToFsPath(folder), ec);
    std::filesystem::remove_all(qz::ToFsPath(old), ec);
    const std::string name = std::string(names[flags >> 6]) + (flags & 8 ? ".ok" : ".start");
    const std::string where = flags & 16 ? old : folder;
    Plant(where + "\\" + name, body);
    if (flags & 32) Plant(where + "\\" + qz::ChangeFileExt(name, ".exe"), qz::ToBytes("MZ"));

    static const qz::TSettings settings;
    qz::TUpdateManager manager(settings, journal);
    manager.LoadFromDisk();
    // One line of the marker is the id; the installer is named after the marker.
    if (manager.UpdateId().find_first_of("\r\n") != std::string::npos) __builtin_trap();
    if (manager.UpdateFile() != qz::ChangeFileExt(name, ".exe")) __builtin_trap();
    pugi::xml_document doc;
    journal.SaveEvents(doc.append_child("state"), "2.5");
    const auto pending = journal.PendingIds();
    if (!pending.empty()) journal.Receipting(pending.back());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (platform::fake::Reset(),
                         platform::fake::W().systemDir = platform::fake::W().commonAppData + "\\system32", true);
    (void)ready;
    if (size == 0) return 0;
    const qz::TBytes body(data + 1, data + size);
    if (data[0] & 4) {
        UpdateMarker(data[0], body);
        return 0;
    }
    const bool settingsFile = data[0] & 1;
    const bool encrypted = data[0] & 2;
    if (settingsFile) {
        Plant(qz::TSettings::SettingsFilePath(),
              encrypted ? qz::TCrypto::Encrypt(body, qz::ToBytes(qz::TSettings::SettingsFileKey)) : body);
        qz::TSettings settings;
        settings.Init();
        settings.SaveSettings();
    } else {
        qz::TSettings settings;
        settings.SetPasswordHash("CGCbzzh9ExYqUp+8Dt/1CA==");
        const qz::TBytes hash = qz::TBase64::DecodeBase64(settings.PasswordHash());
        Plant(qz::TApplicationState::AppListFile(), encrypted ? qz::TCrypto::Encrypt(body, hash) : body);
        qz::TAppStateContext ctx;
        ctx.Settings = &settings;
        qz::TApplicationState state(ctx);
        state.ReadSavedList();
    }
    return 0;
}
