#!/usr/bin/env python3
"""Self-update's fault matrix on the 32-bit deliverable under WoW64, against
the development guard server: each case offers a setup program through the
server, the agent downloads and runs it, and the station's own behaviour
says how it ended (its heartbeats, the update event, the version in its
documents, its settings and registration kept). For each case it prints how
long the station went without a heartbeat; the worst case is the figure.

The cases (the short form, in the test command):
- a new version whose agent exits at start: the previous version comes back,
  and reports "win-3";
- the update succeeds while a companion runs from its program (the
  countdown window): the new version, heartbeating, "ok" reported, the
  held program's file renamed away, never overwritten;
- the power goes while the new version is on trial (every process of the
  prefix killed), then the prefix starts again: a whole version, heartbeating.
The long form (QZ_UPDATE_FULL=1) adds:
- a new version whose agent runs but never completes an exchange: the
  previous version, "win-3";
- the setup program killed while it writes the new version, and killed while
  it waits for the watcher: a whole version, heartbeating throughout;
- the power going while the setup program writes the new version.

The deliberately broken versions are test builds of their own (next-exits,
next-silent), signed like the real one."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from conversation import KEY, WINESERVER, check, is_state, log, run_e2e, stamp  # noqa: E402
from installer import pins  # noqa: E402

PERIOD_MS = 5000
# The trial's bound for these runs (ten minutes on a station).
TRIAL_SECONDS = 30
FULL = os.environ.get("QZ_UPDATE_FULL") == "1"


class Station:
    def __init__(self, run):
        self.run, self.wine, self.guard = run, run.wine, run.guard
        self.build = os.path.dirname(os.path.abspath(run.exe))
        self.next_id = 600
        self.figures = []

    def setup(self, kind):
        """The setup program of a version: "" this build, "next", "next-exits", "next-silent"."""
        path = os.path.join(self.build, kind, "QZSetup.exe") if kind else os.path.join(self.build, "QZSetup.exe")
        check(os.path.exists(path), "not built: " + path)
        return path

    def last_seq(self):
        records = self.guard.records()
        return records[-1]["seq"] if records else 0

    def offer(self, kind):
        """Offers the setup program of kind; returns the update's id."""
        self.next_id += 1
        name = "setup-%d.exe" % self.next_id
        shutil.copy(self.setup(kind), os.path.join(self.run.work, name))
        update = {"id": str(self.next_id), "file": "QZSetup %d.exe" % self.next_id, "path": name}
        self.guard.put_scenario({"settings": {"i_am_alive_period": PERIOD_MS}, "update": update})
        return str(self.next_id)

    def quiet(self):
        self.guard.put_scenario({"settings": {"i_am_alive_period": PERIOD_MS}})

    def wait_outcome(self, update_id, ok, since, timeout):
        want = ('<update id="%s" state="True"' % update_id if ok else
                '<update id="%s" state="False" error="win-3"' % update_id)
        return self.guard.wait(lambda r: is_state(r) and want in r["document"], timeout,
                               "update %s reported %s" % (update_id, "ok" if ok else "win-3"), since)

    def heartbeat(self, version, since, timeout=120):
        return self.guard.wait(lambda r: is_state(r) and '<command version="%s">' % version in r["document"],
                               timeout, "a heartbeat of version %s" % version, since)

    def longest_gap(self, since, until):
        """The longest time between two heartbeats the server took in (since, until]."""
        times = [stamp(r) for r in self.guard.records() if is_state(r) and since < r["seq"] <= until]
        start = [stamp(r) for r in self.guard.records() if r["seq"] <= since and is_state(r)]
        if start:
            times.insert(0, start[-1])
        return max((b - a for a, b in zip(times, times[1:])), default=0.0)

    def figure(self, case, since, until):
        gap = self.longest_gap(since, until)
        self.figures.append((case, gap))
        log("FIGURE %s: the longest time without a heartbeat %.1f s (heartbeat period %.1f s)" % (
            case, gap, PERIOD_MS / 1000.0))

    def versions_folder(self):
        return self.wine.install_dir("Versions")

    def record(self):
        p = os.path.join(self.versions_folder(), "switch.txt")
        try:
            with open(p) as f:
                return f.read()
        except OSError:
            return ""

    def whole(self, version_files):
        """The running names hold one version's programs, as a set of the build's files."""
        for name, source in version_files.items():
            with open(self.wine.install_dir(name), "rb") as a, open(source, "rb") as b:
                if a.read() != b.read():
                    return False
        return True

    def files(self, kind):
        folder = os.path.join(self.build, kind) if kind else self.build
        return {"QZService.exe": os.path.join(folder, "QZService.exe")}

    def kept(self):
        """Settings, registration and pins as before the update."""
        check(os.path.exists(self.wine.data_dir("guard.ini")), "the settings went")
        value = self.wine.run("reg", "query", KEY, "/v", "UpdatePublisher", "/reg:32", check_rc=False)
        check(pins(self.build)["publisher"] in value, "the pinned publisher went: %s" % value)

    def settled(self):
        """Nothing of the update left: no record, no staged or kept version."""
        deadline = time.time() + 60
        while time.time() < deadline:
            left = os.listdir(self.versions_folder()) if os.path.isdir(self.versions_folder()) else []
            if not left:
                return
            time.sleep(1)
        check(False, "left in Versions: %s" % left)

    def kill_windows_program(self, image):
        """Ends every process of the prefix with that image, as the task manager would."""
        self.wine.run("taskkill", "/F", "/IM", image, check_rc=False)

    def power_loss_and_boot(self):
        """Every process of the prefix killed at once, then the prefix started:
        its service manager starts the agent as a boot does."""
        subprocess.run([WINESERVER, "-k9"], env=self.wine.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.wine.env)
        subprocess.run([WINESERVER, "-p"], env=self.wine.env)
        self.wine.run("cmd", "/c", "exit", check_rc=False)


