"""The python-can interface "qelva" on live nets."""

import asyncio
import os
import select
import shutil
import subprocess
import sys
import time

import can
import pytest
from can import BusState, CanInitializationError, CanOperationError, Message

import qelva
from qelva import Frame, lib
from qelva.can_interface import QelvaBus, filter_regions, parse_channel


@pytest.fixture
def buses(any_net):
    with can.Bus(interface="qelva", channel=any_net) as sender, can.Bus(interface="qelva", channel=any_net) as receiver:
        yield sender, receiver


def _same_frame(sent, received):
    assert received is not None, "nothing received"
    for field in ("arbitration_id", "is_extended_id", "is_remote_frame", "is_fd", "bitrate_switch",
                  "error_state_indicator", "dlc"):
        assert getattr(received, field) == getattr(sent, field), field
    assert bytes(received.data) == bytes(sent.data)
    assert received.is_rx and not received.is_error_frame


MESSAGES = [
    pytest.param(Message(arbitration_id=0x123, data=b"\xAA\x55", is_extended_id=False), id="11-bit"),
    pytest.param(Message(arbitration_id=0x1ABCDEF0, data=bytes(range(8))), id="29-bit 8 bytes"),
    pytest.param(Message(arbitration_id=0x7FF, data=b"", is_extended_id=False), id="no data"),
    pytest.param(Message(arbitration_id=0x10, is_remote_frame=True, dlc=3, is_extended_id=False), id="remote dlc 3"),
    pytest.param(Message(arbitration_id=0x10, is_fd=True, bitrate_switch=True, data=bytes(range(64)),
                         is_extended_id=False), id="FD 64 bytes with bit-rate switch"),
    pytest.param(Message(arbitration_id=0x10, is_fd=True, error_state_indicator=True, data=bytes(range(20))),
                 id="FD 20 bytes with ESI, 29-bit"),
]


@pytest.mark.parametrize("message", MESSAGES)
def test_message_round_trip(buses, message):
    sender, receiver = buses
    sender.send(message)
    _same_frame(message, receiver.recv(timeout=5))
    assert receiver.recv(timeout=0) is None


def test_fd_data_is_padded_to_its_length_code(buses):
    sender, receiver = buses
    sender.send(Message(arbitration_id=0x10, is_fd=True, data=b"\x01" * 9, is_extended_id=False))
    received = receiver.recv(timeout=5)
    assert received.dlc == 12 and bytes(received.data) == b"\x01" * 9 + b"\0" * 3


@pytest.mark.parametrize("channel, net", [(3, 3), ("3", 3), ("qelva3", 3), ("QELVA12", 12), ("0x10", 16)])
def test_channel_names(channel, net):
    assert parse_channel(channel) == net


@pytest.mark.parametrize("channel", ["can0", "qelva", -1, 256, "qelva256", None, 1.5])
def test_bad_channels_are_refused(channel):
    with pytest.raises(ValueError):
        parse_channel(channel)


def test_timestamps_are_monotonic_seconds_near_the_clock(buses):
    sender, receiver = buses
    before = time.time()
    for i in range(50):
        sender.send(Message(arbitration_id=i, is_extended_id=False))
    stamps = [receiver.recv(timeout=5).timestamp for _ in range(50)]
    assert stamps == sorted(stamps)
    assert before - 5 < stamps[0] < time.time() + 5
    assert stamps[-1] - stamps[0] < 5


def test_device_timestamps_are_the_records_in_seconds(loopback_net):
    with qelva.Net(loopback_net) as sender, QelvaBus(loopback_net, timestamps="device") as receiver:
        sender.send(Frame(1))
        message = receiver.recv(timeout=5)
        sender.send(Frame(2))
        with qelva.Net(loopback_net) as probe:
            sender.send(Frame(3))
            ticks = probe.recv(timeout=5).timestamp
        later = receiver.recv(timeout=5)
        assert 0 < message.timestamp <= later.timestamp <= ticks / 1e6


