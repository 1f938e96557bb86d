// What the Linux backend answers for the seam's plain facts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "platform/Accounts.h"
#include "platform/Clock.h"
#include "platform/CodePage.h"
#include "platform/Errors.h"
#include "platform/Library.h"
#include "platform/NamedEvents.h"
#include "platform/Security.h"
#include "platform/SystemInfo.h"
#include "platform/linux/Posix.h"

using namespace platform;

// Callers above the seam compare Windows' numbers: errno arrives as them.
TEST(LinuxErrors, ErrnoArrivesInTheSeamsNumbers) {
    // Each errno is paired with the seam code callers expect; EACCES and EPERM share one code, as
    // do ENOSPC and EDQUOT.
    const std::pair<int, uint32_t> cases[] = {
        {ENOENT, 2},   {ENOTDIR, 3},           {EACCES, ErrorAccessDenied}, {EPERM, ErrorAccessDenied},
        {EEXIST, ErrorFileExists}, {ESRCH, 87}, {EINVAL, 87},             {ENOSPC, ErrorDiskFull},
        {EDQUOT, ErrorDiskFull},   {ENOTEMPTY, 145},
    };
    for (const auto& [err, code] : cases) {
        EXPECT_EQ(posix::SeamCode(err), code) << err;
        // LastErrorCode reads errno itself, so setting errno directly must give the same mapping
        // as SeamCode.
        errno = err;
        EXPECT_EQ(LastErrorCode(), code) << err;
    }
    // One without an equivalent keeps the system's own text.
    EXPECT_EQ(SystemErrorText(posix::SeamCode(EPROTO)), std::strerror(EPROTO));
    try {
        // The thrown error keeps the mapped code (2), and its text is the given context, ": ", and
        // the seam's message.
        posix::ThrowErrno(ENOENT, "/no/such");
        FAIL();
    } catch (const SystemError& e) {
        EXPECT_EQ(e.code(), 2u);
        EXPECT_EQ(std::string(e.what()), "/no/such: The system cannot find the file specified");
    }
}

TEST(LinuxSystemInfo, TheProgramAndTheMachine) {
    // The module path is the resolved target of /proc/self/exe.
    EXPECT_EQ(sys::ModulePath(), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(sys::CurrentProcessId(), static_cast<uint32_t>(getpid()));
    const std::string name = sys::ComputerNetName();
    EXPECT_FALSE(name.empty());
    // Only the host's short name: it contains no dot.
    EXPECT_EQ(name.find('.'), std::string::npos);
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("/install"), const_cast<char*>("ü")};
    // argv[0] is dropped, and a UTF-8 argument is passed through byte for byte.
    EXPECT_EQ(sys::CommandLineArgs(3, argv), (std::vector<std::string>{"/install", "ü"}));
    EXPECT_TRUE(sys::NativeProcessorArchitecture().has_value());
    EXPECT_GE(sys::GetOsVersion().major, 3u);  // the kernel's release
    // On this backend the conversion leaves UTF-8 text unchanged.
    EXPECT_EQ(sys::Utf8ToAnsi("Grüße"), "Grüße");
}

TEST(LinuxClock, LocalTimeIsTheSeamsDayCount) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff moves UTC seconds to local time; one day is 1.0. At now = 0 with offset 0 the
    // count is 25569.0, and local noon adds 0.5.
    const double expected = 25569.0 + static_cast<double>(now + local.tm_gmtoff) / 86400.0;
    // Within a minute: the two readings are taken apart.
    EXPECT_NEAR(sys::NowLocal(), expected, 60.0 / 86400.0);
    const uint64_t a = sys::TickCountMs();
    // Two reads in order must never go backwards.
    EXPECT_GE(sys::TickCountMs(), a);
}

TEST(LinuxAccounts, FullNameIsTheCommentsFirstPart) {
    EXPECT_TRUE(acct::LocalUserFullName("root").has_value());
    // An unknown user and an empty name both give no full name.
    EXPECT_FALSE(acct::LocalUserFullName("qz-no-such-user").has_value());
    EXPECT_FALSE(acct::LocalUserFullName("").has_value());
}

TEST(LinuxLibrary, OnlyAFullPathIsLoaded) {
    // A bare library name is refused, not searched for, even for libc.
    EXPECT_FALSE(lib::CallBoolEntry("libc.so.6", "getpid").has_value());
    EXPECT_FALSE(lib::CallBoolEntry("/no/such/library.so", "entry").has_value());
}