def wait_until(pred, timeout, what, step=0.2):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(step)
    check(False, "timed out waiting for " + what)


def case_rollback(st, kind, label):
    log("case: %s" % label)
    before = st.heartbeat(st.current, st.last_seq())
    update_id = st.offer(kind)
    got = st.wait_outcome(update_id, False, before["seq"], 15 + 60 + TRIAL_SECONDS + 60)
    check('<command version="%s">' % st.current in got["document"], "not the previous version after the rollback")
    st.quiet()
    after = st.heartbeat(st.current, got["seq"])
    check(st.whole(st.files(st.current_kind)), "the running programs are not the previous version's")
    st.kept()
    st.settled()
    st.figure(label, before["seq"], after["seq"])


def case_success_with_companion(st):
    label = "the update succeeds while a companion runs from its program"
    log("case: %s" % label)
    countdown = st.wine.start(st.wine.install_dir("DOZudezoz.exe"), "900")
    time.sleep(3)
    check(countdown.poll() is None, "the countdown window did not stay")
    before = st.heartbeat(st.current, st.last_seq())
    update_id = st.offer("next")
    got = st.wait_outcome(update_id, True, before["seq"], 15 + 60 + TRIAL_SECONDS + 60)
    check('<command version="1.0.0.2">' in got["document"], "not the new version after the update")
    st.quiet()
    after = st.heartbeat("1.0.0.2", got["seq"])
    st.current, st.current_kind = "1.0.0.2", "next"
    check(st.whole(st.files("next")), "the running programs are not the new version's")
    check(countdown.poll() is None, "the companion was ended by the update")
    # The held program was renamed away, never overwritten: its file waits in
    # the kept version until it ends, and the name holds the new version's.
    check(os.path.exists(os.path.join(st.versions_folder(), "previous", "DOZudezoz.exe")),
          "the held companion's file is not where the switch renamed it")
    check(os.path.exists(st.wine.install_dir("DOZudezoz.exe")), "no countdown program under its name")
    st.kill_windows_program("DOZudezoz.exe")
    countdown.wait(30)
    st.kept()
    st.figure(label, before["seq"], after["seq"])


def case_power_loss(st, when, label):
    """The power goes at `when` ("trial": the new version switched in and on
    trial; "staging": the setup program writing the new version)."""
    log("case: %s" % label)
    before = st.heartbeat(st.current, st.last_seq())
    update_id = st.offer("next")
    if when == "trial":
        wait_until(lambda: "state=trial" in st.record(), 15 + 90, "the new version on trial")
    else:
        wait_until(lambda: os.path.isdir(os.path.join(st.versions_folder(), "next")), 15 + 90,
                   "the setup program writing the new version", step=0.05)
    cut = st.last_seq()
    st.power_loss_and_boot()
    log("the prefix started again after the power loss")
    # A whole version, heartbeating: the new one (proved on its trial) or the previous.
    after = st.guard.wait(lambda r: is_state(r) and "<command version=" in r["document"], 15 + 120,
                          "a heartbeat after the power loss", cut)
    outcome = st.guard.wait(lambda r: is_state(r) and '<update id="%s" state=' % update_id in r["document"],
                            TRIAL_SECONDS + 120, "the update's outcome after the power loss", cut)
    st.quiet()
    version = "1.0.0.2" if 'state="True"' in outcome["document"].split('<update id="%s"' % update_id)[1][:30] \
        else st.current
    st.current, st.current_kind = version, ("next" if version == "1.0.0.2" else "")
    after = st.heartbeat(version, outcome["seq"])
    check(st.whole(st.files(st.current_kind)), "the running programs are not one whole version")
    st.kept()
    st.settled()
    log("after the power loss the station runs %s" % version)
    st.figure(label, before["seq"], after["seq"])


