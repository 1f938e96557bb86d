/*
 * Carries out the version switch: it reads and writes the switch record in Versions, moves files
 * between the program folder, Versions\next and Versions\previous, and can resume, undo, commit or
 * recover from any point. Every change on the disk passes through Step first, so the beforeStep
 * hook sees each one in order. RunUpdateWatch drives it as the watcher. It checks and switches,
 * restarts the service, then polls until the new agent runs (and has written its proof when the
 * record asks for an exchange) or the bound runs out, and then commits or undoes. The named event
 * it holds while running is what lets a start-up leave the record to it.
 */
#include "common/VersionSwitch.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/Authenticode.h"
#include "common/EventLogger.h"
#include "common/Files.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "common/WinUtils.h"
#include "platform/AsciiCase.h"
#include "platform/Clock.h"
#include "platform/DateTime.h"
#include "platform/FileSystem.h"
#include "platform/NamedEvents.h"
#include "platform/ServiceControl.h"

namespace qz {

namespace fs = std::filesystem;

namespace {

// symlink_status judges a link by itself, not its target; any error other than absence (such as
// denied access) also reports the path as absent.
bool Exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(ToFsPath(path), ec));
}

bool IsVersionText(const std::string& v) {
    if (v.empty() || v.size() > 40) return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// The record is read with a 64 KiB bound, and a version may hold at most 64 files; both Read and
// CheckNext enforce the count.
constexpr size_t MaxRecordBytes = 64 * 1024;
constexpr size_t MaxNames = 64;

}  // namespace

// Trailing separators are stripped so joined paths don't double them: "C:\App\" becomes "C:\App".
TVersionSwitch::TVersionSwitch(std::string folder, std::function<void(const std::string&)> beforeStep)
    : FFolder(std::move(folder)), FBeforeStep(std::move(beforeStep)) {
    while (!FFolder.empty() && (FFolder.back() == '\\' || FFolder.back() == '/')) FFolder.pop_back();
}

std::string TVersionSwitch::Versions() const { return FFolder + "\\" + VersionsName; }
std::string TVersionSwitch::Next() const { return Versions() + "\\" + NextName; }
std::string TVersionSwitch::Previous() const { return Versions() + "\\" + PreviousName; }

void TVersionSwitch::Step(const std::string& what) const {
    if (FBeforeStep) FBeforeStep(what);
}

void TVersionSwitch::Move(const std::string& from, const std::string& to) const {
    Step("move " + from + " -> " + to);
    platform::files::MoveOver(from, to);
}

// A path already gone is neither reported nor touched, so repeating a removal after an
// interruption does nothing; a failed removal is ignored and the path stays for a later pass.
void TVersionSwitch::Remove(const std::string& path) const {
    if (!Exists(path)) return;
    Step("remove " + path);
    std::error_code ec;
    fs::remove(ToFsPath(path), ec);
}

// Subfolders are skipped, so the final removal of a folder that still holds one, or a held file,
// fails silently and the folder stays.
void TVersionSwitch::RemoveTree(const std::string& folder) const {
    if (!Exists(folder)) return;
    for (const auto& f : platform::files::FindFiles(folder + "\\*")) {
        // A folder of ours holds files only; anything else is left alone.
        if (!f.directory()) Remove(folder + "\\" + f.name);
    }
    Remove(folder);
}

