"""The library's lines, through its log hook, to logging.getLogger("qv")."""
from __future__ import annotations

import ctypes
import logging
import re

from . import _lib

logger = logging.getLogger("qv")
# A library's logger: the application decides where its records go.
logger.addHandler(logging.NullHandler())

# The library's failure lines: "error (N):...", "... failed", "send req N
# timeout", "can not find file", "... dropped", "not registerd", ...
_FAILURE = re.compile(
    r"error|fail|timeout|can ?not|dropped|not registerd|unsuported|no memory|changed size",
    re.IGNORECASE,
)


def level_of(text: str) -> int:
    return logging.WARNING if _FAILURE.search(text) else logging.DEBUG


def tidy(raw: bytes) -> str:
    # Messages come with newlines in odd places ("qv_api(N): \n error ...").
    return " ".join(raw.decode("utf-8", "replace").split())


def _hook(text: bytes, _param: object) -> None:
    try:
        line = tidy(text or b"")
        if line:
            logger.log(level_of(line), "%s", line)
    except BaseException:  # nothing may cross into the library
        pass


LOG_HOOK = _lib.LOG_CB(_hook)


def install(lib: ctypes.CDLL) -> None:
    lib.qv_set_log_cb(LOG_HOOK, None)


def uninstall(lib: ctypes.CDLL) -> None:
    lib.qv_set_log_cb(_lib.NO_LOG_CB, None)
