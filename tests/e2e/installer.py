#!/usr/bin/env python3
"""The setup program under wine64 as an administrator meets it: a silent
installation that registers and starts the agent, which then talks to the
development guard server; a self-update offered by the server with the setup
program of the next version, which the agent downloads and runs, and after
which it comes back with the new version and reports success; an
uninstallation that leaves nothing of the program behind but its data; and
an installation into a folder of the administrator's choosing outside
Program Files, which the setup program secures before anything goes in, and
refuses while a library someone planted there first is in it.
Every program it installs, the uninstaller too, is signed by the build's
publisher; with that publisher pinned on the setup program's command line,
the agent refuses an update with one changed byte and one signed by another
publisher, and runs the one signed by its own. A default installation, with
no pin given, pins the build's publisher itself: it refuses an unsigned
update and an older release signed by that same publisher; the opt-out
/ALLOWUNSIGNEDUPDATES=1 lets the unsigned one run, said at the agent's start,
and /ALLOWUNSIGNEDUPDATES=0 takes it back."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from conversation import (AGENT, INSTALL_DIR, KEY, PE_AMD64, PE_I386, PROGRAM_FILES, SVC, WINE, check, is_state,  # noqa: E402
                          log, pe_machine, run_e2e)

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TallistoClient"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\TallistoClient"
EVENT_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Tallisto Client"
PROGRAMS = ("QZService.exe", "QZMessenger.exe", "QZScreen.exe", "DOZudezoz.exe", "restart.exe", "QZManager.exe",
            "uninstall.exe")
CP_KEY = r"HKCR\CLSID\{987FEA4E-5C72-4f44-B168-B183B58ED115}"
ARP_VIEW = "/reg:32" if PROGRAM_FILES.endswith("(x86)") else "/reg:64"
UNCHECKED = b"Unsigned updates are allowed (AllowUnsignedUpdates): the server's updates run unchecked"


def service_state(wine):
    return wine.service_state()


def check_installed_views(wine, programs):
    """Where Windows keeps what an installation of this build wrote: the
    programs of the build's bitness in its Program Files folder (a 32-bit build
    in Program Files (x86), nothing in the 64-bit one); the service and the
    event source, which live in the one system hive both views share, naming
    that folder; the Control Panel entry in the 64-bit view only, which is the
    one Explorer reads."""
    machine = PE_I386 if PROGRAM_FILES.endswith("(x86)") else PE_AMD64
    for name in programs:
        check(pe_machine(wine.install_dir(name)) == machine, "%s is not a %s program" % (
            name, "32-bit" if machine == PE_I386 else "64-bit"))
    if machine == PE_I386:
        check(not os.path.exists(wine.drive_c("Program Files", "Tallisto")), "a Tallisto folder in Program Files")
    for view in ("/reg:32", "/reg:64"):
        service = wine.run("reg", "query", SERVICE_KEY, "/v", "ImagePath", view, check_rc=False)
        check(AGENT.lower() in service.lower(), "the service's program in the %s view: %s" % (view, service))
        source = wine.run("reg", "query", EVENT_KEY, "/v", "EventMessageFile", view, check_rc=False)
        check(AGENT in source, "event source in the %s view: %s" % (view, source))
    check("Tallisto Client" in wine.run("reg", "query", CP_KEY, "/reg:64", check_rc=False),
          "the manager's Control Panel entry")
    if machine == PE_I386:
        check("Tallisto Client" not in wine.run("reg", "query", CP_KEY, "/reg:32", check_rc=False),
              "the Control Panel entry in the 32-bit view, where Explorer doesn't look")


def signing_pki(build):
    return os.path.join(build, "signing-pki")


def pins(build):
    with open(os.path.join(signing_pki(build), "pins.txt")) as f:
        return dict(line.split() for line in f if line.strip())


def check_signed(folder, build):
    """What the setup program put in place is what the build signed: each
    program and the uninstaller NSIS wrote, checked against the build's CA."""
    ca = os.path.join(signing_pki(build), "ca.pem")
    for name in PROGRAMS:
        run = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", os.path.join(folder, name)],
                             capture_output=True, text=True)
        check(run.returncode == 0 and "Signature verification: ok" in run.stdout,
              "%s is not signed by the build's publisher: %s" % (name, run.stdout[-400:] + run.stderr[-400:]))


