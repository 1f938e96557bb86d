#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <ctime>
#include <mutex>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "platform/Errors.h"
#include "platform/FsPath.h"
#include "platform/Security.h"
#include "platform/SecurePass.h"
#include "platform/fake/FakeWorld.h"

// The host's real files, with the access lists recorded instead of applied
// and faults that tests can inject.
namespace platform::files {

namespace stdfs = std::filesystem;
using fake::Locked;

namespace {

std::string Trimmed(std::string path) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

// Lets a test act where someone racing the walk could.
void Looked(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
        Locked w;
        hook = w->onEntryLooked;
    }
    if (hook) hook(path);
}


}  // namespace

namespace {
constexpr uint32_t full = 0x1F01FF, readExecute = 0x1200A9;
}  // namespace

AccessList ReadAccessList(const std::string& path) {
    Looked(Trimmed(path));
    const std::string key = AsciiLower(Trimmed(path));
    {
        Locked w;
        if (w->onlyOwner) {
            std::error_code ec;
            if (!stdfs::exists(FsPath(Trimmed(path)), ec)) ThrowSystemError(2);
            return {*w->onlyOwner, false, {{true, *w->onlyOwner, full, false, false}}};
        }
        // What the agent gave its list reads back with it, owned by the administrators as the
        // list's owner says (learn.microsoft.com/windows/win32/api/aclapi/nf-aclapi-setsecurityinfo).
        std::optional<Others> given;
        if (const auto f = w->securedFolders.find(key); f != w->securedFolders.end()) given = f->second;
        if (const auto f = w->fileLists.find(key); f != w->fileLists.end()) given = f->second;
        if (given && !w->foreignOwned.count(key)) {
            AccessList list{sec::AdministratorsSid,
                            false,
                            {{true, sec::LocalSystemSid, full, false, false},
                             {true, sec::AdministratorsSid, full, false, false}}};
            if (*given == Others::Programs)
                list.entries.push_back({true, sec::TrustedInstallerSid, full, false, false});
            if (*given != Others::None) list.entries.push_back({true, sec::UsersSid, readExecute, false, false});
            return list;
        }
        // Made by someone else under the common data folder: its creator owns it
        // and has full control through the inherited creator-owner entry.
        const auto owner = w->owners.find(key);
        if (owner != w->owners.end())
            return {owner->second,
                    false,
                    {{true, sec::LocalSystemSid, full, true, false},
                     {true, sec::AdministratorsSid, full, true, false},
                     {true, owner->second, full, true, false},
                     {true, sec::UsersSid, readExecute, true, false}}};
        const auto staged = w->accessLists.find(key);
        if (staged != w->accessLists.end()) return staged->second;
    }
    std::error_code ec;
    if (!stdfs::exists(FsPath(Trimmed(path)), ec)) ThrowSystemError(2);
    return {sec::TrustedInstallerSid,
            false,
            {{true, sec::TrustedInstallerSid, full, true, false},
             {true, sec::LocalSystemSid, full, true, false},
             {true, sec::AdministratorsSid, full, true, false},
             {true, sec::UsersSid, readExecute, true, false}}};
}

uint32_t LinkCount(const std::string& path) {
    std::error_code ec;
    const auto n = stdfs::hard_link_count(FsPath(Trimmed(path)), ec);
    if (ec) ThrowSystemError(2);
    return static_cast<uint32_t>(n);
}

bool IsReparsePoint(const std::string& path) {
    std::error_code ec;
    return stdfs::is_symlink(FsPath(Trimmed(path)), ec);
}

