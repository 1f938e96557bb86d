#include "platform/FileSystem.h"

#include <algorithm>

#include "platform/SecurePass.h"
#include "platform/win32/WinText.h"
// After windows.h: they need the declarations that header brings.
#include <aclapi.h>
#include <sddl.h>

namespace platform::files {

namespace {

// SYSTEM and the administrators full control; owner the administrators;
// protected, so no access list above can widen it.
const wchar_t* kAdminsOnly = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// The same, and the users read and list (for what session programs show).
const wchar_t* kUsersRead = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// A program folder as Program Files has it: TrustedInstaller full control
// too, the users read and execute.
const wchar_t* kPrograms =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
    L"(A;OICI;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;OICI;0x1200a9;;;BU)";

const wchar_t* ListFor(Others others) {
    switch (others) {
    case Others::Read: return kUsersRead;
    case Others::Programs: return kPrograms;
    case Others::None: break;
    }
    return kAdminsOnly;
}

using Descriptor = win::SecurityDescriptor;

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

bool IsLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes the link itself, never what it points at.
void RemoveLink(const std::wstring& path, DWORD attributes) {
    const BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!ok) ThrowSystemError(GetLastError());
}

// Opens the file or folder itself, never through a link. With the restore
// privilege enabled, backup semantics grant the rights to change its owner
// and list whatever its list says.
HANDLE OpenForSecurity(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// Owner and access list from the descriptor, on the object `base` is open on
// (reopened with the rights it takes, never through its name:
// learn.microsoft.com/windows/win32/api/winbase/nf-winbase-reopenfile); 0 or the
// system error. Without the restore privilege, ownership is taken first (the
// take-ownership privilege allows that much), and the new owner may then
// change the list. The owner is set only where the caller may set it (the
// service may, an administrator's test run may not).
DWORD Apply(HANDLE base, const Descriptor& d, bool alone) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    if (!GetSecurityDescriptorDacl(d.get(), &present, &dacl, &defaulted)) return GetLastError();
    if (!GetSecurityDescriptorOwner(d.get(), &owner, &defaulted)) return GetLastError();
    const DWORD access = WRITE_DAC | WRITE_OWNER | READ_CONTROL;
    win::Handle h(ReOpenFile(base, access, kShareAll, kItself));
    if (!h) {
        const DWORD denied = GetLastError();
        win::Handle take(ReOpenFile(base, WRITE_OWNER, kShareAll, kItself));
        if (!take) return denied;
        if (SetSecurityInfo(take.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr,
                            nullptr) != ERROR_SUCCESS)
            return denied;
    }
    win::Handle again(h ? nullptr : ReOpenFile(base, access, kShareAll, kItself));
    HANDLE target = h ? h.get() : again.get();
    if (!h && !again) return GetLastError();
    if (alone) {
        // SetSecurityInfo would apply the inheritance model to everything below,
        // rewriting the inherited entries of what others keep there; the
        // low-level call sets this object's descriptor only:
        // learn.microsoft.com/windows/win32/secauthz/automatic-propagation-of-inheritable-aces
        if (SetKernelObjectSecurity(target, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                                PROTECTED_DACL_SECURITY_INFORMATION, d.get()))
            return ERROR_SUCCESS;
        return SetKernelObjectSecurity(target, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, d.get())
                   ? ERROR_SUCCESS
                   : GetLastError();
    }
    DWORD rc = SetSecurityInfo(target, SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                   PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS)
        rc = SetSecurityInfo(target, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr);
    return rc;
}

void MakeFolder(const std::string& path) {
    const std::wstring w = win::Wide(path);
    DWORD a = Attributes(w);
    if (IsLink(a)) {
        RemoveLink(w, a);
        a = INVALID_FILE_ATTRIBUTES;
    }
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) ThrowSystemError(ERROR_DIRECTORY);
        return;
    }
    const auto sep = path.find_last_of("\\/");
    if (sep != std::string::npos && sep > 0 && path[sep - 1] != ':') MakeFolder(path.substr(0, sep));
    if (!CreateDirectoryW(w.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        ThrowSystemError(GetLastError());
}

std::string Trimmed(std::string path) {
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
    return path;
}

}  // namespace

namespace {

std::string SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = win::Utf8(text);
    LocalFree(text);
    return out;
}

}  // namespace

