"""The interface with python-can's tools and the qelva tool, in other
processes, over the machine-wide virtual bus; and python-can's log writers
fed through the library in this process."""

import copy
import os
import re
import select
import signal
import subprocess
import sys
import time

import can
import pytest
from can import BusState, CanOperationError, Message

import qelva
from qelva import error_frames, lib, virtual
from qelva.can_interface import QelvaBus

DUMP_LINE = re.compile(r"^\((\d+\.\d+)\)\s+(\S+)\s+(\S+)\s*$")

LOG_MESSAGES = [
    Message(arbitration_id=0x123, data=b"\xAA\x55", is_extended_id=False),
    Message(arbitration_id=0x1F334455, data=b"\x11\x22", is_extended_id=True),
    Message(arbitration_id=0x7FF, data=bytes(range(8)), is_extended_id=False),
    Message(arbitration_id=0x10, is_remote_frame=True, dlc=4, is_extended_id=False),
    Message(arbitration_id=0x321, data=bytes(range(16)), is_fd=True, bitrate_switch=True, is_extended_id=False),
]


def _key(message):
    data = b"" if message.is_remote_frame else bytes(message.data)
    return (message.arbitration_id, message.is_extended_id, message.is_remote_frame, message.is_fd, data,
            message.dlc if message.is_remote_frame else len(data))


def _wait_for_handles(net, count, deadline=20.0):
    """Waits until `count` handles (this probe's included) are open on a virtual net."""
    with qelva.Net(net, accept_all=False) as probe:
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            stats = probe.command(virtual.QELVA_VIRTUAL_CMD_STATS, virtual.QelvaVirtualStats())
            if stats.handles >= count:
                return
            time.sleep(0.02)
    pytest.fail(f"fewer than {count} handles on net {net} after {deadline} s")


def _start(command, environment):
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=environment)


def _dump_frames(output):
    frames = []
    for line in output.splitlines():
        match = DUMP_LINE.match(line)
        if match:
            frames.append(match.group(3))
    return frames


def _stop(process, timeout=30):
    """Ends a child with SIGINT, as Ctrl-C would, and returns its output."""
    if process.poll() is None:
        process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"{process.args[:3]} did not end on SIGINT: {err}")
    return out, err


# ---------------------------------------------------------------------------
# Log writers fed through the library, in this process
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("suffix", [".asc", ".blf"])
def test_log_writer_through_a_notifier(loopback_net, tmp_path, suffix):
    path = str(tmp_path / f"log{suffix}")
    with QelvaBus(loopback_net) as sender, QelvaBus(loopback_net) as receiver:
        writer = can.Logger(path)
        reader = can.BufferedReader()
        notifier = can.Notifier(receiver, [writer, reader], timeout=0.05)
        try:
            for message in LOG_MESSAGES:
                sender.send(message)
            for _ in LOG_MESSAGES:
                assert reader.get_message(timeout=5) is not None
        finally:
            notifier.stop()  # stops the listeners too: the writer closes its file
    logged = list(can.LogReader(path))
    assert [_key(m) for m in logged] == [_key(m) for m in LOG_MESSAGES]
    stamps = [m.timestamp for m in logged]
    assert stamps == sorted(stamps)


# ---------------------------------------------------------------------------
# Across processes, over the virtual bus
# ---------------------------------------------------------------------------


def test_python_receives_what_qelva_send_puts(tool, shared_net, child_environment):
    frames = ["123#AA55", "1F334455#1122", "123#R", "123##1AABB"]
    with QelvaBus(shared_net) as bus:
        done = subprocess.run([tool, "send", str(shared_net), *frames], capture_output=True, text=True,
                              env=child_environment, timeout=60)
        assert done.returncode == 0, done.stderr
        got = [bus.recv(timeout=10) for _ in frames]
    assert all(m is not None for m in got)
    assert [(m.arbitration_id, m.is_extended_id, m.is_remote_frame, m.is_fd, bytes(m.data)) for m in got] == [
        (0x123, False, False, False, b"\xAA\x55"),
        (0x1F334455, True, False, False, b"\x11\x22"),
        (0x123, False, True, False, b""),
        (0x123, False, False, True, b"\xAA\xBB"),
    ]
    assert got[3].bitrate_switch


