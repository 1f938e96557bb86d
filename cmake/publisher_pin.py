#!/usr/bin/env python3
"""The key pin of the build's signer, the default update publisher of both
installers: the SHA-256 of the DER SubjectPublicKeyInfo of the PKCS#12 file's
key, in hex. publisher_pin.py P12 OUTDIR [PASSWORD_FILE] writes
OUTDIR/publisher-pin.txt (the pin alone, for the setup program) and
OUTDIR/publisher-pin.wxi (for the MSI). Without a password file the password
comes from QZ_SIGN_P12_PASSWORD, as for signing."""
import hashlib
import os
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.serialization import pkcs12


def main(p12, out, password_file=""):
    if password_file:
        with open(password_file, "rb") as f:
            password = f.read().rstrip(b"\r\n")
    elif "QZ_SIGN_P12_PASSWORD" in os.environ:
        password = os.environ["QZ_SIGN_P12_PASSWORD"].encode()
    else:
        sys.exit("publisher_pin.py: QZ_SIGN_P12_PASSWORD is not set for " + p12)
    with open(p12, "rb") as f:
        key, cert, _ = pkcs12.load_key_and_certificates(f.read(), password or None)
    public = cert.public_key() if cert is not None else key.public_key()
    pin = hashlib.sha256(public.public_bytes(serialization.Encoding.DER,
                                             serialization.PublicFormat.SubjectPublicKeyInfo)).hexdigest()
    with open(os.path.join(out, "publisher-pin.txt"), "w") as f:
        f.write(pin)
    with open(os.path.join(out, "publisher-pin.wxi"), "w") as f:
        f.write('<?xml version="1.0" encoding="utf-8"?>\n<Include>\n'
                '  <?define DefaultUpdatePublisher = "%s" ?>\n</Include>\n' % pin)


if __name__ == "__main__":
    main(*sys.argv[1:4])
