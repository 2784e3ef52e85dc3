"""The Python package against libqv's C interface, under one qv-sim, in
alternating blocks: frames() with 614400-byte frames (the stand-in at 1000
frames/s) against a C video callback, and get_frame() at 8 MiB against
qv_get_frame. Prints "=== name value" lines for bench/report.py.

    qv-sim /usr/bin/python3 bench/python_bench.py BASELINE [BLOCKS [SECONDS [FETCHES]]]
"""
import statistics
import subprocess
import sys
import time

import qv


def python_video(seconds: float) -> float:
    with qv.open() as cam:
        cam.set_config(width=640, height=480, fps=1000)
        stream = cam.frames(timeout=5, queue_size=8)
        count = 0
        start = time.monotonic()
        for _ in stream:
            count += 1
            if time.monotonic() - start >= seconds:
                break
        elapsed = time.monotonic() - start
        stream.close()
        cam.set_config(fps=30)
    return count / elapsed


def python_get_frame(fetches: int) -> list:
    times = []
    with qv.open() as cam:
        cam.set_config(width=2048, height=2048, fps=30)
        for _ in range(fetches):
            start = time.perf_counter()
            frame = cam.get_frame()
            assert frame.size == 8 << 20
            del frame  # the library's buffer is released here
            times.append(time.perf_counter() - start)
        cam.set_config(width=640, height=480)
    return times


def baseline(program: str, *args: str) -> dict:
    out = subprocess.run([program, *args], check=True, capture_output=True, text=True).stdout
    values: dict = {}
    for line in out.splitlines():
        name, value = line.split()
        values.setdefault(name, []).append(float(value))
    return values


def main() -> int:
    program = sys.argv[1]
    blocks = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 2.0
    fetches = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    py_fps, c_fps, py_get, c_get = [], [], [], []
    for _ in range(blocks):
        c_fps += baseline(program, "video", str(seconds))["c_video_fps"]
        py_fps.append(python_video(seconds))
        c_get += baseline(program, "get_frame", str(fetches))["c_get_frame_s"]
        py_get += python_get_frame(fetches)
    size = 8 << 20
    print(f"=== py_video_fps {statistics.median(py_fps):.1f}")
    print(f"=== c_video_fps {statistics.median(c_fps):.1f}")
    print(f"=== py_get_frame_GBps {size / statistics.median(py_get) / 1e9:.3f}")
    print(f"=== c_get_frame_GBps {size / statistics.median(c_get) / 1e9:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
