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

# Result codes, constants and command sizes, declared without ctypes.
from .constants import *  # noqa: E402,F401,F403

# The handle value of a failed open: all bits set.
INVALID_HANDLE_VALUE = ctypes.c_void_p(-1).value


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
