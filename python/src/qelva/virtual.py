"""Records and numbers of the virtual bus plug-in's commands.

The machine-wide virtual bus serves nets through the plug-in interface and
understands a few commands of its own through ``canIoctl``: open-mode bits,
injection of controller states and error frames, periodic bus-load events
and its statistics. These mirror the plug-in's public header.
"""

from ctypes import Structure, c_uint32, c_uint64

# canOpen mode bits
QELVA_VIRTUAL_MODE_OWN_RECEPTION = 0x1  # the handle also receives what it sends
QELVA_VIRTUAL_MODE_LISTEN_ONLY = 0x2  # the handle never sends

# canIoctl commands
QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD = 0x8101  # uint32_t period in ms, 0 off
QELVA_VIRTUAL_CMD_INJECT = 0x8102  # QelvaVirtualInject
QELVA_VIRTUAL_CMD_STATS = 0x8103  # QelvaVirtualStats, out

# QelvaVirtualInject kinds
QELVA_VIRTUAL_INJECT_STATE = 1  # value: a CONTROLLER_STATE_* code
QELVA_VIRTUAL_INJECT_ERROR_FRAME = 2  # value: capture byte | rx count << 8 | tx count << 16

# (input bytes, output bytes) of each command's argument.
COMMAND_TABLE = {
    QELVA_VIRTUAL_CMD_BUSLOAD_PERIOD: (4, 0),
    QELVA_VIRTUAL_CMD_INJECT: (16, 0),
    QELVA_VIRTUAL_CMD_STATS: (0, 64),
}

CONSTANT_NAMES = tuple(name for name in list(globals()) if name.startswith("QELVA_VIRTUAL_"))


class QelvaVirtualInject(Structure):
    _fields_ = [
        ("kind", c_uint32),
        ("value", c_uint32),
        ("reserved", c_uint32 * 2),
    ]


class QelvaVirtualStats(Structure):
    _fields_ = [
        ("rxQueued", c_uint32),
        ("rxCapacity", c_uint32),
        ("rxDropped", c_uint32),
        ("txQueued", c_uint32),
        ("txCapacity", c_uint32),
        ("bitrate", c_uint32),
        ("controllerState", c_uint32),
        ("handles", c_uint32),
        ("framesOnBus", c_uint64),
        ("bitsOnBus", c_uint64),
        ("clockUs", c_uint64),
        ("txDiscarded", c_uint64),
    ]


RECORDS = (QelvaVirtualInject, QelvaVirtualStats)


def error_frame_value(capture, rx_errors=0, tx_errors=0):
    """The value of an error-frame injection: the capture byte and both counters."""
    for value, what in ((capture, "capture byte"), (rx_errors, "receive error count"), (tx_errors, "transmit error count")):
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFF:
            raise ValueError(f"{what} {value!r} is not 0..255")
    return capture | rx_errors << 8 | tx_errors << 16
