/*
 * Tests unattended setup. ParseUnattendedParams reads the [Params] section of an INI-style text.
 * RunUnattendedSetup checks the listener port, key pins, the update opt-out and the firewall scope
 * before stopping the agent. It then writes the settings and agent registry values, starts the
 * agent again and deletes the file only when everything succeeded. When room, model and image are
 * all given, it also tests the connection, fetches the directory, turns the names into ids with
 * FindDirectoryIds and registers the station, logging to Autoreg.log. Fresh resets the fake
 * platform, the log and the stub server between table cases.
 */
#include "manager/Unattended.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/Settings.h"
#include "common/Text.h"
#include "common/Utils.h"
#include "tests/manager/ManagerGuard.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::GuardAnswer;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

const std::string kDefaultHash = "YHPbWGFM+IHNox7JSHsHAg==";  // "HiddenMarigold"
// The hash the tests expect for the password "harbour", used both as server password and as unlock
// password.
const std::string kHarbourHash = "CGCbzzh9ExYqUp+8Dt/1CA==";
const std::string kSpacedHash = "Rp6DQXCQ8X8fiVZof6bjRw==";   // " spaced "

// Room 12's name has surrounding blanks, so matching a name against it shows that trimming applies
// on the directory's side too.
const std::string kDirectory = R"(<response><result>success</result><station_directory>
  <rooms><room id="11"><name>Lab A</name></room><room id="12"><name> Physics Lab </name></room></rooms>
  <images><image id="31"><name>Win11 Base</name></image></images>
  <models><model id="21"><name>OptiPlex</name></model></models>
</station_directory></response>)";

void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(ToFsPath(path).parent_path());
    // Written in binary so line endings such as "\r\n" reach the reader exactly as given.
    std::ofstream(ToFsPath(path), std::ios::binary) << text;
}

using qztest::PathExists;

std::string AutoregLog() {
    // Read in binary so the log's "\r\n" line endings stay for the tests to match.
    std::ifstream in(ToFsPath(GetAgentDataFolder() + "logs\\Autoreg.log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ManagerUnattended : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        W().virtualSleep = true;
        // This computer name becomes the station name sent with a registration.
        W().computerName = "LAB PC 7";
        fs::create_directories(ToFsPath(GetAgentDataFolder()));
    }
    // TearDown and SetUp give each table case a clean fake platform and log; a new guard drops
    // scripted answers and recorded requests.
    void Fresh() {
        TearDown();
        SetUp();
        guard = std::make_shared<qztest::ManagerGuard>();
    }
    // The agent's service: stops, then starts, when asked.
    void StageAgent() {
        // The script is just the stop and start states. A run that stops and restarts the agent
        // empties it, so a size of 2 afterwards shows the agent was never touched.
        auto& svc = W().services["tallistoclient"];
        svc.config.name = "TallistoClient";
        svc.state = {platform::scm::StateRunning, 0, 0, 0};
        svc.script = {{platform::scm::StateStopped, 0, 0, 0}, {platform::scm::StateRunning, 0, 0, 0}};
    }
    // The guard is shared with this module, so requests the run makes are visible to the test
    // afterwards.
    void Configure(const std::string& ini) {
        WriteFile(UnattendedConfigPath(), ini);
        TCommunicationModule comm(guard);
        RunUnattendedSetup(comm);
    }
    // Saved settings under which the stub server knows the station.
    void SaveKnownSettings() {
        TSettings s;
        s.SetServerUrl("guard.example");
        s.SetPasswordHash(qztest::kGuardHash);
        ASSERT_TRUE(s.SaveSettings());
    }
    // The unlock password's hash lands in this value, as the table below shows; an absent value
    // gives nullopt.
    std::optional<std::string> Telephone() {
        const auto v = platform::reg::QueryValue(AgentKey(), "telephone");
        return v ? std::optional<std::string>(v->text) : std::nullopt;
    }

    std::shared_ptr<qztest::ManagerGuard> guard = std::make_shared<qztest::ManagerGuard>();
};

}  // namespace

