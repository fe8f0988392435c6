#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Runs tools/bmp_to_png.py on bad and good BMP files in a temporary directory.

Usage: tests/bmp_to_png_test.py tools/bmp_to_png.py
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

TOOL = None  # set from the command line

# 3 x 2 pixels, each its own colour, so that a swap of channels, rows or
# columns shows; a row of 9 bytes is padded to 12.
PIXELS = [  # top row first, RGB
    [(255, 0, 0), (0, 255, 0), (0, 0, 255)],
    [(1, 2, 3), (250, 128, 7), (0, 0, 0)],
]


def bmp(width=3, height=2, bits=24, compression=0, info_size=40, offset=54, planes=1):
    rows = b""
    for row in reversed(PIXELS):  # bottom row first
        line = b"".join(bytes((b, g, r)) for r, g, b in row)
        rows += line + b"\0" * (-len(line) % 4)
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, planes, bits, compression,
                       len(rows), 2835, 2835, 0, 0)
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, offset)
    return header + info + rows


def png_rows(png):
    """Checks the PNG's structure and returns its size and RGB rows."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "PNG signature"
    pos, chunks = 8, []
    while pos < len(png):
        length, = struct.unpack_from(">I", png, pos)
        kind, payload = png[pos + 4:pos + 8], png[pos + 8:pos + 8 + length]
        crc, = struct.unpack_from(">I", png, pos + 8 + length)
        assert crc == zlib.crc32(kind + payload) & 0xFFFFFFFF, f"CRC of {kind}"
        chunks.append((kind, payload))
        pos += 12 + length
    assert [kind for kind, _ in chunks] == [b"IHDR", b"IDAT", b"IEND"]
    width, height, depth, colour, _, _, _ = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour) == (8, 2), "8-bit RGB"
    raw = zlib.decompress(chunks[1][1])
    stride = 1 + width * 3
    assert len(raw) == stride * height
    rows = []
    for row in range(height):
        line = raw[row * stride:(row + 1) * stride]
        assert line[0] == 0, "filter type 0"
        rows.append([tuple(line[1 + 3 * c:4 + 3 * c]) for c in range(width)])
    return width, height, rows


class BmpToPng(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.input = os.path.join(self.dir.name, "in.bmp")
        self.output = os.path.join(self.dir.name, "out.png")

    def tearDown(self):
        self.dir.cleanup()

    def run_tool(self, data):
        if data is not None:
            with open(self.input, "wb") as f:
                f.write(data)
        return subprocess.run([sys.executable, TOOL, self.input, self.output],
                              capture_output=True, text=True, check=False)

    def test_converts_a_padded_bmp_exactly(self):
        done = self.run_tool(bmp())
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        with open(self.output, "rb") as f:
            self.assertEqual(png_rows(f.read()), (3, 2, PIXELS))

    def test_rejects_bad_files_with_one_line_and_writes_nothing(self):
        good = bmp()
        cases = {
            "missing": (None, "cannot read"),
            "empty": (b"", "not a BMP file"),
            "thirteen_bytes": (good[:13], "truncated BMP: 13 bytes"),
            "headers_cut_short": (good[:53], "truncated BMP: 53 bytes"),
            "wrong_signature": (b"PK" + good[2:], "not a BMP file"),
            "pixels_cut_short": (good[:-1], "truncated BMP: 3 x 2 pixels take 24 bytes"),
            "no_pixels": (good[:54], "truncated BMP"),
            "sixteen_bits": (bmp(bits=16), "only uncompressed, bottom-up 24-bit"),
            "compressed": (bmp(compression=1), "only uncompressed, bottom-up 24-bit"),
            "top_down": (bmp(height=-2), "only uncompressed, bottom-up 24-bit"),
            "two_planes": (bmp(planes=2), "only uncompressed, bottom-up 24-bit"),
            "core_info_header": (bmp(info_size=12), "unsupported BMP info header of 12 bytes"),
            "offset_inside_headers": (bmp(offset=20), "pixel data offset 20 lies inside"),
            "offset_past_the_pixels": (bmp(offset=60), "truncated BMP"),
        }
        for name, (data, reason) in cases.items():
            with self.subTest(name):
                done = self.run_tool(data)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith("bmp_to_png.py: "), done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                self.assertFalse(os.path.exists(self.output))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
