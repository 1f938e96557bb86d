#!/usr/bin/env python3
"""What the shipped programs import, read from their import tables.

Some system calls are wrong in a program with threads, or in a service:
their effect is the process's, or they fail on Windows where Wine lets them
pass. The programs must not import them, nor take them by name at run time
(the name as a string of its own in the program); the calls meant instead
are named beside each.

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
    "Wow64DisableWow64FsRedirection": "switches the thread's file-system redirection off, and the DLLs "
                                      "loaded meanwhile (the shell's, COM's) come from the 64-bit folder and "
                                      "fail: name the real System32 as Sysnative",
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


def names_taken_at_run_time(program, calls):
    """The calls whose names stand in the program as strings of their own."""
    with open(program, "rb") as f:
        data = f.read()
    return {call for call in calls if b"\0" + call.encode() + b"\0" in data}


class Imports(unittest.TestCase):
    objdump = None
    programs = []

    def test_no_program_imports_a_forbidden_call(self):
        self.assertTrue(self.programs)
        for program in self.programs:
            names = imported_names(self.objdump, program)
            self.assertIn("GetLastError", names, program + ": no import table read")
            taken = names_taken_at_run_time(program, FORBIDDEN)
            for call, why in FORBIDDEN.items():
                with self.subTest(program=program, call=call):
                    self.assertFalse(call in names, call + " is imported; " + why)
                    self.assertFalse(call in taken, call + " is taken by name; " + why)


if __name__ == "__main__":
    Imports.objdump = sys.argv[1]
    Imports.programs = sys.argv[2:]
    unittest.main(argv=sys.argv[:1], verbosity=2)
