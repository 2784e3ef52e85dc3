"""HTTP-level tests of `qvctl serve` under qv-sim, every one on port 0.

    qv-sim -- python3 serve_http.py QVCTL GROUP [BULK_LISTEN]

GROUP is usage, safety, endpoints or viewers; each group starts its own
servers, one after the other (the module takes one connection at a time).
viewers needs BULK_LISTEN (tests/qvctl), which tells after the server has
gone whether the module still streams."""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_process import Serve, read_parts  # noqa: E402

QVCTL = sys.argv[1]
TOKEN = "test-token"


def check(what, cond, detail=""):
    if not cond:
        raise AssertionError(f"{what} {detail}")
    print(f"ok: {what}")


def run_usage(work):
    """Command lines refused with exit 2 before anything listens."""
    empty = os.path.join(work, "empty")
    open(empty, "w").close()
    cases = [
        (["--listen", "localhost:80"], None, "a host name"),
        (["--listen", "127.0.0.1"], None, "no port"),
        (["--listen", "127.0.0.1:65536"], None, "port out of range"),
        (["--listen", "127.0.0.1:-1"], None, "negative port"),
        (["--listen", "[::1:0"], None, "broken IPv6 brackets"),
        (["--token-file", empty], None, "empty token file"),
        (["--token-file", os.path.join(work, "missing")], None, "unreadable token file"),
        (["--token", "abc"], None, "a token on the command line"),
        (["extra"], None, "an extra word"),
    ]
    for args, _, what in cases:
        p = subprocess.run([QVCTL, "serve", *args], capture_output=True, timeout=30)
        check(f"usage error: {what}", p.returncode == 2, f"status {p.returncode} {p.stderr!r}")


