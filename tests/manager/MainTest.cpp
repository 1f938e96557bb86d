/*
 * Tests the connection check, which turns a request outcome and the server's XML reply into a
 * verdict text and a Good flag. It also tests the main form model, which shows the settings and
 * checks edits before saving them. ConnectionCheckMessage is checked directly against a table of
 * outcomes. CheckConnection and StartTestConnectionThread run against a ManagerGuard stub whose
 * answers each test scripts. The ManagerMain fixture binds one TMainFormModel to one TSettings and
 * calls FillControls in SetUp, so every form test starts from the address and port set there.
 */
#include "manager/Main.h"

#include <gtest/gtest.h>

#include <future>

#include "manager/TestConnThread.h"

#include "tests/manager/ManagerGuard.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using qztest::GuardAnswer;

namespace {

// Expected for every failing or unreadable outcome, and also when an rrOk reply lacks the settings
// path or the room name.
const std::string kFailed = "Connection Test Failed.\nCheck firewall on the server and/or correct server IP address.";
// Only the test button's variant (afterSave false) uses this invitation, and it counts as Good;
// after a save the same outcome gives kNotListedAfterSave and is not Good.
const std::string kNotListedInvite =
    "Connection test with server succeeded, but the client workstation is not\n\rlisted on the server. Click Apply "
    "Settings to register the workstation with the server.";
const std::string kNotListedAfterSave =
    "Client workstation does not have a record on the server\n\ror client IP address is invalid";
// The full summary from KnownStationReply; the Host Name line comes from the host name argument,
// LAB-07, not from the reply.
const std::string kSummary =
    "Room : Lab 1\n\rStation Name : WS-01\n\rHost Name : LAB-07\n\rClient IP registered with Tallisto Server : "
    "10.0.0.7\n\r";

// Wraps elements in the response/control_state/settings path the summary is read from; a reply
// with settings directly under response gives kFailed, as a case below shows.
std::string Settings(const std::string& inner) {
    return "<response><control_state><settings>" + inner + "</settings></control_state></response>";
}

class ManagerMain : public qztest::PlatformTest {
protected:
    // FillControls runs after the address and port are set so the fields start from known values.
    void SetUp() override {
        PlatformTest::SetUp();
        settings.SetServerUrl("guard.example");
        settings.SetListenerPort(8087);
        form.FillControls();
    }
    TSettings settings;
    // form is built from settings, and members are initialized in declaration order, so settings
    // must stay declared first.
    TMainFormModel form{settings};
};

}  // namespace

// Each outcome is tried with both afterSave values; only rrNotRecognizeResponse gives different
// results for the two.
TEST(ManagerMainConnectionCheck, OutcomesAndVariants) {
    using R = TRequestResult;
    // Good is true for the not-listed invitation and for rrOk replies that reach
    // client_ip_for_server, even when its element is empty; a summary cut short keeps its text but
    // is not Good.
    const struct {
        R outcome;
        std::string reply;
        bool afterSave;
        std::string text;
        bool good;
    } cases[] = {
        {R::rrError, "", false, kFailed, false},
        {R::rrError, "", true, kFailed, false},
        {R::rrNotRecognizeResponse, "", false, kNotListedInvite, true},
        {R::rrNotRecognizeResponse, "", true, kNotListedAfterSave, false},
        {R::rrDecryptFailed, "", false, "Invalid server connection password", false},
        {R::rrDecryptFailed, "", true, "Invalid server connection password", false},
        {R::rrStationBanned, "", false, "Station is banned", false},
        {R::rrStationBanned, "", true, "Station is banned", false},
        {R::rrOk, qztest::KnownStationReply(), false, kSummary, true},
        {R::rrOk, qztest::KnownStationReply(), true, kSummary, true},
        // The summary stops where the reply runs out.
        {R::rrOk, Settings("<room_name>Lab 1</room_name><workstation_name>WS-01</workstation_name>"), false,
         "Room : Lab 1\n\rStation Name : WS-01\n\rHost Name : LAB-07\n\r", false},
        {R::rrOk, Settings("<room_name>Lab 1</room_name>"), false, "Room : Lab 1\n\r", false},
        {R::rrOk, Settings("<workstation_name>WS-01</workstation_name>"), false, kFailed, false},
        {R::rrOk, "<response><settings><room_name>Lab 1</room_name></settings></response>", false, kFailed, false},
        {R::rrOk, "not xml <", false, kFailed, false},
        {R::rrNoChange, "", false, kFailed, false},
        {R::rrOk, Settings("<room_name/><workstation_name/><client_ip_for_server/>"), false,
         "Room : \n\rStation Name : \n\rHost Name : LAB-07\n\rClient IP registered with Tallisto Server : \n\r", true},
    };
    // A room-only reply traces to "Room : Lab 1\n\r" with Good false, while a reply with a
    // workstation name but no room gives kFailed.
    for (const auto& c : cases) {
        const TConnectionVerdict v = ConnectionCheckMessage(c.outcome, c.reply, c.afterSave, "LAB-07");
        // The outcome name and reply are streamed into a failure so a mismatch names its row.
        EXPECT_EQ(v.Text, c.text) << RequestResultName(c.outcome) << " " << c.reply;
        EXPECT_EQ(v.Good, c.good) << RequestResultName(c.outcome) << " " << c.reply;
    }
}

