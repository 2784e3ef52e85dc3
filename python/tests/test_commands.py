"""Every command of qv.Module against the emulated module, with the checks
that reject bad arguments before anything is sent."""
from __future__ import annotations

import logging
import os
import threading
from pathlib import Path

import numpy as np
import pytest

import qv


def test_commands_return_plain_python_values(cam: qv.Module) -> None:
    rtt = cam.ping()
    assert isinstance(rtt, float) and 0 < rtt < 10
    version = cam.version()
    assert version.version == 0x00010200 and str(version) == "0x00010200"
    assert cam.config == qv.CameraConfig(640, 480, 30, 1)
    test = cam.self_test()
    assert test.passed and (test.flash, test.i2c, test.sensor) == (0, 0, 0)


def test_set_config_changes_only_what_is_given(cam: qv.Module) -> None:
    assert cam.set_config(width=320) == qv.CameraConfig(320, 480, 30, 1)
    assert cam.set_config(height=240, fps=15) == qv.CameraConfig(320, 240, 15, 1)
    # An id given as unsigned 32 bits arrives as the same 32-bit word.
    assert cam.set_config(id=0xFFFFFFFF).id == -1
    assert cam.config == qv.CameraConfig(320, 240, 15, -1)


def test_camera_and_video_switch_on_and_off(cam: qv.Module) -> None:
    cam.start_camera()
    cam.start_video()
    first = next(iter(cam.frames(count=1, timeout=5)))
    assert first.size == 640 * 480 * 2
    cam.stop_camera()
    # Stopping the camera stopped the video too, so frames() starts both
    # again; were the video taken as still on, no frame would come.
    again = cam.frames(count=1, timeout=5)
    assert [f.size for f in again] == [640 * 480 * 2]
    assert again.started_camera


ENTRY_SENDERS = ["set_blob_parms", "set_mean_std", "send_boxes"]


@pytest.mark.parametrize("method", ENTRY_SENDERS)
@pytest.mark.parametrize("entries", [
    b"",
    bytes(range(16)),
    bytearray(48),
    memoryview(bytes(32)),
    np.arange(64, dtype=np.uint8).reshape(4, 16),
    np.zeros((2, 4), dtype=np.uint32),  # 2 x 16 bytes
])
def test_entries_take_bytes_or_numpy_arrays(cam: qv.Module, method: str, entries: object) -> None:
    getattr(cam, method)(entries)
    cam.ping()  # the link is fine afterwards


BAD_ARGUMENTS = [
    ("set_config", dict(width=0), ValueError),
    ("set_config", dict(width=65536), ValueError),
    ("set_config", dict(height=-1), ValueError),
    ("set_config", dict(fps=0), ValueError),
    ("set_config", dict(fps=2 ** 31), ValueError),
    ("set_config", dict(id=2 ** 32), ValueError),
    ("set_config", dict(id=-(2 ** 31) - 1), ValueError),
    ("set_config", dict(width="640"), TypeError),
    ("set_config", dict(width=640.0), TypeError),
    ("set_config", dict(fps=True), TypeError),
    ("set_blob_parms", dict(entries=bytes(15)), ValueError),
    ("set_mean_std", dict(entries=np.zeros(17, dtype=np.uint8)), ValueError),
    ("send_boxes", dict(entries="sixteen chars!!!"), TypeError),
    ("send_boxes", dict(entries=[0] * 16), TypeError),
    ("set_request_timeout", dict(seconds=0), ValueError),
    ("set_request_timeout", dict(seconds="1"), TypeError),
    ("upload_firmware", dict(path=42), TypeError),
    ("upload_model", dict(path="/nonexistent/model.bin"), FileNotFoundError),
    ("upload_model_2", dict(path="."), ValueError),
    ("frames", dict(queue_size=0), ValueError),
    ("frames", dict(timeout=0), ValueError),
    ("boxes", dict(count=-1), ValueError),
]


@pytest.mark.parametrize("method,kwargs,error", BAD_ARGUMENTS,
                         ids=[f"{m}-{sorted(k)[0]}-{e.__name__}-{i}"
                              for i, (m, k, e) in enumerate(BAD_ARGUMENTS)])
def test_bad_arguments_raise_before_anything_is_sent(cam: qv.Module, caplog: pytest.LogCaptureFixture,
                                                     method: str, kwargs: dict, error: type) -> None:
    caplog.set_level(logging.DEBUG, logger="qv")
    with pytest.raises(error):
        getattr(cam, method)(**kwargs)
    # Every exchange leaves a library line; a rejected call sends nothing.
    assert [r.getMessage() for r in caplog.records] == []
    assert cam.config == qv.CameraConfig(640, 480, 30, 1)


