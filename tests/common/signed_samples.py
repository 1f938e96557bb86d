#!/usr/bin/env python3
"""Builds the signature checker's test files: two tiny programs (PE32 and
PE32+) made by the MinGW compilers, signed with osslsigncode by the
certificates of scripts/make_test_pki.py, and copies damaged in one place
each. The damage is found with a PE reader of its own, not the checker's.

usage: signed_samples.py OUTDIR   (OUTDIR/pki holds the certificates)
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PKI_SCRIPT = os.path.join(HERE, "..", "..", "scripts", "make_test_pki.py")

PROGRAM = r"""
static const char message[] = "qz signature test program";
int entry(void) { return (int)sizeof message + message[3]; }
"""
COMPILERS = {"pe32": ("i686-w64-mingw32-gcc", "_entry"), "pe64": ("x86_64-w64-mingw32-gcc", "entry")}


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)


def layout(data):
    """Offsets of the fields the damage needs, read independently."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, = struct.unpack_from("<H", data, pe + 6)
    opt_size, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    magic, = struct.unpack_from("<H", data, opt)
    dirs = opt + (96 if magic == 0x10B else 112)
    sec_dir = dirs + 4 * 8
    table, table_size = struct.unpack_from("<II", data, sec_dir)
    sec = []
    for i in range(sections):
        at = opt + opt_size + 40 * i
        name = data[at:at + 8].rstrip(b"\0")
        raw_size, raw_ptr = struct.unpack_from("<II", data, at + 16)
        sec.append((name, at, raw_ptr, raw_size))
    return {"checksum": opt + 64, "dir": sec_dir, "table": table, "table_size": table_size, "sections": sec}


def der_length(data, at):
    """Total length of the DER element at `at`."""
    n = data[at + 1]
    if n < 0x80:
        return 2 + n
    k = n & 0x7F
    return 2 + k + int.from_bytes(data[at + 2:at + 2 + k], "big")


def flip(data, at):
    b = bytearray(data)
    b[at] ^= 0x01
    return bytes(b)


def main():
    out = sys.argv[1]
    pki = os.path.join(out, "pki")
    run(sys.executable, PKI_SCRIPT, pki)
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "program.c")
        with open(src, "w") as f:
            f.write(PROGRAM)
        for kind, (cc, entry) in COMPILERS.items():
            run(cc, "-Os", "-s", "-nostdlib", "-Wl,-e," + entry, "-Wl,--no-insert-timestamp",
                "-o", os.path.join(out, kind + "-unsigned.exe"), src)

    def path(n):
        return os.path.join(out, n + ".exe")

    def sign(src, dst, chain, key, digest="sha256"):
        if os.path.exists(path(dst)):
            os.remove(path(dst))
        run("osslsigncode", "sign", "-certs", os.path.join(pki, chain), "-key", os.path.join(pki, key),
            "-h", digest, "-in", path(src), "-out", path(dst))

    for kind in COMPILERS:
        sign(kind + "-unsigned", kind + "-publisher", "publisher-chain.pem", "publisher.key")
        # The tool's own verdict, so a fault in the checker can't hide behind a bad sample.
        run("osslsigncode", "verify", "-CAfile", os.path.join(pki, "ca.pem"), "-in", path(kind + "-publisher"))
    sign("pe64-unsigned", "pe64-leaf-only", "publisher.pem", "publisher.key")
    sign("pe64-unsigned", "pe64-other", "other-chain.pem", "other.key")
    sign("pe64-unsigned", "pe64-server-cert", "server-chain.pem", "server.key")
    sign("pe64-unsigned", "pe64-sha1", "publisher-chain.pem", "publisher.key", "sha1")
    sign("pe64-unsigned", "pe64-no-usage", "noeku-chain.pem", "noeku.key")
    sign("pe64-unsigned", "pe64-impostor", "impostor-chain.pem", "impostor.key")
    sign("pe64-unsigned", "pe64-impostor-with-ca", "impostor-with-ca-chain.pem", "impostor.key")
    sign("pe64-unsigned", "pe64-forged-ca", "forged-ca-chain.pem", "impostor.key")

    with open(path("pe64-publisher"), "rb") as f:
        signed = f.read()
    lay = layout(signed)
    table = lay["table"]
    der = table + 8
    der_end = der + der_length(signed, der)
    text = next(s for s in lay["sections"] if s[0] == b".text")
    md_attr = bytes.fromhex("06092a864886f70d010904")  # messageDigest
    sha256_alg = bytes.fromhex("0609608648016503040201")
    spc_pe_image = bytes.fromhex("060a2b06010401823702010f")
    content_digest = signed.index(sha256_alg, signed.index(spc_pe_image, der)) + len(sha256_alg)
    content_digest = signed.index(b"\x04\x20", content_digest) + 2

    damaged = {
        # Excluded from the hash, so still a good signature.
        "checksum-changed": flip(signed, lay["checksum"]),
        "section-byte": flip(signed, text[2] + 1),
        "header-byte": flip(signed, 0x4E),  # the DOS stub's text
        "signature-byte": flip(signed, der_end - 1),  # the signature value's last byte
        "attribute-byte": flip(signed, signed.index(md_attr, der) + len(md_attr) + 4),
        "content-digest": flip(signed, content_digest),
        "entry-length": signed[:table] + struct.pack("<I", lay["table_size"] + 8) + signed[table + 4:],
        "entry-revision": signed[:table + 4] + struct.pack("<H", 0x0100) + signed[table + 6:],
        "entry-type": signed[:table + 6] + struct.pack("<H", 0x0001) + signed[table + 8:],
        "directory-past-end": signed[:lay["dir"] + 4] + struct.pack("<I", lay["table_size"] + 8)
                              + signed[lay["dir"] + 8:],
        "data-after-table": signed + b"\0" * 8,
        "truncated": signed[:lay["dir"]],
    }
    # Further entries in the table, which the image hash doesn't cover.
    entry_len, = struct.unpack_from("<I", signed, table)
    entry = signed[table:table + entry_len]
    entry += b"\0" * (-len(entry) % 8)

    def grown_table(extra):
        size = lay["table_size"] + len(extra)
        return signed[:lay["dir"] + 4] + struct.pack("<I", size) + signed[lay["dir"] + 8:] + extra

    damaged["second-entry"] = grown_table(entry)
    damaged["zeros-after-entry"] = grown_table(b"\0" * 8)
    last = max(lay["sections"], key=lambda s: s[2])
    damaged["section-into-table"] = (signed[:last[1] + 16] + struct.pack("<I", table - last[2] + 16)
                                     + signed[last[1] + 20:])
    for name, data in damaged.items():
        with open(path("pe64-" + name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
