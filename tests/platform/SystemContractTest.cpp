/*
 * Checks platform calls whose results must match on every system the agent runs on: error text,
 * the path a 32-bit reader uses for system programs, named events, starting a missing program,
 * opening a missing process, and reading a folder's access list or a file within a size bound.
 * Each test builds its own uniquely named event or folder, so tests do not share state, and
 * removes it before finishing.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/Errors.h"
#include "platform/FileVersion.h"
#include "platform/FileSystem.h"
#include "platform/FsPath.h"
#include "platform/NamedEvents.h"
#include "platform/Processes.h"
#include "tests/platform/PlatformTestSupport.h"

using namespace platform;

// Callers append their own text after this message, so the trailing period, newline and space must
// already be trimmed.
TEST(ErrorsContract, ErrorTextHasNoTrailingPunctuation) {
    const std::string text = SystemErrorText(2);  // file not found
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '.');
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), ' ');
    // Even a code this far outside the usual range must still yield some text.
    EXPECT_FALSE(SystemErrorText(0x7FFFFFF0u).empty());
}

// A 32-bit reader of a 64-bit system's own programs names them through
// Sysnative, with the redirection left on; everything else as it was given.
TEST(FileVersionContract, SystemPathsOfA32BitReaderGoThroughSysnative) {
    struct Case {
        const char* path;
        const char* windowsDir;
        bool wow64;
        const char* expected;
    };
    // Only a whole System32 component directly under windowsDir is matched, and case is ignored.
    // The result takes windowsDir's spelling plus the rest of the path as given, so
    // "c:\windows\system32\Drivers\x.sys" becomes "C:\Windows\Sysnative\Drivers\x.sys". A trailing
    // backslash on windowsDir is tolerated. SysWOW64, System32x, a System32 under another folder,
    // a share path, an empty windowsDir or wow64=false leave the path unchanged.
    const Case cases[] = {
        {"C:\\Windows\\System32\\svchost.exe", "C:\\Windows", true, "C:\\Windows\\Sysnative\\svchost.exe"},
        {"c:\\windows\\system32\\Drivers\\x.sys", "C:\\Windows", true, "C:\\Windows\\Sysnative\\Drivers\\x.sys"},
        {"C:\\Windows\\System32", "C:\\Windows\\", true, "C:\\Windows\\Sysnative"},
        {"D:\\WINNT\\SYSTEM32\\a.exe", "D:\\WINNT", true, "D:\\WINNT\\Sysnative\\a.exe"},
        {"C:\\Windows\\System32\\svchost.exe", "C:\\Windows", false, "C:\\Windows\\System32\\svchost.exe"},
        {"C:\\Windows\\SysWOW64\\svchost.exe", "C:\\Windows", true, "C:\\Windows\\SysWOW64\\svchost.exe"},
        {"C:\\Windows\\System32x\\a.exe", "C:\\Windows", true, "C:\\Windows\\System32x\\a.exe"},
        {"C:\\Windows\\notepad.exe", "C:\\Windows", true, "C:\\Windows\\notepad.exe"},
        {"C:\\Program Files\\Windows\\System32\\a.exe", "C:\\Windows", true,
         "C:\\Program Files\\Windows\\System32\\a.exe"},
        {"\\\\server\\share\\System32\\a.exe", "C:\\Windows", true, "\\\\server\\share\\System32\\a.exe"},
        {"C:\\Windows\\System32\\a.exe", "", true, "C:\\Windows\\System32\\a.exe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sys::NativeViewPath(c.path, c.windowsDir, c.wow64), c.expected) << c.path << " wow64=" << c.wow64;
}

TEST(NamedEventsContract, NamedEvents) {
    const std::string name = qztest::Unique("QZTestEvent");
    // PeekNamedEvent gives no value when no event has the name, otherwise the event's signalled
    // state.
    EXPECT_FALSE(sys::PeekNamedEvent(name));
    const auto h = sys::CreateNamedEvent(name, false, false);
    EXPECT_EQ(sys::PeekNamedEvent(name), std::optional<bool>(false));
    EXPECT_TRUE(sys::SetNamedEvent(h));
    // Looking doesn't consume the signal.
    EXPECT_EQ(sys::PeekNamedEvent(name), std::optional<bool>(true));
    EXPECT_EQ(sys::PeekNamedEvent(name), std::optional<bool>(true));
    sys::CloseNamedEvent(h);
    // With its only handle closed, the event no longer exists under its name.
    EXPECT_FALSE(sys::PeekNamedEvent(name));
}

TEST(NamedEventsContract, ASecondCreateOpensTheSameEvent) {
    const std::string name = qztest::Unique("QZTestEventTwice");
    const auto first = sys::CreateNamedEvent(name, true, false);
    EXPECT_TRUE(sys::SetNamedEvent(first));
    // Creating with an existing name opens that event rather than failing or making a new one.
    const auto second = sys::CreateNamedEvent(name, true, false);
    // The existing event keeps its state, and lives while any handle is open.
    EXPECT_EQ(sys::PeekNamedEvent(name), std::optional<bool>(true));
    sys::CloseNamedEvent(first);
    // The second handle keeps the event alive, still signalled.
    EXPECT_EQ(sys::PeekNamedEvent(name), std::optional<bool>(true));
    sys::CloseNamedEvent(second);
    EXPECT_FALSE(sys::PeekNamedEvent(name));
}

TEST(ChildContract, AProgramThatIsNotThereDoesNotStart) {
    // A start failure is reported through run.end and run.error, not by throwing.
    const auto run = sys::RunForOutput("C:\\no-such-folder\\no-such-program.exe", "x", 2000, 1024);
    EXPECT_EQ(run.end, sys::ChildEnd::CantStart);
    EXPECT_TRUE(run.error == 2 || run.error == 3) << run.error;  // file or path not found
    EXPECT_EQ(run.output, "");
}

TEST(ProcessesContract, AProcessThatIsNotThereCannotBeOpened) {
    uint32_t openError = 0;
    // No process has this id. Both queries must fail and set openError themselves, which is why it
    // is reset between them.
    EXPECT_FALSE(proc::QueryProcessStart(0xFFFFFFF0u, openError).has_value());
    EXPECT_EQ(openError, 87u);
    openError = 0;
    EXPECT_FALSE(proc::QueryProcess(0xFFFFFFF0u, openError).has_value());
    EXPECT_EQ(openError, 87u);
}

// A folder's owner and list read back; a path that isn't there has none.
TEST(FileSystemContract, AnAccessListIsReadOrItsAbsenceRaised) {
    const std::string folder = sys::CommonAppDataDir() + "\\" + qztest::Unique("QZAccessList");
    std::filesystem::create_directories(FsPath(folder));
    const files::AccessList list = files::ReadAccessList(folder);
    // rfind at position 0 is a starts-with test for the SID prefix.
    EXPECT_EQ(list.ownerSid.rfind("S-1-", 0), 0u) << list.ownerSid;
    for (const auto& e : list.entries) EXPECT_EQ(e.sid.rfind("S-1-", 0), 0u) << e.sid;
    // Removing the folder makes the second read hit a missing path.
    std::filesystem::remove(FsPath(folder));
    try {
        files::ReadAccessList(folder);
        ADD_FAILURE() << "a missing folder has a list";
    } catch (const SystemError& e) {
        EXPECT_TRUE(e.code() == 2 || e.code() == 3) << e.code();
    }
}

// A read past its bound raises, or gives the bound's worth when asked to cut.
TEST(FileSystemContract, ASharedReadKeepsToItsBound) {
    const std::string folder = sys::CommonAppDataDir() + "\\" + qztest::Unique("QZShared");
    const std::string file = folder + "\\marker.txt";
    std::filesystem::create_directories(FsPath(folder));
    files::WriteNewFile(file, std::vector<uint8_t>{'4', '2', '\n', 'x', 'y'});
    // A bound equal to the file's five bytes reads all of it.
    EXPECT_EQ(files::ReadShared(file, 5).size(), 5u);
    EXPECT_EQ(files::ReadShared(file, 3, files::Beyond::Cut), (std::vector<uint8_t>{'4', '2', '\n'}));
    // With Cut, a bound beyond the file's size gives just the file, five bytes.
    EXPECT_EQ(files::ReadShared(file, 64, files::Beyond::Cut).size(), 5u);
    try {
        // Without Cut, a five-byte file over a bound of four raises ErrorFileTooLarge rather than
        // returning a part.
        files::ReadShared(file, 4);
        ADD_FAILURE() << "a file past the bound was read";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code(), files::ErrorFileTooLarge);
    }
    // remove_all is needed because the folder still holds marker.txt.
    std::filesystem::remove_all(FsPath(folder));
}
