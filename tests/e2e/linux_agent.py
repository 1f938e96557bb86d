#!/usr/bin/env python3
"""The Linux agent as its unit's ExecStart starts it: a notify socket this test
owns, every system folder under a root folder in a temporary folder, the
development guard server. Checks readiness, the registration, a heartbeat and
the watchdog; an update offer answered as the package manager's business; a
Linux program metered by its template, listed, ended through the command
port; get_mac, the inventory and the log archive; the journal acknowledged;
a short run of server-side faults; the websocket channel; and that SIGTERM
ends it with its goodbye within the bound, leaving nothing running.

    linux_agent.py <qz-agent>
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import base64
import io
import json
import re
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# conversation reads a Windows program's build from its own command line when imported.
ARGS, sys.argv = sys.argv[1:], sys.argv[:1]
from conversation import Guard, Failure, check, log  # noqa: E402
from commands import command, field  # noqa: E402
from guardlib import agentport  # noqa: E402

KEY = r"SOFTWARE\Ostrune\KorvaneGuard"
STOP_BOUND = 30  # the unit's TimeoutStopSec
PERIOD_MS = 3000
# A heartbeat within this after a fault has passed: the period, a failed
# cycle's retry and the registration it may need.
RECOVER_S = 45
# The agent's own folders on the system: the run keeps to its root folder.
SYSTEM_PATHS = ["/var/lib/tallisto-client", "/run/tallisto-client", "/etc/systemd/system/TallistoClient.service"]


def key_store(url, **values):
    # The agent's values as its Linux key store holds them (32-bit view, as on Windows); more as text values.
    return ("# written by the test\n[hklm 32 %s]\nServerURL=sz:%s\nloglevel=dword:6\n" % (KEY, url)
            + "".join("%s=sz:%s\n" % (k, v) for k, v in values.items()))


class Notes:
    """The notify socket read all along, as systemd reads it: the agent never
    waits on a full socket, and a note it couldn't send is lost."""

    def __init__(self, sock):
        self.sock, self.seen, self.lock = sock, [], threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        self.sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                note = self.sock.recv(4096).decode("utf-8", "replace")
            except (socket.timeout, BlockingIOError):
                continue
            except OSError:
                return
            with self.lock:
                self.seen.append(note)

    def wait(self, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                if any(text in n.split("\n") for n in self.seen):
                    return
            time.sleep(0.1)
        with self.lock:
            raise Failure("no %s on the notify socket (had %r)" % (text, self.seen[-10:]))

    def stop(self):
        self.stopping.set()
        self.thread.join(5)


def end_agent(proc, notes, sock):
    """Whatever a run left: the agent killed if it still runs, the notify socket closed."""
    if proc and proc.poll() is None:
        proc.kill()
        proc.wait()
    if notes:
        notes.stop()
    sock.close()


def descendants(pid):
    # Every process whose parent chain reaches pid, from /proc.
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                pass
    found, frontier = set(), {pid}
    while frontier:
        frontier = {p for p, pp in parents.items() if pp in frontier and p not in found}
        found |= frontier
    return found


def alive(r):
    """A state document, over HTTP or the websocket."""
    return r["kind"] in ("state", "ws_state") and "<name>i_am_alive</name>" in str(r.get("document", ""))


def payload(guard, name, element, params=()):
    got = command(guard, name, params)
    check(got.text and field(got.text, "result") == "success", "%s: %s" % (name, got.error or got.text))
    return base64.b64decode(field(got.text, element) or "")


def listed(guard):
    got = command(guard, "get_all_active_processes")
    check(got.text and field(got.text, "result") == "success", "process list: %s" % (got.error or got.text))
    return re.findall(r"<process>(.*?)</process>", got.text, re.S)


def kv_text(root):
    return "".join(open(os.path.join(d, f), encoding="utf-8", errors="replace").read()
                   for d, _s, files in os.walk(root) for f in files if f == "kv.log")


def metering_and_commands(guard, proc, work, root, base):
    """An update offer refused, a Linux program metered, listed and ended
    through the command port, the payload commands, the journal acknowledged."""
    log("an update offer is the package manager's business: answered once as refused")
    program = os.path.join(work, "bin", "lab-tool")
    os.makedirs(os.path.dirname(program))
    shutil.copy("/bin/sleep", program)
    scen = dict(base, update={"id": "77", "file": "setup.exe"},
                apps={"form": "apps", "applications": [
                    {"id": 7, "path": program},
                    # The server's Windows templates fit nothing here.
                    {"id": 8, "path": "*\\lab-tool"}, {"id": 9, "path": "*\\lab-tool.exe"},
                    # Case counts in Linux paths: another folder, another program.
                    {"id": 10, "path": program.replace("/bin/", "/BIN/")}]})
    mark = guard.records()[-1]["seq"]
    guard.put_scenario(scen)
    refused = guard.wait(lambda r: alive(r) and '<update id="77" state="False" error="win-2"' in r["document"], 60,
                         "the refused update reported", mark)
    guard.wait(lambda r: alive(r) and "apps" in (r.get("reply") or {}).get("news", []), 30,
               "the application list pushed", mark)

    log("a Linux program fitting its template by its full path is metered")
    tool = subprocess.Popen([program, "600"], stdin=subprocess.DEVNULL)
    try:
        started = guard.wait(lambda r: alive(r) and '<app_start id="7"' in r["document"], 30,
                             "app_start for the started program", mark)
        for other in ("8", "9", "10"):
            check('<app_start id="%s"' % other not in started["document"],
                  "template %s fit the program: %s" % (other, started["document"]))

        log("the process list names it with its path; shutdown_process ends it")
        entry = next((p for p in listed(guard) if field(p, "path") == program), None)
        check(entry is not None, "the program is not in the process list")
        check(field(entry, "process_id") == str(tool.pid), "its process id: %s" % entry)
        check(any(field(p, "process_id") == str(proc.pid) for p in listed(guard)), "the agent is not listed")
        got = command(guard, "shutdown_process", xml=["<process><process_id>%d</process_id></process>" % tool.pid])
        check(field(got.text, "result") == "success", "shutdown_process: %s" % got.text)
        tool.wait(15)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    stopped = guard.wait(lambda r: alive(r) and '<app_stop id="7"' in r["document"], 30,
                         "app_stop after the program ended", started["seq"])

    log("the stub page, get_mac, the inventory and the log archive")
    stub = agentport.fetch_stub("127.0.0.1", 8087)
    check(stub.http_status == 200 and len(stub.body) == 1208 and "<title>Bad request</title>" in stub.text,
          "stub page: %s %d bytes" % (stub.http_status, len(stub.body)))
    def mac_text(params=()):
        got = command(guard, "get_mac", params)
        check(got.text and field(got.text, "result") == "success", "get_mac: %s" % (got.error or got.text))
        return field(got.text, "raw_data") or ""
    mac = mac_text()
    check(re.fullmatch(r"[0-9A-F]{2}([-:][0-9A-F]{2}){5}", mac, re.I), "get_mac: %r" % mac)
    macs = mac_text([("cm", "2")])
    if os.path.isdir("/sys/class/net/qze0"):  # in the run's own network, its adapter is the card
        bare = lambda text: re.sub(r"[-:]", "", text.lower())  # noqa: E731
        check(bare(mac) in bare(macs), "the primary MAC %s is not among the adapters' %r" % (mac, macs))
    info = payload(guard, "get_computer_info", "raw_data").decode("utf-8")
    for want in ("Tallisto Client Version: ", "Processor: ", "RAM: ~", "Mac Address(es):"):
        check(want in info, "the inventory lacks %r:\n%s" % (want, info))
    with open(os.path.join(root, "etc", "os-release")) as f:
        pretty = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M)
    check(pretty is None or pretty.group(1) in info, "the inventory lacks the system's name:\n%s" % info)
    archive = zipfile.ZipFile(io.BytesIO(payload(guard, "get_client_log", "raw_data")))
    check(archive.testzip() is None, "the log archive's CRC")
    check("kv.log" in archive.namelist(), "archive entries: %s" % archive.namelist())
    check(b"Request to send a log has been received" in archive.read("kv.log"), "kv.log in the archive")

    log("the journal acknowledged: later documents carry none of it")
    guard.wait(lambda r: alive(r) and "<app_st" not in r["document"] and "<update id=" not in r["document"], 30,
               "the events acknowledged", max(stopped["seq"], refused["seq"]))
    text = kv_text(root)
    check(text.count("Update refused, the package manager updates this agent (id=77)") == 1,
          "the refusal is not logged once")
    check("Started Apps 7" in text and "Finished Apps 7" in text, "the metering is not logged")
    guard.put_scenario(base)


