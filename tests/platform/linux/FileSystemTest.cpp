// Files and folders on Linux: securing gives the agent's user the tree with
// the modes asked for and removes planted links; owners and modes read back
// as the lists the rules above the seam judge (common's ChangeableByUsers).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/Utils.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Security.h"
#include "platform/linux/Host.h"
#include "tests/platform/linux/LinuxTestSupport.h"

using namespace platform;
using linuxtest::CodeOf;
namespace fs = std::filesystem;

namespace {

class LinuxFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qz-files-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string Make(const std::string& rel, mode_t mode, const std::string& text = "x") {
        const std::string p = root_ + "/" + rel;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << text;
        chmod(p.c_str(), mode);
        return p;
    }
    std::string Dir(const std::string& rel, mode_t mode) {
        const std::string p = root_ + "/" + rel;
        fs::create_directories(p);
        chmod(p.c_str(), mode);
        return p;
    }
    static mode_t Mode(const std::string& p) {
        struct stat st{};
        EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    std::string root_;
};

TEST_F(LinuxFiles, SecuringGivesTheTreeItsModesAndRemovesPlantedLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
    const std::string data = Dir("data", 0777);
    Make("data/settings", 0666);
    Make("data/tool", 0775);
    Dir("data/Logs", 0777);
    Make("data/Logs/agent.log", 0646);
    const std::string outside = Make("outside", 0644);
    fs::create_symlink(outside, data + "/planted");
    fs::create_symlink(root_, data + "/Logs/up");
    ASSERT_EQ(chown((data + "/settings").c_str(), 65534, 65534), 0);

    files::SecureFolder(data, files::Others::None);
    const std::pair<const char*, mode_t> expected[] = {
        {"data", 0700}, {"data/settings", 0600}, {"data/tool", 0700}, {"data/Logs", 0700}, {"data/Logs/agent.log", 0600},
    };
    for (const auto& [rel, mode] : expected) {
        EXPECT_EQ(Mode(root_ + "/" + rel), mode) << rel;
        EXPECT_EQ(files::ReadAccessList(root_ + "/" + rel).ownerSid, sec::AdministratorsSid) << rel;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/planted")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data + "/Logs/up")));
    EXPECT_EQ(Mode(outside), 0644u);  // what a link named is left alone

    // Users read: folders and files readable, nothing more; a folder shared
    // with other programs' folders keeps theirs.
    const std::string company = Dir("company", 0700);
    Make("company/readme", 0600);
    Dir("company/other-program", 0711);
    files::SecureFolder(company, files::Others::Read, files::Scope::FolderAndFiles);
    EXPECT_EQ(Mode(company), 0755u);
    EXPECT_EQ(Mode(company + "/readme"), 0644u);
    EXPECT_EQ(Mode(company + "/other-program"), 0711u);
}

TEST_F(LinuxFiles, ALinkInTheFoldersPlaceIsReplacedByAFolder) {
    const std::string target = Dir("elsewhere", 0755);
    const std::string data = root_ + "/data";
    fs::create_symlink(target, data);
    files::SecureFolder(data, files::Others::None);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(data)));
    EXPECT_EQ(Mode(data), 0700u);
    EXPECT_EQ(Mode(target), 0755u);
    // A file in its place is no folder to secure.
    Make("file", 0600);
    EXPECT_EQ(CodeOf([&] { files::SecureFolder(root_ + "/file", files::Others::None); }), 267u);
    // A missing folder is made, with the folders above it.
    files::SecureFolder(root_ + "/a/b/c", files::Others::None);
    EXPECT_EQ(Mode(root_ + "/a/b/c"), 0700u);
}

