"""Frames, their records, and the library's device-free texts and images."""

import ctypes
import struct
from ctypes import byref

from . import frame_text, lib

from .constants import FD_LENGTHS, length_code  # noqa: E402,F401  (part of this module's names)

# An X record as a tuple: id, len, flags, timestampLow, timestampHigh, data.
X_RECORD = struct.Struct("<IBB2xII64s")
X_RECORD_SIZE = X_RECORD.size
assert X_RECORD_SIZE == ctypes.sizeof(lib.FrameRecordX)


class Frame:
    """A CAN frame or a controller event as the library carries it.

    `id` is the bare identifier (11 or 29 bits) for frames and the whole
    event identifier (0x40000000..0x400000FF) for events. `timestamp` is the
    record's timestamp in ticks of the device's clock (None when the record
    format has none, 0 when the device gave none).

    An error frame (`error` true: SocketCAN's layout, `id` the error class
    bits, `data` the details, as docs/error-frames.md defines them) is what a
    frame text with CAN_ERR_FLAG gives; a net takes it as the controller
    events it means.
    """

    __slots__ = ("id", "data", "extended", "remote", "fd", "brs", "esi", "dlc", "timestamp", "error")

    def __init__(
        self,
        id,
        data=b"",
        *,
        extended=None,
        remote=False,
        fd=False,
        brs=False,
        esi=False,
        dlc=None,
        timestamp=None,
        error=False,
    ):
        data = bytes(data)
        if error:
            if fd:
                raise ValueError("an error frame is a classic frame")
            extended = bool(extended)  # the flags a frame text may carry beside CAN_ERR_FLAG
            if not 0 <= id <= lib.EXTENDED_ID_MASK:
                raise ValueError(f"error class 0x{id:X} does not fit 29 bits")
        elif lib.is_event_id(id):
            extended = False
        elif extended is None:
            extended = id > lib.STANDARD_ID_MASK
        limit = lib.EXTENDED_ID_MASK if extended or error else lib.STANDARD_ID_MASK
        if not lib.is_event_id(id) and not 0 <= id <= limit:
            kind = "29-bit" if extended else "11-bit"
            raise ValueError(f"identifier 0x{id:X} does not fit a {kind} frame")
        if fd:
            if remote:
                raise ValueError("an FD frame cannot be a remote request")
            code = length_code(len(data))
            data = data.ljust(FD_LENGTHS[code], b"\0")
            if dlc is None:
                dlc = code
        else:
            if len(data) > 8:
                raise ValueError(f"a classic frame carries at most 8 bytes, not {len(data)}")
            if dlc is None:
                dlc = len(data)
            if not 0 <= dlc <= 15:
                raise ValueError(f"data length code {dlc} is not 0..15")
            if not remote and len(data) != min(dlc, 8):
                raise ValueError(f"data length code {dlc} does not match {len(data)} data bytes")
        self.id = id
        self.data = data
        self.extended = bool(extended)
        self.remote = bool(remote)
        self.fd = bool(fd)
        self.brs = bool(brs)
        self.esi = bool(esi)
        self.dlc = dlc
        self.timestamp = timestamp
        self.error = bool(error)

    @property
    def is_event(self):
        return not self.error and lib.is_event_id(self.id)

    @property
    def can_id(self):
        """The SocketCAN identifier: the identifier with CAN_EFF_FLAG, CAN_RTR_FLAG
        and CAN_ERR_FLAG as they apply (an event: its identifier word)."""
        if self.is_event:
            return self.id
        return (
            self.id
            | (frame_text.CAN_EFF_FLAG if self.extended else 0)
            | (frame_text.CAN_RTR_FLAG if self.remote else 0)
            | (frame_text.CAN_ERR_FLAG if self.error else 0)
        )

    @property
    def word(self):
        """The record's identifier word: the identifier with its flag."""
        return self.id | lib.EXTENDED_ID_FLAG if self.extended else self.id

    @classmethod
    def parse(cls, text):
        """A frame of cansend's text (see qelva.frame_text): 123#AA55,
        1F334455#11.22, 123#R, 123#R5, 123#1122334455667788_F, 123##1AABB.
        Beyond cansend, 8 digits 40000000 to 400000FF are events."""
        parsed = frame_text.parse_canframe(text)
        can_id = parsed.can_id
        eight_digits = text[3] != "#"
        if eight_digits and lib.is_event_id(int(text[:8], 16)):
            if parsed.kind != "classic" or text[9:10] in ("R", "r"):
                raise ValueError(f"'{text}': an event is <event id>#<data>")
            return cls(int(text[:8], 16), parsed.data)
        extended = bool(can_id & frame_text.CAN_EFF_FLAG)
        remote = bool(can_id & frame_text.CAN_RTR_FLAG)
        error = bool(can_id & frame_text.CAN_ERR_FLAG)
        # 3 digits are read up to FFF; the wire carries the low 11 bits.
        ident = can_id & (lib.EXTENDED_ID_MASK if eight_digits else lib.STANDARD_ID_MASK)
        if parsed.kind == "fd":
            if remote or error:
                raise ValueError(f"'{text}': an FD frame has no remote or error flag")
            flags = parsed.flags
            return cls(ident, parsed.data, extended=extended, fd=True, brs=bool(flags & 1), esi=bool(flags & 2))
        dlc = parsed.len8_dlc or parsed.length
        if remote:
            return cls(ident, b"", extended=extended, remote=True, dlc=dlc, error=error)
        return cls(ident, parsed.data, extended=extended, dlc=dlc, error=error)

    def __str__(self):
        width = 8 if self.extended or self.error else 3
        ident = self.can_id & ~frame_text.CAN_EFF_FLAG if self.error else self.id
        if self.fd:
            # The flags digit as current can-utils writes it: FDF (4) always set.
            flags = frame_text.CANFD_FDF | (1 if self.brs else 0) | (2 if self.esi else 0)
            return f"{ident:0{width}X}##{flags:X}{self.data.hex().upper()}"
        if self.remote:
            if self.dlc > 8:
                return f"{ident:0{width}X}#R8_{self.dlc:X}"
            return f"{ident:0{width}X}#R" + (f"{self.dlc:X}" if self.dlc else "")
        code = f"_{self.dlc:X}" if self.dlc > 8 else ""
        return f"{ident:0{width}X}#{self.data.hex().upper()}{code}"

    def __repr__(self):
        return f"Frame({self}, timestamp={self.timestamp})"

    def __eq__(self, other):
        if not isinstance(other, Frame):
            return NotImplemented
        return _key(self) == _key(other)

    __hash__ = None

    # ---- records ---------------------------------------------------------

    def record(self):
        """The frame as a FrameRecord (classic frames and events)."""
        if self.fd:
            raise ValueError("an FD frame needs an X record")
        self._check_storable(8)
        record = lib.FrameRecord()
        record.id = self.word
        record.len = self.dlc | (lib.REMOTE_FLAG if self.remote else 0)
        ctypes.memmove(record.data, self.data, len(self.data))
        return record

    def _check_storable(self, room):
        """The fields fit a record with `room` data bytes: a Frame's attributes
        can be changed after it was made, and a record takes them as they are."""
        if self.error:
            raise ValueError("an error frame has no record: a net takes it as the events it means")
        data = self.data
        if not isinstance(data, bytes) or len(data) > room:
            raise ValueError(f"a record carries at most {room} data bytes as bytes, not {data!r:.40}")
        if isinstance(self.dlc, bool) or not isinstance(self.dlc, int) or not 0 <= self.dlc <= lib.DLC_MASK:
            raise ValueError(f"data length code {self.dlc!r} is not 0..15")
        if self.is_event:
            return
        limit = lib.EXTENDED_ID_MASK if self.extended else lib.STANDARD_ID_MASK
        if isinstance(self.id, bool) or not isinstance(self.id, int) or not 0 <= self.id <= limit:
            raise ValueError(f"identifier {self.id!r} does not fit a {'29' if self.extended else '11'}-bit frame")

    def store_x(self, record):
        """Fills a FrameRecordX with the frame."""
        self._check_storable(64)
        record.id = self.word
        record.len = self.dlc | (lib.REMOTE_FLAG if self.remote else 0)
        record.flags = (
            (lib.FRAMEX_FLAG_EXTENDED_LENGTH if self.fd else 0)
            | (lib.FRAMEX_FLAG_BITRATE_SWITCH if self.brs else 0)
            | (lib.FRAMEX_FLAG_ERROR_PASSIVE if self.esi else 0)
        )
        record.reserved[0] = record.reserved[1] = 0
        record.timestampLow = record.timestampHigh = 0
        ctypes.memset(record.data, 0, 64)
        ctypes.memmove(record.data, self.data, len(self.data))

    @classmethod
    def from_x(cls, word, length, flags, low, high, data):
        """A frame from the fields of an X record (as X_RECORD unpacks them)."""
        frame = cls.__new__(cls)
        _fill_from_fields(frame, word, length, flags, data, flags & lib.FRAMEX_FLAG_EXTENDED_LENGTH)
        frame.timestamp = high << 32 | low
        return frame

    @classmethod
    def from_record(cls, record, timestamp=None):
        """A frame from a FrameRecord or FrameRecordT."""
        frame = cls.__new__(cls)
        _fill_from_fields(frame, record.id, record.len, 0, bytes(record.data), False)
        if isinstance(record, lib.FrameRecordT):
            timestamp = record.timestampHigh << 32 | record.timestampLow
        frame.timestamp = timestamp
        return frame