@pytest.mark.parametrize("own", [False, True])
def test_own_reception(any_net, own):
    with QelvaBus(any_net, receive_own_messages=own) as bus, QelvaBus(any_net) as other:
        message = Message(arbitration_id=0x321, data=b"\x01\x02", is_extended_id=False)
        bus.send(message)
        _same_frame(message, other.recv(timeout=5))
        echo = bus.recv(timeout=0.5)
        if own:
            assert echo is not None and not echo.is_rx and echo.arbitration_id == 0x321
            assert bytes(echo.data) == b"\x01\x02"
        else:
            assert echo is None


@pytest.mark.parametrize(
    "filters, regions, exact",
    [
        (None, [(0, 0x800), (0x20000000, 0x20000000)], True),
        ([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}], [(0x123, 1)], True),
        ([{"can_id": 0x123, "can_mask": 0x1FFFFFFF, "extended": True}], [(0x20000123, 1)], True),
        ([{"can_id": 0x120, "can_mask": 0x7F0, "extended": False}], [(0x120, 16)], True),
        # no "extended": both spaces; 0x7FF over 29-bit ids fixes only the low bits
        ([{"can_id": 0x123, "can_mask": 0x7FF}], [(0x123, 1), (0x20000000, 0x20000000)], False),
        # a mask with a hole: the covering region in the library, the rest in software
        ([{"can_id": 0x101, "can_mask": 0x701, "extended": False}], [(0x100, 0x100)], False),
        # bits above the space: nothing of that space can match
        ([{"can_id": 0x1000, "can_mask": 0x1FFFFFFF}], [(0x20001000, 1)], True),
        ([{"can_id": 0, "can_mask": 0, "extended": False}], [(0, 0x800)], True),
    ],
)
def test_filter_regions(filters, regions, exact):
    assert filter_regions(filters) == (regions, exact)


FILTER_CASES = [
    pytest.param([{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}], [0x123], id="one 11-bit id"),
    pytest.param([{"can_id": 0x200, "can_mask": 0x7F0, "extended": False}], [0x205, 0x20F], id="range"),
    pytest.param([{"can_id": 0x001, "can_mask": 0x001, "extended": False}], [0xFF, 0x123, 0x205, 0x20F], id="odd ids: software"),
    pytest.param([{"can_id": 0x123, "can_mask": 0x1FFFFFFF, "extended": True}], ["x123"], id="29-bit id"),
    pytest.param([{"can_id": 0x123, "can_mask": 0x7FF}], [0x123, "x123"], id="no extended key: both spaces"),
    pytest.param([{"can_id": 0x205, "can_mask": 0x7FF, "extended": False},
                  {"can_id": 0x100, "can_mask": 0x700, "extended": False}], [0x123, 0x205], id="two filters"),
]


@pytest.mark.parametrize("filters, expected", FILTER_CASES)
def test_filters_deliver_exactly_what_python_can_would(any_net, filters, expected):
    sent = [Message(arbitration_id=i, is_extended_id=False) for i in (0x100 - 1, 0x123, 0x205, 0x20F, 0x210)]
    sent.append(Message(arbitration_id=0x123, is_extended_id=True))
    sent.append(Message(arbitration_id=0x12345, is_extended_id=True))
    with QelvaBus(any_net) as sender, QelvaBus(any_net, can_filters=filters) as receiver:
        reference = can.Bus(interface="virtual", channel=f"ref{any_net}", can_filters=filters)
        for message in sent:
            sender.send(message)
        got = []
        while True:
            message = receiver.recv(timeout=0.3)
            if message is None:
                break
            got.append(("x%X" % message.arbitration_id) if message.is_extended_id else message.arbitration_id)
        wanted = [m for m in sent if reference._matches_filters(m)]
        reference.shutdown()
        assert got == expected == [("x%X" % m.arbitration_id) if m.is_extended_id else m.arbitration_id for m in wanted]


def test_exact_filters_are_applied_by_the_library(loopback_net):
    filters = [{"can_id": 0x123, "can_mask": 0x7FF, "extended": False}]
    with qelva.Net(loopback_net) as sender, QelvaBus(loopback_net, can_filters=filters) as receiver:
        sender.send([Frame(0x100), Frame(0x123), Frame(0x124)])
        assert receiver.status().rx_pending == 1
        receiver.set_filters(None)
        sender.send([Frame(0x100), Frame(0x124)])
        assert receiver.status().rx_pending == 3


