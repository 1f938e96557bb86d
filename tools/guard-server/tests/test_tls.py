"""TLS on the guard port: https guard requests and downloads, wss, the key
pin, and handshakes that fail without taking the server down."""

import json
import os
import shutil
import socket
import ssl
import struct
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ET

import support
from support import (FakeAgent, WsClient, agent_tls_context, http_request, last_record, read_records, spki_pin,
                     ws_target)
from guardlib import crypto
from guardlib.tls import Tls, TlsError, make_self_signed
from guardlib.websocket import BINARY, CLOSE

PACKET_ID = "0123456789ABCDEF0123456789ABCDEF"


def tls_get(port, target, context=None):
    """(status, body, certificate DER, TLS version) of one https GET."""
    sock = (context or agent_tls_context()).wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
    try:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % (target, port)).encode("ascii"))
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), body, sock.getpeercert(binary_form=True), sock.version()
    finally:
        sock.close()


def how_tcp_ends(tls_sock):
    """"closed" or "reset": how the connection under a TLS socket ends (read
    below TLS, which reports a reset and a bare close alike)."""
    raw = socket.socket(fileno=socket.dup(tls_sock.fileno()))
    raw.settimeout(10)
    try:
        while raw.recv(65536):
            pass
        return "closed"
    except ConnectionResetError:
        return "reset"
    finally:
        raw.close()


class Keys(unittest.TestCase):
    """One generated key for the whole suite: making one takes a moment."""

    folder = cert = key = None

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="guard-tls-test-")
        cls.cert, cls.key = make_self_signed(cls.folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def tls(self, timeout=10.0):
        return Tls(self.cert, self.key, handshake_timeout=timeout)

    def cert_der(self):
        with open(self.cert) as f:
            return ssl.PEM_cert_to_DER_cert(f.read())


class Pins(Keys):
    def test_pin_is_the_hash_of_the_public_key_info(self):
        tls = self.tls()
        self.assertRegex(tls.pin, r"^[0-9a-f]{64}$")
        self.assertEqual(tls.pin, spki_pin(self.cert_der()))

    def test_each_generated_key_is_new(self):
        first, second = Tls(), Tls()
        self.addCleanup(first.close)
        self.addCleanup(second.close)
        self.assertNotEqual(first.pin, second.pin)
        self.assertNotIn(self.tls().pin, (first.pin, second.pin))

    def test_generated_key_stays_private_and_goes_at_close(self):
        tls = Tls()
        folder = os.path.dirname(tls.key_path)
        self.assertEqual(os.stat(tls.key_path).st_mode & 0o077, 0)
        tls.close()
        self.assertFalse(os.path.exists(folder))
        # A given key is the caller's: close leaves it.
        self.tls().close()
        self.assertTrue(os.path.exists(self.key))

    def test_certificate_is_for_the_loopback_names(self):
        # A client that does verify accepts it by either name once it trusts it.
        ctx = ssl.create_default_context(cafile=self.cert)
        ctx.verify_flags |= ssl.VERIFY_X509_STRICT
        srv = support.start_server(self, tls=self.tls())
        for name in ("127.0.0.1", "localhost"):
            with self.subTest(name=name):
                sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", srv.port), timeout=10),
                                       server_hostname=name)
                sock.close()

    def test_unusable_key_files_are_refused(self):
        other_folder = tempfile.mkdtemp(prefix="guard-tls-test-")
        self.addCleanup(shutil.rmtree, other_folder)
        _, other_key = make_self_signed(other_folder)
        for name, cert, key in (
            ("certificate without its key", self.cert, None),
            ("key of another certificate", self.cert, other_key),
            ("missing file", self.cert + ".missing", self.key),
            ("key given as certificate", self.key, self.key),
        ):
            with self.subTest(name):
                with self.assertRaises(TlsError):
                    Tls(cert, key)


