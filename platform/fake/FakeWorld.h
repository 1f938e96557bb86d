#pragma once
// Control surface of the in-memory platform: tests stage a world here. Each
// facility keeps its own piece; the world is all of them behind one lock.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/AsciiCase.h"
#include "platform/FileSystem.h"
#include "platform/Hardware.h"
#include "platform/Network.h"
#include "platform/Registry.h"
#include "platform/Screen.h"
#include "platform/ServiceControl.h"
#include "platform/Sessions.h"
#include "platform/SystemInfo.h"

namespace platform::fake {

// localtime and gmtime share one buffer in the C library: every call of
// either in the fake goes through this one lock.
std::mutex& TimeConversionLock();

struct RegistryWorld {
    // "<hive>|<view>|<lower-case path>" -> lower-case value name -> (name, value)
    std::map<std::string, std::map<std::string, std::pair<std::string, reg::Value>>> keys;
    std::map<std::string, std::string> keyNames;  // key id -> its last name as first written
    std::vector<std::string> securedKeys;         // key ids given the protected list
    bool registryReadOnly = false;
    // The program is 32-bit on 64-bit Windows, as the shipped agent is: the
    // default view of HKLM\Software is the 32-bit one (Wow6432Node):
    // https://learn.microsoft.com/windows/win32/winprog64/registry-redirector
    // The fake redirects all of it, as Wine does; Windows shares a few subkeys
    // between the views, which the 64-bit view reaches all the same.
    bool wow64Process = false;
};

struct NetworkWorld {
    std::optional<std::vector<net::AdapterAddress>> adapterAddresses = std::vector<net::AdapterAddress>{};
    std::vector<std::optional<std::vector<uint8_t>>> netbiosStatuses;
    std::map<std::string, std::vector<uint8_t>> bestInterface;  // IPv4 -> hardware address
    int lastSocketError = 0;
};

struct FakeService {
    scm::ServiceConfig config;
    std::string description;
    uint32_t resetPeriod = 0;
    std::vector<scm::FailureAction> failureActions;
    bool failureActionsOnNonCrash = false;  // SERVICE_CONFIG_FAILURE_ACTIONS_FLAG
    scm::ServiceState state{scm::StateStopped, 0, 0, 0};
    // Scripted states returned by the next queries, front first.
    std::vector<scm::ServiceState> script;
    bool startFails = false;
};

struct ServiceControlWorld {
    std::map<std::string, FakeService> services;  // lower-case name
    std::vector<scm::StatusReport> statusReports;
    int alivePings = 0;  // NotifyAlive calls
    // Services whose failure actions the manager queued, in order.
    std::vector<std::string> failureActionsQueued;
    uint32_t dispatcherError = 1063;  // what RunDispatcher answers when no script is set
    std::function<uint32_t(const std::vector<scm::DispatchEntry>&)> dispatcher;
    scm::ControlHandler controlHandler;
    std::string controlHandlerName;
    bool registerHandlerFails = false;
};

struct EventRecord {
    std::string source;
    uint16_t type;
    uint32_t id;
    std::string text;
    // What Event Viewer shows: the source is registered with a message file
    // and that file's table holds the id; else "The description for Event ID
    // ... cannot be found".
    bool readable;
};

struct EventLogWorld {
    std::vector<EventRecord> events;
    std::set<uint32_t> messageTable;  // the ids of the registered message file
};

struct ClockWorld {
    std::optional<double> now;          // fixed local time; real time when empty
    uint64_t virtualTicks = 0;
    bool virtualSleep = false;          // SleepMs advances time instead of sleeping
};

struct SystemInfoWorld {
    std::string modulePath = "C:\\Program Files\\Tallisto\\QZService.exe";
    std::string computerName = "LAB-07";
    std::string commonAppData;          // set by Reset to a temp folder
    std::string systemDir = "C:\\Windows\\system32";
    sys::OsVersion version{10, 0, 19045};
    uint16_t nativeArch = sys::ProcessorArchitectureAmd64;
    std::map<std::string, std::string> rcData;  // the program's raw-data resources by name
};

struct FileSystemWorld {
    // Files held by LockForReading (lower-case path -> holders), and files
    // another program holds open for writing, which can't be locked.
    std::map<std::string, int> readLocks;
    std::set<std::string> openForWriting;
    std::map<std::string, files::Others> securedFolders;  // lower-case path -> who else may read
    // Folders whose list was set the way SetSecurityInfo sets it, which applies
    // the inheritance model to everything below, rewriting the inherited
    // entries of whatever lies there (lower-case path):
    // learn.microsoft.com/windows/win32/secauthz/automatic-propagation-of-inheritable-aces
    std::set<std::string> spreadBelow;
    // Files made by NewFile or secured, and the list they got (lower-case path).
    std::map<std::string, files::Others> fileLists;
    // Folders and files whose list denies SYSTEM and the administrators the
    // right to change it (lower-case path): true when taking ownership with
    // the privileges enabled wins them back, false when nothing does.
    std::map<std::string, bool> foreignOwned;
    // Who made a folder or file, when someone else did (lower-case path ->
    // owner SID): ReadAccessList answers it until the agent gives it its list.
    std::map<std::string, std::string> owners;
    // The owner every file and folder reads back with, whatever was set, as
    // on a file system that keeps none (Wine's); unset: owners are kept.
    std::optional<std::string> onlyOwner;
    // Fault injection: a write fails with a full disk once this many bytes went out.
    std::optional<size_t> diskFullAfterBytes;
    int replaceFailures = 0;  // the next MoveOver calls that fail
    // What ReadAccessList answers (lower-case path); an existing path not
    // staged here has the list of a folder under Program Files.
    std::map<std::string, files::AccessList> accessLists;
    // Runs (unlocked) whenever an entry is looked at: visited by WalkTree, its
    // owner read or its list given. A test acts there as someone racing the walk.
    std::function<void(const std::string& path)> onEntryLooked;
    // Folders WalkTree holds open without delete sharing (lower-case path ->
    // holds): nobody can move them meanwhile.
    std::map<std::string, int> heldFolders;
    // Folders another program holds open with delete access (lower-case path),
    // a handle kept from before they were tightened: they can't be held.
    std::set<std::string> openWithDelete;
};

struct FileVersionWorld {
    std::map<std::string, std::map<std::string, std::string>> versionStrings;  // file -> name -> text
    std::map<std::string, std::string> fileTypes;  // file -> shell type name
    std::set<std::string> executables;             // files the shell calls executables
    int versionReads = 0;                          // TranslatedVersionStrings calls
};

struct FakeProcess {
    uint32_t pid = 0;
    uint32_t sessionId = 1;
    std::string path;
    double startTime = 0;
    bool openable = true;       // false: gone between enumeration and opening
    uint32_t timesError = 0;    // non-zero: the times can't be read
    std::string tokenUser;      // "domain\account"; empty: the token can't be read
    std::string tokenSid;       // its user's SID ("S-1-5-18" the system account)
    bool tokenIsAdmin = false;
    bool terminable = true;
    uint64_t image = 0;         // as the listing gives it: a change is another program (Linux's exec)
};

// What a program run for its output does in the fake world.
struct FakeChildRun {
    std::string output;     // what it writes
    uint32_t exitCode = 0;
    bool hangs = false;     // it never ends by itself: the run times out
};

struct ProcessesWorld {
    // Programs RunForOutput can start, by lower-case path; the function runs
    // (unlocked) on the caller's thread and gets the arguments.
    std::map<std::string, std::function<FakeChildRun(const std::string&)>> childPrograms;
    std::vector<std::string> childRuns;  // "program arguments" of each run
    std::string standardOutput;          // what WriteStandardOutput wrote
    bool standardOutputFails = false;
    std::vector<std::string> startedProcesses;
    // The environment each hidden start was given beside the agent's own: "NAME=value".
    std::vector<std::vector<std::string>> startedEnvironments;
    bool startHiddenFails = false;
    bool startProgramFails = false;  // StartProgram answers "file not found"
    std::vector<FakeProcess> processes;
    bool enumerateProcessesFails = false;
    bool listWithoutStarts = false;        // the list gives ids only, as the fallback enumeration
    int processQueries = 0;                // QueryProcess calls that found the process
    int startQueries = 0;                  // QueryProcessStart calls that found the process
    std::function<void()> afterEnumerate;  // runs (unlocked) after each id enumeration
    std::vector<uint32_t> terminated;      // ids ended, in order; they leave `processes`
    std::set<std::string> missingPrivileges;
    std::vector<std::pair<std::string, bool>> privilegeChanges;
    // The machine's exits that went through: restart or power-off, and whether
    // the system logged them as planned. A program holding unsaved work
    // (`unsavedWork`) stops an exit that doesn't close applications by force.
    struct MachineExit {
        bool restart;
        bool planned;
        uint32_t reason;
    };
    std::vector<MachineExit> machineExits;
    bool unsavedWork = false;
    struct StartedAsUser {
        uint32_t logonPid;     // whose token was copied; 0 for a start under a given token
        std::string app, commandLine;
        std::string desktop;   // as the start named it
        bool uiAccess;         // set on the copy of the token whose user is tokenSid
        std::string tokenSid;
    };
    std::vector<StartedAsUser> startedAsUser;
    bool startAsUserFails = false;
    // Setting UI access on the token's copy is refused (it can be: the call
    // answers an error, and the copy then has none).
    // https://learn.microsoft.com/windows/win32/api/securitybaseapi/nf-securitybaseapi-settokeninformation
    bool uiAccessRefused = false;
    std::map<uintptr_t, uint32_t> processHandles;  // open handle -> pid
};

struct ConsoleWorld {
    std::vector<std::string> messages;  // ShowMessage texts, "E:" or "I:" first
    std::function<bool(uint32_t)> consoleHandler;
};

struct AccountsWorld {
    std::map<std::string, std::string> localFullNames;  // lower-case local account -> full name
};

struct FakeSession {
    wts::SessionEntry entry;
    std::optional<std::string> user, domain, client;
    bool hasToken = true;
    bool tokenIsAdmin = false;
    std::optional<uint16_t> protocolType;
    std::optional<std::string> winStationName;
};

struct SessionsWorld {
    std::vector<FakeSession> sessions;
    bool enumerateFails = false;
    bool logoffFails = false;
    std::vector<uint32_t> loggedOff;  // sessions asked to log off
    struct SentMessage {
        uint32_t sessionId;
        std::string title, text;
        uint32_t style;
    };
    std::vector<SentMessage> sessionMessages;  // message boxes put up
};

struct SecurityWorld {
    std::map<uintptr_t, bool> tokens;   // open tokens -> is admin
    std::map<uintptr_t, uint32_t> tokenGroupCounts;  // open tokens -> groups in their list (default 4)
    std::map<uintptr_t, std::string> tokenUsers;  // open tokens -> "domain\\account"
    std::map<uintptr_t, std::string> tokenSids;   // open tokens -> their user's SID
    std::map<std::string, std::string> accountSids;  // lower-case account name -> SID text
    // The caller's own token: whether it is an administrator's; none when unset.
    std::optional<bool> currentTokenIsAdmin;
};

struct WmiWorld {
    // "namespace|query" -> the rows it answers; an unstaged query fails.
    std::map<std::string, std::vector<std::map<std::string, std::string>>> wmiTables;
};

struct LibraryWorld {
    // "library path|entry" -> what the entry answers; absent: no such library or entry.
    std::map<std::string, bool> libraryEntries;
    // What the program did about libraries, in order: "restrict search",
    // "call <library path>|<entry>".
    std::vector<std::string> libraryEvents;
};

struct FakeDrive {
    uint32_t type = hw::DriveFixed;
    std::optional<hw::VolumeFacts> volume;
    std::optional<hw::SpaceFacts> space;
};

struct HardwareWorld {
    std::string cpuBrand = std::string("Fake CPU @ 3.00GHz") + std::string(30, '\0');
    uint32_t cpuMhz = 3000;             // the counter runs this fast against the clock's ticks
    uint64_t physicalMemory = 8ull << 30;
    std::map<char, FakeDrive> drives;   // lower-case letter
    int realTimeBoosts = 0;             // boosts under way
    int realTimeBoostsTaken = 0;
};

struct ScreenWorld {
    screen::Bitmap desktop;              // what a capture reads
    bool captureFails = false;
    // The console's primary screen, as the capture reports it. A service's
    // own station is session 0's, whose metrics are no monitor's:
    // https://learn.microsoft.com/windows/win32/services/interactive-services
    screen::Size primary{1024, 768};
    int captureCount = 0;
    // The caller is on a station nobody sees (a service): captures start the
    // capture program, as the real backend does, and record how.
    bool serviceStation = false;
    std::optional<uint32_t> consoleSession = 1;  // none: no session at the console
    uint32_t ownSession = 0;
    std::vector<screen::CaptureStart> captureStarts;
    std::vector<screen::CaptureLaunch> captureLaunches;  // each start's command line and channel
};

struct FirewallWorld {
    struct Rule {
        std::string name, description, applicationName, interfaceTypes;
        int32_t action = 0;
        bool enabled = false;
        std::string grouping, localPorts, remoteAddresses;
        int32_t protocol = 256;           // any
        int32_t profiles = 0x7FFFFFFF;    // all
    };
    std::vector<Rule> firewallRules;
    bool firewallUnavailable = false;   // no service: every call fails
    bool firewallAddFails = false;
    int firewallRemoveFailsAfter = -1;  // removals that succeed before the rest fail; -1: none fail
};

struct NamedEventsWorld {
    bool createEventFails = false;  // as when another program holds the name
    std::map<std::string, bool> namedEvents;
    std::vector<std::string> pulsedEvents;  // events of other programs pulsed
    std::map<uintptr_t, std::string> eventHandles;
};

struct WorldData : RegistryWorld,
                   NetworkWorld,
                   ServiceControlWorld,
                   EventLogWorld,
                   ClockWorld,
                   SystemInfoWorld,
                   FileSystemWorld,
                   FileVersionWorld,
                   ProcessesWorld,
                   ConsoleWorld,
                   AccountsWorld,
                   SessionsWorld,
                   SecurityWorld,
                   NamedEventsWorld,
                   WmiWorld,
                   LibraryWorld,
                   HardwareWorld,
                   ScreenWorld,
                   FirewallWorld {
    uintptr_t nextHandle = 100;         // shared by every kind of handle
};

struct World : WorldData {
    std::recursive_mutex lock;
};

World& W();
// Empties the world and points the common data folder at a fresh temp folder.
void Reset();

// Holds the world's lock for one call.
class Locked {
public:
    Locked() : lock_(W().lock) {}
    World* operator->() { return &W(); }
    World& operator*() { return W(); }

private:
    std::lock_guard<std::recursive_mutex> lock_;
};

}  // namespace platform::fake
