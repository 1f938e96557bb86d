#!/usr/bin/env python3
"""The Linux agent against a guard server that speaks TLS, with the server's
key pinned: it registers, heartbeats and opens its websocket over TLS, fetches
the server's banners over https; a server at the same address with another key
is refused in the handshake and hears nothing; the pinned server back, the
agent talks to it again.

    linux_tls.py <qz-agent>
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
# linux_agent takes the program from the command line when imported.
from linux_agent import (ARGS, Failure, Guard, Notes, check, end_agent, key_store, kv_text, log,  # noqa: E402
                         prepare_root)

SETTINGS = {"i_am_alive_period": 3000, "adv_use_ws": True, "ws_timeout": 5000}
BANNERS = {"items": [{"id": "Spring"}]}


def opened(r):
    return r["kind"] == "ws_open" and (r.get("reply") or {}).get("http_status") == 101


def main():
    agent = os.path.abspath(ARGS[0])
    work = tempfile.mkdtemp(prefix="qz-linux-tls-")
    os.chmod(work, 0o700)
    root = os.path.join(work, "root")
    guard = Guard(os.path.join(work, "guard"), tls=True)
    os.makedirs(guard.work)
    impostor = None
    proc = notes = None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify = os.path.join(work, "notify")
    try:
        guard.put_scenario({"settings": SETTINGS, "banners": BANNERS})
        guard.start()
        check(guard.url.startswith("https://"), "the server's address: %s" % guard.url)
        env = prepare_root(root, key_store(guard.url, ServerKeyPin=guard.tls_pin), notify)
        sock.bind(notify)
        proc = subprocess.Popen([agent], env=env, cwd="/", stdin=subprocess.DEVNULL)
        notes = Notes(sock)
        notes.wait("READY=1", 60)

        log("https and wss with the server whose key is pinned")
        reg = guard.wait(lambda r: r["kind"] == "register", 60, "registration over https")
        ws = guard.wait(opened, 30, "the websocket upgrade over TLS", reg["seq"])
        guard.wait(lambda r: r["kind"] == "ws_state" and r["channel"] == "ws", 30, "a state document over wss",
                   ws["seq"])

        log("the server's banner fetched over https into the data folder")
        banner = os.path.join(root, "var", "lib", "tallisto-client", "Banners", "spring.png")
        deadline = time.time() + 30
        while not os.path.exists(banner) and time.time() < deadline:
            time.sleep(0.5)
        check(os.path.exists(banner), "no banner in the data folder")
        with open(banner, "rb") as f:
            check(f.read(8) == b"\x89PNG\r\n\x1a\n", "the banner is not a PNG")

        log("another server at the same address, with another key, is refused")
        port = guard.port
        guard.stop()
        os.replace(guard.record, guard.record + ".pinned")
        impostor = Guard(os.path.join(work, "impostor"), port=port, tls=True)
        os.makedirs(impostor.work)
        impostor.put_scenario({"settings": SETTINGS})
        impostor.start()
        check(impostor.tls_pin != guard.tls_pin, "the second server has the same key")
        refusal = ("The guard server's certificate does not match the pinned key (its key is %s) - 127.0.0.1"
                   % impostor.tls_pin)
        deadline = time.time() + 60
        while refusal not in kv_text(root) and time.time() < deadline:
            time.sleep(1)
        check(refusal in kv_text(root), "kv.log lacks %r" % refusal)
        time.sleep(5)
        reached = [r for r in impostor.records() if r["kind"] in ("register", "state", "ws_open", "ws_state", "banner")]
        check(not reached, "the other server was talked to: %s" % [r["kind"] for r in reached])
        check(proc.poll() is None, "the agent ended after the refusals")
        impostor.stop()
        impostor = None

        log("the pinned server back: the agent talks to it again")
        guard.port = port
        guard.start()
        guard.wait(lambda r: r["kind"] in ("state", "ws_state", "ws_short"), 90, "a heartbeat to the pinned server")
        check("Error in a ping thread" not in kv_text(root), "a refusal escaped the heartbeat's cycle")
        proc.send_signal(signal.SIGTERM)
        check(proc.wait(30) == 0, "the agent's exit code")
        log("PASS")
        return 0
    except (Failure, subprocess.TimeoutExpired) as e:
        log("FAIL: %s" % e)
        sys.stdout.write(kv_text(root)[-4000:])
        return 1
    finally:
        end_agent(proc, notes, sock)
        if impostor:
            impostor.stop()
        guard.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
