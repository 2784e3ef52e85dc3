"""The stand-in's YUYV test pattern (sim/module/test_pattern.cpp) in numpy,
and recovery of the sequence number a frame was drawn for."""
from __future__ import annotations

import math

import numpy as np

BARS = np.array([(180, 128, 128), (162, 44, 142), (131, 156, 44), (112, 72, 58),
                 (84, 184, 198), (65, 100, 212), (35, 212, 114), (16, 128, 128)], dtype=np.int64)


def _bar_rows(width: int, sequence: int) -> np.ndarray:
    x = np.arange(width, dtype=np.int64)
    shifted = (x + width - sequence % width) % width
    return BARS[shifted * 8 // width]  # (width, 3)


def expected_frame(width: int, height: int, sequence: int = 0) -> np.ndarray:
    """The frame as (height, 2 * width) bytes."""
    bar = _bar_rows(width, sequence)
    x = np.arange(width, dtype=np.int64)
    y = np.arange(height, dtype=np.int64)[:, None]
    frame = np.empty((height, width, 2), dtype=np.uint8)
    frame[:, :, 0] = (bar[:, 0][None, :] + (x[None, :] + y + sequence) % 16) & 0xFF
    frame[:, :, 1] = np.where(x % 2 == 0, bar[:, 1], bar[:, 2])[None, :]
    return frame.reshape(height, 2 * width)


def period(width: int) -> int:
    """Frames drawn for sequences this far apart are the same."""
    return width * 16 // math.gcd(width, 16)


def sequence_of(frame: np.ndarray, width: int) -> int:
    """The sequence (modulo period(width)) whose pattern row 0's chroma and
    first luma byte show; the caller compares the whole frame."""
    chroma = frame[0, 1::2]
    unshifted = _bar_rows(width, 0)
    even = np.arange(width) % 2 == 0
    shift = next((k for k in range(width)
                  if np.array_equal(np.where(even, np.roll(unshifted[:, 1], k),
                                             np.roll(unshifted[:, 2], k)), chroma)), None)
    if shift is None:
        raise AssertionError("row 0's chroma matches no shift of the colour bars")
    luma_offset = (int(frame[0, 0]) - int(BARS[(width - shift) % width * 8 // width][0])) % 16
    for s in range(shift, period(width), width):
        if s % 16 == luma_offset:
            return s
    raise AssertionError("no sequence fits the luma offset")
