#!/usr/bin/env python3
"""The installed agent against a guard server that speaks TLS, with the
server's key pinned: it registers, heartbeats and opens its websocket over
TLS with the server whose key it pinned; another server at the same address
with another key is refused in the handshake, each refusal a failed exchange
with its own log line and nothing reaching that server; and once the pinned
server is back the agent talks to it again."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from conversation import KEY, SVC, Guard, check, log, prepare, run_e2e  # noqa: E402

SETTINGS = {"i_am_alive_period": 3000, "adv_use_ws": True, "ws_timeout": 5000}


def opened(r):
    return r["kind"] == "ws_open" and (r.get("reply") or {}).get("http_status") == 101


def agent_log(wine):
    text = b""
    for name in ("kv.bak", "kv.log"):
        path = wine.data_dir("Logs", name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                text += f.read()
    return text


def scenario(run):
    exe, wine = run.exe, run.wine
    run.guard = guard = Guard(run.work, tls=True)
    guard.put_scenario({"settings": SETTINGS})
    url = prepare(exe, wine, guard)
    check(url.startswith("https://"), "the server's address: %s" % url)
    wine.run("reg", "add", KEY, "/v", "ServerKeyPin", "/t", "REG_SZ", "/d", guard.tls_pin, "/f", "/reg:32")
    run.installed = True
    wine.run("net", "start", SVC)

    log("https and wss with the server whose key is pinned")
    reg = guard.wait(lambda r: r["kind"] == "register", 30, "registration over https")
    ws = guard.wait(opened, 30, "the websocket upgrade over TLS", reg["seq"])
    guard.wait(lambda r: r["kind"] == "ws_state" and r["channel"] == "ws", 30, "a state document over wss", ws["seq"])

    log("another server at the same address, with another key, is refused")
    port = guard.port
    guard.stop()
    os.replace(guard.record, guard.record + ".pinned")
    impostor_work = os.path.join(run.work, "impostor")
    os.makedirs(impostor_work)
    impostor = Guard(impostor_work, port=port, tls=True)
    impostor.put_scenario({"settings": SETTINGS})
    impostor.start()
    try:
        check(impostor.tls_pin != guard.tls_pin, "the second server has the same key")
        refusal = ("The guard server's certificate does not match the pinned key (its key is %s) - 127.0.0.1"
                   % impostor.tls_pin).encode()
        deadline = time.time() + 60
        while refusal not in agent_log(wine) and time.time() < deadline:
            time.sleep(1)
        check(refusal in agent_log(wine), "kv.log lacks %r" % refusal)
        time.sleep(10)
        reached = [r for r in impostor.records() if r["kind"] in ("register", "state", "ws_open", "ws_state")]
        check(not reached, "the other server was talked to: %s" % [r["kind"] for r in reached])
        check(wine.service_state() == "4", "the agent is not running after the refusals: %s" % wine.service_state())
    finally:
        impostor.stop()

    log("the pinned server back: the agent talks to it again")
    guard.port = port
    guard.start()
    guard.wait(lambda r: r["kind"] in ("state", "ws_state"), 90, "a heartbeat to the pinned server again")
    check(b"Error in a ping thread" not in agent_log(wine), "a refusal escaped the heartbeat's cycle")


if __name__ == "__main__":
    sys.exit(run_e2e(scenario))