AccessList ReadAccessList(const std::string& path) {
    std::wstring wide = win::Wide(Trimmed(path));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                           &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) ThrowSystemError(rc);
    AccessList list;
    list.ownerSid = SidText(owner);
    list.noList = dacl == nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        // Files carry plain entries; the object and callback kinds belong to other objects.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // Both kinds share one layout: header, mask, SID.
        const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        AccessEntry e;
        e.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        e.sid = SidText(const_cast<DWORD*>(&ace->SidStart));
        e.mask = ace->Mask;
        e.inherited = (header->AceFlags & INHERITED_ACE) != 0;
        e.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        list.entries.push_back(e);
    }
    LocalFree(sd);
    return list;
}

bool IsReparsePoint(const std::string& path) { return IsLink(Attributes(win::Wide(Trimmed(path)))); }

// nNumberOfLinks of BY_HANDLE_FILE_INFORMATION
// (learn.microsoft.com/windows/win32/api/fileapi/ns-fileapi-by_handle_file_information).
uint32_t LinkCount(const std::string& path) {
    win::Handle h(OpenForSecurity(win::Wide(Trimmed(path)), FILE_READ_ATTRIBUTES));
    if (!h) ThrowSystemError(GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) ThrowSystemError(GetLastError());
    return info.nNumberOfLinks;
}

namespace {

// Opens a name itself, never what a link there points at.
HANDLE OpenItself(const std::wstring& path, DWORD access, DWORD share) {
    return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, kItself, nullptr);
}

struct Listed {
    std::wstring name;
    DWORD attributes = 0;
    uint64_t id = 0;  // 0: the file system numbers none
};

// What a handle is open on: its attributes (reparse point included, as
// FileAttributeTagInfo tells: learn.microsoft.com/windows/win32/api/winbase/ns-winbase-file_attribute_tag_info)
// and its number on the volume (nFileIndex of BY_HANDLE_FILE_INFORMATION,
// learn.microsoft.com/windows/win32/api/fileapi/ns-fileapi-by_handle_file_information). 0 or the error.
DWORD Identify(HANDLE h, DWORD& attributes, uint64_t& id, DWORD& volume) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandle(h, &info) || !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return GetLastError();
    attributes = tag.FileAttributes | info.dwFileAttributes;
    id = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    volume = info.dwVolumeSerialNumber;
    return 0;
}

class Win32TreeEntry : public TreeEntry {
public:
    explicit Win32TreeEntry(HANDLE h) : h_(h) {}
    // Wine lists its links (the host's symbolic links) as reparse points but
    // opens them followed: such a handle is on the target, which nothing here touches.
    bool handleIsLink = false;
    uint64_t id = 0;
    DWORD volume = 0;
    HANDLE handle() const { return h_.get(); }

    std::string OwnerSid() override {
        if (error) ThrowSystemError(error);
        win::Handle r(ReOpenFile(h_.get(), READ_CONTROL, kShareAll, kItself));
        if (!r) ThrowSystemError(GetLastError());
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        const DWORD rc =
            GetSecurityInfo(r.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
        if (rc != ERROR_SUCCESS) ThrowSystemError(rc);
        std::string sid = SidText(owner);
        LocalFree(sd);
        return sid;
    }
    uint32_t LinkCount() override {
        if (error) ThrowSystemError(error);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h_.get(), &info)) ThrowSystemError(GetLastError());
        return info.nNumberOfLinks;
    }
    uint32_t Secure(Others others, bool alone) override {
        if (error) return error;
        const Descriptor d(ListFor(others));
        return Apply(h_.get(), d, alone);
    }
    uint32_t RemoveLink() override {
        if (!link) return ERROR_NOT_A_REPARSE_POINT;
        if (error) return error;
        // Removing it by name would reach the target too (Wine empties and
        // removes a folder a host link points at): it stays, and is reported.
        if (!handleIsLink) return ERROR_CANT_ACCESS_FILE;
        // The handle is on the link itself: deleting through it never reaches the target
        // (learn.microsoft.com/windows/win32/api/winbase/ns-winbase-file_disposition_info).
        win::Handle r(ReOpenFile(h_.get(), DELETE, kShareAll, kItself));
        if (!r) return GetLastError();
        FILE_DISPOSITION_INFO gone{TRUE};
        return SetFileInformationByHandle(r.get(), FileDispositionInfo, &gone, sizeof gone) ? 0 : GetLastError();
    }

