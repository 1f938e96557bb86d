#pragma once
// Reading processes from a /proc tree: the system's own, or a fixture folder
// of the same shape in tests. Parsers answer nullopt for text they can't read.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::procfs {

// The start in clock ticks after boot: field 22 of <pid>/stat, counted after
// the command name's closing parenthesis (the name may hold any byte).
std::optional<uint64_t> StartTicks(const std::string& statText);
// The state letter of <pid>/stat ('R', 'S', 'Z' for one ended whose parent hasn't reaped it...).
std::optional<char> State(const std::string& statText);
// The boot's second since 1970 ("btime" of the tree's stat).
std::optional<int64_t> BootTime(const std::string& statText);
// The real user of <pid>/status ("Uid:" line).
std::optional<uint32_t> RealUid(const std::string& statusText);
// The login session of <pid>/cgroup: "session-<n>.scope" under the user's
// slice gives n; a session logind names "c<n>" (a greeter's, a console's
// before login) gives GreeterSessionBase + n; outside any session (services,
// kernel threads) 0, as Windows numbers the services' session.
constexpr uint32_t GreeterSessionBase = 0x40000000u;
uint32_t SessionFromCgroup(const std::string& cgroupText);

struct Entry {
    uint32_t pid = 0;
    char state = '?';
    std::string name;         // the kernel's name for it (stat's second field): the program's, changed by an exec
    std::string exe;          // empty when unreadable (kernel threads, others' processes without root)
    uint32_t exeError = 0;    // why, in the seam's numbers
    bool started = false;     // startSeconds read
    double startSeconds = 0;  // since 1970, UTC
    uint32_t uid = 0;
    bool uidKnown = false;
    uint32_t session = 0;
};

// The numeric folders of the tree, in order; `inodes`, when given, gets each
// folder's inode number as the listing gives it. /proc gives a process's
// folder a new inode when a new process takes the id, so an id with the same
// inode as before is the same process.
std::vector<uint32_t> Pids(const std::string& root, std::vector<uint64_t>* inodes = nullptr);
// One process's facts; nullopt (with the seam's error: 87 when it isn't
// there) when its folder can't be read at all. `startOnly` reads its stat
// alone (state and start), what a listing needs: one file a process.
std::optional<Entry> Read(const std::string& root, uint32_t pid, uint32_t& error, bool startOnly = false);
// Seconds since 1970 to the seam's local day count.
double LocalDays(double unixSeconds);

}  // namespace platform::procfs
