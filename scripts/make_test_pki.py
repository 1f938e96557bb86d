#!/usr/bin/env python3
"""Makes a throw-away code-signing PKI for builds and tests without a real
certificate: never use what it makes for anything shipped to a lab.

    make_test_pki.py OUTDIR [PUBLISHER]

In OUTDIR:
  ca.pem, ca.key              the test CA
  publisher.pem/.key/.p12     a code-signing certificate issued by the CA (for PUBLISHER when given)
  publisher-chain.pem         the publisher and the CA, for signing tools
  other-ca.pem, other.pem/.key, other-chain.pem
                              an unrelated publisher under a CA of its own
  server.pem/.key, server-chain.pem
                              issued by the test CA, but for TLS servers only
  noeku.pem/.key, noeku-chain.pem
                              issued by the test CA without naming any extended key usage
  impostor-ca.pem, impostor.pem/.key, impostor-chain.pem
                              a CA of its own under the test CA's very name, and a
                              code-signing certificate it issued
  impostor-with-ca-chain.pem  the same with the test CA's real certificate beside them
  forged-ca-chain.pem         the impostor's certificate with a copy of the test CA's
                              name and key that the impostor made (not the CA)
  pins.txt                    "<name> <sha256 of the DER SubjectPublicKeyInfo>" per line
The PKCS#12 file's password is in p12-password.txt.
"""
import datetime
import hashlib
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

P12_PASSWORD = b"test-only"


def name(common, org):
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "XX"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
        x509.NameAttribute(NameOID.COMMON_NAME, common),
    ])


def key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def cert(subject, subject_key, issuer, issuer_key, ca, eku=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder()
         .subject_name(subject).issuer_name(issuer)
         .public_key(subject_key.public_key())
         .serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=3650))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_key.public_key()), critical=False))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    else:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                          crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def pem(c):
    return c.public_bytes(serialization.Encoding.PEM)


def key_pem(k):
    return k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                           serialization.NoEncryption())


def pin(c):
    spki = c.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(spki).hexdigest()


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: make_test_pki.py OUTDIR [PUBLISHER]")
    out = sys.argv[1]
    # The build's own throw-away identity names the publisher its programs' version resources name.
    publisher = sys.argv[2] if len(sys.argv) == 3 else None
    os.makedirs(out, exist_ok=True)

    def write(fname, data):
        with open(os.path.join(out, fname), "wb") as f:
            f.write(data)

    ca_key = key()
    ca_name = name("QZ Test Code Signing CA", "QZ Test")
    ca = cert(ca_name, ca_key, ca_name, ca_key, ca=True)
    pub_key = key()
    pub = cert(name(publisher or "QZ Test Publisher", publisher or "QZ Test"), pub_key, ca_name, ca_key, ca=False,
               eku=[ExtendedKeyUsageOID.CODE_SIGNING])
    srv_key = key()
    srv = cert(name("QZ Test Server", "QZ Test"), srv_key, ca_name, ca_key, ca=False,
               eku=[ExtendedKeyUsageOID.SERVER_AUTH])
    noeku_key = key()
    noeku = cert(name("QZ Test No Usage", "QZ Test"), noeku_key, ca_name, ca_key, ca=False)
    # The test CA's name on another key: only the key tells them apart.
    impostor_ca_key = key()
    impostor_ca = cert(ca_name, impostor_ca_key, ca_name, impostor_ca_key, ca=True)
    impostor_key = key()
    impostor = cert(name("QZ Test Publisher", "QZ Test"), impostor_key, ca_name, impostor_ca_key, ca=False,
                    eku=[ExtendedKeyUsageOID.CODE_SIGNING])
    forged_ca = cert(ca_name, ca_key, ca_name, impostor_ca_key, ca=True)
    other_ca_key = key()
    other_ca_name = name("Unrelated Test CA", "Unrelated")
    other_ca = cert(other_ca_name, other_ca_key, other_ca_name, other_ca_key, ca=True)
    other_key = key()
    other = cert(name("Unrelated Publisher", "Unrelated"), other_key, other_ca_name, other_ca_key, ca=False,
                 eku=[ExtendedKeyUsageOID.CODE_SIGNING])

    write("ca.pem", pem(ca))
    write("ca.key", key_pem(ca_key))
    write("publisher.pem", pem(pub))
    write("publisher.key", key_pem(pub_key))
    write("publisher-chain.pem", pem(pub) + pem(ca))
    write("publisher.p12", pkcs12.serialize_key_and_certificates(
        b"QZ Test Publisher", pub_key, pub, [ca], serialization.BestAvailableEncryption(P12_PASSWORD)))
    write("p12-password.txt", P12_PASSWORD)
    write("server.pem", pem(srv))
    write("server.key", key_pem(srv_key))
    write("server-chain.pem", pem(srv) + pem(ca))
    write("noeku.pem", pem(noeku))
    write("noeku.key", key_pem(noeku_key))
    write("noeku-chain.pem", pem(noeku) + pem(ca))
    write("impostor-ca.pem", pem(impostor_ca))
    write("impostor.pem", pem(impostor))
    write("impostor.key", key_pem(impostor_key))
    write("impostor-chain.pem", pem(impostor) + pem(impostor_ca))
    write("impostor-with-ca-chain.pem", pem(impostor) + pem(impostor_ca) + pem(ca))
    write("forged-ca-chain.pem", pem(impostor) + pem(forged_ca))
    write("other-ca.pem", pem(other_ca))
    write("other.pem", pem(other))
    write("other.key", key_pem(other_key))
    write("other-chain.pem", pem(other) + pem(other_ca))
    pins = [("ca", ca), ("publisher", pub), ("server", srv), ("other-ca", other_ca), ("other", other),
            ("noeku", noeku), ("impostor-ca", impostor_ca), ("impostor", impostor)]
    write("pins.txt", "".join(f"{n} {pin(c)}\n" for n, c in pins).encode())


if __name__ == "__main__":
    main()