// Runs the real communication module against the stub; the one request it records is tagged
// "test".
TEST_F(ManagerMain, CheckConnectionAsksTheServerWithTheSettings) {
    auto guard = std::make_shared<qztest::ManagerGuard>();
    TCommunicationModule comm(guard);
    // Under kGuardHash the stub answers with the known station, which yields kSummary.
    settings.SetPasswordHash(qztest::kGuardHash);
    const TConnectionVerdict v = CheckConnection(comm, settings, false);
    EXPECT_EQ(v.Text, kSummary);
    EXPECT_TRUE(v.Good);
    EXPECT_EQ(guard->Requests(), std::vector<std::string>{"test"});

    // The server can't read a key under another password.
    settings.SetPasswordHash("YHDgPDAF+FCUeu3NMWyHCn==");
    EXPECT_EQ(CheckConnection(comm, settings, true).Text, "Invalid server connection password");
    // Scripts one unanswered request, so even with the right hash restored the verdict is kFailed.
    guard->Test({GuardAnswer::NoReply()});
    settings.SetPasswordHash(qztest::kGuardHash);
    EXPECT_EQ(CheckConnection(comm, settings, false).Text, kFailed);
}

// The verdict callback runs on the worker thread; the promise carries the verdict and that
// thread's id back to the test.
TEST_F(ManagerMain, TheTestButtonsVerdictComesFromItsOwnThread) {
    auto guard = std::make_shared<qztest::ManagerGuard>();
    guard->Test({GuardAnswer::Byte(qztest::kNotListed)});
    settings.SetPasswordHash(qztest::kGuardHash);
    // Shared with the thread, which still holds it while it leaves the call.
    auto result = std::make_shared<std::promise<std::pair<TConnectionVerdict, std::thread::id>>>();
    auto arrived = result->get_future();
    // The module goes in through a shared_ptr because the returned thread keeps running after this
    // call returns.
    std::thread check = StartTestConnectionThread(std::make_shared<TCommunicationModule>(guard), settings,
                                                  [result](const TConnectionVerdict& v) {
                                                      result->set_value({v, std::this_thread::get_id()});
                                                  });
    // get blocks until the callback has fired; join follows so the thread is finished before the
    // fixture is torn down.
    const auto [verdict, thread] = arrived.get();
    check.join();
    // The test button's variant: an unknown station is an invitation, not an error.
    EXPECT_EQ(verdict.Text, kNotListedInvite);
    EXPECT_TRUE(verdict.Good);
    EXPECT_NE(thread, std::this_thread::get_id());
}

// A non-empty placeholder means the field shows neither an empty password nor the stored hash.
TEST_F(ManagerMain, FieldsShowTheSettingsButNeverThePassword) {
    EXPECT_EQ(form.ServerUrlText, "guard.example");
    EXPECT_EQ(form.PortText, "8087");
    EXPECT_EQ(form.PasswordText, TMainFormModel::PasswordPlaceholder);
    EXPECT_FALSE(std::string(TMainFormModel::PasswordPlaceholder).empty());
    // Filling the controls does not count as an edit.
    EXPECT_FALSE(form.PasswordChanged());
}