def run_safety(work):
    with Serve(QVCTL, work) as s:
        check("token from QV_SERVE_TOKEN in the printed fragment", s.token == TOKEN)
        before = s.status()["config"]
        # State changes refused without the right token, from another origin,
        # with bodies over the limits or malformed; the module stays as it was.
        refusals = [
            ("no token", "/config?width=320", {}, b"", False, 401),
            ("wrong token", "/config?width=320", {"X-QV-Token": "test-tokeN"}, b"", False, 401),
            ("token prefix", "/config?width=320", {"X-QV-Token": "test"}, b"", False, 401),
            ("token in the query only", "/config?width=320&token=" + TOKEN, {}, b"", False, 401),
            ("cross origin", "/config?width=320", {"Origin": "http://evil.example"}, b"", True, 403),
            ("cross origin, same host other port", "/camera?state=on",
             {"Origin": "http://127.0.0.1:1"}, b"", True, 403),
            ("command body too large", "/camera?state=on", {}, b"x" * 5000, True, 413),
            ("width not a number", "/config?width=abc", {}, b"", True, 400),
            ("width out of range", "/config?width=70000", {}, b"", True, 400),
            ("fps zero", "/config?fps=0", {}, b"", True, 400),
            ("config without values", "/config", {}, b"", True, 400),
            ("camera state unknown", "/camera?state=maybe", {}, b"", True, 400),
            ("video state missing", "/video", {}, b"", True, 400),
            ("unknown upload kind", "/upload/bootloader", {}, b"abc", True, 404),
        ]
        for what, path, headers, body, token, want in refusals:
            status, _, _ = s.request("POST", path, body=body, headers=headers, token=token)
            check(f"refused: {what}", status == want, f"got {status}, want {want}")
        after = s.status()
        check("module unchanged by refused requests", after["config"] == before and not after["camera"],
              f"{after['config']} {after['camera']}")

        # An upload declared larger than 0xFFFFFFFF bytes is refused before
        # its body is read.
        c = s.connection()
        c.putrequest("POST", "/upload/firmware")
        c.putheader("X-QV-Token", TOKEN)
        c.putheader("Content-Length", str(0x100000000))
        c.endheaders()
        r = c.getresponse()
        check("upload over 4 GiB - 1 refused", r.status == 413, f"got {r.status}")
        c.close()
        # A bad Content-Length.
        raw = [
            ("malformed Content-Length",
             b"POST /camera?state=on HTTP/1.1\r\nHost: x\r\nX-QV-Token: " + TOKEN.encode() +
             b"\r\nContent-Length: 12abc\r\n\r\n"),
            ("garbage request line", b"HELLO\r\n\r\n"),
            ("no version", b"GET /\r\n\r\n"),
        ]
        for what, req in raw:
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as sock:
                sock.sendall(req)
                head = sock.recv(4096)
            code = int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else 0
            check(f"4xx: {what}", 400 <= code < 500, repr(head[:80]))
        # Uploads cut short, declared or chunked: nothing reaches the module,
        # and the temporary file goes.
        cut = [
            ("declared length", b"Content-Length: 100000\r\n\r\n" + b"x" * 5000),
            ("chunked", b"Transfer-Encoding: chunked\r\n\r\n1000\r\n" + b"x" * 4096 + b"\r\n"),
        ]
        for what, rest in cut:
            with socket.create_connection(("127.0.0.1", s.port), timeout=30) as sock:
                sock.sendall(b"POST /upload/firmware HTTP/1.1\r\nHost: x\r\nX-QV-Token: " +
                             TOKEN.encode() + b"\r\n" + rest)
            s.wait_for("the cut upload's temporary file removed",
                       lambda _: not [n for n in os.listdir(work) if n.startswith("qvctl-upload-")])
            check(f"upload cut short ({what}) never reaches the module",
                  s.status()["upload"]["kind"] == "", str(s.status()["upload"]))
        # Paths never reach the file system.
        for path in ["/../../../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd",
                     "/page.html", "/CMakeLists.txt"]:
            status, _, body = s.request("GET", path)
            check(f"no file for {path}", status == 404 and b"root:" not in body, f"got {status}")
        check("server still answers", s.status()["connected"])
        status = s.stop()
        check("SIGTERM stops serve, exit 0", status == 0, f"status {status}")
        check("serve says what stopped it", b"stopped by SIGTERM" in open(s.err_path, "rb").read())

    # A random token when none is given; the token file's first line otherwise.
    with Serve(QVCTL, work, token=None) as s:
        check("random token of 64 hex digits", len(s.token) == 64 and
              all(c in "0123456789abcdef" for c in s.token), s.token)
        st, _, _ = s.request("POST", "/camera?state=off")
        check("random token accepted", st == 200, f"got {st}")
        s.stop()
    path = os.path.join(work, "token")
    with open(path, "w") as f:
        f.write("from-the-file\nsecond line\n")
    with Serve(QVCTL, work, "--token-file", path) as s:
        check("token file wins over QV_SERVE_TOKEN", s.token == "from-the-file", s.token)
        st, _, _ = s.request("POST", "/camera?state=off", headers={"X-QV-Token": TOKEN}, token=False)
        check("the environment's token refused with a token file", st == 401, f"got {st}")
        s.stop()


def run_endpoints(work):
    with Serve(QVCTL, work) as s:
        status, ctype, page = s.request("GET", "/")
        check("page served", status == 200 and ctype.startswith("text/html") and b"<img" in page and b"/stream.mjpg" in page)
        check("page self-contained", b"src=\"http" not in page and b"href=\"http" not in page and
              b"@import" not in page)
        st = s.status()
        check("status: connected, version, config, self-test",
              st["connected"] and st["version"] is not None and st["config"]["width"] == 640 and
              st["selftest"]["passed"], json.dumps(st))
        # Server-sent events: a first event at once, then more.
        c = s.connection()
        c.request("GET", "/events")
        r = c.getresponse()
        check("events content type", r.getheader("Content-Type", "").startswith("text/event-stream"))
        events = []
        while len(events) < 2:
            line = r.readline()
            if line.startswith(b"data: "):
                events.append(json.loads(line[6:]))
        check("events carry status and rates", "rates" in events[1] and "fps" in events[1]["rates"])
        c.close()

        for path, want in [("/camera?state=on", True), ("/video?state=on", True)]:
            code, body = s.json("POST", path)
            check(f"POST {path}", code == 200 and body["ok"], str(body))
        st = s.wait_for("frames arrive", lambda x: x["frames"]["count"] >= 5)
        check("status says camera and video on", st["camera"] and st["video"])

        code, body = s.json("POST", "/config?width=320&height=240&fps=30&id=7")
        check("config applied and read back", code == 200 and body["config"] ==
              {"width": 320, "height": 240, "fps": 30, "id": 7} and body["refused"] == [], str(body))
        s.wait_for("frames at the new size",
                   lambda x: x["frames"]["width"] == 320 and x["frames"]["height"] == 240)

        status, ctype, png = s.request("GET", "/snapshot.png")
        check("snapshot is a PNG", status == 200 and ctype == "image/png" and png[:8] == b"\x89PNG\r\n\x1a\n")
        width = int.from_bytes(png[16:20], "big")
        check("snapshot at the configured size", width == 320, f"width {width}")

        code, body = s.json("POST", "/video?state=off")
        check("video off is camera off", code == 200 and not s.status()["camera"])

        # Uploads: streamed to a temporary file under TMPDIR that is removed.
        data = os.urandom(3 * 1024 * 1024 + 17)
        for kind in ["model", "model2", "firmware"]:
            code, body = s.json("POST", f"/upload/{kind}", body=data)
            check(f"upload {kind}: accepted", code == 200 and body["verdict"] == 0 and
                  body["bytes"] == len(data), str(body))
            up = s.status()["upload"]
            check(f"upload {kind}: progress reached the size",
                  up["kind"] == kind and up["sent"] == len(data) == up["total"] and not up["running"],
                  str(up))
        left = [n for n in os.listdir(work) if n.startswith("qvctl-upload-")]
        check("temporary upload files removed", not left, str(left))
        s.stop()


