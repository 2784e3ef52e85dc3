"""Video frames and box data as iterators, fed by the library's callbacks.

The callbacks run on the library's reader thread. They copy what arrived and
put it into a bounded queue; they never wait for the consumer: what the full
queue cannot take is dropped and counted.
"""
from __future__ import annotations

import collections
import ctypes
import threading
import time
from dataclasses import dataclass
from typing import Callable, Deque, Generic, List, Optional, TypeVar

import numpy as np
import numpy.typing as npt

from . import _lib
from .errors import LinkError, Timeout
from .frame import Frame, _Memory

T = TypeVar("T")


@dataclass(frozen=True)
class Boxes:
    """One message of box data: device is 1 or 2, data its bytes."""

    device: int
    data: bytes

    @property
    def entries(self) -> npt.NDArray[np.uint8]:
        """The data as (N, 16) uint8 entries; raises unless the size is a
        multiple of 16."""
        if len(self.data) % _lib.QV_ENTRY_SIZE:
            raise ValueError(f"{len(self.data)} bytes are not whole 16-byte entries")
        return np.frombuffer(self.data, dtype=np.uint8).reshape(-1, _lib.QV_ENTRY_SIZE)


def check_stream_arguments(queue_size: int, timeout: Optional[float], count: Optional[int]) -> None:
    if isinstance(queue_size, bool) or not isinstance(queue_size, int):
        raise TypeError("queue_size must be an int")
    if queue_size < 1:
        raise ValueError("queue_size must be at least 1")
    if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))):
        raise TypeError("timeout must be a number of seconds, or None")
    if timeout is not None and timeout <= 0:
        raise ValueError("timeout must be more than 0 seconds, or None")
    if count is not None and (isinstance(count, bool) or not isinstance(count, int)):
        raise TypeError("count must be an int, or None")
    if count is not None and count < 0:
        raise ValueError("count must not be negative")


def copied_boxes(device: int, address: int, size: int) -> Boxes:
    return Boxes(device, ctypes.string_at(address, size) if address and size else b"")


def copied_frame(record: _lib.FrameRecord) -> Frame:
    """A frame of the library's, copied into memory of its own."""
    address = ctypes.cast(record.data, ctypes.c_void_p).value or 0
    data = np.empty(record.size if address and record.size > 0 else 0, dtype=np.uint8)
    if data.size:
        ctypes.memmove(data.ctypes.data, address, data.size)
    return Frame(record.width, record.height, record.stride, data)


class Stream(Generic[T]):
    """The queue between the reader thread and the consumer."""

    def __init__(self, finish: Callable[["Stream[T]"], None], queue_size: int, timeout: Optional[float],
                 count: Optional[int]):
        check_stream_arguments(queue_size, timeout, count)
        self.dropped = 0
        self.started_camera = False
        self.delivered = 0
        self._queue: Deque[T] = collections.deque()
        self._queue_size = queue_size
        self._timeout = timeout
        self._count = count
        self._ready = threading.Condition()
        self._lost_code: Optional[int] = None
        self._closed = False
        self._finish: Optional[Callable[["Stream[T]"], None]] = finish

    # -- reader thread
    def offer(self, make: Callable[[], Optional[T]]) -> None:
        with self._ready:
            if self._closed:
                return
            if len(self._queue) >= self._queue_size:
                self.dropped += 1
                return
            item = make()
            if item is None:
                self.dropped += 1
                return
            self._queue.append(item)
            self._ready.notify()

    def link_lost(self, code: int) -> None:
        with self._ready:
            self._lost_code = code
            self._ready.notify_all()

    # -- consumer
    def __iter__(self) -> "Stream[T]":
        return self

    def __next__(self) -> T:
        if self._count is not None and self.delivered >= self._count:
            self.close()
            raise StopIteration
        if self._closed:
            raise StopIteration
        try:
            item = self._take()
        except BaseException:
            self.close()
            raise
        self.delivered += 1
        if self._count is not None and self.delivered >= self._count:
            self.close()  # the last one: the stream ends without another next()
        return item

    def _take(self) -> T:
        deadline = None if self._timeout is None else time.monotonic() + self._timeout
        with self._ready:
            while not self._queue:
                if self._lost_code is not None:
                    raise LinkError(self._what, self._lost_code, "link lost", "the link was lost")
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise Timeout(self._what, -1, f"no {self._what} within {self._timeout} s")
                self._ready.wait(left)
            return self._queue.popleft()

    _what = "stream"

    def close(self) -> None:
        """Ends the stream: unregisters its callback and stops what it started."""
        with self._ready:
            if self._closed:
                return
            self._closed = True
            self._queue.clear()
        finish, self._finish = self._finish, None
        if finish is not None:
            finish(self)

    def __enter__(self) -> "Stream[T]":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class FramePool:
    """Buffers for copies of video frames, reused once the frames that used
    them are gone. The callback allocates only when none is free or a frame
    is larger than before."""

    def __init__(self, keep: int):
        self._free: List[npt.NDArray[np.uint8]] = []
        self._keep = keep
        self._lock = threading.Lock()

    def copy(self, record: _lib.FrameRecord) -> Optional[Frame]:
        size = record.size
        address = ctypes.cast(record.data, ctypes.c_void_p).value
        if size <= 0 or not address:
            return None
        buffer = self._take(size)
        ctypes.memmove(buffer.ctypes.data, address, size)
        view = np.asarray(_Memory(buffer.ctypes.data, size, lambda: self._give_back(buffer)))
        return Frame(record.width, record.height, record.stride, view)

    def _take(self, size: int) -> npt.NDArray[np.uint8]:
        with self._lock:
            while self._free:
                buffer = self._free.pop()
                if buffer.size >= size:
                    return buffer
        return np.empty(size, dtype=np.uint8)

    def _give_back(self, buffer: npt.NDArray[np.uint8]) -> None:
        with self._lock:
            if len(self._free) < self._keep:
                self._free.append(buffer)

    def preallocate(self, size: int) -> None:
        with self._lock:
            while len(self._free) < self._keep:
                self._free.append(np.empty(size, dtype=np.uint8))


class FrameStream(Stream[Frame]):
    """Video frames, whole, copied out of the library; see Module.frames."""

    _what = "frame"

    def __init__(self, finish: Callable[["Stream[Frame]"], None], queue_size: int, timeout: Optional[float],
                 count: Optional[int], frame_bytes: int):
        super().__init__(finish, queue_size, timeout, count)
        self.pool = FramePool(queue_size + 1)
        if frame_bytes > 0:
            self.pool.preallocate(frame_bytes)

    def deliver(self, record: _lib.FrameRecord) -> None:
        self.offer(lambda: self.pool.copy(record))


class BoxStream(Stream[Boxes]):
    """Box data of both devices, copied; see Module.boxes."""

    _what = "box data"

    def __init__(self, finish: Callable[["Stream[Boxes]"], None], queue_size: int, timeout: Optional[float],
                 count: Optional[int]):
        super().__init__(finish, queue_size, timeout, count)

    def deliver(self, device: int, address: int, size: int) -> None:
        self.offer(lambda: copied_boxes(device, address, size))
