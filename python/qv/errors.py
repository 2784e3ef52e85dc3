"""Exceptions: a failed command raises a subclass of Error, chosen from the
library's reason for the failure (qv_last_error)."""
from __future__ import annotations

from typing import Dict, Optional, Type

from . import _lib


class Error(Exception):
    """A libqv call failed.

    result: the library's result (negative, or an upload's verdict);
    text: qv_strerror's name for it; command: the method that failed.
    """

    def __init__(self, command: str, result: int, text: str, detail: Optional[str] = None):
        self.command = command
        self.result = result
        self.text = text
        message = f"{command}: {text} (result {result})"
        if detail:
            message = f"{command}: {detail}: {text} (result {result})"
        super().__init__(message)


class Timeout(Error):
    """No answer came in time."""


class NotConnected(Error):
    """No connection: the module is closed, or was never opened."""


class LinkError(Error):
    """A transfer failed, or the link to the module was lost."""


class InvalidArgument(Error):
    """The library refused an argument (or a call from a callback)."""


class OutOfMemory(Error):
    """The host had no memory to give."""


class BadAnswer(Error):
    """The module's answer was not what the request expects."""


class FileError(Error):
    """An upload's file could not be found, opened or read."""


class Refused(Error):
    """The module refused an upload; verdict is its answer (> 0)."""

    def __init__(self, command: str, verdict: int, text: str):
        super().__init__(command, verdict, text)
        self.verdict = verdict


class InUse(RuntimeError):
    """What was asked for is already taken: a second open() in the process,
    or an iterator and a callback for the same stream."""


_BY_REASON: Dict[int, Type[Error]] = {
    _lib.QV_E_TIMEOUT: Timeout,
    _lib.QV_E_NOT_CONNECTED: NotConnected,
    _lib.QV_E_LINK: LinkError,
    _lib.QV_E_ARG: InvalidArgument,
    _lib.QV_E_NO_MEMORY: OutOfMemory,
    _lib.QV_E_ANSWER: BadAnswer,
    _lib.QV_E_FILE: FileError,
}


def error_for(reason: int) -> Type[Error]:
    return _BY_REASON.get(reason, Error)
