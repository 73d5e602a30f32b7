"""Controller events as SocketCAN error frames, and back (docs/error-frames.md).

The two events that report a controller's errors, EVENT_CAN_ERROR and
EVENT_CONTROLLER_STATE, travel outside the library as the error frames the
Linux kernel sends for the same happening: CAN_ERR_FLAG in the can_id, the
error classes in its low bits, the details in the 8 data bytes with the
meanings of linux/can/error.h. python-can carries them as messages with
is_error_frame set, arbitration_id the class bits.
"""

from . import constants as lib  # the numbers only: no ctypes needed here

CAN_ERR_FLAG = 0x20000000
CAN_ERR_MASK = 0x1FFFFFFF
CAN_ERR_DLC = 8

# Classes (can_id bits)
CAN_ERR_TX_TIMEOUT = 0x001
CAN_ERR_LOSTARB = 0x002
CAN_ERR_CRTL = 0x004
CAN_ERR_PROT = 0x008
CAN_ERR_TRX = 0x010
CAN_ERR_ACK = 0x020
CAN_ERR_BUSOFF = 0x040
CAN_ERR_BUSERROR = 0x080
CAN_ERR_RESTARTED = 0x100
CAN_ERR_CNT = 0x200

# data[1]: controller problems
CAN_ERR_CRTL_RX_OVERFLOW = 0x01
CAN_ERR_CRTL_TX_OVERFLOW = 0x02
CAN_ERR_CRTL_RX_WARNING = 0x04
CAN_ERR_CRTL_TX_WARNING = 0x08
CAN_ERR_CRTL_RX_PASSIVE = 0x10
CAN_ERR_CRTL_TX_PASSIVE = 0x20
CAN_ERR_CRTL_ACTIVE = 0x40

# data[2]: protocol violation types
CAN_ERR_PROT_BIT = 0x01
CAN_ERR_PROT_FORM = 0x02
CAN_ERR_PROT_STUFF = 0x04
CAN_ERR_PROT_BIT0 = 0x08
CAN_ERR_PROT_BIT1 = 0x10
CAN_ERR_PROT_TX = 0x80

# Data bytes of an error frame.
_ARBITRATION, _CONTROLLER, _PROTOCOL, _LOCATION, _TRANSCEIVER, _SPECIFIC, _TX_COUNTER, _RX_COUNTER = range(8)

# Payload bytes of the events.
_STATE, _DMA_STALLS, _CONTROLLER_OVERRUNS, _FIFO_OVERRUNS = 1, 2, 3, 5
_CAPTURE, _REC, _TEC = 1, 2, 3

_STATE_MASK = 0xC0
_WARNING = CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING
_PASSIVE = CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE
_OVERFLOW = CAN_ERR_CRTL_RX_OVERFLOW | CAN_ERR_CRTL_TX_OVERFLOW

_CONTROLLER_BITS_OF_STATE = {
    lib.CONTROLLER_STATE_OK: CAN_ERR_CRTL_ACTIVE,
    lib.CONTROLLER_STATE_WARN: _WARNING,
    lib.CONTROLLER_STATE_ERROR_PASSIVE: _PASSIVE,
}
# The protocol-violation bit of each error type of the capture byte.
_PROTOCOL_OF_TYPE = (CAN_ERR_PROT_BIT, CAN_ERR_PROT_FORM, CAN_ERR_PROT_STUFF, 0)

# The classes that give each event when read back; a bus error beside a
# state class belongs to that state change, alone it is a CAN error.
_CAN_ERROR_CLASSES = CAN_ERR_PROT | CAN_ERR_ACK
_STATE_CLASSES = CAN_ERR_CRTL | CAN_ERR_BUSOFF | CAN_ERR_RESTARTED


def _known_state(code):
    return code & ~_STATE_MASK == 0


