"""Frames: get_frame's zero-copy arrays, the frame and box iterators, the
callbacks, against the stand-in's test pattern."""
from __future__ import annotations

import gc
import logging
import struct
import threading
import time
from typing import Callable

import numpy as np
import pytest

import qv
from pattern import expected_frame, period, sequence_of

SIZES = [(640, 480), (1920, 1080)]


@pytest.mark.parametrize("width,height", SIZES)
def test_get_frame_holds_the_test_pattern(cam: qv.Module, width: int, height: int) -> None:
    cam.set_config(width=width, height=height)
    frame = cam.get_frame()
    assert (frame.width, frame.height, frame.stride, frame.size) == \
        (width, height, 2 * width, 2 * width * height)
    assert frame.data.dtype == np.uint8 and frame.data.shape == (height, 2 * width)
    np.testing.assert_array_equal(frame.data, expected_frame(width, height))
    assert frame.yuyv.shape == (height, width, 2)
    assert np.shares_memory(frame.yuyv, frame.data)


def test_get_frame_wraps_the_library_buffer_without_a_copy(cam: qv.Module) -> None:
    frame = cam.get_frame()
    assert not frame.data.flags.owndata
    base = frame.data
    while isinstance(base, np.ndarray):
        base = base.base
    assert type(base).__name__ == "_Memory"


def _resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_frame_memory_is_released_with_its_last_reference(cam: qv.Module) -> None:
    cam.set_config(width=1920, height=1080)  # 4 MiB each
    kept = cam.get_frame().data[10:20]  # a view keeps the library's buffer
    gc.collect()
    before = _resident_bytes()
    for _ in range(60):  # 240 MiB if nothing were given back
        frame = cam.get_frame()
        assert frame.data[0, 0] == 180
        del frame
    grown = _resident_bytes() - before
    assert grown < 64 << 20, f"resident memory grew by {grown} bytes"
    np.testing.assert_array_equal(kept, expected_frame(1920, 1080)[10:20])


def test_rgb_shows_the_eight_colour_bars(cam: qv.Module) -> None:
    rgb = cam.get_frame().rgb()
    assert rgb.shape == (480, 640, 3) and rgb.dtype == np.uint8
    middle = rgb[240, 40::80].astype(int)  # the middle of each bar
    # 75 % white, yellow, cyan, green, magenta, red, blue, black (BT.601)
    expected = [(180, 180, 180), (180, 180, 16), (16, 180, 180), (16, 180, 16),
                (180, 16, 180), (180, 16, 16), (16, 16, 180), (16, 16, 16)]
    assert np.abs(middle - np.array(expected)).max() <= 24


FRAME_SHAPES = [
    # width, height, stride, size: what data looks like
    (4, 2, 8, 16, (2, 8), True),      # YUYV
    (4, 2, 4, 8, (2, 4), False),      # one byte per pixel
    (4, 2, 8, 15, (15,), False),      # size is not height x stride: flat
    (4, 0, 8, 16, (16,), False),      # no height: flat
]


@pytest.mark.parametrize("width,height,stride,size,shape,is_yuyv", FRAME_SHAPES)
def test_frame_shapes_follow_the_sizes_only_when_they_agree(
        width: int, height: int, stride: int, size: int, shape: tuple, is_yuyv: bool) -> None:
    frame = qv.Frame(width, height, stride, np.arange(size, dtype=np.uint8))
    assert frame.data.shape == shape and frame.size == size
    if is_yuyv:
        assert frame.yuyv.shape == (height, width, 2) and frame.rgb().shape == (height, width, 3)
    else:
        with pytest.raises(ValueError):
            frame.yuyv
        with pytest.raises(ValueError):
            frame.rgb()


def _check_consecutive(frames: list, width: int, height: int) -> None:
    first = sequence_of(frames[0].data, width)
    for i, frame in enumerate(frames):
        assert (frame.width, frame.height, frame.stride) == (width, height, 2 * width)
        np.testing.assert_array_equal(frame.data,
                                      expected_frame(width, height, (first + i) % period(width)))


@pytest.mark.parametrize("width,height,fps,count", [(640, 480, 100, 30), (1920, 1080, 30, 6)])
def test_frames_iterates_over_the_video_stream(cam: qv.Module, width: int, height: int,
                                               fps: int, count: int) -> None:
    cam.set_config(width=width, height=height, fps=fps)
    stream = cam.frames(count=count, timeout=10, queue_size=count)
    frames = list(stream)
    assert len(frames) == count and stream.dropped == 0
    assert sequence_of(frames[0].data, width) == 0  # nothing missed at the start
    _check_consecutive(frames, width, height)
    assert stream.started_camera
    # The stream stopped the camera it started: the next one starts it again.
    assert next(iter(cam.frames(count=1, timeout=10))).width == width