private:
    win::Handle h_;
};

// The folder's entries, read through the handle held on it.
DWORD List(HANDLE folder, std::vector<Listed>& out) {
    std::vector<LONGLONG> buffer(8192);  // 64 KiB, aligned for the records
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(folder, kind, buffer.data(), static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
            const DWORD e = GetLastError();
            return e == ERROR_NO_MORE_FILES ? 0 : e;
        }
        kind = FileIdBothDirectoryInfo;
        const auto* at = reinterpret_cast<const BYTE*>(buffer.data());
        for (;;) {
            const auto* r = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            std::wstring name(r->FileName, r->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                out.push_back({std::move(name), r->FileAttributes, static_cast<uint64_t>(r->FileId.QuadPart)});
            if (!r->NextEntryOffset) break;
            at += r->NextEntryOffset;
        }
    }
}

// False when the visitor stopped the walk.
bool Walk(const std::wstring& path, int depth, const Listed* listed, const TreeVisitor& visit,
          std::vector<SecureFailure>& unlisted) {
    Win32TreeEntry e(OpenItself(path, FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll));
    e.path = win::Utf8(path);
    e.depth = depth;
    const DWORD listedAttributes = listed ? listed->attributes : 0;
    const bool listedLink = (listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    DWORD attributes = 0;
    if (e.handle() == INVALID_HANDLE_VALUE) {
        e.error = GetLastError();
    } else if (const DWORD rc = Identify(e.handle(), attributes, e.id, e.volume)) {
        e.error = rc;
    } else {
        e.handleIsLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // An entry other than the one listed took the name: a link is still
        // only a link, anything else is not what was judged from the listing.
        const bool same = !listed || !listed->id || listed->id == e.id;
        if (!e.handleIsLink && !same) e.error = ErrorEntryChanged;
        e.link = e.handleIsLink || (listedLink && same);
    }
    e.directory = ((e.error ? listedAttributes : attributes | listedAttributes) & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                  (!listed && e.error);
    const Visit v = visit(e);
    if (v == Visit::Stop) return false;
    if (v != Visit::Descend || !e.directory || e.link || e.error) return true;
    // Held with read access and without delete sharing, the folder can't be
    // opened for the deletion a rename needs while the walk is in it
    // (learn.microsoft.com/windows/win32/fileio/creating-and-opening-files); a
    // holder with delete access already keeps it from being held.
    win::Handle hold(OpenItself(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE));
    if (!hold) {
        unlisted.push_back({e.path, GetLastError()});
        return true;
    }
    // The name may have moved on while the entry was visited: only the entry visited is entered.
    DWORD heldAttributes = 0, heldVolume = 0;
    uint64_t heldId = 0;
    if (const DWORD rc = Identify(hold.get(), heldAttributes, heldId, heldVolume)) {
        unlisted.push_back({e.path, rc});
        return true;
    }
    if ((heldAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || heldId != e.id || heldVolume != e.volume) {
        unlisted.push_back({e.path, ErrorEntryChanged});
        return true;
    }
    std::vector<Listed> entries;
    if (const DWORD rc = List(hold.get(), entries)) {
        unlisted.push_back({e.path, rc});
        return true;
    }
    for (const auto& child : entries)
        if (!Walk(path + L"\\" + child.name, depth + 1, &child, visit, unlisted)) return false;
    return true;
}

}  // namespace

std::vector<SecureFailure> WalkTree(const std::string& root, const TreeVisitor& visit) {
    std::vector<SecureFailure> unlisted;
    Walk(win::Wide(Trimmed(root)), 0, nullptr, visit, unlisted);
    return unlisted;
}

void SecureFolder(const std::string& folder, Others others, Scope scope, std::vector<SecureFailure>* failures) {
    const std::string path = Trimmed(folder);
    try {
        MakeFolder(path);
    } catch (const SystemError& e) {
        if (failures) failures->push_back({path, e.code()});
        throw;
    }
    const std::vector<SecureFailure> failed = SecurePass(path, others, scope);
    if (failed.empty()) return;
    const uint32_t first = failed.front().error;
    if (failures) failures->insert(failures->end(), failed.begin(), failed.end());
    ThrowSystemError(first);
}

NewFile::NewFile(const std::string& path, Others others) : path_(path) {
    const Descriptor d(ListFor(others));
    SECURITY_ATTRIBUTES sa{sizeof sa, d.get(), FALSE};
    // CREATE_NEW: a file (or link) someone put under this name is never opened.
    const HANDLE h =
        CreateFileW(win::Wide(path).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowSystemError(GetLastError());
    handle_ = reinterpret_cast<uintptr_t>(h);
}

NewFile::~NewFile() {
    if (finished_) return;
    if (handle_) CloseHandle(reinterpret_cast<HANDLE>(handle_));
    DeleteFileW(win::Wide(path_).c_str());
}

void NewFile::Write(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
        DWORD written = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes + done, chunk, &written, nullptr) || written == 0)
            ThrowSystemError(GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
        done += written;
    }
}

void NewFile::Finish() {
    const HANDLE h = reinterpret_cast<HANDLE>(handle_);
    const DWORD failure = FlushFileBuffers(h) ? 0 : GetLastError();
    handle_ = 0;
    if (!CloseHandle(h) || failure) ThrowSystemError(failure ? failure : GetLastError());
    finished_ = true;
}

void WriteNewFile(const std::string& path, const std::vector<uint8_t>& data) {
    NewFile f(path, Others::None);
    f.Write(data.data(), data.size());
    f.Finish();
}

bool NamesIgnoreCase() { return true; }

void MoveOver(const std::string& from, const std::string& to) {
    // A folder only moves to a free name; a file replaces what has the name.
    const DWORD a = Attributes(win::Wide(from));
    const DWORD flags = (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
                            ? MOVEFILE_WRITE_THROUGH
                            : MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(win::Wide(from).c_str(), win::Wide(to).c_str(), flags))
        ThrowSystemError(GetLastError());
}

namespace {

qz::DateTimeParts LocalParts(const FILETIME& utc) {
    FILETIME local{};
    SYSTEMTIME st{};
    qz::DateTimeParts p;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return p;
    p.year = st.wYear;
    p.month = st.wMonth;
    p.day = st.wDay;
    p.hour = st.wHour;
    p.minute = st.wMinute;
    p.second = st.wSecond;
    p.millisecond = st.wMilliseconds;
    return p;
}

}  // namespace

std::vector<FoundFile> FindFiles(const std::string& mask) {
    std::vector<FoundFile> found;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW(win::Wide(mask).c_str(), &fd);
    if (find == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_NO_MORE_FILES) return found;
        ThrowSystemError(e);
    }
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        FoundFile f;
        f.name = win::Utf8(name);
        f.attributes = fd.dwFileAttributes;
        f.size = (uint64_t{fd.nFileSizeHigh} << 32) | fd.nFileSizeLow;
        f.lastWrite = LocalParts(fd.ftLastWriteTime);
        found.push_back(std::move(f));
    } while (FindNextFileW(find, &fd));
    FindClose(find);
    return found;
}

