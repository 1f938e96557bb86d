#!/usr/bin/env python3
"""Every program, library and package the build ships carries a valid
Authenticode signature by the build's publisher, checked by osslsigncode
against the CA that issued it; a changed byte is caught.
Usage: signatures.py <build dir> <CA file> <publisher>"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD, CA, PUBLISHER = sys.argv[1:4]
SHIPPED = ["QZService.exe", "restart.exe", "QZMessenger.exe", "QZScreen.exe", "DOZudezoz.exe", "QZManager.exe",
           "QZConfigAction.dll", "QZSetup.exe", "QZSetup.msi"]
# The programs whose version resource names their maker.
WITH_VERSION = ["QZService.exe", "QZMessenger.exe", "QZManager.exe"]


def verify(path):
    run = subprocess.run(["osslsigncode", "verify", "-CAfile", CA, "-in", path], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def shipped():
    files = [os.path.join(BUILD, f) for f in SHIPPED]
    files += [os.path.join(BUILD, "next", f) for f in SHIPPED if os.path.exists(os.path.join(BUILD, "next", f))]
    return files


class Signatures(unittest.TestCase):
    def test_every_shipped_file_is_signed_by_the_publisher(self):
        for path in shipped():
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(path))
                rc, out = verify(path)
                self.assertEqual(rc, 0, out)
                self.assertIn("Signature verification: ok", out)
                self.assertRegex(out, r"Message digest algorithm\s*: SHA256")
                self.assertIn("/O=%s/" % PUBLISHER, out)

    def test_the_version_resources_name_the_publisher(self):
        maker = "CompanyName".encode("utf-16-le")
        name = PUBLISHER.encode("utf-16-le")
        for f in WITH_VERSION:
            with self.subTest(file=f), open(os.path.join(BUILD, f), "rb") as fh:
                data = fh.read()
                at = data.find(maker)
                self.assertGreaterEqual(at, 0)
                self.assertIn(name, data[at:at + 128])

    def test_a_changed_byte_fails_the_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "QZService.exe")
            shutil.copy(os.path.join(BUILD, "QZService.exe"), copy)
            with open(copy, "r+b") as fh:
                fh.seek(os.path.getsize(copy) // 3)
                b = fh.read(1)
                fh.seek(-1, 1)
                fh.write(bytes([b[0] ^ 1]))
            rc, out = verify(copy)
            self.assertNotEqual(rc, 0, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
