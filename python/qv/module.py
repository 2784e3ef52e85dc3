"""The connection to the module and its commands.

Threads: every method runs on the calling thread and blocks until the
module's answer has come (each request waits up to the request timeout, 20 s
by default). Callbacks given to on_frame and on_boxes run on the library's
reader thread; upload progress runs on the uploading thread.
"""
from __future__ import annotations

import atexit
import ctypes
import logging
import os
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _lib, _log
from .errors import Error, InUse, NotConnected, Refused, error_for
from .frame import Frame, library_frame_array
from .streams import (Boxes, BoxStream, FrameStream, check_stream_arguments, copied_boxes,
                      copied_frame)

PathLike = Union[str, "os.PathLike[str]"]
Entries = Union[bytes, bytearray, memoryview, npt.NDArray[np.uint8]]
ProgressFn = Callable[[int, int], None]

logger = logging.getLogger("qv")

INT32_MIN, INT32_MAX, UINT32_MAX = -(1 << 31), (1 << 31) - 1, (1 << 32) - 1


@dataclass(frozen=True)
class Version:
    """The module's version word (e.g. 0x00010200) and its two extra words."""

    version: int
    extra: Tuple[int, int]

    def __str__(self) -> str:
        return f"0x{self.version & UINT32_MAX:08x}"


@dataclass(frozen=True)
class CameraConfig:
    """Frame width and height in pixels, frames per second, camera id."""

    width: int
    height: int
    fps: int
    id: int


@dataclass(frozen=True)
class SelfTest:
    """Each part's status (0 is good); passed when every part is 0."""

    flash: int
    i2c: int
    sensor: int

    @property
    def passed(self) -> bool:
        return self.flash == 0 and self.i2c == 0 and self.sensor == 0


_library: Optional[ctypes.CDLL] = None
_open_module: Optional["Module"] = None
_state_lock = threading.Lock()


def library() -> ctypes.CDLL:
    """libqv, loaded on first use (see _lib.candidate_paths for where from),
    with its lines sent to logging.getLogger("qv")."""
    global _library
    with _state_lock:
        if _library is None:
            lib = _lib.load()
            _log.install(lib)
            _library = lib
        return _library


def _guarded(what: str, fn: Callable[..., None], *args: Any) -> None:
    """Runs a user callback; an exception is logged and goes no further."""
    try:
        fn(*args)
    except BaseException:
        logger.exception("exception in the %s callback (ignored)", what)


# The C callbacks, one of each for the process: they pass what arrives to the
# open module's current sink. Kept alive here for as long as the library may
# call them.
def _frame_trampoline(record: Any, _param: object) -> None:
    module = _open_module
    sink = module._frame_sink if module else None
    if sink is not None:
        _guarded("frame", sink, record.contents)


def _box_trampoline(device: int, data: Any, size: int, _param: object) -> None:
    module = _open_module
    sink = module._box_sink if module else None
    if sink is not None:
        address = ctypes.cast(data, ctypes.c_void_p).value or 0
        _guarded("box data", sink, device, address, size)


def _link_lost_trampoline(code: int, _param: object) -> None:
    module = _open_module
    if module is not None:
        _guarded("lost-link", module._link_lost, code)


_FRAME_CB = _lib.FRAME_CB(_frame_trampoline)
_BOX_CB = _lib.BOX_DATA_CB(_box_trampoline)
_LINK_LOST_CB = _lib.LINK_LOST_CB(_link_lost_trampoline)