def _key(frame):
    return (frame.id, frame.data, frame.extended, frame.remote, frame.fd, frame.brs, frame.esi, frame.dlc, frame.error)


def _fill_from_fields(frame, word, length, flags, data, fd):
    code = length & lib.DLC_MASK
    remote = bool(length & lib.REMOTE_FLAG) and not fd
    if lib.is_event_id(word):
        frame.id = word
        frame.extended = False
        remote = False
        count = 8
    elif word & lib.EXTENDED_ID_FLAG:
        frame.id = word & lib.EXTENDED_ID_MASK
        frame.extended = True
        count = FD_LENGTHS[code] if fd else min(code, 8)
    else:
        frame.id = word & lib.STANDARD_ID_MASK
        frame.extended = False
        count = FD_LENGTHS[code] if fd else min(code, 8)
    frame.remote = remote
    frame.data = b"" if remote else bytes(data[:count])
    frame.fd = bool(fd)
    frame.brs = bool(flags & lib.FRAMEX_FLAG_BITRATE_SWITCH)
    frame.esi = bool(flags & lib.FRAMEX_FLAG_ERROR_PASSIVE)
    frame.dlc = code
    frame.error = False


# ---------------------------------------------------------------------------
# Result-code texts
# ---------------------------------------------------------------------------

