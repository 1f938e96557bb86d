// Files and folders with owners and modes. What Windows keeps in an access
// list is read from the owner, the group and the mode (and a POSIX ACL, which
// securing removes); securing gives the agent's user and group ownership and
// the modes the folder's `Others` asks for. Trees are walked by descriptors,
// never by names again, and no link is followed.
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/AsciiCase.h"
#include "platform/Errors.h"
#include "platform/FsPath.h"
#include "platform/Security.h"
#include "platform/linux/Posix.h"

namespace platform::files {

namespace {

using posix::Fd;

constexpr uint32_t ErrorDirectory = 267;  // the name is not a folder
constexpr uint32_t ReadRights = 0x120089, WriteRights = 0x120116, ExecuteRights = 0x1200A0;

std::string Host(const std::string& path) { return FsPath(path).string(); }

std::string UserSid(uid_t uid) { return uid == 0 ? sec::AdministratorsSid : "S-1-22-1-" + std::to_string(uid); }
std::string GroupSid(gid_t gid) { return gid == 0 ? sec::AdministratorsSid : "S-1-22-2-" + std::to_string(gid); }

uint32_t Rights(mode_t bits, bool directory, bool sticky) {
    uint32_t mask = 0;
    if (bits & 4) mask |= ReadRights;
    if (bits & 2) {
        mask |= WriteRights;
        // In a folder, writing is making and removing names; the sticky bit keeps others' names.
        if (directory && !sticky) mask |= RightDeleteChild;
    }
    if (bits & 1) mask |= ExecuteRights;
    return mask;
}

bool HasAcl(int fd) {
    return fgetxattr(fd, "system.posix_acl_access", nullptr, 0) > 0 ||
           fgetxattr(fd, "system.posix_acl_default", nullptr, 0) > 0;
}

AccessList ListOf(const struct stat& st, bool acl) {
    AccessList list;
    list.ownerSid = UserSid(st.st_uid);
    const bool dir = S_ISDIR(st.st_mode), sticky = (st.st_mode & S_ISVTX) != 0;
    list.entries.push_back({true, list.ownerSid, Rights((st.st_mode >> 6) & 7, dir, false) | RightWriteDac, false, false});
    list.entries.push_back({true, GroupSid(st.st_gid), Rights((st.st_mode >> 3) & 7, dir, sticky), false, false});
    list.entries.push_back({true, sec::EveryoneSid, Rights(st.st_mode & 7, dir, sticky), false, false});
    // Whatever an extended ACL grants, it grants beyond the mode: judged as if anyone may change it.
    if (acl) list.entries.push_back({true, sec::EveryoneSid, ChangingRights, false, false});
    return list;
}

mode_t ModeFor(Others others, bool directory, mode_t old) {
    const bool runnable = (old & 0111) != 0;
    if (others == Others::None) return directory ? 0700 : (runnable ? 0700 : 0600);
    return directory ? 0755 : (runnable ? 0755 : 0644);
}

// Owner, modes and no ACL, through the descriptor.
uint32_t SecureFd(int fd, Others others) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return posix::SeamCode(errno);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return ErrorAccessDenied;  // nothing of ours is a device or pipe
    if (fchown(fd, geteuid(), getegid()) != 0) return posix::SeamCode(errno);
    if (fchmod(fd, ModeFor(others, S_ISDIR(st.st_mode), st.st_mode)) != 0) return posix::SeamCode(errno);
    for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"})
        // A file can't carry a default ACL: asking to remove one is refused.
        if (fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP &&
            !(errno == EACCES && !S_ISDIR(st.st_mode)))
            return posix::SeamCode(errno);
    return 0;
}

void SyncFolderOf(const std::string& host) {
    const size_t slash = host.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
    Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) fsync(fd.get());
}

class LinuxEntry final : public TreeEntry {
public:
    int parent = -1;  // the folder's descriptor, held by the walk
    std::string name;
    Fd fd;
    ino_t ino = 0;

