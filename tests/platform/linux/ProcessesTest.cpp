// Processes on Linux: the /proc parsers on texts and on a fixture tree of the
// same shape, then the real tree, ending processes and running children.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "platform/Clock.h"
#include "platform/Processes.h"
#include "platform/SystemInfo.h"
#include "platform/linux/ProcFs.h"

using namespace platform;
namespace fs = std::filesystem;

// The start is field 22 of a stat line, counted from the pid; fields after the name are counted
// from the last ')', so a name with spaces or parentheses doesn't shift them.
TEST(ProcFsParsing, TheStartIsField22AfterTheName) {
    // A line too short to reach field 22, a name without parentheses, and a negative start all
    // give no value.
    const std::pair<std::string, std::optional<uint64_t>> cases[] = {
        {"42 (bash) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 12345 1000 100", 12345},
        // A name may hold spaces and parentheses: the last ')' ends it.
        {"42 (a) b (c) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 777 1000 100", 777},
        {"42 (short) S 1 42", std::nullopt},
        {"42 bash S 1", std::nullopt},
        {"42 (x) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 -5 1000", std::nullopt},
    };
    for (const auto& [text, ticks] : cases) EXPECT_EQ(procfs::StartTicks(text), ticks) << text;
    // The last ')' ends the name "x) y", so the state read after it is Z.
    EXPECT_EQ(procfs::State("9 (x) y) Z 1"), std::optional<char>('Z'));
    // The boot time is the number on the "btime" line; without that line there is none.
    EXPECT_EQ(procfs::BootTime("cpu 1 2\nbtime 1700000000\nprocesses 5\n"), std::optional<int64_t>(1700000000));
    EXPECT_EQ(procfs::BootTime("cpu 1 2\n"), std::nullopt);
    // The real uid is the first number on the "Uid:" line.
    EXPECT_EQ(procfs::RealUid("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\n"), std::optional<uint32_t>(1000));
    EXPECT_EQ(procfs::RealUid("Name:\tx\n"), std::nullopt);
}

TEST(ProcFsParsing, TheLoginSessionComesFromTheCgroup) {
    const uint32_t greeter = procfs::GreeterSessionBase;
    // Only a session-N.scope directly under a user-N.slice counts: "c2" maps to GreeterSessionBase
    // + 2, the systemd-named line gives 17, and a bad suffix, an empty id, 0, a number too large
    // for 32 bits, a system.slice scope or empty text all give 0.
    const std::pair<const char*, uint32_t> cases[] = {
        {"0::/user.slice/user-1000.slice/session-3.scope\n", 3},
        {"0::/user.slice/user-1000.slice/session-c2.scope\n", greeter + 2},
        {"12:pids:/\n1:name=systemd:/user.slice/user-1001.slice/session-17.scope\n0::/\n", 17},
        {"0::/system.slice/cron.service\n", 0},
        // The user's own service manager runs outside any session.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n", 0},
        {"0::/user.slice/user-1000.slice/session-3.scopex\n", 0},
        {"0::/user.slice/user-1000.slice/session-.scope\n", 0},
        {"0::/user.slice/user-1000.slice/session-0.scope\n", 0},
        {"0::/user.slice/user-1000.slice/session-99999999999.scope\n", 0},
        {"0::/system.slice/session-3.scope\n", 0},
        {"", 0},
    };
    for (const auto& [text, session] : cases) EXPECT_EQ(procfs::SessionFromCgroup(text), session) << text;
}

// Stages a tree shaped like /proc in a temporary folder, so the parsers can read it through a root
// other than /proc.
class ProcFsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qz-proc-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        Write("stat", "cpu 1 2 3\nbtime 1700000000\n");
        // The start is written as 250 seconds' worth of clock ticks, so with btime 1700000000 the
        // start comes to 1700000250 seconds.
        Write("42/stat", "42 (fire fox) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 " +
                             std::to_string(250 * sysconf(_SC_CLK_TCK)) + " 1000 100\n");
        Write("42/status", "Name:\tfire fox\nUid:\t1000\t1000\t1000\t1000\n");
        Write("42/cgroup", "0::/user.slice/user-1000.slice/session-3.scope\n");
        // A dangling link whose target ends in " (deleted)"; the expected exe has that suffix
        // removed.
        fs::create_symlink("/usr/lib/fire fox/fire fox (deleted)", root_ + "/42/exe");
        // A kernel thread: no program, no session.
        Write("2/stat", "2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0\n");
        Write("2/status", "Name:\tkthreadd\nUid:\t0\t0\t0\t0\n");
        Write("2/cgroup", "0::/\n");
        // Non-numeric entries such as self and sys are not processes; Pids lists only 2 and 42, in
        // ascending order.
        Write("self/stat", "not a process\n");
        Write("sys/x", "");
    }
    void TearDown() override { fs::remove_all(root_); }
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
        std::ofstream(root_ + "/" + rel) << text;
    }
    std::string root_;
};

