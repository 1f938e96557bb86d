/*
 * Runs the restart program's entry point over a table of cases and checks its exit code and the
 * single event-log entry it writes, with no message shown. Services and events are cleared before
 * each case, so nothing from an earlier case can satisfy a later check. Install registers a
 * service named TallistoClient and sets its current state under the lowercase key that the later
 * checks also use.
 */
#include "common/RestartProgram.h"

#include "platform/EventLog.h"
#include "platform/ServiceControl.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::PlatformTest;

namespace {
class RestartProgram : public PlatformTest {
protected:
    void Install(uint32_t state) {
        platform::scm::ServiceConfig c;
        c.name = "TallistoClient";
        platform::scm::CreateService(c);
        // The service is reached under the lowercased name, not the name it was created with.
        W().services["tallistoclient"].state.currentState = state;
    }
};
}  // namespace

// The agent starts restart.exe hidden in session 0, where a message box would
// wait for a click nobody can give: every outcome goes to the event log.
TEST_F(RestartProgram, SaysWhatHappenedInTheEventLogAndShowsNothing) {
    const struct {
        const char* what;
        std::vector<std::string> args;
        bool installed;
        bool startFails;
        int code;
        std::string event;
        uint16_t type;
    } cases[] = {
        {"no name", {}, false, false, 2, "Usage: restart <service name>", platform::eventlog::TypeError},
        {"not installed", {"TallistoClient"}, false, false, 1, "Service \"TallistoClient\" is not installed",
         platform::eventlog::TypeError},
        {"won't start", {"TallistoClient"}, true, true, 1, "Service \"TallistoClient\" did not start",
         platform::eventlog::TypeError},
        {"restarted", {"TallistoClient"}, true, false, 0, "Service \"TallistoClient\" restarted",
         platform::eventlog::TypeInformation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size check below expects exactly one event, so anything left from the previous case
        // would fail it.
        W().services.clear();
        W().events.clear();
        if (c.installed) {
            Install(platform::scm::StateStopped);
            W().services["tallistoclient"].startFails = c.startFails;
            // Queried stopped, then running once started.
            W().services["tallistoclient"].script = {{platform::scm::StateStopped, 0, 0, 0},
                                                     {platform::scm::StateRunning, 0, 0, 0}};
        }
        // Exit codes follow the table: 2 for bad usage, 1 for a service that is missing or won't
        // start, and 0 for a restart.
        EXPECT_EQ(RunRestartProgram(c.args), c.code);
        EXPECT_TRUE(W().messages.empty());
        ASSERT_EQ(W().events.size(), 1u);
        EXPECT_EQ(W().events[0].source, "Tallisto Client");
        EXPECT_EQ(W().events[0].text, c.event);
        EXPECT_EQ(W().events[0].type, c.type);
        EXPECT_EQ(W().events[0].id, 0x20000001u);
    }
}