def test_upload_progress_runs_as_the_chunks_go(cam: qv.Module, tmp_path: Path) -> None:
    firmware = tmp_path / "fw.bin"
    size = 5 * 1024 * 1024 + 123  # three chunks of at most 2 MiB
    firmware.write_bytes(os.urandom(size))
    calls: list = []
    cam.upload_firmware(firmware, progress=lambda sent, total: calls.append((sent, total)))
    assert calls[0] == (0, size)
    assert [sent for sent, _ in calls] == sorted(sent for sent, _ in calls)
    assert calls[-1] == (size, size)
    assert len(calls) == 4 and {total for _, total in calls} == {size}


@pytest.mark.parametrize("method", ["upload_model", "upload_model_2", "upload_firmware"])
def test_uploads_accept_a_file_without_progress(cam: qv.Module, tmp_path: Path, method: str) -> None:
    path = tmp_path / "file.bin"
    path.write_bytes(os.urandom(4096))
    getattr(cam, method)(str(path))


def test_an_exception_in_upload_progress_is_logged_and_the_upload_goes_on(
        cam: qv.Module, tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    path = tmp_path / "fw.bin"
    path.write_bytes(os.urandom(3 * 1024 * 1024))

    def progress(sent: int, total: int) -> None:
        raise RuntimeError(f"progress {sent}")

    cam.upload_firmware(path, progress=progress)
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 3 and "progress callback" in errors[0].getMessage()
    assert "RuntimeError: progress 0" in caplog.text


def test_a_file_that_grows_during_its_upload_raises_file_error(
        cam: qv.Module, tmp_path: Path, caplog: pytest.LogCaptureFixture) -> None:
    path = tmp_path / "fw.bin"
    path.write_bytes(os.urandom(3 * 1024 * 1024))

    def grow(sent: int, total: int) -> None:
        if sent == 0:  # the announcement, with the old size, has been accepted
            with open(path, "ab") as f:
                f.write(bytes(100))

    with pytest.raises(qv.FileError) as caught:
        cam.upload_firmware(path, progress=grow)
    assert caught.value.command == "upload_firmware" and caught.value.result == -1
    assert any("changed size during the upload" in r.getMessage() and r.levelno == logging.WARNING
               for r in caplog.records)
    cam.ping()


def test_a_second_open_is_refused_while_one_is_open(cam: qv.Module) -> None:
    with pytest.raises(qv.InUse, match="already open"):
        qv.open()
    cam.ping()


def test_the_module_opens_again_after_close() -> None:
    for _ in range(3):
        with qv.open() as module:
            assert module.is_open
            module.ping()
        assert not module.is_open


CLOSED_CALLS = [
    ("ping", ()), ("version", ()), ("self_test", ()), ("start_camera", ()), ("stop_camera", ()),
    ("start_video", ()), ("get_frame", ()), ("set_blob_parms", (bytes(16),)),
    ("set_mean_std", (bytes(16),)), ("send_boxes", (bytes(16),)),
    ("set_config", ()), ("set_request_timeout", (1.0,)), ("frames", ()), ("boxes", ()),
    ("on_frame", (lambda f: None,)), ("on_boxes", (lambda b: None,)),
]


def test_a_closed_module_raises_not_connected(tmp_path: Path) -> None:
    module = qv.open()
    module.close()
    module.close()  # closing twice is fine
    for name, args in CLOSED_CALLS:
        with pytest.raises(qv.NotConnected):
            getattr(module, name)(*args)
    with pytest.raises(qv.NotConnected):
        module.config
    path = tmp_path / "fw.bin"
    path.write_bytes(b"x")
    for upload in (module.upload_model, module.upload_model_2, module.upload_firmware):
        with pytest.raises(qv.NotConnected) as caught:
            upload(path)
        assert caught.value.command == upload.__name__ and caught.value.result == -1


def test_errors_carry_the_result_its_name_and_the_command(cam: qv.Module) -> None:
    # A waiting command from the reader thread fails at once, sending nothing.
    seen: list = []
    failed = threading.Event()

    def in_callback(frame: qv.Frame) -> None:
        try:
            cam.ping()
        except qv.Error as e:
            seen.append(e)
            failed.set()

    cam.on_frame(in_callback)
    cam.start_camera()
    cam.start_video()
    assert failed.wait(10)
    cam.on_frame(None)
    cam.stop_camera()
    error = seen[0]
    assert isinstance(error, qv.Timeout)
    assert error.command == "ping" and error.result == -1
    assert error.text == "failure (library, or libusb I/O error)"
    assert str(error) == "ping: failure (library, or libusb I/O error) (result -1)"