TEST_F(ProcFsFixture, OnePassReadsEachProcessFolder) {
    EXPECT_EQ(procfs::Pids(root_), (std::vector<uint32_t>{2, 42}));
    // The error is an output filled in when Read fails.
    uint32_t error = 0;
    const auto app = procfs::Read(root_, 42, error);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->exe, "/usr/lib/fire fox/fire fox");
    EXPECT_TRUE(app->started);
    EXPECT_DOUBLE_EQ(app->startSeconds, 1700000250.0);
    EXPECT_EQ(app->uid, 1000u);
    EXPECT_EQ(app->session, 3u);
    EXPECT_EQ(app->state, 'S');
    const auto kernel = procfs::Read(root_, 2, error);
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->exe, "");
    EXPECT_EQ(kernel->exeError, 2u);
    EXPECT_EQ(kernel->session, 0u);
    // A pid with no folder gives no result and sets the error.
    EXPECT_FALSE(procfs::Read(root_, 99, error));
    EXPECT_EQ(error, 87u);
    // A listing reads the start alone.
    const auto listed = procfs::Read(root_, 42, error, true);
    ASSERT_TRUE(listed);
    EXPECT_DOUBLE_EQ(listed->startSeconds, 1700000250.0);
    EXPECT_EQ(listed->exe, "");
    EXPECT_FALSE(listed->uidKnown);
}

TEST(LinuxProcesses, TheCallerIsListedAndDescribedAlike) {
    uint32_t error = 0;
    const auto self = proc::QueryProcess(sys::CurrentProcessId(), error);
    ASSERT_TRUE(self) << error;
    // The process's image path must agree with ModulePath for the same running program.
    EXPECT_EQ(self->imagePath, sys::ModulePath());
    EXPECT_EQ(self->timesError, 0u);
    EXPECT_GT(self->startTime, 25569.0);
    EXPECT_LE(self->startTime, sys::NowLocal());
    const auto start = proc::QueryProcessStart(sys::CurrentProcessId(), error);
    ASSERT_TRUE(start);
    // A start-only query gives the same start as the full query.
    EXPECT_EQ(start->startTime, self->startTime);
    const auto list = proc::ListProcesses();
    ASSERT_TRUE(list);
    bool found = false;
    for (const auto& p : *list)
        if (p.pid == sys::CurrentProcessId()) {
            found = true;
            // The listed entry for this process is marked as having its start, and that start
            // matches the full query's.
            EXPECT_TRUE(p.startListed);
            EXPECT_EQ(p.startTime, self->startTime);
        }
    EXPECT_TRUE(found);
    // A pid this high isn't expected to exist, so the query fails and sets the error.
    EXPECT_FALSE(proc::QueryProcess(0xFFFFFFF0u, error));
    EXPECT_EQ(error, 87u);
}

// Listings after the first read only what's new: a process started between
// them is listed with its own start, one that ended is gone, and the rest
// keep the starts read before.
TEST(LinuxProcesses, LaterListingsFollowStartsAndEnds) {
    // Maps each listed pid to its start, so that listings can be compared by pid.
    auto starts = [] {
        std::map<uint32_t, double> out;
        const auto list = proc::ListProcesses();
        EXPECT_TRUE(list);
        if (list)
            for (const auto& p : *list) out[p.pid] = p.startTime;
        return out;
    };
    const auto first = starts();
    // The child waits in pause until it is killed; _exit keeps it from running the test program's
    // exit handlers.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pause();
        _exit(0);
    }
    const auto second = starts();
    uint32_t error = 0;
    const auto childStart = proc::QueryProcessStart(static_cast<uint32_t>(child), error);
    ASSERT_TRUE(childStart);
    ASSERT_EQ(second.count(static_cast<uint32_t>(child)), 1u);
    EXPECT_EQ(second.at(static_cast<uint32_t>(child)), childStart->startTime);
    // The start of a process present in both listings is unchanged.
    EXPECT_EQ(second.at(sys::CurrentProcessId()), first.at(sys::CurrentProcessId()));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Once the child has been killed and reaped, the next listing leaves it out.
    EXPECT_EQ(starts().count(static_cast<uint32_t>(child)), 0u);
    // The listing gives the folders' inodes with their ids, one each.
    std::vector<uint64_t> inodes;
    // Pids fills the inode list alongside the ids, one per id and none of them zero.
    const auto pids = procfs::Pids("/proc", &inodes);
    ASSERT_EQ(pids.size(), inodes.size());
    EXPECT_EQ(std::count(inodes.begin(), inodes.end(), 0u), 0);
}

