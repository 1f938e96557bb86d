#include "commands/UpdateManager.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>

#include "common/Authenticode.h"
#include "common/Communication.h"
#include "common/Files.h"
#include "common/HttpClient.h"
#include "common/Logger.h"
#include "common/Settings.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "platform/AsciiCase.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/FileVersion.h"
#include "platform/FileSystem.h"
#include "platform/Processes.h"
#include "platform/SystemInfo.h"
#include "protocol/GuardEventsInfo.h"
#include "protocol/PingServer.h"

namespace qz {

namespace fs = std::filesystem;

struct TUpdateManager::TUpdateThread {
    std::string FUpdateId, FUpdateFileName;
    std::shared_ptr<THttpTransport> transport;
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread thread;
};

TUpdateManager::TUpdateManager(const TSettings& settings, TGuardEventsInfo& events, TUpdateHooks hooks)
    : FSettings(settings), FEvents(events), FHooks(std::move(hooks)) {
    if (!FHooks.Launch)
        FHooks.Launch = [](const std::string& commandLine, const std::vector<std::string>& environment,
                           std::string& error) {
            if (platform::sys::StartHidden(commandLine, environment)) return true;
            error = platform::SystemErrorText(platform::LastErrorCode());
            return false;
        };
    if (!FHooks.PublisherPins) FHooks.PublisherPins = [] { return TUtils::ReadRegistryKey(UpdatePublisherValue); };
    if (!FHooks.UnsignedAllowed)
        FHooks.UnsignedAllowed = [] { return Trim(TUtils::ReadRegistryKey(AllowUnsignedUpdatesValue)) == "1"; };
    if (!FHooks.OwnVersion)
        FHooks.OwnVersion = [] {
            return platform::sys::VersionString(platform::sys::ModulePath(), "FileVersion").value_or("");
        };
    if (!FHooks.UpdatesItself) FHooks.UpdatesItself = [] { return platform::sys::UpdatesItself(); };
    if (!FHooks.NewTransport) FHooks.NewTransport = [] { return std::make_shared<THttpClientTransport>(); };
    if (!FHooks.RetryDelayMs)
        FHooks.RetryDelayMs = [this] {
            const int32_t p = FSettings.IMAlivePeriod();
            return TPingServerThread::RandomPeriod(p > 0 ? static_cast<uint32_t>(p) : 10000);
        };
}

TUpdateManager::~TUpdateManager() {
    StopAll();
    for (auto& t : FThreads)
        if (t->thread.joinable()) t->thread.join();
}

std::string TUpdateManager::GetUpdateFolder() { return GetAgentDataFolder() + "Update"; }

std::string TUpdateManager::UpdateId() {
    std::lock_guard<std::mutex> hold(FLock);
    return FUpdateId;
}

std::string TUpdateManager::UpdateFile() {
    std::lock_guard<std::mutex> hold(FLock);
    return FUpdateFile;
}

void TUpdateManager::StopAll() {
    std::lock_guard<std::mutex> hold(FLock);
    for (auto& t : FThreads) {
        t->stop = true;
        t->transport->Cancel();
    }
    FWake.notify_all();
}

// Threads that have ended are joined and forgotten (the lock is held).
void TUpdateManager::Reap() {
    for (auto it = FThreads.begin(); it != FThreads.end();) {
        if ((*it)->done) {
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = FThreads.erase(it);
        } else {
            ++it;
        }
    }
}

bool TUpdateManager::WaitIdle(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> hold(FLock);
    return FWake.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] {
        for (auto& t : FThreads)
            if (!t->done) return false;
        return true;
    });
}