# Events and the SocketCAN error frames they are (docs/error-frames.md):
# (event word, payload, class bits, data bytes); one line of intent per row.
ERROR_FRAME_ROWS = [
    pytest.param(lib.EVENT_CAN_ERROR, [0, 0x83, 0, 8], 0x088, "0000840300000800", id="stuff error sending, TEC 8"),
    pytest.param(lib.EVENT_CAN_ERROR, [0, 0x20, 5, 0], 0x088, "0000010000000005", id="bit error receiving, REC 5"),
    pytest.param(lib.EVENT_CAN_ERROR, [0, 0x78, 1, 2], 0x088, "0000021800000201", id="form error, CRC delimiter"),
    pytest.param(lib.EVENT_CAN_ERROR, [0, 0xD9, 0, 0x80], 0x088, "0000801900008000", id="other error, ACK slot"),
    pytest.param(lib.EVENT_CONTROLLER_STATE, [0, 0x00], 0x084, "0040000000000000", id="back to error active"),
    pytest.param(lib.EVENT_CONTROLLER_STATE, [0, 0x40], 0x084, "000C000000000000", id="warning"),
    pytest.param(lib.EVENT_CONTROLLER_STATE, [0, 0x80], 0x084, "0030000000000000", id="error passive"),
    pytest.param(lib.EVENT_CONTROLLER_STATE, [0, 0xC0], 0x0C0, "0000000000000000", id="bus-off"),
    pytest.param(lib.EVENT_CONTROLLER_STATE, [0, 0xC0, 3, 0, 0, 1], 0x0C4, "0001030000010000",
                 id="bus-off with DMA stalls and a FIFO overrun"),
    pytest.param(lib.EVENT_CONTROLLER_STATE, [0, 0x41], 0x084, "4100000000000000", id="unknown state code"),
]


@pytest.mark.parametrize("word, payload, classes, data", ERROR_FRAME_ROWS)
def test_events_are_socketcan_error_frames_both_ways(loopback_net, word, payload, classes, data):
    event = bytes(payload).ljust(8, b"\0")
    with qelva.Net(loopback_net) as controller, QelvaBus(loopback_net) as bus, qelva.Net(loopback_net) as probe:
        controller.send_event(word, event)
        error = bus.recv(timeout=5)
        assert error.is_error_frame and not error.is_extended_id
        assert (error.arbitration_id, bytes(error.data).hex().upper(), error.dlc) == (classes, data, 8)
        assert probe.recv(timeout=5).data == event
        # Sent back, the error frame is the event it was.
        bus.send(Message(arbitration_id=classes, is_error_frame=True, data=bytes.fromhex(data)))
        echoed = probe.recv(timeout=5)
        assert (echoed.id, echoed.data) == (word, event)


@pytest.mark.parametrize(
    "classes, data, events",
    [
        pytest.param(0x020, "", [(lib.EVENT_CAN_ERROR, [0, 0xD9])], id="no acknowledge alone"),
        pytest.param(0x080, "", [(lib.EVENT_CAN_ERROR, [0, 0xD9])], id="a bus error alone"),
        pytest.param(0x004, "0010000000000000", [(lib.EVENT_CONTROLLER_STATE, [0, 0x80])],
                     id="a state change without the bus-error class (another writer's)"),
        pytest.param(0x100, "", [(lib.EVENT_CONTROLLER_STATE, [0, 0x00])], id="restarted after bus-off"),
        pytest.param(0x004, "0020000000000000", [(lib.EVENT_CONTROLLER_STATE, [0, 0x80])], id="tx passive only"),
        pytest.param(0x004, "0001000000000000", [(lib.EVENT_CONTROLLER_STATE, [0, 0xFF, 0, 1])],
                     id="an overflow without counts"),
        pytest.param(0x20C, "0010040300000080", [(lib.EVENT_CAN_ERROR, [0, 0xA3, 0x80, 0]),
                                                  (lib.EVENT_CONTROLLER_STATE, [0, 0x80])],
                     id="protocol and state in one frame, counters flag"),
    ],
)
def test_foreign_error_frames_become_their_events(loopback_net, classes, data, events):
    with QelvaBus(loopback_net) as bus, qelva.Net(loopback_net) as probe:
        bus.send(Message(arbitration_id=classes, is_error_frame=True, data=bytes.fromhex(data)))
        got = [probe.recv(timeout=5) for _ in events]
        assert [(f.id, f.data) for f in got] == [(w, bytes(p).ljust(8, b"\0")) for w, p in events]
        assert probe.recv(timeout=0.1) is None