// A process that ended is not listed, even while its parent hasn't reaped it;
// one that goes on to run another program keeps its id and start and shows
// another image.
TEST(LinuxProcesses, ListingsPassZombiesAndTellAnExec) {
    auto find = [](uint32_t pid) -> std::optional<proc::ListedProcess> {
        const auto list = proc::ListProcesses();
        if (list)
            for (const auto& p : *list)
                if (p.pid == pid) return p;
        return std::nullopt;
    };
    // The pipe holds the child back until "before" has been recorded, so the listing sees the
    // image from before the exec.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        close(go[1]);
        // The child execs only after it reads a byte; if the pipe closes without one, it exits
        // with 1.
        if (read(go[0], &c, 1) == 1) execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(1);
    }
    close(go[0]);
    const auto before = find(static_cast<uint32_t>(child));
    ASSERT_TRUE(before);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    // The exec has happened once the child's name says so.
    for (int i = 0; i < 200; ++i) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        comm >> name;
        if (name == "sleep") break;
        usleep(10000);
    }
    const auto after = find(static_cast<uint32_t>(child));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->startTime, before->startTime);
    // After the exec the pid and the start stay the same, but the listed image is new.
    EXPECT_NE(after->image, before->image);
    EXPECT_EQ(find(static_cast<uint32_t>(child))->image, after->image);  // and stays so

    // SIGKILL without waitpid leaves the child a zombie.
    kill(child, SIGKILL);
    // Ended, not yet reaped: a zombie, not listed.
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Once the stat state after the name reads Z, the child is a zombie.
        if (text.find(") Z ") != std::string::npos) break;
        usleep(10000);
    }
    // A zombie is not listed, and neither is the child once it has been reaped.
    EXPECT_FALSE(find(static_cast<uint32_t>(child)));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(find(static_cast<uint32_t>(child)));
}

// SIGTERM first; a program that ignores it is killed within the bound.
TEST(LinuxProcesses, EndingAsksThenForces) {
    // Runs once with a child that handles SIGTERM by default and once with a child that ignores
    // it, so the forced path is tested too.
    for (const bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ignoresTerm) signal(SIGTERM, SIG_IGN);
            for (;;) pause();
        }
        // The last argument is the bound; both kinds of child must end within it.
        EXPECT_TRUE(proc::TerminateById(static_cast<uint32_t>(child), 1, 4000));
        // waitpid returns -1 because the child has already been reaped, so it is gone.
        EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // already reaped: it is gone
    }
    EXPECT_FALSE(proc::TerminateById(0xFFFFFFF0u, 1, 100));
    // Asking to end the calling process itself fails as well.
    EXPECT_FALSE(proc::TerminateById(sys::CurrentProcessId(), 1, 100));
}

TEST(LinuxProcesses, AChildsOutputAndEnd) {
    // Takes the program, its arguments as one quoted string, a time bound and a cap on captured
    // output bytes.
    auto run = sys::RunForOutput("/bin/sh", "-c \"printf hello; exit 3\"", 20000, 1024);
    EXPECT_EQ(run.end, sys::ChildEnd::Exited);
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_EQ(run.output, "hello");
    // Endless output stops at the cap: the run ends as TooLong with exactly 1000 bytes kept.
    run = sys::RunForOutput("/bin/sh", "-c \"while :; do echo yyyyyyyy; done\"", 20000, 1000);
    EXPECT_EQ(run.end, sys::ChildEnd::TooLong);
    EXPECT_EQ(run.output.size(), 1000u);
    // A short bound against sleep 30 ends the run as TimedOut.
    run = sys::RunForOutput("/bin/sh", "-c \"sleep 30\"", 200, 1000);
    EXPECT_EQ(run.end, sys::ChildEnd::TimedOut);
    run = sys::RunForOutput("/no/such/program", "", 2000, 1000);
    // A program that can't be started ends as CantStart and carries the error code.
    EXPECT_EQ(run.end, sys::ChildEnd::CantStart);
    EXPECT_EQ(run.error, 2u);
}
