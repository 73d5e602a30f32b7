"""qelva.Net, Frame, Error and the formatting functions, on live nets."""

import ctypes
import threading
import time

import pytest

import qelva
from qelva import Error, Frame, lib

FRAMES = [
    # one line of intent per row
    pytest.param(Frame(0x123, b"\xAA\x55"), id="11-bit"),
    pytest.param(Frame(0x7FF, b""), id="11-bit highest, no data"),
    pytest.param(Frame(0x000, bytes(range(8))), id="identifier 0, 8 bytes"),
    pytest.param(Frame(0x1FFFFFFF, b"\x11", extended=True), id="29-bit highest"),
    pytest.param(Frame(0x5, b"\x01", extended=True), id="29-bit, small identifier"),
    pytest.param(Frame(0x123, remote=True, dlc=5), id="remote request, dlc 5"),
    pytest.param(Frame(0x123, bytes(8), dlc=15), id="classic dlc 15 carries 8 bytes"),
    pytest.param(Frame(0x321, bytes(range(64)), fd=True, brs=True), id="FD 64 bytes, bit-rate switch"),
    pytest.param(Frame(0x10, b"\x01" * 12, fd=True, esi=True, extended=True), id="FD 12 bytes, ESI, 29-bit"),
    pytest.param(Frame(0x10, b"\x01" * 9, fd=True), id="FD 9 bytes padded to 12"),
    pytest.param(Frame(0x10, b"", fd=True), id="FD empty"),
]


@pytest.fixture
def pair(any_net):
    with qelva.Net(any_net) as sender, qelva.Net(any_net) as receiver:
        yield sender, receiver


@pytest.mark.parametrize("frame", FRAMES)
def test_frame_crosses_the_net_unchanged(pair, frame):
    sender, receiver = pair
    assert sender.send(frame) == 1
    received = receiver.recv(timeout=5)
    assert received == frame
    if frame.fd and len(frame.data) == 9:
        assert received.data == b"\x01" * 9 + b"\0" * 3
    assert received.timestamp > 0
    assert receiver.recv(timeout=0) is None


def test_batches_keep_their_order_and_count(pair):
    sender, receiver = pair
    frames = [Frame(i & 0x7FF, i.to_bytes(2, "little")) for i in range(300)]
    assert sender.send(frames) == 300
    got = [receiver.recv(timeout=5) for _ in frames]
    assert got == frames
    stamps = [f.timestamp for f in got]
    assert stamps == sorted(stamps)
    assert receiver.recv(timeout=0) is None


def test_text_frames_and_iteration(pair):
    sender, receiver = pair
    sender.send(["123#AA55", "1F334455#11.22", "123#R", "123#R5", "123#1122334455667788_F", "123##1AABB"])
    it = iter(receiver)
    # The FD flags digit is written with FDF (4), as current can-utils writes it.
    assert [str(next(it)) for _ in range(6)] == [
        "123#AA55", "1F334455#1122", "123#R", "123#R5", "123#1122334455667788_F", "123##5AABB"]


def test_events_arrive_as_frames_and_are_described(pair):
    sender, receiver = pair
    sender.send_event(lib.EVENT_CAN_ERROR, bytes([0, 0x83, 0, 8, 0, 0, 0, 0]))
    event = receiver.recv(timeout=5)
    assert event.is_event and event.id == lib.EVENT_CAN_ERROR
    assert qelva.event_text(event) == "Stuff Error (Tx) @ Start Of Frame, ErrorCnt Rx:0 Tx:8"


def test_timeout_returns_none_after_the_time_asked(pair):
    _, receiver = pair
    assert receiver.recv(timeout=0) is None
    for timeout in (0.02, 0.25):  # below and above one wait inside the library
        start = time.monotonic()
        assert receiver.recv(timeout=timeout) is None
        elapsed = time.monotonic() - start
        assert timeout * 0.9 <= elapsed < timeout + 2.0