def run_viewers(work):
    with Serve(QVCTL, work) as s:
        s.json("POST", "/camera?state=on")
        s.json("POST", "/video?state=on")
        st = s.wait_for("frames arrive", lambda x: x["frames"]["count"] >= 3)
        start = st["frames"]["count"]
        st = s.wait_for("30 more frames", lambda x: x["frames"]["count"] >= start + 30)
        check("nothing encoded while nobody watches", st["mjpeg"]["encoded"] == 0, str(st["mjpeg"]))

        # A slow viewer: a small receive buffer that is never read.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", s.port))
        slow.sendall(b"GET /stream.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.wait_for("the slow viewer counted", lambda x: x["mjpeg"]["viewers"] == 1)
        fast = s.connection()
        fast.request("GET", "/stream.mjpg")
        r = fast.getresponse()
        check("MJPEG content type",
              r.getheader("Content-Type") == "multipart/x-mixed-replace; boundary=qvframe")
        before = s.status()
        parts = read_parts(r, 60)
        after = s.status()
        check("the fast viewer gets 60 JPEGs beside a stalled one",
              len(parts) == 60 and all(p[:2] == b"\xff\xd8" and p[-2:] == b"\xff\xd9" for p in parts))
        frames = after["frames"]["count"] - before["frames"]["count"]
        encoded = after["mjpeg"]["encoded"] - before["mjpeg"]["encoded"]
        check("each frame encoded at most once for both viewers", encoded <= frames + 1,
              f"{encoded} encoded, {frames} frames")
        check("the reader kept up (frames keep arriving)", frames >= 55, f"{frames} frames")
        check("two viewers counted", after["mjpeg"]["viewers"] == 2, str(after["mjpeg"]))
        fast.close()
        slow.close()
        s.wait_for("viewers gone", lambda x: x["mjpeg"]["viewers"] == 0)
        st = s.status()
        time.sleep(0)  # the next check waits on frames, not on time
        s.wait_for("frames after the viewers left",
                   lambda x: x["frames"]["count"] >= st["frames"]["count"] + 10)
        later = s.status()
        check("encoding stopped with the last viewer",
              later["mjpeg"]["encoded"] - st["mjpeg"]["encoded"] <= 1, str(later["mjpeg"]))
        check("SIGTERM with the camera on: exit 0", s.stop() == 0)
    # One second: 30 frames while the module streams, at most the tail of a
    # message once the camera is off.
    listened = subprocess.run([sys.argv[3], "1000"], capture_output=True, timeout=30).stdout
    m = re.search(rb"listened: (\d+) bytes", listened)
    check("the camera is off once serve has gone", m and int(m.group(1)) < 640 * 480 * 2,
          repr(listened))


GROUPS = {"usage": run_usage, "safety": run_safety, "endpoints": run_endpoints,
          "viewers": run_viewers}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="qvctl-serve-") as work:
        GROUPS[sys.argv[2]](work)
    print("passed")
