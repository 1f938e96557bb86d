#include "common/VersionSwitch.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "common/Utils.h"
#include "platform/NamedEvents.h"
#include "platform/SystemInfo.h"
#include "tests/support/TestSupport.h"

using namespace qz;

namespace {

namespace fs = std::filesystem;

// The program folder, in this process's own fake world: tests run side by side.
std::string Folder;
// Where the setup program keeps its markers, in the same world.
std::string UpdateDir() { return platform::sys::CommonAppDataDir() + "\\Update"; }
// The old version has a program the new one dropped; the new one adds one.
const std::vector<std::string> OldNames = {"QZMessenger.exe", "QZService.exe", "gone.exe", "restart.exe"};
const std::vector<std::string> NewNames = {"QZMessenger.exe", "QZService.exe", "added.exe", "restart.exe"};

struct PowerCut : std::runtime_error {
    PowerCut() : std::runtime_error("power cut") {}
};

class VersionSwitchTest : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        Folder = platform::sys::CommonAppDataDir() + "\\Program Files\\Tallisto";
        std::error_code ec;
        fs::remove_all(ToFsPath(Folder), ec);
        fs::create_directories(ToFsPath(Folder + "\\Versions\\next"));
        for (const auto& n : OldNames) Put(Folder + "\\" + n, "old " + n);
        for (const auto& n : NewNames) Put(Folder + "\\Versions\\next\\" + n, "new " + n);
    }
    static void Put(const std::string& path, const std::string& text) {
        std::ofstream(ToFsPath(path), std::ios::binary) << text;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(ToFsPath(path), std::ios::binary);
        if (!in) return "<none>";
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Which version the running names hold: "old", "new", or what is wrong.
    static std::string Running() {
        bool allOld = true, allNew = true;
        for (const auto& n : OldNames) allOld = allOld && Get(Folder + "\\" + n) == "old " + n;
        for (const auto& n : NewNames) allNew = allNew && Get(Folder + "\\" + n) == "new " + n;
        if (allOld && Get(Folder + "\\added.exe") == "<none>") return "old";
        if (allNew) return "new";
        std::string mixed = "mixed:";
        for (const auto& n : {"QZMessenger.exe", "QZService.exe", "added.exe", "gone.exe", "restart.exe"})
            mixed += std::string(" ") + n + "=" + Get(Folder + "\\" + n);
        return mixed;
    }
    // Every file below the program folder with its content.
    static std::map<std::string, std::string> Tree() {
        std::map<std::string, std::string> t;
        for (auto it = fs::recursive_directory_iterator(ToFsPath(Folder)); it != fs::recursive_directory_iterator(); ++it)
            t[fs::relative(it->path(), ToFsPath(Folder)).generic_string()] =
                it->is_directory() ? "<dir>" : Get(Folder + "\\" + fs::relative(it->path(), ToFsPath(Folder)).string());
        return t;
    }
    // A hook that cuts the power at the given step (counting from 0); -1 never.
    static std::function<void(const std::string&)> CutAt(int at, int* count = nullptr) {
        auto n = std::make_shared<int>(0);
        return [at, n, count](const std::string&) {
            if (count) ++*count;
            if ((*n)++ == at) throw PowerCut();
        };
    }
};

}  // namespace

TEST_F(VersionSwitchTest, SwitchMovesTheNewVersionInAndKeepsThePreviousUntilCommitted) {
    TVersionSwitch sw(Folder);
    ASSERT_EQ(sw.CheckNext({}), "");
    sw.Switch("1.0.0.1", "1.0.0.2", true);
    EXPECT_EQ(Running(), "new");
    const auto r = sw.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->State, TSwitchRecord::TState::Trial);
    EXPECT_TRUE(r->NeedExchange);
    EXPECT_EQ(r->Names, NewNames);
    for (const auto& n : {"QZMessenger.exe", "QZService.exe", "restart.exe"})
        EXPECT_EQ(Get(sw.Previous() + "\\" + n), std::string("old ") + n);
    EXPECT_FALSE(fs::exists(ToFsPath(sw.Next())));
    // The trial's outcome: kept, or the previous version back.
    EXPECT_FALSE(sw.Proven());
    sw.MarkProven("1.0.0.2");
    EXPECT_TRUE(sw.Proven());
    sw.Commit();
    EXPECT_EQ(Running(), "new");
    EXPECT_FALSE(sw.Read());
    EXPECT_FALSE(fs::exists(ToFsPath(sw.Previous())));
    EXPECT_FALSE(sw.Proven());
}

