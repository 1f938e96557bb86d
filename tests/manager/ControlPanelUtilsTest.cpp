/*
 * Tests registering and removing a Control Panel applet against the faked registry each
 * PlatformTest provides. Helpers build the applet's two keys, its entry under Explorer's
 * ControlPanel NameSpace in LocalMachine and its CLSID key in ClassesRoot, both in the 64-bit view
 * by default, and read string values back. The tests check each written value, that nothing lands
 * in the 32-bit view, that removal deletes whole trees but spares a neighbouring CLSID, and that a
 * failed write comes back as false.
 */
#include "manager/ControlPanelUtils.h"

#include <gtest/gtest.h>

#include "platform/Registry.h"
#include "tests/support/TestSupport.h"

using namespace qz;
using platform::reg::Hive;
using platform::reg::Key;
using platform::reg::View;

namespace {

const std::string kProgram = "C:\\Program Files\\Tallisto\\QZManager.exe";
const std::string kId = "{987FEA4E-5C72-4f44-B168-B183B58ED115}";

// Defaulting to Wow64 means every lookup goes through the 64-bit view unless a test asks for
// Wow32.
Key NameSpace(View view = View::Wow64) {
    return {Hive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanel\\NameSpace\\" + kId,
            view};
}
Key Clsid(const std::string& sub = "", View view = View::Wow64) {
    return {Hive::ClassesRoot, "CLSID\\" + kId + sub, view};
}

// Returns nullopt for a missing value, so comparing with the expected string fails instead of
// dereferencing nothing; a value of a non-string type is also recorded as a failure.
std::optional<std::string> Text(const Key& key, const std::string& name) {
    const auto v = platform::reg::QueryValue(key, name);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->type, platform::reg::ValueType::String) << name;
    return v->text;
}

class ManagerControlPanel : public qztest::PlatformTest {};

}  // namespace

TEST_F(ManagerControlPanel, RegistrationWritesTheEntryThroughThe64BitView) {
    EXPECT_TRUE(TControlPanelUtils::RegisterApplet(kProgram));
    EXPECT_TRUE(log->Has("Try to register control panel applet"));

    const struct {
        Key key;
        std::string name, data;
    } values[] = {
        {NameSpace(), "", "Tallisto Client"},
        {Clsid(), "", "Tallisto Client"},
        {Clsid(), "InfoTip", "Configures Tallisto Client"},
        {Clsid(), "System.ApplicationName", "Tallisto.Settings"},
        {Clsid(), "System.ControlPanel.Category", "5"},
        {Clsid(), "{305CA226-D286-468e-B848-2B2E8E697B74} 2", "5"},
        {Clsid(), "System.Software.TasksFileUrl", kProgram + ",-20"},
        {Clsid("\\DefaultIcon"), "", kProgram + ",0"},
        // Quoted: the path has blanks, and unquoted Windows tries "C:\\Program.exe" first.
        {Clsid("\\Shell\\Open\\Command"), "", "\"" + kProgram + "\""},
    };
    for (const auto& v : values) EXPECT_EQ(Text(v.key, v.name), v.data) << v.key.path << " " << v.name;
    // Six names: the default value plus the five named ones in the table above, so any extra value
    // written fails here.
    EXPECT_EQ(platform::reg::ValueNames(Clsid()).size(), 6u);

    // The entry must exist only in the 64-bit view, and not under a LocalMachine CLSID path
    // either.
    EXPECT_FALSE(platform::reg::KeyExists(NameSpace(View::Wow32)));
    EXPECT_FALSE(platform::reg::KeyExists(Clsid("", View::Wow32)));
    EXPECT_FALSE(platform::reg::KeyExists({Hive::LocalMachine, "CLSID\\" + kId, View::Wow64}));
}

TEST_F(ManagerControlPanel, RemovalTakesBothKeysWithEverythingBelow) {
    ASSERT_TRUE(TControlPanelUtils::RegisterApplet(kProgram));
    // A subkey the registration never made, so removal has to delete the whole tree, not just the
    // keys it wrote.
    platform::reg::SetString(Clsid("\\Shell\\Extra"), "", "left by someone");
    // A sibling CLSID key that removal must leave alone.
    const Key neighbour{Hive::ClassesRoot, "CLSID\\{00000000-0000-0000-0000-000000000001}", View::Wow64};
    platform::reg::SetString(neighbour, "", "other");

    EXPECT_TRUE(TControlPanelUtils::UnregisterApplet());
    EXPECT_TRUE(log->Has("Try to unregister control panel applet"));
    EXPECT_FALSE(platform::reg::KeyExists(NameSpace()));
    EXPECT_FALSE(platform::reg::KeyExists(Clsid()));
    EXPECT_FALSE(platform::reg::KeyExists(Clsid("\\Shell\\Extra")));
    EXPECT_EQ(Text(neighbour, ""), "other");

    // Nothing left to remove is no failure.
    EXPECT_TRUE(TControlPanelUtils::UnregisterApplet());
}

TEST_F(ManagerControlPanel, AWriteThatFailsIsReportedNotRaised) {
    // With the fake registry refusing writes, RegisterApplet has to return false instead of
    // throwing.
    W().registryReadOnly = true;
    EXPECT_FALSE(TControlPanelUtils::RegisterApplet(kProgram));
}