// Lines split on LF with a trailing CR dropped, and blank lines are skipped; each line splits at
// its first "=", and unknown keys are ignored. Raises on an unknown state, a bad version or name,
// a 65th name, or a record without a state or any file line; no record gives nullopt.
std::optional<TSwitchRecord> TVersionSwitch::Read() const {
    const std::string path = Versions() + "\\" + RecordName;
    if (!Exists(path)) return std::nullopt;
    const std::vector<uint8_t> bytes = platform::files::ReadShared(path, MaxRecordBytes);
    TSwitchRecord r;
    bool state = false;
    std::string text(bytes.begin(), bytes.end()), line;
    size_t at = 0;
    while (at < text.size()) {
        // For a last line without LF, find gives npos, which min clamps to the size, so that line
        // is taken whole and the loop ends.
        const size_t end = std::min(text.find('\n', at), text.size());
        line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error("the switch record has a line without a value");
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "state") {
            if (value == "switching")
                r.State = TSwitchRecord::TState::Switching;
            else if (value == "trial")
                r.State = TSwitchRecord::TState::Trial;
            else if (value == "undoing")
                r.State = TSwitchRecord::TState::Undoing;
            else
                throw std::runtime_error("the switch record's state \"" + value + "\" is unknown");
            state = true;
        } else if (key == "from" || key == "to") {
            // An empty version is accepted, since from and to only feed the log.
            if (!value.empty() && !IsVersionText(value)) throw std::runtime_error("the switch record's version is no version");
            (key == "from" ? r.From : r.To) = value;
        } else if (key == "exchange") {
            // Anything other than exactly "1" reads as no exchange.
            r.NeedExchange = value == "1";
        } else if (key == "file") {
            // The moves go between three folders of ours, by plain names only.
            if (!IsPlainFileName(value) || r.Names.size() == MaxNames)
                throw std::runtime_error("the switch record names \"" + value + "\"");
            r.Names.push_back(value);
        }
    }
    if (!state || r.Names.empty()) throw std::runtime_error("the switch record is incomplete");
    return r;
}

// Written as, e.g., "state=trial\r\nfrom=1.2\r\nto=1.3\r\nexchange=0\r\nfile=a.dll\r\n", with the
// names in their order so Read returns the same list.
void TVersionSwitch::Write(const TSwitchRecord& r) const {
    const char* state = r.State == TSwitchRecord::TState::Trial     ? "trial"
                        : r.State == TSwitchRecord::TState::Undoing ? "undoing"
                                                                     : "switching";
    std::string text = std::string("state=") + state +
                       "\r\nfrom=" + r.From + "\r\nto=" + r.To + "\r\nexchange=" + (r.NeedExchange ? "1" : "0") +
                       "\r\n";
    for (const auto& n : r.Names) text += "file=" + n + "\r\n";
    Step(std::string("record ") + state);
    // Replaced in one step: a reader finds the old record or the new one.
    ReplaceFileContent(Versions() + "\\" + RecordName, std::vector<uint8_t>(text.begin(), text.end()));
}

// Returns the first reason found. The agent is matched case-insensitively in ASCII, so
// "qzservice.EXE" counts, and check gets each file's full path in Next.
std::string TVersionSwitch::CheckNext(const std::function<std::string(const std::string&)>& check) const {
    bool agent = false;
    size_t count = 0;
    for (const auto& f : platform::files::FindFiles(Next() + "\\*")) {
        if (f.directory()) return "the new version holds a folder, " + f.name;
        if (!IsPlainFileName(f.name)) return "the new version holds \"" + f.name + "\"";
        // The 65th file fails here, matching the limit Read applies to the record.
        if (++count > MaxNames) return "the new version holds too many files";
        if (platform::AsciiLower(f.name) == platform::AsciiLower(AgentName)) agent = true;
        if (check) {
            const std::string why = check(Next() + "\\" + f.name);
            if (!why.empty()) return f.name + ": " + why;
        }
    }
    if (!agent) return std::string("the new version lacks ") + AgentName;
    return {};
}