def _check_int(name: str, value: object, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be from {low} to {high}, not {value}")
    return value


def _entry_bytes(name: str, entries: Entries) -> Tuple[int, Any]:
    """(count, buffer) of 16-byte entries from bytes or a numpy array."""
    if isinstance(entries, np.ndarray):
        data = np.ascontiguousarray(entries).view(np.uint8).reshape(-1)
    elif isinstance(entries, (bytes, bytearray, memoryview)):
        data = np.frombuffer(memoryview(entries).cast("B"), dtype=np.uint8)
    else:
        raise TypeError(f"{name} takes bytes or a numpy array, not {type(entries).__name__}")
    if data.size % _lib.QV_ENTRY_SIZE:
        raise ValueError(f"{name}: {data.size} bytes are not a multiple of {_lib.QV_ENTRY_SIZE}")
    if data.size > INT32_MAX:
        raise ValueError(f"{name}: {data.size} bytes are too many")
    return data.size // _lib.QV_ENTRY_SIZE, data


def _upload_path(path: PathLike) -> bytes:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be a str or os.PathLike, not {type(path).__name__}")
    name = os.fsencode(path)
    if not os.path.exists(name):
        raise FileNotFoundError(2, "No such file", os.fsdecode(name))
    if not os.path.isfile(name):
        raise ValueError(f"{os.fsdecode(name)} is not a regular file")
    if os.path.getsize(name) > UINT32_MAX:
        raise ValueError(f"{os.fsdecode(name)} is larger than 4 GiB - 1 bytes")
    return name


class Module:
    """The connected module. Use open(), preferably as `with qv.open() as cam:`."""

    def __init__(self, lib: ctypes.CDLL):
        self._lib = lib
        self._open = True
        self._camera_on = False
        self._video_on = False
        self._frame_sink: Optional[Callable[[_lib.FrameRecord], None]] = None
        self._box_sink: Optional[Callable[[int, int, int], None]] = None
        self._frame_user: Optional[str] = None  # "iterator" or "callback"
        self._box_user: Optional[str] = None
        self._streams: "list[Any]" = []
        self._upload_lock = threading.Lock()

    # -- connection
    def __enter__(self) -> "Module":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def is_open(self) -> bool:
        return self._open

    def close(self) -> None:
        """Ends every stream, unregisters every callback, then disconnects.
        Safe to repeat. Call it from the thread that opened the module,
        never from a callback."""
        global _open_module
        if not self._open:
            return
        for stream in list(self._streams):
            stream.close()
        self._set_frame_sink(None)
        self._set_box_sink(None)
        self._lib.qv_register_link_lost_cb(_lib.NO_LINK_LOST_CB, None)
        self._open = False
        self._frame_user = self._box_user = None
        self._lib.qv_uninit()
        with _state_lock:
            if _open_module is self:
                _open_module = None

    def _call(self, command: str, fn: Callable[..., int], *args: Any) -> int:
        if not self._open:
            raise NotConnected(command, -1, "the module is closed")
        result = fn(*args)
        if result < 0:
            reason = self._lib.qv_last_error()
            raise error_for(reason)(command, result, self._strerror(result))
        return result

    def _strerror(self, code: int) -> str:
        text: Optional[bytes] = self._lib.qv_strerror(code)
        return text.decode("utf-8", "replace") if text else f"error {code}"

    # -- commands
    def ping(self) -> float:
        """Checks that the module answers; returns the round trip in seconds."""
        start = time.perf_counter()
        self._call("ping", self._lib.qv_ping)
        return time.perf_counter() - start

    def version(self) -> Version:
        record = _lib.VersionRecord()
        self._call("version", self._lib.qv_version, ctypes.byref(record))
        return Version(record.version, (record.extra[0], record.extra[1]))

    @property
    def config(self) -> CameraConfig:
        """The camera configuration, read from the module."""
        record = _lib.CameraConfigRecord()
        self._call("config", self._lib.qv_get_camera_config, ctypes.byref(record))
        return CameraConfig(record.width, record.height, record.fps, record.id)

    def set_config(self, *, width: Optional[int] = None, height: Optional[int] = None,
                   fps: Optional[int] = None, id: Optional[int] = None) -> CameraConfig:
        """Changes the given values (width and height 1 to 65535 pixels, fps
        1 to 2**31-1, id any 32-bit value) and keeps the rest; returns the
        configuration the module reports afterwards."""
        given = {"width": (width, 1, 65535), "height": (height, 1, 65535),
                 "fps": (fps, 1, INT32_MAX), "id": (id, INT32_MIN, UINT32_MAX)}
        changes = {name: _check_int(name, value, low, high)
                   for name, (value, low, high) in given.items() if value is not None}
        if not self._open:
            raise NotConnected("set_config", -1, "the module is closed")
        current = self.config
        merged = {"width": current.width, "height": current.height, "fps": current.fps,
                  "id": current.id, **changes}
        merged["id"] = ctypes.c_int32(merged["id"]).value
        record = _lib.CameraConfigRecord(**merged)
        self._call("set_config", self._lib.qv_set_camera_config, ctypes.byref(record))
        return self.config

    def self_test(self) -> SelfTest:
        record = _lib.HwTestRecord()
        self._call("self_test", self._lib.qv_hardware_test, ctypes.byref(record))
        return SelfTest(record.flash_st, record.i2c_st, record.sensor_st)

    def start_camera(self) -> None:
        self._call("start_camera", self._lib.qv_start_camera)
        self._camera_on = True

    def stop_camera(self) -> None:
        """Stops the camera, and with it the video."""
        self._call("stop_camera", self._lib.qv_stop_camera)
        self._camera_on = self._video_on = False

    def start_video(self) -> None:
        self._call("start_video", self._lib.qv_start_camera_video)
        self._video_on = True

    def set_request_timeout(self, seconds: float) -> None:
        """How long each later request waits for its answer (also an
        upload's wait for the verdict); more than 0, in seconds."""
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            raise TypeError("seconds must be a number")
        ms = int(round(seconds * 1000))
        if not 1 <= ms <= INT32_MAX:
            raise ValueError(f"timeout must be from 0.001 to {INT32_MAX / 1000} s")
        self._call("set_request_timeout", self._lib.qv_set_request_timeout, ms)

    def set_blob_parms(self, entries: Entries) -> None:
        """Sends blob parameters: 16-byte entries, as bytes or a numpy array."""
        self._send_entries("set_blob_parms", self._lib.qv_set_blob_parms, entries)

    def set_mean_std(self, entries: Entries) -> None:
        """Sends mean/std values: 16-byte entries, as bytes or a numpy array."""
        self._send_entries("set_mean_std", self._lib.qv_set_blob_mean_std, entries)

    def send_boxes(self, entries: Entries) -> None:
        """Sends box entries (16 bytes each) without waiting for an answer."""
        self._send_entries("send_boxes", self._lib.qv_send_first_box_image, entries)

    def _send_entries(self, command: str, fn: Callable[..., int], entries: Entries) -> None:
        count, data = _entry_bytes(command, entries)
        self._call(command, fn, count, data.ctypes.data if count else None)

    def upload_model(self, path: PathLike, progress: Optional[ProgressFn] = None) -> None:
        """Uploads a model file; see upload_firmware."""
        self._upload("upload_model", self._lib.qv_update_model, path, progress)

    def upload_model_2(self, path: PathLike, progress: Optional[ProgressFn] = None) -> None:
        """Uploads a second model file; see upload_firmware."""
        self._upload("upload_model_2", self._lib.qv_update_model_2, path, progress)

    def upload_firmware(self, path: PathLike, progress: Optional[ProgressFn] = None) -> None:
        """Uploads a firmware file and waits for the module's verdict.

        progress(sent, total), in bytes, runs on this thread: once when the
        module has accepted the announcement (sent 0), then after each chunk.
        Raises Refused(verdict) when the module refuses the file."""
        self._upload("upload_firmware", self._lib.qv_update_firmware, path, progress)

    def _upload(self, command: str, fn: Callable[..., int], path: PathLike,
                progress: Optional[ProgressFn]) -> None:
        if progress is not None and not callable(progress):
            raise TypeError("progress must be callable")
        name = _upload_path(path)
        if not self._open:
            raise NotConnected(command, -1, "the module is closed")
        hook = _lib.NO_PROGRESS_CB
        if progress is not None:
            report = progress
            hook = _lib.PROGRESS_CB(lambda sent, total, _p: _guarded("progress", report, sent, total))
        with self._upload_lock:
            self._lib.qv_register_upload_progress_cb(hook, None)
            try:
                result = self._call(command, fn, name)
            finally:
                self._lib.qv_register_upload_progress_cb(_lib.NO_PROGRESS_CB, None)
        if result > 0:
            raise Refused(command, result, self._strerror(result))

    def get_frame(self) -> Frame:
        """Fetches one frame. Its data is the library's buffer, without a
        copy; the buffer is freed when the last reference to it goes."""
        record = _lib.FrameRecord()
        self._call("get_frame", self._lib.qv_get_frame, ctypes.byref(record))
        return Frame(record.width, record.height, record.stride,
                     library_frame_array(self._lib, record))

    # -- streams
    def frames(self, count: Optional[int] = None, timeout: Optional[float] = 5.0,
               queue_size: int = 8) -> FrameStream:
        """An iterator over video frames (copies, yours to keep).

        Starts the camera and the video if they are off, and stops the camera
        at the end if it started it. count: frames to deliver (None: until
        closed or the loop breaks); timeout: seconds to wait for each frame
        (then Timeout; None waits forever). Frames that arrive while
        queue_size frames wait for the consumer are dropped and counted in
        the iterator's `dropped`. A lost link ends it with LinkError."""
        check_stream_arguments(queue_size, timeout, count)
        self._claim("frame", "iterator")
        try:
            config = self.config
            # YUYV at the configured size, preallocated for the callback.
            stream = FrameStream(self._end_frame_stream, queue_size,
                                 timeout, count, 2 * config.width * config.height)
        except BaseException:
            self._frame_user = None
            raise
        self._set_frame_sink(stream.deliver)
        self._begin_stream(stream)
        return stream

    def boxes(self, count: Optional[int] = None, timeout: Optional[float] = 5.0,
              queue_size: int = 64) -> BoxStream:
        """An iterator over box data of both devices (Boxes(device, data)),
        like frames()."""
        check_stream_arguments(queue_size, timeout, count)
        self._claim("box", "iterator")
        try:
            stream = BoxStream(self._end_box_stream, queue_size, timeout, count)
        except BaseException:
            self._box_user = None
            raise
        self._set_box_sink(stream.deliver)
        self._begin_stream(stream)
        return stream

    def on_frame(self, fn: Optional[Callable[[Frame], None]]) -> None:
        """Calls fn(frame) for each video frame, on the library's reader
        thread; None removes it. fn gets a copy it may keep. It must not call
        the module's methods (they would wait for an answer that the busy
        reader cannot read) and should return quickly: nothing else is read
        meanwhile. An exception in fn is logged. Does not start the video."""
        if fn is None:
            if self._frame_user == "callback":
                self._set_frame_sink(None)
                self._frame_user = None
            return
        if not callable(fn):
            raise TypeError("fn must be callable or None")
        self._claim("frame", "callback", replace=True)
        user = fn
        self._set_frame_sink(lambda record: user(copied_frame(record)))

    def on_boxes(self, fn: Optional[Callable[[Boxes], None]]) -> None:
        """Calls fn(Boxes(device, data)) for each message of box data, on
        the reader thread, under the rules of on_frame; None removes it."""
        if fn is None:
            if self._box_user == "callback":
                self._set_box_sink(None)
                self._box_user = None
            return
        if not callable(fn):
            raise TypeError("fn must be callable or None")
        self._claim("box", "callback", replace=True)
        user = fn
        self._set_box_sink(lambda device, address, size: user(copied_boxes(device, address, size)))

    def _claim(self, stream: str, user: str, replace: bool = False) -> None:
        if not self._open:
            raise NotConnected(f"{stream} {user}", -1, "the module is closed")
        attr = "_frame_user" if stream == "frame" else "_box_user"
        current = getattr(self, attr)
        if current is not None and not (replace and current == user):
            raise InUse(f"{stream} data already go to a {current}; "
                        f"an iterator and a callback for the same stream exclude each other")
        setattr(self, attr, user)

    def _begin_stream(self, stream: Any) -> None:
        """Starts the camera and the video where they are off (the sink is
        set already, so no frame is missed); the stream stops the camera at
        its end if it started it."""
        self._streams.append(stream)
        try:
            if not self._video_on:
                if not self._camera_on:
                    self.start_camera()
                    stream.started_camera = True
                self.start_video()
        except BaseException:
            stream.close()
            raise

    def _end_frame_stream(self, stream: Any) -> None:
        self._end_stream(stream, "frame")

    def _end_box_stream(self, stream: Any) -> None:
        self._end_stream(stream, "box")

    def _end_stream(self, stream: Any, kind: str) -> None:
        if stream in self._streams:
            self._streams.remove(stream)
        if kind == "frame":
            self._set_frame_sink(None)
            self._frame_user = None
        else:
            self._set_box_sink(None)
            self._box_user = None
        if not stream.started_camera:
            return
        if self._streams:  # another stream still runs: it stops the camera
            self._streams[0].started_camera = True
        elif self._open and self._camera_on:
            try:
                self.stop_camera()
            except Error as e:
                logger.warning("stopping the camera after the %s stream: %s", kind, e)

    def _set_frame_sink(self, sink: Optional[Callable[[_lib.FrameRecord], None]]) -> None:
        # The registration waits for a running callback, so after it the old
        # sink is never called again.
        self._frame_sink = sink
        self._lib.qv_register_video_frame_cb(_FRAME_CB if sink else _lib.NO_FRAME_CB, None)

    def _set_box_sink(self, sink: Optional[Callable[[int, int, int], None]]) -> None:
        self._box_sink = sink
        self._lib.qv_register_box_data_cb(_BOX_CB if sink else _lib.NO_BOX_DATA_CB, None)

    def _link_lost(self, code: int) -> None:
        logger.warning("link lost: %s", self._strerror(code))
        for stream in list(self._streams):
            stream.link_lost(code)


def open(request_timeout: Optional[float] = None) -> Module:
    """Connects to the module (USB 040e:f63b) and returns it.

    One connection per process: a second open() while one is open raises
    InUse. request_timeout: seconds each request waits for its answer
    (default the library's 20 s). Raises NotConnected or LinkError when no
    module can be had."""
    global _open_module
    lib = library()
    with _state_lock:
        if _open_module is not None:
            raise InUse("a module is already open in this process; close it first")
        result = lib.qv_init()
        if result < 0:
            text = lib.qv_strerror(result)
            raise NotConnected("open", result, text.decode() if text else str(result),
                               "cannot connect to the module")
        module = Module(lib)
        _open_module = module
    lib.qv_register_link_lost_cb(_LINK_LOST_CB, None)
    if request_timeout is not None:
        try:
            module.set_request_timeout(request_timeout)
        except BaseException:
            module.close()
            raise
    return module


@atexit.register
def _close_at_exit() -> None:
    # Nothing of the library may reach an interpreter that is shutting down.
    module = _open_module
    if module is not None:
        module.close()
    if _library is not None:
        _log.uninstall(_library)