def server_faults(guard, proc, base):
    """The server misbehaves in the ways the Windows chaos run has it do; a
    heartbeat gets through after each, and the agent never stops."""
    faults = [
        ("dropped connections", [{"kind": "state", "drop": True, "times": 2}]),
        ("a rejected password", [{"kind": "state", "status": "decrypt_failed", "times": 1}]),
        ("garbage for an answer", [{"kind": "state", "garbage": True, "times": 2}]),
        ("HTTP errors", [{"kind": "state", "http_status": 500, "times": 2}]),
        ("a reset mid-answer", [{"kind": "state", "reset": True, "times": 1}]),
        ("an answer dripped in pieces", [{"kind": "state", "drip_ms": 100, "drip_bytes": 16, "times": 1}]),
        ("a slow answer", [{"kind": "state", "delay_ms": 5000, "times": 1}]),
    ]
    for name, rules in faults:
        mark = guard.records()[-1]["seq"]
        guard.put_scenario(dict(base, faults=rules))
        hit = guard.wait(lambda r: r.get("fault") is not None, RECOVER_S, "the fault (%s) met" % name, mark)
        t0 = time.time()
        back = guard.wait(lambda r: alive(r) and r.get("fault") is None, RECOVER_S, "a heartbeat after %s" % name, hit["seq"])
        guard.put_scenario(base)
        check(proc.poll() is None, "the agent ended during %s" % name)
        log("  %s: a heartbeat %.1f s later (seq %d)" % (name, time.time() - t0, back["seq"]))

    log("  the server gone for a while, then back on its port")
    port = guard.port
    guard.stop()
    time.sleep(8)
    check(proc.poll() is None, "the agent ended while the server was away")
    guard.port = port
    os.replace(guard.record, guard.record + ".before")  # the new server numbers from 1 again
    guard.start()
    guard.wait(alive, RECOVER_S + 30, "a heartbeat after the server came back")
    got = command(guard, "get_mac")
    check(field(got.text, "result") == "success", "commands after the faults: %s" % (got.error or got.text))