// A record that exists must be in Switching and is resumed with its own names and versions; the
// arguments apply only to a new switch.
void TVersionSwitch::Switch(const std::string& from, const std::string& to, bool needExchange) {
    TSwitchRecord r;
    if (auto existing = Read()) {
        // Only a switch under way is taken up again; a trial is the watcher's.
        if (existing->State != TSwitchRecord::TState::Switching)
            throw std::runtime_error("a new version is on trial already");
        r = *existing;
    } else {
        // What an earlier switch left of its previous version goes first: the
        // names must be free for the programs that run now.
        RemoveTree(Previous());
        // Files still held by an earlier version's running programs stop the switch here, before
        // any record is written.
        if (Exists(Previous())) throw std::runtime_error("programs of an earlier version are still in use");
        // The names come from the listing unchecked; RunUpdateWatch runs CheckNext before calling
        // this.
        for (const auto& f : platform::files::FindFiles(Next() + "\\*"))
            if (!f.directory()) r.Names.push_back(f.name);
        if (r.Names.empty()) throw std::runtime_error("no new version is staged");
        // Sorted so the record has a fixed order, which Undo walks backwards.
        std::sort(r.Names.begin(), r.Names.end());
        r.From = from;
        r.To = to;
        r.NeedExchange = needExchange;
        r.State = TSwitchRecord::TState::Switching;
        Write(r);
    }
    // On a resumed switch Previous may already exist; it is made only when missing.
    if (!Exists(Previous())) {
        Step("make " + Previous());
        platform::files::SecureFolder(Previous(), platform::files::Others::Programs);
    }
    // Each name is resumable. Take a cut after a.exe went to previous but before next\a.exe came
    // in: running is absent, kept and next exist, so only the second move runs.
    for (const auto& n : r.Names) {
        const std::string running = FFolder + "\\" + n, kept = Previous() + "\\" + n, next = Next() + "\\" + n;
        if (!Exists(next)) continue;  // moved in already
        if (Exists(running)) {
            // Both present means the moves can't explain the state, so it raises rather than
            // overwriting the kept copy.
            if (Exists(kept)) throw std::runtime_error("both " + running + " and " + kept + " exist");
            Move(running, kept);
        }
        // A file new to this version has no running copy and is only moved in.
        Move(next, running);
    }
    // Trial is recorded once every file is in; Next should be empty then, and Remove ignores a
    // failure to drop it.
    r.State = TSwitchRecord::TState::Trial;
    Write(r);
    Remove(Next());
}

// Without a record there is nothing to undo, and it returns at once.
void TVersionSwitch::Undo() {
    auto r = Read();
    if (!r) return;
    // Said first: an undo cut short is taken up again, never mistaken for the trial.
    if (r->State != TSwitchRecord::TState::Undoing) {
        r->State = TSwitchRecord::TState::Undoing;
        Write(*r);
    }
    // A proof left behind would make a later trial count as proven at once.
    Remove(Versions() + "\\" + ProofName);
    // Reverse order of Switch. A name whose next copy is gone has the new program running: it goes
    // back to Next, then the kept one returns. If Switch never reached the name, next and running
    // both exist and neither move runs.
    for (auto it = r->Names.rbegin(); it != r->Names.rend(); ++it) {
        const std::string running = FFolder + "\\" + *it, kept = Previous() + "\\" + *it, next = Next() + "\\" + *it;
        // With its staged copy gone, the program of that name is the new one.
        if (!Exists(next) && Exists(running)) {
            if (!Exists(Next())) {
                Step("make " + Next());
                platform::files::SecureFolder(Next(), platform::files::Others::Programs);
            }
            Move(running, next);
        }
        if (Exists(kept) && !Exists(running)) Move(kept, running);
    }
    Step("record removed");
    // Removed without an error code, so a failure raises and the record stays for a later undo; it
    // goes only after every file is back.
    fs::remove(ToFsPath(Versions() + "\\" + RecordName));
    RemoveTree(Next());
    RemoveTree(Previous());
    // Versions goes only when empty.
    RemoveIfEmpty(Versions());
}

// The record goes first, and its failure raises, leaving the trial intact. Failing to remove the
// proof or held files of Previous is ignored; Recover's no-record branch or RemoveLeftovers clears
// them later.
void TVersionSwitch::Commit() {
    Step("record removed");
    std::error_code ec;
    fs::remove(ToFsPath(Versions() + "\\" + RecordName), ec);
    if (ec) throw std::runtime_error("the switch record can't be removed: " + ec.message());
    Remove(Versions() + "\\" + ProofName);
    RemoveTree(Previous());
    RemoveIfEmpty(Versions());
}

