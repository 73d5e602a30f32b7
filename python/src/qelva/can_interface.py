"""The python-can interface "qelva": any net the library opens as a can.BusABC.

    bus = can.Bus(interface="qelva", channel=0, bitrate=500000)

Channel: the net, 0..255 (also "0" or "qelva0"). Frames travel in X
records, so FD frames, their flags and the records' hardware timestamps
come through. Controller events become error frames and the bus state;
identifier filters go to the library where they are exact ids or ranges.
"""

import collections
import logging
import os
import struct
import threading
import time

import can
from can import BusABC, BusState, CanInitializationError, CanOperationError, Message

from . import constants as codes
from . import error_frames as _errors
from .constants import EXTENDED_SPACE, FD_LENGTHS, STANDARD_SPACE, length_code

# The binding (ctypes, the records, qelva.Net), imported with the first bus:
# python-can imports this module for every bus, and ctypes costs more than
# the rest of it.
Error = Net = virtual = None


def _bind():
    global Error, Net, virtual
    if Net is None:
        from . import virtual as plugin
        from .frames import Error as failure
        from .net import Net as net

        Error, virtual, Net = failure, plugin, net

LOG = logging.getLogger("can.qelva")
_BUS_LOG = logging.getLogger("can.bus")  # the logger of BusABC.recv

_EVENT_FIRST = codes.EVENT_ID_FIRST
_EVENT_LAST = codes.EVENT_ID_LAST
_EXTENDED = codes.EXTENDED_ID_FLAG
_EXTENDED_MASK = codes.EXTENDED_ID_MASK
_STANDARD_MASK = codes.STANDARD_ID_MASK
_REMOTE = codes.REMOTE_FLAG
_FD = codes.FRAMEX_FLAG_EXTENDED_LENGTH
_BRS = codes.FRAMEX_FLAG_BITRATE_SWITCH
_ESI = codes.FRAMEX_FLAG_ERROR_PASSIVE

# The controller events this interface listens to: state, bit rate, CAN error, bus load.
_EVENTS_ADMITTED = 4

_STATE_OF_CODE = {
    codes.CONTROLLER_STATE_OK: BusState.ACTIVE,
    codes.CONTROLLER_STATE_WARN: BusState.ACTIVE,
    codes.CONTROLLER_STATE_ERROR_PASSIVE: BusState.PASSIVE,
    codes.CONTROLLER_STATE_BUS_OFF: BusState.ERROR,
}

# Messages of classic frames are built slot by slot where Message has
# exactly the slots its constructor fills (python-can 4).
_MESSAGE_SLOTS = {
    "timestamp", "arbitration_id", "is_extended_id", "is_remote_frame", "is_error_frame", "channel",
    "dlc", "data", "is_fd", "is_rx", "bitrate_switch", "error_state_indicator",
}
_FAST_MESSAGES = set(getattr(Message, "__slots__", ())) - {"__weakref__"} == _MESSAGE_SLOTS
_new_message = Message.__new__

# Frames sent and not yet echoed by the net that are remembered, at most.
_ECHOES_AWAITED = 4096

# Send results worth waiting out when the caller gave time.
_BUSY = (codes.QELVA_CONTR_BUSY, codes.QELVA_TX_TIMEOUT)

# One message into the first X record, timestamps zero: id, len, flags, data.
_CLASSIC_RECORD = struct.Struct("<IBB2xII8s").pack_into
_FD_RECORD = struct.Struct("<IBB2xII64s").pack_into


def parse_channel(channel):
    """The net of a channel: 3, "3" or "qelva3"."""
    if isinstance(channel, int) and not isinstance(channel, bool):
        net = channel
    elif isinstance(channel, str):
        text = channel.strip().lower()
        if text.startswith("qelva"):
            text = text[len("qelva") :]
        try:
            net = int(text, 0)
        except ValueError:
            raise ValueError(f"channel '{channel}' is not a net (0..255 or qelvaN)") from None
    else:
        raise ValueError(f"channel {channel!r} is not a net (0..255 or qelvaN)")
    if not 0 <= net <= 255:
        raise ValueError(f"net {net} is not 0..255")
    return net


