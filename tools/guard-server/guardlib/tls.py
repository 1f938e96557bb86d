"""TLS for the guard port: the certificate, its key pin, and the relay that
carries one connection's plain bytes to and from its TLS socket.

The relay is the only thread that touches a connection's TLS object: the
handler reads on one thread while commands and closes write from others,
and an OpenSSL connection must not be used by two threads at once. The
handler gets the plain end of a socket pair and works as it does over TCP.
"""

import datetime
import hashlib
import ipaddress
import os
import selectors
import socket
import ssl
import struct
import tempfile
import threading
import time

HANDSHAKE_TIMEOUT = 10.0
# How much the relay holds in each direction before it stops reading.
BUFFER_LIMIT = 256 * 1024
# After the handler has finished, what is left is written within this time.
FLUSH_TIMEOUT = 2.0
CHUNK = 16 * 1024


class TlsError(Exception):
    pass


def make_self_signed(folder, names=("127.0.0.1", "localhost")):
    """A fresh key and a self-signed certificate for the names, written to
    cert.pem and key.pem in folder; returns their paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    # RSA, since every client the agent might be built with can use it, TLS 1.0 included.
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[-1]),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "development guard server")])
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    now = datetime.datetime.now(datetime.timezone.utc)
    ski = x509.SubjectKeyIdentifier.from_public_key(key.public_key())
    cert = (x509.CertificateBuilder()
            .subject_name(subject).issuer_name(subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=365))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_encipherment=True, key_cert_sign=True,
                                         content_commitment=False, data_encipherment=False, key_agreement=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(ski, critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ski), critical=False)
            .sign(key, hashes.SHA256()))
    os.makedirs(folder, exist_ok=True)
    cert_path = os.path.join(folder, "cert.pem")
    key_path = os.path.join(folder, "key.pem")
    _write(key_path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()), 0o600)
    _write(cert_path, cert.public_bytes(serialization.Encoding.PEM), 0o644)
    return cert_path, key_path


def _write(path, data, mode):
    fd, tmp = tempfile.mkstemp(prefix=".tls", dir=os.path.dirname(path))
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def key_pin(cert_pem_path):
    """Lower-case hex SHA-256 of the certificate's DER SubjectPublicKeyInfo,
    the value the agent pins."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    with open(cert_pem_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    spki = cert.public_key().public_bytes(serialization.Encoding.DER,
                                          serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(spki).hexdigest()


def server_context(cert_path, key_path):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    # Permissive: the agent's client asks for "DEFAULT:@SECLEVEL=0" and TLS 1.2 at most.
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    ctx.options |= getattr(ssl, "OP_NO_RENEGOTIATION", 0)
    try:
        ctx.load_cert_chain(cert_path, key_path)
    except (OSError, ssl.SSLError) as e:
        raise TlsError("cannot load certificate %s and key %s: %s" % (cert_path, key_path, e)) from None
    return ctx


class Tls:
    """The guard port's TLS settings: a context, its pin, and the folder of
    a generated key (removed at close unless it was given)."""

    def __init__(self, cert=None, key=None, folder=None, handshake_timeout=HANDSHAKE_TIMEOUT):
        self._temp = None
        if bool(cert) != bool(key):
            raise TlsError("give both a certificate and its key, or neither")
        if not cert:
            if folder is None:
                folder = self._temp = tempfile.mkdtemp(prefix="guard-tls-")
            cert, key = make_self_signed(folder)
        self.cert_path, self.key_path = cert, key
        self.context = server_context(cert, key)
        try:
            self.pin = key_pin(cert)
        except ValueError as e:
            raise TlsError("cannot read certificate %s: %s" % (cert, e)) from None
        self.handshake_timeout = handshake_timeout

    def close(self):
        if self._temp:
            for name in os.listdir(self._temp):
                os.unlink(os.path.join(self._temp, name))
            os.rmdir(self._temp)
            self._temp = None

    def wrap(self, sock):
        """The TLS socket over sock, its handshake not yet done."""
        sock.settimeout(self.handshake_timeout)
        try:
            return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        except (OSError, ValueError) as e:
            sock.close()
            raise TlsError("handshake failed: %s" % describe(e)) from None

    def handshake(self, tls_sock):
        """The handshake, bounded by the time-out; raises TlsError (the
        socket closed) when it fails."""
        try:
            tls_sock.do_handshake()
        except socket.timeout:
            tls_sock.close()
            raise TlsError("no handshake within %g s" % self.handshake_timeout) from None
        except (OSError, ValueError) as e:
            tls_sock.close()
            raise TlsError("handshake failed: %s" % describe(e)) from None


def describe(e):
    if isinstance(e, ssl.SSLError) and e.reason:
        return "%s (%s)" % (e.reason, e.library or "ssl")
    return str(e) or type(e).__name__