def wait_until(condition: Callable[[], bool], seconds: float = 20.0) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True


def test_a_slow_consumer_loses_frames_that_are_counted_and_keeps_whole_ones(cam: qv.Module) -> None:
    cam.set_config(fps=200)
    stream = cam.frames(count=8, timeout=10, queue_size=2)
    frames = []
    gaps = 0
    previous = None
    for frame in stream:
        frames.append(frame)  # kept frames stay intact while later ones come
        sequence = sequence_of(frame.data, 640)
        if previous is not None:
            gaps += (sequence - previous) % period(640) - 1
        previous = sequence
        if len(frames) <= 4:  # the slow consumer: it lets the queue overflow
            dropped = stream.dropped
            assert wait_until(lambda: stream.dropped > dropped)
    assert len(frames) == 8
    assert stream.dropped >= 4 and gaps <= stream.dropped
    for frame in frames:
        s = sequence_of(frame.data, 640)
        np.testing.assert_array_equal(frame.data, expected_frame(640, 480, s))


def test_frames_times_out_when_no_frame_comes(cam: qv.Module) -> None:
    cam.set_config(fps=1)  # a frame a second, waited for at most half a second
    stream = cam.frames(timeout=0.5)
    with pytest.raises(qv.Timeout, match="no frame within 0.5 s"):
        for _ in range(4):
            next(stream)
    with pytest.raises(StopIteration):
        next(stream)  # a failed stream has ended


def test_boxes_iterates_over_both_devices(cam: qv.Module) -> None:
    cam.set_config(fps=100)
    by_device: dict = {1: [], 2: []}
    for boxes in cam.boxes(count=20, timeout=10):
        magic, device, sequence, count = struct.unpack_from("<4I", boxes.data)
        assert magic == 0x58425651 and device == boxes.device + 1
        assert len(boxes.data) == 16 + 16 * count + 4 and count == sequence % 17
        by_device[boxes.device].append(sequence)
    for sequences in by_device.values():
        assert sequences == list(range(sequences[0], sequences[0] + len(sequences)))
    assert len(by_device[1]) >= 9 and len(by_device[2]) >= 9


def test_an_iterator_and_a_callback_for_one_stream_exclude_each_other(cam: qv.Module) -> None:
    stream = cam.frames(count=1, timeout=10)
    with pytest.raises(qv.InUse, match="iterator"):
        cam.on_frame(lambda frame: None)
    with pytest.raises(qv.InUse):
        cam.frames()
    cam.on_boxes(lambda boxes: None)  # the other stream is free
    with pytest.raises(qv.InUse, match="callback"):
        cam.boxes()
    cam.on_boxes(None)
    list(stream)
    cam.on_frame(lambda frame: None)
    with pytest.raises(qv.InUse, match="callback"):
        cam.frames()
    cam.on_frame(None)
    cam.boxes(count=1, timeout=10).close()


def test_callbacks_get_frames_and_boxes_and_survive_exceptions(
        cam: qv.Module, caplog: pytest.LogCaptureFixture) -> None:
    cam.set_config(fps=100)
    frames: list = []
    boxes: list = []
    enough = threading.Event()

    def on_frame(frame: qv.Frame) -> None:
        frames.append(frame)
        if len(frames) % 2:
            raise ValueError(f"user fault {len(frames)}")
        if len(frames) >= 10:
            enough.set()

    def on_boxes(b: qv.Boxes) -> None:
        boxes.append(b)
        raise KeyError("box fault")

    cam.on_frame(on_frame)
    cam.on_boxes(on_boxes)
    cam.start_camera()
    cam.start_video()
    assert enough.wait(10)
    cam.on_frame(None)
    cam.on_boxes(None)
    cam.stop_camera()
    count = len(frames)
    _check_consecutive(frames[:10], 640, 480)
    assert {b.device for b in boxes} == {1, 2}
    faults = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert any("frame callback" in r.getMessage() for r in faults)
    assert any("box data callback" in r.getMessage() for r in faults)
    assert "ValueError: user fault 1" in caplog.text and "KeyError" in caplog.text
    cam.ping()  # the connection is fine
    assert len(frames) == count  # a removed callback is not called again
