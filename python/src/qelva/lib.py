"""ctypes declarations of the library's records, constants and 32 functions.

Everything here mirrors ``qelva.h`` one to one: the records with their
fields in header order, the constants under their header names, and the
functions with their argument and result types. ``load()`` finds and loads
the library once; the tests compare every size, offset and constant with
what a C program built against the header prints.

The library is looked for, in this order:

1. the path in the environment variable ``QELVA_LIBRARY``;
2. ``libqelva.so.5`` or ``libqelva.so`` (``qelva.dll``) beside this package;
3. the soname ``libqelva.so.5``, then ``libqelva.so``, through the system's
   loader.
"""

import ctypes
import os
import sys
import threading
from ctypes import (
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_int32,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

# ---------------------------------------------------------------------------
# Result codes: (name, code, description) in catalogue order. The last row is
# the one every code outside the catalogue is described by.
# ---------------------------------------------------------------------------

RESULT_CATALOGUE = (
    ("QELVA_SUCCESS", 0x00000000, "No error"),
    ("QELVA_RX_TIMEOUT", 0xE0000001, "Receive operation timed out"),
    ("QELVA_TX_TIMEOUT", 0xE0000002, "Transmit operation timed out"),
    ("QELVA_TX_ERROR", 0xE0000004, "Transmit operation returned with error"),
    ("QELVA_CONTR_OFF_BUS", 0xE0000005, "CAN controller bus-off"),
    ("QELVA_CONTR_BUSY", 0xE0000006, "Operation aborted because CAN device is busy"),
    ("QELVA_CONTR_WARN", 0xE0000007, "CAN controller in state error passive"),
    ("QELVA_NO_ID_ENABLED", 0xE0000009, "Receive operation with no CAN identifier enabled"),
    ("QELVA_ID_ALREADY_ENABLED", 0xE000000A, "The CAN identifier is already enabled"),
    ("QELVA_ID_NOT_ENABLED", 0xE000000B, "The CAN identifier is not enabled"),
    ("QELVA_INVALID_FIRMWARE", 0xE000000D, "Operation not possible because firmware is outdated"),
    ("QELVA_MESSAGE_LOST", 0xE000000E, "CAN messages lost because of FIFO overrun"),
    ("QELVA_INVALID_PARAMETER", 0x00000057, "Parameter is invalid"),
    ("QELVA_INVALID_HANDLE", 0x00000006, "Handle is invalid"),
    ("QELVA_NET_NOT_FOUND", 0x00000002, "CAN device not present"),
    ("QELVA_IO_INCOMPLETE", 0x000003E4, "Overlapped I/O event is not in a signaled state"),
    ("QELVA_IO_PENDING", 0x000003E5, "Overlapped I/O operation is in progress"),
    ("QELVA_INVALID_HARDWARE", 0xE000000F, "Operation not possible because of hardware problems"),
    ("QELVA_PENDING_WRITE", 0xE0000010, "Another transmit operation is still pending"),
    ("QELVA_PENDING_READ", 0xE0000011, "Another receive operation is still pending"),
    ("QELVA_INVALID_DRIVER", 0xE0000012, "Operation not possible because driver is outdated"),
    (
        "QELVA_CONTR_ERR_PASSIVE",
        0xE0000016,
        "TX aborted on error, while controller is in passive mode",
    ),
    ("QELVA_OPERATION_ABORTED", 0x000003E3, "I/O operation aborted"),
    (
        "QELVA_WRONG_DEVICE_STATE",
        0x00000015,
        "I/O operation not possible with current device state",
    ),
    (
        "QELVA_INSUFFICIENT_RESOURCES",
        0x000005AA,
        "Insufficient resources to complete the I/O operation",
    ),
    ("QELVA_HANDLE_FORCED_CLOSE", 0x00000026, "I/O operation aborted because handle is closed"),
    ("QELVA_NOT_IMPLEMENTED", 0x00000001, "I/O operation not implemented by driver"),
    ("QELVA_NOT_SUPPORTED", 0x00000032, "I/O operation not supported by driver"),
    (
        "QELVA_SOCK_CONN_TIMEOUT",
        0xE0000080,
        "I/O operation not completed because of socket I/O timeout",
    ),
    (
        "QELVA_SOCK_CMD_TIMEOUT",
        0xE0000081,
        "I/O operation not completed because of remote gateway timeout",
    ),
    ("QELVA_SOCK_HOST_NOT_FOUND", 0xE0000082, "Remote gateway not present"),
    ("QELVA_ERROR_NO_BAUDRATE", 0xE0000017, "No baudrate set"),
    ("QELVA_ERROR_LOM", 0xE0000018, "Attempt to send, while in LOM"),
    ("QELVA_NO_CAN_CAPABILITY", 0xE0000019, "Attempt to open LIN node for CAN"),
    ("QELVA_NO_LIN_CAPABILITY", 0xE000001A, "Attempt to open CAN node for LIN"),
    ("QELVA_UNKNOWN", 0xFFFFFFFF, "Unknown error"),
)

# Every result code as a module constant: QELVA_RX_TIMEOUT = 0xE0000001, ...
globals().update({name: code for name, code, _ in RESULT_CATALOGUE})

QELVA_TEXT_DESCRIPTION = 0
QELVA_TEXT_NAME = 1

# ---------------------------------------------------------------------------
# Constants
# ---------------------------------------------------------------------------

HANDLE_MAGIC = 0x04E54348
PLUGIN_MAGIC = 0x504C5547
LIBRARY_VERSION = 0x5009
MIN_DRIVER_VERSION = 0x2000
MAX_PLUGINS = 5

EXTENDED_ID_FLAG = 0x20000000
STANDARD_ID_MASK = 0x000007FF
EXTENDED_ID_MASK = 0x1FFFFFFF

DLC_MASK = 0x0F
REMOTE_FLAG = 0x10

EVENT_ID_FIRST = 0x40000000
EVENT_ID_LAST = 0x400000FF
EVENT_CONTROLLER_STATE = 0x40000000
EVENT_BITRATE = 0x40000001
EVENT_CAN_ERROR = 0x40000002
EVENT_BUSLOAD = 0x40000003
EVENT_USER_FIRST = 0x40000080

CONTROLLER_STATE_OK = 0x00
CONTROLLER_STATE_WARN = 0x40
CONTROLLER_STATE_ERROR_PASSIVE = 0x80
CONTROLLER_STATE_BUS_OFF = 0xC0

NO_BAUDRATE = 0x7FFFFFFF
AUTOBAUD = 0x00FFFFFE
LOM_FLAG = 0x40000000

ERROR_TYPE_SHIFT = 6
ERROR_TYPE_BIT = 0
ERROR_TYPE_FORM = 1
ERROR_TYPE_STUFF = 2
ERROR_TYPE_OTHER = 3
ERROR_DIRECTION_RX = 0x20
ERROR_SEGMENT_MASK = 0x1F
FRAME_SELECT_REMOTE_DATA = 0x100

SEGMENT_ID28_ID21 = 0x02
SEGMENT_START_OF_FRAME = 0x03
SEGMENT_SRTR = 0x04
SEGMENT_IDE = 0x05
SEGMENT_ID20_ID18 = 0x06
SEGMENT_ID17_ID13 = 0x07
SEGMENT_CRC_SEQUENCE = 0x08
SEGMENT_RESERVED_0 = 0x09
SEGMENT_DATA_FIELD = 0x0A
SEGMENT_DLC = 0x0B
SEGMENT_RTR = 0x0C
SEGMENT_RESERVED_1 = 0x0D
SEGMENT_ID4_ID0 = 0x0E
SEGMENT_ID12_ID5 = 0x0F
SEGMENT_ACTIVE_ERROR_FLAG = 0x11
SEGMENT_INTERMISSION = 0x12
SEGMENT_TOLERATE_DOMINANT = 0x13
SEGMENT_STUFF_COUNT = 0x14
SEGMENT_ERROR_DELIMITER = 0x15
SEGMENT_CRC_DELIMITER = 0x18
SEGMENT_ACK_SLOT = 0x19
SEGMENT_END_OF_FRAME = 0x1A
SEGMENT_ACK_DELIMITER = 0x1B
SEGMENT_OVERLOAD_FLAG = 0x1C
SEGMENT_RESERVED_0_FD = 0x1D
SEGMENT_BRS = 0x1E
SEGMENT_ESI = 0x1F

QELVA_CMD_SET_FILTER_MASK_A = 11
QELVA_CMD_SET_FILTER_MASK_B = 12
QELVA_CMD_BUS_REQUEST = 24
QELVA_CMD_GET_DEVICE_HANDLE = 27
QELVA_CMD_GET_INFO = 29
QELVA_CMD_SEND_EXTENDED = 0x8001
QELVA_CMD_SET_BAUDRATE = 0x8003
QELVA_CMD_GET_BAUDRATE = 0x8004
QELVA_CMD_ID_ADD_DELETE = 0x8005
QELVA_CMD_DRIVER_STATUS = 0x8006
QELVA_CMD_SET_QUEUE_SIZES = 0x8007
QELVA_CMD_SEND_ONE = 0x8008
QELVA_CMD_ID_REGION = 0x800F
QELVA_CMD_SET_BAUDRATE_X = 0x8023
QELVA_CMD_GET_BAUDRATE_X = 0x8024
QELVA_ID_DELETE_FLAG = 0x80000000

FRAMEX_FLAG_EXTENDED_LENGTH = 0x01
FRAMEX_FLAG_BITRATE_SWITCH = 0x02
FRAMEX_FLAG_ERROR_PASSIVE = 0x04

QELVA_BUILD_TEXT_SIZE = 64
FRAME_FIELD_POSITIONS = 18

# The handle value of a failed open: all bits set.
INVALID_HANDLE_VALUE = ctypes.c_void_p(-1).value

# The constants above by name, for the comparison with the header.
CONSTANT_NAMES = tuple(
    name
    for name, value in list(globals().items())
    if name.isupper() and isinstance(value, int) and name != "INVALID_HANDLE_VALUE"
)


# ---------------------------------------------------------------------------
# Control commands: what canIoctl's argument is for every command the device
# backend knows, as (input bytes, output bytes). The buffer a command reads
# and writes in place holds the larger of the two. Commands 11, 12 and 0x8007
# read one 32-bit value; 27 writes one; 24 with a null argument is a request
# without buffers (and with one, an 80-byte reply).
# ---------------------------------------------------------------------------

_NONE = (0, 0)


def _in(size):
    return (size, 0)


def _out(size):
    return (0, size)


COMMAND_TABLE = {
    1: _NONE, 2: _out(4), 3: _out(4), 4: _out(4), 5: _in(4), 6: _out(4), 7: _out(8), 8: _out(8),
    9: _NONE, 10: _NONE, 11: _in(4), 12: _in(4), 13: _in(16), 14: _in(16), 15: _in(16), 16: _in(16),
    17: _in(16), 18: _in(80), 19: _NONE, 20: _NONE, 21: _in(32), 22: _in(4), 23: _out(4), 24: _out(80),
    25: _out(4), 26: _out(40), 27: _out(4), 28: _in(12), 29: (256, 256), 30: _in(80), 31: _in(80),
    32: _out(4), 33: _in(4), 34: (4, 128), 35: _in(232), 36: _in(4), 37: _in(4), 38: _in(4),
    48: _in(4), 49: _out(4), 50: _in(4), 51: _out(4), 52: _out(4), 64: _out(4), 65: _in(4),
    0x8001: _in(16), 0x8002: _in(4), 0x8003: _in(4), 0x8004: _out(4), 0x8005: _in(8), 0x8006: (40, 40),
    0x8007: _in(4), 0x8008: _in(16), 0x800D: _out(4), 0x800E: (508, 508), 0x800F: _in(8), 0x801B: _NONE,
    0x8023: _in(24), 0x8024: _out(24), 0x8034: _out(4), 0x8035: _out(24), 0x8036: _out(40),
}

# Commands whose null argument is a request of its own rather than an error.
COMMANDS_NULL_ALLOWED = frozenset({24})


U32_MAX = 0xFFFFFFFF


def check_unsigned(value, highest, what):
    """`value` when it is an int in 0..highest; ValueError (TypeError for a
    non-int) otherwise: ctypes would cut it to its field's width silently."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value <= highest:
        raise ValueError(f"{what} {value} is not 0..{highest}")
    return value


def is_event_id(word):
    """True for 0x40000000..0x400000FF, compared as signed 32-bit numbers."""
    signed = word - (1 << 32) if word & 0x80000000 else word
    return EVENT_ID_FIRST <= signed <= EVENT_ID_LAST


# ---------------------------------------------------------------------------
# Records, fields in header order
# ---------------------------------------------------------------------------


class FrameRecord(Structure):
    _fields_ = [
        ("id", c_uint32),
        ("len", c_uint8),
        ("flags", c_uint8 * 3),
        ("data", c_uint8 * 8),
    ]


class FrameRecordT(Structure):
    _fields_ = [
        ("id", c_uint32),
        ("len", c_uint8),
        ("flags", c_uint8 * 3),
        ("data", c_uint8 * 8),
        ("timestampLow", c_uint32),
        ("timestampHigh", c_uint32),
    ]


class FrameRecordX(Structure):
    _fields_ = [
        ("id", c_uint32),
        ("len", c_uint8),
        ("flags", c_uint8),
        ("reserved", c_uint8 * 2),
        ("timestampLow", c_uint32),
        ("timestampHigh", c_uint32),
        ("data", c_uint8 * 64),
    ]


class StatusRecord(Structure):
    _fields_ = [
        ("replyWordA", c_uint16),
        ("replyWordB", c_uint16),
        ("driverVersion", c_uint16),
        ("libraryVersion", c_uint16),
        ("replyComposite", c_uint32),
        ("replyBytes", c_uint8 * 14),
        ("replyWordC", c_uint16),
    ]


class DriverStatusReply(Structure):
    _fields_ = [
        ("request0", c_uint32),
        ("request4", c_uint32),
        ("driverVersion", c_uint16),
        ("replyWordB", c_uint16),
        ("replyWordA", c_uint16),
        ("compositeLow", c_uint16),
        ("replyBytes", c_uint8 * 14),
        ("replyWordC", c_uint16),
        ("compositeHigh", c_uint8),
        ("tail", c_uint8 * 7),
    ]


class QelvaBaudrateX(Structure):
    _fields_ = [
        ("mode", c_uint32),
        ("arbitrationRate", c_uint32),
        ("dataRate", c_uint32),
        ("reserved", c_uint32 * 3),
    ]


class QelvaInfoRecord(Structure):
    _fields_ = [
        ("head", c_uint8 * 6),
        ("libraryVersion", c_uint16),
        ("middle", c_uint8 * 140),
        ("buildText", c_char * QELVA_BUILD_TEXT_SIZE),
        ("tail", c_uint8 * 44),
    ]


class EventFormatState(Structure):
    _fields_ = [
        ("ts", c_uint64),
        ("ts_freq", c_uint64),
        ("baudrate", c_uint32),
        ("gap", c_uint32),
        ("ts_last", c_uint64),
        ("bits_last", c_uint64),
        ("controller_type", c_uint8),
        ("reserved", c_uint8 * 7),
    ]


class FrameBitImage(Structure):
    _fields_ = [
        ("bitStream", c_uint8 * 20),
        ("stuffMask", c_uint8 * 20),
        ("crc", c_uint16),
        ("bitCount", c_uint8),
        ("fieldPos", c_uint8 * FRAME_FIELD_POSITIONS),
        ("reserved", c_uint8 * 3),
    ]


class HandleBlock(Structure):
    pass


# Pointer types of the backend operations (cdecl, the block first).
_block = POINTER(HandleBlock)
_count = POINTER(c_int32)
BackendCloseFn = ctypes.CFUNCTYPE(c_uint32, _block)
BackendOverlappedResultFn = ctypes.CFUNCTYPE(c_uint32, _block, c_void_p, _count, c_uint32)
BackendTakeFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(FrameRecord), _count)
BackendReadFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(FrameRecord), _count, c_void_p)
BackendStatusFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(StatusRecord))
BackendIoctlFn = ctypes.CFUNCTYPE(c_uint32, _block, c_uint32, c_void_p)
BackendTakeTFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(FrameRecordT), _count)
BackendReadTFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(FrameRecordT), _count, c_void_p)
BackendTakeXFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(FrameRecordX), _count)
BackendReadXFn = ctypes.CFUNCTYPE(c_uint32, _block, POINTER(FrameRecordX), _count, c_void_p)


class BackendOps(Structure):
    _fields_ = [
        ("close", BackendCloseFn),
        ("getOverlappedResult", BackendOverlappedResultFn),
        ("take", BackendTakeFn),
        ("read", BackendReadFn),
        ("send", BackendTakeFn),
        ("write", BackendReadFn),
        ("status", BackendStatusFn),
        ("ioctl", BackendIoctlFn),
        ("takeT", BackendTakeTFn),
        ("readT", BackendReadTFn),
        ("sendT", BackendTakeTFn),
        ("writeT", BackendReadTFn),
        ("getOverlappedResultT", BackendOverlappedResultFn),
        ("takeX", BackendTakeXFn),
        ("readX", BackendReadXFn),
        ("sendX", BackendTakeXFn),
        ("writeX", BackendReadXFn),
        ("getOverlappedResultX", BackendOverlappedResultFn),
    ]


HandleBlock._fields_ = [
    ("signature", c_uint32),
    ("ops", POINTER(BackendOps)),
    ("deviceHandle", c_void_p),
    ("hostTag", c_uint32),
    ("reserved", c_uint32),
    ("pluginExtension", c_void_p),
    ("refCount", c_int32),
]

PluginEntry = ctypes.CFUNCTYPE(
    c_uint32, c_uint32, c_uint32, c_uint32, c_uint32, c_uint32, c_uint32, POINTER(HandleBlock)
)

# Every record of the header, for the layout comparison.
RECORDS = (
    FrameRecord,
    FrameRecordT,
    FrameRecordX,
    StatusRecord,
    DriverStatusReply,
    QelvaBaudrateX,
    QelvaInfoRecord,
    EventFormatState,
    FrameBitImage,
    HandleBlock,
    BackendOps,
)

# ---------------------------------------------------------------------------
# Functions: name, result type, argument types
# ---------------------------------------------------------------------------

_u32 = c_uint32
_h = c_void_p
_ovl = c_void_p  # the platform's overlapped record, passed through

FUNCTIONS = (
    ("canOpen", _u32, (_u32, _u32, _u32, _u32, _u32, _u32, POINTER(c_void_p))),
    ("canClose", _u32, (_h,)),
    ("canSetBaudrate", _u32, (_h, _u32)),
    ("canGetBaudrate", _u32, (_h, POINTER(c_uint32))),
    ("canSetBaudrateX", _u32, (_h, POINTER(QelvaBaudrateX))),
    ("canGetBaudrateX", _u32, (_h, POINTER(QelvaBaudrateX))),
    ("canIdAdd", _u32, (_h, _u32)),
    ("canIdDelete", _u32, (_h, _u32)),
    ("canIdRegionAdd", _u32, (_h, _u32, POINTER(c_uint32))),
    ("canIdRegionDelete", _u32, (_h, _u32, POINTER(c_uint32))),
    ("canGetOverlappedResult", _u32, (_h, _ovl, _count, _u32)),
    ("canGetOverlappedResultT", _u32, (_h, _ovl, _count, _u32)),
    ("canGetOverlappedResultX", _u32, (_h, _ovl, _count, _u32)),
    ("canTake", _u32, (_h, POINTER(FrameRecord), _count)),
    ("canRead", _u32, (_h, POINTER(FrameRecord), _count, _ovl)),
    ("canSend", _u32, (_h, POINTER(FrameRecord), _count)),
    ("canWrite", _u32, (_h, POINTER(FrameRecord), _count, _ovl)),
    ("canSendEvent", _u32, (_h, POINTER(FrameRecord))),
    ("canReadEvent", _u32, (_h, POINTER(FrameRecord), _ovl)),
    ("canStatus", _u32, (_h, POINTER(StatusRecord))),
    ("canIoctl", _u32, (_h, _u32, c_void_p)),
    ("canTakeT", _u32, (_h, POINTER(FrameRecordT), _count)),
    ("canReadT", _u32, (_h, POINTER(FrameRecordT), _count, _ovl)),
    ("canSendT", _u32, (_h, POINTER(FrameRecordT), _count)),
    ("canWriteT", _u32, (_h, POINTER(FrameRecordT), _count, _ovl)),
    ("canTakeX", _u32, (_h, POINTER(FrameRecordX), _count)),
    ("canReadX", _u32, (_h, POINTER(FrameRecordX), _count, _ovl)),
    ("canSendX", _u32, (_h, POINTER(FrameRecordX), _count)),
    ("canWriteX", _u32, (_h, POINTER(FrameRecordX), _count, _ovl)),
    ("canFormatError", _u32, (_u32, _u32, c_char_p, _u32)),
    ("canFormatEvent", _u32, (POINTER(FrameRecord), POINTER(EventFormatState), c_char_p, _u32)),
    ("canFormatFrame", _u32, (POINTER(FrameRecord), POINTER(FrameBitImage), _u32)),
)


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------

if sys.platform == "win32":
    LIBRARY_FILE = "qelva.dll"
    LIBRARY_NAMES = (LIBRARY_FILE,)
elif sys.platform == "darwin":
    LIBRARY_FILE = "libqelva.dylib"
    LIBRARY_NAMES = ("libqelva.5.dylib", LIBRARY_FILE)
else:
    LIBRARY_FILE = "libqelva.so"
    # The soname first: the runtime package installs only libqelva.so.5; the
    # unversioned link comes with the development files.
    LIBRARY_NAMES = ("libqelva.so.5", LIBRARY_FILE)

_loaded = None
_load_lock = threading.Lock()


def library_candidates():
    """The paths or names tried by load(), in order."""
    candidates = []
    configured = os.environ.get("QELVA_LIBRARY")
    if configured:
        candidates.append(configured)
    here = os.path.dirname(os.path.abspath(__file__))
    for name in LIBRARY_NAMES:
        beside = os.path.join(here, name)
        if os.path.exists(beside):
            candidates.append(beside)
    candidates.extend(LIBRARY_NAMES)
    return candidates


def _declare(library):
    for name, restype, argtypes in FUNCTIONS:
        function = getattr(library, name)
        function.restype = restype
        function.argtypes = argtypes
    return library


def load():
    """The loaded library (a ctypes.CDLL) with every function declared.

    Raises OSError naming every place looked at when none could be loaded.
    When QELVA_LIBRARY is set, only that path is tried: a wrong setting is
    an error, never silently replaced by another copy of the library.
    """
    global _loaded
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is not None:
            return _loaded
        configured = os.environ.get("QELVA_LIBRARY")
        candidates = [configured] if configured else library_candidates()
        failures = []
        for candidate in candidates:
            try:
                library = ctypes.CDLL(candidate)
            except OSError as error:
                failures.append(f"{candidate}: {error}")
                continue
            _loaded = _declare(library)
            return _loaded
        raise OSError("cannot load the qelva library; tried " + "; ".join(failures))