def case_setup_killed(st, when, label):
    """The setup program is ended while it writes the new version ("staging")
    or while it waits for the watcher ("waiting"): the agent that runs goes on."""
    log("case: %s" % label)
    before = st.heartbeat(st.current, st.last_seq())
    update_id = st.offer("next")
    if when == "staging":
        wait_until(lambda: os.path.isdir(os.path.join(st.versions_folder(), "next")), 15 + 90,
                   "the setup program writing the new version", step=0.05)
    else:
        wait_until(lambda: "state=" in st.record(), 15 + 90, "the watcher's switch")
    st.kill_windows_program("QZSetup %s.exe" % update_id)
    # The station keeps heartbeating (the previous agent, or the new one on the watcher's trial).
    time.sleep(TRIAL_SECONDS + 20)
    after = st.guard.wait(lambda r: is_state(r), 60, "a heartbeat after the kill", st.last_seq() - 1)
    st.quiet()
    if when == "staging":
        # Nothing ran of the new version; the start marker stays, so the
        # agent's next start reports the installation that did not finish.
        mark = st.last_seq()
        st.wine.run("net", "stop", "TallistoClient", check_rc=False, timeout=90)
        st.wine.run("net", "start", "TallistoClient", check_rc=False, timeout=90)
        st.wait_outcome(update_id, False, mark, 120)
    if when == "waiting":
        # The watcher, a program of its own, went on and decided.
        outcome = st.guard.wait(lambda r: is_state(r) and '<update id="%s" state="True"' % update_id in r["document"],
                                120, "the update's success", before["seq"])
        st.current, st.current_kind = "1.0.0.2", "next"
        after = st.heartbeat("1.0.0.2", outcome["seq"])
    check(st.whole(st.files(st.current_kind)), "the running programs are not one whole version")
    st.kept()
    st.figure(label, before["seq"], after["seq"])


def scenario(run):
    wine, guard = run.wine, run.guard
    st = Station(run)
    st.current, st.current_kind = "1.0.0.1", ""
    for kind in ("", "next", "next-exits", "next-silent"):
        st.setup(kind)
    guard.put_scenario({"settings": {"i_am_alive_period": PERIOD_MS}})
    guard.start()
    log("guard server on port %d" % guard.port)
    wine.fresh()
    wine.run("reg", "add", KEY, "/v", "ServerURL", "/t", "REG_SZ", "/d", guard.url, "/f", "/reg:32")
    wine.run("reg", "add", KEY, "/v", "loglevel", "/t", "REG_DWORD", "/d", "6", "/f", "/reg:32")
    wine.run("reg", "add", KEY, "/v", "UpdateTrialSeconds", "/t", "REG_DWORD", "/d", str(TRIAL_SECONDS), "/f",
             "/reg:32")
    wine.run(st.setup(""), "/S", "/UPDATEPUBLISHER=" + pins(st.build)["publisher"], timeout=180)
    run.installed = True
    reg = guard.wait(lambda r: r["kind"] == "register", 60, "registration")
    st.heartbeat("1.0.0.1", reg["seq"])

    case_rollback(st, "next-exits", "a new version whose agent exits at start")
    if FULL:
        case_rollback(st, "next-silent", "a new version that never completes an exchange")
        case_setup_killed(st, "staging", "the setup program killed while it writes the new version")
    case_success_with_companion(st)
    if FULL:
        case_power_loss(st, "staging", "the power goes while the setup program writes the new version")
        case_setup_killed(st, "waiting", "the setup program killed while it waits for the watcher")
    case_power_loss(st, "trial", "the power goes while the new version is on trial")

    log("figures (the longest time without a heartbeat, heartbeat period %.1f s):" % (PERIOD_MS / 1000.0))
    for case, gap in st.figures:
        log("  %5.1f s  %s" % (gap, case))
    log("  worst: %.1f s" % max(g for _, g in st.figures))


def scenario_with_log(run):
    try:
        scenario(run)
    except Exception:
        # The watcher's own lines (on Windows in the event log too).
        p = run.wine.data_dir("Logs", "update.log")
        if os.path.exists(p):
            with open(p, "rb") as f:
                sys.stdout.write("update.log:\n" + f.read().decode("utf-8", "replace")[-4000:] + "\n")
        raise


if __name__ == "__main__":
    sys.exit(run_e2e(scenario_with_log))
