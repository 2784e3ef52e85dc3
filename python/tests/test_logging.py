"""The library's lines reach logging.getLogger("qv") and never standard
output; a process that exits with the module open closes it first."""
from __future__ import annotations

import logging
import os
import subprocess
import threading
import sys
import textwrap
from pathlib import Path

import pytest

import qv

PACKAGE_DIR = str(Path(__file__).resolve().parents[1])


def test_library_lines_go_to_logging_at_debug_and_failures_at_warning(
        cam: qv.Module, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG, logger="qv")
    cam.version()
    debug = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert "Receive successfully ! and result = 66048" in debug
    caplog.clear()
    errors: list = []
    done = threading.Event()

    def waiting_command(frame: qv.Frame) -> None:
        try:
            cam.version()  # fails at once on the reader thread, with its lines
        except qv.Error as e:
            errors.append(e)
        done.set()

    cam.on_frame(waiting_command)
    cam.start_camera()
    cam.start_video()
    assert done.wait(10)
    cam.on_frame(None)
    cam.stop_camera()
    warnings = [r.getMessage() for r in caplog.records
                if r.name == "qv" and r.levelno == logging.WARNING]
    assert any(w.startswith("qv_spp(") and "send req 51 timeout ret=-1" in w for w in warnings)
    assert any("Receive failed" in w for w in warnings)
    assert all("\n" not in r.getMessage() for r in caplog.records)


def run_python(code: str, tmp_path: Path) -> subprocess.CompletedProcess:
    """Runs code in a new interpreter, under the same emulated module (the
    environment carries it); the test's own connection must be closed."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(code))
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR)
    return subprocess.run([sys.executable, str(script)], env=env, capture_output=True,
                          text=True, timeout=60)


def test_nothing_reaches_standard_output_without_a_logging_setup(tmp_path: Path) -> None:
    child = run_python("""
        import qv
        with qv.open() as cam:
            cam.version()
            cam.config
            cam.get_frame()
        print("done")
    """, tmp_path)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "done\n"


def test_exiting_with_a_stream_running_closes_the_module_first(tmp_path: Path) -> None:
    child = run_python("""
        import logging, sys, threading
        import qv
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="%(message)s")
        cam = qv.open()
        got = threading.Event()
        cam.on_frame(lambda frame: got.set())
        cam.start_camera()
        cam.start_video()
        assert got.wait(10)
        stream = cam.boxes()
        next(stream)
        print("leaving")
    """, tmp_path)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert "leaving" in lines
    # atexit closed the module: the reader stopped, the interface went back.
    assert lines.index("read thread is stop.") > lines.index("leaving")
    assert "Interface released" in lines
    assert "Traceback" not in child.stderr
    with qv.open() as cam:  # and the next connection works
        cam.ping()
