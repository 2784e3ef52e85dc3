"""qv: the QV camera module from Python, over libqv's C interface (ctypes).

    import qv
    with qv.open() as cam:
        print(cam.version(), cam.config)
        frame = cam.get_frame()          # frame.data: numpy uint8 (height, stride)
        rgb = frame.rgb()                # (height, width, 3)

libqv is found through QV_LIBRARY, then the installed prefix that holds this
package, then the system's search path (libqv.so.1). Its lines go to
logging.getLogger("qv"): DEBUG, and WARNING for failure lines.
"""
from .errors import (BadAnswer, Error, FileError, InUse, InvalidArgument, LinkError,
                     NotConnected, OutOfMemory, Refused, Timeout)
from .frame import Frame
from .module import CameraConfig, Module, SelfTest, Version, library, open
from .streams import Boxes, BoxStream, FrameStream

__all__ = [
    "BadAnswer", "Boxes", "BoxStream", "CameraConfig", "Error", "FileError", "Frame",
    "FrameStream", "InUse", "InvalidArgument", "LinkError", "Module", "NotConnected",
    "OutOfMemory", "Refused", "SelfTest", "Timeout", "Version", "library", "open",
]
__version__ = "1.0.0"
