"""The argument of canIoctl, sized from the command tables.

A command writes as many bytes as its table entry says, whatever buffer it is
given; the binding therefore hands the library only buffers that hold what the
command reads and writes, and refuses every argument it cannot size. The
device backend's commands are in ``lib.COMMAND_TABLE``, the virtual bus's in
``virtual.COMMAND_TABLE``; a plug-in's own commands can be added with
``register_command``.
"""

import ctypes

from . import lib, virtual

# number: (input bytes, output bytes)
_SIZES = dict(lib.COMMAND_TABLE)
_SIZES.update(virtual.COMMAND_TABLE)

# The record a reply is returned as when the caller gives no buffer.
_REPLY_RECORDS = {
    lib.QELVA_CMD_GET_INFO: lib.QelvaInfoRecord,
    lib.QELVA_CMD_DRIVER_STATUS: lib.DriverStatusReply,
    lib.QELVA_CMD_GET_BAUDRATE_X: lib.QelvaBaudrateX,
    virtual.QELVA_VIRTUAL_CMD_STATS: virtual.QelvaVirtualStats,
}

_CTYPES_DATA = (ctypes.Structure, ctypes.Union, ctypes.Array, ctypes._SimpleCData, ctypes._Pointer)


def register_command(number, input_size, output_size, record=None):
    """Declares a plug-in's own command: the bytes it reads from and writes
    to its argument (and, optionally, the ctypes record of its reply)."""
    _check_range(number, 0xFFFFFFFF, "command number")
    for size in (input_size, output_size):
        _check_range(size, 1 << 20, "command buffer size")
    if record is not None and ctypes.sizeof(record) < max(input_size, output_size):
        raise ValueError(f"{record.__name__} is smaller than the command's {max(input_size, output_size)} bytes")
    _SIZES[number] = (input_size, output_size)
    if record is not None:
        _REPLY_RECORDS[number] = record


def command_sizes(number):
    """(input bytes, output bytes) of a command, or None when no table has it."""
    return _SIZES.get(number)


class Call:
    """One canIoctl call: the pointer to pass, and how to give the result back."""

    __slots__ = ("pointer", "buffer", "reply")

    def __init__(self, pointer, buffer=None, reply=None):
        self.pointer = pointer
        self.buffer = buffer
        self.reply = reply

    def result(self):
        return self.reply(self.buffer) if self.reply else None


def prepare(number, argument):
    """The Call of `number` with `argument`; raises ValueError when the
    argument does not hold what the command reads and writes.

    argument: None (the command's reply in a new buffer, or no buffer for a
    command without output), an int (the command's value, at most 8 bytes),
    a ctypes object, or a bytes-like object (writable where the command writes).
    """
    _check_range(number, 0xFFFFFFFF, "command number")
    sizes = _SIZES.get(number)
    if sizes is None:
        if argument is None:
            return Call(None)  # the net answers; nothing of ours to write into
        raise ValueError(
            f"command 0x{number:X} is in no command table, so the size of its reply is unknown: "
            "pass None, or declare it with qelva.register_command"
        )
    input_size, output_size = sizes
    size = max(input_size, output_size)
    if argument is None:
        if output_size == 0 or number in lib.COMMANDS_NULL_ALLOWED:
            return Call(None)
        record = _REPLY_RECORDS.get(number)
        if record is not None:
            buffer = record()
            return Call(ctypes.byref(buffer), buffer, lambda b: b)
        buffer = (ctypes.c_uint8 * size)()
        return Call(buffer, buffer, _reply_value(output_size))
    if isinstance(argument, bool) or not isinstance(argument, int):
        return _caller_buffer(number, argument, size, output_size)
    if size == 0:
        return Call(None)  # a command without buffers ignores its argument
    if size > 8:
        raise ValueError(f"command 0x{number:X} takes a {size}-byte buffer, not a number")
    _check_range(argument, (1 << (8 * size)) - 1, f"the value of command 0x{number:X}")
    buffer = (ctypes.c_uint8 * size).from_buffer_copy(argument.to_bytes(size, "little"))
    if output_size:
        return Call(buffer, buffer, _reply_value(output_size))
    return Call(buffer, buffer, lambda _: argument)


def _caller_buffer(number, argument, size, output_size):
    if isinstance(argument, _CTYPES_DATA):
        have = ctypes.sizeof(argument)
        if have < size:
            raise ValueError(f"command 0x{number:X} needs {size} bytes; {type(argument).__name__} has {have}")
        return Call(ctypes.byref(argument), argument, lambda b: b)
    try:
        view = memoryview(argument)
    except TypeError:
        raise TypeError(f"the argument of command 0x{number:X} must be None, an int, a ctypes object "
                        f"or a buffer, not {type(argument).__name__}") from None
    with view:
        have = view.nbytes
        writable = not view.readonly
    if have < size:
        raise ValueError(f"command 0x{number:X} needs {size} bytes; the buffer has {have}")
    if size == 0:
        return Call(None)
    if writable:
        buffer = (ctypes.c_uint8 * have).from_buffer(argument)
    elif output_size:
        raise ValueError(f"command 0x{number:X} writes its reply: give a writable buffer (bytearray)")
    else:
        buffer = (ctypes.c_uint8 * have).from_buffer_copy(argument)
    return Call(buffer, buffer, lambda _: argument)


def _reply_value(output_size):
    if output_size <= 8:
        return lambda buffer: int.from_bytes(bytes(buffer)[:output_size], "little")
    return lambda buffer: bytes(buffer)[:output_size]


_check_range = lib.check_unsigned
