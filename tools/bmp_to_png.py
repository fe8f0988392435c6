#!/usr/bin/env python3
"""Converts an uncompressed 24-bit bottom-up BMP (as gradient writes) to PNG.

Usage: tools/bmp_to_png.py gradient.bmp docs/gradient.png

Needs only the Python standard library, so the README picture can be remade on
any machine that can build the program.
"""
import struct
import sys
import zlib


def read_bmp(path):
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        sys.exit(f"{path}: not a BMP file")
    offset, = struct.unpack_from("<I", data, 10)
    width, height, planes, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if bits != 24 or compression != 0 or width <= 0 or height <= 0:
        sys.exit(f"{path}: only uncompressed, bottom-up 24-bit BMP files are supported")
    stride = (width * 3 + 3) & ~3
    rows = []
    for row in range(height):
        start = offset + (height - 1 - row) * stride  # the file stores the bottom row first
        bgr = data[start:start + width * 3]
        rgb = bytearray(len(bgr))
        rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
        rows.append(bytes(rgb))
    return width, height, rows


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(png_chunk(b"IHDR", header))
        out.write(png_chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(png_chunk(b"IEND", b""))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: bmp_to_png.py INPUT.bmp OUTPUT.png")
    write_png(sys.argv[2], *read_bmp(sys.argv[1]))
