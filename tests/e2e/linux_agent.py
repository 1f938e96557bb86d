#!/usr/bin/env python3
"""The Linux agent as its unit's ExecStart starts it: a notify socket this test
owns, every system folder under a root folder in a temporary folder, the
development guard server. Checks readiness, the registration, a heartbeat, and
that SIGTERM ends it with its goodbye within the bound, leaving nothing running.

    linux_agent.py <qz-agent>
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# conversation reads a Windows program's build from its own command line when imported.
ARGS, sys.argv = sys.argv[1:], sys.argv[:1]
from conversation import Guard, Failure, check, log  # noqa: E402

KEY = r"SOFTWARE\Ostrune\KorvaneGuard"
STOP_BOUND = 30  # the unit's TimeoutStopSec
# The agent's own folders on the system: the run keeps to its root folder.
SYSTEM_PATHS = ["/var/lib/tallisto-client", "/run/tallisto-client", "/etc/systemd/system/TallistoClient.service"]


def key_store(url):
    # The agent's values as its Linux key store holds them (32-bit view, as on Windows).
    return ("# written by the test\n[hklm 32 %s]\nServerURL=sz:%s\nloglevel=dword:6\n" % (KEY, url))


def notes(sock):
    out = []
    while True:
        try:
            out.append(sock.recv(4096).decode("utf-8", "replace"))
        except BlockingIOError:
            return out


def wait_note(sock, seen, text, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        seen.extend(notes(sock))
        if any(text in n.split("\n") for n in seen):
            return
        time.sleep(0.1)
    raise Failure("no %s on the notify socket (had %r)" % (text, seen))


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


def main():
    agent = os.path.abspath(ARGS[0])
    work = tempfile.mkdtemp(prefix="qz-linux-agent-")
    os.chmod(work, 0o700)
    root = os.path.join(work, "root")
    guard = Guard(os.path.join(work, "guard"))
    os.makedirs(guard.work)
    proc = None
    before = {p: os.path.lexists(p) for p in SYSTEM_PATHS}
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        guard.start()
        log("guard server on port %d" % guard.port)
        store = os.path.join(root, "var", "lib", "tallisto-client")
        os.makedirs(store, mode=0o700)
        os.makedirs(os.path.join(root, "run"), mode=0o755)
        for d in (root, os.path.join(root, "var"), os.path.join(root, "var", "lib")):
            os.chmod(d, 0o755)
        os.chmod(store, 0o700)
        fd = os.open(os.path.join(store, "keys"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(key_store(guard.url))
        notify = os.path.join(work, "notify")
        sock.bind(notify)
        sock.setblocking(False)
        env = {"PATH": "/usr/bin:/bin", "NOTIFY_SOCKET": notify, "QZ_ROOT": root, "LANG": "C.UTF-8"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        # A relative root is refused outright: it would fall through to the real system.
        bad = subprocess.run([agent], env=dict(env, QZ_ROOT="relative/root"), cwd=work, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=10)
        check(bad.returncode == 2 and "absolute" in bad.stderr, "a relative QZ_ROOT: %d %r" % (bad.returncode, bad.stderr))
        started = time.time()
        proc = subprocess.Popen([agent], env=env, cwd="/", stdin=subprocess.DEVNULL)
        seen = []
        wait_note(sock, seen, "READY=1", 60)
        log("READY=1 after %.1f s" % (time.time() - started))
        guard.wait(lambda r: r["kind"] == "register",
                   120, "the registration")
        alive = guard.wait(lambda r: "<name>i_am_alive</name>" in str(r.get("document", "")), 180, "a heartbeat")
        log("heartbeat %d reached the server" % alive["seq"])
        # The unit's watchdog hears from the heartbeat loop after each exchange.
        wait_note(sock, seen, "WATCHDOG=1", 30)
        children = descendants(proc.pid)
        stop_at = time.time()
        proc.send_signal(signal.SIGTERM)
        try:
            rc = proc.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            raise Failure("SIGTERM did not end the agent within %d s" % STOP_BOUND)
        log("ended %.1f s after SIGTERM with %d" % (time.time() - stop_at, rc))
        check(rc == 0, "the agent's exit code %d" % rc)
        wait_note(sock, seen, "STOPPING=1", 1)
        guard.wait(lambda r: r["kind"] == "stop" or "<name>i_am_turning_off</name>" in str(r.get("document", "")), 5, "i_am_turning_off",
                   since=alive["seq"])
        left = [p for p in children if os.path.exists("/proc/%d" % p)]
        check(not left, "processes left running: %r" % left)
        logs = [os.path.join(d, f) for d, _s, files in os.walk(root) for f in files if f == "kv.log"]
        check(logs, "no log under the root folder")
        # No firewall is the agent's to manage here: no warning about one at start.
        text = "".join(open(p, encoding="utf-8", errors="replace").read() for p in logs)
        check("firewall error" not in text, "the start warned about a firewall")
        changed = [p for p in SYSTEM_PATHS if os.path.lexists(p) != before[p]]
        check(not changed, "the run touched the system's folders: %r" % changed)
        log("PASS")
        return 0
    except Failure as e:
        log("FAIL: %s" % e)
        for name in ("kv.log",):
            for dirpath, _dirs, files in os.walk(root):
                if name in files:
                    with open(os.path.join(dirpath, name), "rb") as f:
                        sys.stdout.write(f.read().decode("utf-8", "replace")[-6000:])
        return 1
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        sock.close()
        guard.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
