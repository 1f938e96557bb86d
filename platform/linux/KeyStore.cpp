/*
 * Keeps the registry keys in one text file. Serialize and Parse turn the Keys map into "[hive view
 * path]" header lines followed by "name=type:data" lines, and back. ReadFile refuses a folder or
 * file of another owner or with open modes, and reuses the last parse when the opened file's
 * identity and times are unchanged. Update creates and checks the folder, then holds an flock on a
 * ".lock" file beside the store while it reads, runs the caller's change and, when asked, writes a
 * ".new" file that it flushes and renames over the store. SetAsideUntrusted renames a store that
 * would be refused, so a new one can start.
 */
#include "platform/linux/KeyStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>

#include "platform/AsciiCase.h"
#include "platform/Errors.h"
#include "platform/linux/Host.h"
#include "platform/linux/Posix.h"

namespace platform::keystore {

namespace {

using posix::Fd;

// Raised for any unreadable line or oversized store, with the text SystemErrorText gives for it.
constexpr uint32_t ErrorInvalidData = 13;
// 16 << 20 is 16,777,216 bytes; ReadFile stops as soon as the text read goes past it.
constexpr size_t MaxStoreBytes = 16u << 20;
// Lock retries every 10 ms, so it makes about 500 tries before it gives up.
constexpr int LockWaitMs = 5000;

// Guards storePath only; the read cache has a lock of its own.
std::mutex pathLock;
std::string storePath;  // empty: DefaultPath under the root in use

// Percent-encodes control bytes, DEL and the format's own delimiters as two upper-case hex digits.
// A newline becomes "%0A" and "a=b" becomes "a%3Db", so each name, path and text stays on one
// line, and the first '=' of a value line is always its separator. Spaces are kept as they are.
std::string Escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '%' || c == '=' || c == '[' || c == ']' || c == 0x7F) {
            char b[4];
            // Four bytes hold '%', two digits and the terminating NUL.
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Line numbers are 1-based, counted by Parse over every line, comments included.
[[noreturn]] void Malformed(size_t line) {
    throw SystemError(ErrorInvalidData, "key store line " + std::to_string(line) + ": " + SystemErrorText(ErrorInvalidData));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each '%' must be followed by two hex digits of either case: "%4" at the end or "%G1" raises. All
// other bytes pass through unchanged.
std::string Unescape(const std::string& s, size_t line) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // A digit past the end counts as invalid (-1), so no read goes out of range.
        const int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) Malformed(line);
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Two lower-case digits per byte: {0x0A, 0xFF} gives "0aff".
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::vector<uint8_t> Unhex(const std::string& s, size_t line) {
    // An odd length raises here, so s[i + 1] in the loop is always in range.
    if (s.size() % 2) Malformed(line);
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size(); i += 2) {
        const int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) Malformed(line);
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Plain decimal only, with no sign or spaces. More than 20 digits is refused up front, since 2^64
// - 1 has 20. For a dword, "4294967296" passes the digit checks but fails against max 4294967295.
uint64_t Number(const std::string& s, size_t line, uint64_t max) {
    if (s.empty() || s.size() > 20) Malformed(line);
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') Malformed(line);
        const uint64_t next = n * 10 + static_cast<uint64_t>(c - '0');
        // A step that wrapped past 2^64 can't divide back to n, so every overflow raises.
        if (next / 10 != n) Malformed(line);
        n = next;
    }
    if (n > max) Malformed(line);
    return n;
}

// "/var/lib/x/keys" gives "/var/lib/x", "/keys" gives "/", and "keys" with no slash gives ".".
std::string Folder(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The agent's user alone may change what it trusts: the owner is that user,
// and nobody else may write (the store itself: nor read).
bool Trusted(const struct stat& st, mode_t forbidden) {
    // Compared with the effective uid, so a process running under another effective user finds the
    // store refused.
    return st.st_uid == geteuid() && (st.st_mode & forbidden) == 0;
}

// ErrorAccessDenied is the SystemError 5 the header names for refused stores.
[[noreturn]] void Refuse(const std::string& what) {
    throw SystemError(ErrorAccessDenied, what + ": " + SystemErrorText(ErrorAccessDenied));
}

// lstat does not follow a link, so a symlinked folder is not a directory here and is refused.
void CheckFolder(const std::string& folder) {
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0) posix::ThrowErrno(errno, "key store folder " + folder);
    if (!S_ISDIR(st.st_mode) || !Trusted(st, S_IWGRP | S_IWOTH))
        Refuse("key store folder " + folder + " is another user's or others can write it");
}

// Opens a file of the store's folder for the agent alone: never through a
// link, and only when it is ours with no access for others.
Fd OpenOwn(const std::string& path, int flags, bool* missing, struct stat* opened = nullptr) {
    // O_NOFOLLOW makes a link at the last component fail with ELOOP. Mode 0600 only applies when
    // O_CREAT makes the file.
    Fd fd(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        const int err = errno;
        // Only callers that pass `missing` get an empty result for a missing file; writers pass
        // null, so ENOENT raises for them.
        if (missing && err == ENOENT) {
            *missing = true;
            return fd;
        }
        if (err == ELOOP) Refuse(path + " is a link");
        posix::ThrowErrno(err, path);
    }
    struct stat st{};
    // The checks run on the open descriptor, so the file checked is the one that gets read or
    // written.
    if (fstat(fd.get(), &st) != 0) posix::ThrowErrno(errno, path);
    if (!S_ISREG(st.st_mode) || !Trusted(st, S_IRWXG | S_IRWXO))
        Refuse(path + " is another user's or others can reach it");
    if (opened) *opened = st;
    return fd;
}

// The last store read, by the file it came from: every change is a new file
// renamed over the old, so the same file, size and times are the same text.
// Registry reads come every metering pass and heartbeat; parsing each time was
// most of what an idle agent spent on them.
struct ReadCache {
    std::mutex lock;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    // -1 never equals a real st_size, so the empty cache never matches.
    off_t size = -1;
    timespec modified{}, changed{};
    Keys keys;
    // Change time is compared as well, because renaming or chmod updates it even when size and
    // mtime stay the same.
    bool Matches(const std::string& p, const struct stat& st) const {
        return p == path && st.st_dev == device && st.st_ino == inode && st.st_size == size &&
               st.st_mtim.tv_sec == modified.tv_sec && st.st_mtim.tv_nsec == modified.tv_nsec &&
               st.st_ctim.tv_sec == changed.tv_sec && st.st_ctim.tv_nsec == changed.tv_nsec;
    }
};
// One cache per process holding only the last path read; reading another path replaces it.
ReadCache readCache;

Keys ReadFile(const std::string& path) {
    struct stat st{};
    // A missing folder means nothing is stored yet. Any other lstat failure falls through to
    // CheckFolder, which raises it.
    if (lstat(Folder(path).c_str(), &st) != 0 && errno == ENOENT) return {};  // nothing stored yet
    CheckFolder(Folder(path));
    bool missing = false;
    struct stat opened{};
    Fd fd = OpenOwn(path, O_RDONLY, &missing, &opened);
    if (missing) return {};
    {
        std::lock_guard<std::mutex> guard(readCache.lock);
        // Returns a copy, so Update's change can edit its keys without touching the cache.
        if (readCache.Matches(path, opened)) return readCache.keys;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) posix::ThrowErrno(errno, path);
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Checked after each append, so the refusal comes as soon as the text grows past the
        // limit.
        if (text.size() > MaxStoreBytes) throw SystemError(ErrorInvalidData, path + " is larger than a key store can be");
    }
    // Parsed outside the lock: two readers may parse the same file at once, and the last to finish
    // fills the cache.
    Keys keys = Parse(text);
    std::lock_guard<std::mutex> guard(readCache.lock);
    readCache.path = path;
    readCache.device = opened.st_dev;
    readCache.inode = opened.st_ino;
    readCache.size = opened.st_size;
    readCache.modified = opened.st_mtim;
    readCache.changed = opened.st_ctim;
    readCache.keys = keys;
    return keys;
}