def refused_update(run, guard, since, update_id, file, path, refusal):
    """Offers an installer the agent must refuse; waits for its "win-2" outcome
    and the log line that gives the refusal ("is not signed by ... - why")."""
    offer = {"id": update_id, "file": file, "path": path}
    guard.put_scenario({"settings": {"i_am_alive_period": 5000}, "update": offer})
    got = guard.wait(lambda r: is_state(r) and '<update id="%s" state="False" error="win-2"' % update_id in r["document"],
                     120, "the refusal of update %s" % update_id, since)
    text = b""
    for name in ("kv.bak", "kv.log"):
        p = os.path.join(run.wine.data_dir(), "Logs", name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                text += f.read()
    line = ("Update refused, %s (id=%s) %s" % (file, update_id, refusal)).encode()
    check(line in text, "kv.log lacks %r" % line)
    check(not os.path.exists(os.path.join(run.wine.data_dir(), "Update", file)), "the refused installer stays")
    return got


def exit_code(wine, *args, timeout=180):
    """A Windows program's exit code, for runs that must fail."""
    return subprocess.run([WINE] + list(args), env=wine.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout).returncode


def agent_log(wine, names=("kv.bak", "kv.log")):
    text = b""
    for name in names:
        p = wine.data_dir("Logs", name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                text += f.read()
    return text


def wait_for(pred, timeout, what):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.5)
    check(False, "timed out waiting for " + what)


def scenario(run):
    exe, wine, guard = run.exe, run.wine, run.guard
    build = os.path.dirname(os.path.abspath(exe))
    setup = os.path.join(build, "QZSetup.exe")
    next_setup = os.path.join(build, "next", "QZSetup.exe")
    check(os.path.exists(setup) and os.path.exists(next_setup), "the setup programs are not built")
    guard.put_scenario({"settings": {"i_am_alive_period": 5000}})
    guard.start()
    log("guard server on port %d" % guard.port)
    wine.fresh()
    url = "http://127.0.0.1:%d/server" % guard.port
    wine.run("reg", "add", KEY, "/v", "ServerURL", "/t", "REG_SZ", "/d", url, "/f", "/reg:32")
    wine.run("reg", "add", KEY, "/v", "loglevel", "/t", "REG_DWORD", "/d", "6", "/f", "/reg:32")
    folder = wine.install_dir()
    data = wine.data_dir()

    log("a folder a user made first at C:\\Tallisto, with a library planted in it, is refused")
    os.makedirs(wine.drive_c("Tallisto"))
    planted = wine.drive_c("Tallisto", "version.dll")
    with open(planted, "wb") as f:
        f.write(b"MZ planted")
    rc = exit_code(wine, setup, "/S", "/D=C:\\Tallisto")
    check(rc == 2, "the setup program took a folder with a planted library: exit code %d" % rc)
    check(os.path.exists(planted), "the planted library went: the administrator should see it")
    check(not os.path.exists(wine.drive_c("Tallisto", "QZService.exe")), "the programs went in beside it")
    check(service_state(wine) is None, "a service was registered beside the planted library")
    os.remove(planted)

    log("silent installation, the build's publisher pinned for updates")
    publisher = pins(build)["publisher"]
    wine.run(setup, "/S", "/UPDATEPUBLISHER=" + publisher, timeout=180)
    run.installed = True
    for name in PROGRAMS:
        check(os.path.exists(os.path.join(folder, name)), "%s not installed" % name)
    check_signed(folder, build)
    pinned = wine.run("reg", "query", KEY, "/v", "UpdatePublisher", "/reg:32", check_rc=False)
    check(publisher in pinned, "the pinned publisher in the agent's key: %s" % pinned)
    check(service_state(wine) == "4", "the service is not running after setup: %s" % service_state(wine))
    check_installed_views(wine, PROGRAMS)
    # A 32-bit setup program's entry is in the 32-bit view, where Windows lists it with the 64-bit ones.
    entry = wine.run("reg", "query", UNINSTALL_KEY, ARP_VIEW)
    check("DisplayVersion    REG_SZ    1.0.0.1" in entry and "Korvane Inc" in entry, "uninstall entry: %s" % entry)
    check(INSTALL_DIR in entry, "install location: %s" % entry)
    reg = guard.wait(lambda r: r["kind"] == "register", 30, "registration")
    first = guard.wait(is_state, 20, "first state document", reg["seq"])
    check('<command version="1.0.0.1">' in first["document"], "version in the document")

    # The server serves files from its scenario's folder only.
    log("an update with one byte changed is refused")
    with open(next_setup, "rb") as f:
        tampered = bytearray(f.read())
    tampered[len(tampered) // 2] ^= 1
    with open(os.path.join(run.work, "tampered-setup.exe"), "wb") as f:
        f.write(tampered)
    first = refused_update(run, guard, first["seq"], "499", "QZSetup 0.exe", "tampered-setup.exe",
                           "is not signed by a pinned publisher - hash mismatch: the file is not what was signed")
    log("an update signed by another publisher is refused")
    pki = signing_pki(build)
    other = os.path.join(run.work, "other-setup.exe")
    subprocess.run(["osslsigncode", "remove-signature", "-in", next_setup, "-out", other + ".bare"], check=True,
                   capture_output=True)
    subprocess.run(["osslsigncode", "sign", "-certs", os.path.join(pki, "other-chain.pem"), "-key",
                    os.path.join(pki, "other.key"), "-h", "sha256", "-in", other + ".bare", "-out", other],
                   check=True, capture_output=True)
    first = refused_update(run, guard, first["seq"], "500", "QZSetup 1.exe", "other-setup.exe",
                           "is not signed by a pinned publisher - "
                           "publisher not pinned: /C=XX/O=Unrelated/CN=Unrelated Publisher")
    check('<command version="1.0.0.1">' in first["document"], "the version after the refusals")

    log("self-update with the next version's setup program (a name with a blank), signed by the pinned publisher")
    shutil.copy(next_setup, os.path.join(run.work, "next-setup.exe"))
    offer = {"id": "501", "file": "QZSetup 2.exe", "path": "next-setup.exe"}
    guard.put_scenario({"settings": {"i_am_alive_period": 5000}, "update": offer})
    # 15 s of waiting before the download, then the setup program stops and restarts the agent.
    done = guard.wait(lambda r: is_state(r) and '<update id="501" state="True"' in r["document"], 150,
                      "the update's success event", first["seq"])
    check('<command version="1.0.0.2">' in done["document"], "the new version in the document")
    # Each start moves the last log aside.
    text = b""
    for name in ("kv.bak", "kv.log"):
        with open(os.path.join(data, "Logs", name), "rb") as f:
            text += f.read()
    for line in (b"Hooray. We need update id=501, filename=QZSetup 2.exe",
                 b"update url " + url.encode() + b"/update/QZSetup%202.exe",
                 b"Start update with command line - \"C:\\ProgramData\\Korvane Inc\\Tallisto Client\\Update\\QZSetup 2.exe\" /SP- /VERYSILENT /SUPPRESSMSGBOXES",
                 b"Guard Version is 1.0.0.2",
                 b"Update Manager load from disk, found update id=501 filename=QZSetup 2.exe"):
        check(line in text, "kv.log lacks %r" % line)
    entry = wine.run("reg", "query", UNINSTALL_KEY, ARP_VIEW)
    check("DisplayVersion    REG_SZ    1.0.0.2" in entry, "uninstall entry after the update: %s" % entry)
    # The server acknowledged the event: the update folder goes.
    guard.put_scenario({"settings": {"i_am_alive_period": 5000}})
    wait_for(lambda: not os.path.exists(os.path.join(data, "Update")), 60, "the update folder to go")
    check(service_state(wine) == "4", "the service is not running after the update")

    log("silent uninstallation")
    wine.run(os.path.join(folder, "uninstall.exe"), "/S", timeout=180)
    wait_for(lambda: not os.path.exists(os.path.join(folder, "QZService.exe")), 60, "the program to go")
    wait_for(lambda: service_state(wine) is None, 30, "the service to go")
    run.installed = False
    # The uninstaller runs on from a copy of itself after the one started returns.
    wait_for(lambda: "Tallisto" not in wine.run("reg", "query", UNINSTALL_KEY, ARP_VIEW,
                                                check_rc=False).replace(UNINSTALL_KEY, ""), 30,
             "the uninstall entry to go")
    wait_for(lambda: "Tallisto" not in wine.run("reg", "query", CP_KEY, "/reg:64", check_rc=False), 30,
             "the Control Panel entry to go")
    check(os.path.exists(os.path.join(data, "guard.ini")), "the settings went with the program")

    log("a folder of the administrator's choosing outside Program Files, there before and empty")
    wine.run(setup, "/S", "/D=C:\\Tallisto", timeout=180)
    run.installed = True
    for name in PROGRAMS:
        check(os.path.exists(wine.drive_c("Tallisto", name)), "%s not installed in C:\\Tallisto" % name)
    service = wine.run("reg", "query", SERVICE_KEY, "/v", "ImagePath", check_rc=False)
    check("C:\\Tallisto\\QZService.exe" in service, "the service's program: %s" % service)
    wine.run("C:\\Tallisto\\uninstall.exe", "/S", timeout=180)
    wait_for(lambda: service_state(wine) is None, 60, "the service to go")
    run.installed = False
    wait_for(lambda: not os.path.exists(wine.drive_c("Tallisto", "QZService.exe")), 60, "the program to go")

    log("a default installation pins the build's publisher itself")
    # Nothing pinned from before: the agent's key outlives the programs.
    wine.run("reg", "delete", KEY, "/v", "UpdatePublisher", "/f", "/reg:32", check_rc=False)
    mark = guard.records()[-1]["seq"]
    wine.run(next_setup, "/S", timeout=180)
    run.installed = True
    pinned = wine.run("reg", "query", KEY, "/v", "UpdatePublisher", "/reg:32", check_rc=False)
    check(publisher in pinned, "the build's publisher is not pinned by default: %s" % pinned)
    check("AllowUnsignedUpdates" not in wine.run("reg", "query", KEY, "/reg:32", check_rc=False),
          "an opt-out nobody asked for")
    running = guard.wait(lambda r: is_state(r) and '<command version="1.0.0.2">' in r["document"], 120,
                         "a heartbeat of the default installation", mark)
    log("the default installation refuses an unsigned update")
    unsigned = os.path.join(run.work, "unsigned-setup.exe")
    subprocess.run(["osslsigncode", "remove-signature", "-in", next_setup, "-out", unsigned], check=True,
                   capture_output=True)
    running = refused_update(run, guard, running["seq"], "502", "QZSetup 3.exe", "unsigned-setup.exe",
                             "is not signed by a pinned publisher - the file carries no signature")
    log("the default installation refuses an older release signed by its own publisher")
    shutil.copy(setup, os.path.join(run.work, "older-setup.exe"))
    running = refused_update(run, guard, running["seq"], "503", "QZSetup 4.exe", "older-setup.exe",
                             "is not a newer Tallisto Client - its version 1.0.0.1 is older than the running 1.0.0.2")
    check('<command version="1.0.0.2">' in running["document"], "the version after the refusals")

    log("/ALLOWUNSIGNEDUPDATES=1 lets an unsigned update run, and the agent says so at its start")
    wine.run(next_setup, "/S", "/ALLOWUNSIGNEDUPDATES=1", timeout=180)
    value = wine.run("reg", "query", KEY, "/v", "AllowUnsignedUpdates", "/reg:32", check_rc=False)
    check("REG_SZ    1" in value, "the opt-out in the agent's key: %s" % value)
    wait_for(lambda: UNCHECKED in agent_log(wine, ("kv.log",)), 60, "the Severe line of the opt-out at the start")
    offer = {"id": "504", "file": "QZSetup 5.exe", "path": "unsigned-setup.exe"}
    guard.put_scenario({"settings": {"i_am_alive_period": 5000}, "update": offer})
    done = guard.wait(lambda r: is_state(r) and '<update id="504" state="True"' in r["document"], 150,
                      "the unsigned update's success", running["seq"])
    check(b"Update QZSetup 5.exe (id=504) runs unchecked: unsigned updates are allowed (AllowUnsignedUpdates)"
          in agent_log(wine), "kv.log lacks the line of the unchecked update")
    guard.put_scenario({"settings": {"i_am_alive_period": 5000}})
    wait_for(lambda: not os.path.exists(os.path.join(data, "Update")), 60, "the update folder to go")

    log("/ALLOWUNSIGNEDUPDATES=0 takes it back")
    wine.run(next_setup, "/S", "/ALLOWUNSIGNEDUPDATES=0", timeout=180)
    value = wine.run("reg", "query", KEY, "/v", "AllowUnsignedUpdates", "/reg:32", check_rc=False)
    check("REG_SZ    0" in value, "the opt-out in the agent's key: %s" % value)
    refused_update(run, guard, done["seq"], "505", "QZSetup 6.exe", "unsigned-setup.exe",
                   "is not signed by a pinned publisher - the file carries no signature")
    check(UNCHECKED not in agent_log(wine, ("kv.log",)), "the opt-out is still said at the start")
    wine.run(os.path.join(folder, "uninstall.exe"), "/S", timeout=180)
    wait_for(lambda: service_state(wine) is None, 60, "the service to go")
    run.installed = False


if __name__ == "__main__":
    sys.exit(run_e2e(scenario))
