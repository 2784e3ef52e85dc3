#!/usr/bin/env python3
"""qvctl serve's MJPEG stream counted by an HTTP client, under qv-sim: parts
received per second against the frames the stand-in delivered, at
640 x 480 and 30 fps, and the server's CPU time per frame (qvctl's whole
process: the library's reader, the encoder and the HTTP threads).

    qv-sim -- python3 serve_bench.py QVCTL SECONDS OUT.json"""
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
from serve_process import Serve, read_parts  # noqa: E402

QVCTL, SECONDS, OUT = sys.argv[1], float(sys.argv[2]), sys.argv[3]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


with tempfile.TemporaryDirectory(prefix="qvctl-serve-bench-") as work, Serve(QVCTL, work) as s:
    s.json("POST", "/config?width=640&height=480&fps=30")
    s.json("POST", "/camera?state=on")
    s.json("POST", "/video?state=on")
    c = s.connection()
    c.request("GET", "/stream.mjpg")
    r = c.getresponse()
    read_parts(r, 5)  # past the start
    before, cpu0, t0 = s.status(), cpu_seconds(s.proc.pid), time.monotonic()
    parts = 0
    while time.monotonic() - t0 < SECONDS:
        parts += len(read_parts(r, 1))
    elapsed = time.monotonic() - t0
    after, cpu1 = s.status(), cpu_seconds(s.proc.pid)
    c.close()
    s.stop()
    frames = after["frames"]["count"] - before["frames"]["count"]
    encoded = after["mjpeg"]["encoded"] - before["mjpeg"]["encoded"]
    result = {
        "seconds": elapsed,
        "parts_per_s": parts / elapsed,
        "frames_per_s": frames / elapsed,
        "encoded": encoded,
        "cpu_ms_per_frame": 1e3 * (cpu1 - cpu0) / max(frames, 1),
        "cpu_share": (cpu1 - cpu0) / elapsed,
    }
with open(OUT, "w") as f:
    json.dump(result, f)
print(json.dumps(result))
