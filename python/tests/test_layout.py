"""The ctypes records against the target's own layout of qv.h.

QV_RECORD_LAYOUT names a program built from record_layout.c for the build's
target (QV_RECORD_LAYOUT_EMULATOR runs it, e.g. qemu for armhf); its sizes
and offsets must equal both qv.h's pinned values and the package's ctypes
records laid out for that target's pointer size. Needs no module."""
from __future__ import annotations

import os
import shlex
import subprocess

import pytest

from qv import _lib

NEEDS_MODULE = False
PROGRAM = os.environ.get("QV_RECORD_LAYOUT")


def target_layout() -> dict:
    command = shlex.split(os.environ.get("QV_RECORD_LAYOUT_EMULATOR", "")) + [str(PROGRAM)]
    out = subprocess.run(command, check=True, capture_output=True, text=True, timeout=60).stdout
    return {name: int(value) for name, value in (line.split() for line in out.splitlines())}


@pytest.mark.skipif(not PROGRAM, reason="QV_RECORD_LAYOUT names no layout program")
def test_records_match_the_targets_layout() -> None:
    target = target_layout()
    pointer = target.pop("pointer")
    assert target == _lib.pinned_layouts(pointer)
    assert _lib.measured_layouts(pointer) == target


@pytest.mark.parametrize("pointer_size", [4, 8])
def test_records_match_the_pinned_sizes_for_either_pointer_size(pointer_size: int) -> None:
    assert _lib.measured_layouts(pointer_size) == _lib.pinned_layouts(pointer_size)
