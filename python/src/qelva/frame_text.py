"""The frame text of cansend and of candump's log lines, read exactly as
can-utils reads it.

    <id>#<data>          classic frame: 3 hex digits (11-bit, up to FFF, the
                         wire carries the low 11 bits) or 8 (29-bit; with bit
                         29 set an error frame, bits 30 and 31 kept as the
                         remote and extended flags)
    <id>#R[len][_dlc]    remote request, length 0..8, and after 8 a raw
                         length code 9..F
    <id>#<data>_<dlc>    8 data bytes with a raw length code 9..F
    <id>##<flags><data>  FD frame, flags one hex digit (1 BRS, 2 ESI, 4 FDF)

<data> is up to 8 (FD: 64) bytes as pairs of hex digits, each pair
optionally after one '.'. What follows the last byte a frame can hold is not
read, nor what follows a remote request's length; '_' takes a code only
after exactly 8 bytes, and only 9..F. Examples: 5A1#11.2233.44556677.88,
123#DEADBEEF, 5AA#, 123##1, 213##311223344, 1F334455#1122334455667788_B,
123#R, 00000123#R3, 333#R8_E.
"""

from collections import namedtuple

CAN_EFF_FLAG = 0x80000000
CAN_RTR_FLAG = 0x40000000
CAN_ERR_FLAG = 0x20000000
CANFD_FDF = 0x04  # in an FD frame's flags digit: what current can-utils writes, read or not

CLASSIC_MAX = 8
FD_MAX = 64

# kind: "classic" or "fd"; can_id: the 32-bit SocketCAN identifier with its
# flags; length: data bytes (a remote request's length); len8_dlc: the raw
# code 9..15 of an 8-byte classic frame or None; flags: the FD flags digit or
# None; data: bytes.
CanText = namedtuple("CanText", "kind can_id length len8_dlc flags data")

IDENTIFIER_DIGITS = "the identifier needs 3 hex digits (11-bit) or 8 (29-bit)"


def _nibble(text, index):
    """The hex digit at `index` (16 past the end or for any other character)."""
    if index >= len(text):
        return 16
    value = "0123456789abcdefABCDEF".find(text[index])
    if value < 0:
        return 16
    return value if value < 16 else value - 6


def _at(text, index):
    return text[index] if index < len(text) else ""


def _identifier(text, digits):
    value = 0
    for index in range(digits):
        nibble = _nibble(text, index)
        if nibble > 15:
            raise ValueError(f"'{text}': {IDENTIFIER_DIGITS}")
        value = value << 4 | nibble
    return value


def parse_canframe(text):
    """The CanText of a frame text; ValueError where can-utils refuses it."""
    if len(text) < 4:
        raise ValueError(f"'{text}' is not a frame: <id>#<data>, <id>#R or <id>##<flags><data>")
    if _at(text, 3) == "#":
        can_id = _identifier(text, 3)
        index = 4
    elif _at(text, 8) == "#":
        can_id = _identifier(text, 8)
        if not can_id & CAN_ERR_FLAG:
            can_id |= CAN_EFF_FLAG  # 8 digits and no error frame: a 29-bit identifier
        index = 9
    else:
        raise ValueError(f"'{text}': {IDENTIFIER_DIGITS}")
    if _at(text, index) in ("R", "r"):
        return _remote(text, index + 1, can_id | CAN_RTR_FLAG)
    kind, most, flags = "classic", CLASSIC_MAX, None
    if _at(text, index) == "#":
        flags = _nibble(text, index + 1)
        if flags > 15:
            raise ValueError(f"'{text}': an FD frame is <id>##<flags digit><data>")
        kind, most = "fd", FD_MAX
        index += 2
    data = bytearray()
    while len(data) < most:
        if _at(text, index) == ".":
            index += 1
        if index >= len(text):
            break
        high, low = _nibble(text, index), _nibble(text, index + 1)
        if high > 15 or low > 15:
            raise ValueError(f"'{text}': data must be pairs of hex digits, each optionally after one '.'")
        data.append(high << 4 | low)
        index += 2
    len8_dlc = None
    if kind == "classic" and len(data) == CLASSIC_MAX and _at(text, index) == "_":
        code = _nibble(text, index + 1)
        if CLASSIC_MAX < code <= 15:
            len8_dlc = code
    return CanText(kind, can_id, len(data), len8_dlc, flags, bytes(data))


def _remote(text, index, can_id):
    length, len8_dlc = 0, None
    if index < len(text):
        code = _nibble(text, index)
        if code <= CLASSIC_MAX:
            length = code
            if code == CLASSIC_MAX and _at(text, index + 1) == "_":
                raw = _nibble(text, index + 2)
                if CLASSIC_MAX < raw <= 15:
                    len8_dlc = raw
    return CanText("classic", can_id, length, len8_dlc, None, b"")