def filter_regions(filters):
    """Maps python-can filters onto the library's filter.

    Returns (regions, exact): regions as (first word, count) that admit at
    least every frame the filters match, and whether they admit exactly
    those (otherwise the rest is filtered in software). A filter matches
    when (id ^ can_id) & can_mask == 0, in the spaces its "extended" names
    (both when absent); the library takes the longest run of mask bits
    from the top of each space as a region.
    """
    if not filters:
        return [STANDARD_SPACE, EXTENDED_SPACE], True
    regions = []
    exact = True
    for item in filters:
        can_id = item["can_id"]
        can_mask = item["can_mask"]
        spaces = (False, True) if item.get("extended") is None else (bool(item["extended"]),)
        for extended in spaces:
            space = _EXTENDED_MASK if extended else _STANDARD_MASK
            if can_id & can_mask & ~space:
                continue  # no identifier of this space has those bits
            mask = can_mask & space
            prefix = 0
            bit = (space + 1) >> 1
            while bit and mask & bit:
                prefix |= bit
                bit >>= 1
            if prefix != mask:
                exact = False
            first = can_id & prefix
            count = (space & ~prefix) + 1
            regions.append((first | (_EXTENDED if extended else 0), count))
    return regions, exact


class QelvaBus(BusABC):
    """A net of the qelva library as a python-can bus.

    :param channel: the net, 0..255 ("0", "qelva0" too).
    :param bitrate: set with canSetBaudrate (the net's bit-rate value; the
        virtual bus takes bits per second).
    :param data_bitrate: with `bitrate`, set both with canSetBaudrateX (mode 1).
    :param fd: accepted for python-can's tools; FD frames always pass.
    :param receive_own_messages: also receive what this bus sends. On the
        virtual bus the net echoes each frame when it went out; elsewhere
        the interface echoes it once the net took it.
    :param preserve_timestamps: the echoes of this bus's own messages keep
        the timestamp of the message sent (as python-can's virtual
        interface's); otherwise they carry the time the frame went out.
        Other receivers always see the net's time of the frame.
    :param listen_only: open the virtual bus in listen-only mode.
    :param error_frames: deliver CAN error and controller-state events as
        error frames in SocketCAN's layout (arbitration_id the error class
        bits of linux/can/error.h, data its 8 detail bytes). Error frames
        sent become the events they mean.
    :param timestamps: "epoch" (default): the records' timestamps as seconds
        since the epoch (the device clock anchored to time.time() once);
        "device": the device clock in seconds as it is.
    :param timestamp_frequency: ticks per second of the records' timestamps.
    :param rx_queue_size, tx_queue_size: canOpen's queue sizes in frames.
    :param tx_timeout: canOpen's transmit timeout in seconds.
    :param read_wait: the longest single wait inside the library in seconds.
    :param mode: canOpen's mode value, given as is to the net.
    """

    def __init__(
        self,
        channel=0,
        can_filters=None,
        bitrate=None,
        data_bitrate=None,
        fd=False,
        receive_own_messages=False,
        listen_only=False,
        error_frames=True,
        timestamps="epoch",
        timestamp_frequency=1_000_000,
        rx_queue_size=4096,
        tx_queue_size=256,
        tx_timeout=1.0,
        read_wait=0.1,
        mode=0,
        preserve_timestamps=False,
        **kwargs,
    ):
        _bind()
        if timestamps not in ("epoch", "device"):
            raise ValueError("timestamps must be 'epoch' or 'device'")
        self._shut = False
        self._pump = None
        self._net = None
        self.net = parse_channel(channel)
        # The messages' channel, as python-can's writers name it in logs.
        self.channel = f"qelva{self.net}"
        self.receive_own_messages = bool(receive_own_messages)
        self.preserve_timestamps = bool(preserve_timestamps)
        self.error_frames = bool(error_frames)
        self._tick = 1.0 / timestamp_frequency
        self._epoch = timestamps == "epoch"
        self._offset = None if self._epoch else 0.0
        self._state = BusState.ACTIVE
        self._echoes = collections.deque()  # this interface's own echoes
        self._sent = collections.deque(maxlen=_ECHOES_AWAITED)  # frames the net will echo
        self._echo_lock = threading.Lock()
        self._exact = True
        self.overruns = 0
        self._open_arguments = dict(
            tx_queue_size=tx_queue_size,
            rx_queue_size=rx_queue_size,
            tx_timeout_ms=max(0, int(tx_timeout * 1000)),
            read_wait_ms=max(1, int(read_wait * 1000)),
            accept_all=False,
        )
        try:
            self._open(mode, listen_only)
            self._set_bitrate(bitrate, data_bitrate, listen_only)
            self._net.add_range(_EVENT_FIRST, _EVENTS_ADMITTED)
        except Error as error:
            self._close_net()
            raise CanInitializationError(str(error), error_code=error.code) from error
        except BaseException:
            self._close_net()
            raise
        kind = "virtual bus" if self.is_virtual else "net"
        self.channel_info = f"qelva {kind} {self.net}"
        try:
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
        except CanOperationError as error:
            self._close_net()
            raise CanInitializationError(str(error), error_code=error.error_code) from error
        except BaseException:
            self._close_net()
            raise

    # ---- opening ---------------------------------------------------------

    def _open(self, mode, listen_only):
        self._net = Net(self.net, mode=mode, **self._open_arguments)
        stats = self._net.try_command(virtual.QELVA_VIRTUAL_CMD_STATS, virtual.QelvaVirtualStats())
        self.is_virtual = stats is not None
        extra = 0
        if self.is_virtual and self.receive_own_messages:
            extra |= virtual.QELVA_VIRTUAL_MODE_OWN_RECEPTION
        if self.is_virtual and listen_only:
            extra |= virtual.QELVA_VIRTUAL_MODE_LISTEN_ONLY
        if extra:
            self._net.close()
            self._net = Net(self.net, mode=mode | extra, **self._open_arguments)
        # The virtual bus echoes by itself; elsewhere this interface does.
        self._software_echo = self.receive_own_messages and not self.is_virtual
        self._net_echo = self.receive_own_messages and self.is_virtual
        self._echo = self.receive_own_messages
        if self.is_virtual and self._epoch:
            self._offset = time.time() - stats.clockUs * 1e-6

    def _set_bitrate(self, bitrate, data_bitrate, listen_only):
        if listen_only and not self.is_virtual:
            if bitrate is None:
                raise ValueError("listen_only on this net needs a bitrate (it is sent with LOM_FLAG)")
            bitrate |= codes.LOM_FLAG
        if data_bitrate is not None:
            if bitrate is None:
                raise ValueError("data_bitrate needs bitrate as well")
            self._net.set_bitrate_x(bitrate, data_bitrate)
        elif bitrate is not None:
            self._net.bitrate = bitrate

    def _close_net(self):
        net, self._net = self._net, None
        if net is not None:
            try:
                net.close()
            except Error as error:
                LOG.warning("closing net %d: %s", self.net, error)

    # ---- filters ---------------------------------------------------------

    def _apply_filters(self, filters):
        net = self._net
        if net is None:
            return
        regions, exact = filter_regions(filters)
        try:
            net.accept_none(events=False)
            for first, count in regions:
                self._admit(net, first, count)
        except Error as error:
            raise CanOperationError(str(error), error_code=error.code) from error
        self._exact = exact

    @staticmethod
    def _admit(net, first, count):
        extended = bool(first & _EXTENDED)
        try:
            if count == 1:
                net.add_id(first & ~_EXTENDED, extended=extended)
            else:
                net.add_range(first & ~_EXTENDED, count, extended=extended)
        except Error as error:
            if error.code != codes.QELVA_ID_ALREADY_ENABLED:  # overlapping filters
                raise

    # ---- receiving -------------------------------------------------------

    def recv(self, timeout=None):
        """BusABC.recv, with a shortcut for frames already read from the
        library in the last batch when nothing else applies (no echo or
        software filter waiting, no receive thread, receive logging off)."""
        net = self._net
        if net is not None and self._exact and not self._echoes and self._pump is None:
            records = net._rx_records
            if records and not _BUS_LOG.isEnabledFor(BusABC.RECV_LOGGING_LEVEL):
                try:
                    record = records.popleft()  # atomic: another thread may take the last one first
                except IndexError:
                    pass
                else:
                    message = self._message(record)[0]
                    if message is not None:
                        return message
        return super().recv(timeout)

    def _recv_internal(self, timeout):
        if self._echoes:
            try:
                return self._echoes.popleft(), False
            except IndexError:
                pass  # taken by another receiving thread
        if self._pump is not None:
            return self._pump.take(timeout)
        net = self._live_net()
        try:
            record = net._next_record(timeout)
        except Error as error:
            return self._receive_failed(error), False
        if record is None:
            return None, False
        return self._message(record)

    def _receive_failed(self, error):
        if error.code == codes.QELVA_MESSAGE_LOST:
            self.overruns += 1
            self._sent.clear()  # an echo may be among the lost frames
            LOG.warning("qelva net %d: received frames were lost (receive queue overrun)", self.net)
            return None
        if self._shut:
            raise CanOperationError("the bus is shut down")
        raise CanOperationError(str(error), error_code=error.code) from error

    def _message(self, record):
        """(Message or None, already filtered) of one X record tuple."""
        word, length, flags, low, high, data = record
        if _EVENT_FIRST <= word <= _EVENT_LAST:
            return self._event(word, low, high, data), True
        code = length & 15
        if word & _EXTENDED:
            ident = word & _EXTENDED_MASK
            extended = True
        else:
            ident = word & _STANDARD_MASK
            extended = False
        if _FAST_MESSAGES and not flags and not length & _REMOTE:
            # The common case, a classic data frame, built as Message() would
            # build it with check=False, without its keyword handling.
            count = code if code < 8 else 8
            message = _new_message(Message)
            ticks = high << 32 | low
            message.timestamp = ticks * self._tick + self._offset if ticks and self._offset is not None else self._time(low, high)
            message.arbitration_id = ident
            message.is_extended_id = extended
            message.is_remote_frame = False
            message.is_error_frame = False
            message.channel = self.channel
            message.dlc = count
            message.data = bytearray(data[:count])
            message.is_fd = False
            message.is_rx = True
            message.bitrate_switch = False
            message.error_state_indicator = False
            if self._sent:
                self._mark_own(message, word, length, flags)
            return message, self._exact
        if flags & _FD:
            count = FD_LENGTHS[code]
            message = Message(
                timestamp=self._time(low, high),
                arbitration_id=ident,
                is_extended_id=extended,
                dlc=count,
                data=data[:count],
                is_fd=True,
                bitrate_switch=bool(flags & _BRS),
                error_state_indicator=bool(flags & _ESI),
                channel=self.channel,
                check=False,
            )
        elif length & _REMOTE:
            message = Message(
                timestamp=self._time(low, high),
                arbitration_id=ident,
                is_extended_id=extended,
                is_remote_frame=True,
                dlc=code,
                channel=self.channel,
                check=False,
            )
        else:
            count = code if code < 8 else 8
            message = Message(
                timestamp=self._time(low, high),
                arbitration_id=ident,
                is_extended_id=extended,
                dlc=count,
                data=data[:count],
                channel=self.channel,
                check=False,
            )
        if self._sent:
            self._mark_own(message, word, length, flags)
        return message, self._exact

    def _mark_own(self, message, word, length, flags):
        """The net echoes this bus's frames in the order they went out: a
        frame equal to the oldest one not yet echoed is that echo."""
        with self._echo_lock:
            sent = self._sent
            if sent and sent[0][:4] == (word, length, flags, bytes(message.data)):
                stamp = sent.popleft()[4]
                message.is_rx = False
                if stamp is not None:
                    message.timestamp = stamp

    def _time(self, low, high):
        ticks = high << 32 | low
        if ticks == 0:
            return time.time()
        seconds = ticks * self._tick
        if self._offset is None:
            self._offset = time.time() - seconds
        return seconds + self._offset

    def _event(self, word, low, high, data):
        """The SocketCAN error frame of a CAN error or controller-state event,
        None for the other events."""
        if word == codes.EVENT_CONTROLLER_STATE:
            self._state = _STATE_OF_CODE.get(data[1], self._state)
        elif word != codes.EVENT_CAN_ERROR:
            return None
        if not self.error_frames:
            return None
        classes, details = _errors.error_frame_of_event(word, data[:8])
        return Message(
            timestamp=self._time(low, high),
            arbitration_id=classes,
            is_extended_id=False,
            is_error_frame=True,
            dlc=_errors.CAN_ERR_DLC,
            data=details,
            channel=self.channel,
            check=False,
        )

    def _send_error_frame(self, net, msg):
        """Sends the controller events an error frame means (SocketCAN's
        layout: arbitration_id the class bits, data the details)."""
        classes = msg.arbitration_id
        if not 0 <= classes <= _EXTENDED_MASK:
            raise ValueError(f"error frame class 0x{classes:X} does not fit 29 bits")
        data = bytes(msg.data or b"")
        if len(data) > _errors.CAN_ERR_DLC:
            raise CanOperationError(f"an error frame carries 8 bytes, not {len(data)}")
        events = _errors.events_of_error_frame(classes, data)
        if not events:
            raise CanOperationError(
                f"error frame class 0x{classes:03X} means no controller event (tx timeout, lost "
                "arbitration and transceiver classes have none): nothing sent"
            )
        try:
            for word, payload in events:
                net.send_event(word, payload)
        except Error as error:
            raise CanOperationError(str(error), error_code=error.code) from error

    def _live_net(self):
        net = self._net
        if net is None:
            raise CanOperationError("the bus is shut down")
        return net

    # ---- sending ---------------------------------------------------------

    def send(self, msg, timeout=None):
        """Sends one message. `timeout`: how long to retry while the net is
        busy (the handle's own transmit timeout applies to each try)."""
        net = self._net
        if net is None:
            raise CanOperationError("the bus is shut down")
        if msg.is_error_frame:
            self._send_error_frame(net, msg)
            return
        data = msg.data
        count = len(data)
        ident = msg.arbitration_id
        if msg.is_extended_id:
            if not 0 <= ident <= _EXTENDED_MASK:
                raise ValueError(f"arbitration_id 0x{ident:X} does not fit 29 bits")
            word = ident | _EXTENDED
        elif 0 <= ident <= _STANDARD_MASK:
            word = ident
        else:
            raise ValueError(f"arbitration_id 0x{ident:X} does not fit 11 bits (is_extended_id=True for 29)")
        if msg.is_fd:
            code = length_code(count)
            length = code
            flags = _FD | (_BRS if msg.bitrate_switch else 0) | (_ESI if msg.error_state_indicator else 0)
            layout = _FD_RECORD
        else:
            if count > 8:
                raise CanOperationError(f"a classic frame carries at most 8 bytes, not {count}")
            if msg.is_remote_frame:
                length = (msg.dlc & 15) | _REMOTE
                data = b""
            elif count == 8 and 8 <= msg.dlc <= 15:
                length = msg.dlc
            else:
                length = count
            flags = 0
            layout = _CLASSIC_RECORD
        counter = net._send_count
        with net._send_lock:
            layout(net._send_raw, 0, word, length, flags, 0, 0, data)
            counter.value = 1
            if net._send_classic is not None:
                result = codes.QELVA_NOT_IMPLEMENTED  # the classic form: through _write_records
            else:
                result = net._lib.canWriteX(net._handle, net._send_buffer, net._send_count_ref, None)
            if result != codes.QELVA_SUCCESS or counter.value != 1:
                self._send_after(net, result, counter.value, timeout)
        if self._echo:
            self._echo_sent(msg, word, length, flags, data)

    def _send_after(self, net, result, taken, timeout):
        """The rest of a send whose first try did not take the frame: the net
        without X records, a busy net within `timeout`, or the failure.
        Called with the send lock held, the frame in the first record."""
        deadline = None if not timeout else time.monotonic() + timeout
        while True:
            if result == codes.QELVA_NOT_IMPLEMENTED:
                # No X records: _write_records sends it in the classic form (or refuses an FD frame).
                try:
                    result, taken = net._write_records(1)
                except ValueError as error:
                    raise CanOperationError(str(error)) from None
                if result == codes.QELVA_NOT_IMPLEMENTED:
                    self._send_failed(result)
            if result == codes.QELVA_SUCCESS and taken == 1:
                return
            if result in _BUSY and deadline is not None and time.monotonic() < deadline:
                time.sleep(0.001)
                result, taken = net._write_records(1)
                continue
            self._send_failed(result)

    def _echo_sent(self, msg, word, length, flags, data):
        if self._net_echo:
            data = bytes(data)
            if flags & _FD:
                data = data.ljust(FD_LENGTHS[length], b"\0")  # as the echo comes back: padded to its code
            with self._echo_lock:
                self._sent.append((word, length, flags, data, msg.timestamp if self.preserve_timestamps else None))
            return
        echo = Message(
            timestamp=msg.timestamp if self.preserve_timestamps else time.time(),
            arbitration_id=msg.arbitration_id,
            is_extended_id=msg.is_extended_id,
            is_remote_frame=msg.is_remote_frame,
            dlc=msg.dlc,
            data=msg.data,
            is_fd=msg.is_fd,
            bitrate_switch=msg.bitrate_switch,
            error_state_indicator=msg.error_state_indicator,
            channel=self.channel,
            is_rx=False,
            check=False,
        )
        self._echoes.append(echo)

    def _send_failed(self, result):
        if result == codes.QELVA_SUCCESS:
            result = codes.QELVA_CONTR_BUSY  # taken: none
        if result == codes.QELVA_CONTR_OFF_BUS:
            self._state = BusState.ERROR
        elif result in (codes.QELVA_CONTR_ERR_PASSIVE, codes.QELVA_CONTR_WARN):
            self._state = BusState.PASSIVE
        error = Error(result, "canWriteX")
        raise CanOperationError(str(error), error_code=error.code) from error

    def flush_tx_buffer(self):
        """Nothing to discard: a send returns once the net has taken the frame,
        and this interface keeps no transmit queue of its own."""

    # ---- state -----------------------------------------------------------

    @property
    def state(self):
        """ACTIVE, PASSIVE (error passive) or ERROR (bus-off): from the virtual
        bus's statistics when the net has them, else from the last controller
        event or send result."""
        net = self._net
        if net is not None and self.is_virtual:
            stats = net.try_command(virtual.QELVA_VIRTUAL_CMD_STATS, virtual.QelvaVirtualStats())
            if stats is not None:
                return _STATE_OF_CODE.get(stats.controllerState, self._state)
        return self._state

    @state.setter
    def state(self, new_state):
        if new_state != BusState.ACTIVE:
            raise NotImplementedError("open the bus with listen_only=True for a passive bus")

    def status(self):
        """The library's status of the net (qelva.Status)."""
        return self._live_net().status()

    @property
    def qelva_net(self):
        """The qelva.Net underneath, for the library's other functions."""
        return self._live_net()

    # ---- file descriptor ---------------------------------------------

    def fileno(self):
        """A descriptor that is readable while a message waits (POSIX).

        The first call starts a thread that receives from the net; recv then
        takes what it received, so the descriptor and recv always agree.
        """
        if os.name != "posix":
            raise NotImplementedError("fileno needs a POSIX system")
        if self._pump is None:
            self._pump = _ReceivePump(self)
        return self._pump.fd

    # ---- detection ---------------------------------------------------

    @staticmethod
    def _detect_available_configs():
        """Every net 0..255 that opens now, as {"interface": "qelva", "channel": "qelvaN"}."""
        import ctypes

        from . import lib

        try:
            library = lib.load()
        except OSError as error:
            LOG.debug("qelva library not loaded: %s", error)
            return []
        found = []
        handle = ctypes.c_void_p()
        for net in range(256):
            # Nothing admitted and closed at once: the open itself is the test.
            if library.canOpen(net, 0, 1, 1, 0, 1, ctypes.byref(handle)) != lib.QELVA_SUCCESS:
                continue
            library.canClose(handle.value)
            found.append({"interface": "qelva", "channel": f"qelva{net}"})
        return found

    # ---- end ---------------------------------------------------------

    def shutdown(self):
        if self._shut:
            return
        self._shut = True
        try:
            super().shutdown()
        finally:
            self._close_net()
            pump, self._pump = self._pump, None
            if pump is not None:
                pump.stop()

    def __del__(self):
        try:
            self.shutdown()
        except Exception:
            pass


