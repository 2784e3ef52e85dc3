"""Loading libqv and declaring its C interface for ctypes.

The records mirror qv.h field for field; their sizes are checked against the
sizes qv.h pins (see check_layouts) on every load.
"""
from __future__ import annotations

import ctypes
import os
import sysconfig
from pathlib import Path
from typing import Any, Dict, List, Optional

SONAME = "libqv.so.1"

c_int = ctypes.c_int
c_int32 = ctypes.c_int32
c_uint32 = ctypes.c_uint32
c_void_p = ctypes.c_void_p
c_char_p = ctypes.c_char_p
c_uint8_p = ctypes.POINTER(ctypes.c_uint8)

QV_E_TIMEOUT = 1
QV_E_NOT_CONNECTED = 2
QV_E_LINK = 3
QV_E_ARG = 4
QV_E_NO_MEMORY = 5
QV_E_ANSWER = 6
QV_E_REFUSED = 7
QV_E_FILE = 8

QV_ENTRY_SIZE = 16
QV_FRAME_SIZE_MAX = 64 << 20


class CameraConfigRecord(ctypes.Structure):
    _fields_ = [("width", c_int32), ("height", c_int32), ("fps", c_int32), ("id", c_int32)]


class HwTestRecord(ctypes.Structure):
    _fields_ = [("flash_st", c_int32), ("i2c_st", c_int32), ("sensor_st", c_int32)]


class VersionRecord(ctypes.Structure):
    _fields_ = [("version", c_int32), ("extra", c_int32 * 2)]


def frame_record(pointer: Any) -> Any:
    """qv_frame with data as the given pointer-sized type: a c_uint8 pointer
    for use, a fixed-size integer to lay the record out for another target."""

    class Record(ctypes.Structure):
        _fields_ = [
            ("width", c_int32),
            ("height", c_int32),
            ("stride", c_int32),
            ("size", c_int32),
            ("extra", c_int32),
            ("data", pointer),
        ]

    return Record


FrameRecord = frame_record(c_uint8_p)


FRAME_CB = ctypes.CFUNCTYPE(None, ctypes.POINTER(FrameRecord), c_void_p)
BOX_DATA_CB = ctypes.CFUNCTYPE(None, c_int, c_uint8_p, c_uint32, c_void_p)
PROGRESS_CB = ctypes.CFUNCTYPE(None, c_uint32, c_uint32, c_void_p)
LINK_LOST_CB = ctypes.CFUNCTYPE(None, c_int, c_void_p)
LOG_CB = ctypes.CFUNCTYPE(None, c_char_p, c_void_p)

# Null function pointers: what unregisters a callback.
NO_FRAME_CB = FRAME_CB(0)
NO_BOX_DATA_CB = BOX_DATA_CB(0)
NO_PROGRESS_CB = PROGRESS_CB(0)
NO_LINK_LOST_CB = LINK_LOST_CB(0)
NO_LOG_CB = LOG_CB(0)


def pinned_layouts(pointer_size: int) -> Dict[str, int]:
    """Sizes and offsets that qv.h's layout checks pin, for a target whose
    pointers have pointer_size bytes (qv_frame's size follows from them)."""
    return {
        "qv_camera_config": 16,
        "qv_camera_config.fps": 8,
        "qv_camera_config.id": 12,
        "qv_hw_test": 12,
        "qv_hw_test.sensor_st": 8,
        "qv_version_info": 12,
        "qv_frame.extra": 16,
        "qv_frame.data": 20 if pointer_size == 4 else 24,
        "qv_frame": 24 if pointer_size == 4 else 32,
    }


