"""qelva.Net: one open handle on a CAN net."""

import ctypes
import struct
import threading
import time
from collections import deque, namedtuple
from ctypes import byref, c_int32, c_uint32

from . import commands, error_frames, lib
from .frames import X_RECORD, X_RECORD_SIZE, Error, Frame, check

Status = namedtuple(
    "Status",
    "driver_version library_version rx_pending dropped reply_word_b reply_word_c reply_bytes",
)
Status.__doc__ = """canStatus, decoded. driver_version and library_version are the
library's; rx_pending (replyWordA), dropped (replyComposite) and the rest are
the backend's (the plug-ins report the frames waiting and the frames dropped
there)."""

BitrateX = namedtuple("BitrateX", "mode arbitration data")

# Whole identifier spaces, for admitting everything.
STANDARD_SPACE, EXTENDED_SPACE, EVENT_SPACE = lib.STANDARD_SPACE, lib.EXTENDED_SPACE, lib.EVENT_SPACE

# Results that say an optional operation or command is not there.
NOT_THERE = (lib.QELVA_NOT_IMPLEMENTED, lib.QELVA_NOT_SUPPORTED)
# The library's answer for an operation the net's backend lacks. A backend's
# QELVA_NOT_SUPPORTED refuses one request (an FD frame a remote server cannot
# carry) and says nothing about the record form.
OPERATION_MISSING = lib.QELVA_NOT_IMPLEMENTED

_U32 = lib.U32_MAX

_T_RECORD = struct.Struct("<IB3x8sII")
_PLAIN_RECORD = struct.Struct("<IB3x8s")


def _unpack_x(view, count):
    return X_RECORD.iter_unpack(view[: count * X_RECORD_SIZE])


def _unpack_t(view, count):
    # As X record tuples: id, len, flags, timestampLow, timestampHigh, data.
    return [(i, n, 0, low, high, d) for i, n, d, low, high in _T_RECORD.iter_unpack(view[: count * 24])]


def _unpack_plain(view, count):
    return [(i, n, 0, 0, 0, d) for i, n, d in _PLAIN_RECORD.iter_unpack(view[: count * 16])]


# The receive formats in the order they are tried: suffix of the functions,
# record, unpacker.
RECEIVE_FORMATS = (
    ("X", lib.FrameRecordX, _unpack_x),
    ("T", lib.FrameRecordT, _unpack_t),
    ("", lib.FrameRecord, _unpack_plain),
)

# How long one blocking read of the library may wait; a receive with a
# longer or no timeout repeats it, a shorter remainder is polled.
DEFAULT_READ_WAIT_MS = 100
POLL_STEP = 0.001


