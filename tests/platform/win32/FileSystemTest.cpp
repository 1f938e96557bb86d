// Access lists and durable writes on the real system (Wine keeps security
// descriptors of files and keys, so they can be read back).
#include "platform/FileSystem.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <fstream>

#include "common/HttpClient.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SystemInfo.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/HostileServer.h"

using namespace platform;

namespace {

struct AclView {
    bool isProtected = false;
    std::vector<std::string> sids;  // of the allow entries, in order
};

AclView View(PSECURITY_DESCRIPTOR sd) {
    AclView view;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!sd || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) return view;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    view.isProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        LPSTR text = nullptr;
        if (ConvertSidToStringSidA(&ace->SidStart, &text)) {
            view.sids.push_back(text);
            LocalFree(text);
        }
    }
    return view;
}

AclView FileAcl(const std::string& path) {
    std::vector<BYTE> buf(4096);
    DWORD need = 0;
    if (!GetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION, buf.data(), static_cast<DWORD>(buf.size()), &need))
        return {};
    return View(buf.data());
}

AclView KeyAcl(const std::string& path) {
    HKEY h = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, READ_CONTROL | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS)
        return {};
    std::vector<BYTE> buf(4096);
    DWORD size = static_cast<DWORD>(buf.size());
    const LONG rc = RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, buf.data(), &size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS ? View(buf.data()) : AclView{};
}

std::string TempFolder(const std::string& name) {
    return sys::CommonAppDataDir() + "\\" + qztest::Unique(name);
}

const std::vector<std::string> kAdmins = {"S-1-5-18", "S-1-5-32-544"};

// Where Wine keeps a path on the host: the folder's host name and the last
// name (a link's own host name would be its target's). Empty elsewhere.
std::string HostName(const std::string& path) {
    using UnixName = char*(CDECL*)(const WCHAR*);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    const auto slash = path.find_last_of('\\');
    const std::wstring parent(path.begin(), path.begin() + slash);
    char* host = unixName ? unixName(parent.c_str()) : nullptr;
    if (!host) return {};
    const std::string name = std::string(host) + "/" + path.substr(slash + 1);
    HeapFree(GetProcessHeap(), 0, host);
    return name;
}

