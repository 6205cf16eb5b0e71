#!/usr/bin/env python3
"""The interface check against the faults it exists for: each case changes a copy of kivo.h or of
the export list beside the real library and expects the check to fail naming the fault, or, for
the changes that keep every promise, to pass.

Usage: abi_check_test.py SOURCE_DIR LIBRARY WORK
"""
import os
import re
import shutil
import subprocess
import sys

source, library, work = sys.argv[1:4]
header_text = open(os.path.join(source, "include", "kivo.h"), encoding="utf-8").read()
list_text = open(os.path.join(source, "core", "capi", "exports.txt"), encoding="utf-8").read()
ACK = "KIVO_API kivo_status kivo_startup_ack(const char* version, kivo_error** error);"
# The cases step from whatever version kivo.h states now to the next minor one.
MAJOR_NUMBER = int(re.search(r"^#define KIVO_VERSION_MAJOR (\d+)$", header_text, re.M).group(1))
MINOR_NUMBER = int(re.search(r"^#define KIVO_VERSION_MINOR (\d+)$", header_text, re.M).group(1))
MINOR = f"#define KIVO_VERSION_MINOR {MINOR_NUMBER}"
NEXT_MINOR = f"#define KIVO_VERSION_MINOR {MINOR_NUMBER + 1}"
NEXT = f"{MAJOR_NUMBER}.{MINOR_NUMBER + 1}.0"
assert ACK in header_text and MINOR in header_text


def edit(text, old, new):
    assert old in text, old
    return text.replace(old, new, 1)


def add_call(header, listed, version_line=""):
    """A call kivo.h declares and the list promises, but that the library does not export."""
    header = edit(header, ACK, ACK + "\nKIVO_API int kivo_gone(void);")
    return header, listed + version_line + "int kivo_gone(void)\n"


# (name, header, list, expected text in the output or None for a pass)
CASES = [
    ("intact", header_text, list_text, None),
    ("a parameter renamed and the line reflowed", edit(header_text, ACK, ACK.replace("version,", "\n  text,")),
     list_text, None),
    ("a new minor version that says why", edit(header_text, MINOR, NEXT_MINOR),
     list_text + f"version {NEXT}: nothing removed, a reason given\n", None),
    ("an export removed from the library", *add_call(header_text, list_text), "kivo_gone: listed but not exported"),
    ("a declaration changed", edit(header_text, ACK, ACK.replace("const char* version", "const wchar_t* version")),
     list_text, "kivo_startup_ack: declared as"),
    ("a call removed from kivo.h", edit(header_text, ACK, ""), list_text,
     "kivo_startup_ack: listed but no longer declared"),
    ("a status code renumbered", edit(header_text, "KIVO_FAILED = 1", "KIVO_FAILED = 4"), list_text,
     "KIVO_FAILED: declared as"),
    ("an export not listed", header_text,
     edit(list_text, "kivo_status kivo_startup_ack(const char* version, kivo_error** error)\n", ""),
     "kivo_startup_ack: declared in"),
    ("the version changed without a reason", edit(header_text, MINOR, NEXT_MINOR), list_text,
     f"says version {NEXT} but the newest version"),
    ("a version line without its reason", edit(header_text, MINOR, NEXT_MINOR),
     list_text + f"version {NEXT}:\n", f"version {NEXT} gives no reason"),
    ("a version that goes back", header_text, list_text + "version 0.9.0: older\n", "does not follow"),
]

failures = 0
for name, header, listed, expected in CASES:
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    with open(os.path.join(work, "kivo.h"), "w", encoding="utf-8") as file:
        file.write(header)
    with open(os.path.join(work, "exports.txt"), "w", encoding="utf-8") as file:
        file.write(listed)
    result = subprocess.run([sys.executable, os.path.join(source, "cmake", "check_abi.py"), "--list",
                             os.path.join(work, "exports.txt"), "--header", os.path.join(work, "kivo.h"), "--library",
                             library], capture_output=True, text=True)
    passed = result.returncode == 0
    if (expected is None) != passed or (expected is not None and expected not in result.stdout):
        failures += 1
        print(f"{name}: exit {result.returncode}, expected {'a pass' if expected is None else expected!r}:\n"
              f"{result.stdout}{result.stderr}")
shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
