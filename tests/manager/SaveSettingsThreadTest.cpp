/*
 * Tests RunSaveSettings, the apply-settings wizard. It checks the connection, lets the user
 * register an unknown station through a dialog, stops the agent's service, saves the settings
 * file, checks again for a summary, starts the service and reports the end. Every step goes
 * through a TWizardView, and RecordingView flattens those calls into event strings that the tests
 * compare as a whole. Every view call must come through hooks.Synchronize. The main controls stay
 * disabled until EnableMainControls at the end. Sleep is hooked so pauses are recorded instead of
 * waited out.
 */
#include "manager/SaveSettingsThread.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/Utils.h"
#include "manager/Main.h"
#include "tests/manager/ManagerGuard.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::GuardAnswer;
using Strings = std::vector<std::string>;

namespace {

// A successful but empty directory reply; the tests only check that it reaches the dialog
// unchanged.
const std::string kDirectory =
    "<response><result>success</result><station_directory><rooms/><images/><models/></station_directory></response>";

// Records what the wizard shows, and whether each call came through Synchronize.
class RecordingView : public TWizardView {
public:
    Strings events;
    // The fixture's Synchronize hook sets this around each call, and any view call made while it
    // is false is counted below.
    bool inSync = false;
    int callsOutsideSync = 0;
    // Left unset, the dialog returns nullopt, which acts as a cancelled dialog.
    std::optional<std::string> dialogAnswer;

    void AddLine(TMessageKind kind, const std::string& line) override {
        // Success lines get "+ ", failure lines "- " and any other kind two spaces, so one list of
        // strings shows both order and kind.
        Note((kind == TMessageKind::Success ? "+ " : kind == TMessageKind::Failure ? "- " : "  ") + line);
    }
    void HideWait() override { Note("[wait hidden]"); }
    // No event is pushed here; the call only flips controlsEnabled, so anything noted afterwards
    // also lands in whileEnabled.
    void EnableMainControls() override {
        if (!inSync) ++callsOutsideSync;
        controlsEnabled = true;
    }
    std::optional<std::string> ShowRegisterDialog(const std::string& serverDirectory,
                                                  const std::string& serverUri) override {
        Note("[dialog " + serverUri + "]");
        // Kept so a test can check that the fetched directory reaches the dialog as it came.
        shownDirectory = serverDirectory;
        return dialogAnswer;
    }
    void ShowMessagesWindow() override { Note("[messages]"); }
    void FailedToStopAndExit() override { Note("[failed to stop: exit]"); }
    void WizardDone() override { Note("[done]"); }
    std::string shownDirectory;
    // The main window's controls: disabled by the click that started the wizard.
    bool controlsEnabled = false;
    Strings whileEnabled;  // what the wizard showed with the controls enabled

private:
    // Every recorded call except EnableMainControls goes through here, so the Synchronize and
    // enabled-controls checks cover all of them.
    void Note(const std::string& e) {
        if (!inSync) ++callsOutsideSync;
        if (controlsEnabled) whileEnabled.push_back(e);
        events.push_back(e);
    }
};

class ManagerWizard : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        W().virtualSleep = true;
        std::filesystem::create_directories(ToFsPath(GetAgentDataFolder()));
        settings.SetServerUrl("guard.example");
        settings.SetPasswordHash(qztest::kGuardHash);
        StageAgent(true);
        // Runs the callback inline with inSync set, so the test sees which view calls the wizard
        // routed through Synchronize.
        hooks.Synchronize = [this](const std::function<void()>& f) {
            view.inSync = true;
            f();
            view.inSync = false;
        };
        // The wizard's pauses are recorded as a list of milliseconds instead of being slept.
        hooks.Sleep = [this](uint32_t ms) { sleeps.push_back(ms); };
    }
    // The agent's service, settling into each state the wizard asks for.
    void StageAgent(bool running) {
        // The script lists the states the fake reports in turn. A running agent gives Running,
        // Stopped, Running; a stopped agent skips the stop and gives Stopped, Running.
        auto& svc = W().services["tallistoclient"];
        svc.config.name = ServiceName;
        svc.state = {running ? platform::scm::StateRunning : platform::scm::StateStopped, 0, 0, 0};
        // The status query, then the stop (when running) and the start.
        svc.script.clear();
        svc.script.push_back(svc.state);
        if (running) svc.script.push_back({platform::scm::StateStopped, 0, 0, 0});
        svc.script.push_back({platform::scm::StateRunning, 0, 0, 0});
    }
    uint32_t AgentState() { return W().services["tallistoclient"].state.currentState; }
    // Every run also asserts that no view call bypassed Synchronize.
    Strings Run() {
        RunSaveSettings(settings, comm, view, hooks);
        EXPECT_EQ(view.callsOutsideSync, 0);
        return view.events;
    }
    bool Saved() {
        // The error_code overload makes a missing or unreadable path yield false instead of
        // throwing.
        std::error_code ec;
        return std::filesystem::exists(ToFsPath(TSettings::SettingsFilePath()), ec);
    }

    std::shared_ptr<qztest::ManagerGuard> guard = std::make_shared<qztest::ManagerGuard>();
    TCommunicationModule comm{guard};
    TSettings settings;
    RecordingView view;
    TWizardHooks hooks;
    std::vector<uint32_t> sleeps;
};