def test_a_frame_ends_a_long_wait(pair):
    sender, receiver = pair
    timer = threading.Timer(0.05, sender.send, args=(Frame(0x42, b"\x01"),))
    timer.start()
    try:
        assert receiver.recv(timeout=10) == Frame(0x42, b"\x01")
    finally:
        timer.cancel()


class TestFilters:
    SENT = [Frame(0x100, b"\1"), Frame(0x123, b"\2"), Frame(0x205, b"\3"), Frame(0x20F, b"\4"), Frame(0x210, b"\5"),
            Frame(0x123, b"\6", extended=True), Frame(0x7F5, b"\7")]

    def _received(self, pair, configure):
        sender, receiver = pair
        receiver.accept_none()
        configure(receiver)
        sender.send(self.SENT)
        sender.send(Frame(0x7FF, b"\xFF"))  # the end marker, admitted last
        got = []
        while True:
            frame = receiver.recv(timeout=5)
            assert frame is not None, "end marker missing"
            if frame.data == b"\xFF":
                return got
            got.append(frame)

    @staticmethod
    def _with_marker(configure):
        def both(net):
            configure(net)
            net.add_id(0x7FF)
        return both

    def test_exact_id_admits_only_that_space(self, pair):
        got = self._received(pair, self._with_marker(lambda n: n.add_id(0x123)))
        assert got == [Frame(0x123, b"\2")]

    def test_extended_id_is_a_separate_space(self, pair):
        got = self._received(pair, self._with_marker(lambda n: n.add_id(0x123, extended=True)))
        assert got == [Frame(0x123, b"\6", extended=True)]

    def test_range_admits_its_identifiers(self, pair):
        got = self._received(pair, self._with_marker(lambda n: n.add_range(0x200, 16)))
        assert [f.id for f in got] == [0x205, 0x20F]

    def test_removed_id_is_no_longer_admitted(self, pair):
        def configure(net):
            net.add_range(0x100, 0x200)
            net.remove_id(0x123)
        got = self._received(pair, self._with_marker(configure))
        assert [f.id for f in got] == [0x100, 0x205, 0x20F, 0x210]

    def test_region_is_cut_at_the_end_of_its_space(self, pair):
        _, receiver = pair
        receiver.accept_none()
        assert receiver.add_range(0x7F0, 0x100) == 16
        assert receiver.remove_range(0x7F0, 0x100) == 16

    def test_nothing_admitted_is_an_error_with_its_code(self, pair):
        _, receiver = pair
        receiver.accept_none()
        with pytest.raises(Error) as caught:
            receiver.recv(timeout=0.05)
        assert caught.value.code == lib.QELVA_NO_ID_ENABLED
        assert caught.value.name == "QELVA_NO_ID_ENABLED"
        assert caught.value.text == "Receive operation with no CAN identifier enabled"

    def test_identifiers_out_of_their_space_are_refused_before_the_library(self, pair):
        _, receiver = pair
        with pytest.raises(ValueError):
            receiver.add_id(0x800)
        with pytest.raises(ValueError):
            receiver.add_id(0x20000000, extended=True)