namespace {

bool PrivilegeEnabled(const fake::World& w, const std::string& name) {
    for (auto it = w.privilegeChanges.rbegin(); it != w.privilegeChanges.rend(); ++it)
        if (it->first == name) return it->second;
    return false;
}

// Gives one folder or file our owner and list; false while another user holds
// it and taking ownership can't win it back.
bool Take(const std::string& path, bool folder, Others others, bool alone = false) {
    Looked(path);
    Locked w;
    const std::string key = AsciiLower(path);
    const auto f = w->foreignOwned.find(key);
    if (f != w->foreignOwned.end()) {
        for (const char* p : OwnershipPrivileges)
            if (!f->second || !PrivilegeEnabled(*w, p)) return false;
        w->foreignOwned.erase(f);
    }
    (folder ? w->securedFolders : w->fileLists)[key] = others;
    if (folder && !alone) w->spreadBelow.insert(key);
    return true;
}

// What a name stands for now: 0 for nothing or a link, else the object's own
// number (a handle opened earlier would still reach that object).
uint64_t ObjectAt(const std::string& path) {
    std::error_code ec;
    const auto st = stdfs::symlink_status(FsPath(path), ec);
    if (ec || !stdfs::exists(st) || stdfs::is_symlink(st)) return 0;
    struct stat info {};
    if (::stat(FsPath(path).string().c_str(), &info) != 0) return 0;
    return static_cast<uint64_t>(info.st_ino) + 1;  // hosts without numbers answer 1 for all
}

constexpr uint32_t ErrorNotAReparsePoint = 4390;

// The fake's handles are names checked again at each use: an entry that
// another took the name of since it was opened fails instead of being reached.
class FakeTreeEntry : public TreeEntry {
public:
    uint64_t object = 0;
    uint32_t Changed() const {
        if (error) return error;
        std::error_code ec;
        if (link) return stdfs::is_symlink(stdfs::symlink_status(FsPath(path), ec)) ? 0 : ErrorEntryChanged;
        return ObjectAt(path) == object ? 0 : ErrorEntryChanged;
    }
    std::string OwnerSid() override {
        if (const uint32_t e = Changed()) ThrowSystemError(e);
        return ReadAccessList(path).ownerSid;
    }
    uint32_t LinkCount() override {
        if (const uint32_t e = Changed()) ThrowSystemError(e);
        return files::LinkCount(path);
    }
    uint32_t Secure(Others others, bool alone) override {
        if (const uint32_t e = Changed()) return e;
        return Take(path, directory, others, alone) ? 0 : ErrorAccessDenied;
    }
    uint32_t RemoveLink() override {
        if (!link) return ErrorNotAReparsePoint;
        if (const uint32_t e = Changed()) return e;
        std::error_code ec;
        return stdfs::remove(FsPath(path), ec) && !ec ? 0 : ErrorAccessDenied;
    }
};

// A folder held open without delete sharing while the walk is in it.
class Hold {
public:
    explicit Hold(std::string key) : key_(std::move(key)) { ++Locked()->heldFolders[key_]; }
    ~Hold() {
        Locked w;
        if (--w->heldFolders[key_] == 0) w->heldFolders.erase(key_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    std::string key_;
};

struct Listed {
    std::string name;
    bool directory;
    uint64_t object;
};

// As the real walk: a link is opened itself and reported, never followed
// (FILE_FLAG_OPEN_REPARSE_POINT, learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-createfilew),
// and a folder is held while the walk is in it. False when the visitor stopped the walk.
bool Walk(const std::string& path, int depth, const Listed* listed, const TreeVisitor& visit,
          std::vector<SecureFailure>& unlisted) {
    FakeTreeEntry e;
    e.path = path;
    e.depth = depth;
    std::error_code ec;
    const auto st = stdfs::symlink_status(FsPath(path), ec);
    if (ec || !stdfs::exists(st)) {
        e.error = 2;
        e.directory = !listed || listed->directory;
    } else {
        e.link = stdfs::is_symlink(st);
        e.directory = e.link ? stdfs::is_directory(FsPath(path), ec) : stdfs::is_directory(st);
        e.object = ObjectAt(path);
        if (listed && !e.link && e.object != listed->object) e.error = ErrorEntryChanged;
    }
    Looked(path);
    const Visit v = visit(e);
    if (v == Visit::Stop) return false;
    if (v != Visit::Descend || !e.directory || e.link || e.error) return true;
    const std::string key = AsciiLower(path);
    if (Locked()->openWithDelete.count(key)) {
        unlisted.push_back({path, ErrorSharingViolation});
        return true;
    }
    const Hold hold(key);
    if (ObjectAt(path) != e.object) {  // moved while it was visited, before the hold
        unlisted.push_back({path, ErrorEntryChanged});
        return true;
    }
    std::vector<Listed> entries;
    for (stdfs::directory_iterator it(FsPath(path), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code ignored;
        entries.push_back({name, it->is_directory(ignored), ObjectAt(path + "\\" + name)});
    }
    if (ec) {
        unlisted.push_back({path, ErrorAccessDenied});
        return true;
    }
    std::sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    for (const auto& child : entries)
        if (!Walk(path + "\\" + child.name, depth + 1, &child, visit, unlisted)) return false;
    return true;
}

}  // namespace

std::vector<SecureFailure> WalkTree(const std::string& root, const TreeVisitor& visit) {
    std::vector<SecureFailure> unlisted;
    Walk(Trimmed(root), 0, nullptr, visit, unlisted);
    return unlisted;
}

void SecureFolder(const std::string& folder, Others others, Scope scope, std::vector<SecureFailure>* failures) {
    const std::string path = Trimmed(folder);
    const stdfs::path p = FsPath(path);
    std::error_code ec;
    if (IsReparsePoint(path)) stdfs::remove(p, ec);  // the link, never its target
    stdfs::create_directories(p, ec);
    if (ec || !stdfs::is_directory(p, ec)) {
        if (failures) failures->push_back({path, 267});
        ThrowSystemError(267);  // not a folder
    }
    const std::vector<SecureFailure> failed = SecurePass(path, others, scope);
    if (failed.empty()) return;
    const uint32_t first = failed.front().error;
    if (failures) failures->insert(failures->end(), failed.begin(), failed.end());
    ThrowSystemError(first);
}

namespace {

struct OpenFile {
    std::ofstream out;
    size_t written = 0;
};

}  // namespace

NewFile::NewFile(const std::string& path, Others others) : path_(path) {
    const stdfs::path p = FsPath(path);
    std::error_code ec;
    // Nothing under the name, a link included, is ever opened.
    if (stdfs::exists(stdfs::symlink_status(p, ec))) ThrowSystemError(ErrorFileExists);
    auto f = std::make_unique<OpenFile>();
    f->out.open(p, std::ios::binary);
    if (!f->out) ThrowSystemError(3);  // path not found
    handle_ = reinterpret_cast<uintptr_t>(f.release());
    Locked()->fileLists[AsciiLower(path)] = others;
}

NewFile::~NewFile() {
    if (finished_) return;
    delete reinterpret_cast<OpenFile*>(handle_);
    std::error_code ec;
    stdfs::remove(FsPath(path_), ec);
    Locked()->fileLists.erase(AsciiLower(path_));
}

void NewFile::Write(const void* data, size_t size) {
    auto* f = reinterpret_cast<OpenFile*>(handle_);
    size_t n = size;
    if (const std::optional<size_t> room = Locked()->diskFullAfterBytes)
        n = f->written >= *room ? 0 : std::min(size, *room - f->written);
    f->out.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
    f->written += n;
    if (!f->out || n != size) ThrowSystemError(ErrorDiskFull);
}

void NewFile::Finish() {
    std::unique_ptr<OpenFile> f(reinterpret_cast<OpenFile*>(handle_));
    handle_ = 0;
    f->out.flush();
    f->out.close();
    if (!f->out) ThrowSystemError(ErrorDiskFull);
    finished_ = true;
}

void WriteNewFile(const std::string& path, const std::vector<uint8_t>& data) {
    NewFile f(path, Others::None);
    f.Write(data.data(), data.size());
    f.Finish();
}

namespace {

// What the world records under a path follows it when it moves.
template <class Map>
void Rekey(Map& map, const std::string& from, const std::string& to) {
    std::vector<typename Map::value_type> moved;
    for (auto it = map.begin(); it != map.end();) {
        if (it->first == from || it->first.rfind(from + "\\", 0) == 0) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = map.erase(it);
        } else {
            ++it;
        }
    }
    map.erase(to);
    for (auto& m : moved) map[m.first] = m.second;
}

}  // namespace

bool NamesIgnoreCase() { return true; }

void MoveOver(const std::string& from, const std::string& to) {
    {
        Locked w;
        if (w->replaceFailures > 0) {
            --w->replaceFailures;
            ThrowSystemError(ErrorAccessDenied);
        }
    }
    // Moving a folder opens it for deletion, which a holder without delete
    // sharing refuses (CreateFileW, learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-createfilew).
    if (Locked()->heldFolders.count(AsciiLower(Trimmed(from)))) ThrowSystemError(ErrorSharingViolation);
    std::error_code ec;
    const bool folder = stdfs::is_directory(stdfs::symlink_status(FsPath(from), ec));
    if (folder && stdfs::exists(stdfs::symlink_status(FsPath(to), ec))) ThrowSystemError(ErrorAccessDenied);
    stdfs::rename(FsPath(from), FsPath(to), ec);
    if (ec) ThrowSystemError(ErrorAccessDenied);
    Locked w;
    const std::string f = AsciiLower(Trimmed(from)), t = AsciiLower(Trimmed(to));
    Rekey(w->fileLists, f, t);
    Rekey(w->securedFolders, f, t);
    Rekey(w->foreignOwned, f, t);
    Rekey(w->owners, f, t);
}

namespace {

// The system's wildcards: "*" any run, "?" one character, letters in any case.
bool Matches(const char* mask, const char* name) {
    for (; *mask; ++mask, ++name) {
        if (*mask == '*') {
            for (const char* n = name;; ++n) {
                if (Matches(mask + 1, n)) return true;
                if (!*n) return false;
            }
        }
        if (!*name) return false;
        if (*mask != '?' && AsciiLower(std::string(1, *mask)) != AsciiLower(std::string(1, *name))) return false;
    }
    return !*name;
}

}  // namespace

std::vector<FoundFile> FindFiles(const std::string& mask) {
    std::vector<FoundFile> found;
    const auto sep = mask.find_last_of("\\/");
    const std::string folder = sep == std::string::npos ? "." : mask.substr(0, sep);
    const std::string pattern = sep == std::string::npos ? mask : mask.substr(sep + 1);
    std::error_code ec;
    stdfs::directory_iterator it(FsPath(folder), ec);
    if (ec) return found;
    std::vector<stdfs::directory_entry> entries(it, stdfs::directory_iterator());
    // A stable listing order, as the system's is.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (!Matches(pattern.c_str(), name.c_str())) continue;
        FoundFile f;
        f.name = name;
        const bool dir = e.is_directory(ec);
        f.attributes = dir ? AttrDirectory : AttrArchive;
        const auto perms = e.status(ec).permissions();
        if (!dir && (perms & stdfs::perms::owner_write) == stdfs::perms::none) f.attributes |= AttrReadOnly;
        f.size = dir ? 0 : e.file_size(ec);
        const auto t = e.last_write_time(ec);
        const std::time_t tt = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                t - stdfs::file_time_type::clock::now() + std::chrono::system_clock::now()));
        // The fake machine keeps its clock in UTC.
        std::tm tm{};
        {
            std::lock_guard<std::mutex> hold(fake::TimeConversionLock());
            tm = *std::gmtime(&tt);
        }
        f.lastWrite = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
        found.push_back(std::move(f));
    }
    return found;
}

