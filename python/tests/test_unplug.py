"""Run under the unplugging launcher (QV_UNPLUG_FIFO set): the emulated
module leaves the bus during a stream."""
from __future__ import annotations

import os
import threading

import pytest

import qv

pytestmark = pytest.mark.skipif(not os.environ.get("QV_UNPLUG_FIFO"),
                                reason="needs the unplugging launcher (QV_UNPLUG_FIFO)")


def unplug() -> None:
    with open(os.environ["QV_UNPLUG_FIFO"], "wb", buffering=0) as fifo:
        fifo.write(b"u")


@pytest.mark.parametrize("stream", ["frames", "boxes"])
def test_an_unplug_ends_a_running_iterator_with_link_error(stream: str) -> None:
    # One unplug per launcher: the boxes case runs in a launcher of its own.
    if stream != os.environ.get("QV_UNPLUG_STREAM", "frames"):
        pytest.skip("another launcher run unplugs during this stream")
    cam = qv.open(request_timeout=5)
    cam.set_config(fps=100)
    received = 0
    with pytest.raises(qv.LinkError) as caught:
        for _ in getattr(cam, stream)(timeout=30):
            received += 1
            if received == 5:
                threading.Thread(target=unplug).start()
    assert caught.value.command in ("frame", "box data")
    assert caught.value.result == -4  # LIBUSB_ERROR_NO_DEVICE
    with pytest.raises(qv.Error):
        cam.ping()  # the module has gone
    cam.close()
    assert not cam.is_open
