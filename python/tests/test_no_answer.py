"""Run under `qv-sim --peer=none`: the device is there, nothing answers.
Every waiting command ends with Timeout after the request timeout."""
from __future__ import annotations

import os
import time
from pathlib import Path

import pytest

import qv

pytestmark = pytest.mark.skipif(os.environ.get("QV_TEST_PEER") != "none",
                                reason="needs qv-sim --peer=none (QV_TEST_PEER=none)")

WAITING = [("ping", ()), ("version", ()), ("self_test", ()), ("start_camera", ()),
           ("stop_camera", ()), ("start_video", ()), ("get_frame", ()),
           ("set_blob_parms", (bytes(16),)), ("set_mean_std", (bytes(32),))]


@pytest.fixture
def silent() -> qv.Module:
    with qv.open(request_timeout=0.2) as module:
        yield module


@pytest.mark.parametrize("method,args", WAITING, ids=[m for m, _ in WAITING])
def test_waiting_commands_time_out(silent: qv.Module, method: str, args: tuple) -> None:
    start = time.monotonic()
    with pytest.raises(qv.Timeout) as caught:
        getattr(silent, method)(*args)
    assert time.monotonic() - start < 10  # the library's own limit would be 20 s
    assert caught.value.command == method and caught.value.result == -1


def test_config_and_uploads_time_out(silent: qv.Module, tmp_path: Path) -> None:
    with pytest.raises(qv.Timeout):
        silent.config
    with pytest.raises(qv.Timeout):
        silent.set_config(width=320)
    path = tmp_path / "fw.bin"
    path.write_bytes(bytes(100))
    with pytest.raises(qv.Timeout) as caught:
        silent.upload_firmware(path, progress=lambda sent, total: None)
    assert caught.value.command == "upload_firmware"


def test_a_stream_that_cannot_start_leaves_nothing_registered(silent: qv.Module) -> None:
    with pytest.raises(qv.Timeout):
        silent.frames()
    silent.on_frame(lambda frame: None)  # the frame stream is free again
    silent.on_frame(None)