// Keys are read only inside the [Params] section. Section and key names ignore case and blanks,
// and a leading BOM is skipped. Values are trimmed and lose one pair of quotes. ';' lines are
// ignored, and the first of repeated keys wins. A missing serverip or serverpassword takes its
// default, while an empty serverip stays empty.
TEST(ManagerUnattendedFile, ReadAsTheSystemReadsIniFiles) {
    const struct {
        std::string text;
        std::string ip, password, unlock, room;
        bool hasUnlock;
    } cases[] = {
        {"", "127.0.0.2", "HiddenMarigold", "", "", false},
        {"[Params]\nserverip=10.0.0.1\n", "10.0.0.1", "HiddenMarigold", "", "", false},
        {"\xEF\xBB\xBF[params]\r\nServerIP = 10.0.0.1 \r\nSERVERPASSWORD=\"  pw  \"\r\n", "10.0.0.1", "  pw  ", "", "",
         false},
        {"[ Params ]\nunlockpassword='secret'\nroom=  Lab A  \n", "127.0.0.2", "HiddenMarigold", "secret", "Lab A",
         true},
        // Keys of other sections, comments and repeats don't count.
        {"[Other]\nserverip=1.1.1.1\n[Params]\n;serverip=2.2.2.2\nserverip=3.3.3.3\nserverip=4.4.4.4\n[More]\n"
         "serverpassword=nope\n",
         "3.3.3.3", "HiddenMarigold", "", "", false},
        {"[Params]\nserverip=\nunlockpassword=\n", "", "HiddenMarigold", "", "", false},
        {"serverip=5.5.5.5\n", "127.0.0.2", "HiddenMarigold", "", "", false},
    };
    // An empty unlockpassword counts as not given, so HasUnlockPassword is false just as when the
    // key is absent.
    for (const auto& c : cases) {
        const TUnattendedParams p = ParseUnattendedParams(c.text);
        EXPECT_EQ(p.ServerIp, c.ip) << c.text;
        EXPECT_EQ(p.ServerPassword, c.password) << c.text;
        EXPECT_EQ(p.HasUnlockPassword, c.hasUnlock) << c.text;
        EXPECT_EQ(p.UnlockPassword, c.unlock) << c.text;
        EXPECT_EQ(p.Room, c.room) << c.text;
    }
}

// Each key is left out in turn to show that the missing one keeps its default or its old value.
// Room and model without image never trigger registration.
TEST_F(ManagerUnattended, EachKeyMissingInTurn) {
    const struct {
        std::string ini;
        std::string url, hash;
        std::optional<std::string> telephone;
    } cases[] = {
        {"[Params]\nserverip=10.9.8.7\n", "10.9.8.7", kDefaultHash, "untouched"},
        {"[Params]\nserverpassword=harbour\n", "127.0.0.2", kHarbourHash, "untouched"},
        {"[Params]\nserverip=10.9.8.7\nserverpassword=\" spaced \"\nunlockpassword=harbour\n", "10.9.8.7",
         kSpacedHash, kHarbourHash},
        {"[Params]\nunlockpassword=' spaced '\nroom=Lab A\nmodel=OptiPlex\n", "127.0.0.2", kDefaultHash,
         kSpacedHash},
    };
    for (const auto& c : cases) {
        Fresh();
        StageAgent();
        // Seeds the value so the table can show it is left alone unless unlockpassword is given.
        TUtils::WriteRegistryKey("telephone", "untouched");
        Configure(c.ini);
        TSettings saved;
        ASSERT_TRUE(saved.LoadFromFile(TSettings::SettingsFilePath())) << c.ini;
        EXPECT_EQ(saved.ServerUrl(), c.url) << c.ini;
        EXPECT_EQ(saved.PasswordHash(), c.hash) << c.ini;
        EXPECT_EQ(Telephone(), c.telephone) << c.ini;
        // Without all of room, model and image nobody asks the server.
        EXPECT_TRUE(guard->Requests().empty()) << c.ini;
        EXPECT_FALSE(PathExists(UnattendedConfigPath())) << c.ini;
        EXPECT_EQ(W().services["tallistoclient"].state.currentState, platform::scm::StateRunning) << c.ini;
        // An empty script shows both the stop and the start were consumed.
        EXPECT_TRUE(W().services["tallistoclient"].script.empty()) << c.ini;  // stopped, then started
        EXPECT_TRUE(log->Has("Start unattended setup"));
    }
}

TEST_F(ManagerUnattended, ThePasswordNeverReachesTheLog) {
    Configure("[Params]\nserverip=10.9.8.7\nserverpassword=Tr0ub4dor\n");
    // The server password is masked in the logged parameters, and no log line carries it.
    EXPECT_TRUE(log->Has("ServerIp=10.9.8.7, ServerPassword=***"));
    for (const auto& line : log->Lines()) EXPECT_EQ(line.find("Tr0ub4dor"), std::string::npos) << line;
}

