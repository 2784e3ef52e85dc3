"""Fixtures for the tests of the qv package. They run under qv-sim (or the
unplugging launcher): real libqv, real libusb, the emulated module."""
from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import qv  # noqa: E402

DEFAULT = dict(width=640, height=480, fps=30, id=1)


def under_emulated_module() -> bool:
    return bool(os.environ.get("UMOCKDEV_DIR"))


def pytest_collection_modifyitems(config: pytest.Config, items: list) -> None:
    if not under_emulated_module():
        skip = pytest.mark.skip(reason="needs the emulated module: run under qv-sim")
        for item in items:
            if getattr(item.module, "NEEDS_MODULE", True):
                item.add_marker(skip)


@pytest.fixture
def cam() -> Iterator[qv.Module]:
    """An open module with the stand-in's default configuration."""
    with qv.open(request_timeout=10) as module:
        module.set_config(**DEFAULT)
        yield module
