#include "commands/UpdateManager.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "common/Settings.h"
#include "common/Utils.h"
#include "platform/AsciiCase.h"
#include "platform/Processes.h"
#include "platform/SystemInfo.h"
#include "protocol/GuardEventsInfo.h"
#include "sessions/UserCache.h"
#include "tests/support/ScriptedDownloads.h"
#include "tests/support/TestSupport.h"

using namespace qz;

namespace {

namespace fs = std::filesystem;
using Answer = qztest::ScriptedDownloads::Answer;

class UpdateManagerTest : public qztest::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The download's course is tested on a station that opted out of the
        // installer's checks; the checks have their own tests below.
        if (optedOut) TUtils::WriteRegistryKey(AllowUnsignedUpdatesValue, "1");
        W().versionStrings[W().modulePath]["FileVersion"] = runningVersion;
        settings.SetServerUrl("http://guard.lab/korvane");
        downloads = std::make_shared<qztest::ScriptedDownloads>();
        downloads->script = [](const std::string&) { return Answer{"MZ installer"}; };
        TUpdateHooks h;
        h.WaitBeforeMs = 0;
        h.RetryDelayMs = [] { return 20u; };
        h.NewTransport = [this] { return downloads; };
        h.Launch = [this](const std::string& cmd, const std::vector<std::string>& environment, std::string& error) {
            std::lock_guard<std::mutex> hold(m);
            launched.push_back(cmd);
            environments.push_back(environment);
            // What is held against change while it starts.
            std::vector<std::string> held;
            for (const auto& [path, holders] : W().readLocks) held.push_back(path);
            heldAtLaunch.push_back(held);
            error = "The system cannot find the file specified.";
            return launchWorks;
        };
        h.Alert = [this](const std::string& line) {
            std::lock_guard<std::mutex> hold(m);
            alerts.push_back(line);
        };
        // The opt-out is read during the installer's check: a test may act there.
        h.UnsignedAllowed = [this] {
            if (auto act = std::exchange(duringCheck, nullptr)) act();
            return TUtils::ReadRegistryKey(AllowUnsignedUpdatesValue) == "1";
        };
        h.UpdatesItself = [this] { return updatesItself; };
        h.Later = [this](uint32_t ms, std::function<void()> fn) {
            laterMs.push_back(ms);
            later.push_back(std::move(fn));
        };
        journal = std::make_unique<TGuardEventsInfo>(users, false);
        manager = std::make_unique<TUpdateManager>(settings, *journal, h);
    }
    void Offer(const std::string& id, const std::string& file) {
        pugi::xml_document doc;
        pugi::xml_node u = doc.append_child("update");
        u.append_attribute("id") = id.c_str();
        u.append_attribute("file") = file.c_str();
        manager->LoadFromXML(u);
    }
    fs::path Folder() { return ToFsPath(TUpdateManager::GetUpdateFolder()); }
    std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The update events in the journal: "id file state error".
    std::vector<std::string> Events() {
        pugi::xml_document doc;
        pugi::xml_node root = doc.append_child("command");
        journal->SaveEvents(root, "2.5");
        std::vector<std::string> out;
        for (pugi::xml_node e : root.child("events").children("event"))
            if (pugi::xml_node u = e.child("update"))
                out.push_back(std::string(u.attribute("id").value()) + " " + u.attribute("state").value() + " " +
                              u.attribute("error").value());
        return out;
    }
    std::vector<std::string> Launched() {
        std::lock_guard<std::mutex> hold(m);
        return launched;
    }
    bool optedOut = true;
    std::string runningVersion = "1.0.0.1";
    TSettings settings;
    TUserCache users{false};
    std::unique_ptr<TGuardEventsInfo> journal;
    std::shared_ptr<qztest::ScriptedDownloads> downloads;
    std::mutex m;
    std::vector<std::string> launched;
    std::vector<std::vector<std::string>> environments, heldAtLaunch;
    std::vector<std::string> alerts;
    bool launchWorks = true;
    bool updatesItself = true;
    std::function<void()> duringCheck;
    std::vector<uint32_t> laterMs;
    std::vector<std::function<void()>> later;
    std::unique_ptr<TUpdateManager> manager;
};