def test_qelva_dump_receives_what_python_sends(tool, shared_net, child_environment):
    dump = _start([tool, "dump", "-L", "-n", "3", "-T", "20000", str(shared_net)], child_environment)
    try:
        _wait_for_handles(shared_net, 2)
        with QelvaBus(shared_net) as bus:
            bus.send(Message(arbitration_id=0x123, data=b"\xAA\x55", is_extended_id=False))
            bus.send(Message(arbitration_id=0x1F334455, data=b"\x11\x22", is_extended_id=True))
            bus.send(Message(arbitration_id=0x321, data=b"\x01" * 12, is_fd=True, is_extended_id=False))
        out, err = dump.communicate(timeout=30)
    finally:
        if dump.poll() is None:
            dump.kill()
            dump.communicate()
    assert dump.returncode == 0, err
    assert _dump_frames(out) == ["123#AA55", "1F334455#1122", "321##4" + "01" * 12]
    assert all(DUMP_LINE.match(line).group(2) == f"qelva{shared_net}" for line in out.splitlines() if line.strip())


@pytest.mark.parametrize("suffix", [".asc", ".blf"])
def test_can_logger_writes_what_the_library_sends(shared_net, tmp_path, child_environment, suffix):
    path = str(tmp_path / f"log{suffix}")
    logger = _start([sys.executable, "-m", "can.logger", "-i", "qelva", "-c", str(shared_net), "-f", path],
                    child_environment)
    try:
        _wait_for_handles(shared_net, 2)
        with QelvaBus(shared_net) as bus:
            for message in LOG_MESSAGES:
                bus.send(message)
        time.sleep(1.0)  # the logger takes them at memory speed; SIGINT ends it after its current receive
    finally:
        out, err = _stop(logger)
    assert "Connected to QelvaBus" in out, err
    logged = list(can.LogReader(path))
    assert [_key(m) for m in logged] == [_key(m) for m in LOG_MESSAGES]


def test_can_player_plays_a_log_that_qelva_dump_receives_in_order(tool, shared_net, tmp_path, child_environment):
    path = str(tmp_path / "play.asc")
    messages = [Message(timestamp=1000.0 + i * 0.002, arbitration_id=0x100 + i, data=bytes([i]), is_extended_id=False)
                for i in range(20)]
    with can.Logger(path) as writer:
        for message in messages:
            writer(message)
    dump = _start([tool, "dump", "-L", "-n", str(len(messages)), "-T", "20000", str(shared_net)], child_environment)
    try:
        _wait_for_handles(shared_net, 2)
        player = subprocess.run([sys.executable, "-m", "can.player", "-i", "qelva", "-c", str(shared_net), path],
                                capture_output=True, text=True, env=child_environment, timeout=60)
        assert player.returncode == 0, player.stderr
        out, err = dump.communicate(timeout=30)
    finally:
        if dump.poll() is None:
            dump.kill()
            dump.communicate()
    assert _dump_frames(out) == [f"{0x100 + i:03X}#{i:02X}" for i in range(20)]


def test_can_player_feeds_a_python_receiver(shared_net, tmp_path, child_environment):
    path = str(tmp_path / "play.blf")
    with can.Logger(path) as writer:
        for i, message in enumerate(LOG_MESSAGES):
            stamped = copy.copy(message)
            stamped.timestamp = 10.0 + i * 0.001
            writer(stamped)
    with QelvaBus(shared_net) as bus:
        player = subprocess.run([sys.executable, "-m", "can.player", "-i", "qelva", "-c", str(shared_net), path],
                                capture_output=True, text=True, env=child_environment, timeout=60)
        assert player.returncode == 0, player.stderr
        got = [bus.recv(timeout=10) for _ in LOG_MESSAGES]
    assert [_key(m) for m in got] == [_key(m) for m in LOG_MESSAGES]


def _inject(net, kind, value):
    record = virtual.QelvaVirtualInject(kind=kind, value=value)
    net.command(virtual.QELVA_VIRTUAL_CMD_INJECT, record)


def test_bus_state_after_an_injected_bus_off(virtual_net):
    with qelva.Net(virtual_net) as controller, QelvaBus(virtual_net) as bus:
        assert bus.is_virtual and bus.state == BusState.ACTIVE
        _inject(controller, virtual.QELVA_VIRTUAL_INJECT_STATE, lib.CONTROLLER_STATE_BUS_OFF)
        frame = bus.recv(timeout=10)
        assert frame.is_error_frame
        assert frame.arbitration_id == error_frames.CAN_ERR_BUSOFF | error_frames.CAN_ERR_BUSERROR
        assert bus.state == BusState.ERROR
        with pytest.raises(CanOperationError) as caught:
            bus.send(Message(arbitration_id=0x1, is_extended_id=False))
        assert caught.value.error_code == lib.QELVA_CONTR_OFF_BUS
        _inject(controller, virtual.QELVA_VIRTUAL_INJECT_STATE, lib.CONTROLLER_STATE_ERROR_PASSIVE)
        frame = bus.recv(timeout=10)
        assert frame.arbitration_id == error_frames.CAN_ERR_CRTL | error_frames.CAN_ERR_BUSERROR
        assert frame.data[1] == error_frames.CAN_ERR_CRTL_RX_PASSIVE | error_frames.CAN_ERR_CRTL_TX_PASSIVE
        assert bus.state == BusState.PASSIVE
        _inject(controller, virtual.QELVA_VIRTUAL_INJECT_STATE, lib.CONTROLLER_STATE_OK)
        assert bus.recv(timeout=10).data[1] == error_frames.CAN_ERR_CRTL_ACTIVE
        assert bus.state == BusState.ACTIVE
        bus.send(Message(arbitration_id=0x1, is_extended_id=False))