// The known station's summary, split at its line breaks into one success line each.
const Strings kSummaryLines = {"+ Room : Lab 1", "+ Station Name : WS-01", "+ Host Name : LAB-07",
                               "+ Client IP registered with Tallisto Server : 10.0.0.7"};

Strings Join(std::initializer_list<Strings> parts) {
    Strings out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Strings kEnding = {"   ", "   ", "  Click Finish to exit the Setup Wizard.", "[done]"};

}  // namespace

// Two "test" requests: one before the save and one after it that yields the summary; the Sleep
// hook records three 250 ms pauses.
TEST_F(ManagerWizard, AKnownStationIsSavedAndTheAgentRestarted) {
    const Strings expected =
        Join({{"[wait hidden]", "[messages]", "+ Tallisto Service has been stopped", "+ Settings are saved"},
              kSummaryLines,
              {"+ Tallisto Service successfully started"},
              kEnding});
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{250, 250, 250}));
    EXPECT_EQ(guard->Requests(), (Strings{"test", "test"}));
    EXPECT_EQ(AgentState(), platform::scm::StateRunning);

    TSettings saved;
    ASSERT_TRUE(saved.LoadFromFile(TSettings::SettingsFilePath()));
    EXPECT_EQ(saved.ServerUrl(), "guard.example");
    EXPECT_EQ(saved.PasswordHash(), qztest::kGuardHash);
}

// The first test says not listed, so the directory is fetched and shown with the server URI. The
// dialog's answer is posted as add_ws, and the second test then finds the known station.
TEST_F(ManagerWizard, AnUnknownStationIsRegisteredFromTheDialog) {
    guard->Test({GuardAnswer::Byte(qztest::kNotListed), GuardAnswer::Doc(qztest::KnownStationReply())});
    guard->Directory(GuardAnswer::Doc(kDirectory));
    view.dialogAnswer = "<command version=\"1.0\"/>";
    const Strings expected = Join({{"[wait hidden]", "[dialog " + settings.ServerURI() + "]", "[messages]",
                                    "+ Workstation has been added successfully",
                                    "+ Tallisto Service has been stopped", "+ Settings are saved"},
                                   kSummaryLines,
                                   {"+ Tallisto Service successfully started"},
                                   kEnding});
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(view.shownDirectory, kDirectory);
    EXPECT_EQ(guard->Requests(), (Strings{"test", "directory", "add_ws", "test"}));
    EXPECT_EQ(guard->Registered(), Strings{"<command version=\"1.0\"/>"});
}

// The refusal and the server's reason become two failure lines, yet the save and the restart still
// happen. The later not-listed verdict, split at its line breaks, becomes the two failure lines
// after the save.
TEST_F(ManagerWizard, ARefusedRegistrationIsAFailureLineAndTheWizardGoesOn) {
    guard->Test({GuardAnswer::Byte(qztest::kNotListed)});
    guard->Directory(GuardAnswer::Doc(kDirectory));
    guard->Registration(GuardAnswer::Doc(qztest::ResultReply(false, "duplicate name")));
    view.dialogAnswer = "<command/>";
    const Strings expected = {"[wait hidden]",
                              "[dialog " + settings.ServerURI() + "]",
                              "[messages]",
                              "- Workstation failed to register with Tallisto Server",
                              "- duplicate name",
                              "+ Tallisto Service has been stopped",
                              "+ Settings are saved",
                              "- Client workstation does not have a record on the server",
                              "- or client IP address is invalid",
                              "+ Tallisto Service successfully started"};
    EXPECT_EQ(Run(), Join({expected, kEnding}));
}

// No dialogAnswer acts as a cancel: no add_ws is sent, but the wizard still stops the agent and
// saves the file.
TEST_F(ManagerWizard, ACancelledDialogRegistersNothing) {
    guard->Test({GuardAnswer::Byte(qztest::kNotListed)});
    guard->Directory(GuardAnswer::Doc(kDirectory));
    const Strings events = Run();
    const Strings start = {"[wait hidden]", "[dialog " + settings.ServerURI() + "]", "[messages]",
                           "+ Tallisto Service has been stopped"};
    ASSERT_GE(events.size(), start.size());
    EXPECT_EQ(Strings(events.begin(), events.begin() + 4), start);
    EXPECT_EQ(guard->Requests(), (Strings{"test", "directory", "test"}));
    EXPECT_TRUE(guard->Registered().empty());
    EXPECT_TRUE(Saved());
}

