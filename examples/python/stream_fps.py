#!/usr/bin/python3
"""Streams video and prints frames per second, once a second.

    stream_fps.py [SECONDS]      (default 5)

frames() starts the camera and the video and stops the camera at the end;
frames the loop was too slow to take are counted as dropped.
"""
import sys
import time

import qv


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    try:
        with qv.open() as cam:
            stream = cam.frames(timeout=5)
            start = last = time.monotonic()
            count = since_last = 0
            for frame in stream:
                count += 1
                since_last += 1
                now = time.monotonic()
                if now - last >= 1.0:
                    print(f"{since_last / (now - last):.1f} frames/s, "
                          f"{frame.width} x {frame.height}, {stream.dropped} dropped")
                    last, since_last = now, 0
                if now - start >= seconds:
                    break
            stream.close()
            elapsed = time.monotonic() - start
    except qv.Error as e:
        print(f"stream_fps: {e}", file=sys.stderr)
        return 1
    print(f"{count} frames in {elapsed:.1f} s: {count / elapsed:.1f} frames/s, "
          f"{stream.dropped} dropped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
