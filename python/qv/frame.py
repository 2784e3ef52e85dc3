"""Frames as numpy arrays."""
from __future__ import annotations

import ctypes
from typing import Any, Callable, Dict, Optional

import numpy as np
import numpy.typing as npt

from . import _lib


class _Memory:
    """Library or pooled memory exposed to numpy without a copy; on_release
    runs when the last array over it goes."""

    def __init__(self, address: int, size: int, on_release: Optional[Callable[[], None]]):
        self.__array_interface__: Dict[str, Any] = {
            "shape": (size,),
            "typestr": "|u1",
            "data": (address, False),
            "version": 3,
        }
        self._on_release = on_release

    def __del__(self) -> None:
        release, self._on_release = self._on_release, None
        if release is not None:
            release()


def library_frame_array(lib: ctypes.CDLL, record: _lib.FrameRecord) -> npt.NDArray[np.uint8]:
    """The bytes of a frame from qv_get_frame, freed by qv_release_frame once
    the last array over them has gone."""
    address = ctypes.cast(record.data, ctypes.c_void_p).value or 0
    if address == 0 or record.size <= 0:
        lib.qv_release_frame(ctypes.byref(record))
        return np.zeros(0, dtype=np.uint8)

    def release() -> None:
        lib.qv_release_frame(ctypes.byref(record))

    return np.asarray(_Memory(address, record.size, release))


def shaped(flat: npt.NDArray[np.uint8], height: int, stride: int) -> npt.NDArray[np.uint8]:
    """(height, stride) when the size is exactly height x stride, else flat:
    the sizes come from the module and are not trusted."""
    if height > 0 and stride > 0 and flat.size == height * stride:
        return flat.reshape(height, stride)
    return flat


class Frame:
    """One frame: width and height in pixels, stride in bytes per row, size
    in bytes, and data, a numpy uint8 array of shape (height, stride) (flat
    when size is not height x stride)."""

    __slots__ = ("width", "height", "stride", "size", "data")

    def __init__(self, width: int, height: int, stride: int, data: npt.NDArray[np.uint8]):
        self.width = width
        self.height = height
        self.stride = stride
        self.size = int(data.size)
        self.data = shaped(data, height, stride)

    def __repr__(self) -> str:
        return f"Frame({self.width}x{self.height}, stride {self.stride}, {self.size} bytes)"

    @property
    def bytes_per_pixel(self) -> float:
        return self.stride / self.width if self.width else 0.0

    @property
    def yuyv(self) -> npt.NDArray[np.uint8]:
        """A (height, width, 2) view of YUYV 4:2:2 bytes (Y, then U or V)."""
        if self.width <= 0 or self.stride != 2 * self.width or self.data.ndim != 2 or self.width % 2:
            raise ValueError(f"not a YUYV frame: {self!r}")
        return self.data.reshape(self.height, self.width, 2)

    def rgb(self) -> npt.NDArray[np.uint8]:
        """The frame converted from YUYV 4:2:2 (BT.601, studio range) to a new
        (height, width, 3) uint8 RGB array."""
        yuyv = self.yuyv
        c = yuyv[:, :, 0].astype(np.int32) - 16
        chroma = yuyv[:, :, 1].astype(np.int32) - 128
        d = np.repeat(chroma[:, 0::2], 2, axis=1)
        e = np.repeat(chroma[:, 1::2], 2, axis=1)
        c = 298 * c + 128
        out = np.empty((self.height, self.width, 3), dtype=np.uint8)
        out[:, :, 0] = np.clip((c + 409 * e) >> 8, 0, 255)
        out[:, :, 1] = np.clip((c - 100 * d - 208 * e) >> 8, 0, 255)
        out[:, :, 2] = np.clip((c + 516 * d) >> 8, 0, 255)
        return out