@pytest.mark.parametrize("classes", [0x001, 0x002, 0x010, 0x000])
def test_error_frames_that_mean_no_event_are_refused(loopback_net, classes):
    with QelvaBus(loopback_net) as bus:
        with pytest.raises(CanOperationError, match="no controller event"):
            bus.send(Message(arbitration_id=classes, is_error_frame=True, data=bytes(8)))


def test_bus_state_from_controller_events(loopback_net):
    with qelva.Net(loopback_net) as controller, QelvaBus(loopback_net) as bus:
        assert bus.state == BusState.ACTIVE
        for code, state in [(lib.CONTROLLER_STATE_ERROR_PASSIVE, BusState.PASSIVE),
                            (lib.CONTROLLER_STATE_BUS_OFF, BusState.ERROR),
                            (lib.CONTROLLER_STATE_OK, BusState.ACTIVE)]:
            controller.send_event(lib.EVENT_CONTROLLER_STATE, bytes([0, code, 0, 0, 0, 0, 0, 0]))
            frame = bus.recv(timeout=5)
            assert frame.is_error_frame
            assert bus.state == state


def test_other_events_and_disabled_error_frames_give_no_message(loopback_net):
    with qelva.Net(loopback_net) as controller, QelvaBus(loopback_net, error_frames=False) as bus:
        controller.send_event(lib.EVENT_BUSLOAD, bytes(8))
        controller.send_event(lib.EVENT_CONTROLLER_STATE, bytes([0, lib.CONTROLLER_STATE_BUS_OFF, 0, 0, 0, 0, 0, 0]))
        controller.send_event(lib.EVENT_USER_FIRST, bytes(8))
        controller.send(Frame(0x55))
        message = bus.recv(timeout=5)
        assert message.arbitration_id == 0x55 and not message.is_error_frame
        assert bus.state == BusState.ERROR


def test_errors_carry_the_library_code(loopback_net):
    with pytest.raises(CanInitializationError) as caught:
        can.Bus(interface="qelva", channel=200)
    assert caught.value.error_code == lib.QELVA_NET_NOT_FOUND
    assert "QELVA_NET_NOT_FOUND" in str(caught.value)
    bus = QelvaBus(loopback_net)
    with pytest.raises(CanOperationError):
        bus.send(Message(arbitration_id=1, is_error_frame=True))
    with pytest.raises(CanOperationError):
        bus.send(Message(arbitration_id=1, data=bytes(9), check=False))
    bus.shutdown()
    bus.shutdown()  # twice is fine
    with pytest.raises(CanOperationError):
        bus.send(Message(arbitration_id=1))
    with pytest.raises(CanOperationError):
        bus.recv(timeout=0)


def test_bitrate_arguments_reach_the_net(loopback_net):
    with QelvaBus(loopback_net, bitrate=250000) as bus:
        assert bus.qelva_net.bitrate == 250000
    with QelvaBus(loopback_net, bitrate=500000, data_bitrate=2000000, fd=True) as bus:
        assert bus.qelva_net.get_bitrate_x() == qelva.BitrateX(1, 500000, 2000000)
    with pytest.raises(ValueError):
        QelvaBus(loopback_net, data_bitrate=2000000)


def test_overrun_is_counted_and_reception_goes_on(loopback_net, caplog):
    with qelva.Net(loopback_net) as sender, QelvaBus(loopback_net, rx_queue_size=4) as bus:
        sender.send([Frame(0x100 + i) for i in range(10)])
        got = [bus.recv(timeout=1) for _ in range(4)]
        assert [m.arbitration_id for m in got] == [0x100, 0x101, 0x102, 0x103]
        assert bus.overruns == 1
        assert "lost" in caplog.text
        assert bus.status().dropped == 6


