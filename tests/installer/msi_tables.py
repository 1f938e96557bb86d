#!/usr/bin/env python3
"""The MSI package's tables, read back with msiinfo (msitools): the codes and
version, the programs, the service and how it is started and removed, the
public properties' path into the custom actions, and what stays out of the
log, and the build's signer pinned where no pin is given. Usage:
msi_tables.py <QZSetup.msi> <next/QZSetup.msi> <version> <next version> <publisher-pin.txt>"""

import re
import subprocess
import sys
import unittest

MSI, NEXT, VERSION, NEXT_VERSION, PIN_FILE = sys.argv[1:6]
UPGRADE_CODE = "{6E1C2B7A-3F45-4D8E-9A0B-5C7D2E9F1A34}"


def export(msi, name):
    return subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True, text=True).stdout


def table(msi, name):
    out = export(msi, name)
    lines = out.split("\r\n") if "\r\n" in out else out.split("\n")
    header = lines[0].split("\t")
    rows = []
    for line in lines[3:]:
        if line:
            rows.append(dict(zip(header, line.split("\t"))))
    return rows


def properties(msi):
    return {r["Property"]: r["Value"] for r in table(msi, "Property")}


def condition_holds(condition, props):
    """Windows Installer's condition syntax, as far as the package uses it: NOT,
    AND, OR (keywords in any letter case), parentheses, a property (true when
    set), and = or <> against a quoted text."""
    tokens = re.findall(r'\s*(\(|\)|<>|=|"[^"]*"|[A-Za-z_][A-Za-z0-9_.]*)', condition)
    if "".join(tokens).replace(" ", "") != condition.replace(" ", ""):
        raise ValueError("not understood: %r" % condition)
    at = [0]

    def peek():
        return tokens[at[0]].strip() if at[0] < len(tokens) else None

    def take():
        at[0] += 1
        return tokens[at[0] - 1].strip()

    def value(token):
        return token[1:-1] if token.startswith('"') else props.get(token, "")

    def primary():
        if peek().upper() == "NOT":
            take()
            return not primary()
        if peek() == "(":
            take()
            result = either()
            if take() != ")":
                raise ValueError(condition)
            return result
        left = take()
        if peek() in ("=", "<>"):
            op, right = take(), value(take())
            return (value(left) == right) == (op == "=")
        return value(left) != ""

    def both():
        result = primary()
        while peek() and peek().upper() == "AND":
            take()
            result = primary() and result
        return result

    def either():
        result = both()
        while peek() and peek().upper() == "OR":
            take()
            result = both() or result
        return result

    result = either()
    if peek() is not None:
        raise ValueError("not understood: %r" % condition)
    return result


