#!/usr/bin/env python3
"""What the shipped programs import, read from their import tables.

Some system calls are wrong in a program with threads, or in a service:
their effect is the process's, or they fail on Windows where Wine lets them
pass. The programs must not import them; the calls meant instead are named
beside each.

usage: imports.py <objdump> <program>...
"""
import subprocess
import sys
import unittest

# call -> why, and what to use
FORBIDDEN = {
    "SetErrorMode": "sets the error mode of every thread at once: SetThreadErrorMode",
    "ExitWindowsEx": "its force flag does nothing under terminal services, so any program can "
                     "refuse the exit: InitiateSystemShutdownExW",
}


def imported_names(objdump, program):
    out = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # "<vma> <hint> <name>" lines of the import tables
        if len(parts) == 3 and parts[1].isdigit():
            names.add(parts[2])
    return names


class Imports(unittest.TestCase):
    objdump = None
    programs = []

    def test_no_program_imports_a_forbidden_call(self):
        self.assertTrue(self.programs)
        for program in self.programs:
            names = imported_names(self.objdump, program)
            self.assertIn("GetLastError", names, program + ": no import table read")
            for call, why in FORBIDDEN.items():
                with self.subTest(program=program, call=call):
                    self.assertFalse(call in names, call + " is imported; " + why)


if __name__ == "__main__":
    Imports.objdump = sys.argv[1]
    Imports.programs = sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