def test_send_periodic_through_the_default_task(buses):
    sender, receiver = buses
    task = sender.send_periodic(Message(arbitration_id=0x99, data=b"\x01", is_extended_id=False), 0.01)
    try:
        got = [receiver.recv(timeout=5) for _ in range(5)]
    finally:
        task.stop()
    assert all(m is not None and m.arbitration_id == 0x99 for m in got)
    assert got[-1].timestamp > got[0].timestamp


def test_notifier_and_buffered_reader(buses):
    sender, receiver = buses
    reader = can.BufferedReader()
    notifier = can.Notifier(receiver, [reader], timeout=0.05)
    try:
        for i in range(20):
            sender.send(Message(arbitration_id=i, is_extended_id=False))
        got = [reader.get_message(timeout=5) for _ in range(20)]
    finally:
        notifier.stop()
    assert [m.arbitration_id for m in got] == list(range(20))


@pytest.mark.skipif(sys.platform == "win32", reason="fileno needs a POSIX system")
def test_fileno_is_readable_while_a_message_waits(loopback_net):
    with qelva.Net(loopback_net) as sender, QelvaBus(loopback_net) as bus:
        fd = bus.fileno()
        assert select.select([fd], [], [], 0)[0] == []
        sender.send([Frame(1), Frame(2)])
        assert select.select([fd], [], [], 5)[0] == [fd]
        assert bus.recv(0).arbitration_id == 1
        # The pump may still be taking the second frame from the net.
        assert select.select([fd], [], [], 5)[0] == [fd]
        assert bus.recv(0).arbitration_id == 2
        assert bus.recv(0) is None
        assert select.select([fd], [], [], 0)[0] == []


@pytest.mark.skipif(sys.platform == "win32", reason="fileno needs a POSIX system")
def test_asyncio_notifier_uses_the_descriptor(loopback_net):
    async def main():
        with qelva.Net(loopback_net) as sender, QelvaBus(loopback_net) as bus:
            reader = can.AsyncBufferedReader()
            notifier = can.Notifier(bus, [reader], loop=asyncio.get_running_loop())
            try:
                sender.send([Frame(7), Frame(8)])
                first = await asyncio.wait_for(reader.get_message(), 5)
                second = await asyncio.wait_for(reader.get_message(), 5)
            finally:
                notifier.stop()
            return first.arbitration_id, second.arbitration_id

    assert asyncio.run(main()) == (7, 8)


def test_interface_is_found_through_its_entry_point(child_environment):
    script = "import can; b = can.Bus(interface='qelva', channel=0); print(type(b).__module__, b.channel_info); b.shutdown()"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=child_environment,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["qelva.can_interface", "qelva", "net", "0"]


def test_package_installs_offline_and_registers_the_interface(tmp_path, child_environment):
    source = tmp_path / "source"
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    shutil.copytree(here, source, ignore=shutil.ignore_patterns("tests", "bench", "build", "*.egg-info", "__pycache__"))
    target = tmp_path / "installed"
    done = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index", "--quiet",
         "--target", str(target), str(source)],
        capture_output=True, text=True, timeout=300, env=dict(child_environment, PIP_NO_CACHE_DIR="1"),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    environment = dict(child_environment, PYTHONPATH=str(target))
    script = ("import can, qelva; b = can.Bus(interface='qelva', channel=1); "
              "print(qelva.__file__.startswith(sys.argv[1]), b.channel_info); b.shutdown()")
    done = subprocess.run([sys.executable, "-c", "import sys; " + script, str(target)], capture_output=True,
                          text=True, env=environment, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "qelva", "net", "1"]