    std::string OwnerSid() override {
        if (error) ThrowSystemError(error);
        struct stat st{};
        if (fstat(fd.get(), &st) != 0) posix::ThrowErrno(errno, path);
        return UserSid(st.st_uid);
    }
    uint32_t LinkCount() override {
        if (error) ThrowSystemError(error);
        struct stat st{};
        if (fstat(fd.get(), &st) != 0) posix::ThrowErrno(errno, path);
        return static_cast<uint32_t>(st.st_nlink);
    }
    uint32_t Secure(Others others, bool) override {
        if (error) return error;
        if (link) return ErrorAccessDenied;
        return SecureFd(fd.get(), others);
    }
    uint32_t RemoveLink() override {
        if (error) return error;
        if (!link) return 87;
        // Still the link the walk met under that name.
        struct stat st{};
        if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return posix::SeamCode(errno);
        if (!S_ISLNK(st.st_mode) || st.st_ino != ino) return ErrorEntryChanged;
        return unlinkat(parent, name.c_str(), 0) == 0 ? 0 : posix::SeamCode(errno);
    }
};

// Opens `name` in the folder as what it is: a link by O_PATH (never
// followed), anything else for reading without blocking.
void OpenEntry(LinuxEntry& e, int parent, const std::string& name) {
    e.parent = parent;
    e.name = name;
    struct stat st{};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        e.error = posix::SeamCode(errno);
        return;
    }
    e.link = S_ISLNK(st.st_mode);
    e.directory = S_ISDIR(st.st_mode);
    e.ino = st.st_ino;
    const int flags = e.link || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
                          ? O_PATH | O_NOFOLLOW | O_CLOEXEC
                          : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    e.fd = Fd(openat(parent, name.c_str(), flags));
    if (!e.fd) {
        e.error = errno == ELOOP ? ErrorEntryChanged : posix::SeamCode(errno);
        return;
    }
    struct stat opened{};
    if (fstat(e.fd.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev)
        e.error = ErrorEntryChanged;
}