// write may take fewer bytes than asked, so this loops until all are written; EINTR is retried.
void WriteAll(int fd, const std::string& text, const std::string& path) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) posix::ThrowErrno(errno, path);
        done += static_cast<size_t>(n);
    }
}

void WriteFile(const std::string& path, const Keys& keys) {
    // The temporary file sits in the same folder, so the rename stays inside one filesystem.
    const std::string temp = path + ".new";
    // A stale temporary file of ours goes; one of anybody else's is refused by the open.
    unlink(temp.c_str());
    {
        // O_EXCL after the unlink: if something recreates the name in between, the open fails
        // instead of writing into that file.
        Fd fd = OpenOwn(temp, O_WRONLY | O_CREAT | O_EXCL, nullptr);
        WriteAll(fd.get(), Serialize(keys), temp);
        // Flushed before the rename, so the name never points at a file whose data hasn't reached
        // the disk.
        if (fsync(fd.get()) != 0) posix::ThrowErrno(errno, temp);
    }
    // On failure the temporary file is removed and the old store stays in place.
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        unlink(temp.c_str());
        posix::ThrowErrno(err, path);
    }
    // Syncing the folder makes the rename itself durable; a failure to open or sync the folder is
    // ignored.
    Fd folder(open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) fsync(folder.get());
}