// With the password field untouched, saving keeps the stored hash. The URI is built as http, the
// address, port 8080 and /server, independent of the listener port 8087.
TEST_F(ManagerMain, UntouchedPasswordKeepsTheStoredHash) {
    settings.SetPasswordHash("stored-hash");
    form.ServerUrlText = "10.1.1.1";
    EXPECT_EQ(form.CheckAndSaveSettings(), TMainFormModel::TFieldError::None);
    EXPECT_EQ(settings.PasswordHash(), "stored-hash");
    EXPECT_EQ(settings.ServerUrl(), "10.1.1.1");
    EXPECT_EQ(settings.ServerURI(), "http://10.1.1.1:8080/server");
}

TEST_F(ManagerMain, FirstEditEmptiesThePasswordFieldThenEditsAreKept) {
    // Whatever the first change brought (a key or a paste), the field starts empty.
    EXPECT_EQ(form.EditConnectionPasswordChange(std::string(TMainFormModel::PasswordPlaceholder) + "x"), "");
    // PasswordChanged turns true on the first edit and stays true until FillControls runs again.
    EXPECT_TRUE(form.PasswordChanged());
    EXPECT_EQ(form.EditConnectionPasswordChange(" spaced "), " spaced ");
    EXPECT_EQ(form.CheckAndSaveSettings(), TMainFormModel::TFieldError::None);
    // Hashed with its blanks.
    EXPECT_EQ(settings.PasswordHash(), "Rp4ERAYN9R0ihYLep4wlAp==");

    // Filling the fields again puts the placeholder back and forgets the edit.
    form.FillControls();
    EXPECT_FALSE(form.PasswordChanged());
}

// The address is stored before the password is checked, so a blank password still saves
// new.example; the port and the hash keep their old values.
TEST_F(ManagerMain, BlankPasswordIsRefusedAfterTheAddressIsTaken) {
    settings.SetPasswordHash("stored-hash");
    form.EditConnectionPasswordChange("x");
    // Any string of only spaces or tabs counts as blank; the edit before the loop already removed
    // the placeholder, so each edit here is taken as typed.
    for (const std::string blank : {"", "   ", "\t "}) {
        form.EditConnectionPasswordChange(blank);
        form.ServerUrlText = "new.example";
        form.PortText = "9000";
        EXPECT_EQ(form.CheckAndSaveSettings(), TMainFormModel::TFieldError::BlankPassword) << "'" << blank << "'";
        EXPECT_EQ(settings.PasswordHash(), "stored-hash");
        EXPECT_EQ(settings.ServerUrl(), "new.example");
        EXPECT_EQ(settings.ListenerPort(), 8087);
    }
    EXPECT_EQ(TMainFormModel::ErrorText(TMainFormModel::TFieldError::BlankPassword), "Password can not be blank.");
}

// The text must first parse as a whole number and then fall within 1..65535; on either error the
// stored port stays 8087.
TEST_F(ManagerMain, PortMustBeAWholeNumberTheAgentCanListenOn) {
    using E = TMainFormModel::TFieldError;
    const struct {
        std::string text;
        E error;
        int32_t port;
    } cases[] = {
        {"9000", E::None, 9000},   {"1", E::None, 1},
        {"65535", E::None, 65535}, {"0", E::PortOutOfRange, 8087},
        {"65536", E::PortOutOfRange, 8087}, {"-5", E::PortOutOfRange, 8087},
        {"80a", E::PortNotWholeNumber, 8087}, {"", E::PortNotWholeNumber, 8087},
        {"1.5", E::PortNotWholeNumber, 8087}, {"99999999999", E::PortNotWholeNumber, 8087},
    };
    // Resetting the port on each pass stops a successful case such as 9000 from carrying into the
    // next case.
    for (const auto& c : cases) {
        settings.SetListenerPort(8087);
        form.PortText = c.text;
        // "-5" parses and is then refused as out of range, while "99999999999" is too large to
        // parse and counts as not a whole number.
        EXPECT_EQ(form.CheckAndSaveSettings(), c.error) << c.text;
        EXPECT_EQ(settings.ListenerPort(), c.port) << c.text;
    }
    EXPECT_EQ(TMainFormModel::ErrorText(E::PortNotWholeNumber), "Port value has to be a whole number.");
    EXPECT_EQ(TMainFormModel::ErrorText(E::PortOutOfRange), "Port value has to be between 1 and 65535.");
}