def error_frame_of_event(word, payload):
    """(class bits, 8 data bytes) of an EVENT_CAN_ERROR or EVENT_CONTROLLER_STATE
    record's payload; None for every other event."""
    event = bytes(payload).ljust(8, b"\0")[:8]
    data = bytearray(CAN_ERR_DLC)
    if word == lib.EVENT_CAN_ERROR:
        capture = event[_CAPTURE]
        protocol = _PROTOCOL_OF_TYPE[capture >> lib.ERROR_TYPE_SHIFT]
        if not capture & lib.ERROR_DIRECTION_RX:
            protocol |= CAN_ERR_PROT_TX
        data[_PROTOCOL] = protocol
        data[_LOCATION] = capture & lib.ERROR_SEGMENT_MASK
        data[_TX_COUNTER] = event[_TEC]
        data[_RX_COUNTER] = event[_REC]
        return CAN_ERR_PROT | CAN_ERR_BUSERROR, bytes(data)
    if word == lib.EVENT_CONTROLLER_STATE:
        state = event[_STATE]
        overrun = event[_CONTROLLER_OVERRUNS] or event[_FIFO_OVERRUNS]
        controller = _CONTROLLER_BITS_OF_STATE.get(state, 0) | (CAN_ERR_CRTL_RX_OVERFLOW if overrun else 0)
        # The bus-error class on every state frame: python-can's log reader
        # takes only frames with it for error frames.
        classes = CAN_ERR_BUSERROR | (CAN_ERR_BUSOFF if state == lib.CONTROLLER_STATE_BUS_OFF else 0)
        if state != lib.CONTROLLER_STATE_BUS_OFF or controller:
            classes |= CAN_ERR_CRTL
        data[_CONTROLLER] = controller
        if not _known_state(state):
            data[_ARBITRATION] = state
        data[_PROTOCOL] = event[_DMA_STALLS]
        data[_LOCATION] = event[_CONTROLLER_OVERRUNS]
        data[_SPECIFIC] = event[_FIFO_OVERRUNS]
        return classes, bytes(data)
    return None


def events_of_error_frame(classes, data):
    """The events an error frame means, as (event word, 8 payload bytes), in
    order: a CAN error first, then a controller state; none for classes no
    event means (tx timeout, lost arbitration, transceiver)."""
    data = bytes(data).ljust(CAN_ERR_DLC, b"\0")[:CAN_ERR_DLC]
    classes &= CAN_ERR_MASK
    events = []
    if classes & _CAN_ERROR_CLASSES or classes & CAN_ERR_BUSERROR and not classes & _STATE_CLASSES:
        events.append((lib.EVENT_CAN_ERROR, _can_error_payload(classes, data)))
    if classes & _STATE_CLASSES:
        events.append((lib.EVENT_CONTROLLER_STATE, _state_payload(classes, data)))
    return events


def _can_error_payload(classes, data):
    protocol = data[_PROTOCOL]
    segment = data[_LOCATION] & lib.ERROR_SEGMENT_MASK
    if not classes & CAN_ERR_PROT:  # a missing acknowledge or a bare bus error
        protocol = CAN_ERR_PROT_TX
        segment = lib.SEGMENT_ACK_SLOT
    if protocol & (CAN_ERR_PROT_BIT | CAN_ERR_PROT_BIT0 | CAN_ERR_PROT_BIT1):
        kind = lib.ERROR_TYPE_BIT
    elif protocol & CAN_ERR_PROT_FORM:
        kind = lib.ERROR_TYPE_FORM
    elif protocol & CAN_ERR_PROT_STUFF:
        kind = lib.ERROR_TYPE_STUFF
    else:
        kind = lib.ERROR_TYPE_OTHER
    capture = kind << lib.ERROR_TYPE_SHIFT | segment
    if not protocol & CAN_ERR_PROT_TX:
        capture |= lib.ERROR_DIRECTION_RX
    payload = bytearray(8)
    payload[_CAPTURE] = capture
    payload[_REC] = data[_RX_COUNTER]
    payload[_TEC] = data[_TX_COUNTER]
    return bytes(payload)


def _state_of(classes, data):
    if classes & CAN_ERR_BUSOFF:
        return lib.CONTROLLER_STATE_BUS_OFF
    if classes & CAN_ERR_CRTL:
        controller = data[_CONTROLLER]
        if controller & _PASSIVE:
            return lib.CONTROLLER_STATE_ERROR_PASSIVE
        if controller & _WARNING:
            return lib.CONTROLLER_STATE_WARN
        if controller & CAN_ERR_CRTL_ACTIVE:
            return lib.CONTROLLER_STATE_OK
        carried = data[_ARBITRATION]
        return 0xFF if _known_state(carried) else carried
    return lib.CONTROLLER_STATE_OK  # restarted after bus-off


def _state_payload(classes, data):
    payload = bytearray(8)
    payload[_STATE] = _state_of(classes, data)
    if not classes & CAN_ERR_PROT:  # the counts ride in bytes the protocol class would use
        payload[_DMA_STALLS] = data[_PROTOCOL]
        payload[_CONTROLLER_OVERRUNS] = data[_LOCATION]
        payload[_FIFO_OVERRUNS] = data[_SPECIFIC]
        if data[_CONTROLLER] & _OVERFLOW and not payload[_CONTROLLER_OVERRUNS] and not payload[_FIFO_OVERRUNS]:
            payload[_CONTROLLER_OVERRUNS] = 1  # another writer's overflow, counted once
    return bytes(payload)