// The writers' lock: a file of its own beside the store, held for one change.
Fd Lock(const std::string& path) {
    // The lock file gets the same owner and mode checks as the store. The flock lasts as long as
    // the returned Fd stays open.
    Fd fd = OpenOwn(path + ".lock", O_RDWR | O_CREAT, nullptr);
    // `waited` counts milliseconds, one 10 ms sleep per failed try.
    for (int waited = 0;; waited += 10) {
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) posix::ThrowErrno(errno, path + ".lock");
        if (waited >= LockWaitMs) throw SystemError(1460, path + " stays locked: " + SystemErrorText(1460));
        usleep(10000);
    }
}

}  // namespace

// An empty path switches back to DefaultPath under the host root.
void UsePath(const std::string& path) {
    std::lock_guard<std::mutex> guard(pathLock);
    storePath = path;
}

std::string CurrentPath() {
    std::lock_guard<std::mutex> guard(pathLock);
    // The root is read on every call, so a later UseRoot takes effect.
    return storePath.empty() ? host::Under(DefaultPath) : storePath;
}

// An id such as "hklm|64|software\x" is split at its two bars into the header "[hklm 64
// Software\X]", which uses the path as first written. Values follow in the order of their
// lower-case names.
std::string Serialize(const Keys& keys) {
    std::ostringstream out;
    out << "# The agent's registry values: written by the agent alone, replaced whole at each change.\n";
    for (const auto& [id, key] : keys) {
        const size_t bar1 = id.find('|'), bar2 = id.find('|', bar1 + 1);
        out << '[' << id.substr(0, bar1) << ' ' << id.substr(bar1 + 1, bar2 - bar1 - 1) << ' ' << Escape(key.path)
            << "]\n";
        for (const auto& [lower, nv] : key.values) {
            out << Escape(nv.name) << '=';
            const reg::Value& v = nv.value;
            switch (v.type) {
                // Text types write escaped text, dword and qword write decimal numbers, and the
                // rest write the hex of their bytes.
                case reg::ValueType::String: out << "sz:" << Escape(v.text); break;
                case reg::ValueType::ExpandString: out << "expand_sz:" << Escape(v.text); break;
                case reg::ValueType::DWord: out << "dword:" << v.number; break;
                case reg::ValueType::QWord: out << "qword:" << v.number; break;
                case reg::ValueType::Binary: out << "binary:" << Hex(v.bytes); break;
                case reg::ValueType::MultiString: out << "multi_sz:" << Hex(v.bytes); break;
                case reg::ValueType::Other: out << "other:" << Hex(v.bytes); break;
            }
            out << '\n';
        }
    }
    return out.str();
}