TEST_F(UpdateManagerTest, AnOfferIsDownloadedMarkedAndStartedOnce) {
    for (int i = 0; i < 3; ++i) Offer("7", "setup 2.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    // Blanks are encoded in the address and kept on the disk.
    EXPECT_EQ(downloads->Urls(), std::vector<std::string>{"GET http://guard.lab:8080/korvane/update/setup%202.exe"});
    EXPECT_EQ(Read(Folder() / "setup 2.exe"), "MZ installer");
    EXPECT_EQ(Read(Folder() / "setup 2.start"), "7");
    const std::string local = TUpdateManager::GetUpdateFolder() + "\\setup 2.exe";
    EXPECT_EQ(Launched(), std::vector<std::string>{"\"" + local + "\" /SP- /VERYSILENT /SUPPRESSMSGBOXES"});
    EXPECT_TRUE(log->Has("Hooray. We need update id=7, filename=setup 2.exe"));
    EXPECT_TRUE(Events().empty());
}

// The installer unpacks helpers into its temporary folder and runs them as the
// system: that folder is the update folder's own, never the system's (which
// every user may write), and what was checked is held against change until it
// has started.
TEST_F(UpdateManagerTest, TheInstallerStartsHeldAndWithATemporaryFolderOfItsOwn) {
    Offer("7", "setup.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    const std::string folder = TUpdateManager::GetUpdateFolder();
    ASSERT_EQ(Launched().size(), 1u);
    EXPECT_EQ(environments[0], (std::vector<std::string>{"TEMP=" + folder + "\\Temp", "TMP=" + folder + "\\Temp"}));
    EXPECT_TRUE(fs::is_directory(Folder() / "Temp"));
    EXPECT_EQ(heldAtLaunch[0], std::vector<std::string>{platform::AsciiLower(folder + "\\setup.exe")});
    EXPECT_TRUE(W().readLocks.empty());  // let go once it has started

    // The agent's own start of a program passes the variables on.
    platform::sys::StartHidden("\"x.exe\"", environments[0]);
    EXPECT_EQ(W().startedEnvironments.back(), environments[0]);
}

// A file another program holds open for writing could change after the check:
// it doesn't run.
TEST_F(UpdateManagerTest, AnInstallerThatCantBeHeldDoesntRun) {
    W().openForWriting.insert(platform::AsciiLower(TUpdateManager::GetUpdateFolder() + "\\setup.exe"));
    Offer("7", "setup.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    EXPECT_TRUE(Launched().empty());
    EXPECT_FALSE(fs::exists(Folder() / "setup.start"));
    EXPECT_EQ(Events(), std::vector<std::string>{"7 False win-2"});
    bool logged = false;
    for (const auto& l : log->Lines()) logged |= l.rfind("Update refused, setup.exe (id=7) can't be held against change - ", 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(UpdateManagerTest, TheInstallerIsWrittenFreshNeverThroughWhatHasItsName) {
    const fs::path precious = ToFsPath(W().commonAppData) / "precious.txt";
    std::ofstream(precious) << "keep";
    fs::create_directories(Folder());
    // A hard link looks like any file to the folder's securing, which removes only links.
    if (!qztest::kHostIsWindows)
        fs::create_hard_link(precious, Folder() / "setup.exe");
    else
        std::ofstream(Folder() / "setup.exe") << "old";
    Offer("7", "setup.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    EXPECT_EQ(Read(precious), "keep");
    EXPECT_EQ(Read(Folder() / "setup.exe"), "MZ installer");
    EXPECT_EQ(Read(Folder() / "setup.start"), "7");
    // Each made with the protected list, not the old file's.
    const std::string folder = TUpdateManager::GetUpdateFolder() + "\\";
    for (const char* f : {"setup.exe", "setup.start"})
        EXPECT_EQ(W().fileLists.count(platform::AsciiLower(folder + f)), 1u) << f;
    EXPECT_EQ(W().fileLists[platform::AsciiLower(folder + "setup.exe")], platform::files::Others::None);
    // Started from where it was written.
    EXPECT_EQ(Launched(), std::vector<std::string>{"\"" + folder + "setup.exe\" /SP- /VERYSILENT /SUPPRESSMSGBOXES"});
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(Folder())) names.insert(e.path().filename().string());
    // No temporary file left; the installer's own temporary folder beside it.
    EXPECT_EQ(names, (std::set<std::string>{"Temp", "setup.exe", "setup.start"}));
}

TEST_F(UpdateManagerTest, FailuresEndInTheirErrorCodes) {
    // The server refuses: "win-1", and the same id isn't tried again.
    downloads->script = [](const std::string&) { return Answer{"", 404}; };
    Offer("1", "setup.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    Offer("1", "setup.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    EXPECT_EQ(downloads->Urls().size(), 1u);
    EXPECT_EQ(Events(), std::vector<std::string>{"1 False win-1"});
    EXPECT_FALSE(fs::exists(Folder() / "setup.start"));

    // The network fails twice, then the installer arrives but won't start: "win-2", the marker stays.
    int calls = 0;
    downloads->script = [&calls](const std::string&) { return ++calls <= 2 ? Answer{"", 0} : Answer{"MZ"}; };
    launchWorks = false;
    Offer("2", "setup.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(Events(), (std::vector<std::string>{"1 False win-1", "2 False win-2"}));
    EXPECT_TRUE(log->Has("Can not start updater The system cannot find the file specified."));
    EXPECT_EQ(Read(Folder() / "setup.start"), "2");
}

TEST_F(UpdateManagerTest, ANewIdStopsTheDownloadUnderWay) {
    downloads->script = [](const std::string& url) {
        return url.find("old.exe") != std::string::npos ? Answer{"", 0} : Answer{"MZ new"};
    };
    Offer("1", "old.exe");
    ASSERT_TRUE(qztest::WaitUntil([&] { return downloads->Urls().size() >= 2; }));
    Offer("2", "new.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    EXPECT_EQ(Launched().size(), 1u);
    EXPECT_NE(Launched()[0].find("new.exe"), std::string::npos);
    EXPECT_FALSE(fs::exists(Folder() / "old.start"));
    EXPECT_EQ(manager->UpdateId(), "2");
}

// A new offer that comes while the installer is being checked wins: the one
// checked meanwhile never starts, and leaves no marker that would report it.
TEST_F(UpdateManagerTest, AnOfferMadeDuringTheCheckStopsTheInstallerChecked) {
    downloads->script = [](const std::string& url) {
        return Answer{url.find("old.exe") != std::string::npos ? "MZ old" : "MZ new"};
    };
    duringCheck = [this] { Offer("2", "new.exe"); };
    Offer("1", "old.exe");
    ASSERT_TRUE(qztest::WaitUntil([&] { return manager->UpdateId() == "2"; }));
    ASSERT_TRUE(manager->WaitIdle(5000));
    ASSERT_EQ(Launched().size(), 1u);
    EXPECT_NE(Launched()[0].find("new.exe"), std::string::npos);
    EXPECT_FALSE(fs::exists(Folder() / "old.start"));
}

TEST_F(UpdateManagerTest, AFileNameThatIsAPathIsRefused) {
    for (const char* file : {"..\\..\\evil.exe", "C:\\Windows\\evil.exe", "sub/evil.exe", "con.exe", ""}) {
        Offer(std::string("id-") + file, file);
        ASSERT_TRUE(manager->WaitIdle(5000));
    }
    EXPECT_TRUE(downloads->Urls().empty());
    EXPECT_TRUE(Launched().empty());
    EXPECT_TRUE(log->Has("Update refused, not a plain file name: \"..\\..\\evil.exe\" (id=id-..\\..\\evil.exe)"));
}

TEST_F(UpdateManagerTest, TheOutcomeIsFoundAtTheNextStart) {
    struct Case {
        std::vector<std::string> files;  // created in this order
        std::string event;
        std::string body = "42\r\nrest";
    } cases[] = {
        {{"setup.start"}, "42 False win-3"},
        {{"setup.ok", "setup.start"}, "42 True "},
        {{}, ""},
        // A damaged marker far larger than any installer leaves still gives its outcome.
        {{"setup.start"}, "42 False win-3", "42\n" + std::string(100000, 'x')},
    };
    for (const auto& c : cases) {
        // A fresh station for each case.
        manager.reset();
        later.clear();
        laterMs.clear();
        UpdateManagerTest::TearDown();
        UpdateManagerTest::SetUp();
        fs::create_directories(Folder());
        for (const auto& f : c.files) std::ofstream(Folder() / f) << c.body;
        std::ofstream(Folder() / "setup.exe") << "MZ";
        manager->LoadFromDisk();
        if (c.event.empty()) {
            EXPECT_TRUE(Events().empty());
            EXPECT_TRUE(later.empty());
            continue;
        }
        EXPECT_EQ(Events(), std::vector<std::string>{c.event});
        EXPECT_EQ(manager->UpdateId(), "42");
        EXPECT_EQ(manager->UpdateFile(), "setup.exe");
        // The installer goes half a minute later; the same id isn't taken again.
        ASSERT_EQ(laterMs, std::vector<uint32_t>{30000});
        later[0]();
        EXPECT_FALSE(fs::exists(Folder() / "setup.exe"));
        EXPECT_TRUE(fs::exists(Folder())) << "the marker waits for the server's acknowledgement";
        Offer("42", "setup.exe");
        ASSERT_TRUE(manager->WaitIdle(5000));
        EXPECT_TRUE(downloads->Urls().empty());
    }
}

TEST_F(UpdateManagerTest, TheFolderGoesWithTheInstallerWhenTheEventWasAcknowledgedFirst) {
    fs::create_directories(Folder());
    std::ofstream(Folder() / "setup.ok") << "42";
    std::ofstream(Folder() / "setup.exe") << "MZ";
    manager->LoadFromDisk();
    // The acknowledgement took the marker while the installer was still running.
    fs::remove(Folder() / "setup.ok");
    ASSERT_EQ(later.size(), 1u);
    later[0]();
    EXPECT_FALSE(fs::exists(Folder()));
}

TEST_F(UpdateManagerTest, TheOldFolderIsMovedAtStart) {
    W().systemDir = W().commonAppData + "\\system32";
    const fs::path old = ToFsPath(platform::sys::SystemDir() + "\\TallistoClient\\Update");
    fs::create_directories(old / "sub");
    std::ofstream(old / "setup.start") << "9";
    std::ofstream(old / "sub" / "x.txt") << "x";
    manager->LoadFromDisk();
    EXPECT_EQ(Read(Folder() / "setup.start"), "9");
    EXPECT_TRUE(fs::exists(Folder() / "sub" / "x.txt"));
    EXPECT_FALSE(fs::exists(old / "setup.start"));
    EXPECT_TRUE(fs::exists(old / "sub"));
    EXPECT_EQ(Events(), std::vector<std::string>{"9 False win-3"});
}

// The server hears of a refused offer as of any failed download, once; and
// its acknowledgement touches nothing the refused name pointed at.
TEST_F(UpdateManagerTest, ARefusedFileNameIsReportedAsAFailedDownload) {
    fs::create_directories(Folder());
    std::ofstream(Folder() / "evil.exe") << "kept";
    for (int i = 0; i < 2; ++i) {
        Offer("9", "..\\evil.exe");
        ASSERT_TRUE(manager->WaitIdle(5000));
    }
    EXPECT_EQ(Events(), std::vector<std::string>{"9 False win-1"});
    EXPECT_TRUE(downloads->Urls().empty());
    EXPECT_EQ(manager->UpdateId(), "9");
    journal->Receipting(1);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Read(Folder() / "evil.exe"), "kept");
}

// Where the package manager owns the programs (Linux), an offer is answered
// at once as an installer that can't start, once for its id, and nothing is
// fetched, written or started.
TEST_F(UpdateManagerTest, WhereThePackageManagerUpdatesAnOfferIsAnsweredOnceAsRefused) {
    updatesItself = false;
    for (int i = 0; i < 3; ++i) Offer("11", "setup.exe");
    Offer("12", "..\\not-even-a-name.exe");
    ASSERT_TRUE(manager->WaitIdle(5000));
    EXPECT_EQ(Events(), (std::vector<std::string>{"11 False win-2", "12 False win-2"}));
    EXPECT_TRUE(downloads->Urls().empty());
    EXPECT_TRUE(Launched().empty());
    EXPECT_FALSE(fs::exists(Folder()));
    EXPECT_TRUE(log->Has("Update refused, the package manager updates this agent (id=11)"));
    journal->Receipting(2);
    EXPECT_TRUE(Events().empty());
}

}  // namespace

// An installer runs only when a pinned publisher (or a CA pinned above it)
// signed it, and its version resource names this product at a version no
// older than the running agent's: anything else is deleted, never started,
// and reported as an installer that couldn't start. With nothing pinned
// nothing runs; only the administrator's explicit opt-out runs installers
// unchecked, and says so in a Severe line each time.
TEST_F(UpdateManagerTest, OnlyANewerInstallerOfThisProductSignedByAPinnedPublisherRuns) {
    auto sample = [](const std::string& name) {
        std::ifstream in(ToFsPath((qztest::kHostIsWindows ? "Z:" : "") + std::string(QZ_SIGNED_SAMPLES) + "/" + name + ".exe"),
                         std::ios::binary);
        EXPECT_TRUE(in) << name;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::map<std::string, std::string> pinOf;
    {
        std::ifstream in(ToFsPath((qztest::kHostIsWindows ? "Z:" : "") + std::string(QZ_SIGNED_SAMPLES) + "/pki/pins.txt"));
        std::string name, hex;
        while (in >> name >> hex) pinOf[name] = hex;
    }
    ASSERT_EQ(pinOf.count("publisher") + pinOf.count("ca") + pinOf.count("other"), 3u);
    const std::string notSigned = "Update refused, setup.exe (id=5) is not signed by a pinned publisher - ";
    const std::string notNewer = "Update refused, setup.exe (id=5) is not a newer Tallisto Client - ";
    const std::string unchecked =
        "Update setup.exe (id=5) runs unchecked: unsigned updates are allowed (AllowUnsignedUpdates)";
    const std::string product = "Tallisto Client";
    struct Case {
        std::string file, pins;
        bool optOut;
        std::optional<std::pair<std::string, std::string>> resource;  // product name and version
        std::string running;
        std::string logged;  // the refusal (its start), or the line an unchecked run leaves
    } cases[] = {
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "1.0.0.2"}, "1.0.0.1", ""},
        {"pe32-publisher", pinOf["other"] + ", " + pinOf["ca"], false, std::pair{product, "1.0.0.1"}, "1.0.0.1", ""},
        // Each field is a number: 10 comes after 9.
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "1.0.0.10"}, "1.0.0.9", ""},
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "2.0"}, "1.9.9.9", ""},
        // Nothing pinned and no opt-out: nothing runs.
        {"pe64-unsigned", "", false, std::pair{product, "1.0.0.2"}, "1.0.0.1",
         notSigned + "no update publisher is pinned"},
        {"pe64-publisher", "", false, std::pair{product, "1.0.0.2"}, "1.0.0.1",
         notSigned + "no update publisher is pinned"},
        // The administrator's opt-out runs anything, pinned or not.
        {"pe64-unsigned", "", true, std::nullopt, "1.0.0.1", unchecked},
        {"pe64-unsigned", pinOf["publisher"], true, std::nullopt, "1.0.0.1", unchecked},
        {"pe64-other", pinOf["publisher"], false, std::pair{product, "1.0.0.2"}, "1.0.0.1",
         notSigned + "publisher not pinned"},
        {"pe64-section-byte", pinOf["publisher"], false, std::pair{product, "1.0.0.2"}, "1.0.0.1",
         notSigned + "hash mismatch"},
        {"pe64-unsigned", pinOf["publisher"], false, std::pair{product, "1.0.0.2"}, "1.0.0.1",
         notSigned + "the file carries no signature"},
        {"pe64-publisher", "not a key", false, std::pair{product, "1.0.0.2"}, "1.0.0.1",
         notSigned + "the pinned update publishers can't be read"},
        // Signed by our own publisher, but another of its products, or an older release of ours.
        {"pe64-publisher", pinOf["publisher"], false, std::pair{"Tallisto Console", "1.0.0.2"}, "1.0.0.1",
         notNewer + "its version resource names \"Tallisto Console\""},
        {"pe64-publisher", pinOf["publisher"], false, std::nullopt, "1.0.0.1", notNewer + "it has no version resource"},
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "1.0.0.0"}, "1.0.0.1",
         notNewer + "its version 1.0.0.0 is older than the running 1.0.0.1"},
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "1.0.0.9"}, "1.0.0.10",
         notNewer + "its version 1.0.0.9 is older than the running 1.0.0.10"},
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "1.0.0.2 beta"}, "1.0.0.1",
         notNewer + "its version \"1.0.0.2 beta\" can't be read"},
        {"pe64-publisher", pinOf["publisher"], false, std::pair{product, "1.0.0.2"}, "",
         notNewer + "the running agent's version \"\" can't be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " pinned " + c.pins + (c.optOut ? " opted out" : "") +
                     (c.resource ? " " + c.resource->first + " " + c.resource->second : " no resource") +
                     " running " + c.running);
        manager.reset();
        launched.clear();
        alerts.clear();
        UpdateManagerTest::TearDown();
        optedOut = c.optOut;
        runningVersion = c.running;
        UpdateManagerTest::SetUp();
        qztest::MemoryHandler severe(logSevere), warnings(logWarning);
        if (!c.pins.empty()) TUtils::WriteRegistryKey(UpdatePublisherValue, c.pins);
        if (c.resource)
            W().versionStrings[TUpdateManager::GetUpdateFolder() + "\\setup.exe"] = {
                {"ProductName", c.resource->first}, {"ProductVersion", c.resource->second}};
        const std::string body = sample(c.file);
        downloads->script = [body](const std::string&) { return Answer{body}; };
        Offer("5", "setup.exe");
        ASSERT_TRUE(manager->WaitIdle(5000));
        const bool runs = c.logged.empty() || c.logged == unchecked;
        EXPECT_EQ(Launched().size(), runs ? 1u : 0u);
        EXPECT_EQ(fs::exists(Folder() / "setup.exe"), runs);
        EXPECT_EQ(fs::exists(Folder() / "setup.start"), runs);
        if (runs) {
            EXPECT_TRUE(Events().empty());
            EXPECT_TRUE(alerts.empty());
            // An unchecked run is logged as Severe (not merely a warning); a checked one not at all.
            EXPECT_EQ(severe.Has(unchecked), c.optOut);
            EXPECT_FALSE(warnings.Has(unchecked));
            continue;
        }
        EXPECT_EQ(Events(), std::vector<std::string>{"5 False win-2"});
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].rfind(c.logged, 0), 0u) << alerts[0];
        EXPECT_TRUE(severe.Has(alerts[0]));
        EXPECT_FALSE(warnings.Has(alerts[0]));
        // The same offer again is not fetched again in this process.
        Offer("5", "setup.exe");
        ASSERT_TRUE(manager->WaitIdle(5000));
        EXPECT_EQ(downloads->Urls().size(), 1u);
    }
}