class Net:
    """One handle on a CAN net (0..255), opened by canOpen.

    Frames are moved in X records (FD frames, flags and timestamps
    included). A new Net admits every frame and event unless `accept_all`
    is False; the filter functions change that.

    `read_wait_ms` is the handle's receive timeout: the longest a single
    blocking read inside the library waits. recv(timeout) waits as long as
    asked, in steps of at most that; it must be finite so that recv can
    honour its own timeout.

    Every number goes to the library as a 32-bit value: one outside 0..2**32-1
    raises ValueError. Several threads may send and receive on one Net: each
    frame received goes to exactly one recv.
    """

    BATCH = 64

    def __init__(
        self,
        net,
        *,
        mode=0,
        tx_queue_size=256,
        rx_queue_size=4096,
        tx_timeout_ms=1000,
        read_wait_ms=DEFAULT_READ_WAIT_MS,
        accept_all=True,
    ):
        lib.check_unsigned(net, 255, "net")
        lib.check_unsigned(mode, _U32, "mode")
        lib.check_unsigned(tx_queue_size, _U32, "tx_queue_size")
        lib.check_unsigned(rx_queue_size, _U32, "rx_queue_size")
        lib.check_unsigned(tx_timeout_ms, _U32, "tx_timeout_ms")
        if isinstance(read_wait_ms, bool) or not isinstance(read_wait_ms, int) or not 1 <= read_wait_ms < _U32:
            raise ValueError("read_wait_ms must be a finite number of milliseconds, at least 1")
        self._lib = lib.load()
        self.net = net
        self.mode = mode
        self._read_wait = read_wait_ms / 1000.0
        handle = ctypes.c_void_p()
        check(
            self._lib.canOpen(
                net, mode, tx_queue_size, rx_queue_size, tx_timeout_ms, read_wait_ms, byref(handle)
            ),
            "canOpen",
        )
        self._handle = handle.value
        self._send_lock = threading.Lock()
        # The send records over bytes of their own: one message is packed into
        # the first with one struct call (qelva.can_interface's send).
        self._send_raw = bytearray(X_RECORD_SIZE * self.BATCH)
        self._send_buffer = (lib.FrameRecordX * self.BATCH).from_buffer(self._send_raw)
        self._send_classic = None  # FrameRecords, once the net turned X records down
        self._send_count = c_int32()
        self._send_count_ref = byref(self._send_count)
        self._raw = bytearray(X_RECORD_SIZE * self.BATCH)
        self._rx_view = memoryview(self._raw)
        self._rx_count = c_int32()
        # Records read from the library and not yet returned: any thread takes
        # from the left (popleft is atomic); one thread at a time, holding the
        # reader lock, reads the library into the buffer and appends.
        self._rx_records = deque()
        self._rx_reader = threading.Lock()
        self._receive_in(RECEIVE_FORMATS[0])
        if accept_all:
            try:
                self.accept_all()
            except BaseException:
                self.close()
                raise

    # ---- life ------------------------------------------------------------

    @property
    def handle(self):
        """The library's handle value; raises Error (6) once closed."""
        handle = self._handle
        if handle is None:
            raise Error(lib.QELVA_INVALID_HANDLE, "closed net")
        return handle

    @property
    def closed(self):
        return self._handle is None

    def close(self):
        """canClose. A receive waiting in another thread is released."""
        handle, self._handle = self._handle, None
        if handle is not None:
            check(self._lib.canClose(handle), "canClose")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<qelva.Net {self.net} {state}>"

    # ---- sending ---------------------------------------------------------

    def send(self, frames):
        """Sends one Frame or a sequence of them; returns how many the net took.

        A frame given as text ("123#AA55") is parsed first. Raises Error when
        the net took none.
        """
        if isinstance(frames, (Frame, str)):
            frames = (frames,)
        frames = [Frame.parse(f) if isinstance(f, str) else f for f in frames]
        if any(frame.error for frame in frames):
            return self._send_with_error_frames(frames)
        sent = 0
        with self._send_lock:
            for start in range(0, len(frames), self.BATCH):
                chunk = frames[start : start + self.BATCH]
                for record, frame in zip(self._send_buffer, chunk):
                    frame.store_x(record)
                result, taken = self._write_records(len(chunk))
                if result != lib.QELVA_SUCCESS:
                    error = Error(result, "canWriteX" if self._send_classic is None else "canWrite")
                    error.sent = sent + taken
                    raise error
                sent += taken
                if taken < len(chunk):
                    break
        return sent

    def _send_with_error_frames(self, frames):
        """send() of frames among which error frames stand: each error frame
        goes as the controller events it means, in its place in the order."""
        sent = 0
        start = 0
        for index, frame in enumerate(frames + [None]):
            if frame is not None and not frame.error:
                continue
            run = frames[start:index]
            if run:
                taken = self.send(run)
                sent += taken
                if taken < len(run):
                    return sent
            start = index + 1
            if frame is None:
                break
            events = error_frames.events_of_error_frame(frame.id, frame.data)
            if not events:
                raise ValueError(f"error frame {frame} means no controller event: nothing sent")
            for word, payload in events:
                self.send_event(word, payload)
            sent += 1
        return sent

    def _write_records(self, count):
        """Writes the first `count` records of the X send buffer: (result, taken).
        A net without X records gets them as FrameRecords, FD frames excepted.
        Called with the send lock held."""
        counter = self._send_count
        if self._send_classic is None:
            counter.value = count
            result = self._lib.canWriteX(self.handle, self._send_buffer, byref(counter), None)
            if result != OPERATION_MISSING:
                return result, counter.value
            self._send_classic = (lib.FrameRecord * self.BATCH)()
        for source, target in zip(self._send_buffer[:count], self._send_classic):
            if source.flags & lib.FRAMEX_FLAG_EXTENDED_LENGTH:
                raise ValueError(f"net {self.net} takes no X records: FD frames cannot be sent")
            target.id = source.id
            target.len = source.len
            ctypes.memmove(target.data, source.data, 8)
        counter.value = count
        result = self._lib.canWrite(self.handle, self._send_classic, byref(counter), None)
        return result, counter.value

    def send_event(self, event_id, payload=b""):
        """canSendEvent: an event record (identifier 0x40000000..0x400000FF)."""
        payload = bytes(payload)
        if len(payload) > 8:
            raise ValueError(f"an event carries at most 8 bytes, not {len(payload)}")
        # The word goes to the library as given: it refuses non-event words itself.
        record = lib.FrameRecord(id=lib.check_unsigned(event_id, _U32, "event identifier"), len=len(payload))
        ctypes.memmove(record.data, payload, len(payload))
        check(self._lib.canSendEvent(self.handle, byref(record)), "canSendEvent")

    # ---- receiving -------------------------------------------------------

    def recv(self, timeout=None):
        """The next Frame, or None when `timeout` seconds pass first (None: wait
        without limit, 0: only what is already there). Events come as Frames
        whose is_event is true. A loss reported by the net raises Error
        (QELVA_MESSAGE_LOST) once; the frames after it follow."""
        record = self._next_record(timeout)
        return None if record is None else Frame.from_x(*record)

    def __iter__(self):
        while True:
            frame = self.recv()
            if frame is not None:
                yield frame

    def _next_record(self, timeout):
        """The next X record as a tuple (see X_RECORD), or None on timeout."""
        records = self._rx_records
        try:
            return records.popleft()
        except IndexError:
            pass
        reader = self._rx_reader
        if timeout is None:
            reader.acquire()
            deadline = None
        else:
            deadline = time.monotonic() + timeout
            if not reader.acquire(timeout=max(timeout, 0)):
                # Another thread read meanwhile: what it read is everybody's.
                try:
                    return records.popleft()
                except IndexError:
                    return None
        try:
            while True:
                try:
                    return records.popleft()  # read by the thread that held the lock before
                except IndexError:
                    pass
                remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
                result, count = self._fill(remaining)
                if result != lib.QELVA_SUCCESS:
                    raise Error(result, "canRead" + self._rx_format[0])
                if count == 0:
                    return None
                records.extend(self._unpack(self._rx_view, count))
        finally:
            reader.release()

    def _fill(self, timeout):
        """Takes what is queued; waits for more as `timeout` allows.
        Returns (result, records received)."""
        counter = self._rx_count
        counter.value = self.BATCH
        result = self._take(self.handle, self._rx_buffer, byref(counter))
        if result in NOT_THERE and self._receive_in_next_format():
            return self._fill(timeout)
        if result != lib.QELVA_SUCCESS or counter.value or timeout == 0:
            return result, counter.value
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return lib.QELVA_SUCCESS, 0
            counter.value = self.BATCH
            if remaining is None or remaining >= self._read_wait:
                result = self._read(self.handle, self._rx_buffer, byref(counter), None)
                if result == lib.QELVA_RX_TIMEOUT:
                    continue
                if result in NOT_THERE and self._receive_in_next_format():
                    continue
            else:
                time.sleep(min(remaining, POLL_STEP))
                result = self._take(self.handle, self._rx_buffer, byref(counter))
            if result != lib.QELVA_SUCCESS or counter.value:
                return result, counter.value

    def _receive_in(self, form):
        self._rx_format = form
        name, record, _ = form
        self._take = getattr(self._lib, "canTake" + name)
        self._read = getattr(self._lib, "canRead" + name)
        self._rx_buffer = (record * self.BATCH).from_buffer(self._raw)

    def _receive_in_next_format(self):
        """Falls back from X to T to plain records when the net lacks the
        operations; False when there is none left."""
        index = RECEIVE_FORMATS.index(self._rx_format)
        if index + 1 == len(RECEIVE_FORMATS):
            return False
        self._receive_in(RECEIVE_FORMATS[index + 1])
        return True

    def _unpack(self, view, count):
        return self._rx_format[2](view, count)

    def pending(self):
        """Frames already read from the library but not yet returned by recv."""
        return len(self._rx_records)

    def discard_pending(self):
        self._rx_records.clear()

    # ---- filter ----------------------------------------------------------

    def add_id(self, ident, extended=False):
        """canIdAdd: admits one identifier (or event identifier)."""
        check(self._lib.canIdAdd(self.handle, _word(ident, extended)), "canIdAdd")

    def remove_id(self, ident, extended=False):
        """canIdDelete."""
        check(self._lib.canIdDelete(self.handle, _word(ident, extended)), "canIdDelete")

    def add_range(self, first, count, extended=False):
        """canIdRegionAdd: admits `count` identifiers from `first`; returns the
        count the net used (a region is cut at the end of its space)."""
        number = c_uint32(lib.check_unsigned(count, _U32, "count"))
        check(self._lib.canIdRegionAdd(self.handle, _word(first, extended), byref(number)), "canIdRegionAdd")
        return number.value

    def remove_range(self, first, count, extended=False):
        """canIdRegionDelete; returns the count used."""
        number = c_uint32(lib.check_unsigned(count, _U32, "count"))
        check(
            self._lib.canIdRegionDelete(self.handle, _word(first, extended), byref(number)),
            "canIdRegionDelete",
        )
        return number.value

    def accept_all(self, events=True):
        """Admits every 11-bit and 29-bit identifier, and every event."""
        self._region(self._lib.canIdRegionAdd, STANDARD_SPACE, "canIdRegionAdd")
        self._region(self._lib.canIdRegionAdd, EXTENDED_SPACE, "canIdRegionAdd")
        if events:
            self._region(self._lib.canIdRegionAdd, EVENT_SPACE, "canIdRegionAdd")

    def accept_none(self, events=True):
        """Admits nothing any more (of frames; of events too unless told)."""
        spaces = [STANDARD_SPACE, EXTENDED_SPACE] + ([EVENT_SPACE] if events else [])
        for space in spaces:
            self._region(self._lib.canIdRegionDelete, space, "canIdRegionDelete", tolerate=True)

    def _region(self, function, space, call, tolerate=False):
        number = c_uint32(space[1])
        result = function(self.handle, space[0], byref(number))
        if result != lib.QELVA_SUCCESS and not (tolerate and result == lib.QELVA_ID_NOT_ENABLED):
            raise Error(result, call)

    # ---- status, bit rate, commands ------------------------------------

    def status(self):
        """canStatus, as a Status."""
        record = lib.StatusRecord()
        check(self._lib.canStatus(self.handle, byref(record)), "canStatus")
        return Status(
            record.driverVersion,
            record.libraryVersion,
            record.replyWordA,
            record.replyComposite,
            record.replyWordB,
            record.replyWordC,
            bytes(record.replyBytes),
        )

    @property
    def bitrate(self):
        """canGetBaudrate / canSetBaudrate: the net's bit-rate value."""
        value = c_uint32()
        check(self._lib.canGetBaudrate(self.handle, byref(value)), "canGetBaudrate")
        return value.value

    @bitrate.setter
    def bitrate(self, value):
        lib.check_unsigned(value, _U32, "bit-rate value")
        check(self._lib.canSetBaudrate(self.handle, value), "canSetBaudrate")

    def get_bitrate_x(self):
        """canGetBaudrateX, as a BitrateX."""
        record = lib.QelvaBaudrateX()
        check(self._lib.canGetBaudrateX(self.handle, byref(record)), "canGetBaudrateX")
        return BitrateX(record.mode, record.arbitrationRate, record.dataRate)

    def set_bitrate_x(self, arbitration, data=None, mode=None):
        """canSetBaudrateX: mode 1 (with a data phase) when `data` is given."""
        record = lib.QelvaBaudrateX()
        mode = (0 if data is None else 1) if mode is None else mode
        record.mode = lib.check_unsigned(mode, _U32, "mode")
        record.arbitrationRate = lib.check_unsigned(arbitration, _U32, "arbitration bit rate")
        record.dataRate = lib.check_unsigned(data or 0, _U32, "data bit rate")
        check(self._lib.canSetBaudrateX(self.handle, byref(record)), "canSetBaudrateX")

    def command(self, command, argument=None):
        """canIoctl, with the argument sized from the command table (the
        library's commands and the virtual bus's; others through
        qelva.register_command).

        `argument`: None gives the command's reply in a buffer of its own (an
        int for a reply of up to 8 bytes, the record for 29, 0x8006, 0x8024
        and 0x8103, bytes otherwise), or no buffer for a command without one;
        an int is the command's value (in and out, at most 8 bytes); a ctypes
        object or a writable buffer (bytearray) is the buffer itself and must
        hold what the command reads and writes. Returns the reply: the int,
        the record, or the object given. ValueError for an argument that does
        not fit the command, or a buffer for a command no table knows.
        """
        call = commands.prepare(command, argument)
        check(self._lib.canIoctl(self.handle, command, call.pointer), f"canIoctl(0x{command:X})")
        return call.result()

    def try_command(self, command, argument=None):
        """command(), but None when the net does not know the command."""
        try:
            return self.command(command, argument)
        except Error as error:
            if error.code in NOT_THERE or error.code == lib.QELVA_INVALID_PARAMETER:
                return None
            raise

    def info(self):
        """Command 29: the information record (the driver's reply)."""
        return self.command(lib.QELVA_CMD_GET_INFO, lib.QelvaInfoRecord())


def _word(ident, extended):
    if lib.is_event_id(ident):
        return ident
    if extended:
        if not 0 <= ident <= lib.EXTENDED_ID_MASK:
            raise ValueError(f"0x{ident:X} is not a 29-bit identifier")
        return ident | lib.EXTENDED_ID_FLAG
    if not 0 <= ident <= lib.STANDARD_ID_MASK:
        raise ValueError(f"0x{ident:X} is not an 11-bit identifier (extended=True for 29 bits)")
    return ident
