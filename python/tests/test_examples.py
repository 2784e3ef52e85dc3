"""The two programs in examples/python, run as a user runs them."""
from __future__ import annotations

import os
import re
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import numpy as np

import qv
from pattern import expected_frame

TOP = Path(__file__).resolve().parents[2]
EXAMPLES = TOP / "examples" / "python"


def run_example(name: str, *args: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], env=env,
                          capture_output=True, text=True, timeout=120)


def read_png_rgb(path: Path) -> np.ndarray:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, size = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack_from(">I4s", data, pos)
        body = data[pos + 8:pos + 8 + length]
        crc, = struct.unpack_from(">I", data, pos + 8 + length)
        assert zlib.crc32(kind + body) == crc
        if kind == b"IHDR":
            size = struct.unpack(">II", body[:8])
            assert body[8:] == bytes([8, 2, 0, 0, 0])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height = size
    rows = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + 3 * width)
    assert not rows[:, 0].any()
    return rows[:, 1:].reshape(height, width, 3)


def test_grab_png_writes_the_frame_as_rgb(tmp_path: Path) -> None:
    out = tmp_path / "frame.png"
    child = run_example("grab_png.py", str(out))
    assert child.returncode == 0, child.stderr
    assert child.stdout == f"{out}: 640 x 480\n"
    expected = qv.Frame(640, 480, 1280, expected_frame(640, 480).reshape(-1)).rgb()
    np.testing.assert_array_equal(read_png_rgb(out), expected)


def test_stream_fps_reports_the_rate() -> None:
    child = run_example("stream_fps.py", "1.5")
    assert child.returncode == 0, child.stderr
    last = child.stdout.splitlines()[-1]
    match = re.fullmatch(r"(\d+) frames in ([\d.]+) s: ([\d.]+) frames/s, (\d+) dropped", last)
    assert match, child.stdout
    assert int(match[1]) > 0 and float(match[3]) > 0


def test_the_readme_example_runs_as_written(tmp_path: Path) -> None:
    readme = (TOP / "README.md").read_text()
    section = readme[readme.index("## Using the library from Python"):]
    code = section[section.index("```python\n") + 10:section.index("```\n", section.index("```python"))]
    assert len(code.strip().splitlines()) == 5
    script = tmp_path / "example.py"
    script.write_text(code)
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    child = subprocess.run([sys.executable, str(script)], env=env, capture_output=True,
                           text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "0x00010200 CameraConfig(width=640, height=480, fps=30, id=1)\n" \
        "640 480 (480, 640, 3)\n"