bool Walk(LinuxEntry& e, const TreeVisitor& visit, std::vector<SecureFailure>& unlisted) {
    const Visit v = visit(e);
    if (v == Visit::Stop) return false;
    if (v != Visit::Descend || e.error || e.link || !e.directory) return true;
    // A descriptor of its own for the listing (closedir closes it); entries open relative to e.fd.
    const int raw = openat(e.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = raw >= 0 ? fdopendir(raw) : nullptr;
    if (!dir) {
        unlisted.push_back({e.path, posix::SeamCode(errno)});
        if (raw >= 0) close(raw);
        return true;
    }
    std::vector<std::string> names;
    while (const dirent* d = readdir(dir)) {
        const std::string n = d->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (const auto& n : names) {
        LinuxEntry child;
        child.path = e.path + "\\" + n;
        child.depth = e.depth + 1;
        OpenEntry(child, e.fd.get(), n);
        if (!Walk(child, visit, unlisted)) {
            closedir(dir);
            return false;
        }
    }
    closedir(dir);
    return true;
}

std::string ParentOf(const std::string& host) {
    const size_t slash = host.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
}

std::string NameOf(const std::string& host) {
    const size_t slash = host.find_last_of('/');
    return slash == std::string::npos ? host : host.substr(slash + 1);
}

std::string Trimmed(std::string host) {
    while (host.size() > 1 && host.back() == '/') host.pop_back();
    return host;
}

bool Matches(const char* pattern, const char* name) {
    // The system's wildcards: '*' any run, '?' one character, letters without case.
    for (; *pattern; ++pattern, ++name) {
        if (*pattern == '*') {
            while (pattern[1] == '*') ++pattern;
            if (!pattern[1]) return true;
            for (; *name; ++name)
                if (Matches(pattern + 1, name)) return true;
            return Matches(pattern + 1, name);
        }
        if (!*name) return false;
        if (*pattern == '?') continue;
        const char a = AsciiLower(std::string(1, *pattern))[0], b = AsciiLower(std::string(1, *name))[0];
        if (a != b) return false;
    }
    return !*name;
}

class HeldFile final : public ReadLock {
public:
    explicit HeldFile(Fd fd) : fd_(std::move(fd)) {}

private:
    Fd fd_;
};

}  // namespace

std::vector<SecureFailure> WalkTree(const std::string& root, const TreeVisitor& visit) {
    const std::string host = Trimmed(Host(root));
    std::vector<SecureFailure> unlisted;
    Fd parent(open(ParentOf(host).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    LinuxEntry top;
    top.path = root;
    while (!top.path.empty() && (top.path.back() == '\\' || top.path.back() == '/')) top.path.pop_back();
    if (!parent) {
        top.error = posix::SeamCode(errno);
    } else {
        OpenEntry(top, parent.get(), NameOf(host));
    }
    Walk(top, visit, unlisted);
    return unlisted;
}

void SecureFolder(const std::string& path, Others others, Scope scope, std::vector<SecureFailure>* failures) {
    const std::string host = Trimmed(Host(path));
    struct stat st{};
    if (lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link in the folder's place goes (the link, not what it names).
        if (unlink(host.c_str()) != 0) posix::ThrowErrno(errno, path);
    }
    if (lstat(host.c_str(), &st) != 0) {
        if (errno != ENOENT) posix::ThrowErrno(errno, path);
        std::error_code ec;
        std::filesystem::create_directories(ParentOf(host), ec);
        if (mkdir(host.c_str(), 0700) != 0 && errno != EEXIST) posix::ThrowErrno(errno, path);
    } else if (!S_ISDIR(st.st_mode)) {
        ThrowSystemError(ErrorDirectory);
    }
    std::vector<SecureFailure> failed;
    auto unlisted = WalkTree(path, [&](TreeEntry& e) {
        if (e.link) {
            if (const uint32_t err = e.RemoveLink()) failed.push_back({e.path, err});
            return Visit::Pass;
        }
        // What is shared with other programs' folders keeps its own modes.
        if (scope == Scope::FolderAndFiles && e.depth == 1 && e.directory) return Visit::Pass;
        if (const uint32_t err = e.Secure(others)) {
            failed.push_back({e.path, err});
            return Visit::Pass;
        }
        return e.directory && (scope == Scope::Tree || e.depth == 0) ? Visit::Descend : Visit::Pass;
    });
    failed.insert(failed.end(), unlisted.begin(), unlisted.end());
    if (failed.empty()) return;
    if (failures) *failures = failed;
    throw SystemError(failed.front().error, failed.front().path + ": " + SystemErrorText(failed.front().error));
}

AccessList ReadAccessList(const std::string& path) {
    Fd fd(open(Host(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        // A path through a missing folder is the path not found, as Windows says it.
        const int err = errno;
        ThrowSystemError(err == ENOENT && access(ParentOf(Trimmed(Host(path))).c_str(), F_OK) != 0 ? 3
                                                                                             : posix::SeamCode(err));
    }
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) posix::ThrowErrno(errno, path);
    return ListOf(st, HasAcl(fd.get()));
}

uint32_t LinkCount(const std::string& path) {
    struct stat st{};
    if (lstat(Host(path).c_str(), &st) != 0) posix::ThrowErrno(errno, path);
    return static_cast<uint32_t>(st.st_nlink);
}

bool IsReparsePoint(const std::string& path) {
    const std::string host = Trimmed(Host(path));
    struct stat st{}, above{};
    if (lstat(host.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return true;
    // A mount point: another file system begins here.
    return S_ISDIR(st.st_mode) && host != "/" && lstat(ParentOf(host).c_str(), &above) == 0 && above.st_dev != st.st_dev;
}

NewFile::NewFile(const std::string& path, Others others) : path_(path) {
    const std::string host = Host(path);
    const mode_t mode = others == Others::None ? 0600 : 0644;
    const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) posix::ThrowErrno(errno, path);
    handle_ = static_cast<uintptr_t>(fd);
    // The mode exactly, whatever the umask took away or the folder's ACL added.
    if (const uint32_t err = SecureFd(fd, others)) {
        close(fd);
        unlink(host.c_str());
        handle_ = 0;
        throw SystemError(err, path + ": " + SystemErrorText(err));
    }
}

NewFile::~NewFile() {
    if (finished_) return;
    if (handle_) close(static_cast<int>(handle_));
    unlink(Host(path_).c_str());
}

void NewFile::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(static_cast<int>(handle_), p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) posix::ThrowErrno(errno, path_);
        done += static_cast<size_t>(n);
    }
}

void NewFile::Finish() {
    const int fd = static_cast<int>(handle_);
    if (fsync(fd) != 0) posix::ThrowErrno(errno, path_);
    if (close(fd) != 0) {
        handle_ = 0;
        posix::ThrowErrno(errno, path_);
    }
    finished_ = true;
    SyncFolderOf(Host(path_));
}

void WriteNewFile(const std::string& path, const std::vector<uint8_t>& data) {
    NewFile f(path, Others::None);
    f.Write(data.data(), data.size());
    f.Finish();
}

bool NamesIgnoreCase() { return false; }

void MoveOver(const std::string& from, const std::string& to) {
    const std::string a = Trimmed(Host(from)), b = Trimmed(Host(to));
    struct stat st{};
    if (lstat(a.c_str(), &st) != 0) posix::ThrowErrno(errno, from);
    // A folder moves only where nothing has the name; a file replaces what is there.
    const unsigned flags = S_ISDIR(st.st_mode) ? RENAME_NOREPLACE : 0;
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), flags) != 0) posix::ThrowErrno(errno, to);
    SyncFolderOf(b);
    if (ParentOf(a) != ParentOf(b)) SyncFolderOf(a);
}