def test_injected_error_frame_arrives_as_an_error_frame(virtual_net):
    with qelva.Net(virtual_net) as controller, QelvaBus(virtual_net) as bus:
        _inject(controller, virtual.QELVA_VIRTUAL_INJECT_ERROR_FRAME, virtual.error_frame_value(0x83, 5, 9))
        frame = bus.recv(timeout=10)
        assert frame.is_error_frame
        assert frame.arbitration_id == error_frames.CAN_ERR_PROT | error_frames.CAN_ERR_BUSERROR
        assert bytes(frame.data) == bytes([0, 0, 0x84, 0x03, 0, 0, 9, 5])  # stuff, tx, SOF; TEC 9, REC 5
        [(word, payload)] = error_frames.events_of_error_frame(frame.arbitration_id, frame.data)
        text = qelva.event_text(qelva.Frame(word, payload))
        assert text == "Stuff Error (Tx) @ Start Of Frame, ErrorCnt Rx:5 Tx:9"


def test_listen_only_bus_refuses_to_send(virtual_net):
    with QelvaBus(virtual_net, listen_only=True) as bus, qelva.Net(virtual_net) as other:
        other.send("123#11")
        assert bus.recv(timeout=10).arbitration_id == 0x123
        with pytest.raises(CanOperationError) as caught:
            bus.send(Message(arbitration_id=0x1, is_extended_id=False))
        assert caught.value.error_code == lib.QELVA_ERROR_LOM


def test_python_processes_share_a_shared_net(shared_net, child_environment):
    script = (
        "import sys, can\n"
        "bus = can.Bus(interface='qelva', channel=int(sys.argv[1]))\n"
        "print('ready', flush=True)\n"
        "for _ in range(100):\n"
        "    m = bus.recv(10)\n"
        "    print(f'{m.arbitration_id:X}#{bytes(m.data).hex().upper()}')\n"
        "bus.shutdown()\n"
    )
    child = _start([sys.executable, "-c", script, str(shared_net)], child_environment)
    try:
        assert child.stdout.readline().strip() == "ready"
        with QelvaBus(shared_net) as bus:
            for i in range(100):
                bus.send(Message(arbitration_id=i, data=i.to_bytes(2, "big"), is_extended_id=False))
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    assert out.split() == [f"{i:X}#{i:04X}" for i in range(100)]


@pytest.mark.skipif(not hasattr(os, "openpty"), reason="needs a pseudo terminal")
def test_can_viewer_shows_a_frame_and_quits(shared_net, child_environment):
    primary, secondary = os.openpty()
    environment = dict(child_environment, TERM="xterm", LINES="30", COLUMNS="100")
    viewer = subprocess.Popen([sys.executable, "-m", "can.viewer", "-i", "qelva", "-c", str(shared_net)],
                              stdin=secondary, stdout=secondary, stderr=subprocess.PIPE, env=environment)
    os.close(secondary)
    screen = b""
    try:
        _wait_for_handles(shared_net, 2)
        with qelva.Net(shared_net) as net:
            end = time.monotonic() + 20
            while b"0x5A5" not in screen and time.monotonic() < end:
                net.send("5A5#DEADBEEF")
                ready = select.select([primary], [], [], 0.2)[0]
                while ready:
                    try:
                        screen += os.read(primary, 65536)
                    except OSError:
                        break
                    ready = select.select([primary], [], [], 0.05)[0]
        os.write(primary, b"q")
        viewer.wait(timeout=20)
    finally:
        if viewer.poll() is None:
            viewer.kill()
            viewer.wait()
        os.close(primary)
    assert b"0x5A5" in screen and b"DE AD BE EF" in screen
    assert viewer.returncode == 0, viewer.stderr.read()