// The rules above the seam judge the lists the modes make.
TEST_F(LinuxFiles, ModesReadBackAsTheListsTheRulesJudge) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
    struct Case {
        mode_t mode;
        bool directory;
        uid_t owner;
        bool changeable, readable;
    };
    const Case cases[] = {
        {0700, true, 0, false, false}, {0755, true, 0, false, true},   {0600, false, 0, false, false},
        {0644, false, 0, false, true}, {0757, true, 0, true, true},    {0770, true, 0, false, false},
        {0602, false, 0, true, false}, {01733, true, 0, true, false},  {0700, true, 65534, true, true},
        {0620, false, 0, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string p = c.directory ? Dir("d" + std::to_string(++n), c.mode) : Make("f" + std::to_string(++n), c.mode);
        ASSERT_EQ(chown(p.c_str(), c.owner, 0), 0);
        chmod(p.c_str(), c.mode);
        const files::AccessList list = files::ReadAccessList(p);
        SCOPED_TRACE(std::to_string(c.mode) + (c.directory ? " folder" : " file") + " of " + std::to_string(c.owner));
        EXPECT_EQ(!qz::ChangeableByUsers(list).empty(), c.changeable);
        EXPECT_EQ(!qz::ReadableByUsers(list).empty(), c.readable);
    }
    EXPECT_EQ(files::ReadAccessList(Dir("owned", 0700)).ownerSid, sec::AdministratorsSid);
    const std::string theirs = Make("theirs", 0600);
    ASSERT_EQ(chown(theirs.c_str(), 1234, 1234), 0);
    EXPECT_EQ(files::ReadAccessList(theirs).ownerSid, "S-1-22-1-1234");
    EXPECT_EQ(CodeOf([&] { files::ReadAccessList(root_ + "/missing"); }), 2u);
    EXPECT_EQ(CodeOf([&] { files::ReadAccessList(root_ + "/missing/deeper"); }), 3u);
}

// What a walk meets is opened by itself, never through a link, and owners
// and names read through that opening.
TEST_F(LinuxFiles, AWalkMeetsLinksWithoutFollowingThem) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
    const std::string data = Dir("data", 0700);
    Make("data/a", 0600);
    const std::string linked = Make("data/b", 0600);
    ASSERT_EQ(link(linked.c_str(), (data + "/b2").c_str()), 0);
    Make("data/theirs", 0600);
    ASSERT_EQ(chown((data + "/theirs").c_str(), 65534, 65534), 0);
    fs::create_symlink("/etc", data + "/etc");
    std::map<std::string, std::string> seen;
    files::WalkTree(data, [&](files::TreeEntry& e) {
        const std::string name = e.path.substr(e.path.find_last_of('\\') + 1);
        if (e.depth == 0) return files::Visit::Descend;
        seen[name] = e.link ? "link" : e.OwnerSid() + " " + std::to_string(e.LinkCount());
        return files::Visit::Descend;  // a link is never entered, asked or not
    });
    EXPECT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen["a"], std::string(sec::AdministratorsSid) + " 1");
    EXPECT_EQ(seen["b2"], std::string(sec::AdministratorsSid) + " 2");
    EXPECT_EQ(seen["theirs"], "S-1-22-1-65534 1");
    EXPECT_EQ(seen["etc"], "link");
}