// An error from is_empty leaves the folder in place.
void TVersionSwitch::RemoveIfEmpty(const std::string& folder) const {
    std::error_code ec;
    if (Exists(folder) && fs::is_empty(ToFsPath(folder), ec) && !ec) Remove(folder);
}

// A record means a switch is under way: it returns false without touching anything. True only when
// both Next and Previous are gone.
bool TVersionSwitch::RemoveLeftovers() {
    if (Exists(Versions() + "\\" + RecordName)) return false;
    RemoveTree(Next());
    RemoveTree(Previous());
    RemoveIfEmpty(Versions());
    return !Exists(Next()) && !Exists(Previous());
}

// The content is the version text, but Proven tests only that the file exists.
void TVersionSwitch::MarkProven(const std::string& version) {
    Step("proof");
    ReplaceFileContent(Versions() + "\\" + ProofName, std::vector<uint8_t>(version.begin(), version.end()));
}

bool TVersionSwitch::Proven() const { return Exists(Versions() + "\\" + ProofName); }

// Damaged touches nothing. With no record, Previous left by a commit is cleared. A live watcher is
// left to decide. Switching or Undoing is undone. A Trial without a watcher is only reported to
// the caller.
TVersionSwitch::TRecovery TVersionSwitch::Recover(bool watcherAlive) {
    std::optional<TSwitchRecord> r;
    try {
        r = Read();
    } catch (const std::exception&) {
        return TRecovery::Damaged;
    }
    if (!r) {
        // What a committed switch couldn't remove while its programs ran.
        RemoveTree(Previous());
        return TRecovery::Nothing;
    }
    if (watcherAlive) return TRecovery::Watched;
    if (r->State != TSwitchRecord::TState::Trial) {
        // A switch cut short before the new version ever ran, or an undo cut
        // short: the previous version is whole and known to work.
        Undo();
        return TRecovery::Undone;
    }
    return TRecovery::Trial;
}

// ---- the watcher ----

uint32_t TrialSeconds() {
    // Positive values are clamped to 10..3600 (5 gives 10, 7200 gives 3600). Zero, negative,
    // missing or non-integer values give the 600-second default.
    try {
        const int32_t v = TUtils::ReadIntegerRegistryKey(TrialSecondsValue);
        if (v > 0) return static_cast<uint32_t>(std::clamp(v, 10, 3600));
    } catch (...) {
    }
    return DefaultTrialSeconds;
}