class TestErrors:
    def test_unserved_net_raises_with_code_name_and_text(self):
        with pytest.raises(Error) as caught:
            qelva.Net(200)
        error = caught.value
        assert (error.code, error.name, error.text) == (2, "QELVA_NET_NOT_FOUND", "CAN device not present")
        assert error.call == "canOpen"
        assert str(error) == "canOpen: QELVA_NET_NOT_FOUND (0x00000002): CAN device not present"

    def test_net_numbers_outside_0_to_255_are_refused(self):
        for net in (-1, 256):
            with pytest.raises(ValueError):
                qelva.Net(net)

    def test_a_closed_net_raises_invalid_handle(self, loopback_net):
        net = qelva.Net(loopback_net)
        net.close()
        net.close()  # a second close does nothing
        for call in (lambda: net.recv(0), lambda: net.send(Frame(1)), net.status):
            with pytest.raises(Error) as caught:
                call()
            assert caught.value.code == lib.QELVA_INVALID_HANDLE

    def test_send_event_refuses_a_frame_identifier(self, loopback_net):
        with qelva.Net(loopback_net) as net:
            with pytest.raises(Error) as caught:
                net.send_event(0x40000100)
            assert caught.value.code == lib.QELVA_INVALID_PARAMETER

    def test_unknown_command_gives_the_nets_answer(self, loopback_net):
        # A command no table sizes goes without a buffer (the loopback refuses
        # its null argument); declared with its size it reaches the switch.
        with qelva.Net(loopback_net) as net:
            with pytest.raises(Error) as caught:
                net.command(0x1234)
            assert caught.value.code == lib.QELVA_INVALID_PARAMETER
            assert net.try_command(0x1234) is None
            with pytest.raises(ValueError, match="no command table"):
                net.command(0x1234, 0)
            qelva.register_command(0x1235, 4, 4)
            with pytest.raises(Error) as caught:
                net.command(0x1235, 0)
            assert caught.value.code == lib.QELVA_NOT_SUPPORTED
            assert net.try_command(0x1235, 0) is None

    @pytest.mark.parametrize(
        "text",
        # cansend's verdicts (every case of tests/data/frame_grammar.tsv is in test_frame_grammar.py)
        ["123", "#11", "XYZ#11", "123#1", "123#GG", "123##", "123##G11", "123#11_F", "1234#00", "0000123#00",
         "123#11..22"],
    )
    def test_bad_frame_text_is_refused(self, text):
        with pytest.raises(ValueError):
            Frame.parse(text)

    @pytest.mark.parametrize(
        "arguments",
        [dict(id=0x123, data=bytes(9)), dict(id=0x123, data=bytes(65), fd=True), dict(id=0x123, data=b"\1", dlc=3),
         dict(id=0x123, remote=True, fd=True), dict(id=0x20000000, extended=True), dict(id=0x123, dlc=16)],
    )
    def test_impossible_frames_are_refused(self, arguments):
        with pytest.raises(ValueError):
            Frame(**arguments)

    @pytest.mark.parametrize(
        "field, value",
        [("data", bytes(65)), ("data", "text"), ("dlc", 300), ("id", 0x800), ("id", 2**40)],
    )
    def test_frames_changed_after_they_were_made_are_checked_before_their_record(self, loopback_net, field, value):
        # A record's data field is 64 bytes: longer data would be written past it.
        with qelva.Net(loopback_net) as net:
            frame = Frame(0x123, b"\1")
            setattr(frame, field, value)
            with pytest.raises(ValueError):
                net.send(frame)
            with pytest.raises(ValueError):
                frame.record()


