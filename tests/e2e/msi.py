#!/usr/bin/env python3
"""The MSI package under wine64 as a deployment tool uses it: a quiet
installation with the public properties that registers the station with the
development guard server and heartbeats to it, listening on the port it was
given, with its program folder secured and its failure actions set, nothing
secret in the installer's log or the uninstall data, an upgrade in place by
the next version's package that keeps the settings, a removal that leaves
only the data folder, and one asked to remove that too; and an installation
that fails after writing config.ini takes the file with the passwords back.
With no UPDATEPUBLISHER given, the build's own publisher is pinned, and
ALLOWUNSIGNEDUPDATES=1 reaches the agent's key; a repair of the installed
product given another server, publisher and opt-out changes none of them.
An INSTALLDIR someone made first with a library planted in it is refused."""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from conversation import INSTALL_DIR, KEY, check, is_state, log, run_e2e  # noqa: E402
from installer import ARP_VIEW, check_installed_views, exit_code, pins, service_state, wait_for  # noqa: E402

APPLET_KEY = r"HKCR\CLSID\{987FEA4E-5C72-4f44-B168-B183B58ED115}"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
DIRECTORY = {
    "rooms": [{"id": "11", "name": "Lab A"}],
    "images": [{"id": "21", "name": "Standard image"}],
    "models": [{"id": "31", "name": "Desk PC"}],
}
SECRET, UNLOCK = "Blue harbour 7", "Unlock 4 me"


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def read_log(path):
    raw = open(path, "rb").read()
    # msiexec writes its log in UTF-16 with a byte-order mark, or in the ANSI code page.
    if raw[:2] == b"\xff\xfe":
        return raw[2:].decode("utf-16-le", "replace")
    return raw.decode("latin-1")


def failing_copy(msi, work):
    """The package with one more deferred step after config.ini is written,
    a program that fails, so the installation rolls back from there."""
    copy = os.path.join(work, "failing.msi")
    shutil.copy(msi, copy)
    subprocess.run(["msibuild", copy, "-q",
                    "INSERT INTO `Property` (`Property`, `Value`) VALUES ('QZFailer', 'C:\\windows\\system32\\cmd.exe')",
                    "-q", "INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) "
                          "VALUES ('QZFailAfterConfig', 3122, 'QZFailer', '/c exit 3')",
                    "-q", "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) "
                          "VALUES ('QZFailAfterConfig', 'NOT REMOVE', 5904)"], check=True)
    return copy