_TEXT_SIZE = 128


def format_error(code, kind=lib.QELVA_TEXT_DESCRIPTION):
    """canFormatError: the description (kind 0) or the name (kind 1) of a result code."""
    if isinstance(code, int) and -0x80000000 <= code < 0:
        code &= lib.U32_MAX  # a code read as a signed 32-bit number
    lib.check_unsigned(code, lib.U32_MAX, "result code")
    lib.check_unsigned(kind, lib.U32_MAX, "text kind")
    buffer = ctypes.create_string_buffer(_TEXT_SIZE)
    result = lib.load().canFormatError(code, kind, buffer, _TEXT_SIZE)
    if result != lib.QELVA_SUCCESS:
        raise ValueError(f"canFormatError refused code 0x{code:08X} kind {kind} ({result})")
    return buffer.value.decode("ascii", "replace")


def error_name(code):
    return format_error(code, lib.QELVA_TEXT_NAME)


def error_text(code):
    return format_error(code, lib.QELVA_TEXT_DESCRIPTION)


class Error(Exception):
    """A call of the library that failed: its result code, name and description.

    `code` is the 32-bit result, `name` its symbolic name ("QELVA_RX_TIMEOUT"),
    `text` its description, and `call` the library function that gave it.
    """

    def __init__(self, code, call=None):
        self.code = code & 0xFFFFFFFF
        self.call = call
        try:
            self.name = error_name(self.code)
            self.text = error_text(self.code)
        except (OSError, ValueError):
            self.name, self.text = "QELVA_UNKNOWN", "Unknown error"
        where = f"{call}: " if call else ""
        super().__init__(f"{where}{self.name} (0x{self.code:08X}): {self.text}")


def check(result, call):
    """Raises Error for every result but 0."""
    if result != lib.QELVA_SUCCESS:
        raise Error(result, call)
    return result


