#!/usr/bin/env python3
"""Runs one end-to-end scenario in a network of its own and on an X display of
its own, so scenarios run side by side although the agent's
command port is fixed and their screenshots and windows would meet on a shared
display. The network holds loopback and one Ethernet-like adapter with an
address and a MAC (a veth pair, both ends inside), as a station has. Where no
such network can be made here, the scenarios take turns through a lock file
instead, on the host's network.

    isolated.py <lock file> <command> [args...]
"""

import fcntl
import os
import shutil
import signal
import subprocess
import sys

MARK = "QZ_E2E_ISOLATED"
# Run inside the new namespace; "$1" is the MAC of the station's adapter.
NETWORK = """set -e
ip link set lo up
ip link add qze0 type veth peer name qze1
ip link set qze0 address "$1"
ip addr add 10.207.0.2/24 dev qze0
ip addr add 10.207.0.1/24 dev qze1
ip link set qze1 up
ip link set qze0 up
ip route add default via 10.207.0.1 dev qze0
"""


def make_network():
    # A locally administered address of its own per run.
    mac = "02:51:5a:%02x:%02x:%02x" % tuple(os.urandom(3))
    subprocess.run(["sh", "-c", NETWORK, "network", mac], check=True)


def own_display():
    """Starts Xvfb on a display number it picks itself; (process, display) or (None, None)."""
    if not shutil.which("Xvfb"):
        return None, None
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        number = r.readline().strip()  # written once the server listens; empty when it died
    if not number:
        xvfb.wait(timeout=10)
        return None, None
    return xvfb, ":" + number


def run(command):
    xvfb, display = own_display()
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    child = subprocess.Popen(command, env=env)

    def forward(signum, _frame):
        child.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    try:
        return child.wait()
    finally:
        if xvfb:
            xvfb.terminate()
            try:
                xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                xvfb.kill()


def main():
    lock_path, command = sys.argv[1], sys.argv[2:]
    if os.environ.get(MARK) == "netns":
        make_network()
        return run(command)
    # A network namespace needs root, or a user namespace around it otherwise.
    unshare = shutil.which("unshare")
    if unshare and not os.environ.get("QZ_E2E_SHARED_NETWORK"):
        flags = ["--net"] if os.geteuid() == 0 else ["--net", "--map-root-user"]
        probe = subprocess.run([unshare] + flags + ["sh", "-c", NETWORK, "network", "02:51:5a:00:00:01"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode == 0:
            env = dict(os.environ, **{MARK: "netns"})
            return subprocess.call([unshare] + flags + [sys.executable, os.path.abspath(__file__), lock_path] + command,
                                   env=env)
    print("isolated.py: no network namespace here; the scenarios take turns", flush=True)
    os.makedirs(os.path.dirname(os.path.abspath(lock_path)), exist_ok=True)
    with open(lock_path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return run(command)


if __name__ == "__main__":
    sys.exit(main())
