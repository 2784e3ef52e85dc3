#!/usr/bin/python3
"""Fetches one frame from the module and writes it as an RGB PNG.

    grab_png.py [OUT.png]        (default frame.png)

Needs only the qv package and numpy: the PNG is written with zlib and struct.
"""
import struct
import sys
import zlib

import numpy as np

import qv


def png_chunk(kind: bytes, data: bytes) -> bytes:
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def write_png(path: str, rgb: np.ndarray) -> None:
    height, width, _ = rgb.shape
    # Each row starts with filter type 0 (none).
    rows = np.concatenate([np.zeros((height, 1), np.uint8), rgb.reshape(height, -1)], axis=1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(png_chunk(b"IDAT", zlib.compress(rows.tobytes(), 6)))
        f.write(png_chunk(b"IEND", b""))


def main() -> int:
    out = sys.argv[1] if len(sys.argv) > 1 else "frame.png"
    try:
        with qv.open() as cam:
            frame = cam.get_frame()
    except qv.Error as e:
        print(f"grab_png: {e}", file=sys.stderr)
        return 1
    write_png(out, frame.rgb())
    print(f"{out}: {frame.width} x {frame.height}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
