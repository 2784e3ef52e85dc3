"""`qvctl serve` as a child process for the web tests: started on port 0,
its address read from its first line, stopped by SIGTERM."""
import http.client
import json
import os
import re
import select
import signal
import subprocess
import time


class Serve:
    def __init__(self, qvctl, workdir, *args, token="test-token", env=None):
        self.workdir = workdir
        e = dict(os.environ, TMPDIR=workdir)
        if token is not None:
            e["QV_SERVE_TOKEN"] = token
        e.update(env or {})
        self.err_path = os.path.join(workdir, "serve.err")
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(
            [qvctl, "--quiet", "serve", "--listen", "127.0.0.1:0", *args],
            stdout=subprocess.PIPE, stderr=self.err, env=e)
        self.url = self._first_line(20)
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=(\S+)", self.url)
        assert m, f"unexpected address line {self.url!r}"
        self.port = int(m.group(1))
        self.token = m.group(2)

    def _first_line(self, seconds):
        ready, _, _ = select.select([self.proc.stdout], [], [], seconds)
        assert ready, "qvctl serve printed no address in time"
        return self.proc.stdout.readline().decode().strip()

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, token=True):
        h = dict(headers or {})
        if token and method == "POST":
            h.setdefault("X-QV-Token", self.token)
        if method == "POST" and body is None:
            body = b""
        c = self.connection()
        try:
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return r.status, r.getheader("Content-Type", ""), r.read()
        finally:
            c.close()

    def json(self, method, path, **kw):
        status, _, body = self.request(method, path, **kw)
        return status, json.loads(body)

    def status(self):
        return self.json("GET", "/status")[1]

    def wait_for(self, what, condition, seconds=20):
        """Polls /status until condition(status) holds; fails after seconds."""
        deadline = time.monotonic() + seconds
        while True:
            s = self.status()
            if condition(s):
                return s
            assert time.monotonic() < deadline, f"{what}: not within {seconds} s; last {s}"
            time.sleep(0.05)

    def stop(self):
        """SIGTERM; returns the exit status (negative: the signal)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(30)
        finally:
            self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def read_parts(sock_file, count):
    """Reads count MJPEG parts from a multipart/x-mixed-replace body (after
    the headers); returns their JPEG bytes."""
    parts = []
    while len(parts) < count:
        line = sock_file.readline()
        if not line:
            break
        if not line.startswith(b"--qvframe"):
            continue
        length = 0
        while True:
            h = sock_file.readline().strip()
            if not h:
                break
            name, _, value = h.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        parts.append(sock_file.read(length))
    return parts