TEST_F(LinuxFiles, ANewFileIsExclusiveAndTheAgentsAlone) {
    const mode_t old = umask(0);
    const std::string p = root_ + "/new";
    files::WriteNewFile(p, {'4', '2'});
    umask(old);
    EXPECT_EQ(Mode(p), 0600u);
    EXPECT_EQ(files::ReadShared(p, 2), (std::vector<uint8_t>{'4', '2'}));
    EXPECT_EQ(CodeOf([&] { files::WriteNewFile(p, {'x'}); }), ErrorFileExists);
    // A link under the name is something there too; what it names is untouched.
    const std::string target = Make("target", 0644, "keep");
    fs::create_symlink(target, root_ + "/link");
    EXPECT_EQ(CodeOf([&] { files::WriteNewFile(root_ + "/link", {'x'}); }), ErrorFileExists);
    EXPECT_EQ(files::ReadShared(target, 64), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // Unfinished, it goes.
    { files::NewFile f(root_ + "/half", files::Others::Read); f.Write("ab", 2); }
    EXPECT_FALSE(fs::exists(root_ + "/half"));
    files::NewFile f(root_ + "/read", files::Others::Read);
    f.Finish();
    EXPECT_EQ(Mode(root_ + "/read"), 0644u);
}

TEST_F(LinuxFiles, MovesAndMasks) {
    Make("a.log", 0600, "new");
    Make("b.LOG", 0600, "old");
    Make("c.txt", 0600);
    Dir("Logs", 0700);
    files::MoveOver(root_ + "/a.log", root_ + "/b.LOG");  // a file replaces what has the name
    EXPECT_EQ(files::ReadShared(root_ + "/b.LOG", 64), (std::vector<uint8_t>{'n', 'e', 'w'}));
    Dir("Moved", 0700);
    EXPECT_NE(CodeOf([&] { files::MoveOver(root_ + "/Logs", root_ + "/Moved"); }), 0u);  // a folder, only to a free name
    files::MoveOver(root_ + "/Logs", root_ + "/Logs.untrusted");
    EXPECT_TRUE(fs::is_directory(root_ + "/Logs.untrusted"));

    auto names = [&](const std::string& mask) {
        std::vector<std::string> out;
        for (const auto& f : files::FindFiles(root_ + "\\" + mask)) out.push_back(f.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names("*.log"), std::vector<std::string>{"b.LOG"});
    EXPECT_EQ(names("?.*"), (std::vector<std::string>{"b.LOG", "c.txt"}));
    EXPECT_EQ(names("*"), (std::vector<std::string>{"Logs.untrusted", "Moved", "b.LOG", "c.txt"}));
    EXPECT_EQ(names("moved"), std::vector<std::string>{"Moved"});
    EXPECT_TRUE(names("none*").empty());
    EXPECT_TRUE(files::FindFiles(root_ + "/missing/*").empty());
    const auto found = files::FindFiles(root_ + "/Moved");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].directory());
    EXPECT_EQ(CodeOf([&] { files::ReadShared(root_ + "/c.txt", 0); }), files::ErrorFileTooLarge);
}

}  // namespace

// The agent's data folder is a folder of its own in /var/lib, where the unit
// and the package expect it. /var/lib is the system's: securing the agent's
// folders never changes it or its other folders, and a data folder another
// user made is moved aside beside it, not adopted.
TEST(LinuxDataFolder, SitsInVarLibAndLeavesTheSystemsFolderAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
    const std::string varLib = host::Under("/var/lib");
    const std::string data = qz::GetAgentDataFolder();
    EXPECT_EQ(data, varLib + "/tallisto-client\\");
    const std::string folder = varLib + "/tallisto-client";
    const std::string neighbour = varLib + "/other-service";
    fs::create_directories(folder);
    fs::create_directories(neighbour);
    std::ofstream(folder + "/guard.ini") << "planted";
    for (const auto& [p, mode] : {std::pair{varLib, 0755}, {folder, 0775}, {neighbour, 0711}}) {
        ASSERT_EQ(chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(chown(p.c_str(), p == varLib ? 0 : 1234, 0), 0);
    }

    const qz::TSecuredFolders secured = qz::SecureAgentFolders();
    EXPECT_TRUE(secured.Data);
    EXPECT_TRUE(secured.OwnersKept);
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_FALSE(fs::exists(folder + "/guard.ini"));
    EXPECT_TRUE(fs::exists(folder + ".untrusted/guard.ini"));  // kept for the administrator
    ASSERT_EQ(stat(varLib.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(neighbour.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u);
    EXPECT_EQ(st.st_uid, 1234u);

    // Secured once, it stays: nothing more is moved.
    const qz::TSecuredFolders again = qz::SecureAgentFolders();
    EXPECT_TRUE(again.Data);
    for (const auto& line : again.Problems) EXPECT_EQ(line.find("Moved"), std::string::npos) << line;
    for (const std::string& p : {folder, folder + ".untrusted", neighbour}) fs::remove_all(p);
}
