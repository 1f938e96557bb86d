#!/usr/bin/env python3
"""The programs that draw or read the screen carry an application manifest
(resource 1 of type RT_MANIFEST) that makes them aware of each monitor's
scaling: Windows 10 1703 and later read dpiAwareness (PerMonitorV2 first),
older systems dpiAware. Without it a scaled screen reads smaller than it is
and a capture is its top-left corner.
Usage: manifests.py <build dir>"""

import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

BUILD = sys.argv[1]
WINDOWED = ["QZScreen.exe", "QZMessenger.exe", "DOZudezoz.exe"]
RT_MANIFEST = 24
SETTINGS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


def resources(path):
    """{(type, id): bytes} for the named-by-number entries of a PE file."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    rsrc_rva, _ = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size

    def offset(rva):
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            if vaddr <= rva < vaddr + max(vsize, rawsize):
                return rawptr + rva - vaddr
        raise ValueError("address outside the sections")

    base = offset(rsrc_rva)

    def entries(at):
        named, ids = struct.unpack_from("<HH", data, base + at + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + at + 16 + 8 * i)
            if not name & 0x80000000:
                yield name, target

    found = {}
    for kind, types in entries(0):
        for rid, langs in entries(types & 0x7FFFFFFF):
            for _, leaf in entries(langs & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found[(kind, rid)] = data[offset(rva):offset(rva) + size]
    return found


class Manifests(unittest.TestCase):
    def test_the_windowed_programs_are_per_monitor_aware(self):
        for name in WINDOWED:
            with self.subTest(program=name):
                manifest = resources(os.path.join(BUILD, name)).get((RT_MANIFEST, 1))
                self.assertIsNotNone(manifest, "no application manifest")
                root = ET.fromstring(manifest)
                awareness = root.findall(".//%sdpiAwareness" % SETTINGS_2016)
                self.assertEqual(len(awareness), 1)
                self.assertEqual(awareness[0].text.split(",")[0].strip(), "PerMonitorV2")
                aware = root.findall(".//%sdpiAware" % SETTINGS_2005)
                self.assertEqual([a.text.strip() for a in aware], ["true/pm"])
                # The settings sit where Windows reads them.
                for setting in awareness + aware:
                    self.assertIsNotNone(root.find(".//%swindowsSettings/%s" % (ASM_V3, setting.tag)))

    def test_the_companions_run_as_their_caller(self):
        for name in WINDOWED:
            with self.subTest(program=name):
                root = ET.fromstring(resources(os.path.join(BUILD, name))[(RT_MANIFEST, 1)])
                levels = root.findall(".//%srequestedExecutionLevel" % ASM_V3)
                self.assertEqual([l.get("level") for l in levels], ["asInvoker"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
