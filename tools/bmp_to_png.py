#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Converts an uncompressed 24-bit bottom-up BMP (as gradient writes) to PNG.

Usage: tools/bmp_to_png.py gradient.bmp docs/gradient.png

Needs only the Python standard library, so the README picture can be remade on
any machine that can build the program. A file that is not such a BMP, or is
cut short, gives one line on standard error and status 1, and no PNG is
written.
"""
import os
import stat
import struct
import sys
import zlib

PROGRAM = "bmp_to_png.py"
FILE_HEADER_SIZE = 14  # "BM", file size, reserved, pixel data offset
INFO_HEADER_SIZE = 40  # the smallest info header with width, height, depth, compression


class BadInput(Exception):
    """The input is not a BMP file this tool can convert."""


def parse_bmp(data):
    """Returns width, height and the rows top row first, each as RGB bytes."""
    if data[:2] != b"BM":
        raise BadInput("not a BMP file (it does not start with 'BM')")
    if len(data) < FILE_HEADER_SIZE + INFO_HEADER_SIZE:
        raise BadInput(f"truncated BMP: {len(data)} bytes, its headers alone take "
                       f"{FILE_HEADER_SIZE + INFO_HEADER_SIZE}")
    offset, info_size = struct.unpack_from("<II", data, 10)
    width, height, planes, bits, compression = struct.unpack_from("<iiHHI", data, 18)
    if info_size < INFO_HEADER_SIZE:
        raise BadInput(f"unsupported BMP info header of {info_size} bytes")
    if planes != 1 or bits != 24 or compression != 0 or width <= 0 or height <= 0:
        raise BadInput("only uncompressed, bottom-up 24-bit BMP files are supported")
    if offset < FILE_HEADER_SIZE + info_size:
        raise BadInput(f"pixel data offset {offset} lies inside the headers")
    stride = (width * 3 + 3) & ~3  # each row is padded to a multiple of 4 bytes
    if len(data) < offset + stride * height:
        raise BadInput(f"truncated BMP: {width} x {height} pixels take {stride * height} bytes "
                       f"from offset {offset}, the file has {len(data)}")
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


def encode_png(width, height, rows):
    raw = b"".join(b"\x00" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)  # 8-bit RGB
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(raw, 9)) + png_chunk(b"IEND", b""))


def fail(message):
    print(f"{PROGRAM}: {message}", file=sys.stderr)
    sys.exit(1)


def main(argv):
    if len(argv) != 3:
        fail("usage: bmp_to_png.py INPUT.bmp OUTPUT.png")
    source, target = argv[1], argv[2]
    try:
        with open(source, "rb") as bmp:
            data = bmp.read()
    except OSError as error:
        fail(f"cannot read {source}: {error.strerror}")
    try:
        png = encode_png(*parse_bmp(data))
    except BadInput as error:
        fail(f"{source}: {error}")
    try:
        out = open(target, "wb")
    except OSError as error:
        fail(f"cannot write {target}: {error.strerror}")
    regular = stat.S_ISREG(os.fstat(out.fileno()).st_mode)
    try:
        with out:
            out.write(png)
    except OSError as error:
        # A partial PNG would pass for a picture with a later step; a device
        # or a pipe is left alone.
        if regular:
            try:
                os.remove(target)
            except OSError:
                pass
        fail(f"cannot write {target}: {error.strerror}")


if __name__ == "__main__":
    main(sys.argv)