// Existing settings are loaded first and only the keys given in the file change, so the port 9001
// and room "kept" survive.
TEST_F(ManagerUnattended, OtherSettingsSurviveTheRun) {
    TSettings before;
    before.SetListenerPort(9001);
    before.SetRoomName("kept");
    ASSERT_TRUE(before.SaveSettings());
    Configure("[Params]\nserverip=10.9.8.7\n");
    TSettings after;
    ASSERT_TRUE(after.LoadFromFile(TSettings::SettingsFilePath()));
    EXPECT_EQ(after.ListenerPort(), 9001);
    EXPECT_EQ(after.RoomName(), "kept");
    EXPECT_EQ(after.ServerUrl(), "10.9.8.7");
}

TEST_F(ManagerUnattended, TheListenerPortIsSetWhenGivenAndCheckedBeforeTheAgentStops) {
    StageAgent();
    Configure("[Params]\nserverip=10.9.8.7\nlistenerport=\"8099\"\n");
    TSettings after;
    ASSERT_TRUE(after.LoadFromFile(TSettings::SettingsFilePath()));
    EXPECT_EQ(after.ListenerPort(), 8099);
    EXPECT_EQ(after.ServerUrl(), "10.9.8.7");
    EXPECT_FALSE(PathExists(UnattendedConfigPath()));

    // "80x" does not parse, while "0" and "70000" fall outside the port range; all three are
    // refused with the same message before the agent is stopped.
    for (const std::string bad : {"80x", "0", "70000"}) {
        Fresh();
        StageAgent();
        Configure("[Params]\nserverip=10.9.8.7\nlistenerport=" + bad + "\n");
        EXPECT_TRUE(log->Has("Deploy Setting error:Exception : listenerport is not a port number: " + bad)) << bad;
        EXPECT_TRUE(PathExists(UnattendedConfigPath())) << bad;
        // Never stopped: its stop and start are still to come.
        EXPECT_EQ(W().services["tallistoclient"].script.size(), 2u) << bad;
        // No settings file exists because the run stopped before saving anything.
        EXPECT_FALSE(fs::exists(ToFsPath(TSettings::SettingsFilePath()))) << bad;
    }
}

// Key pins (the update publishers', the guard server's) reach the agent's key;
// pins that don't parse leave the agent running and untouched, the file kept
// for another try; a key not given leaves its value as it was.
TEST_F(ManagerUnattended, KeyPinsAreSetWhenGivenAndCheckedBeforeTheAgentStops) {
    // Two 64-character pins, one lower case and one upper case, given as a comma-separated list.
    const std::string pin(64, 'a'), other(64, 'B');
    // Both pin keys go through the same three cases: accepted, refused and not given.
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"updatepublisher", UpdatePublisherValue},
                                     {"serverpin", ServerPinValue}}) {
        SCOPED_TRACE(key);
        Fresh();
        StageAgent();
        Configure("[Params]\nserverip=10.9.8.7\n" + key + "=\"" + pin + ", " + other + "\"\n");
        // The list is stored exactly as given, with its ", " separator.
        EXPECT_EQ(TUtils::ReadRegistryKey(value), pin + ", " + other);
        EXPECT_FALSE(PathExists(UnattendedConfigPath()));

        Fresh();
        StageAgent();
        TUtils::WriteRegistryKey(value, pin);
        // "12ab" is not a pin, so the old pin stays, the agent is left untouched and the file is
        // kept.
        Configure("[Params]\nserverip=10.9.8.7\n" + key + "=12ab\n");
        const auto lines = log->Lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            // rfind with position 0 is a prefix test; the rejected value must also appear in the
            // message.
            return l.rfind("Deploy Setting error:Exception : " + key + " is not a list of key pins: ", 0) == 0 &&
                   l.find("12ab") != std::string::npos;
        }));
        EXPECT_TRUE(PathExists(UnattendedConfigPath()));
        EXPECT_EQ(W().services["tallistoclient"].script.size(), 2u);
        EXPECT_EQ(TUtils::ReadRegistryKey(value), pin);

        Fresh();
        StageAgent();
        TUtils::WriteRegistryKey(value, pin);
        Configure("[Params]\nserverip=10.9.8.7\n");
        EXPECT_EQ(TUtils::ReadRegistryKey(value), pin);
    }
}