// Runs a program of the host under Wine, which doesn't wait for it to end:
// the caller looks for what it does, a while.
bool RunOnHost(const std::string& program, const std::string& arguments) {
    std::string line = program + " " + arguments;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(("Z:" + program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// A junction at `link` to the folder `target`. Wine makes no reparse points of
// its own (FSCTL_SET_REPARSE_POINT answers "not supported"); there the host's
// symbolic link stands in, which Wine lists as a reparse point. False when
// neither can be made.
bool MakeJunction(const std::string& link, const std::string& target) {
    if (CreateDirectoryA(link.c_str(), nullptr)) {
        HANDLE h = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // The mount point layout of REPARSE_DATA_BUFFER, which only the driver kit's headers declare.
        struct MountPoint {
            DWORD tag;
            WORD length, reserved, substituteOffset, substituteLength, printOffset, printLength;
            WCHAR paths[512];
        } data{};
        const std::wstring print(target.begin(), target.end()), substitute = L"\\??\\" + print;
        data.tag = IO_REPARSE_TAG_MOUNT_POINT;
        data.substituteLength = static_cast<WORD>(substitute.size() * 2);
        data.printOffset = static_cast<WORD>(data.substituteLength + 2);
        data.printLength = static_cast<WORD>(print.size() * 2);
        memcpy(data.paths, substitute.c_str(), data.substituteLength + 2);
        memcpy(reinterpret_cast<BYTE*>(data.paths) + data.printOffset, print.c_str(), data.printLength + 2);
        data.length = static_cast<WORD>(8 + data.printOffset + data.printLength + 2);
        DWORD got = 0;
        const BOOL made = h != INVALID_HANDLE_VALUE &&
                          DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &data, data.length + 8, nullptr, 0, &got, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        if (made) return true;
        RemoveDirectoryA(link.c_str());
    }
    const std::string hostLink = HostName(link), hostTarget = HostName(target);
    if (hostLink.empty() || !RunOnHost("\\bin\\ln", "-s \"" + hostTarget + "\" \"" + hostLink + "\"")) return false;
    for (int tries = 0; tries < 500; ++tries, Sleep(10)) {
        const DWORD a = GetFileAttributesA(link.c_str());
        if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    }
    return false;
}

// Removes a junction, or on Wine the host's link (Wine's own removal would take the target with it).
void RemoveLinkForTest(const std::string& link) {
    const std::string host = HostName(link);
    if (host.empty() || !RunOnHost("\\bin\\rm", "\"" + host + "\"")) {
        RemoveDirectoryA(link.c_str());
        return;
    }
    for (int tries = 0; tries < 500 && GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES; ++tries) Sleep(10);
}

}  // namespace

TEST(RealFileSystem, SecuredFoldersAndTheirFilesAreForSystemAndAdministrators) {
    const std::string folder = TempFolder("QZSecured");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    std::ofstream(folder + "\\guard.ini") << "secret";
    files::SecureFolder(folder, files::Others::None);
    const std::string shown = folder + "\\Banners";
    files::SecureFolder(shown, files::Others::Read);  // made when missing
    const std::string programs = folder + "\\Programs";
    files::SecureFolder(programs, files::Others::Programs);
    // New files are written whole, exclusively and with the tight list.
    const std::string file = folder + "\\sts1.tmp";
    files::WriteNewFile(file, {'a', 'b', 'c'});

    // Wine keeps no access lists on files (it answers a made-up default), so
    // there only the calls are checked; Windows shows the lists themselves.
    const AclView f = FileAcl(folder);
    if (f.isProtected) {
        EXPECT_EQ(f.sids, kAdmins);
        EXPECT_EQ(FileAcl(folder + "\\guard.ini").sids, kAdmins);  // what was there before
        EXPECT_EQ(FileAcl(shown).sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-5-32-545"}));
        // As Program Files: TrustedInstaller too, the users read and execute.
        EXPECT_EQ(FileAcl(programs).sids,
                  (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544",
                                            "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                                            "S-1-5-32-545"}));
        EXPECT_EQ(FileAcl(file).sids, kAdmins);
    } else {
        std::printf("note: this system keeps no access lists on files\n");
    }
    try {
        files::WriteNewFile(file, {'x'});
        ADD_FAILURE() << "an existing file was opened";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code(), ErrorFileExists);
    }
    files::MoveOver(file, folder + "\\guard.ini");
    std::ifstream in(folder + "\\guard.ini");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "abc");
    in.close();
    EXPECT_FALSE(files::IsReparsePoint(folder));
    DeleteFileA((folder + "\\guard.ini").c_str());
    RemoveDirectoryA(shown.c_str());
    RemoveDirectoryA(programs.c_str());
    RemoveDirectoryA(folder.c_str());
}

// The list as the system keeps it: entries in order, with their kind, mask
// and inheritance, and the owner.
TEST(RealFileSystem, AnAccessListReadsBackEntryByEntry) {
    const std::string folder = TempFolder("QZReadList");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Denied deletion first, then Users may write; inherited by what is made inside only for the creator owner.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
        "O:BAD:P(D;;SD;;;BU)(A;;FA;;;SY)(A;;0x100116;;;BU)(A;OICIIO;GA;;;CO)", SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    PSID owner = nullptr;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    const DWORD rc = SetNamedSecurityInfoA(const_cast<char*>(folder.c_str()), SE_FILE_OBJECT,
                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                               PROTECTED_DACL_SECURITY_INFORMATION,
                                           owner, nullptr, dacl, nullptr);
    LocalFree(sd);
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    const files::AccessList list = files::ReadAccessList(folder);
    if (FileAcl(folder).isProtected) {
        EXPECT_EQ(list.ownerSid, "S-1-5-32-544");
        EXPECT_FALSE(list.noList);
        ASSERT_EQ(list.entries.size(), 4u);
        EXPECT_FALSE(list.entries[0].allow);
        EXPECT_EQ(list.entries[0].sid, "S-1-5-32-545");
        EXPECT_EQ(list.entries[0].mask, 0x10000u);
        EXPECT_TRUE(list.entries[1].allow);
        EXPECT_EQ(list.entries[1].sid, "S-1-5-18");
        EXPECT_EQ(list.entries[1].mask, 0x1F01FFu);
        EXPECT_EQ(list.entries[2].mask, 0x100116u);
        EXPECT_FALSE(list.entries[2].inherited);
        EXPECT_EQ(list.entries[3].sid, "S-1-3-0");
        EXPECT_TRUE(list.entries[3].inheritOnly);
    } else {
        // Wine answers a made-up list: only that it reads as one.
        std::printf("note: this system keeps no access lists on files\n");
        EXPECT_FALSE(list.ownerSid.empty());
    }
    RemoveDirectoryA(folder.c_str());
}

TEST(RealFileSystem, ATreeIsSecuredThroughItsSubfoldersAndFoldersMoveAside) {
    const std::string folder = TempFolder("QZTree");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((folder + "\\sub").c_str(), nullptr));
    std::ofstream(folder + "\\sub\\planted.txt") << "x";
    std::vector<files::SecureFailure> failed;
    files::SecureFolder(folder, files::Others::None, files::Scope::Tree, &failed);
    EXPECT_TRUE(failed.empty());
    if (FileAcl(folder).isProtected) {
        EXPECT_EQ(FileAcl(folder + "\\sub").sids, kAdmins);
        EXPECT_EQ(FileAcl(folder + "\\sub\\planted.txt").sids, kAdmins);
    }

    // Written as it comes, with the users' read list; an unfinished one goes.
    {
        files::NewFile f(folder + "\\shown.png", files::Others::Read);
        f.Write("ab", 2);
        f.Write("c", 1);
        f.Finish();
    }
    std::ifstream in(folder + "\\shown.png");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "abc");
    in.close();
    if (FileAcl(folder).isProtected) {
        EXPECT_EQ(FileAcl(folder + "\\shown.png").sids, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-5-32-545"}));
    }
    { files::NewFile unfinished(folder + "\\partial.tmp", files::Others::None); unfinished.Write("x", 1); }
    EXPECT_EQ(GetFileAttributesA((folder + "\\partial.tmp").c_str()), INVALID_FILE_ATTRIBUTES);

    // A folder moves aside to a free name only.
    const std::string other = TempFolder("QZOther");
    ASSERT_TRUE(CreateDirectoryA(other.c_str(), nullptr));
    EXPECT_THROW(files::MoveOver(folder, other), SystemError);
    RemoveDirectoryA(other.c_str());
    files::MoveOver(folder, other);
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteFileA((other + "\\sub\\planted.txt").c_str());
    DeleteFileA((other + "\\shown.png").c_str());
    RemoveDirectoryA((other + "\\sub").c_str());
    RemoveDirectoryA(other.c_str());
}

// The walk holds the folders it is in, so none can be renamed meanwhile, and
// a link is reported, never followed: one planted before the walk, and one
// put in place of a folder after the listing named it.
TEST(RealFileSystem, AWalkHoldsItsFoldersAndNeverFollowsALink) {
    const std::string folder = TempFolder("QZWalk"), outside = TempFolder("QZOutside");
    for (const std::string& f : {folder, folder + "\\b", folder + "\\d", outside}) ASSERT_TRUE(CreateDirectoryA(f.c_str(), nullptr));
    for (const std::string& f : {folder + "\\a.txt", folder + "\\b\\c.txt", folder + "\\d\\e.txt", outside + "\\secret.txt"})
        std::ofstream(f) << "x";
    if (!MakeJunction(folder + "\\planted", outside)) {
        RemoveDirectoryA((folder + "\\planted").c_str());
        GTEST_SKIP() << "this system makes no junction and has no host link to stand in";
    }
    const auto isUnder = [](const std::string& path, const std::string& dir) { return path.rfind(dir + "\\", 0) == 0; };

    DWORD renameHeld = 0, renameRoot = 0;
    bool tried = false, swapped = false;
    struct Seen {
        bool link;
        uint32_t error;
    };
    std::map<std::string, Seen> met;
    const auto unlisted = files::WalkTree(folder, [&](files::TreeEntry& e) {
        met[e.path] = {e.link, e.error};
        if (e.depth == 1 && !tried) {
            // After the listing, before the walk is in it: d makes way for a link.
            tried = true;
            swapped = MoveFileExA((folder + "\\d").c_str(), (folder + "\\d.old").c_str(), 0) &&
                      MakeJunction(folder + "\\d", outside);
        }
        if (e.path == folder + "\\b\\c.txt") {
            renameHeld = MoveFileExA((folder + "\\b").c_str(), (folder + "\\b2").c_str(), 0) ? 0 : GetLastError();
            renameRoot = MoveFileExA(folder.c_str(), (folder + "2").c_str(), 0) ? 0 : GetLastError();
        }
        return e.directory ? files::Visit::Descend : files::Visit::Pass;
    });
    // Met before the swap (Wine lists in no fixed order), d's name is found
    // taken by another when the walk comes to hold it.
    const bool swappedInItsVisit = !unlisted.empty();
    if (swappedInItsVisit) {
        ASSERT_EQ(unlisted.size(), 1u);
        EXPECT_EQ(unlisted[0].path, folder + "\\d");
        EXPECT_EQ(unlisted[0].error, files::ErrorEntryChanged);
    }
    for (const auto& [path, m] : met) {
        EXPECT_FALSE(isUnder(path, folder + "\\planted")) << path;
        EXPECT_FALSE(isUnder(path, folder + "\\d")) << path;
        EXPECT_EQ(path.find("secret.txt"), std::string::npos) << path;
    }
    ASSERT_TRUE(met.count(folder + "\\planted"));
    EXPECT_TRUE(met[folder + "\\planted"].link);
    EXPECT_EQ(renameHeld, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(renameRoot, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(met.count(folder + "\\d"));
    // Windows opens the link itself; Wine opens its target, which is not the folder listed.
    if (!swappedInItsVisit) {
        EXPECT_TRUE(met[folder + "\\d"].link || met[folder + "\\d"].error == files::ErrorEntryChanged)
            << met[folder + "\\d"].error;
    }

    // Someone holding a folder with delete access keeps the walk out of it.
    HANDLE kept = CreateFileA((folder + "\\b").c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(kept, INVALID_HANDLE_VALUE);
    const auto refused = files::WalkTree(folder, [&](files::TreeEntry& e) {
        EXPECT_FALSE(isUnder(e.path, folder + "\\b")) << e.path;
        return e.directory && !e.link ? files::Visit::Descend : files::Visit::Pass;
    });
    CloseHandle(kept);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].path, folder + "\\b");
    EXPECT_EQ(refused[0].error, static_cast<uint32_t>(ERROR_SHARING_VIOLATION));

    // Securing removes the links, never what they point at. Wine opens a host
    // link as its target and removes the target through the link's name: there
    // the link stays and is reported, which moves the agent's folder aside.
    std::vector<files::SecureFailure> failed;
    try {
        files::SecureFolder(folder, files::Others::None, files::Scope::Tree, &failed);
    } catch (const SystemError&) {
    }
    for (const auto& f : failed) {
        EXPECT_TRUE(f.path == folder + "\\planted" || f.path == folder + "\\d") << f.path;
        EXPECT_EQ(f.error, static_cast<uint32_t>(ERROR_CANT_ACCESS_FILE)) << f.path;
        std::printf("note: %s stays, this system can't remove it\n", f.path.c_str());
    }
    if (failed.empty()) {
        EXPECT_EQ(GetFileAttributesA((folder + "\\planted").c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetFileAttributesA((folder + "\\d").c_str()), INVALID_FILE_ATTRIBUTES);
    }
    EXPECT_NE(GetFileAttributesA((outside + "\\secret.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(FileAcl(outside + "\\secret.txt").isProtected);  // never given the agent's list
    if (FileAcl(folder).isProtected) {
        EXPECT_EQ(FileAcl(folder + "\\d.old\\e.txt").sids, kAdmins);
    }

    for (const std::string& f : {folder + "\\planted", folder + "\\d"}) RemoveLinkForTest(f);
    for (const std::string& f : {folder + "\\a.txt", folder + "\\b\\c.txt", folder + "\\d.old\\e.txt", outside + "\\secret.txt"})
        DeleteFileA(f.c_str());
    for (const std::string& f : {folder + "\\b", folder + "\\d.old", folder, outside}) RemoveDirectoryA(f.c_str());
}

TEST(RealRegistry, TheAgentKeyIsForSystemAndAdministrators) {
    const std::string path = "SOFTWARE\\" + qztest::Unique("QZSecuredKey");
    const reg::Key key{reg::Hive::LocalMachine, path, reg::View::Wow32};
    reg::SecureKey(key);
    reg::SetString(key, "ServerPassword", "hash");  // still writable for the agent
    const AclView k = KeyAcl(path);
    EXPECT_TRUE(k.isProtected);
    EXPECT_EQ(k.sids, kAdmins);
    reg::DeleteKey(key);
}

TEST(RealRegistry, ANumberOfTheWrongSizeIsNoNumber) {
    const std::string path = "SOFTWARE\\" + qztest::Unique("QZShortDword");
    const reg::Key key{reg::Hive::LocalMachine, path, reg::View::Wow32};
    reg::CreateKey(key);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &h), ERROR_SUCCESS);
    const BYTE two[2] = {6, 0};
    ASSERT_EQ(RegSetValueExA(h, "loglevel", 0, REG_DWORD, two, 2), ERROR_SUCCESS);
    RegCloseKey(h);
    const auto v = reg::QueryValue(key, "loglevel");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, reg::ValueType::Other);  // a caller expecting a number reads it as missing
    reg::DeleteKey(key);
}

TEST(RealNetwork, AnEarlierResetIsNotCountedAgain) {
    // A reset seen by an earlier exchange on this thread; this one ends with
    // an orderly close in mid-reply, which sets no socket error of its own.
    WSASetLastError(WSAECONNRESET);
    qztest::HostileServer cut([](qztest::HostileConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly ten..");
        c.Pause(100);
    });
    qz::THttpClientTransport transport;
    const qz::THttpReply reply = transport.Request("GET", cut.Url(), "", 2000, 2000);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.socketError, 0) << reply.error;
}