std::vector<FoundFile> FindFiles(const std::string& mask) {
    const std::string host = Host(mask);
    const std::string folder = ParentOf(host), pattern = NameOf(host);
    std::vector<FoundFile> out;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return out;
    while (const dirent* d = readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == ".." || !Matches(pattern.c_str(), name.c_str())) continue;
        struct stat st{};
        if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        FoundFile f;
        f.name = name;
        f.attributes = S_ISDIR(st.st_mode) ? AttrDirectory : S_ISLNK(st.st_mode) ? 0x400u : AttrArchive;
        if (!(st.st_mode & S_IWUSR)) f.attributes |= AttrReadOnly;
        f.size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
        tm local{};
        localtime_r(&st.st_mtim.tv_sec, &local);
        f.lastWrite = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                       local.tm_sec, static_cast<int>(st.st_mtim.tv_nsec / 1000000)};
        out.push_back(std::move(f));
    }
    closedir(dir);
    return out;
}

std::vector<uint8_t> ReadShared(const std::string& path, size_t maxBytes, Beyond beyond) {
    Fd fd(open(Host(path).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) posix::ThrowErrno(errno, path);
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) posix::ThrowErrno(errno, path);
    if (!S_ISREG(st.st_mode)) ThrowSystemError(ErrorAccessDenied);
    size_t want = static_cast<size_t>(st.st_size);
    if (want > maxBytes) {
        if (beyond == Beyond::Raise) ThrowSystemError(ErrorFileTooLarge);
        want = maxBytes;
    }
    std::vector<uint8_t> data(want);
    size_t done = 0;
    while (done < want) {
        const ssize_t n = read(fd.get(), data.data() + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) posix::ThrowErrno(errno, path);
        if (n == 0) break;  // shortened meanwhile
        done += static_cast<size_t>(n);
    }
    data.resize(done);
    return data;
}

// Linux has no sharing modes: nobody can be kept from writing a file another
// holds. The lock holds the file open, so a rename or removal meanwhile
// leaves what it holds unchanged; writers are kept out by the folder's modes.
std::unique_ptr<ReadLock> LockForReading(const std::string& path) {
    Fd fd(open(Host(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) posix::ThrowErrno(errno, path);
    return std::make_unique<HeldFile>(std::move(fd));
}

}  // namespace platform::files
