#pragma once
// Whole versions of the programs beside the running one, and the switch from
// one to the next by renames that can be finished or undone at any point.
//
// The program folder D always holds the running version under the names every
// pointer uses (the service's path, the event-log message file, the Control
// Panel entry, the uninstaller). A new version is written whole into
// D\Versions\next and checked there; the switch moves each of its programs in:
// the running one is renamed into D\Versions\previous (Windows lets a program
// in use be renamed, never overwritten), the new one takes its name. A record,
// D\Versions\switch.txt, replaced in one step, says what is under way; with
// it, whatever was cut short is finished or undone by the same moves.
//
// Raises std::runtime_error (SystemError from the platform) when a step fails.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qz {

struct TSwitchRecord {
    enum class TState { Switching, Trial, Undoing };
    TState State = TState::Switching;
    std::string From, To;             // the versions, for the log
    bool NeedExchange = false;        // the new agent proves itself by an exchange with the server
    std::vector<std::string> Names;   // the files of the new version, moved in
};

class TVersionSwitch {
public:
    static constexpr const char* VersionsName = "Versions";
    static constexpr const char* NextName = "next";
    static constexpr const char* PreviousName = "previous";
    static constexpr const char* RecordName = "switch.txt";
    // Written by the new agent after its first exchange with the server.
    static constexpr const char* ProofName = "proven.txt";
    // The agent's own program: a version without it is no version.
    static constexpr const char* AgentName = "QZService.exe";

    // folder: the program folder, without a trailing separator. beforeStep
    // runs before every change on the disk (tests cut the power there).
    explicit TVersionSwitch(std::string folder, std::function<void(const std::string& step)> beforeStep = {});

    std::string Folder() const { return FFolder; }
    std::string Versions() const;
    std::string Next() const;
    std::string Previous() const;

    std::optional<TSwitchRecord> Read() const;

    // Why the version in Next can't be switched to (empty: it can): its
    // programs listed, each a plain file, the agent among them, and each
    // accepted by check (why not, or empty).
    std::string CheckNext(const std::function<std::string(const std::string& path)>& check) const;

    // Moves the version in Next in; the running programs go to Previous. Ends
    // in the trial state. Continues a switch the record says is under way.
    void Switch(const std::string& from, const std::string& to, bool needExchange);
    // Puts the previous version back (from any point of a switch or trial);
    // the new one returns to Next, which then goes. The record goes last.
    void Undo();
    // The new version has proved itself: the record goes, then the previous
    // version as far as nothing holds its files (what stays goes at a later start).
    void Commit();

    // With no switch under way, what an earlier one left: a previous version
    // whose programs ran at its commit, a new one put back whose watcher ran
    // from it. True when nothing is left.
    bool RemoveLeftovers();

    void MarkProven(const std::string& version);
    bool Proven() const;

    enum class TRecovery {
        Nothing,   // no switch was under way
        Watched,   // a watcher runs: it decides
        Undone,    // a switch or an undo cut short was undone: the previous version runs
        Trial,     // the new version runs on trial and no watcher watches it
        Damaged,   // the record can't be read; nothing was touched
    };
    // The start-up step: finishes what a stop, a crash or a power loss cut
    // short. Safe to repeat, and to cut short itself.
    TRecovery Recover(bool watcherAlive);

private:
    void Step(const std::string& what) const;
    void Write(const TSwitchRecord& record) const;
    void Move(const std::string& from, const std::string& to) const;
    void Remove(const std::string& path) const;
    // Removes a folder's files and the folder as far as nothing holds them.
    void RemoveTree(const std::string& folder) const;
    void RemoveIfEmpty(const std::string& folder) const;

    std::string FFolder;
    std::function<void(const std::string&)> FBeforeStep;
};

// The name of the event a watcher holds while it runs: a start-up that finds
// it leaves the record to the watcher.
constexpr const char* UpdateWatcherEvent = "Global\\TallistoClientUpdateWatch";

// What the watcher needs from around it; the defaults are the real ones.
struct TWatchHooks {
    std::function<uint64_t()> NowMs;
    std::function<void(uint32_t ms)> Sleep;
    std::function<bool()> StopService;   // bounded; true when it stopped
    std::function<bool()> StartService;  // bounded; true when it runs
    std::function<bool()> Running;
    std::function<void(const std::string& line, bool error)> Report;
    // Whether a program of the version in Next may run (empty: it may).
    std::function<std::string(const std::string& path)> Check;
    uint32_t PollMs = 1000;
};

// The watcher: restart.exe /update <folder> <from> <to> <exchange 0|1> <seconds> [<marker>]
// switches to Next and restarts the service; restart.exe /watch <folder> <seconds> [<marker>]
// watches a trial already under way. The new version proves itself within the
// bound (running, and with an exchange when the record asks for one) or the
// previous one is put back and started. A start marker of the self-update
// (<name>.start) becomes its success marker (<name>.ok) on success; on
// failure it stays, so the version that runs reports "win-3". Returns the
// exit code: 0 the new version stays, 1 the previous one came back or the
// switch was refused, 2 a usage error.
int RunUpdateWatch(const std::vector<std::string>& args, TWatchHooks hooks = {});

// The default bound and the registry value (seconds) that shortens it for tests.
constexpr uint32_t DefaultTrialSeconds = 600;
constexpr const char* TrialSecondsValue = "UpdateTrialSeconds";
// The bound the agent and the setup program give the watcher.
uint32_t TrialSeconds();

}  // namespace qz