# ---------------------------------------------------------------------------
# Event texts
# ---------------------------------------------------------------------------


class EventText:
    """Texts of controller events through canFormatEvent, with the bus-load
    history kept between calls.

    `ticks_per_second` is the frequency of the records' timestamps,
    `bitrate` the bus's bit rate in bits per second (a bit-rate event that
    carries it updates it), `controller_type` the type byte the library
    decodes CAN error events for (0 or 6).
    """

    def __init__(self, ticks_per_second=1_000_000, bitrate=0, controller_type=0):
        self.state = lib.EventFormatState()
        self.state.ts_freq = lib.check_unsigned(ticks_per_second, (1 << 64) - 1, "ticks_per_second")
        self.state.baudrate = lib.check_unsigned(bitrate, lib.U32_MAX, "bitrate")
        self.state.controller_type = lib.check_unsigned(controller_type, 0xFF, "controller_type")
        self._buffer = ctypes.create_string_buffer(256)

    def restart(self):
        """Starts a new bus-load sequence."""
        self.state.ts_last = 0

    def describe(self, frame, timestamp=None):
        """(result, text) of canFormatEvent for an event Frame or record."""
        record = frame.record() if isinstance(frame, Frame) else frame
        if not isinstance(record, (lib.FrameRecord, lib.FrameRecordT)):  # both begin with a FrameRecord
            raise TypeError(f"an event Frame, FrameRecord or FrameRecordT, not {type(record).__name__}")
        if timestamp is None:
            timestamp = getattr(frame, "timestamp", None) or 0
        self.state.ts = lib.check_unsigned(timestamp, (1 << 64) - 1, "timestamp")
        result = lib.load().canFormatEvent(
            ctypes.cast(byref(record), ctypes.POINTER(lib.FrameRecord)),
            byref(self.state),
            self._buffer,
            len(self._buffer),
        )
        return result, self._buffer.value.decode("ascii", "replace")

    def __call__(self, frame, timestamp=None):
        return self.describe(frame, timestamp)[1]


def event_text(frame, timestamp=None):
    """The library's text of one event, without bus-load history."""
    return EventText()(frame, timestamp)


# ---------------------------------------------------------------------------
# Frame bit images
# ---------------------------------------------------------------------------

FIELD_POSITION_NAMES = (
    "identifier",
    "identifier_extension",
    "rtr",
    "after_rtr",
    "dlc",
    "data",
    "data1",
    "data2",
    "data3",
    "data4",
    "data5",
    "data6",
    "data7",
    "crc",
    "crc_delimiter",
    "ack_slot",
    "end_of_frame",
    "end",
)


class FrameImage:
    """What canFormatFrame renders: bits in bus order ('1' recessive, '0'
    dominant), the stuff bits, the CRC and the field positions."""

    def __init__(self, image):
        count = image.bitCount
        stream = bytes(image.bitStream)
        mask = bytes(image.stuffMask)
        self.bit_count = count
        self.crc = image.crc
        self.bits = "".join("1" if stream[i // 8] >> (i % 8) & 1 else "0" for i in range(count))
        self.stuff_bits = tuple(i for i in range(count) if mask[i // 8] >> (i % 8) & 1)
        self.field_positions = dict(zip(FIELD_POSITION_NAMES, bytes(image.fieldPos)))
        self.raw = image

    def __str__(self):
        marks = "".join("^" if i in self.stuff_bits else " " for i in range(self.bit_count))
        return f"{self.bits}\n{marks.rstrip()}"


def frame_image(frame, error_type=lib.ERROR_TYPE_BIT, segment=0, remote_data=False):
    """The bit image of a classic frame, with an injected error when
    `error_type` is Form (1), Stuff (2) or Other (3) at `segment`."""
    record = frame.record() if isinstance(frame, Frame) else frame
    image = lib.FrameBitImage()
    lib.check_unsigned(error_type, 3, "error_type")
    lib.check_unsigned(segment, lib.ERROR_SEGMENT_MASK, "segment")
    selector = error_type << lib.ERROR_TYPE_SHIFT | segment
    if remote_data:
        selector |= lib.FRAME_SELECT_REMOTE_DATA
    check(lib.load().canFormatFrame(byref(record), byref(image), selector), "canFormatFrame")
    return FrameImage(image)