def websocket_channel(guard, base):
    """State documents and a pushed command over the websocket."""
    guard.put_scenario(dict(base, settings=dict(base["settings"], adv_use_ws=True, ws_timeout=5000)))
    ws = guard.wait(lambda r: r["kind"] == "ws_open" and (r.get("reply") or {}).get("http_status") == 101, 60,
                    "the websocket upgrade")
    guard.wait(lambda r: r["kind"] in ("ws_state", "ws_short"), 30, "a heartbeat over the socket", ws["seq"])
    body = json.dumps({"station": ws["station"], "name": "get_mac", "via": "ws", "timeout": 20}).encode()
    req = urllib.request.Request(guard.control_url("command"), data=body, method="POST")
    got = json.loads(urllib.request.urlopen(req, timeout=30).read())
    check(got.get("ok") and "<result>success</result>" in (got.get("reply_document") or ""),
          "get_mac over the websocket: %s" % got)


def manager_configures(manager, env, work, guard):
    """qz-manager, as a deployment tool runs it: the connection test fails
    before anything is set, a staged file sets the server and registers the
    station with the development guard server, and the test then passes."""
    def run(*args):
        return subprocess.run([manager] + list(args), env=env, cwd="/", stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
    r = run("--test")
    check(r.returncode == 1, "the connection test with nothing set: %d %r" % (r.returncode, r.stdout + r.stderr))
    staged = os.path.join(work, "config.ini")
    fd = os.open(staged, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write("[Params]\nserverip=%s\nserverpassword=harbour\nroom=Lab A\nmodel=Standard model\n"
                "image=Standard image\n" % guard.url)
    mark = guard.records()[-1]["seq"] if guard.records() else 0
    r = run("--apply", staged)
    check(r.returncode == 0, "qz-manager --apply: %d %r" % (r.returncode, r.stdout + r.stderr))
    check(os.path.exists(staged + ".applied") and not os.path.exists(staged), "the staged file is not renamed")
    added = guard.wait(lambda r: r["kind"] == "add_ws", 10, "the station's registration by the manager", mark)
    if os.path.isdir("/sys/class/net/qze0"):
        check("<mac_address></mac_address>" not in added["document"], "registered without a MAC: " + added["document"])
    r = run("--test")
    check(r.returncode == 0 and "Room : Lab A\n" in r.stdout, "the connection test after: %d %r" % (
        r.returncode, r.stdout + r.stderr))
    log("qz-manager registered the station; its test says %r" % r.stdout.splitlines()[0])


def prepare_root(root, keys, notify):
    """The root folder the agent's system paths go under, its key store
    holding `keys`; answers the environment its unit would give it."""
    store = os.path.join(root, "var", "lib", "tallisto-client")
    os.makedirs(store, mode=0o700)
    os.makedirs(os.path.join(root, "run"), mode=0o755)
    for d in (root, os.path.join(root, "var"), os.path.join(root, "var", "lib")):
        os.chmod(d, 0o755)
    # What the inventory reads is the machine's own, seen through the root folder.
    os.symlink("/proc", os.path.join(root, "proc"))
    sysfs = os.path.join(root, "sys")
    os.makedirs(os.path.join(sysfs, "class"))
    for part in ("block", "module", "class/dmi", "class/drm"):
        if os.path.exists("/sys/" + part):
            os.symlink("/sys/" + part, os.path.join(sysfs, part))
    # The run's own adapter (a veth) stands for the station's network card: a bus device.
    for name in os.listdir("/sys/class/net"):
        os.makedirs(os.path.join(sysfs, "class/net", name))
        shutil.copy("/sys/class/net/%s/operstate" % name, os.path.join(sysfs, "class/net", name))
        if name == "qze0":
            os.makedirs(os.path.join(sysfs, "class/net", name, "device"))
    os.makedirs(os.path.join(root, "etc"), mode=0o755)
    if os.path.exists("/etc/os-release"):
        shutil.copy("/etc/os-release", os.path.join(root, "etc", "os-release"))
    fd = os.open(os.path.join(store, "keys"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(keys)
    env = {"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify, "QZ_ROOT": root, "LANG": "C.UTF-8"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    return env


def main():
    agent = os.path.abspath(ARGS[0])
    work = tempfile.mkdtemp(prefix="qz-linux-agent-")
    os.chmod(work, 0o700)
    root = os.path.join(work, "root")
    guard = Guard(os.path.join(work, "guard"))
    os.makedirs(guard.work)
    proc = None
    notes = None
    before = {p: os.path.lexists(p) for p in SYSTEM_PATHS}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify = os.path.join(work, "notify")
    try:
        guard.start()
        # The short period comes with the registration's answer.
        base = {"settings": {"i_am_alive_period": PERIOD_MS, "network_outage_timeout": 600000}}
        guard.put_scenario(base)
        log("guard server on port %d" % guard.port)
        env = prepare_root(root, key_store(guard.url), notify)
        sock.bind(notify)
        manager_configures(os.path.join(os.path.dirname(agent), "qz-manager"), env, work, guard)
        # A relative root is refused outright: it would fall through to the real system.
        bad = subprocess.run([agent], env=dict(env, QZ_ROOT="relative/root"), cwd=work, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=10)
        check(bad.returncode == 2 and "absolute" in bad.stderr, "a relative QZ_ROOT: %d %r" % (bad.returncode, bad.stderr))
        started = time.time()
        proc = subprocess.Popen([agent], env=env, cwd="/", stdin=subprocess.DEVNULL)
        notes = Notes(sock)
        notes.wait("READY=1", 60)
        log("READY=1 after %.1f s" % (time.time() - started))
        guard.wait(lambda r: r["kind"] == "register",
                   120, "the registration")
        first = guard.wait(alive, 180, "a heartbeat")
        log("heartbeat %d reached the server" % first["seq"])
        # The unit's watchdog hears from the heartbeat loop after each exchange.
        notes.wait("WATCHDOG=1", 30)
        metering_and_commands(guard, proc, work, root, base)
        log("server-side faults")
        server_faults(guard, proc, base)
        log("the websocket channel")
        websocket_channel(guard, base)
        before_stop = guard.records()[-1]["seq"]
        children = descendants(proc.pid)
        stop_at = time.time()
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            raise Failure("SIGTERM did not end the agent within %d s" % STOP_BOUND)
        log("ended %.1f s after SIGTERM with %d" % (time.time() - stop_at, rc))
        check(rc == 0, "the agent's exit code %d" % rc)
        notes.wait("STOPPING=1", 1)
        guard.wait(lambda r: r["kind"] == "stop" or "<name>i_am_turning_off</name>" in str(r.get("document", "")), 5, "i_am_turning_off",
                   since=before_stop)
        left = [p for p in children if os.path.exists("/proc/%d" % p)]
        check(not left, "processes left running: %r" % left)
        logs = [os.path.join(d, f) for d, _s, files in os.walk(root) for f in files if f == "kv.log"]
        check(logs, "no log under the root folder")
        # No firewall is the agent's to manage here: no warning about one at start.
        text = kv_text(root)
        check("firewall error" not in text, "the start warned about a firewall")
        changed = [p for p in SYSTEM_PATHS if os.path.lexists(p) != before[p]]
        check(not changed, "the run touched the system's folders: %r" % changed)
        log("PASS")
        return 0
    except Failure as e:
        log("FAIL: %s" % e)
        for r in guard.records()[-12:]:
            log("  record %d %s reply=%s fault=%s %s" % (r["seq"], r["kind"], (r.get("reply") or {}).get("status"),
                                                        r.get("fault"), str(r.get("document", ""))[:300]))
        sys.stdout.write(kv_text(root)[-6000:])
        return 1
    finally:
        end_agent(proc, notes, sock)
        guard.stop()
        if not os.environ.get("QZ_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("kept " + work)


if __name__ == "__main__":
    sys.exit(main())
