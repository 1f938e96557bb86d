// The world the fake's contract tests run in: what a workstation shows a
// program its user started at the console, as Wine shows it too.
#include <gtest/gtest.h>

#include "platform/SystemInfo.h"
#include "platform/fake/FakeWorld.h"

namespace {

class ConsoleUserWorld : public ::testing::Environment {
public:
    void SetUp() override {
        platform::fake::Locked w;
        platform::fake::FakeSession console;
        console.entry = {1, "Console", platform::wts::StateActive};
        console.user = "tester";
        console.domain = w->computerName;
        console.protocolType = 0;
        w->sessions = {console};
        w->accountSids[platform::AsciiLower(w->computerName + "\\tester")] = "S-1-5-21-7-1001";
        platform::fake::FakeProcess self;
        self.pid = platform::sys::CurrentProcessId();
        self.path = w->modulePath;
        self.sessionId = 1;
        w->processes = {self};
    }
};

const auto* const kWorld = ::testing::AddGlobalTestEnvironment(new ConsoleUserWorld);

}  // namespace