void TUpdateManager::LoadFromXML(const pugi::xml_node& ANode) {
    const std::string id = ANode.attribute("id").value();
    const std::string file = ANode.attribute("file").value();
    std::lock_guard<std::mutex> hold(FLock);
    if (id == FUpdateId) return;
    FUpdateId = id;
    // Where the package manager owns the programs, an offer is answered as an
    // installer that can't be started, once for the id, so the server stops
    // offering it; no file name goes with it, so the acknowledgement's clean-up
    // has nothing to remove.
    if (!FHooks.UpdatesItself()) {
        TLogger::Warning("Update refused, the package manager updates this agent (id=" + id + ")");
        FEvents.AddUpdateEvent(id, std::string(), false, "win-2");
        return;
    }
    // The server names a file in the update folder, never a path.
    if (!IsPlainFileName(file)) {
        TLogger::Warning("Update refused, not a plain file name: \"" + file + "\" (id=" + id + ")");
        // Reported as a failed download, once for the id. No file name goes with it, so
        // the acknowledgement's clean-up touches nothing the refused name points at.
        FEvents.AddUpdateEvent(id, std::string(), false, "win-1");
        return;
    }
    TLogger::Fine("Hooray. We need update id=" + id + ", filename=" + file);
    FUpdateFile = file;
    Reap();
    for (auto& t : FThreads) {
        t->stop = true;
        t->transport->Cancel();
    }
    FWake.notify_all();
    auto t = std::make_unique<TUpdateThread>();
    t->FUpdateId = id;
    t->FUpdateFileName = file;
    t->transport = FHooks.NewTransport();
    TUpdateThread& ref = *t;
    t->thread = std::thread([this, &ref] {
        try {
            Execute(ref);
        } catch (const std::exception& e) {
            TLogger::Warning(std::string("Update thread error ") + e.what());
        }
        std::lock_guard<std::mutex> h(FLock);
        ref.done = true;
        FWake.notify_all();
    });
    FThreads.push_back(std::move(t));
}

namespace {

// "1.2.3.4" (up to four decimal fields, missing ones 0); nullopt for anything else.
std::optional<std::array<uint32_t, 4>> ParseVersion(const std::string& text) {
    std::array<uint32_t, 4> v{};
    size_t field = 0, at = 0;
    while (true) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end == at || end - at > 9 || field == v.size()) return std::nullopt;
        v[field++] = static_cast<uint32_t>(std::stoul(text.substr(at, end - at)));
        if (end == text.size()) return v;
        if (text[end] != '.') return std::nullopt;
        at = end + 1;
    }
}

}  // namespace

// Why the installer isn't signed by a pinned publisher; empty when it is, with its signer.
std::string TUpdateManager::SignatureFault(const std::string& installer, std::string& signer) {
    const std::string pinText = FHooks.PublisherPins();
    if (Trim(pinText).empty()) return "no update publisher is pinned";
    std::vector<authenticode::TKeyHash> pins;
    std::string why;
    if (!authenticode::ParsePins(pinText, pins, why)) return "the pinned update publishers can't be read: " + why;
    std::ifstream in(ToFsPath(installer), std::ios::binary);
    std::error_code ec;
    const uint64_t size = fs::file_size(ToFsPath(installer), ec);
    if (!in || ec) return "the installer can't be read";
    const authenticode::TResult result = authenticode::Check(size, [&in](uint64_t offset, uint8_t* out, size_t n) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n));
        return static_cast<size_t>(in.gcount()) == n;
    }, pins);
    if (!result.Accepted()) return result.Reason;
    signer = result.Signer;
    return {};
}

// Why a signed installer isn't a newer setup program of this product; empty
// when it is. The publisher signs more than one program and more than one
// release: an older release, with the holes it had, is no update.
std::string TUpdateManager::ProductFault(const std::string& installer) {
    const auto strings = platform::sys::TranslatedVersionStrings(installer, {"ProductName", "ProductVersion"});
    if (!strings) return "it has no version resource";
    const std::string& name = (*strings)[0];
    const std::string& version = (*strings)[1];
    if (name != ProductName) return "its version resource names \"" + name + "\"";
    const std::string running = FHooks.OwnVersion();
    const auto own = ParseVersion(running);
    if (!own) return "the running agent's version \"" + running + "\" can't be read";
    const auto offered = ParseVersion(version);
    if (!offered) return "its version \"" + version + "\" can't be read";
    if (*offered < *own) return "its version " + version + " is older than the running " + running;
    return {};
}