class TestCommandArguments:
    """canIoctl's argument is sized from the command table: the library never
    gets a buffer smaller than what the command writes."""

    def test_statistics_in_a_buffer_of_their_own_many_times(self, virtual_net):
        # 0x8103 writes 64 bytes: an int or a short buffer once corrupted the heap.
        from qelva import virtual

        with qelva.Net(virtual_net) as net:
            for _ in range(1000):
                stats = net.command(virtual.QELVA_VIRTUAL_CMD_STATS)
            assert isinstance(stats, virtual.QelvaVirtualStats) and stats.clockUs > 0
            for too_small in (0, bytearray(4), bytearray(63), ctypes.c_uint32(), (ctypes.c_uint8 * 8)()):
                with pytest.raises(ValueError):
                    net.command(virtual.QELVA_VIRTUAL_CMD_STATS, too_small)
            assert net.command(virtual.QELVA_VIRTUAL_CMD_STATS, bytearray(64))[:4] == bytes(4)

    def test_the_clock_comes_whole(self, virtual_net):
        from qelva import virtual

        with qelva.Net(virtual_net) as net:
            for argument in (None, 0):
                clock = net.command(7, argument)
                stats = net.command(virtual.QELVA_VIRTUAL_CMD_STATS)
                assert 0 < clock <= stats.clockUs < clock + 10_000_000
            assert net.command(8) == 1_000_000

    @pytest.mark.parametrize(
        "number, argument, error",
        [
            pytest.param(29, 0, ValueError, id="256-byte record given as an int"),
            pytest.param(29, bytearray(255), ValueError, id="256-byte record, one byte short"),
            pytest.param(29, bytes(256), ValueError, id="a reply into read-only bytes"),
            pytest.param(0x8004, 2**32, ValueError, id="value beyond 32 bits"),
            pytest.param(0x8004, -1, ValueError, id="negative value"),
            pytest.param(7, 2**64, ValueError, id="value beyond 64 bits"),
            pytest.param(0x8006, lib.QelvaBaudrateX(), ValueError, id="24-byte record for a 40-byte reply"),
            pytest.param(0x8004, "1", TypeError, id="text"),
            pytest.param(0x8004, 1.5, TypeError, id="float"),
        ],
    )
    def test_arguments_that_do_not_fit_are_refused_before_the_library(self, loopback_net, number, argument, error):
        with qelva.Net(loopback_net) as net:
            net._lib = _Recording(lib.load())
            with pytest.raises(error):
                net.command(number, argument)
            assert net._lib.calls == []

    def test_replies_in_their_records(self, loopback_net):
        with qelva.Net(loopback_net) as net:
            net.bitrate = 250000
            assert net.command(lib.QELVA_CMD_GET_BAUDRATE) == 250000
            assert net.command(lib.QELVA_CMD_GET_BAUDRATE, 0) == 250000
            assert net.command(lib.QELVA_CMD_SET_BAUDRATE, 125000) == 125000
            assert net.bitrate == 125000
            net.set_bitrate_x(500000, 2000000)
            record = net.command(lib.QELVA_CMD_GET_BAUDRATE_X)
            assert isinstance(record, lib.QelvaBaudrateX)
            assert (record.mode, record.arbitrationRate, record.dataRate) == (1, 500000, 2000000)
            buffer = bytearray(8)
            assert net.command(lib.QELVA_CMD_GET_BAUDRATE, buffer) is buffer
            assert int.from_bytes(buffer[:4], "little") == 125000

    def test_a_plug_in_command_declared_by_the_caller(self, loopback_net):
        qelva.register_command(0x9001, 0, 16)
        with qelva.Net(loopback_net) as net:
            with pytest.raises(ValueError):
                net.command(0x9001, bytearray(8))
            with pytest.raises(Error) as caught:
                net.command(0x9001, bytearray(16))
            assert caught.value.code == lib.QELVA_NOT_SUPPORTED


class _Recording:
    """The library with its canIoctl calls recorded."""

    def __init__(self, library):
        self._library = library
        self.calls = []

    def canIoctl(self, *arguments):
        self.calls.append(arguments)
        return self._library.canIoctl(*arguments)

    def __getattr__(self, name):
        return getattr(self._library, name)