TEST_F(VersionSwitchTest, UndoPutsThePreviousVersionBackAndLeavesNoNewOne) {
    TVersionSwitch sw(Folder);
    sw.Switch("1.0.0.1", "1.0.0.2", true);
    sw.MarkProven("1.0.0.2");
    sw.Undo();
    EXPECT_EQ(Running(), "old");
    EXPECT_FALSE(sw.Read());
    EXPECT_FALSE(sw.Proven());
    EXPECT_FALSE(fs::exists(ToFsPath(sw.Next())));
    EXPECT_FALSE(fs::exists(ToFsPath(sw.Previous())));
}

TEST_F(VersionSwitchTest, NextIsCheckedBeforeAnythingRunningIsTouched) {
    const struct {
        const char* what;
        std::function<void()> stage;
        std::function<std::string(const std::string&)> check;
        std::string why;
    } cases[] = {
        {"a program refused", [] {},
         [](const std::string& p) { return p.find("restart.exe") != std::string::npos ? "hash mismatch" : ""; },
         "restart.exe: hash mismatch"},
        {"no agent", [] { fs::remove(ToFsPath(Folder + "\\Versions\\next\\QZService.exe")); }, {},
         "the new version lacks QZService.exe"},
        {"a folder inside", [] { fs::create_directories(ToFsPath(Folder + "\\Versions\\next\\sub")); }, {},
         "the new version holds a folder, sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        TVersionSwitch sw(Folder);  // each set-up's world has its own folder
        c.stage();
        const auto before = Tree();
        EXPECT_EQ(sw.CheckNext(c.check), c.why);
        EXPECT_EQ(Tree(), before);
    }
}

// A power loss at every step of the switch, and then at every step of the
// start-up's recovery, leaves one whole version the service can start: the
// previous one where the switch was cut short, the new one on trial where it
// had finished. The recovery is the same at each repetition.
TEST_F(VersionSwitchTest, APowerLossAtAnyStepLeavesOneWholeVersion) {
    int steps = 0;
    TVersionSwitch(Folder, CutAt(-1, &steps)).Switch("1.0.0.1", "1.0.0.2", true);
    ASSERT_GT(steps, 8);
    for (int cut = 0; cut <= steps; ++cut) {
        SCOPED_TRACE("switch cut at step " + std::to_string(cut));
        SetUp();
        try {
            TVersionSwitch(Folder, CutAt(cut)).Switch("1.0.0.1", "1.0.0.2", true);
        } catch (const PowerCut&) {
        }
        const auto record = TVersionSwitch(Folder).Read();
        const bool onTrial = record && record->State == TSwitchRecord::TState::Trial;
        const auto afterSwitch = Tree();
        // The recovery cut short in turn at each of its own steps, then run whole.
        int recoverySteps = 0;
        {
            SetUp();
            try {
                TVersionSwitch(Folder, CutAt(cut)).Switch("1.0.0.1", "1.0.0.2", true);
            } catch (const PowerCut&) {
            }
            TVersionSwitch(Folder, CutAt(-1, &recoverySteps)).Recover(false);
        }
        for (int again = 0; again <= recoverySteps; ++again) {
            SCOPED_TRACE("recovery cut at step " + std::to_string(again));
            SetUp();
            try {
                TVersionSwitch(Folder, CutAt(cut)).Switch("1.0.0.1", "1.0.0.2", true);
            } catch (const PowerCut&) {
            }
            ASSERT_EQ(Tree(), afterSwitch);
            try {
                TVersionSwitch(Folder, CutAt(again)).Recover(false);
            } catch (const PowerCut&) {
            }
            const auto outcome = TVersionSwitch(Folder).Recover(false);
            if (onTrial) {
                EXPECT_EQ(outcome, TVersionSwitch::TRecovery::Trial);
                EXPECT_EQ(Running(), "new");
                EXPECT_EQ(Get(Folder + "\\Versions\\previous\\QZService.exe"), "old QZService.exe");
            } else {
                EXPECT_TRUE(outcome == TVersionSwitch::TRecovery::Undone ||
                            outcome == TVersionSwitch::TRecovery::Nothing);
                EXPECT_EQ(Running(), "old");
                EXPECT_FALSE(TVersionSwitch(Folder).Read());
            }
            // Once more: nothing changes.
            const auto settled = Tree();
            TVersionSwitch(Folder).Recover(false);
            EXPECT_EQ(Tree(), settled);
        }
    }
}

// A power loss during the watcher's undo or commit is finished the same way.
TEST_F(VersionSwitchTest, APowerLossDuringUndoOrCommitIsFinishedAtStartUp) {
    for (const bool commit : {false, true}) {
        int steps = 0;
        SetUp();
        TVersionSwitch(Folder).Switch("1.0.0.1", "1.0.0.2", true);
        commit ? TVersionSwitch(Folder, CutAt(-1, &steps)).Commit() : TVersionSwitch(Folder, CutAt(-1, &steps)).Undo();
        for (int cut = 0; cut < steps; ++cut) {
            SCOPED_TRACE(std::string(commit ? "commit" : "undo") + " cut at step " + std::to_string(cut));
            SetUp();
            TVersionSwitch(Folder).Switch("1.0.0.1", "1.0.0.2", true);
            try {
                TVersionSwitch s(Folder, CutAt(cut));
                commit ? s.Commit() : s.Undo();
            } catch (const PowerCut&) {
            }
            const auto outcome = TVersionSwitch(Folder).Recover(false);
            if (commit && outcome == TVersionSwitch::TRecovery::Trial) {
                // Cut before the record went: the trial stands, for a watcher to decide again.
                EXPECT_EQ(Running(), "new");
            } else if (commit) {
                EXPECT_EQ(outcome, TVersionSwitch::TRecovery::Nothing);
                EXPECT_EQ(Running(), "new");
                EXPECT_FALSE(fs::exists(ToFsPath(Folder + "\\Versions\\previous")));
            } else if (outcome == TVersionSwitch::TRecovery::Trial) {
                // Cut before the undo touched anything: still on trial, for a watcher to decide.
                EXPECT_EQ(cut, 0);
                EXPECT_EQ(Running(), "new");
            } else {
                // Undone at start-up, or (cut after the record went) done already.
                EXPECT_TRUE(outcome == TVersionSwitch::TRecovery::Undone ||
                            outcome == TVersionSwitch::TRecovery::Nothing);
                EXPECT_EQ(Running(), "old");
                EXPECT_FALSE(TVersionSwitch(Folder).Read());
            }
        }
    }
}

TEST_F(VersionSwitchTest, AWatcherThatRunsIsLeftItsRecordAndADamagedRecordIsLeftAlone) {
    TVersionSwitch sw(Folder);
    try {
        TVersionSwitch(Folder, CutAt(4)).Switch("1.0.0.1", "1.0.0.2", true);
    } catch (const PowerCut&) {
    }
    const auto before = Tree();
    EXPECT_EQ(sw.Recover(true), TVersionSwitch::TRecovery::Watched);
    EXPECT_EQ(Tree(), before);
    Put(Folder + "\\Versions\\switch.txt", "state=trial\r\nfile=..\\..\\Windows\\x.exe\r\n");
    const auto planted = Tree();
    EXPECT_EQ(sw.Recover(false), TVersionSwitch::TRecovery::Damaged);
    EXPECT_EQ(Tree(), planted);
}

// ---- the watcher ----

namespace {

class UpdateWatchTest : public VersionSwitchTest {
protected:
    void SetUp() override {
        VersionSwitchTest::SetUp();
        now = 0;
        running = true;
        actions.clear();
        std::error_code ec;
        fs::remove_all(ToFsPath(UpdateDir()), ec);
        fs::create_directories(ToFsPath(UpdateDir()));
        Put(UpdateDir() + "\\QZSetup.start", "501");
    }
    TWatchHooks Hooks() {
        TWatchHooks h;
        h.NowMs = [this] { return now; };
        h.Sleep = [this](uint32_t ms) {
            now += ms;
            if (onTick) onTick();
        };
        h.StopService = [this] {
            actions.push_back("stop " + Running());
            running = false;
            return true;
        };
        h.StartService = [this] {
            actions.push_back("start " + Running());
            running = startWorks;
            return startWorks;
        };
        h.Running = [this] { return running; };
        h.Report = [this](const std::string& line, bool) { reports.push_back(line); };
        h.Check = [](const std::string&) { return std::string(); };
        return h;
    }
    std::vector<std::string> Update(const std::string& exchange = "1") {
        return {"/update", Folder, "1.0.0.1", "1.0.0.2", exchange, "600", UpdateDir() + "\\QZSetup.start"};
    }
    uint64_t now = 0;
    bool running = true, startWorks = true;
    std::function<void()> onTick;
    std::vector<std::string> actions, reports;
};

}  // namespace

TEST_F(UpdateWatchTest, TheNewVersionStaysWhenItProvesItselfWithinTheBound) {
    // The new agent's first exchange comes after a minute.
    onTick = [this] {
        if (now == 60000) TVersionSwitch(Folder).MarkProven("1.0.0.2");
    };
    EXPECT_EQ(RunUpdateWatch(Update(), Hooks()), 0);
    EXPECT_EQ(actions, (std::vector<std::string>{"stop new", "start new"}));
    EXPECT_EQ(Running(), "new");
    EXPECT_FALSE(TVersionSwitch(Folder).Read());
    EXPECT_FALSE(fs::exists(ToFsPath(Folder + "\\Versions")) && !fs::is_empty(ToFsPath(Folder + "\\Versions")));
    EXPECT_EQ(Get(UpdateDir() + "\\QZSetup.ok"), "501");
    EXPECT_EQ(Get(UpdateDir() + "\\QZSetup.start"), "<none>");
    EXPECT_EQ(now, 60000u);
}

TEST_F(UpdateWatchTest, ThePreviousVersionComesBackWhenTheNewOneDoesNotProveItself) {
    const struct {
        const char* what;
        bool runs;  // the new agent runs (but never completes an exchange) or exits at start
    } cases[] = {{"never exchanges", true}, {"exits at start", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        onTick = [this, &c] { running = c.runs; };
        EXPECT_EQ(RunUpdateWatch(Update(), Hooks()), 1);
        EXPECT_EQ(now, 600000u);
        EXPECT_EQ(actions, (std::vector<std::string>{"stop new", "start new", "stop new", "start old"}));
        EXPECT_EQ(Running(), "old");
        EXPECT_TRUE(running);
        EXPECT_FALSE(TVersionSwitch(Folder).Read());
        EXPECT_FALSE(fs::exists(ToFsPath(Folder + "\\Versions\\next")));
        // The version that runs finds the start marker alone: "win-3".
        EXPECT_EQ(Get(UpdateDir() + "\\QZSetup.start"), "501");
        EXPECT_EQ(Get(UpdateDir() + "\\QZSetup.ok"), "<none>");
    }
}

TEST_F(UpdateWatchTest, WithoutAnExchangeAskedARunningServiceIsProof) {
    EXPECT_EQ(RunUpdateWatch(Update("0"), Hooks()), 0);
    EXPECT_EQ(Running(), "new");
    EXPECT_EQ(now, 0u);
}

TEST_F(UpdateWatchTest, ARefusedVersionTouchesNothingThatRuns) {
    auto h = Hooks();
    h.Check = [](const std::string& p) { return p.find("QZMessenger") != std::string::npos ? "the file carries no signature" : ""; };
    EXPECT_EQ(RunUpdateWatch(Update(), h), 1);
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(Running(), "old");
    EXPECT_FALSE(fs::exists(ToFsPath(Folder + "\\Versions\\next")));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "Update to 1.0.0.2 refused, QZMessenger.exe: the file carries no signature");
}

// The agent finds a trial nobody watches (the watcher was killed, or the power
// went): a watcher it starts with /watch decides, on the same bound.
TEST_F(UpdateWatchTest, AWatcherStartedLaterDecidesATrialNobodyWatched) {
    TVersionSwitch(Folder).Switch("1.0.0.1", "1.0.0.2", true);
    EXPECT_EQ(TVersionSwitch(Folder).Recover(false), TVersionSwitch::TRecovery::Trial);
    EXPECT_EQ(RunUpdateWatch({"/watch", Folder, "600", UpdateDir() + "\\QZSetup.start"}, Hooks()), 1);
    EXPECT_EQ(actions, (std::vector<std::string>{"stop new", "start old"}));
    EXPECT_EQ(Running(), "old");
    SetUp();
    TVersionSwitch(Folder).Switch("1.0.0.1", "1.0.0.2", true);
    TVersionSwitch(Folder).MarkProven("1.0.0.2");
    EXPECT_EQ(RunUpdateWatch({"/watch", Folder, "600"}, Hooks()), 0);
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(Running(), "new");
}

// While the watcher runs, its event tells the agent's start-up to leave the record alone.
TEST_F(UpdateWatchTest, TheWatchersEventLivesExactlyAsLongAsTheWatcher) {
    bool seen = false;
    onTick = [&] { seen = platform::sys::PeekNamedEvent(UpdateWatcherEvent).has_value(); };
    EXPECT_EQ(RunUpdateWatch(Update(), Hooks()), 1);
    EXPECT_TRUE(seen);
    EXPECT_FALSE(platform::sys::PeekNamedEvent(UpdateWatcherEvent).has_value());
}

TEST_F(UpdateWatchTest, AWatcherKilledMidSwitchLeavesTheRunningAgentAndTheStartUpUndoesIt) {
    int steps = 0;
    {
        TVersionSwitch counter(Folder, CutAt(-1, &steps));
        counter.Switch("1.0.0.1", "1.0.0.2", true);
    }
    // Step 0 writes the record: before it nothing was touched.
    for (int cut = 1; cut < steps - 2; ++cut) {
        SCOPED_TRACE(cut);
        SetUp();
        try {
            TVersionSwitch(Folder, CutAt(cut)).Switch("1.0.0.1", "1.0.0.2", true);
        } catch (const PowerCut&) {
        }
        // Nobody stopped the service: the previous agent still runs, from its renamed program.
        EXPECT_TRUE(running);
        EXPECT_EQ(TVersionSwitch(Folder).Recover(false), TVersionSwitch::TRecovery::Undone);
        EXPECT_EQ(Running(), "old");
    }
}

// A watcher that put the previous version back ran from the new one's files,
// which stay in Next until it ends; the agent removes them afterwards, never
// while a switch is under way.
TEST_F(VersionSwitchTest, LeftoversGoOnlyWhenNoSwitchIsUnderWay) {
    TVersionSwitch sw(Folder);
    sw.Switch("1.0.0.1", "1.0.0.2", true);
    const auto before = Tree();
    EXPECT_FALSE(sw.RemoveLeftovers());
    EXPECT_EQ(Tree(), before);
    sw.Undo();
    // What the watcher's own image would have kept there.
    fs::create_directories(ToFsPath(sw.Next()));
    Put(sw.Next() + "\\restart.exe", "new restart.exe");
    fs::create_directories(ToFsPath(sw.Previous()));
    Put(sw.Previous() + "\\DOZudezoz.exe", "old DOZudezoz.exe");
    EXPECT_TRUE(sw.RemoveLeftovers());
    EXPECT_FALSE(fs::exists(ToFsPath(sw.Next())));
    EXPECT_FALSE(fs::exists(ToFsPath(sw.Previous())));
    EXPECT_EQ(Running(), "old");
}

// A second update while one is on trial, or while another watcher runs,
// touches nothing of it.
TEST_F(UpdateWatchTest, AnUpdateUnderWayIsNeverTouchedByAnother) {
    TVersionSwitch(Folder).Switch("1.0.0.1", "1.0.0.2", true);
    const auto trial = Tree();
    EXPECT_EQ(RunUpdateWatch(Update(), Hooks()), 1);
    EXPECT_EQ(Tree(), trial);
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(reports, std::vector<std::string>{"Update to 1.0.0.2 refused, an update is under way already"});
    reports.clear();
    const auto other = platform::sys::CreateNamedEvent(UpdateWatcherEvent, true, false);
    EXPECT_EQ(RunUpdateWatch({"/watch", Folder, "600"}, Hooks()), 1);
    platform::sys::CloseNamedEvent(other);
    EXPECT_EQ(Tree(), trial);
    EXPECT_EQ(reports, std::vector<std::string>{"Another update's watcher runs"});
}