// Only a newer setup program of this product, signed by a pinned publisher,
// runs; anything else is deleted and reported as an installer that couldn't
// start (no retry for the id). Only the administrator's opt-out runs an
// installer unchecked. The folder is the agent's alone, so what was checked
// is what starts.
bool TUpdateManager::MayRun(const TUpdateThread& t, const std::string& installer,
                            std::unique_ptr<platform::files::ReadLock>& held) {
    const std::string which = t.FUpdateFileName + " (id=" + t.FUpdateId + ")";
    std::string line, signer;
    // Held from before the check until the start: what was checked is what starts.
    try {
        held = platform::files::LockForReading(installer);
    } catch (const std::exception& e) {
        line = "Update refused, " + which + " can't be held against change - " + e.what();
    }
    if (!line.empty()) {
    } else if (FHooks.UnsignedAllowed()) {
        TLogger::Severe("Update " + which + " runs unchecked: unsigned updates are allowed (AllowUnsignedUpdates)");
        return true;
    } else if (const std::string why = SignatureFault(installer, signer); !why.empty()) {
        line = "Update refused, " + which + " is not signed by a pinned publisher - " + why;
    } else {
        TLogger::Info("Update " + t.FUpdateFileName + " is signed by " + signer);
        const std::string fault = ProductFault(installer);
        if (fault.empty()) return true;
        line = "Update refused, " + which + " is not a newer " + ProductName + " - " + fault;
    }
    held.reset();
    std::error_code ec;
    fs::remove(ToFsPath(installer), ec);
    TLogger::Severe(line);
    if (FHooks.Alert) FHooks.Alert(line);
    FEvents.AddUpdateEvent(t.FUpdateId, t.FUpdateFileName, false, "win-2");
    return false;
}

// Waits; false when the thread was asked to stop meanwhile.
bool TUpdateManager::Pause(TUpdateThread& t, uint32_t ms) {
    std::unique_lock<std::mutex> hold(FLock);
    return !FWake.wait_for(hold, std::chrono::milliseconds(ms), [&] { return t.stop.load(); });
}

void TUpdateManager::Execute(TUpdateThread& t) {
    TLogger::Fine("Start update thread");
    if (!Pause(t, FHooks.WaitBeforeMs)) return;
    const std::string url = FSettings.UpdateURL() + "/" + TCommunicationModule::PathEncode(t.FUpdateFileName);
    const std::string folder = GetUpdateFolder();
    const std::string local = folder + "\\" + t.FUpdateFileName;
    TLogger::Fine("update url " + url);
    TDownloadLimits limits;
    limits.maxBytes = MaxInstallerBytes;
    bool downloaded = false;
    while (!t.stop && !downloaded) {
        std::string error;
        try {
            platform::files::SecureFolder(folder, platform::files::Others::None);
            // Each attempt writes a fresh file; only a whole installer takes its name.
            TReplacingFile out(local);
            std::string writeError;
            const THttpReply reply = t.transport->Download(url, [&](const char* data, size_t size) {
                try {
                    out.Write(data, size);
                    return true;
                } catch (const std::exception& e) {
                    writeError = e.what();
                    return false;
                }
            }, limits);
            if (!writeError.empty()) throw std::runtime_error(writeError);
            if (reply.ok) {
                out.Commit();
                downloaded = true;
                break;
            }
            if (reply.status != 0) {
                // The server refused: no retry for this id in this process.
                FEvents.AddUpdateEvent(t.FUpdateId, t.FUpdateFileName, false, "win-1");
                TLogger::Fine("download update error " + reply.error);
                return;
            }
            error = reply.error;
        } catch (const std::exception& e) {
            error = e.what();
        }
        TLogger::Fine("download update error " + error);
        if (!Pause(t, FHooks.RetryDelayMs())) return;
    }
    if (t.stop) return;
    std::unique_ptr<platform::files::ReadLock> held;
    if (!MayRun(t, local, held)) return;
    // The check takes a while on a large installer: a stop asked meanwhile wins.
    if (t.stop) return;

    const std::string commandLine = "\"" + local + "\" /SP- /VERYSILENT /SUPPRESSMSGBOXES";
    // The installer unpacks its helpers into its temporary folder and runs
    // them as the system: the system's own is open to every user, the update
    // folder's is the administrators' alone.
    const std::string temp = folder + "\\Temp";
    std::vector<std::string> environment;
    try {
        fs::create_directories(ToFsPath(temp));
        environment = {"TEMP=" + temp, "TMP=" + temp};
    } catch (const std::exception& e) {
        TLogger::Warning("Can not start updater: its temporary folder " + temp + " can't be made - " + e.what());
        FEvents.AddUpdateEvent(t.FUpdateId, t.FUpdateFileName, false, "win-2");
        return;
    }
    const std::string marker = folder + "\\" + ChangeFileExt(t.FUpdateFileName, ".start");
    try {
        const std::string id = platform::sys::Utf8ToAnsi(t.FUpdateId);
        ReplaceFileContent(marker, std::vector<uint8_t>(id.begin(), id.end()));
    } catch (const std::exception&) {
        TLogger::Warning("Can not write update marker " + marker);
    }
    TLogger::Fine("Start update with command line - " + commandLine);
    std::string error;
    if (!FHooks.Launch(commandLine, environment, error)) {
        TLogger::Warning("Can not start updater " + error);
        FEvents.AddUpdateEvent(t.FUpdateId, t.FUpdateFileName, false, "win-2");
    }
}

