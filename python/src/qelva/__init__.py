"""Python binding of the qelva CAN library.

    import qelva

    with qelva.Net(0) as net:
        net.send(qelva.Frame(0x123, b"\\xAA\\x55"))
        frame = net.recv(timeout=1.0)

`qelva.lib` holds the ctypes declarations of every record and function;
`qelva.can_interface` is the interface python-can knows as "qelva"
(``can.Bus(interface="qelva", channel=0)``).
"""

from . import error_frames, frame_text, lib
from .commands import register_command
from .frames import (
    FD_LENGTHS,
    Error,
    EventText,
    Frame,
    FrameImage,
    error_name,
    error_text,
    event_text,
    format_error,
    frame_image,
)
from .net import BitrateX, Net, Status

__version__ = "5.0.9"

__all__ = [
    "BitrateX",
    "Error",
    "EventText",
    "FD_LENGTHS",
    "Frame",
    "FrameImage",
    "Net",
    "Status",
    "error_frames",
    "error_name",
    "error_text",
    "event_text",
    "format_error",
    "frame_image",
    "frame_text",
    "lib",
    "register_command",
]