class Relay:
    """Carries bytes between a TLS socket and the plain end of a socket
    pair, on its own thread. The handler's end is `inner`."""

    def __init__(self, tls_sock):
        self.outer = tls_sock
        self.inner, self._mine = socket.socketpair()
        self.reset = False           # end with a TCP reset (the reset fault)
        self.thread = threading.Thread(target=self._run, name="guard-tls-relay", daemon=True)

    def start(self):
        self.thread.start()
        return self

    def join(self, timeout):
        self.thread.join(max(0.0, timeout))

    def _run(self):
        try:
            self._pump()
        except Exception:  # a broken connection ends here, not in the server
            pass
        finally:
            self._finish()

    def _pump(self):
        outer, mine = self.outer, self._mine
        outer.setblocking(False)
        mine.setblocking(False)
        to_mine, to_outer = bytearray(), bytearray()
        outer_eof = mine_eof = told_eof = False
        outer_wants_write = False    # a TLS read waits for the socket to be writable
        flush_by = None
        sel = _Interest()
        try:
            while True:
                if mine_eof:
                    if not to_outer:
                        return
                    if flush_by is None:
                        flush_by = time.monotonic() + FLUSH_TIMEOUT
                if outer_eof and not to_mine and not told_eof:
                    told_eof = True
                    try:
                        mine.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                # Bytes already decrypted inside the TLS object give no readiness event.
                if not outer_eof and len(to_mine) < BUFFER_LIMIT and outer.pending():
                    outer_eof, outer_wants_write = self._read_outer(to_mine)
                    continue
                ev_outer = 0
                if not outer_eof and len(to_mine) < BUFFER_LIMIT:
                    ev_outer |= selectors.EVENT_READ
                if to_outer or outer_wants_write:
                    ev_outer |= selectors.EVENT_WRITE
                ev_mine = 0
                if not mine_eof and len(to_outer) < BUFFER_LIMIT:
                    ev_mine |= selectors.EVENT_READ
                if to_mine:
                    ev_mine |= selectors.EVENT_WRITE
                sel.want(outer, ev_outer)
                sel.want(mine, ev_mine)
                timeout = None
                if flush_by is not None:
                    timeout = flush_by - time.monotonic()
                    if timeout <= 0:
                        return
                ready = sel.select(timeout)
                on_mine, on_outer = ready.get(mine, 0), ready.get(outer, 0)
                if on_mine & selectors.EVENT_READ:
                    try:
                        data = mine.recv(CHUNK)
                    except (BlockingIOError, InterruptedError):
                        data = None
                    except OSError:
                        data = b""
                    if data == b"":
                        mine_eof = True
                    elif data:
                        to_outer += data
                if on_mine & selectors.EVENT_WRITE and to_mine:
                    try:
                        del to_mine[:mine.send(to_mine)]
                    except (BlockingIOError, InterruptedError):
                        pass
                    except OSError:
                        return
                if on_outer and not outer_eof and (on_outer & selectors.EVENT_READ or outer_wants_write):
                    outer_eof, outer_wants_write = self._read_outer(to_mine)
                if on_outer and to_outer:
                    # The same bytes again on a retry, as OpenSSL requires.
                    try:
                        del to_outer[:outer.send(bytes(to_outer[:CHUNK]))]
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                        pass
                    except OSError:
                        return
        finally:
            sel.close()

    def _read_outer(self, to_mine):
        """(eof, wants_write) after one read from the TLS socket."""
        try:
            data = self.outer.recv(CHUNK)
        except ssl.SSLWantReadError:
            return False, False
        except ssl.SSLWantWriteError:
            return False, True
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return True, False
        except OSError:
            return True, False
        if not data:
            return True, False
        to_mine += data
        return False, False

    def _finish(self):
        try:
            if self.reset:
                self.outer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            else:
                try:
                    # Our close_notify; the peer's isn't waited for.
                    self.outer.unwrap()
                except (OSError, ValueError):
                    pass
        except OSError:
            pass
        for s in (self.outer, self._mine):
            try:
                s.close()
            except OSError:
                pass


class _Interest:
    """A selector whose entries follow what each socket waits for now."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.now = {}

    def want(self, sock, events):
        before = self.now.get(sock, 0)
        if events == before:
            return
        if not events:
            self.sel.unregister(sock)
        elif not before:
            self.sel.register(sock, events)
        else:
            self.sel.modify(sock, events)
        self.now[sock] = events

    def select(self, timeout):
        if not any(self.now.values()):
            # Nothing to wait for but the flush deadline.
            time.sleep(timeout if timeout is not None else 0.05)
            return {}
        return {key.fileobj: ev for key, ev in self.sel.select(timeout)}

    def close(self):
        self.sel.close()