class _ReceivePump:
    """Receives on a thread of its own, for fileno(): a byte in a pipe says
    that messages wait, and is taken out when the last one is taken."""

    def __init__(self, bus):
        self._bus = bus
        self._messages = collections.deque()
        self._ready = threading.Condition()
        self._signalled = False
        self._failure = None
        self._stopped = False
        self.fd, self._write_end = os.pipe()
        os.set_blocking(self.fd, False)
        self._thread = threading.Thread(target=self._run, name=f"qelva net {bus.net} receiver", daemon=True)
        self._thread.start()

    def _run(self):
        bus = self._bus
        while not self._stopped:
            net = bus._net
            if net is None:
                break
            try:
                record = net._next_record(net._read_wait)
                message, filtered = (None, True) if record is None else bus._message(record)
            except Error as error:
                if error.code == codes.QELVA_MESSAGE_LOST:
                    bus._receive_failed(error)
                    continue
                self._fail(error)
                break
            if message is None:
                continue
            with self._ready:
                self._messages.append((message, filtered))
                if not self._signalled:
                    os.write(self._write_end, b"\1")
                    self._signalled = True
                self._ready.notify()

    def _fail(self, error):
        with self._ready:
            self._failure = error
            if not self._signalled and not self._stopped:
                os.write(self._write_end, b"\1")
                self._signalled = True
            self._ready.notify_all()

    def take(self, timeout):
        with self._ready:
            if not self._messages and self._failure is None and timeout != 0:
                self._ready.wait(timeout)
            if self._messages:
                item = self._messages.popleft()
                if not self._messages and self._signalled:
                    os.read(self.fd, 1)
                    self._signalled = False
                return item
            if self._failure is not None and not self._bus._shut:
                error = self._failure
                raise CanOperationError(str(error), error_code=error.code) from error
            return None, False

    def stop(self):
        self._stopped = True
        if self._thread is not threading.current_thread():
            self._thread.join(timeout=2.0)
        for fd in (self.fd, self._write_end):
            try:
                os.close(fd)
            except OSError:
                pass