// A stopped agent is reported as already stopped instead of being stopped again, and it is still
// started at the end.
TEST_F(ManagerWizard, AStoppedAgentIsSaidSoAndStartedAtTheEnd) {
    StageAgent(false);
    const Strings expected =
        Join({{"[wait hidden]", "[messages]", "+ Tallisto Service already stopped", "+ Settings are saved"},
              kSummaryLines,
              {"+ Tallisto Service successfully started"},
              kEnding});
    EXPECT_EQ(Run(), expected);
    EXPECT_EQ(AgentState(), platform::scm::StateRunning);
}

// The script holds only the running state, so the stop never completes. The wizard calls
// FailedToStopAndExit and returns without saving, pausing, testing again or reaching done.
TEST_F(ManagerWizard, AnAgentThatWontStopEndsTheProgramBeforeAnythingIsSaved) {
    auto& svc = W().services["tallistoclient"];
    svc.script = {svc.state};  // the stop never completes
    EXPECT_EQ(Run(), (Strings{"[wait hidden]", "[messages]", "[failed to stop: exit]"}));
    EXPECT_FALSE(Saved());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(guard->Requests(), Strings{"test"});
}

TEST_F(ManagerWizard, FailuresToSaveOrStartAreLinesAndTheWizardEnds) {
    // Enough replace failures to defeat every retry of moving the settings file into place.
    W().replaceFailures = 5;  // every retry of the move
    W().services["tallistoclient"].startFails = true;
    // The second answer serves the test after the save, so its decrypt failure replaces the
    // summary with the password message.
    guard->Test({GuardAnswer::Doc(qztest::KnownStationReply()), GuardAnswer::Byte(qztest::kDecryptFailed)});
    const Strings expected = {"[wait hidden]",
                              "[messages]",
                              "+ Tallisto Service has been stopped",
                              "- Settings are not saved",
                              "- Invalid server connection password",
                              "- Tallisto service could not be started!"};
    EXPECT_EQ(Run(), Join({expected, kEnding}));
    // The start failed, so the agent stays in the stopped state the wizard left it in.
    EXPECT_EQ(AgentState(), platform::scm::StateStopped);
}

// The exception's text becomes a failure line and is logged with the "Apply settings error:"
// prefix, after which the wizard goes straight to done.
TEST_F(ManagerWizard, AnErrorInTheViewStillEndsTheWizard) {
    bool threw = false;
    hooks.Synchronize = [&](const std::function<void()>& f) {
        view.inSync = true;
        // The messages window fails to show once.
        if (!threw && view.events.size() == 1) {
            threw = true;
            // inSync is cleared before throwing so later calls are still checked against it.
            view.inSync = false;
            throw std::runtime_error("window gone");
        }
        f();
        view.inSync = false;
    };
    EXPECT_EQ(Run(), (Strings{"[wait hidden]", "- window gone", "[done]"}));
    EXPECT_TRUE(log->Has("Apply settings error: window gone"));
}

// Never two workers at once: the controls that start one stay disabled while
// the wizard fetches the directory, shows the dialog and goes through its
// steps, and come back once it has ended.
class WizardControls : public ManagerWizard {
protected:
    // An empty whileEnabled means nothing was shown after EnableMainControls, and controlsEnabled
    // being true means that call did happen, so the controls came back only at the end.
    void ExpectDisabledUntilTheEnd() {
        const Strings events = Run();
        ASSERT_GE(events.size(), 2u);
        EXPECT_EQ(events.back(), "[done]");
        EXPECT_EQ(view.whileEnabled, Strings{});
        EXPECT_TRUE(view.controlsEnabled);
    }
};

TEST_F(WizardControls, AKnownStation) { ExpectDisabledUntilTheEnd(); }

TEST_F(WizardControls, AnUnknownStationThroughTheDirectoryAndTheDialog) {
    guard->Test({GuardAnswer::Byte(qztest::kNotListed), GuardAnswer::Doc(qztest::KnownStationReply())});
    guard->Directory(GuardAnswer::Doc(kDirectory));
    view.dialogAnswer = "<command version=\"1.0\"/>";
    ExpectDisabledUntilTheEnd();
}

TEST_F(WizardControls, AnErrorInTheView) {
    bool threw = false;
    hooks.Synchronize = [&](const std::function<void()>& f) {
        // Here the throw comes before inSync is set and before the callback runs, so the skipped
        // call records nothing and counts as nothing.
        if (!threw && view.events.size() == 1) {
            threw = true;
            throw std::runtime_error("window gone");
        }
        view.inSync = true;
        f();
        view.inSync = false;
    };
    ExpectDisabledUntilTheEnd();
}
