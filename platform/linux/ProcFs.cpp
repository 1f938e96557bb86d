/*
 * Reads the facts of processes from a /proc-shaped tree found under a given root. Small reads each
 * file whole, and the text parsers turn that text into numbers. Read then puts one process's facts
 * together: its start in clock ticks becomes seconds since 1970 through the tree's boot time and
 * the clock rate. Pids lists the numeric folders in order, with the inode of each in the same
 * position. LocalDays turns the seconds into the seam's local day count.
 */
#include "platform/linux/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include "platform/linux/Posix.h"

namespace platform::procfs {

namespace {

// Rejects empty text and anything over 10 digits, so a number that passes is checked against the
// session ranges below.
bool Digits(const std::string& s) {
    return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The 19-digit cap keeps any accepted value below 2^64, so stoull never throws here.
std::optional<uint64_t> ToNumber(const std::string& s) {
    if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(s);
}

// A small file of the tree, bounded (64 KiB): /proc files are read whole,
// in reads of a stack buffer, without the stream's cost (a listing reads one
// a process every pass).
std::optional<std::string> Small(const std::string& path, int& err) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Stops at end of file, at a read error, or when the next chunk would pass 64 KiB. The
        // text read so far is still returned, so a file that is too long comes back cut short
        // rather than failing.
        if (n <= 0 || text.size() + static_cast<size_t>(n) > 65536) {
            if (n < 0) err = errno;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// These defaults stand when btime can't be read (boot at 0) or sysconf fails (100 ticks a second).
struct Boot {
    double seconds = 0;
    long ticksPerSecond = 100;
};

Boot BootOf(const std::string& root) {
    Boot b;
    int err = 0;
    if (auto stat = Small(root + "/stat", err))
        if (auto t = BootTime(*stat)) b.seconds = static_cast<double>(*t);
    // The clock rate is the running system's, whatever root is being read.
    const long hz = sysconf(_SC_CLK_TCK);
    if (hz > 0) b.ticksPerSecond = hz;
    return b;
}

}  // namespace

std::optional<uint64_t> StartTicks(const std::string& statText) {
    // Searching from the right skips any ')' inside the name: "7 (a) b) S ..." splits after the
    // last one.
    const size_t close = statText.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(statText.substr(close + 1));
    std::string field;
    // After the name come field 3 (state) onwards; the start is field 22.
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    // After the loop, field holds field 22, the start.
    return ToNumber(field);
}

std::optional<char> State(const std::string& statText) {
    const size_t close = statText.rfind(')');
    // Needs a space and one more character after ')': "1 (init) S 0" gives 'S'.
    if (close == std::string::npos || close + 2 >= statText.size() || statText[close + 1] != ' ') return std::nullopt;
    return statText[close + 2];
}

std::optional<int64_t> BootTime(const std::string& statText) {
    std::istringstream in(statText);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("btime ", 0) == 0) {
            // "btime 1000" gives 1000; a value above INT64_MAX gives nullopt.
            const auto n = ToNumber(line.substr(6));
            if (n && *n <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(*n);
            return std::nullopt;
        }
    return std::nullopt;
}

std::optional<uint32_t> RealUid(const std::string& statusText) {
    std::istringstream in(statusText);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            std::string real;
            // The first number after "Uid:" is the real user; the effective, saved and filesystem
            // ones follow it.
            if (!(fields >> real)) return std::nullopt;
            const auto n = ToNumber(real);
            if (!n || *n > UINT32_MAX) return std::nullopt;
            return static_cast<uint32_t>(*n);
        }
    return std::nullopt;
}

uint32_t SessionFromCgroup(const std::string& cgroupText) {
    std::istringstream in(cgroupText);
    for (std::string line; std::getline(in, line);) {
        // "0::/user.slice/user-1000.slice/session-3.scope[/...]" (v2), or a v1
        // hierarchy's line holding the same path.
        const size_t slice = line.find("/user.slice/user-");
        if (slice == std::string::npos) continue;
        const size_t at = line.find("/session-", slice);
        if (at == std::string::npos) continue;
        // 9 is the length of "/session-" and 6 is the length of ".scope".
        const size_t start = at + 9, end = line.find(".scope", start);
        if (end == std::string::npos) continue;
        const size_t after = end + 6;
        // ".scope" must end the path or be followed by '/', so "session-3.scopes" is skipped.
        if (after != line.size() && line[after] != '/') continue;
        std::string id = line.substr(start, end - start);
        uint32_t base = 0;
        // "c2" gives GreeterSessionBase + 2.
        if (!id.empty() && id[0] == 'c') {
            base = GreeterSessionBase;
            id.erase(0, 1);
        }
        const auto n = ToNumber(id);
        // Zero, and values at or above the base, are refused: 0 keeps meaning "no session" and the
        // two ranges never overlap.
        if (!Digits(id) || !n || *n >= GreeterSessionBase || *n == 0) continue;
        return base + static_cast<uint32_t>(*n);
    }
    return 0;
}

std::vector<uint32_t> Pids(const std::string& root, std::vector<uint64_t>* inodes) {
    std::vector<std::pair<uint32_t, uint64_t>> found;
    DIR* dir = opendir(root.c_str());
    if (dir) {
        while (const dirent* e = readdir(dir)) {
            // Every pass reads the whole folder: the name is parsed where it lies.
            uint64_t n = 0;
            size_t length = 0;
            // Any non-digit, or an 11th digit, resets length to 0, so "self" and too-long names
            // are skipped.
            for (const char* c = e->d_name; *c; ++c, ++length) {
                if (*c < '0' || *c > '9' || length >= 10) {
                    length = 0;
                    break;
                }
                n = n * 10 + static_cast<uint64_t>(*c - '0');
            }
            // n > 0 leaves out a folder named "0".
            if (length > 0 && n > 0 && n <= UINT32_MAX) found.emplace_back(static_cast<uint32_t>(n), e->d_ino);
        }
        closedir(dir);
    }
    // Sorting the pairs orders by pid and keeps each inode beside its pid.
    std::sort(found.begin(), found.end());
    std::vector<uint32_t> pids;
    pids.reserve(found.size());
    if (inodes) inodes->clear();
    for (const auto& [pid, ino] : found) {
        pids.push_back(pid);
        if (inodes) inodes->push_back(ino);
    }
    return pids;
}

std::optional<Entry> Read(const std::string& root, uint32_t pid, uint32_t& error, bool startOnly) {
    const std::string folder = root + "/" + std::to_string(pid);
    int err = 0;
    const auto stat = Small(folder + "/stat", err);
    if (!stat) {
        // A process that isn't there is a bad parameter to Windows' opening too.
        error = err == ENOENT || err == ESRCH ? 87 : posix::SeamCode(err);
        return std::nullopt;
    }
    Entry e;
    e.pid = pid;
    e.state = State(*stat).value_or('?');
    const size_t open = stat->find('('), close = stat->rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) e.name = stat->substr(open + 1, close - open - 1);
    if (const auto ticks = StartTicks(*stat)) {
        // The system's boot is read once per process, on the first call that needs it.
        static const Boot systemBoot = BootOf("/proc");
        const Boot boot = root == "/proc" ? systemBoot : BootOf(root);
        e.started = true;
        // Boot at 1000 s, 500 ticks at 100 Hz: the start is 1005 s.
        e.startSeconds = boot.seconds + static_cast<double>(*ticks) / static_cast<double>(boot.ticksPerSecond);
    }
    if (startOnly) return e;
    char target[PATH_MAX];
    // readlink adds no terminator. A result that fills the whole buffer may be cut short, so it
    // counts as too long.
    const ssize_t n = readlink((folder + "/exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
        e.exe.assign(target, static_cast<size_t>(n));
        // A program replaced on disk while it runs; its path is still the one it ran from.
        const std::string deleted = " (deleted)";
        if (e.exe.size() > deleted.size() && e.exe.compare(e.exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            e.exe.resize(e.exe.size() - deleted.size());
    } else {
        e.exeError = posix::SeamCode(n < 0 ? errno : ENAMETOOLONG);
    }
    // A failed read here leaves uidKnown false or session 0; err is not looked at again.
    if (const auto status = Small(folder + "/status", err))
        if (const auto uid = RealUid(*status)) {
            e.uid = *uid;
            e.uidKnown = true;
        }
    if (const auto cgroup = Small(folder + "/cgroup", err)) e.session = SessionFromCgroup(*cgroup);
    return e;
}

double LocalDays(double unixSeconds) {
    // The whole second is only used to find the local UTC offset; the fraction is kept in the sum
    // below.
    const time_t whole = static_cast<time_t>(std::floor(unixSeconds));
    tm local{};
    localtime_r(&whole, &local);
    // 25569 is the count at 0 seconds and the offset moves UTC to local time: 86400 s at offset 0
    // gives 25570.0.
    return 25569.0 + (unixSeconds + static_cast<double>(local.tm_gmtoff)) / 86400.0;
}

}  // namespace platform::procfs