namespace {
class Win32ReadLock : public ReadLock {
public:
    explicit Win32ReadLock(HANDLE h) : FHandle(h) {}
    ~Win32ReadLock() override { CloseHandle(FHandle); }

private:
    HANDLE FHandle;
};
}  // namespace

std::unique_ptr<ReadLock> LockForReading(const std::string& path) {
    // No FILE_SHARE_WRITE or FILE_SHARE_DELETE: writes, renames and deletes fail while it is held.
    HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) ThrowSystemError(GetLastError());
    return std::make_unique<Win32ReadLock>(h);
}

std::vector<uint8_t> ReadShared(const std::string& path, size_t maxBytes, Beyond beyond) {
    win::Handle h(CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) ThrowSystemError(GetLastError());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) ThrowSystemError(GetLastError());
    if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
        if (beyond == Beyond::Raise) ThrowSystemError(ErrorFileTooLarge);
        size.QuadPart = static_cast<LONGLONG>(maxBytes);
    }
    std::vector<uint8_t> data(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    // A writer may shorten or lengthen the file meanwhile: read what is there, up to the size taken.
    while (done < data.size()) {
        DWORD got = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
        if (!ReadFile(h.get(), data.data() + done, chunk, &got, nullptr)) ThrowSystemError(GetLastError());
        if (got == 0) break;
        done += got;
    }
    data.resize(done);
    return data;
}

}  // namespace platform::files