@pytest.mark.parametrize(
    "message",
    [
        pytest.param(Message(arbitration_id=0x800, is_extended_id=False), id="0x800 as 11-bit"),
        pytest.param(Message(arbitration_id=-1, is_extended_id=False), id="negative"),
        pytest.param(Message(arbitration_id=0x20000000, is_extended_id=True), id="0x20000000 as 29-bit"),
    ],
)
def test_identifiers_that_do_not_fit_raise_instead_of_being_cut(loopback_net, message):
    with QelvaBus(loopback_net) as bus, qelva.Net(loopback_net) as probe:
        with pytest.raises(ValueError):
            bus.send(message)
        assert probe.recv(timeout=0.1) is None


def test_messages_log_under_the_nets_name(loopback_net, tmp_path):
    path = tmp_path / "bus.log"
    with can.Bus(interface="qelva", channel=loopback_net) as sender, \
            can.Bus(interface="qelva", channel=str(loopback_net)) as receiver:
        sender.send(Message(arbitration_id=0x123, data=b"\x11", is_extended_id=False))
        message = receiver.recv(timeout=5)
        assert message.channel == f"qelva{loopback_net}"
        with can.Logger(str(path)) as logger:
            logger(message)
    assert path.read_text().split()[1:] == [f"qelva{loopback_net}", "123#11", "R"]


def test_detected_configs_are_the_nets_that_open():
    configs = can.detect_available_configs("qelva")
    channels = [config["channel"] for config in configs]
    assert all(config["interface"] == "qelva" for config in configs)
    assert {f"qelva{n}" for n in range(8)} <= set(channels)  # this session's loopback nets
    assert "qelva200" not in channels  # served by nothing
    for config in configs[:3]:
        with can.Bus(**config) as bus:
            assert bus.channel == config["channel"]


def test_own_fd_frames_between_lengths_are_recognised(any_net):
    with QelvaBus(any_net, receive_own_messages=True) as bus, QelvaBus(any_net) as other:
        bus.send(Message(arbitration_id=0x10, is_fd=True, data=b"\x01" * 9, is_extended_id=False))
        assert other.recv(timeout=5).dlc == 12
        echo = bus.recv(timeout=5)
        assert not echo.is_rx and bytes(echo.data).rstrip(b"\0") == b"\x01" * 9
        assert bus.recv(timeout=0.2) is None  # the echo came once, recognised as this bus's


@pytest.mark.parametrize("preserve", [False, True])
def test_preserve_timestamps_keeps_the_echoes_timestamp(any_net, preserve):
    with QelvaBus(any_net, receive_own_messages=True, preserve_timestamps=preserve) as bus, \
            QelvaBus(any_net) as other:
        bus.send(Message(timestamp=12.5, arbitration_id=0x321, data=b"\x01", is_extended_id=False))
        echo = bus.recv(timeout=5)
        assert not echo.is_rx
        assert (echo.timestamp == 12.5) == preserve
        assert abs(other.recv(timeout=5).timestamp - time.time()) < 60  # the net's time, always


def test_package_installs_into_a_venv_as_the_readme_says(tmp_path, child_environment):
    # Debian 12's interpreter is externally managed: pip refuses to install
    # beside the system's packages; a venv that sees them (python3-can) works.
    venv = tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          capture_output=True, text=True, timeout=300)
    if made.returncode != 0:
        if os.environ.get("CI") == "true":
            pytest.fail(f"python3 -m venv failed (setup.sh installs python3-venv): {made.stderr}")
        pytest.skip(f"python3 -m venv does not work here (python3-venv missing?): {made.stderr.strip()[-200:]}")
    python = str(venv / "bin" / "python")
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    source = tmp_path / "source"
    shutil.copytree(here, source, ignore=shutil.ignore_patterns("tests", "bench", "build", "*.egg-info", "__pycache__"))
    environment = {k: v for k, v in child_environment.items() if k != "PYTHONPATH"}
    done = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
                           "--quiet", str(source)], capture_output=True, text=True, timeout=300,
                          env=dict(environment, PIP_NO_CACHE_DIR="1"))
    assert done.returncode == 0, done.stdout + done.stderr
    script = "import can; b = can.Bus(interface='qelva', channel=1); print(b.channel_info); b.shutdown()"
    done = subprocess.run([python, "-c", script], capture_output=True, text=True, env=environment, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["qelva", "net", "1"]