def measured_layouts(pointer_size: int) -> Dict[str, int]:
    """The same sizes and offsets of this module's records, laid out for a
    target with pointer_size-byte pointers (4: the 32-bit ARM board, whose
    ABI aligns 32-bit integers and pointers to 4 bytes)."""
    if pointer_size == ctypes.sizeof(c_void_p):
        frame = FrameRecord
    else:
        frame = frame_record({4: ctypes.c_uint32, 8: ctypes.c_uint64}[pointer_size])
    return {
        "qv_camera_config": ctypes.sizeof(CameraConfigRecord),
        "qv_camera_config.fps": CameraConfigRecord.fps.offset,
        "qv_camera_config.id": CameraConfigRecord.id.offset,
        "qv_hw_test": ctypes.sizeof(HwTestRecord),
        "qv_hw_test.sensor_st": HwTestRecord.sensor_st.offset,
        "qv_version_info": ctypes.sizeof(VersionRecord),
        "qv_frame.extra": frame.extra.offset,
        "qv_frame.data": frame.data.offset,
        "qv_frame": ctypes.sizeof(frame),
    }


def check_layouts() -> None:
    pointer_size = ctypes.sizeof(c_void_p)
    want = pinned_layouts(pointer_size)
    got = measured_layouts(pointer_size)
    if got != want:
        raise ImportError(f"qv: ctypes records do not match qv.h: {got} != {want}")


def candidate_paths() -> List[str]:
    """Where the library is looked for, in order: QV_LIBRARY, the installed
    prefix that holds this package, then the system's search path."""
    paths: List[str] = []
    explicit = os.environ.get("QV_LIBRARY")
    if explicit:
        paths.append(explicit)
    prefix = _installed_prefix(Path(__file__).resolve().parent)
    if prefix is not None:
        multiarch = sysconfig.get_config_var("MULTIARCH")
        if multiarch:
            paths.append(str(prefix / "lib" / multiarch / SONAME))
        paths.append(str(prefix / "lib" / SONAME))
    paths.append(SONAME)
    return paths


def _installed_prefix(package_dir: Path) -> Optional[Path]:
    # PREFIX/lib/python3/dist-packages/qv or PREFIX/lib/python3.N/site-packages/qv
    for parent in package_dir.parents:
        if parent.name.startswith("python3") and parent.parent.name in ("lib", "lib64"):
            return parent.parent.parent
    return None


def load() -> ctypes.CDLL:
    check_layouts()
    tried = []
    for path in candidate_paths():
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{path} (missing)")
            continue
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            tried.append(f"{path} ({e})")
            continue
        declare(lib)
        return lib
    raise ImportError("qv: cannot load libqv; tried: " + "; ".join(tried))


def declare(lib: ctypes.CDLL) -> None:
    def fn(name: str, restype: Any, *argtypes: Any) -> None:
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = list(argtypes)

    for name in ("qv_init", "qv_uninit", "qv_start_camera", "qv_stop_camera",
                 "qv_start_camera_video", "qv_ping", "qv_last_error"):
        fn(name, c_int)
    fn("qv_version", c_int, ctypes.POINTER(VersionRecord))
    fn("qv_set_camera_config", c_int, ctypes.POINTER(CameraConfigRecord))
    fn("qv_get_camera_config", c_int, ctypes.POINTER(CameraConfigRecord))
    fn("qv_hardware_test", c_int, ctypes.POINTER(HwTestRecord))
    for name in ("qv_set_blob_parms", "qv_set_blob_mean_std", "qv_send_first_box_image"):
        fn(name, c_int, c_int, c_void_p)
    for name in ("qv_update_model", "qv_update_model_2", "qv_update_firmware"):
        fn(name, c_int, c_char_p)
    fn("qv_get_frame", c_int, ctypes.POINTER(FrameRecord))
    fn("qv_release_frame", c_int, ctypes.POINTER(FrameRecord))
    fn("qv_register_video_frame_cb", c_int, FRAME_CB, c_void_p)
    fn("qv_register_box_data_cb", c_int, BOX_DATA_CB, c_void_p)
    fn("qv_register_upload_progress_cb", c_int, PROGRESS_CB, c_void_p)
    fn("qv_register_link_lost_cb", c_int, LINK_LOST_CB, c_void_p)
    fn("qv_set_log_cb", c_int, LOG_CB, c_void_p)
    fn("qv_strerror", c_char_p, c_int)
    fn("qv_set_request_timeout", c_int, c_int)