namespace {

constexpr const char* ServiceName = "TallistoClient";

// The check the agent makes of an installer: signed by a pinned publisher,
// unless the administrator opted out.
std::string SignedByPinned(const std::string& path) {
    // An empty result means accepted: the "1" opt-out (after trimming) accepts anything,
    // unchecked; otherwise pins must be set and parse, and the file, read into memory with a 256
    // MiB bound, must pass the Authenticode check against them.
    if (Trim(TUtils::ReadRegistryKey(AllowUnsignedUpdatesValue)) == "1") return {};
    const std::string pinText = TUtils::ReadRegistryKey(UpdatePublisherValue);
    if (Trim(pinText).empty()) return "no update publisher is pinned";
    std::vector<authenticode::TKeyHash> pins;
    std::string why;
    if (!authenticode::ParsePins(pinText, pins, why)) return "the pinned update publishers can't be read: " + why;
    std::vector<uint8_t> bytes;
    try {
        bytes = platform::files::ReadShared(path, 256u << 20);
    } catch (const std::exception& e) {
        return std::string("it can't be read: ") + e.what();
    }
    const authenticode::TResult result = authenticode::Check(bytes.data(), bytes.size(), pins);
    return result.Accepted() ? std::string() : result.Reason;
}

// Only unset hooks are filled, so tests can replace any subset.
void Fill(TWatchHooks& h) {
    if (!h.NowMs) h.NowMs = [] { return platform::sys::TickCountMs(); };
    if (!h.Sleep) h.Sleep = [](uint32_t ms) { platform::sys::SleepMs(ms); };
    if (!h.StopService)
        h.StopService = [] {
            // A service already stopped counts as stopped.
            return TServiceUtils::ServiceGetStatus(ServiceName, "") == platform::scm::StateStopped ||
                   TServiceUtils::ServiceStop(ServiceName, "");
        };
    if (!h.StartService) h.StartService = [] { return TServiceUtils::ServiceStart(ServiceName, ""); };
    if (!h.Running)
        h.Running = [] { return TServiceUtils::ServiceGetStatus(ServiceName, "") == platform::scm::StateRunning; };
    if (!h.Report)
        h.Report = [](const std::string& line, bool error) {
            TEventLogger().LogMessage(line, error ? platform::eventlog::TypeError : platform::eventlog::TypeInformation);
            // Beside the agent's logs too, for whoever reads those (Wine keeps no event log).
            try {
                const std::string path = GetAgentDataFolder() + "Logs\\update.log";
                std::error_code ec;
                // A log over 1 MiB is truncated before writing, otherwise appended; if its size
                // can't be read, ec is set and it is appended. The stamp is local time, dd.mm.yyyy
                // hh:nn:ss, and any failure is swallowed.
                const bool large = fs::file_size(ToFsPath(path), ec) > (1u << 20) && !ec;
                std::ofstream out(ToFsPath(path), large ? std::ios::trunc : std::ios::app);
                const qz::DateTimeParts t = qz::DecodeDateTime(platform::sys::NowLocal());
                char stamp[32];
                std::snprintf(stamp, sizeof stamp, "[%02d.%02d.%04d %02d:%02d:%02d] ", t.day, t.month, t.year, t.hour,
                              t.minute, t.second);
                out << stamp << line << "\r\n";
            } catch (...) {
            }
        };
    if (!h.Check) h.Check = SignedByPinned;
}

// The start marker of a self-update becomes its success marker.
void MarkSucceeded(const std::string& marker) {
    // The start marker's content (read with a 4096-byte bound) is copied to the same name with
    // ".ok" before the start marker goes; any failure leaves the start marker as it was.
    if (marker.empty() || !Exists(marker)) return;
    try {
        const auto bytes = platform::files::ReadShared(marker, 4096, platform::files::Beyond::Cut);
        ReplaceFileContent(ChangeFileExt(marker, ".ok"), bytes);
        fs::remove(ToFsPath(marker));
    } catch (const std::exception&) {
    }
}

}  // namespace