class TestNumbersOutOfRange:
    """Every number reaches the library as a 32-bit value; one that does not
    fit raises ValueError instead of being cut."""

    @pytest.mark.parametrize(
        "arguments",
        [dict(rx_queue_size=2**33), dict(tx_queue_size=-1), dict(tx_timeout_ms=2**32), dict(mode=2**32),
         dict(read_wait_ms=0), dict(read_wait_ms=2**40)],
        ids=lambda a: ",".join(f"{k}={v}" for k, v in a.items()),
    )
    def test_open(self, loopback_net, arguments):
        with pytest.raises(ValueError):
            qelva.Net(loopback_net, **arguments)

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda net: net.add_range(0, 2**40), id="add_range count 2**40"),
            pytest.param(lambda net: net.add_range(0, -1), id="add_range count -1"),
            pytest.param(lambda net: net.remove_range(0, 2**32), id="remove_range count 2**32"),
            pytest.param(lambda net: net.add_id(2**32 + 0x123), id="identifier beyond 32 bits"),
            pytest.param(lambda net: setattr(net, "bitrate", 2**32 + 500000), id="bit rate beyond 32 bits"),
            pytest.param(lambda net: net.set_bitrate_x(-500000), id="negative arbitration rate"),
            pytest.param(lambda net: net.set_bitrate_x(500000, 2**33), id="data rate beyond 32 bits"),
            pytest.param(lambda net: net.send_event(2**32 + lib.EVENT_USER_FIRST), id="event word beyond 32 bits"),
        ],
    )
    def test_calls(self, loopback_net, call):
        with qelva.Net(loopback_net, accept_all=False) as net:
            with pytest.raises(ValueError):
                call(net)
            with pytest.raises(Error) as caught:
                net.recv(timeout=0)  # nothing was admitted on the way
            assert caught.value.code == lib.QELVA_NO_ID_ENABLED

    @pytest.mark.parametrize(
        "call",
        [
            pytest.param(lambda: qelva.format_error(2**32), id="result code beyond 32 bits"),
            pytest.param(lambda: qelva.EventText(bitrate=2**32), id="event texts' bit rate"),
            pytest.param(lambda: qelva.EventText(controller_type=256), id="controller type beyond a byte"),
            pytest.param(lambda: qelva.frame_image(Frame(0x123), error_type=4), id="error type beyond 2 bits"),
            pytest.param(lambda: qelva.frame_image(Frame(0x123), segment=32), id="segment beyond 5 bits"),
            pytest.param(lambda: qelva.virtual.error_frame_value(0x100), id="capture byte beyond a byte"),
        ],
    )
    def test_device_free_functions(self, call):
        with pytest.raises(ValueError):
            call()

    def test_the_largest_values_still_pass(self, loopback_net):
        with qelva.Net(loopback_net, accept_all=False) as net:
            assert net.add_range(0, lib.U32_MAX) == 0x800  # cut by the library at the end of the space


def test_overrun_is_reported_once_then_the_queued_frames_follow(any_net):
    with qelva.Net(any_net) as sender, qelva.Net(any_net, rx_queue_size=4) as receiver:
        sender.send([Frame(0x100 + i) for i in range(10)])
        deadline = time.monotonic() + 5
        while receiver.status().rx_pending < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
        with pytest.raises(Error) as caught:
            receiver.recv(timeout=1)
        assert caught.value.code == lib.QELVA_MESSAGE_LOST
        assert [receiver.recv(timeout=1).id for _ in range(4)] == [0x100, 0x101, 0x102, 0x103]
        assert receiver.recv(timeout=0) is None
        assert receiver.status().dropped == 6


def test_close_releases_a_receive_waiting_in_another_thread(loopback_net):
    net = qelva.Net(loopback_net)
    outcome = []

    def wait():
        try:
            outcome.append(net.recv(timeout=None))
        except Error as error:
            outcome.append(error.code)

    thread = threading.Thread(target=wait)
    thread.start()
    time.sleep(0.1)
    net.close()
    thread.join(timeout=10)
    assert not thread.is_alive()
    assert outcome[0] in (lib.QELVA_HANDLE_FORCED_CLOSE, lib.QELVA_INVALID_HANDLE)


def test_status_bitrate_and_commands(loopback_net):
    with qelva.Net(loopback_net) as sender, qelva.Net(loopback_net) as receiver:
        status = receiver.status()
        assert status.library_version == lib.LIBRARY_VERSION
        assert status.driver_version == 0x1000
        sender.send([Frame(1), Frame(2), Frame(3)])
        assert receiver.status().rx_pending == 3
        receiver.bitrate = 500000
        assert receiver.bitrate == 500000
        receiver.set_bitrate_x(500000, 2000000)
        assert receiver.get_bitrate_x() == qelva.BitrateX(1, 500000, 2000000)
        assert receiver.command(lib.QELVA_CMD_GET_BAUDRATE, 0) == 500000


# ---------------------------------------------------------------------------
# Device-free functions
# ---------------------------------------------------------------------------

@pytest.mark.parametrize(
    "code, kind, text",
    [
        (0, 0, "No error"),
        (0xE0000001, 1, "QELVA_RX_TIMEOUT"),
        (0xE0000003, 0, "Unknown error 0xE0000003"),
        (0xE0000003, 1, "QELVA_UNKNOWN 0xE0000003"),
        (0xFFFFFFFF, 0, "Unknown error 0xFFFFFFFF"),
        (3, 0, "Unknown error 0x00000003"),
    ],
)
def test_format_error(code, kind, text):
    assert qelva.format_error(code, kind) == text