class Https(Keys):
    def setUp(self):
        self.srv = support.start_server(self, {"nochange_code": 0x123456}, tls=self.tls(timeout=1.5))
        self.agent = FakeAgent(self.srv.port, context=agent_tls_context())

    def test_guard_requests_and_downloads(self):
        self.assertEqual(self.srv.url, "https://127.0.0.1:%d/server" % self.srv.port)
        self.assertEqual(self.srv.ws_url, "wss://127.0.0.1:%d/server/guard7" % self.srv.port)
        self.assertEqual(self.agent.register()[0], "ok")
        path = os.path.join(self.srv.folder, "installer.bin")
        with open(path, "wb") as f:
            f.write(b"MZ" + os.urandom(100000))
        http_request(self.srv.port, "POST", "/control/station", json.dumps(
            {"station": "LAB-07", "banners": {"items": [{"id": "b1"}]},
             "update": {"id": "42", "file": "setup.exe", "path": path}}).encode(), context=agent_tls_context())
        kind, root = self.agent.heartbeat(events=[1])
        self.assertEqual(kind, "ok")
        self.assertEqual(root.find("control_state/update").get("file"), "setup.exe")
        self.assertEqual(self.agent.test_connection()[0], "ok")
        status, body, cert, version = tls_get(self.srv.port, "/server/get_banner?id=b1")
        self.assertEqual((status, body[:8], version), (200, b"\x89PNG\r\n\x1a\n", "TLSv1.2"))
        self.assertEqual(spki_pin(cert), self.srv.tls.pin)
        status, body, cert, _ = tls_get(self.srv.port, "/server/update/setup.exe")
        with open(path, "rb") as f:
            self.assertEqual((status, body), (200, f.read()))
        self.assertEqual([r["kind"] for r in read_records(self.srv)],
                         ["register", "state", "test", "banner", "update"])
        self.assertEqual(last_record(self.srv, "state")["facts"]["events"][0]["id"], 1)

    def test_faults_that_end_the_connection(self):
        # A drop closes the connection; a reset must reach the client as a TCP reset.
        for rule, outcome in (({"kind": "banner", "drop": True}, "closed"),
                              ({"kind": "banner", "reset": True}, "reset")):
            with self.subTest(rule=rule):
                http_request(self.srv.port, "PUT", "/control/scenario", json.dumps({"faults": [rule]}).encode(),
                             context=agent_tls_context())
                sock = agent_tls_context().wrap_socket(socket.create_connection(("127.0.0.1", self.srv.port),
                                                                                timeout=10))
                self.addCleanup(sock.close)
                sock.sendall(b"GET /server/get_banner?id=b1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                self.assertEqual(how_tcp_ends(sock), outcome)
        self.assertEqual(self.agent.register()[0], "ok")

    def test_websocket_over_tls(self):
        self.agent.register()
        self.agent.heartbeat()
        ws = WsClient(self.srv.port, ws_target(self.agent), context=agent_tls_context())
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        ws.send(BINARY, bytes.fromhex(PACKET_ID) + b"\x12\x34\x56")
        self.assertEqual(ws.recv(), (True, BINARY, bytes.fromhex(PACKET_ID) + b"\xf2"))
        self.assertEqual(last_record(self.srv, "ws_short")["nochange"], 0x123456)

        # A command written from another thread while the handler waits to read.
        result = {}

        def push():
            result["answer"] = json.loads(http_request(self.srv.port, "POST", "/control/command", json.dumps(
                {"station": "LAB-07", "name": "get_mac", "timeout": 5}).encode(), context=agent_tls_context())[1])

        t = threading.Thread(target=push)
        t.start()
        command = ET.fromstring(crypto.decrypt(ws.recv()[2], self.agent.key))
        reply = '<response id="%s"><result>success</result></response>' % command.get("id")
        ws.send(BINARY, crypto.encrypt(reply.encode(), self.agent.key))
        t.join(10)
        self.assertEqual((result["answer"]["channel"], result["answer"]["reply_document"]), ("ws", reply))

        self.srv.stop()
        fin, op, data = ws.recv()
        self.assertEqual((op, struct.unpack(">H", data[:2])[0]), (CLOSE, 1001))

    def test_failed_handshakes_leave_the_server_serving(self):
        # Each bad peer returns the socket that the server should end, if it still has one.
        def plain_http(sock):
            sock.sendall(b"GET /server/guard?test=x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            return sock

        def refuses_our_certificate(sock):
            ctx = ssl.create_default_context()  # trusts only the system's authorities
            with self.assertRaises(ssl.SSLCertVerificationError):
                ctx.wrap_socket(sock, server_hostname="localhost")
            return None

        def garbage(sock):
            sock.sendall(bytes(range(256)))
            return sock

        def stalls(sock):
            sock.sendall(b"\x16\x03\x01")  # a record header begun, then nothing
            return sock

        for peer, error in ((plain_http, "handshake failed"), (refuses_our_certificate, "handshake failed"),
                            (garbage, "handshake failed"), (stalls, "no handshake within 1.5 s")):
            with self.subTest(peer.__name__):
                def lines():
                    return self.srv.log.getvalue().splitlines()

                def errors():
                    return [line for line in lines() if "ERROR:" in line]

                before = len(errors())
                sock = socket.create_connection(("127.0.0.1", self.srv.port), timeout=10)
                self.addCleanup(sock.close)
                left = peer(sock)
                # The next good client is answered while the bad one is still around.
                self.assertEqual(self.agent.register()[0], "ok")
                registered = len(lines())
                self.assertTrue(support.server_wait(lambda: len(errors()) > before))
                self.assertEqual(len(errors()), before + 1)
                self.assertRegex(errors()[-1], r"^\d\d:\d\d:\d\d\.\d{3} tls 127\.0\.0\.1:\d+ ERROR: " + error)
                if peer is stalls:
                    # Its handshake ended after the good client had been served.
                    self.assertEqual(lines().index(errors()[-1]), registered)
                if left is not None:
                    try:
                        self.assertEqual(left.recv(100), b"")
                    except ConnectionResetError:
                        pass
        self.assertEqual([r["kind"] for r in read_records(self.srv)], ["register"] * 4)

if __name__ == "__main__":
    unittest.main()