void TUpdateManager::LoadFromDisk(bool report) {
    TLogger::Fine("Update manager load from disk");
    const std::string folder = GetUpdateFolder();
    const std::string old = platform::sys::SystemDir() + "\\TallistoClient\\Update";
    std::error_code ec;
    if (fs::is_directory(ToFsPath(old), ec)) {
        TLogger::Fine("Moving files from " + old + " to " + folder);
        platform::files::SecureFolder(folder, platform::files::Others::None);
        // File by file: the library's recursive copy refuses a target folder that exists on Windows.
        const fs::path from = ToFsPath(old), to = ToFsPath(folder);
        for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path target = to / fs::relative(it->path(), from);
            if (it->is_directory())
                fs::create_directories(target);
            else
                fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
        }
        for (const auto& f : platform::files::FindFiles(old + "\\*"))
            if (!f.directory()) fs::remove(ToFsPath(old + "\\" + f.name));
    }
    std::string markerName;
    for (const auto& f : platform::files::FindFiles(folder + "\\*")) {
        if (f.directory()) continue;
        const auto dot = f.name.rfind('.');
        const std::string ext = dot == std::string::npos ? std::string() : platform::AsciiLower(f.name.substr(dot));
        if (ext == ".ok" || ext == ".start") {
            markerName = f.name;
            break;
        }
    }
    if (markerName.empty()) return;
    const bool success = platform::AsciiLower(markerName.substr(markerName.rfind('.'))) == ".ok";
    // The first line of the marker; a marker is a few bytes, and no more is
    // read, so a damaged or planted large one still gives its outcome.
    const std::vector<uint8_t> bytes =
        platform::files::ReadShared(folder + "\\" + markerName, 4096, platform::files::Beyond::Cut);
    std::string id(bytes.begin(), bytes.end());
    id = id.substr(0, id.find_first_of("\r\n"));
    const std::string file = ChangeFileExt(markerName, ".exe");
    {
        std::lock_guard<std::mutex> hold(FLock);
        FUpdateId = id;
        FUpdateFile = file;
    }
    if (!report) {
        TLogger::Fine("Update Manager load from disk, update id=" + id + " filename=" + file + " on trial");
        return;
    }
    const std::string installer = folder + "\\" + file;
    auto remove = [installer, folder] {
        std::error_code e;
        if (fs::exists(ToFsPath(installer), e)) {
            TLogger::Fine("Try to delete - " + installer);
            if (!fs::remove(ToFsPath(installer), e) && e) TLogger::Fine("Can not delete file, error -" + e.message());
        } else {
            TLogger::Fine("Update " + installer + " not found");
        }
        // The acknowledged event may have come while the installer still ran and
        // left the folder behind; an empty folder goes now (never recursively),
        // with the installer's temporary folder, which it empties as it ends.
        fs::remove(ToFsPath(folder + "\\Temp"), e);
        fs::remove(ToFsPath(folder), e);
    };
    if (FHooks.Later)
        FHooks.Later(FHooks.DeleteAfterMs, remove);
    else
        remove();
    TLogger::Fine("Update Manager load from disk, found update id=" + id + " filename=" + file);
    FEvents.AddUpdateEvent(id, file, success, success ? "" : "win-3");
}

}  // namespace qz
