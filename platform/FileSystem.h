#pragma once
// The agent's own folders and files: protected access lists, and writes that
// either land whole on the disk or leave the old file in place. Every call
// raises SystemError on failure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"

namespace platform::files {

// Who may use a folder besides SYSTEM and the administrators, who always have
// full control. What the folder holds inherits the same. Programs is the list
// of the system's own program folders, wherever a program folder is put: the
// users read and run, the system's installer service (TrustedInstaller) has
// full control too.
enum class Others { None, Read, Programs };

// How far SecureFolder reaches: the folder and the files directly in it (a
// folder shared with other programs' folders, whose lists are left as they
// are: the folder's own list is set without spreading into them), or
// everything below it.
enum class Scope { FolderAndFiles, Tree };

// A part of a folder that could not be given its list or removed.
struct SecureFailure {
    std::string path;
    uint32_t error = 0;
};

// Makes the folder when it is missing (its parents too) and gives it a
// protected access list that nothing above can widen, owned by the
// administrators; what it holds (within the scope) gets the same owner and
// list, whoever owned it. The caller enables the privileges to take
// ownership and restore first (OwnershipPrivileges), so a list that denies
// SYSTEM and the administrators is overcome. A reparse point (a junction or
// link someone planted) is never followed: one in the folder's place, or
// inside it, is removed (the link, not its target) and a real folder made
// instead; the pass goes through WalkTree, so one swapped in meanwhile is
// never followed either (where a link can't be removed by its own handle, it
// stays and is a failure). A part that fails doesn't end the pass; when any did, failures
// (if given) lists each and SystemError is raised at the end with the first
// one's code.
void SecureFolder(const std::string& path, Others others, Scope scope = Scope::Tree,
                  std::vector<SecureFailure>* failures = nullptr);
constexpr const char* OwnershipPrivileges[] = {"SeTakeOwnershipPrivilege", "SeRestorePrivilege"};

// One entry of an access list, as the system keeps it.
struct AccessEntry {
    bool allow = true;         // false: a deny entry
    std::string sid;           // whom it names, "S-1-5-32-545"
    uint32_t mask = 0;         // the rights it grants or denies
    bool inherited = false;    // it came from a folder above
    bool inheritOnly = false;  // it applies only to what is made inside
};
// A file's or folder's owner and access list.
struct AccessList {
    std::string ownerSid;
    bool noList = false;  // no access list at all: anyone may do anything
    std::vector<AccessEntry> entries;  // in the order the system checks them
};
// Rights of an access mask that change a file or folder: its data (or what a
// folder holds), its existence, its list or its owner.
constexpr uint32_t RightWriteData = 0x2, RightAppendData = 0x4, RightDeleteChild = 0x40, RightDelete = 0x10000,
                   RightWriteDac = 0x40000, RightWriteOwner = 0x80000, RightGenericAll = 0x10000000,
                   RightGenericWrite = 0x40000000;
constexpr uint32_t ChangingRights = RightWriteData | RightAppendData | RightDeleteChild | RightDelete | RightWriteDac |
                                    RightWriteOwner | RightGenericAll | RightGenericWrite;
AccessList ReadAccessList(const std::string& path);

// How many names (hard links) the file has; a folder answers its own count.
// A system that doesn't count them answers 0 or 1.
uint32_t LinkCount(const std::string& path);

// Whether the path is a reparse point (junction, symbolic link, mount point).
bool IsReparsePoint(const std::string& path);

// An entry of a tree met by WalkTree. It is opened itself (never through a
// link) before the visitor has it, and what the visitor reads or sets goes
// through that handle, never through the name again.
class TreeEntry {
public:
    virtual ~TreeEntry() = default;
    std::string path;        // as reached from the root, for reports
    int depth = 0;           // 0: the root
    bool directory = false;
    bool link = false;       // a reparse point (junction, symbolic link, mount point): never followed
    // Non-zero: it couldn't be opened as listed (gone meanwhile, denied, a
    // sharing violation, or another entry took its name since the listing);
    // the calls below then raise or answer this.
    uint32_t error = 0;
    virtual std::string OwnerSid() = 0;          // raises SystemError
    virtual uint32_t LinkCount() = 0;            // raises SystemError; see LinkCount
    // SecureFolder's owner and list; 0 or the error. `alone`: set on this
    // entry only, never spread as inherited entries into what lies below.
    virtual uint32_t Secure(Others others, bool alone = false) = 0;
    virtual uint32_t RemoveLink() = 0;           // a link only, never its target; 0 or the error
};
// What the walk does after an entry: into the folder, past it, or no further.
enum class Visit { Descend, Pass, Stop };
using TreeVisitor = std::function<Visit(TreeEntry&)>;
// The entry a walk found under a name was not the one listed there.
constexpr uint32_t ErrorEntryChanged = 1006;
// Visits `root`, then (depth first, in the order listed) what each folder
// answered Descend holds; the visitor bounds the depth. A folder is held open
// without delete sharing from before it is listed until its last entry is
// visited, so neither it nor a folder above it in the walk can be renamed or
// replaced meanwhile: whoever tries gets a sharing violation. Each entry is
// checked by its handle to be the one listed and no link before anything
// follows it. Answers the folders that could not be held or listed (someone
// holding one with delete access is a sharing violation), which are then not
// entered.
std::vector<SecureFailure> WalkTree(const std::string& root, const TreeVisitor& visit);
constexpr uint32_t ErrorSharingViolation = 32;

// A file written exclusively: created new (ERROR_FILE_EXISTS when anything,
// a link included, has the name), with the protected access list of
// SecureFolder(.., others), and flushed through to the disk by Finish,
// which closes it. One that goes unfinished is closed and removed.
class NewFile {
public:
    NewFile(const std::string& path, Others others);
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    void Write(const void* data, size_t size);
    void Finish();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    uintptr_t handle_ = 0;  // the backend's own
    bool finished_ = false;
};

// A NewFile with the list of SecureFolder(.., None), written whole.
void WriteNewFile(const std::string& path, const std::vector<uint8_t>& data);

// Whether the system's file names ignore letter case (Windows) or keep it,
// so that two names differing only in case are two files (Linux).
bool NamesIgnoreCase();

// Moves `from` over `to` in one step, through to the disk. Moves a folder
// too, when nothing has the name `to`.
void MoveOver(const std::string& from, const std::string& to);

// MS-DOS attribute bits of a found file.
constexpr uint32_t AttrReadOnly = 0x01, AttrHidden = 0x02, AttrSystem = 0x04, AttrDirectory = 0x10,
                   AttrArchive = 0x20;

struct FoundFile {
    std::string name;           // the name alone
    uint32_t attributes = 0;    // the system's attribute bits
    uint64_t size = 0;
    qz::DateTimeParts lastWrite;  // local time
    bool directory() const { return (attributes & AttrDirectory) != 0; }
};
// The entries a mask such as "C:\\Logs\\*.log" matches (the system's own
// wildcards, any letter case), in the order the file system lists them,
// without "." and "..". A folder that doesn't exist answers no entries.
std::vector<FoundFile> FindFiles(const std::string& mask);

// The whole file, opened with all sharing allowed so the programs writing it
// (and renaming it) go on undisturbed. A file larger than maxBytes raises
// ERROR_FILE_TOO_LARGE (223) without being read, or, with Beyond::Cut, gives
// its first maxBytes.
constexpr uint32_t ErrorFileTooLarge = 223;
enum class Beyond { Raise, Cut };
std::vector<uint8_t> ReadShared(const std::string& path, size_t maxBytes, Beyond beyond = Beyond::Raise);

// A file held open for reading with read sharing only: while it is held,
// nobody can write, rename or delete the file, and whoever holds it open for
// writing already keeps it from being had (SystemError, a sharing violation).
// Others may still read it, and start it as a program.
class ReadLock {
public:
    virtual ~ReadLock() = default;
};
std::unique_ptr<ReadLock> LockForReading(const std::string& path);

}  // namespace platform::files
