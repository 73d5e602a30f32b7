"""The library's numbers without ctypes: result codes, the header's
constants, the control commands' argument sizes, frame lengths and the
identifier spaces. ``qelva.lib`` re-exports all of them beside the records;
the python-can interface reads them here, so that importing it costs little
beyond importing python-can.
"""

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

# The constants above by name, for the comparison with the header.
CONSTANT_NAMES = tuple(
    name
    for name, value in list(globals().items())
    if name.isupper() and isinstance(value, int)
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
# Frame lengths and identifier spaces
# ---------------------------------------------------------------------------

# Data length of each data length code of an X record.
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)


def length_code(length):
    """The data length code of an FD frame of `length` bytes (rounded up)."""
    for code, size in enumerate(FD_LENGTHS):
        if size >= length:
            return code
    raise ValueError(f"an FD frame carries at most 64 bytes, not {length}")


# Whole identifier spaces as (first word, count), for admitting everything.
STANDARD_SPACE = (0, STANDARD_ID_MASK + 1)
EXTENDED_SPACE = (EXTENDED_ID_FLAG, EXTENDED_ID_MASK + 1)
EVENT_SPACE = (EVENT_ID_FIRST, EVENT_ID_LAST - EVENT_ID_FIRST + 1)
