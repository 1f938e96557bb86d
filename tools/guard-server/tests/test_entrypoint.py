"""guard-server.py as a program: options, files it writes, clean stop."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import FakeAgent, WsClient, agent_tls_context, spki_pin, ws_target
from guardlib.websocket import CLOSE

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(HERE, "guard-server.py")


class Program(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="guard-prog-")
        self.addCleanup(support._rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def start(self, *extra, env=None):
        proc = subprocess.Popen(
            [sys.executable, SERVER, "--port", "0", "--port-file", self.path("port"),
             "--record", self.path("record.jsonl"), "--state-file", self.path("state.json")] + list(extra),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.addCleanup(self._reap, proc)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.path("port")):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("server did not start: %s" % proc.stderr.read())
            time.sleep(0.02)
        with open(self.path("port")) as f:
            return proc, int(f.read())

    @staticmethod
    def _reap(proc):
        if proc.poll() is None:
            proc.kill()
        proc.communicate()

    def test_serves_then_stops_cleanly_on_either_signal(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                for name in ("port", "record.jsonl", "state.json"):
                    if os.path.exists(self.path(name)):
                        os.unlink(self.path(name))
                proc, port = self.start("--lock-status", "locked", "--setting", "i_am_alive_period=5000")
                agent = FakeAgent(port)
                kind, root = agent.register()
                self.assertEqual(root.findtext("control_state/settings/i_am_alive_period"), "5000")
                kind, root = agent.heartbeat(events=[1])
                self.assertEqual(root.findtext("control_state/lock_status"), "locked")
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=10)
                self.assertEqual(proc.returncode, 0, err)
                self.assertIn("listening on http://127.0.0.1:%d/server" % port, out)
                self.assertRegex(out, r"http state LAB-07 key=connection_password i_am_alive .*events=1")
                with open(self.path("record.jsonl")) as f:
                    kinds = [json.loads(line)["kind"] for line in f]
                self.assertEqual(kinds, ["register", "state"])
                with open(self.path("state.json")) as f:
                    station = json.load(f)["stations"][0]
                self.assertEqual((station["hostname"], station["last_ack"]), ("LAB-07", 1))
                self.assertEqual(station["wants"]["lock_status"], "locked")

    def test_scenario_file(self):
        with open(self.path("scenario.json"), "w") as f:
            json.dump({"protocol_version": "2.2", "faults": [{"kind": "register", "status": "banned"}]}, f)
        proc, port = self.start("--scenario", self.path("scenario.json"), "--quiet")
        self.assertEqual(FakeAgent(port).register(), ("status", 0xF3))
        proc.terminate()
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0)
        self.assertNotIn("register", out)

    def test_bad_scenario_is_refused_at_start(self):
        for text, error in (('{"lockstatus": 1}', "unknown scenario keys: lockstatus"),
                            ("{oops", "scenario.json")):
            with self.subTest(text=text):
                with open(self.path("scenario.json"), "w") as f:
                    f.write(text)
                proc = subprocess.run([sys.executable, SERVER, "--port", "0", "--scenario",
                                       self.path("scenario.json")], capture_output=True, text=True, timeout=10)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(error, proc.stderr)

    def start_tls(self, *extra, env=None):
        """(process, port, pin) of a server started with TLS."""
        if os.path.exists(self.path("port")):
            os.unlink(self.path("port"))
        proc, port = self.start("--tls", *extra, env=env)
        line = proc.stdout.readline()
        got = re.fullmatch(r"guard server listening on https://127\.0\.0\.1:(\d+)/server "
                           r"\(websocket wss://127\.0\.0\.1:(\d+)/server/guard7\) tls key pin ([0-9a-f]{64})\n", line)
        self.assertIsNotNone(got, line)
        self.assertEqual((int(got.group(1)), int(got.group(2))), (port, port))
        return proc, port, got.group(3)

    @staticmethod
    def served_pin(port):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with agent_tls_context().wrap_socket(raw) as sock:
                return spki_pin(sock.getpeercert(binary_form=True))

    def test_tls_pin_line_and_a_key_of_its_own(self):
        temp = self.path("tmp")
        os.mkdir(temp)
        proc, port, first = self.start_tls(env=dict(os.environ, TMPDIR=temp))
        self.assertEqual(self.served_pin(port), first)
        agent = FakeAgent(port, context=agent_tls_context())
        self.assertEqual(agent.register()[0], "ok")
        agent.heartbeat()
        ws = WsClient(port, ws_target(agent), context=agent_tls_context())
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)

        def channel_open():
            state = json.loads(support.http_request(port, "GET", "/control/state", context=agent_tls_context())[1])
            return state["stations"][0]["websocket"]

        self.assertTrue(support.server_wait(channel_open))
        proc.terminate()
        # The close reaches the agent before the process is gone.
        fin, op, data = ws.recv()
        self.assertEqual((op, struct.unpack(">H", data[:2])[0]), (CLOSE, 1001))
        out, err = proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(os.listdir(temp), [], "the generated key is left behind")

        # Another start makes another key; a key given back is served again.
        proc, port, second = self.start_tls("--tls-dir", self.path("keys"))
        self.assertNotEqual(second, first)
        proc.terminate()
        proc.communicate(timeout=10)
        proc, port, again = self.start_tls("--tls-cert", self.path("keys/cert.pem"),
                                           "--tls-key", self.path("keys/key.pem"))
        self.assertEqual((again, self.served_pin(port)), (second, second))

    def test_tls_files_that_cannot_serve(self):
        with open(self.path("junk.pem"), "w") as f:
            f.write("not a certificate\n")
        for args, error in ((["--tls-cert", self.path("junk.pem")], "--tls-cert and --tls-key go together"),
                            (["--tls-cert", self.path("junk.pem"), "--tls-key", self.path("junk.pem")],
                             "cannot load certificate")):
            with self.subTest(args=args):
                proc = subprocess.run([sys.executable, SERVER, "--port", "0"] + args, capture_output=True, text=True,
                                      timeout=10)
                self.assertEqual(proc.returncode, 2)
                self.assertIn(error, proc.stderr)

    def test_port_in_use(self):
        proc, port = self.start()
        other = subprocess.run([sys.executable, SERVER, "--port", str(port)], capture_output=True, text=True,
                               timeout=10)
        self.assertEqual(other.returncode, 1)
        self.assertIn("cannot start", other.stderr)


if __name__ == "__main__":
    unittest.main()