def scenario(run):
    exe, wine, guard, work = run.exe, run.wine, run.guard, run.work
    build = os.path.dirname(os.path.abspath(exe))
    msi, next_msi = os.path.join(build, "QZSetup.msi"), os.path.join(build, "next", "QZSetup.msi")
    check(os.path.exists(msi) and os.path.exists(next_msi), "the MSI packages are not built")
    guard.put_scenario({"auto_register": False, "password": SECRET, "directory": DIRECTORY,
                        "settings": {"i_am_alive_period": 5000}})
    guard.start()
    log("guard server on port %d" % guard.port)
    wine.fresh()
    folder = wine.install_dir()
    data = wine.data_dir()

    log("INSTALLDIR a user made first, with a library planted in it, is refused")
    os.makedirs(wine.drive_c("Tallisto"), exist_ok=True)
    planted = wine.drive_c("Tallisto", "version.dll")
    with open(planted, "wb") as f:
        f.write(b"MZ planted")
    refused_log = os.path.join(work, "refused.log")
    rc = exit_code(wine, "msiexec", "/i", windows_path(msi), "/qn", "/l*v", windows_path(refused_log),
                   "INSTALLDIR=C:\\Tallisto\\", timeout=300)
    check(rc != 0, "the package took a folder with a planted library")
    line = ("QZConfigAction: can not install into the program folder: Refusing the program folder C:\\Tallisto: "
            "it was there before and users could change it (")
    text = read_log(refused_log)
    check(line in text and "holds what the installer does not put there: version.dll - " in text,
          "the installer's log lacks the refusal: ...%s..." % text[text.find("QZConfigAction"):][:400])
    check(os.path.exists(planted), "the planted library went: the administrator should see it")
    check(not os.path.exists(wine.drive_c("Tallisto", "QZService.exe")), "the programs went in beside it")
    check(service_state(wine) is None, "a service was registered beside the planted library")

    log("msiexec /i /qn with the public properties")
    install_log = os.path.join(work, "install.log")
    wine.run("msiexec", "/i", windows_path(msi), "/qn", "/l*v", windows_path(install_log),
             "SERVER=127.0.0.1/server", "PORT=%d" % guard.port, "PASSWORD=" + SECRET, "UNLOCKPASSWORD=" + UNLOCK,
             "ROOM=Lab A", "MODEL=Desk PC", "IMAGE=Standard image", "LISTENPORT=8089", "ALLOWUNSIGNEDUPDATES=1",
             timeout=300)
    run.installed = True
    programs = ("QZService.exe", "QZManager.exe", "QZMessenger.exe", "QZScreen.exe", "DOZudezoz.exe", "restart.exe")
    for name in programs:
        check(os.path.exists(os.path.join(folder, name)), "%s not installed" % name)
    # Wine keeps no lists on files and can't report failure actions back: the log shows the steps ran.
    text = read_log(install_log)
    for line in ("QZConfigAction: secured the program folder " + INSTALL_DIR,
                 "QZConfigAction: failure actions of TallistoClient: restart after 60 s, 3 times, reset after 86400 s"):
        check(line in text, "the installer's log lacks %r" % line)
    added = guard.wait(lambda r: r["kind"] == "add_ws", 60, "the station's registration")
    # The agent registers itself with the listener port it was given.
    guard.wait(lambda r: r["kind"] == "register" and r["query"].get("guard_port") == ["8089"], 60,
               "a registration with the listener port 8089")
    doc = added.get("document") or ""
    for part in ('<room id="11"', '<model id="31"', '<image id="21"'):
        check(part in doc, "registration lacks %s: %s" % (part, doc))
    first = guard.wait(is_state, 60, "a heartbeat after the installation", added["seq"])
    check('<command version="1.0.0.1">' in first["document"], "the version in the document")
    check(service_state(wine) == "4", "the service is not running: %s" % service_state(wine))
    check(not os.path.exists(os.path.join(data, "config.ini")), "config.ini stays")
    autoreg = open(os.path.join(data, "Logs", "Autoreg.log"), "rb").read().decode("utf-8", "replace")
    check("Workstation has been added successfully" in autoreg, "Autoreg.log: %s" % autoreg)
    check_installed_views(wine, programs)
    installed = wine.run("reg", "query", UNINSTALL, "/s", ARP_VIEW, check_rc=False)
    check("Tallisto Client" in installed, "no uninstall entry")
    texts = [wine.run("reg", "query", UNINSTALL, "/s", "/reg:64", check_rc=False),
             wine.run("reg", "query", UNINSTALL, "/s", "/reg:32", check_rc=False)]
    if os.path.exists(install_log):
        texts.append(read_log(install_log))
    texts.append(open(os.path.join(data, "Logs", "QZManager.log"), "rb").read().decode("utf-8", "replace"))
    for text in texts:
        for secret in (SECRET, UNLOCK):
            check(secret not in text, "a password was left where it can be read: ...%s..." %
                  text[max(0, text.find(secret) - 200):text.find(secret) + 50])

    publisher = pins(build)["publisher"]
    pinned = wine.run("reg", "query", KEY, "/v", "UpdatePublisher", "/reg:32", check_rc=False)
    check(publisher in pinned, "the build's publisher is not pinned by default: %s" % pinned)
    opt_out = wine.run("reg", "query", KEY, "/v", "AllowUnsignedUpdates", "/reg:32", check_rc=False)
    check("REG_SZ    1" in opt_out, "ALLOWUNSIGNEDUPDATES=1 in the agent's key: %s" % opt_out)

    log("a repair given another server and publisher configures nothing")
    repair_log = os.path.join(work, "repair.log")
    mark = guard.records()[-1]["seq"]
    wine.run("msiexec", "/i", windows_path(msi), "/qn", "/l*v", windows_path(repair_log), "REINSTALL=ALL",
             "REINSTALLMODE=vomus", "SERVER=127.0.0.1:9/elsewhere", "PASSWORD=other", "ROOM=Lab A",
             "MODEL=Desk PC", "IMAGE=Standard image", "UPDATEPUBLISHER=" + "ab" * 32, "ALLOWUNSIGNEDUPDATES=0",
             timeout=300)
    # Only the stop that frees the agent's program runs; nothing that configures.
    configuring = [line for line in read_log(repair_log).splitlines()
                   if "QZConfigAction:" in line and "QZConfigAction: the service " not in line]
    check(not configuring, "an action of ours ran on the repair: %s" % configuring[:3])
    check(not os.path.exists(os.path.join(data, "config.ini")), "the repair left a config.ini")
    pinned = wine.run("reg", "query", KEY, "/v", "UpdatePublisher", "/reg:32", check_rc=False)
    check(publisher in pinned and "ab" * 32 not in pinned, "the repair changed the pin: %s" % pinned)
    opt_out = wine.run("reg", "query", KEY, "/v", "AllowUnsignedUpdates", "/reg:32", check_rc=False)
    check("REG_SZ    1" in opt_out, "the repair changed the opt-out: %s" % opt_out)
    wait_for(lambda: service_state(wine) == "4", 60, "the agent to run after the repair")
    # Still this server's station, and not registered anew.
    guard.wait(is_state, 60, "a heartbeat after the repair", mark)
    check(not any(r["kind"] == "add_ws" for r in guard.records()[mark:]), "registered on the repair")

    log("a newer package upgrades in place and keeps the settings")
    wine.run("msiexec", "/i", windows_path(next_msi), "/qn", timeout=300)
    wait_for(lambda: any(is_state(r) and '<command version="1.0.0.2">' in r["document"]
                         for r in guard.records()[first["seq"]:]), 120, "a heartbeat of the new version")
    entries = wine.run("reg", "query", UNINSTALL, "/s", ARP_VIEW, check_rc=False)
    # The package version carries the build in its third field (1.0.0.2 -> 1.0.2).
    check(entries.count("DisplayName    REG_SZ    Tallisto Client") == 1 and "1.0.2" in entries,
          "uninstall entries: %s" % entries)
    check("Tallisto Client" in wine.run("reg", "query", APPLET_KEY, "/reg:64", check_rc=False),
          "the upgrade lost the Control Panel entry")
    check(not any(r["kind"] == "add_ws" for r in guard.records()[added["seq"]:]), "registered again")
    check(pins(build)["publisher"] in wine.run("reg", "query", KEY, "/v", "UpdatePublisher", "/reg:32",
                                               check_rc=False), "the upgrade lost the pinned publisher")

    log("an older package over the newer one is refused with the package's message")
    downgrade_log = os.path.join(work, "downgrade.log")
    rc = exit_code(wine, "msiexec", "/i", windows_path(msi), "/qn", "/l*v", windows_path(downgrade_log), timeout=300)
    check(rc != 0, "the older package installed over the newer one")
    # The message is the launch condition's (installer.msi_tables); Wine leaves it out of a quiet log.
    text = read_log(downgrade_log)
    check("WIX_DOWNGRADE_DETECTED = {" in text and "LaunchConditions" in text and "InstallFiles" not in text,
          "the downgrade was not stopped by its launch condition")
    mark = guard.records()[-1]["seq"]
    guard.wait(lambda r: is_state(r) and '<command version="1.0.0.2">' in r["document"], 60,
               "a heartbeat of the newer version after the refused downgrade", mark)

    log("msiexec /x removes the service and the programs")
    wine.run("msiexec", "/x", windows_path(next_msi), "/qn", timeout=300)
    wait_for(lambda: service_state(wine) is None, 60, "the service to go")
    run.installed = False
    # The service's process ends after its entry goes, and the package's
    # files go when nothing holds them: the removal settles over seconds.
    wait_for(lambda: not os.path.exists(os.path.join(folder, "QZService.exe")), 60, "the programs to go")
    wait_for(lambda: "Tallisto Client" not in wine.run("reg", "query", APPLET_KEY, "/reg:64", check_rc=False), 30,
             "the Control Panel entry to go")
    check(os.path.exists(os.path.join(data, "guard.ini")), "the settings went with the program")

    log("REMOVEDATA=1 at the removal takes the data folder and the agent's key too")
    wine.run("msiexec", "/i", windows_path(msi), "/qn", timeout=300)
    run.installed = True
    wait_for(lambda: service_state(wine) == "4", 60, "the agent to run")
    remove_log = os.path.join(work, "remove.log")
    wine.run("msiexec", "/x", windows_path(msi), "/qn", "/l*v", windows_path(remove_log), "REMOVEDATA=1", timeout=300)
    wait_for(lambda: service_state(wine) is None, 60, "the service to go")
    run.installed = False
    wait_for(lambda: not os.path.exists(os.path.dirname(data)), 60, "the data and company folders to go")
    check("ServerURL" not in wine.run("reg", "query", KEY, "/reg:32", check_rc=False), "the agent's key stays")
    check("QZConfigAction: removed the agent's data" in read_log(remove_log), "the removal's log")

    log("an installation that fails after writing config.ini takes it back")
    failing = failing_copy(msi, work)
    failed_log = os.path.join(work, "failed.log")
    out = wine.run("msiexec", "/i", windows_path(failing), "/qn", "/l*v", windows_path(failed_log),
                   "SERVER=127.0.0.1/server", "PORT=%d" % guard.port, "PASSWORD=" + SECRET, timeout=300, check_rc=False)
    text = read_log(failed_log)
    check("QZConfigAction: wrote " in text, "config.ini was never written: %s" % out)
    check("QZConfigAction: removed " in text, "the rollback didn't remove config.ini")
    check(not os.path.exists(os.path.join(data, "config.ini")), "config.ini with the passwords stays")
    run.installed = service_state(wine) is not None


if __name__ == "__main__":
    sys.exit(run_e2e(scenario))
