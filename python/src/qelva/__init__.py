"""Python binding of the qelva CAN library.

    import qelva

    with qelva.Net(0) as net:
        net.send(qelva.Frame(0x123, b"\\xAA\\x55"))
        frame = net.recv(timeout=1.0)

`qelva.lib` holds the ctypes declarations of every record and function;
`qelva.can_interface` is the interface python-can knows as "qelva"
(``can.Bus(interface="qelva", channel=0)``).
"""

import importlib

__version__ = "5.0.9"

# Each name and the module that defines it. They are imported when first
# used, so that `import qelva.can_interface` (which python-can does for every
# bus of this interface) loads ctypes and the records only with a bus.
_NAMES = {
    "BitrateX": "net",
    "Error": "frames",
    "EventText": "frames",
    "FD_LENGTHS": "constants",
    "Frame": "frames",
    "FrameImage": "frames",
    "Net": "net",
    "Status": "net",
    "error_name": "frames",
    "error_text": "frames",
    "event_text": "frames",
    "format_error": "frames",
    "frame_image": "frames",
    "register_command": "commands",
}
_MODULES = ("commands", "constants", "error_frames", "frame_text", "frames", "lib", "net", "virtual")

__all__ = sorted(set(_NAMES) | {"error_frames", "frame_text", "lib"})


def __getattr__(name):
    if name in _NAMES:
        value = getattr(importlib.import_module(f".{_NAMES[name]}", __name__), name)
    elif name in _MODULES:
        value = importlib.import_module(f".{name}", __name__)
    else:
        raise AttributeError(f"module 'qelva' has no attribute '{name}'")
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_NAMES) | set(_MODULES))