class Tables(unittest.TestCase):
    def test_codes_and_versions(self):
        first, second = properties(MSI), properties(NEXT)
        self.assertEqual(first["ProductVersion"], VERSION)
        # Windows Installer compares three fields: the builds must differ there.
        self.assertNotEqual(VERSION.split(".")[:3], NEXT_VERSION.split(".")[:3])
        self.assertEqual(second["ProductVersion"], NEXT_VERSION)
        self.assertEqual(first["UpgradeCode"], UPGRADE_CODE)
        self.assertEqual(second["UpgradeCode"], UPGRADE_CODE)
        self.assertRegex(first["ProductCode"], r"^\{[0-9A-F-]{36}\}$")
        self.assertNotEqual(first["ProductCode"], second["ProductCode"], "a major upgrade needs a new product code")
        self.assertEqual(first["ALLUSERS"], "1")
        # The older version is found and removed by the newer.
        upgrade = table(NEXT, "Upgrade")
        self.assertTrue(any(r["ActionProperty"] == "WIX_UPGRADE_DETECTED" and r["VersionMax"] == NEXT_VERSION
                            for r in upgrade), upgrade)
        sequence = {r["Action"]: r for r in table(NEXT, "InstallExecuteSequence")}
        self.assertIn("RemoveExistingProducts", sequence)
        # A newer version found makes an older package refuse, with the package's message
        # (Wine's installer refuses as well but leaves the message out of a quiet run's log).
        self.assertTrue(any(r["ActionProperty"] == "WIX_DOWNGRADE_DETECTED" for r in table(MSI, "Upgrade")))
        self.assertIn({"Condition": "NOT WIX_DOWNGRADE_DETECTED",
                       "Description": "A newer version of Tallisto Client is already installed."},
                      table(MSI, "LaunchCondition"))
        # Components keep their ids between versions, so the late removal of the old one keeps the files.
        self.assertEqual({r["Component"]: r["ComponentId"] for r in table(MSI, "Component")},
                         {r["Component"]: r["ComponentId"] for r in table(NEXT, "Component")})

    def test_programs_service_and_event_source(self):
        files = {r["FileName"].split("|")[-1] for r in table(MSI, "File")}
        self.assertEqual(files, {"QZService.exe", "QZManager.exe", "restart.exe", "QZMessenger.exe",
                                 "QZScreen.exe", "DOZudezoz.exe"})
        [service] = table(MSI, "ServiceInstall")
        self.assertEqual(service["Name"], "TallistoClient")
        self.assertEqual(service["StartType"], "2", "automatic start")
        self.assertEqual(service["ServiceType"], "16", "own process")
        self.assertEqual(service["StartName"], "", "LocalSystem")
        self.assertEqual(service["Description"], "Enables Tallisto server to control the workstation")
        [control] = table(MSI, "ServiceControl")
        # Start at install, stop at install and removal, delete at removal.
        self.assertEqual(int(control["Event"]), 1 | 2 | 32 | 128)
        self.assertEqual(control["Wait"], "1")
        registry = {r["Name"]: r["Value"] for r in table(MSI, "Registry")}
        self.assertEqual(registry["EventMessageFile"], "#%[#QZService.exe]")
        self.assertEqual(registry["TypesSupported"], "#7")

    def test_properties_reach_the_manager_and_stay_out_of_the_log(self):
        actions = {r["Action"]: r for r in table(MSI, "CustomAction") if "Type" in r}
        # The action data: one "NAME=[NAME]" line a property (lines the row table can't split).
        raw = export(MSI, "CustomAction")
        data = raw[raw.index("SetWriteUnattendedConfig"):raw.index("IMAGE=[IMAGE]") + len("IMAGE=[IMAGE]")]
        for name in ("SERVER", "PORT", "PASSWORD", "UNLOCKPASSWORD", "ROOM", "MODEL", "IMAGE"):
            self.assertIn("%s=[%s]" % (name, name), data)
        write = actions["WriteUnattendedConfig"]
        self.assertEqual(write["Target"], "WriteUnattendedConfig")
        self.assertEqual(int(write["Type"]) & 0x3F, 1, "a DLL from the Binary table")
        self.assertTrue(int(write["Type"]) & 1024 and int(write["Type"]) & 2048, "deferred, not impersonated")
        self.assertEqual(actions["RegisterManager"]["Target"], "/register_cp")
        self.assertEqual(actions["UnregisterManager"]["Target"], "/unregister_cp")
        sequence = {r["Action"]: r for r in table(MSI, "InstallExecuteSequence")}
        order = [int(sequence[a]["Sequence"]) for a in
                 ("StartServices", "WriteUnattendedConfig", "ForgetPassword", "RegisterManager", "InstallFinalize")]
        self.assertEqual(order, sorted(order), "the deferred actions run inside the script, in this order")
        self.assertLess(int(sequence["UnregisterManager"]["Sequence"]), int(sequence["RemoveFiles"]["Sequence"]))
        self.assertLess(int(sequence["RemoveExistingProducts"]["Sequence"]), int(sequence["InstallFinalize"]["Sequence"]))
        self.assertIn("NOT UPGRADINGPRODUCTCODE", sequence["UnregisterManager"]["Condition"])
        hidden = properties(MSI)["MsiHiddenProperties"].split(";")
        self.assertTrue({"PASSWORD", "UNLOCKPASSWORD", "WriteUnattendedConfig"} <= set(hidden))
        self.assertNotIn("PASSWORD", properties(MSI), "no default password in the package")

    def test_no_public_property_is_secure_and_ports_have_clear_names(self):
        # A property marked secure reaches the installer service from any client, a user's
        # repair of the installed product too; the others only from a privileged one.
        secure = set(filter(None, properties(MSI)["SecureCustomProperties"].split(";")))
        public = {"INSTALLDIR", "SERVER", "PORT", "SERVERPORT", "LISTENPORT", "PASSWORD", "UNLOCKPASSWORD", "ROOM",
                  "MODEL", "IMAGE", "UPDATEPUBLISHER", "SERVERPIN", "REMOVEDATA"}
        self.assertEqual(public & secure, set())
        # Only the upgrade's own, which Windows Installer wants secure (ICE61) and sets itself
        # on a first installation only.
        self.assertEqual(secure, {r["ActionProperty"] for r in table(MSI, "Upgrade")})
        raw = export(MSI, "CustomAction")
        for name in ("PORT", "SERVERPORT", "LISTENPORT", "UPDATEPUBLISHER", "SERVERPIN"):
            self.assertIn("\n%s=[%s]" % (name, name), raw.replace("\r\n", "\n"))
        sequence = {r["Action"]: r for r in table(MSI, "InstallExecuteSequence")}
        for name in ("LISTENPORT", "UPDATEPUBLISHER", "SERVERPIN"):
            self.assertIn(name, sequence["WriteUnattendedConfig"]["Condition"])

    def test_only_a_privileged_new_installation_configures_the_station(self):
        sequence = {r["Action"]: r for r in table(MSI, "InstallExecuteSequence")}
        configuring = ("SetSecureInstallFolder", "SecureInstallFolder", "SetServiceFailureActions",
                       "SetPinDefaultPublisher", "PinDefaultPublisher", "SetWriteUnattendedConfig",
                       "RemoveUnattendedConfig", "WriteUnattendedConfig", "RegisterManager")
        asked = {"SERVER": "http://127.0.0.1:8088/x", "UPDATEPUBLISHER": "ab" * 32, "INSTALLDIR": "C:\\x\\"}
        # (run, properties as the installer service sees them, configures)
        cases = [
            ("first installation", dict(asked, Privileged="1"), True),
            ("upgrade by a newer package", dict(asked, Privileged="1", WIX_UPGRADE_DETECTED="{old}"), True),
            ("repair by a user", dict(asked, Installed="00:00:00"), False),
            ("repair by an administrator", dict(asked, Installed="00:00:00", Privileged="1"), False),
            ("repair asking for the old pin", dict(Installed="00:00:00", REINSTALL="ALL", Privileged="1",
                                                   UPDATEPUBLISHER="cd" * 32), False),
            ("installation without privileges", dict(asked), False),
            ("removal", dict(Installed="00:00:00", REMOVE="ALL", Privileged="1"), False),
        ]
        for run, props, configures in cases:
            for action in configuring:
                with self.subTest(run=run, action=action):
                    self.assertEqual(condition_holds(sequence[action]["Condition"], props), configures,
                                     sequence[action]["Condition"])
        # The program folder can't move on maintenance: every component lies in INSTALLDIR,
        # whose path the installer then takes from the installed programs, and no action of
        # ours that is handed the folder runs then.
        self.assertEqual({r["Directory_"] for r in table(MSI, "Component")}, {"INSTALLDIR"})
        for row in table(MSI, "CustomAction"):
            if "[INSTALLDIR]" in row.get("Target", ""):
                self.assertIn(row["Action"], configuring)

    def test_the_builds_signer_is_the_default_update_publisher(self):
        with open(PIN_FILE) as f:
            pin = f.read().strip()
        self.assertRegex(pin, r"^[0-9a-f]{64}$")
        for msi in (MSI, NEXT):
            self.assertEqual(properties(msi)["DefaultUpdatePublisher"], pin)
        actions = {r["Action"]: r for r in table(MSI, "CustomAction") if "Type" in r}
        raw = export(MSI, "CustomAction").replace("\r\n", "\n")
        # The action learns whether a pin was given, so it leaves a given one to config.ini.
        data = raw[raw.index("SetPinDefaultPublisher"):]
        data = data[:data.index("\n", data.index("DEFAULTUPDATEPUBLISHER"))]
        self.assertIn("UPDATEPUBLISHER=[UPDATEPUBLISHER]\n", data)
        self.assertIn("DEFAULTUPDATEPUBLISHER=[DefaultUpdatePublisher]", data)
        row = actions["PinDefaultPublisher"]
        self.assertEqual((row["Source"], row["Target"]), ("ConfigAction", "PinDefaultPublisher"))
        kind = int(row["Type"])
        self.assertEqual(kind & 0x3F, 1, "a DLL from the Binary table")
        self.assertTrue(kind & 1024 and kind & 2048 and not kind & 64, "deferred, as the service, its failure fails")
        sequence = {r["Action"]: int(r["Sequence"]) for r in table(MSI, "InstallExecuteSequence")}
        # In place before the agent starts and reads its pins.
        self.assertLess(sequence["InstallServices"], sequence["SetPinDefaultPublisher"])
        self.assertLess(sequence["SetPinDefaultPublisher"], sequence["PinDefaultPublisher"])
        self.assertLess(sequence["PinDefaultPublisher"], sequence["StartServices"])
        # The opt-out of the check goes the pins' way, into config.ini, and alone makes one.
        self.assertIn("\nALLOWUNSIGNEDUPDATES=[ALLOWUNSIGNEDUPDATES]", raw)
        self.assertIn("\nFIREWALLSCOPE=[FIREWALLSCOPE]", raw)
        condition = {r["Action"]: r["Condition"] for r in table(MSI, "InstallExecuteSequence")}
        self.assertTrue(condition_holds(condition["WriteUnattendedConfig"],
                                        {"ALLOWUNSIGNEDUPDATES": "1", "Privileged": "1"}))
        self.assertTrue(condition_holds(condition["WriteUnattendedConfig"],
                                        {"FIREWALLSCOPE": "10.0.0.0/8", "Privileged": "1"}))
        self.assertFalse(condition_holds(condition["WriteUnattendedConfig"], {"Privileged": "1"}))
        self.assertTrue(condition_holds(condition["PinDefaultPublisher"], {"Privileged": "1"}))

    def test_deferred_actions_complete_the_service_and_undo_what_they_wrote(self):
        actions = {r["Action"]: r for r in table(MSI, "CustomAction") if "Type" in r}
        sequence = {r["Action"]: r for r in table(MSI, "InstallExecuteSequence")}

        def at(action):
            return int(sequence[action]["Sequence"])

        # (action, entry, kind bits, result ignored, runs after, runs before, condition has)
        cases = [
            ("SecureInstallFolder", "SecureInstallFolder", 1024, False, "RemoveFiles", "InstallFiles", "NOT REMOVE"),
            ("SetServiceFailureActions", "SetServiceFailureActions", 1024, False, "InstallServices", "StartServices",
             "NOT REMOVE"),
            ("RemoveUnattendedConfig", "RemoveUnattendedConfig", 1024 | 256, True, "StartServices",
             "WriteUnattendedConfig", "SERVER"),
            ("RemoveAgentData", "RemoveAgentData", 1024, True, "DeleteServices", "InstallFinalize", 'REMOVEDATA="1"'),
            # The agent's program is free before the package's own stop and any file changes.
            ("StopAgent", "StopAgent", 1024, True, "InstallValidate", "StopServices", "1"),
        ]
        for action, entry, kind, ignored, after, before, condition in cases:
            with self.subTest(action=action):
                row = actions[action]
                kind_bits = int(row["Type"]) & (1024 | 256 | 512)
                self.assertEqual(row["Source"], "ConfigAction")
                self.assertEqual(row["Target"], entry)
                self.assertEqual(int(row["Type"]) & 0x3F, 1, "a DLL from the Binary table")
                self.assertEqual(kind_bits, kind, "deferred (1024), rollback (256) or commit (512)")
                self.assertTrue(int(row["Type"]) & 2048, "as the installer service, not the user")
                self.assertEqual(bool(int(row["Type"]) & 64), ignored, "whether a failure fails the installation")
                self.assertLess(at(after), at(action))
                self.assertLess(at(action), at(before))
                self.assertIn(condition, sequence[action]["Condition"])
        # The folder's action gets the folder, the failure actions the service of the package.
        folder = actions["SetSecureInstallFolder"]
        self.assertEqual((folder["Source"], folder["Target"]), ("SecureInstallFolder", "[INSTALLDIR]"))
        self.assertLess(at("SetSecureInstallFolder"), at("SecureInstallFolder"))
        self.assertIn("NOT UPGRADINGPRODUCTCODE", sequence["RemoveAgentData"]["Condition"])
        self.assertIn('REMOVE="ALL"', sequence["RemoveAgentData"]["Condition"])
        self.assertEqual(sequence["RemoveUnattendedConfig"]["Condition"], sequence["WriteUnattendedConfig"]["Condition"])
        self.assertNotIn("REMOVEDATA", properties(MSI), "the data stays unless asked")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