// Blank lines and '#' lines are skipped, and a value line needs a header above it. A header whose
// path matches an earlier one without regard to case reuses that key and overwrites its stored
// path.
Keys Parse(const std::string& text) {
    Keys keys;
    KeyData* current = nullptr;
    size_t lineNo = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // "[hklm 64 ]" is accepted, with an empty key path.
            if (line.back() != ']') Malformed(lineNo);
            const std::string inner = line.substr(1, line.size() - 2);
            // Only the first two spaces split the header, so the path may itself contain spaces.
            const size_t s1 = inner.find(' '), s2 = s1 == std::string::npos ? s1 : inner.find(' ', s1 + 1);
            if (s2 == std::string::npos) Malformed(lineNo);
            const std::string hive = inner.substr(0, s1), view = inner.substr(s1 + 1, s2 - s1 - 1);
            if (hive != "hklm" && hive != "hkcu" && hive != "hku" && hive != "hkcr") Malformed(lineNo);
            if (view != "32" && view != "64") Malformed(lineNo);
            const std::string path = Unescape(inner.substr(s2 + 1), lineNo);
            // "[HKLM]" style upper case is refused just above, but the path is folded:
            // "Software\X" and "software\x" are one key.
            current = &keys[hive + "|" + view + "|" + AsciiLower(path)];
            current->path = path;
            continue;
        }
        // The first '=' ends the name, and the type's ':' is searched for only after it.
        const size_t eq = line.find('='), colon = eq == std::string::npos ? eq : line.find(':', eq);
        if (!current || colon == std::string::npos) Malformed(lineNo);
        NamedValue nv;
        nv.name = Unescape(line.substr(0, eq), lineNo);
        const std::string type = line.substr(eq + 1, colon - eq - 1), data = line.substr(colon + 1);
        reg::Value& v = nv.value;
        if (type == "sz" || type == "expand_sz") {
            v.type = type == "sz" ? reg::ValueType::String : reg::ValueType::ExpandString;
            v.text = Unescape(data, lineNo);
            // The bytes copy the text without a terminating NUL.
            v.bytes.assign(v.text.begin(), v.text.end());
        } else if (type == "dword" || type == "qword") {
            const bool dword = type == "dword";
            v.type = dword ? reg::ValueType::DWord : reg::ValueType::QWord;
            v.number = Number(data, lineNo, dword ? 0xFFFFFFFFull : ~0ull);
            // Little-endian: a dword of 258 gives the bytes 02 01 00 00.
            for (int i = 0; i < (dword ? 4 : 8); ++i) v.bytes.push_back(static_cast<uint8_t>(v.number >> (8 * i)));
        } else if (type == "binary" || type == "multi_sz" || type == "other") {
            v.type = type == "binary" ? reg::ValueType::Binary
                     : type == "multi_sz" ? reg::ValueType::MultiString
                                          : reg::ValueType::Other;
            v.bytes = Unhex(data, lineNo);
        } else {
            Malformed(lineNo);
        }
        // Of values whose names differ only in case, the last one wins.
        current->values[AsciiLower(nv.name)] = std::move(nv);
    }
    return keys;
}

// Takes no lock: since each write is a rename, a reader sees the whole old file or the whole new
// one.
Keys Read() { return ReadFile(CurrentPath()); }

// Reading after taking the lock makes sure changes another writer made while this one waited are
// included.
void Update(const std::function<bool(Keys&)>& change) {
    const std::string path = CurrentPath();
    const std::string folder = Folder(path);
    // The store's own folder is made for the agent alone; the ones above must be there.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) posix::ThrowErrno(errno, folder);
    CheckFolder(folder);
    Fd lock = Lock(path);
    Keys keys = ReadFile(path);
    // When change answers false, the file is not touched.
    if (change(keys)) WriteFile(path, keys);
}

// The folder check runs first and raises. A missing store, or a trusted regular file, is left
// alone; anything else becomes "<path>.untrusted-<seconds>".
void SetAsideUntrusted() {
    const std::string path = CurrentPath();
    CheckFolder(Folder(path));
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) && Trusted(st, S_IRWXG | S_IRWXO)) return;
    const std::string aside = path + ".untrusted-" + std::to_string(static_cast<long long>(time(nullptr)));
    if (rename(path.c_str(), aside.c_str()) != 0) posix::ThrowErrno(errno, path);
}

}  // namespace platform::keystore
