/*
 * Tests the agent's shared helpers on the platform PlatformTest sets up: control-character
 * filtering, UTC time text and day-count dates, registry values, service start and stop waits,
 * administrator checks on tokens, securing of the agent's data folders, plain file names, and
 * reading of access lists on the install folder. Each fixture test stages a condition by setting
 * fields reached through W(), calls the helper, and reads those fields back to see what it did.
 * Table-driven FolderSecurity tests call Fresh before each case, so no case sees an earlier case's
 * files, owners or failures.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "tests/support/TestSupport.h"
#include "common/Text.h"
#include "platform/FileSystem.h"
#include "platform/DateTime.h"
#include "common/Files.h"
#include "common/Utils.h"
#include "common/WinUtils.h"
#include "platform/Errors.h"
#include "platform/Security.h"

using namespace qz;
using qztest::PlatformTest;

// Every byte below 32 is dropped except tab, line feed and carriage return, while 127 and higher
// bytes pass through, so UTF-8 such as é survives. The explicit length 11 keeps the embedded NUL
// in the input.
TEST(FilterString, KeepsTabLineFeedAndCarriageReturnOnly) {
    EXPECT_EQ(TUtils::FilterString(std::string("a\tb\nc\0d\x1b" "e\rf", 11)), "a\tb\ncde\rf");
    std::string all;
    for (int c = 0; c < 32; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(TUtils::FilterString(all + "ok \x7f\xc3\xa9"), "\t\n\r" "ok \x7f\xc3\xa9");
    EXPECT_EQ(TUtils::FilterString(""), "");
}

// The 750 ms are dropped rather than rounded up to the next second, and no zone suffix is added.
TEST(FormatUTCTime, DropsMillisecondsAndZone) {
    EXPECT_EQ(TUtils::formatUTCTime(EncodeDateTime({2025, 3, 5, 14, 7, 9, 750})), "2025-03-05T14:07:09");
    EXPECT_EQ(TUtils::formatUTCTime(EncodeDateTime({2000, 2, 29, 0, 0, 0, 0})), "2000-02-29T00:00:00");
    EXPECT_EQ(TUtils::formatUTCTime(EncodeDateTime({2026, 12, 31, 23, 59, 59, 0})), "2026-12-31T23:59:59");
}

// Dates are day counts from 30 December 1899, with the time of day as the fraction: 1 January 1970
// is day 25569, and noon on 1 January 2000 is 36526 plus 0.5. The round trips include a leap day
// and a single millisecond so that rounding in decoding would show.
TEST(DateTime, RoundTripsAndKnownValues) {
    EXPECT_DOUBLE_EQ(EncodeDateTime({1899, 12, 30, 0, 0, 0, 0}), 0.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime({1970, 1, 1, 0, 0, 0, 0}), 25569.0);
    EXPECT_DOUBLE_EQ(EncodeDateTime({2000, 1, 1, 12, 0, 0, 0}), 36526.5);
    for (DateTimeParts p : {DateTimeParts{2024, 2, 29, 23, 59, 59, 999}, DateTimeParts{1900, 3, 1, 0, 0, 0, 1},
                            DateTimeParts{2038, 1, 19, 3, 14, 8, 0}}) {
        const DateTimeParts q = DecodeDateTime(EncodeDateTime(p));
        EXPECT_EQ(std::tie(q.year, q.month, q.day, q.hour, q.minute, q.second, q.millisecond),
                  std::tie(p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond));
    }
}

class RegistryHelpers : public PlatformTest {};

// A missing value reads as empty text but makes the integer read throw.
TEST_F(RegistryHelpers, MissingAndWrongTypedValues) {
    EXPECT_EQ(TUtils::ReadRegistryKey("never"), "");
    EXPECT_ANY_THROW(TUtils::ReadIntegerRegistryKey("never"));

    TUtils::WriteRegistryKey("ServerURL", "http://guard:8080/server");
    // A negative integer must come back unchanged.
    TUtils::WriteIntegerRegistryKey("loglevel", -1);
    EXPECT_EQ(TUtils::ReadRegistryKey("ServerURL"), "http://guard:8080/server");
    EXPECT_EQ(TUtils::ReadIntegerRegistryKey("loglevel"), -1);
    // Wrong types read as missing for text and raise for integers.
    EXPECT_EQ(TUtils::ReadRegistryKey("loglevel"), "");
    EXPECT_ANY_THROW(TUtils::ReadIntegerRegistryKey("ServerURL"));
    // A binary value under the date's name reads as no date rather than throwing.
    platform::reg::SetBinary(AgentKey(), "NoLogDate", {1, 2, 3});
    EXPECT_FALSE(TUtils::ReadDateTimeRegistryKey("NoLogDate"));

    // The agent key lives in the 32-bit view only.
    auto other = AgentKey();
    // The same key must not exist in the Wow64 view, so the writes above went to one view only.
    other.view = platform::reg::View::Wow64;
    EXPECT_FALSE(platform::reg::KeyExists(other));
}

TEST_F(RegistryHelpers, FailedWriteRaises) {
    // With the registry read-only, each write must raise platform::SystemError instead of failing
    // quietly.
    W().registryReadOnly = true;
    EXPECT_THROW(TUtils::WriteRegistryKey("x", "y"), platform::SystemError);
    EXPECT_THROW(TUtils::WriteIntegerRegistryKey("x", 1), platform::SystemError);
}

TEST_F(RegistryHelpers, AgentDataFolder) {
    // The result is the common application data folder plus the company and product folders and a
    // trailing backslash; with that folder empty, the result still starts with a backslash.
    EXPECT_EQ(GetAgentDataFolder(), W().commonAppData + "\\Korvane Inc\\Tallisto Client\\");
    W().commonAppData.clear();
    EXPECT_EQ(GetAgentDataFolder(), "\\Korvane Inc\\Tallisto Client\\");
}

class ServiceUtilsTest : public PlatformTest {
protected:
    // With virtual sleep on, the waits below are expected to show up in virtualTicks rather than
    // as real delays. The service is stored under "probe" but named "Probe"; lookups in either
    // case succeed.
    void SetUp() override {
        PlatformTest::SetUp();
        W().virtualSleep = true;
        W().services["probe"].config.name = "Probe";
    }
    platform::fake::FakeService& Svc() { return W().services["probe"]; }
};

TEST_F(ServiceUtilsTest, StartWaitsWhilePending) {
    // The service starts at state 1 with a 3000 ms hint; the script answers start-pending twice
    // with check points 1 and 2, then running. Each pending answer costs one pause of the hint
    // capped at 2000 ms, so 2 × 2000 = 4000 ticks.
    Svc().state = {1, 0, 0, 3000};
    Svc().script = {{2, 0, 1, 3000}, {2, 0, 2, 3000}, {4, 0x5, 0, 0}};
    EXPECT_TRUE(TServiceUtils::ServiceStart("Probe", ""));
    // Pauses are the wait hint capped at 2000 ms.
    EXPECT_EQ(W().virtualTicks, 4000u);
    EXPECT_EQ(TServiceUtils::ServiceGetStatus("Probe", ""), 4u);
    EXPECT_FALSE(TServiceUtils::ServiceStart("Probe", ""));  // already running
}

TEST_F(ServiceUtilsTest, StartGivesUpWhenTheCheckPointGoesDown) {
    // The check point falls from 5 to 3 between two pending answers, which counts as no progress,
    // so the start reports failure although the script would go on to running.
    Svc().script = {{2, 0, 5, 100}, {2, 0, 3, 100}, {4, 0, 0, 0}};
    EXPECT_FALSE(TServiceUtils::ServiceStart("Probe", ""));
}

TEST_F(ServiceUtilsTest, StopKeepsPausesBetween200And2000) {
    Svc().state = {4, 0x5, 0, 0};
    // The hints 0 and 50000 are clamped to 200 and 2000, giving 2200 ticks over the two
    // stop-pending answers.
    Svc().script = {{3, 0, 1, 0}, {3, 0, 2, 50000}, {1, 0, 0, 0}};
    EXPECT_TRUE(TServiceUtils::ServiceStop("Probe", ""));
    EXPECT_EQ(W().virtualTicks, 200u + 2000u);
    EXPECT_EQ(TServiceUtils::ServiceGetStatus("Probe", ""), 1u);
}

TEST_F(ServiceUtilsTest, HungServiceCannotHangTheCaller) {
    Svc().state = {4, 0x5, 0, 0};
    // 999 stop-pending answers with rising check points never reach stopped, so only the overall
    // limit ends the wait, overrunning it by at most one 2000 ms pause.
    for (uint32_t i = 1; i < 1000; ++i) Svc().script.push_back({3, 0, i, 2000});
    EXPECT_FALSE(TServiceUtils::ServiceStop("Probe", ""));
    EXPECT_GE(W().virtualTicks, TServiceUtils::OverallLimitMs);
    EXPECT_LE(W().virtualTicks, TServiceUtils::OverallLimitMs + 2000);
}

TEST_F(ServiceUtilsTest, UnknownServiceAnswersNoAndStopped) {
    // An unknown service reports 1, the stopped state, and both start and stop refuse it; the
    // lowercase "probe" is still found.
    EXPECT_FALSE(TServiceUtils::IsServiceInstalled("Nope", ""));
    EXPECT_EQ(TServiceUtils::ServiceGetStatus("Nope", ""), 1u);
    EXPECT_FALSE(TServiceUtils::ServiceStart("Nope", ""));
    EXPECT_FALSE(TServiceUtils::ServiceStop("Nope", ""));
    EXPECT_TRUE(TServiceUtils::IsServiceInstalled("probe", ""));
}

// A domain account is in many groups: the list is read whole, however long.
TEST_F(ServiceUtilsTest, AnAdministratorInManyGroupsIsAnAdministrator) {
    // Token 7 is an administrator and token 8 is not, each with the same group count, so only
    // membership decides the answer at every size.
    for (const uint32_t groups : {1u, 27u, 40u, 300u}) {
        W().tokens[7] = true;
        W().tokenGroupCounts[7] = groups;
        W().tokens[8] = false;
        W().tokenGroupCounts[8] = groups;
        EXPECT_TRUE(TWinUtils::IsAdminByToken(7)) << groups;
        EXPECT_FALSE(TWinUtils::IsAdminByToken(8)) << groups;
    }
}

TEST_F(ServiceUtilsTest, IsAdminByTokenClosesTheToken) {
    W().tokens[7] = true;
    W().tokens[8] = false;
    // Both tokens must be gone from the tokens map after the calls, whichever answer each gave.
    EXPECT_TRUE(TWinUtils::IsAdminByToken(7));
    EXPECT_FALSE(TWinUtils::IsAdminByToken(8));
    EXPECT_TRUE(W().tokens.empty());
}

class FolderSecurity : public PlatformTest {
protected:
    // A fresh world for the next case of a table.
    void Fresh() {
        // Tearing down and setting up again returns every field to the fixture's starting state
        // between table cases.
        PlatformTest::TearDown();
        PlatformTest::SetUp();
    }
    // A path of the cases with "@" for the world's ProgramData folder.
    std::string At(std::string p) {
        // Every @ is replaced, not only the first.
        for (size_t i; (i = p.find('@')) != std::string::npos;) p.replace(i, 1, W().commonAppData);
        return p;
    }
};

TEST_F(FolderSecurity, TheAgentsFoldersGetTheirAccessLists) {
    using platform::files::Others;
    const std::string data = GetAgentDataFolder();
    const std::string company = W().commonAppData + "\\Korvane Inc";
    // The secured folders are copied into an ordered map so they can be compared whole with the
    // expected set.
    auto secured = [&] {
        std::map<std::string, Others> out;
        for (const auto& [path, others] : W().securedFolders) out[path] = others;
        return out;
    };
    // On an empty machine the pass gives the company folder read access for others and gives the
    // data folder and Logs none, creating Logs but not Update.
    SecureAgentFolders();
    // "Update" and "Banners" come and go with their components.
    EXPECT_EQ(secured(), (std::map<std::string, Others>{{AsciiLower(company), Others::Read},
                                                         {AsciiLower(data.substr(0, data.size() - 1)), Others::None},
                                                         {AsciiLower(data + "Logs"), Others::None}}));
    EXPECT_TRUE(std::filesystem::is_directory(ToFsPath(data + "Logs")));
    EXPECT_FALSE(std::filesystem::exists(ToFsPath(data + "Update")));

    // Once Update and Banners exist, a second pass gives Update no access for others and Banners
    // read access.
    std::filesystem::create_directories(ToFsPath(data + "Update"));
    std::filesystem::create_directories(ToFsPath(data + "Banners"));
    SecureAgentFolders();
    EXPECT_EQ(secured()[AsciiLower(data + "Update")], Others::None);
    EXPECT_EQ(secured()[AsciiLower(data + "Banners")], Others::Read);
}

// The company folder holds other programs' folders: its list is set on it
// and its files alone, never spread into theirs as inherited entries.
TEST_F(FolderSecurity, TheCompanyFoldersListLeavesOtherProgramsFoldersAlone) {
    // Another product's folder, holding a subfolder and a file, sits beside the agent's data
    // folder under the company folder.
    const std::string company = W().commonAppData + "\\Korvane Inc";
    const std::string other = company + "\\Other Product";
    std::filesystem::create_directories(ToFsPath(other + "\\cache"));
    std::ofstream(ToFsPath(other + "\\settings.ini")) << "x";
    std::ofstream(ToFsPath(company + "\\readme.txt")) << "x";
    SecureAgentFolders();
    // The company folder and its own files get a list, but no setting that spreads below a folder
    // may cover the other product's folder, and that folder is never secured itself.
    EXPECT_EQ(W().securedFolders.count(AsciiLower(company)), 1u);
    EXPECT_EQ(W().fileLists.count(AsciiLower(company + "\\readme.txt")), 1u);
    for (const auto& spread : W().spreadBelow)
        EXPECT_NE(AsciiLower(other).rfind(spread + "\\", 0), 0u) << "set spreading below " << spread;
    EXPECT_EQ(W().securedFolders.count(AsciiLower(other)), 0u);
}

TEST_F(FolderSecurity, ALinkPlantedInPlaceOfTheLogFolderIsNeverFollowed) {
    if (qztest::kHostIsWindows) GTEST_SKIP() << "links staged natively; Windows is covered by the platform tests";
    namespace fs = std::filesystem;
    const std::string data = GetAgentDataFolder();
    const fs::path elsewhere = ToFsPath(W().commonAppData) / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "precious.txt") << "keep";
    fs::create_directories(ToFsPath(data));
    // Logs is replaced by a link to a folder outside, and guard.ini by a link to a file there.
    fs::create_directory_symlink(elsewhere, ToFsPath(data + "Logs"));
    std::ofstream(ToFsPath(data) / "note.txt") << "x";
    fs::create_symlink(elsewhere / "precious.txt", ToFsPath(data + "guard.ini"));

    SecureAgentFolders();
    // After the pass Logs is a real folder and the planted file link is removed, while the
    // ordinary file and both link targets stay.
    EXPECT_FALSE(fs::is_symlink(ToFsPath(data + "Logs")));
    EXPECT_TRUE(fs::is_directory(ToFsPath(data + "Logs")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ToFsPath(data + "guard.ini"))));  // the planted link is gone
    EXPECT_TRUE(fs::exists(ToFsPath(data) / "note.txt"));
    EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));  // what the links pointed at is untouched
}

// A list that denies SYSTEM and the administrators the right to change it,
// on folders the agent's own side made: the ownership privileges win them back.
TEST_F(FolderSecurity, AListThatLocksTheAdministratorsOutIsOvercomeWithTheOwnershipPrivileges) {
    namespace fs = std::filesystem;
    using platform::files::Others;
    const std::string data = GetAgentDataFolder();
    fs::create_directories(ToFsPath(data + "sub"));
    std::ofstream(ToFsPath(data + "guard.ini")) << "ours";
    // The data folder, a file and a subfolder get a foreign owner; true marks the case the
    // ownership privileges overcome, unlike the false used by the last table, where the entries
    // are held for good.
    for (const std::string& p : {data.substr(0, data.size() - 1), data + "guard.ini", data + "sub"})
        W().foreignOwned[AsciiLower(p)] = true;

    const TSecuredFolders r = SecureAgentFolders();
    EXPECT_TRUE(r.Data);
    EXPECT_TRUE(r.Update);
    EXPECT_TRUE(r.Problems.empty()) << r.Problems.front();
    // Both privileges must have been switched on, and every foreign-owned entry taken back.
    for (const char* p : {"SeTakeOwnershipPrivilege", "SeRestorePrivilege"})
        EXPECT_NE(std::find(W().privilegeChanges.begin(), W().privilegeChanges.end(), std::make_pair(std::string(p), true)),
                  W().privilegeChanges.end())
            << p;
    EXPECT_TRUE(W().foreignOwned.empty());
    // Subfolders that are no links get the list too, and the file stays where it was.
    EXPECT_EQ(W().securedFolders[AsciiLower(data + "sub")], Others::None);
    EXPECT_EQ(W().fileLists[AsciiLower(data + "guard.ini")], Others::None);
    EXPECT_TRUE(fs::exists(ToFsPath(data + "guard.ini")));
}

// A student made the folders (or put something in them) before the agent
// came: nothing of theirs is adopted. The folder that holds it moves aside
// with all it holds, out of the data folder's tree, and a new one is made;
// what the agent's side made elsewhere keeps its content.
TEST_F(FolderSecurity, WhatAStudentMadeIsMovedAsideNotAdopted) {
    namespace fs = std::filesystem;
    using platform::files::Others;
    // Owners set to this SID mark what a student made.
    const std::string student = "S-1-5-21-1111-2222-3333-1001";
    // Paths below the common data folder: "@" stands for it.
    const std::string company = "@\\Korvane Inc", folder = company + "\\Tallisto Client", data = folder + "\\";
    struct Case {
        const char* what;
        std::vector<std::string> studentOwns;
        std::string aside;           // where the folder that held it went
        std::vector<std::string> gone, kept;  // files after the pass
    } cases[] = {
        {"the data folder itself", {folder}, folder + ".untrusted", {data + "guard.ini", data + "config.ini"}, {}},
        {"a config.ini in a folder made for the agent", {data + "config.ini"}, folder + ".untrusted",
         {data + "guard.ini", data + "config.ini"}, {}},
        {"a file deep inside another folder", {data + "x\\y\\z.dll"}, folder + ".untrusted", {data + "guard.ini"}, {}},
        {"an update", {data + "Update\\setup.exe"}, folder + ".Update.untrusted", {data + "Update\\setup.exe"},
         {data + "guard.ini", data + "config.ini", data + "Logs\\kv.log"}},
        {"the log folder", {data + "Logs"}, folder + ".Logs.untrusted", {data + "Logs\\kv.log"},
         {data + "guard.ini", data + "Update\\setup.exe"}},
        {"a banner", {data + "Banners\\b1.png"}, folder + ".Banners.untrusted", {data + "Banners\\b1.png"},
         {data + "guard.ini", data + "Logs\\kv.log"}},
        {"nothing: the agent's own folders keep what they hold", {}, "", {},
         {data + "guard.ini", data + "config.ini", data + "Logs\\kv.log", data + "Update\\setup.exe",
          data + "Banners\\b1.png"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto at = [this](const std::string& p) { return At(p); };
        // Every case starts with the same six files spread over the data folder, its three
        // component folders and a nested x\y folder.
        for (const char* f : {"guard.ini", "config.ini", "Logs\\kv.log", "Update\\setup.exe", "Banners\\b1.png",
                              "x\\y\\z.dll"}) {
            fs::create_directories(ToFsPath(at(data + f)).parent_path());
            std::ofstream(ToFsPath(at(data + f))) << "x";
        }
        // Only the listed paths get the student as owner; the rest keep the owner they were made
        // with.
        for (const auto& p : c.studentOwns) W().owners[AsciiLower(at(p))] = student;

        const TSecuredFolders r = SecureAgentFolders();
        EXPECT_TRUE(r.Data);
        EXPECT_TRUE(r.Update);
        for (const auto& f : c.gone) EXPECT_FALSE(fs::exists(ToFsPath(at(f)))) << f;
        for (const auto& f : c.kept) EXPECT_TRUE(fs::exists(ToFsPath(at(f)))) << f;
        EXPECT_EQ(W().securedFolders[AsciiLower(at(folder))], Others::None);
        EXPECT_EQ(W().securedFolders[AsciiLower(at(data + "Logs"))], Others::None);
        // With nothing to judge, no problem is reported and the loop moves to the next case.
        if (c.aside.empty()) {
            EXPECT_TRUE(r.Problems.empty()) << r.Problems.front();
            continue;
        }
        // Two problems come in order: why the entry isn't adopted, naming the student, then where
        // its folder went. For example, a student's Update\setup.exe sends only Update aside to
        // "Tallisto Client.Update.untrusted", while a student's file under x\y sends the whole
        // data folder to "Tallisto Client.untrusted", since x is no component folder.
        ASSERT_EQ(r.Problems.size(), 2u);
        EXPECT_EQ(r.Problems[0].rfind("Not adopting ", 0), 0u) << r.Problems[0];
        EXPECT_NE(r.Problems[0].find(" is owned by " + student), std::string::npos) << r.Problems[0];
        EXPECT_EQ(r.Problems[1].rfind("Moved ", 0), 0u) << r.Problems[1];
        EXPECT_NE(r.Problems[1].find(" aside to " + at(c.aside)), std::string::npos) << r.Problems[1];
        // Kept for the administrator as it was: never given the agent's list.
        EXPECT_TRUE(fs::is_directory(ToFsPath(at(c.aside))));
        // No path below the folder moved aside may appear among the secured folders or file lists,
        // so the prefix match must fail for each one.
        for (const auto& [path, others] : W().securedFolders)
            EXPECT_NE(path.rfind(AsciiLower(at(c.aside)), 0), 0u) << path;
        for (const auto& [path, others] : W().fileLists)
            EXPECT_NE(path.rfind(AsciiLower(at(c.aside)), 0), 0u) << path;
    }
}

// A second name of a file (another name may be a system file's) is never
// given the agent's list nor written through: its folder moves aside.
TEST_F(FolderSecurity, AFileWithAnotherNameIsNotAdopted) {
    if (qztest::kHostIsWindows) GTEST_SKIP() << "links staged natively; Windows is covered by the platform tests";
    namespace fs = std::filesystem;
    const std::string data = GetAgentDataFolder();
    // system.ini, outside the data folder, gets a second name, Logs\kv.log, inside it.
    const std::string system = W().commonAppData + "\\system.ini";
    std::ofstream(ToFsPath(system)) << "the system's";
    fs::create_directories(ToFsPath(data + "Logs"));
    std::ofstream(ToFsPath(data + "guard.ini")) << "ours";
    fs::create_hard_link(ToFsPath(system), ToFsPath(data + "Logs\\kv.log"));

    const TSecuredFolders r = SecureAgentFolders();
    EXPECT_TRUE(r.Data);
    ASSERT_FALSE(r.Problems.empty());
    // The problem names the folder not adopted and the file with its name count; kv.log must then
    // be gone from the data folder while guard.ini stays, and the file outside never gets the
    // agent's list.
    EXPECT_EQ(r.Problems[0], "Not adopting " + data + "Logs - " + data + "Logs\\kv.log has 2 names (hard links)");
    EXPECT_FALSE(fs::exists(ToFsPath(data + "Logs\\kv.log")));
    EXPECT_TRUE(fs::exists(ToFsPath(data + "guard.ini")));
    EXPECT_EQ(W().fileLists.count(AsciiLower(system)), 0u);
    for (const auto& [path, others] : W().fileLists) EXPECT_EQ(path.find("kv.log"), std::string::npos) << path;
}

// Where every file reads back with one owner whatever was set (Wine's files),
// nobody's files can be told apart: the folders are secured as they are, and
// the log says why nothing was judged.
TEST_F(FolderSecurity, WhereOwnersArentKeptTheFoldersAreSecuredAsTheyAre) {
    namespace fs = std::filesystem;
    const std::string data = GetAgentDataFolder();
    fs::create_directories(ToFsPath(data + "Update"));
    std::ofstream(ToFsPath(data + "guard.ini")) << "ours";
    // Every file reads back owned by this one SID whatever is set, so no owner can be told apart.
    W().onlyOwner = "S-1-5-21-0-0-0-1000";

    const TSecuredFolders r = SecureAgentFolders();
    EXPECT_TRUE(r.Data);
    EXPECT_TRUE(r.Update);
    // OwnersKept is false, the notice is the only problem, and the existing files stay while
    // Update is still secured.
    EXPECT_FALSE(r.OwnersKept);
    ASSERT_EQ(r.Problems.size(), 1u);
    EXPECT_EQ(r.Problems[0].rfind("This file system keeps no owners", 0), 0u) << r.Problems[0];
    EXPECT_TRUE(fs::exists(ToFsPath(data + "guard.ini")));
    EXPECT_EQ(W().securedFolders[AsciiLower(data + "Update")], platform::files::Others::None);
}

// Someone who kept a handle from before the folders were tightened renames a
// subfolder while the agent walks the tree and puts a link to a system folder
// in its place. Nothing outside the tree is judged or secured: the folder the
// walk is in can't be moved, and one that moves before the walk holds it is
// found changed, which is no folder of the agent's.
TEST_F(FolderSecurity, ASubfolderSwappedForALinkMidWalkIsNeverFollowed) {
    if (qztest::kHostIsWindows) GTEST_SKIP() << "links staged natively; Windows is covered by the platform tests";
    namespace fs = std::filesystem;
    // Paths below the common data folder: "@" stands for it.
    const std::string folder = "@\\Korvane Inc\\Tallisto Client", data = folder + "\\", outside = "@\\System";
    struct Case {
        const char* what;
        bool ownersKept;       // false: nothing is judged, the tree is only secured
        std::string swapAt;    // the swap is tried when this entry is looked at
        std::string heldWithDelete;
        bool swapRefused;
        std::vector<std::string> reported;  // the problems, in order; none when empty
    } cases[] = {
        {"while what it holds is judged", true, data + "b\\c1.txt", "", true, {}},
        {"while it is judged", true, data + "b", "", false,
         {"Not adopting " + folder + " - " + data + "b ", "Moved " + folder + " aside to " + folder + ".untrusted"}},
        {"while what it holds is secured", false, data + "b\\c1.txt", "", true, {"This file system keeps no owners"}},
        {"while it is secured", false, data + "b", "", false,
         {"This file system keeps no owners", "Cannot secure " + data + "b - ", "Moved " + folder + " aside"}},
        {"before it is opened: a link, passed by and removed", true, data + "a.txt", "", false, {}},
        {"by someone holding it with delete access", true, "", data + "b", false,
         {"Not adopting " + folder + " - " + data + "b can't be listed - ", "Moved " + folder + " aside"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto at = [this](const std::string& p) { return At(p); };
        for (const std::string& f : {data + "guard.ini", data + "a.txt", data + "b\\c1.txt", data + "b\\c2.txt",
                                     outside + "\\c1.txt", outside + "\\c2.txt"}) {
            fs::create_directories(ToFsPath(at(f)).parent_path());
            std::ofstream(ToFsPath(at(f))) << "x";
        }
        // A single owner for every file turns judging off, so these cases only secure.
        if (!c.ownersKept) W().onlyOwner = platform::sec::LocalSystemSid;
        // Holding b open with delete access keeps the walk from holding it, which the expected
        // text reports as b not being listed.
        if (!c.heldWithDelete.empty()) W().openWithDelete.insert(AsciiLower(at(c.heldWithDelete)));
        // The outside folder's real path with a trailing slash is the prefix that marks an entry
        // as looked at outside the tree.
        const std::string outsideReal = fs::canonical(ToFsPath(at(outside))).string() + "/";
        std::vector<std::string> lookedOutside;
        std::optional<uint32_t> swapped;  // 0: done; else the error it met
        // The hook runs for each entry the walk looks at and records any entry whose real path is
        // outside the tree. Once, at the chosen entry, it renames b and puts a link to the outside
        // folder in its place, keeping the error code if the rename is refused.
        W().onEntryLooked = [&](const std::string& path) {
            std::error_code ec;
            const std::string real = fs::weakly_canonical(ToFsPath(path), ec).string();
            if (real.rfind(outsideReal, 0) == 0) lookedOutside.push_back(path);
            if (swapped || AsciiLower(path) != AsciiLower(at(c.swapAt))) return;
            try {
                platform::files::MoveOver(at(data + "b"), at(data + "b.old"));
                fs::create_directory_symlink(ToFsPath(at(outside)), ToFsPath(at(data + "b")));
                swapped = 0;
            } catch (const platform::SystemError& e) {
                swapped = e.code();
            }
        };

        const TSecuredFolders r = SecureAgentFolders();
        // The hook captures this iteration's locals by reference, so it is cleared before they go
        // out of scope.
        W().onEntryLooked = nullptr;
        EXPECT_TRUE(r.Data);
        EXPECT_TRUE(lookedOutside.empty()) << lookedOutside.front();
        if (!c.swapAt.empty()) {
            ASSERT_TRUE(swapped);
            // A swap tried while the walk is inside b must meet a sharing violation; a swap at b
            // itself, or before the walk reaches b, succeeds and must then be found changed.
            EXPECT_EQ(*swapped, c.swapRefused ? platform::files::ErrorSharingViolation : 0u);
        }
        // Whatever happened, b ends up being no link, and the outside file c2.txt survives.
        EXPECT_FALSE(fs::is_symlink(ToFsPath(at(data + "b"))));
        EXPECT_TRUE(fs::exists(ToFsPath(at(outside + "\\c2.txt"))));
        size_t n = 0;
        // Expected problems are matched as prefixes in order, each searched from where the
        // previous one was found, so other problems may come between them.
        for (const auto& line : c.reported) {
            while (n < r.Problems.size() && r.Problems[n].rfind(at(line), 0) != 0) ++n;
            EXPECT_LT(n, r.Problems.size()) << "not reported: " << at(line);
        }
        if (c.reported.empty()) {
            EXPECT_TRUE(r.Problems.empty()) << r.Problems.front();
        }
    }
}

TEST_F(FolderSecurity, WhatCantBeSecuredIsReportedAndMovedAsideForANewFolder) {
    namespace fs = std::filesystem;
    using platform::files::Others;
    // Paths below the common data folder, which each case makes afresh: "@" stands for it.
    const std::string company = "@\\Korvane Inc", folder = company + "\\Tallisto Client", data = folder + "\\";
    struct Case {
        const char* what;
        std::vector<std::string> foreign;   // held for good
        std::string movedAside;             // the folder moved aside; empty: none
        int moveFailures;
        bool data;                          // the data folder ends up secured
        std::vector<std::string> reported;  // among the problems, in order
    } cases[] = {
        {"the data folder itself", {folder}, folder, 0, true,
         {"Cannot secure " + folder + " - ", "Moved " + folder + " aside to " + folder + ".untrusted"}},
        {"two files in it, each reported", {data + "guard.data", data + "guard.ini"}, folder, 0, true,
         {"Cannot secure " + data + "guard.data - ", "Cannot secure " + data + "guard.ini - ",
          "Moved " + folder + " aside to " + folder + ".untrusted"}},
        {"the company folder", {company}, company, 0, true,
         {"Cannot secure " + company + " - ", "Moved " + company + " aside to " + company + ".untrusted"}},
        {"Logs, which the data folder's pass goes past", {data + "Logs"}, folder, 0, true,
         {"Cannot secure " + data + "Logs - ", "Moved " + folder + " aside"}},
        {"the data folder, which won't move", {folder}, "", 1, false,
         {"Cannot secure " + folder + " - ", "Cannot move " + folder + " aside - ",
          "Cannot secure the data folder - its files are not read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh();
        auto at = [this](const std::string& p) { return At(p); };
        fs::create_directories(ToFsPath(at(data + "Logs")));
        std::ofstream(ToFsPath(at(data + "guard.ini"))) << "planted";
        std::ofstream(ToFsPath(at(data + "guard.data"))) << "planted";
        // false marks the entries as held for good, so securing them fails, unlike the
        // ownership-privilege case above.
        for (const auto& p : c.foreign) W().foreignOwned[AsciiLower(at(p))] = false;
        // Sets how many move attempts fail; one is enough to keep the data folder from moving
        // aside.
        W().replaceFailures = c.moveFailures;

        const TSecuredFolders r = SecureAgentFolders();
        // Data and Update stay unsecured only when the data folder can neither be secured nor
        // moved, in which case its files are not read.
        EXPECT_EQ(r.Data, c.data);
        EXPECT_EQ(r.Update, c.data);
        size_t n = 0;
        for (const auto& line : c.reported) {
            while (n < r.Problems.size() && r.Problems[n].rfind(at(line), 0) != 0) ++n;
            EXPECT_LT(n, r.Problems.size()) << "not reported: " << at(line);
        }
        // When nothing was moved aside, the remaining checks don't apply.
        if (c.movedAside.empty()) continue;
        // Kept for the administrator; the agent goes on in a new folder of its own.
        EXPECT_TRUE(fs::exists(ToFsPath(at(c.movedAside + ".untrusted"))));
        // The planted guard.ini left with the moved folder, while a new Logs is made and secured.
        // For example, a foreign Logs sends the whole data folder aside, not only Logs.
        EXPECT_FALSE(fs::exists(ToFsPath(at(data + "guard.ini"))));
        EXPECT_TRUE(fs::is_directory(ToFsPath(at(data + "Logs"))));
        EXPECT_EQ(W().securedFolders[AsciiLower(at(folder))], Others::None);
        EXPECT_EQ(W().securedFolders[AsciiLower(at(data + "Logs"))], Others::None);
        EXPECT_EQ(W().securedFolders[AsciiLower(at(company))], Others::Read);
    }
}

// A plain name is a single segment with no drive, separator, "..", reserved or control character,
// device name, or trailing dot or space. Device names match in any case and with any extension,
// including superscript digits as in com¹, but com10 and console are ordinary names; 200
// characters is the most allowed.
TEST(PlainFileName, OnlyNamesThatStayInTheirFolder) {
    struct Case {
        const char* name;
        bool plain;
    } cases[] = {
        {"setup.exe", true}, {"setup 2.exe", true}, {"abc.png", true}, {"r\xC3\xA4tt.png", true}, {"a.b.c", true},
        {"", false}, {".", false}, {"..", false}, {"..\\x.exe", false}, {"../x.exe", false}, {"a..b", false},
        {"sub\\x.exe", false}, {"sub/x.exe", false}, {"C:x.exe", false}, {"C:\\x.exe", false},
        {"\\\\server\\share\\x", false}, {"con", false}, {"CON.png", false}, {"nul .txt", false},
        {"Com1.exe", false}, {"lpt9", false}, {"com\xC2\xB9.png", false}, {"com10.png", true}, {"console.png", true},
        {"a<b", false}, {"a>b", false}, {"a\"b", false}, {"a|b", false}, {"a?b", false}, {"a*b", false},
        {"a\tb", false}, {"trailing.", false}, {"trailing ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::IsPlainFileName(c.name), c.plain) << c.name;
    EXPECT_FALSE(qz::IsPlainFileName(std::string(201, 'a')));
    EXPECT_TRUE(qz::IsPlainFileName(std::string(200, 'a')));
}

// Which access lists let users change the agent's programs: anyone besides
// SYSTEM, the administrators and TrustedInstaller who may write, append,
// delete or change the list or owner, less what deny entries before it take.
TEST(InstallFolderAccess, ListsThatLetUsersChangeTheProgramsAreNamed) {
    using platform::files::AccessEntry;
    using platform::files::AccessList;
    namespace sec = platform::sec;
    // The reported rights are the part of a grant that permits change, less whatever an earlier
    // deny took. A deny of 0x10000 before a modify grant therefore leaves 0x10006 minus 0x10000,
    // that is 0x6.
    constexpr uint32_t full = 0x1F01FF, modify = 0x1301BF, readExecute = 0x1200A9, write = 0x100116,
                       genericAll = 0x10000000;
    const std::string student = "S-1-5-21-1-2-3-1001";
    // Entries read allow, SID, mask, inherited, inherit-only. Full control goes only to
    // TrustedInstaller, SYSTEM and the administrators, Users get read and execute, and the creator
    // owner's grant is inherit-only, which is never counted.
    const std::vector<AccessEntry> sound = {{true, sec::TrustedInstallerSid, full, false, false},
                                            {true, sec::LocalSystemSid, full, false, false},
                                            {true, sec::AdministratorsSid, full, false, false},
                                            {true, sec::UsersSid, readExecute, false, false},
                                            {true, sec::CreatorOwnerSid, genericAll, false, true}};
    // The extra entries go after the sound ones, or before them when first is true, which is where
    // a deny must sit to take anything away.
    auto with = [&](std::vector<AccessEntry> more, bool first = false) {
        std::vector<AccessEntry> all = sound;
        all.insert(first ? all.begin() : all.end(), more.begin(), more.end());
        return all;
    };
    struct Case {
        const char* what;
        AccessList list;
        std::vector<std::string> why;
    } cases[] = {
        {"the Program Files list", {sec::TrustedInstallerSid, false, sound}, {}},
        {"owned by the administrators or SYSTEM", {sec::AdministratorsSid, false, sound}, {}},
        {"Users: Modify inherited from the drive's root",
         {sec::AdministratorsSid, false, with({{true, sec::UsersSid, modify, true, false}})},
         {"Users (S-1-5-32-545) may change it (rights 0x10006, inherited)"}},
        {"Authenticated Users: Write",
         {sec::AdministratorsSid, false, with({{true, sec::AuthenticatedUsersSid, write, false, false}})},
         {"Authenticated Users (S-1-5-11) may change it (rights 0x6)"}},
        {"Everyone: Full control",
         {sec::AdministratorsSid, false, with({{true, sec::EveryoneSid, full, false, false}})},
         {"Everyone (S-1-1-0) may change it (rights 0xD0046)"}},
        {"INTERACTIVE: generic write",
         {sec::AdministratorsSid, false, with({{true, sec::InteractiveSid, 0x40000000, false, false}})},
         {"INTERACTIVE (S-1-5-4) may change it (rights 0x6)"}},
        {"Authenticated Users: Modify only for what is made inside",
         {sec::AdministratorsSid, false, with({{true, sec::AuthenticatedUsersSid, modify, true, true}})},
         {}},
        {"owned by a user", {student, false, sound}, {"owned by " + student}},
        {"no list at all", {sec::AdministratorsSid, true, {}}, {"no access list: anyone may change it"}},
        {"Users: Modify, denied write and delete first",
         {sec::AdministratorsSid, false,
          with({{false, sec::UsersSid, modify, false, false}, {true, sec::UsersSid, modify, true, false}}, true)},
         {}},
        {"Everyone denied, a user allowed after",
         {sec::AdministratorsSid, false,
          with({{false, sec::EveryoneSid, full, false, false}, {true, student, full, false, false}}, true)},
         {}},
        {"a deny that comes after the grant takes nothing",
         {sec::AdministratorsSid, false,
          with({{true, sec::UsersSid, modify, false, false}, {false, sec::UsersSid, modify, false, false}})},
         {"Users (S-1-5-32-545) may change it (rights 0x10006)"}},
        {"a deny of part leaves the rest",
         {sec::AdministratorsSid, false,
          with({{false, sec::UsersSid, 0x10000, false, false}, {true, sec::UsersSid, modify, false, false}}, true)},
         {"Users (S-1-5-32-545) may change it (rights 0x6)"}},
    };
    // One reason is returned per fault, and an empty list means the access list is sound. Generic
    // write for INTERACTIVE is reported as 0x6, the same as the Write mask.
    for (const auto& c : cases) EXPECT_EQ(ChangeableByUsers(c.list), c.why) << c.what;
}

using InstallFolderCheck = PlatformTest;

// The folder and each program and library in it are checked; a list that
// can't be read is a fault too.
TEST_F(InstallFolderCheck, TheFolderAndItsProgramsAreEachChecked) {
    namespace fs = std::filesystem;
    // Two programs, a library and a text file are made with default lists, so no fault is found at
    // first.
    const std::string folder = W().commonAppData + "\\Tallisto";
    fs::create_directories(ToFsPath(folder + "\\Sub"));
    for (const char* name : {"QZService.exe", "restart.exe", "Authorize.dll", "readme.txt"})
        std::ofstream(ToFsPath(folder + "\\" + name)) << "MZ";
    EXPECT_EQ(CheckInstallFolder(folder + "\\"), std::vector<std::string>{});

    platform::files::AccessList open{platform::sec::AdministratorsSid, false,
                                     {{true, platform::sec::AuthenticatedUsersSid, 0x1301BF, true, false}}};
    // Authenticated Users gains inherited modify on the folder, on one program and on the text
    // file. Only the folder and restart.exe are reported, in that order, because the text file is
    // no program.
    W().accessLists[AsciiLower(folder)] = open;
    W().accessLists[AsciiLower(folder + "\\restart.exe")] = open;
    W().accessLists[AsciiLower(folder + "\\readme.txt")] = open;  // not a program
    const std::string why = " - Authenticated Users (S-1-5-11) may change it (rights 0x10006, inherited)";
    EXPECT_EQ(CheckInstallFolder(folder),
              (std::vector<std::string>{"The install folder can be changed by users: " + folder + why,
                                        "The install folder can be changed by users: " + folder + "\\restart.exe" +
                                            why}));
}