// The administrator's opt-out of the update check ("allowunsignedupdates",
// 1 or 0) reaches the agent's key; anything else leaves the agent running and
// untouched, the file kept; not given, the value stays as it was.
TEST_F(ManagerUnattended, TheUpdateCheckOptOutIsSetWhenGivenAndCheckedBeforeTheAgentStops) {
    // An empty given means the line is left out of the file. The value is trimmed and unquoted, so
    // "\"0\"" is accepted while " 2" is refused and logged as "2".
    const struct {
        std::string before, given, after;
        bool applied;
    } cases[] = {
        {"", "1", "1", true},
        {"1", "\"0\"", "0", true},
        {"1", "", "1", true},
        {"0", "yes", "0", false},
        {"", " 2", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("before \"" + c.before + "\", given \"" + c.given + "\"");
        Fresh();
        StageAgent();
        if (!c.before.empty()) TUtils::WriteRegistryKey(AllowUnsignedUpdatesValue, c.before);
        // The key line is only added when a value is given, so the empty case tests an absent key
        // rather than an empty one.
        Configure("[Params]\nserverip=10.9.8.7\n" + (c.given.empty() ? "" : "allowunsignedupdates=" + c.given + "\n"));
        EXPECT_EQ(TUtils::ReadRegistryKey(AllowUnsignedUpdatesValue), c.after);
        EXPECT_EQ(PathExists(UnattendedConfigPath()), !c.applied);
        if (c.applied) continue;
        EXPECT_TRUE(log->Has("Deploy Setting error:Exception : allowunsignedupdates is not 0 or 1: " + Trim(c.given)));
        // Never stopped: its stop and start are still to come.
        EXPECT_EQ(W().services["tallistoclient"].script.size(), 2u);
    }
}

// The firewall rule's scope ("firewallscope") reaches the agent's key in the
// firewall's own form; anything else leaves the agent running and untouched.
TEST_F(ManagerUnattended, TheFirewallScopeIsSetWhenItIsAListOfAddresses) {
    // Commas separate addresses, and ranges and CIDR forms are accepted. A value containing ';' or
    // a blank is refused, and the old scope stays.
    const struct {
        std::string given, after;
        bool applied;
    } cases[] = {
        {"10.20.0.0/16,LocalSubnet", "10.20.0.0/16,LocalSubnet", true},
        {"\"192.168.1.5-192.168.1.9\"", "192.168.1.5-192.168.1.9", true},
        {"", "10.0.0.0/8", true},  // not given: as it was
        {"10.0.0.1;calc.exe", "10.0.0.0/8", false},
        {"10.0.0.1 10.0.0.2", "10.0.0.0/8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("given \"" + c.given + "\"");
        Fresh();
        StageAgent();
        TUtils::WriteRegistryKey(FirewallScopeValue, "10.0.0.0/8");
        Configure("[Params]\nserverip=10.9.8.7\n" + (c.given.empty() ? "" : "firewallscope=" + c.given + "\n"));
        EXPECT_EQ(TUtils::ReadRegistryKey(FirewallScopeValue), c.after);
        EXPECT_EQ(PathExists(UnattendedConfigPath()), !c.applied);
        if (c.applied) continue;
        EXPECT_TRUE(log->Has("Deploy Setting error:Exception : firewallscope is not a list of addresses: " + c.given));
        EXPECT_EQ(W().services["tallistoclient"].script.size(), 2u);
    }
}

// Each case fails at a different step. In every case the file is kept and the agent ends up
// running again.
TEST_F(ManagerUnattended, AFailingStepLeavesTheFileForAnotherTry) {
    const struct {
        std::string name;
        std::string ini;
        std::function<void()> stage;
        std::string logged;
        uint32_t agentAfter;
    } cases[] = {
        // The run breaks off after the stop: the agent is started again all the same.
        {"registry refuses", "[Params]\nunlockpassword=x\n", [] { platform::fake::W().registryReadOnly = true; },
         "Deploy Setting error:SystemError : Access is denied", platform::scm::StateRunning},
        {"settings not saved", "[Params]\nserverip=1.2.3.4\n", [] { platform::fake::W().replaceFailures = 1000; },
         "Deploy Setting error:Exception : The settings could not be saved", platform::scm::StateRunning},
        {"oversized file", "[Params]\nserverip=1.2.3.4\n;" + std::string(70000, 'x') + "\n", [] {},
         "Deploy Setting error:SystemError : System error 223", platform::scm::StateRunning},
    };
    for (const auto& c : cases) {
        Fresh();
        StageAgent();
        c.stage();
        Configure(c.ini);
        EXPECT_TRUE(log->Has(c.logged)) << c.name;
        EXPECT_TRUE(PathExists(UnattendedConfigPath())) << c.name;
        EXPECT_EQ(W().services["tallistoclient"].state.currentState, c.agentAfter) << c.name;
    }
}

// Both the registry write and the restart fail; the restart failure is logged with the service's
// configured name.
TEST_F(ManagerUnattended, AnAgentThatWontStartAgainIsLogged) {
    StageAgent();
    W().services["tallistoclient"].startFails = true;
    W().registryReadOnly = true;
    Configure("[Params]\nunlockpassword=x\n");
    EXPECT_TRUE(log->Has("Deploy Setting error: the service TallistoClient did not start again"));
}

// Names are trimmed and compared without case on both sides; a name not found gives -1, and each
// of the three is looked up separately.
TEST(ManagerUnattendedDirectory, NamesMatchTrimmedAndWithoutCase) {
    const struct {
        std::string room, model, image;
        int roomId, modelId, imageId;
    } cases[] = {
        {"Lab A", "OptiPlex", "Win11 Base", 11, 21, 31},
        {"  PHYSICS lab ", "optiplex", " win11 base", 12, 21, 31},
        {"Lab B", "OptiPlex", "Win11 Base", -1, 21, 31},
        {"Lab A", "Latitude", "Win10", 11, -1, -1},
    };
    for (const auto& c : cases) {
        const TDirectoryIds ids = FindDirectoryIds(kDirectory, c.room, c.model, c.image);
        EXPECT_EQ(ids.Room, c.roomId) << c.room;
        EXPECT_EQ(ids.Model, c.modelId) << c.model;
        EXPECT_EQ(ids.Image, c.imageId) << c.image;
    }
}

// The directory is read in order, rooms then models then images, and ids found before a fault are
// kept while the rest stay -1. A failure result gives all -1 without an xml error line.
TEST_F(ManagerUnattended, ABrokenDirectoryFindsOnlyWhatCameBeforeTheFault) {
    const struct {
        std::string directory;
        int room, model, image;
        bool xmlError;
    } cases[] = {
        {"<response><result>failure</result></response>", -1, -1, -1, false},
        {"not xml", -1, -1, -1, true},
        {"<r><result>success</result></r>", -1, -1, -1, true},
        {"<r><result>success</result><station_directory><rooms><room id=\"4\"><name>A</name></room></rooms>"
         "<models><model id=\"x\"><name>M</name></model></models></station_directory></r>",
         4, -1, -1, true},
        {"<r><result>success</result><station_directory><rooms><room id=\"4\"><name>A</name></room></rooms>"
         "<models><model id=\"5\"><name>M</name></model></models></station_directory></r>",
         4, 5, -1, true},
    };
    for (const auto& c : cases) {
        Fresh();
        const TDirectoryIds ids = FindDirectoryIds(c.directory, "a", "m", "i");
        EXPECT_EQ(ids.Room, c.room) << c.directory;
        EXPECT_EQ(ids.Model, c.model) << c.directory;
        EXPECT_EQ(ids.Image, c.image) << c.directory;
        bool logged = false;
        // Any log line starting with "xml error" counts.
        for (const auto& line : log->Lines()) logged = logged || line.rfind("xml error", 0) == 0;
        EXPECT_EQ(logged, c.xmlError) << c.directory;
    }
}

// Every outcome here ends with nothing registered, a last line in Autoreg.log and the file
// deleted; registration failures do not keep the file for another run.
TEST_F(ManagerUnattended, RegistrationOutcomesGoToItsLog) {
    const std::string names = "room= physics LAB\nmodel=OptiPlex\nimage=Win11 Base\n";
    const auto notListed = GuardAnswer::Byte(qztest::kNotListed);
    const struct {
        std::string name;
        GuardAnswer test;
        std::string password;
        GuardAnswer directory;
        std::string names;
        Strings requests;
        std::string last;
    } cases[] = {
        {"known", GuardAnswer::Doc(qztest::KnownStationReply()), "harbour", GuardAnswer::Doc(kDirectory), names,
         {"test"}, "Workstation is already registered"},
        {"wrong password", notListed, "not the one", GuardAnswer::Doc(kDirectory), names, {"test"},
         "Can not register workstation: wrong password"},
        {"down", GuardAnswer::NoReply(), "harbour", GuardAnswer::Doc(kDirectory), names, {"test"},
         "Can not register workstation: can not connect"},
        {"banned", GuardAnswer::Byte(qztest::kBanned), "harbour", GuardAnswer::Doc(kDirectory), names, {"test"},
         "Can not register workstation: unknown server response"},
        {"no change", GuardAnswer::Byte(qztest::kNoChange), "harbour", GuardAnswer::Doc(kDirectory), names, {"test"},
         "Can not register workstation: unknown server response"},
        {"unknown room", notListed, "harbour", GuardAnswer::Doc(kDirectory),
         "room=Chemistry\nmodel=OptiPlex\nimage=Win11 Base\n", {"test", "directory"},
         "Can not find room Chemistry on the server"},
        {"unknown model", notListed, "harbour", GuardAnswer::Doc(kDirectory),
         "room=Lab A\nmodel=Latitude\nimage=Nope\n", {"test", "directory"},
         "Can not find model Latitude on the server"},
        {"unknown image", notListed, "harbour", GuardAnswer::Doc(kDirectory),
         "room=Lab A\nmodel=OptiPlex\nimage=Nope\n", {"test", "directory"}, "Can not find image Nope on the server"},
        {"directory refused", notListed, "harbour", GuardAnswer::Byte(qztest::kDecryptFailed), names,
         {"test", "directory"}, "Can not find room physics LAB on the server"},
    };
    for (const auto& c : cases) {
        Fresh();
        guard->Test({c.test});
        guard->Directory(c.directory);
        // Registration is tried only because room, model and image are all present.
        Configure("[Params]\nserverip=guard.example\nserverpassword=" + c.password + "\n" + c.names);
        EXPECT_EQ(guard->Requests(), c.requests) << c.name;
        EXPECT_TRUE(guard->Registered().empty()) << c.name;
        const std::string text = AutoregLog();
        EXPECT_NE(text.find("Start autoreg\r\n"), std::string::npos) << c.name;
        EXPECT_NE(text.find(c.last + "\r\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_FALSE(PathExists(UnattendedConfigPath())) << c.name;
    }
}

TEST_F(ManagerUnattended, ANewStationIsRegisteredByName) {
    // The stub answers the test as not listed and serves the directory, so the run goes on to
    // add_ws.
    guard->Test({GuardAnswer::Byte(qztest::kNotListed)});
    guard->Directory(GuardAnswer::Doc(kDirectory));
    // Even on a session host the unattended document says nothing of it.
    W().version.productType = platform::sys::ProductServer;
    // The fake reports a server product with a server-feature row, yet the posted station has no
    // multisession element.
    W().wmiTables["root\\CIMV2|SELECT * FROM Win32_ServerFeature"] = {{{"ID", "130"}}};
    Configure("[Params]\nserverip=guard.example\nserverpassword=harbour\nroom= physics LAB\nmodel=OPTIPLEX\n"
              "image=win11 base\n");

    EXPECT_EQ(guard->Requests(), (Strings{"test", "directory", "add_ws"}));
    ASSERT_EQ(guard->Registered().size(), 1u);
    // The posted body is parsed back with pugixml to check the station the server would receive.
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(guard->Registered()[0].c_str()));
    const pugi::xml_node st = doc.child("command").child("station");
    // The station name is the computer name from SetUp, blanks included.
    EXPECT_EQ(std::string(st.child_value("name")), "LAB PC 7");
    EXPECT_TRUE(st.child("specific_software"));
    EXPECT_EQ(std::string(st.child_value("specific_software")), "");
    EXPECT_FALSE(st.child("multisession"));
    // Room, model and image ids come from the case-insensitive, trimmed matches against
    // kDirectory.
    EXPECT_EQ(std::string(st.child("room").attribute("id").value()), "12");
    EXPECT_EQ(std::string(st.child("model").attribute("id").value()), "21");
    EXPECT_EQ(std::string(st.child("image").attribute("id").value()), "31");

    const std::string text = AutoregLog();
    // Names are logged as given after trimming, so the case of OPTIPLEX and win11 base is kept.
    for (const std::string line :
         {"Start autoreg", "Autoreg: Model Name=OPTIPLEX,Room Name=physics LAB,Image Name=win11 base",
          "Autoreg: Model Id=21,Room Id=12,Image Id=31", "Workstation has been added successfully"})
        EXPECT_NE(text.find(line + "\r\n"), std::string::npos) << line << "\n" << text;
    // Lines below the log's level stay out, and the log goes with the run.
    EXPECT_EQ(text.find("station dir:"), std::string::npos);
    // A line logged after the run must not reach Autoreg.log, which shows that log is detached
    // once the run ends.
    TLogger::Throwing("after the run");
    EXPECT_EQ(AutoregLog().find("after the run"), std::string::npos);
    EXPECT_FALSE(PathExists(UnattendedConfigPath()));
}

// The server's reason is appended after a space; without a reason the line ends right after the
// fixed text.
TEST_F(ManagerUnattended, ARefusedRegistrationLogsTheServersReason) {
    const struct {
        GuardAnswer reply;
        std::string line;
    } cases[] = {
        {GuardAnswer::Doc(qztest::ResultReply(false, "name taken")),
         "Workstation failed to register with Tallisto Server name taken"},
        {GuardAnswer::Doc(qztest::ResultReply(false)), "Workstation failed to register with Tallisto Server\r\n"},
    };
    for (const auto& c : cases) {
        Fresh();
        guard->Test({GuardAnswer::Byte(qztest::kNotListed)});
        guard->Directory(GuardAnswer::Doc(kDirectory));
        guard->Registration(c.reply);
        Configure("[Params]\nserverip=guard.example\nserverpassword=harbour\nroom=Lab A\nmodel=OptiPlex\n"
                  "image=Win11 Base\n");
        EXPECT_NE(AutoregLog().find(c.line), std::string::npos) << c.line;
    }
}

namespace {

// Properties written by UnattendedConfigText and read back by ParseUnattendedParams keep their
// meaning. The port goes after the host and before any path, a port already in the server wins,
// and an empty port leaves the host alone.
TEST(ManagerDeployProperties, AnInstallersPropertiesBecomeTheFileTheReaderGivesBack) {
    struct Case {
        std::string server, port, serverIp;
    } cases[] = {
        {"guard.example.edu", "8080", "guard.example.edu:8080"},
        {"guard.example.edu/korvane", "8080", "guard.example.edu:8080/korvane"},
        {"http://guard/korvane", "81", "http://guard:81/korvane"},
        {"guard:9000/korvane", "8080", "guard:9000/korvane"},
        {" guard ", "", "guard"},
    };
    for (const auto& c : cases) {
        qz::TDeployProperties in;
        in.Server = c.server;
        in.Port = c.port;
        const auto back = qz::ParseUnattendedParams(qz::UnattendedConfigText(in));
        EXPECT_EQ(back.ServerIp, c.serverIp) << c.server;
        // Without a PASSWORD property the reader falls back to the default server password.
        EXPECT_EQ(back.ServerPassword, qz::TUnattendedParams::DefaultServerPassword);
        EXPECT_FALSE(back.HasUnlockPassword);
        EXPECT_TRUE(back.Room.empty());
    }

    // Blanks, quotes and separators survive; a line break can't smuggle in a key.
    qz::TDeployProperties p = qz::ParseDeployProperties(
        "SERVER=guard\nPORT=\nPASSWORD= \"p;w=d\" \nUNLOCKPASSWORD=open\nROOM=Lab A\nMODEL=Desk PC\nIMAGE=Std\nOTHER=x");
    // The appended line break must not start a new room key; the breaks are dropped, and the room
    // comes back as "Lab Aroom=Elsewhere".
    p.Room += "\r\nroom=Elsewhere";
    const auto back = qz::ParseUnattendedParams(qz::UnattendedConfigText(p));
    EXPECT_EQ(back.ServerIp, "guard");
    // Leading and trailing blanks, quotes, ';' and '=' all come back exactly, even though the
    // reader trims values and strips a pair of quotes.
    EXPECT_EQ(back.ServerPassword, " \"p;w=d\" ");
    EXPECT_TRUE(back.HasUnlockPassword);
    EXPECT_EQ(back.UnlockPassword, "open");
    EXPECT_EQ(back.Room, "Lab Aroom=Elsewhere");
    EXPECT_EQ(back.Model, "Desk PC");
    EXPECT_EQ(back.Image, "Std");
}

}  // namespace
