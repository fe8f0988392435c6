# SPDX-License-Identifier: MIT
"""What the export checkers (check_*.py) share.

The exports of one run of the export writer in a fresh temporary directory;
doubles compared bit for bit; the codec error handler "bytes_as_code_points",
which decodes each byte that is not valid UTF-8 as the code point of the same
number, as the exports write such a byte (Python's strict decoder rejects
exactly those bytes); and the mismatches, gathered and reported at the end.
"""
import codecs
import contextlib
import struct
import subprocess
import tempfile
from pathlib import Path

failures = []


def fail(message):
    failures.append(message)


def bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


codecs.register_error("bytes_as_code_points",
                      lambda e: ("".join(chr(b) for b in e.object[e.start:e.end]), e.end))


@contextlib.contextmanager
def exports_of(writer):
    """The directory the writer filled, removed on the way out."""
    with tempfile.TemporaryDirectory(prefix="gradient-test-") as work:
        subprocess.run([writer, work], check=True)
        yield Path(work)


def report(success):
    """Prints every mismatch, or the line `success` where there is none: the exit status."""
    for message in failures:
        print(message)
    if failures:
        print(f"{len(failures)} mismatches")
        return 1
    print(success)
    return 0