def test_format_error_refuses_an_unknown_kind():
    with pytest.raises(ValueError):
        qelva.format_error(0, 2)


@pytest.mark.parametrize(
    "event, text",
    [
        (Frame(lib.EVENT_CONTROLLER_STATE, bytes([0, 0xC0, 3, 0, 0, 1, 0, 0])),
         "Controller bus-off; DMA stalls 3; Overruns: Ctrl 0, FIFO 1"),
        (Frame(lib.EVENT_BITRATE, bytes([2, 0, 0, 0x40]) + (500000).to_bytes(4, "little")),
         "Baudrate 0x40000002 (500000 baud) LOM"),
        (Frame(0x400000AB, bytes(8)), "User event 0xab"),
    ],
)
def test_event_texts(event, text):
    assert qelva.event_text(event) == text


def test_event_text_keeps_the_bus_load_history():
    texts = qelva.EventText(ticks_per_second=1_000_000, bitrate=1_000_000)
    first = Frame(lib.EVENT_BUSLOAD, (1000).to_bytes(8, "little"))
    second = Frame(lib.EVENT_BUSLOAD, (251000).to_bytes(8, "little"))
    assert texts.describe(first, timestamp=1_000_000) == (0, "First Busload event")
    assert texts.describe(second, timestamp=2_000_000) == (0, "Busload 25%")
    assert texts.describe(second, timestamp=0) == (lib.QELVA_INVALID_PARAMETER, "Invalid timestamp")


def _crc15(bits):
    register = 0
    for bit in bits:
        feedback = bit ^ (register >> 14 & 1)
        register = (register << 1) & 0x7FFF
        if feedback:
            register ^= 0x4599
    return register


def _unstuffed_head(frame):
    """Start of frame through the data field of an 11-bit data frame."""
    bits = [0] + [frame.id >> (10 - i) & 1 for i in range(11)] + [0, 0, 0]
    bits += [frame.dlc >> (3 - i) & 1 for i in range(4)]
    for byte in frame.data:
        bits += [byte >> (7 - i) & 1 for i in range(8)]
    return bits


@pytest.mark.parametrize("text", ["123#AA55", "000#0000000000000000", "7FF#FFFFFFFFFFFFFFFF", "555#"])
def test_frame_image_against_an_independent_crc_and_stuffing(text):
    frame = Frame.parse(text)
    image = qelva.frame_image(frame)
    head = _unstuffed_head(frame)
    assert image.crc == _crc15(head)
    bits = [int(b) for b in image.bits]
    assert len(bits) == image.bit_count == image.field_positions["end"]
    # Every stuff bit is the complement of the five equal bits before it.
    for position in image.stuff_bits:
        assert len(set(bits[position - 5 : position])) == 1 and bits[position] != bits[position - 1]
    unstuffed = [b for i, b in enumerate(bits) if i not in image.stuff_bits]
    crc_bits = [image.crc >> (14 - i) & 1 for i in range(15)]
    assert unstuffed[: len(head) + 15] == head + crc_bits
    assert unstuffed[len(head) + 15 :] == [1] * 10  # delimiters, ack slot, end of frame


def test_frame_image_with_an_injected_form_error_differs():
    frame = Frame.parse("123#AA55")
    clean = qelva.frame_image(frame)
    broken = qelva.frame_image(frame, error_type=lib.ERROR_TYPE_FORM, segment=lib.SEGMENT_CRC_DELIMITER)
    assert broken.bits != clean.bits and broken.bit_count == clean.bit_count


def test_frame_image_refuses_fd_frames():
    with pytest.raises(ValueError):
        qelva.frame_image(Frame(0x1, b"\1", fd=True))


class _WithoutOperations:
    """The library as a net without some record formats: those functions
    answer QELVA_NOT_IMPLEMENTED, as the library does for a backend's empty slot."""

    def __init__(self, library, missing):
        self._library = library
        self._missing = missing

    def __getattr__(self, name):
        if name in self._missing:
            return lambda *arguments: lib.QELVA_NOT_IMPLEMENTED
        return getattr(self._library, name)