namespace {
class FakeReadLock : public ReadLock {
public:
    explicit FakeReadLock(std::string key) : FKey(std::move(key)) {}
    ~FakeReadLock() override {
        fake::Locked w;
        if (--w->readLocks[FKey] == 0) w->readLocks.erase(FKey);
    }

private:
    std::string FKey;
};
}  // namespace

// "If the specified file has been opened for write access by another process
// and dwShareMode does not include FILE_SHARE_WRITE, the call fails with a
// sharing violation" (CreateFileW, Microsoft Learn).
std::unique_ptr<ReadLock> LockForReading(const std::string& path) {
    std::error_code ec;
    if (!stdfs::is_regular_file(FsPath(path), ec)) ThrowSystemError(2);
    const std::string key = AsciiLower(path);
    fake::Locked w;
    if (w->openForWriting.count(key)) ThrowSystemError(ErrorSharingViolation);
    ++w->readLocks[key];
    return std::make_unique<FakeReadLock>(key);
}

std::vector<uint8_t> ReadShared(const std::string& path, size_t maxBytes, Beyond beyond) {
    std::error_code ec;
    const stdfs::path p = FsPath(path);
    if (!stdfs::is_regular_file(p, ec)) ThrowSystemError(2);  // file not found
    if (beyond == Beyond::Raise && stdfs::file_size(p, ec) > maxBytes) ThrowSystemError(ErrorFileTooLarge);
    std::ifstream in(p, std::ios::binary);
    if (!in) ThrowSystemError(ErrorAccessDenied);
    const uintmax_t size = stdfs::file_size(p, ec);
    std::vector<uint8_t> data(ec ? 0 : static_cast<size_t>(std::min<uintmax_t>(size, maxBytes)));
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
}

}  // namespace platform::files