// An event is there while any handle holds it, in any process.
TEST(LinuxNamedEvents, AnotherProcessSeesTheEventWhileItIsHeld) {
    // The pid keeps the name unique for this run.
    const std::string name = "Global\\QZLinuxEvent" + std::to_string(getpid());
    const auto h = sys::CreateNamedEvent(name, false, false);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Reports what it sees before and after the parent sets it, then closes nothing of its own.
        char c = 0;
        const auto before = sys::PeekNamedEvent(name);
        // Blocks until the parent has set the event; a failed read exits 9, and the parent's read
        // below then fails.
        if (read(ready[0], &c, 1) != 1) _exit(9);
        const auto after = sys::PeekNamedEvent(name);
        // Each reading is sent as its digit, or 'n' when the event was not found.
        const char answer[2] = {static_cast<char>(before ? ('0' + *before) : 'n'), static_cast<char>(after ? ('0' + *after) : 'n')};
        _exit(write(done[1], answer, 2) == 2 ? 0 : 9);
    }
    EXPECT_TRUE(sys::SetNamedEvent(h));
    ASSERT_EQ(write(ready[1], "x", 1), 1);
    char seen[2] = {};
    ASSERT_EQ(read(done[0], seen, 2), 2);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(seen[0] == '0' || seen[0] == '1');  // the child may look before or after the set
    EXPECT_EQ(seen[1], '1');
    // Pulsing works while a handle still holds the event.
    EXPECT_TRUE(sys::PulseExistingNamedEvent(name));
    sys::CloseNamedEvent(h);
    // After the last handle closes, the event is gone for both peek and pulse.
    EXPECT_FALSE(sys::PeekNamedEvent(name));
    EXPECT_FALSE(sys::PulseExistingNamedEvent(name));
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(LinuxSecurity, TheCallerAndOthersAsTokens) {
    const auto own = sec::OpenCurrentTokenForQuery();
    ASSERT_NE(own, 0u);
    // Root reports the local system SID; anyone else gets S-1-22-1 followed by the effective uid.
    EXPECT_EQ(sec::TokenUserSid(own), geteuid() == 0 ? sec::LocalSystemSid : "S-1-22-1-" + std::to_string(geteuid()));
    if (geteuid() == 0) {
        EXPECT_TRUE(sec::TokenIsAdmin(own));
    }
    // A process's token is its real user's.
    const auto self = sec::OpenProcessTokenForQuery(static_cast<sec::ProcessHandle>(getpid()));
    ASSERT_NE(self, 0u);
    EXPECT_EQ(sec::TokenUserSid(self), sec::TokenUserSid(own));
    sec::CloseToken(self);
    sec::CloseToken(own);
    if (geteuid() == 0) {
        // A process of nobody's, who is in none of the administrators' groups.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 65534 is the account the checks below expect as S-1-22-1-65534; a failed switch
            // exits at once.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(9);
            for (;;) pause();
        }
        sec::TokenHandle theirs = 0;
        // Polls up to 500 × 10 ms = 5 s, until the child's user switch is visible. The first pass
        // closes the empty handle 0.
        for (int i = 0; i < 500 && sec::TokenUserSid(theirs) != "S-1-22-1-65534"; ++i) {
            sec::CloseToken(theirs);
            usleep(10000);
            theirs = sec::OpenProcessTokenForQuery(static_cast<sec::ProcessHandle>(child));
        }
        EXPECT_EQ(sec::TokenUserSid(theirs), "S-1-22-1-65534");
        EXPECT_FALSE(sec::TokenIsAdmin(theirs));
        sec::CloseToken(theirs);
        // Kill and reap the child, so no process outlives the test.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // A pid that no process has gives handle 0.
    EXPECT_EQ(sec::OpenProcessTokenForQuery(0xFFFFFFF0u), 0u);
    // nobody is in no administrators' group on any system we run on.
    EXPECT_EQ(sec::AccountSidString("nobody"), "S-1-22-1-65534");
    EXPECT_EQ(sec::AccountSidString("HOST\\root"), sec::LocalSystemSid);
    EXPECT_EQ(sec::AccountSidString("Administrators"), sec::AdministratorsSid);
    try {
        sec::AccountSidString("qz-no-such-user");
        FAIL();
    } catch (const SystemError& e) {
        // An unknown account throws 1332.
        EXPECT_EQ(e.code(), 1332u);
    }
}

#include "platform/Firewall.h"
#include "platform/Processes.h"

// The firewall is the administrator's: every call is refused as unsupported.
TEST(LinuxFirewall, EveryCallIsUnsupported) {
    // Each call is wrapped so one loop can check that every call throws 50 and none succeeds.
    const std::function<void()> calls[] = {
        [] { fw::RenameRules([](const fw::RuleView&) { return std::string(); }); },
        [] { fw::RemoveRule("x"); },
        [] { fw::AddRule({}); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "a firewall call succeeded";
        } catch (const SystemError& e) {
            EXPECT_EQ(e.code(), 50u);
        }
    }
}

TEST(LinuxProcessHandles, AHandleIsTheIdOfAProcessThatIsThere) {
    const auto self = proc::OpenProcessAllAccess(sys::CurrentProcessId());
    ASSERT_NE(self, 0u);
    EXPECT_EQ(proc::ProcessImagePath(self), sys::ModulePath());
    proc::CloseProcess(self);
    // Both a pid with no process and pid 0 give no handle.
    EXPECT_EQ(proc::OpenProcessAllAccess(0xFFFFFFF0u), 0u);
    EXPECT_EQ(proc::OpenProcessAllAccess(0), 0u);
}