int RunUpdateWatch(const std::vector<std::string>& args, TWatchHooks h) {
    Fill(h);
    const bool update = !args.empty() && platform::AsciiLower(args[0]) == "/update";
    const bool watch = !args.empty() && platform::AsciiLower(args[0]) == "/watch";
    // /update takes 6 or 7 arguments (/update, folder, from, to, exchange, seconds, marker);
    // /watch takes 3 or 4 (/watch, folder, seconds, marker). Anything else exits 2.
    if ((!update || (args.size() != 6 && args.size() != 7)) && (!watch || (args.size() != 3 && args.size() != 4))) {
        h.Report("Usage: restart /update <folder> <from> <to> <exchange> <seconds> [<marker>] | "
                 "/watch <folder> <seconds> [<marker>]",
                 true);
        return 2;
    }
    const size_t boundAt = update ? 5 : 2;
    uint32_t seconds = DefaultTrialSeconds;
    try {
        // The seconds value is clamped to 1..3600: "0" gives 1, "99999" gives 3600, and "abc"
        // makes stoi raise, which exits 2.
        seconds = static_cast<uint32_t>(std::clamp(std::stoi(args[boundAt]), 1, 3600));
    } catch (const std::exception&) {
        h.Report("The trial's bound \"" + args[boundAt] + "\" is no number of seconds", true);
        return 2;
    }
    const std::string marker = args.size() > boundAt + 1 ? args[boundAt + 1] : std::string();
    TVersionSwitch sw(args[1]);
    // One watcher at a time; another's switch or trial is never touched.
    if (platform::sys::PeekNamedEvent(UpdateWatcherEvent).has_value()) {
        h.Report("Another update's watcher runs", true);
        return 1;
    }
    if (update) {
        // Starts true, so an unreadable record also refuses a new update.
        bool underWay = true;
        try {
            underWay = sw.Read().has_value();
        } catch (const std::exception&) {
        }
        if (underWay) {
            h.Report("Update to " + args[3] + " refused, an update is under way already", true);
            return 1;
        }
    }
    // Held while this runs: a start-up of the agent leaves the record to us.
    platform::sys::EventHandle alive = 0;
    try {
        alive = platform::sys::CreateNamedEvent(UpdateWatcherEvent, true, false);
    } catch (const std::exception&) {
    }
    // Closes the event on every return below.
    struct Close {
        platform::sys::EventHandle h;
        ~Close() { platform::sys::CloseNamedEvent(h); }
    } closeAlive{alive};

    std::optional<TSwitchRecord> r;
    try {
        if (update) {
            // On refusal, Undo returns at once since no record exists yet, and Next's files and
            // folder are deleted directly, ignoring errors.
            const std::string why = sw.CheckNext(h.Check);
            if (!why.empty()) {
                h.Report("Update to " + args[3] + " refused, " + why, true);
                sw.Undo();
                std::error_code ec;
                for (const auto& f : platform::files::FindFiles(sw.Next() + "\\*"))
                    fs::remove(ToFsPath(sw.Next() + "\\" + f.name), ec);
                fs::remove(ToFsPath(sw.Next()), ec);
                return 1;
            }
            // Only exactly "1" asks for the exchange.
            sw.Switch(args[2], args[3], args[4] == "1");
        }
        r = sw.Read();
    } catch (const std::exception& e) {
        h.Report(std::string("Update switch failed, the previous version is put back - ") + e.what(), true);
        try {
            sw.Undo();
        } catch (const std::exception& e2) {
            h.Report(std::string("Update undo failed - ") + e2.what(), true);
        }
        // The agent may have been stopped meanwhile by someone else; it must run.
        if (!h.Running()) h.StartService();
        return 1;
    }
    // With /watch and no record there is nothing to watch: exit 0.
    if (!r) return 0;
    if (r->State != TSwitchRecord::TState::Trial) {
        h.Report("Update watch: the switch record is not a trial", true);
        return 1;
    }
    // The deadline is set before the restart, so the restart's time counts against the bound.
    const uint64_t deadline = h.NowMs() + uint64_t(seconds) * 1000;
    if (update) {
        // The agent that runs is the previous one (its program renamed away):
        // the restart starts the new one.
        h.StopService();
        h.StartService();
    }
    bool proven = false;
    while (true) {
        // Proven means running and, when the record asks, the proof file exists. With 600 seconds
        // and PollMs 1000 that is about 600 polls.
        proven = h.Running() && (!r->NeedExchange || sw.Proven());
        if (proven || h.NowMs() >= deadline) break;
        h.Sleep(h.PollMs);
    }
    if (proven) {
        // The marker becomes ".ok" before the commit; a failed commit is reported, and the exit
        // code stays 0.
        MarkSucceeded(marker);
        try {
            sw.Commit();
        } catch (const std::exception& e) {
            h.Report(std::string("Update commit failed - ") + e.what(), true);
        }
        h.Report("Update to " + r->To + " proved itself", false);
        return 0;
    }
    h.Report("Update to " + r->To + " did not prove itself within " + std::to_string(seconds) +
                 " s: the previous version " + r->From + " is put back",
             true);
    // The new agent is stopped before its files are moved back, then the previous version is
    // started.
    h.StopService();
    try {
        sw.Undo();
    } catch (const std::exception& e) {
        h.Report(std::string("Update undo failed - ") + e.what(), true);
    }
    if (!h.StartService()) h.Report("The previous version did not start", true);
    return 1;
}

}  // namespace qz