@pytest.mark.parametrize(
    "missing, stamped",
    [
        (("canTakeX", "canReadX", "canWriteX"), True),
        (("canTakeX", "canReadX", "canWriteX", "canTakeT", "canReadT"), False),
    ],
    ids=["T records", "plain records"],
)
def test_nets_without_x_records_fall_back(loopback_net, missing, stamped):
    with qelva.Net(loopback_net) as sender, qelva.Net(loopback_net) as receiver:
        sender._lib = receiver._lib = _WithoutOperations(lib.load(), missing)
        receiver._receive_in(qelva.net.RECEIVE_FORMATS[0])  # X first, as a new Net starts
        sent = [Frame(0x123, b"\xAA\x55"), Frame(0x1ABCDEF, bytes(8), extended=True), Frame(0x7, remote=True, dlc=2)]
        assert sender.send(sent) == 3
        got = [receiver.recv(timeout=5) for _ in sent]
        assert got == sent
        assert all((f.timestamp > 0) == stamped for f in got)
        assert receiver._rx_format[0] == ("T" if stamped else "")
        with pytest.raises(ValueError, match="FD"):
            sender.send(Frame(0x1, b"\1", fd=True))


class _RefusingFd:
    """The library as a remote net whose server cannot carry FD frames: the
    backend refuses such a write with QELVA_NOT_SUPPORTED, frame by frame."""

    def __init__(self, library):
        self._library = library
        self.refusing = True

    def canWriteX(self, handle, records, count, overlapped):
        if self.refusing and any(records[i].flags & lib.FRAMEX_FLAG_EXTENDED_LENGTH for i in range(count._obj.value)):
            count._obj.value = 0  # none taken
            return lib.QELVA_NOT_SUPPORTED
        return self._library.canWriteX(handle, records, count, overlapped)

    def __getattr__(self, name):
        return getattr(self._library, name)


def test_an_fd_frame_refused_once_keeps_the_net_in_x_records(loopback_net):
    from can import CanOperationError, Message

    from qelva.can_interface import QelvaBus

    with qelva.Net(loopback_net) as sender, QelvaBus(loopback_net) as bus, qelva.Net(loopback_net) as receiver:
        sender._lib = refusing = _RefusingFd(lib.load())
        with pytest.raises(Error) as caught:
            sender.send(Frame(0x10, b"\1", fd=True))
        assert caught.value.code == lib.QELVA_NOT_SUPPORTED and caught.value.sent == 0
        assert sender.send(Frame(0x11, b"\2")) == 1
        refusing.refusing = False  # the same net takes FD frames again: its record form was kept
        assert sender.send(Frame(0x12, bytes(range(12)), fd=True, brs=True)) == 1
        assert [receiver.recv(timeout=5) for _ in range(2)] == [Frame(0x11, b"\2"),
                                                               Frame(0x12, bytes(range(12)), fd=True, brs=True)]
        bus.qelva_net._lib = _RefusingFd(lib.load())
        with pytest.raises(CanOperationError) as caught:
            bus.send(Message(arbitration_id=0x10, is_fd=True, data=b"\1", is_extended_id=False))
        assert caught.value.error_code == lib.QELVA_NOT_SUPPORTED
        bus.send(Message(arbitration_id=0x13, data=b"\3", is_extended_id=False))
        assert receiver.recv(timeout=5) == Frame(0x13, b"\3")
        assert sender._send_classic is None and bus.qelva_net._send_classic is None


def test_error_frame_texts_go_as_their_events(pair):
    sender, receiver = pair
    assert sender.send(["123#11", "20000088#0000840300000800", "20000044#0001030000010000", "124#22"]) == 4
    got = [str(receiver.recv(timeout=5)) for _ in range(4)]
    assert got == ["123#11", "40000002#0083000800000000", "40000000#00C0030000010000", "124#22"]
    with pytest.raises(ValueError, match="no controller event"):
        sender.send("20000001#")  # tx timeout: no event means it
