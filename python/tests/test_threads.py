"""Several threads receiving on one Net or one QelvaBus: every numbered frame
reaches exactly one of them, none twice, none lost."""

import itertools
import threading
import time

import pytest
from can import Message

import qelva
from qelva import Error, Frame
from qelva.can_interface import QelvaBus

FRAMES = 20_000
RECEIVERS = 4
DEADLINE = 60.0  # seconds for the whole exchange; every loop below ends by then
QUEUE = 4096  # the receive queue; the sender keeps at most half of it in flight


def _numbered(i):
    return Frame(0x100 + (i & 0xFF), i.to_bytes(4, "little"))


def _exchange(receive, send_all):
    """Runs RECEIVERS threads calling receive() -> number or None while
    send_all() sends; returns the numbers each thread got and any failure."""
    got = [[] for _ in range(RECEIVERS)]
    failures = []
    done = threading.Event()
    stop_at = time.monotonic() + DEADLINE

    def run(bucket):
        try:
            while time.monotonic() < stop_at:
                number = receive()
                if number is not None:
                    bucket.append(number)
                elif done.is_set():
                    return  # the sender finished and nothing came within the wait
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=run, args=(bucket,)) for bucket in got]
    for thread in threads:
        thread.start()
    try:
        send_all(lambda: sum(len(bucket) for bucket in got))
    finally:
        done.set()
        for thread in threads:
            thread.join(DEADLINE + 5)
    assert not any(thread.is_alive() for thread in threads)
    return got, failures


def _check(got, failures):
    assert failures == []
    numbers = [n for bucket in got for n in bucket]
    assert len(numbers) == len(set(numbers)), f"{len(numbers) - len(set(numbers))} duplicates"
    assert sorted(numbers) == list(range(FRAMES)), f"{FRAMES - len(set(numbers))} missing"
    for bucket in got:
        assert bucket == sorted(bucket)  # each thread sees its share in order


def _send_in_batches(sender):
    frames = [_numbered(i) for i in range(FRAMES)]

    def send_all(received):
        stop_at = time.monotonic() + DEADLINE
        for start in range(0, FRAMES, 500):
            while start - received() > QUEUE // 2 and time.monotonic() < stop_at:
                time.sleep(0.001)  # receivers also wait inside the library meanwhile
            assert sender.send(frames[start : start + 500]) == 500

    return send_all


def test_threads_on_one_net_share_every_frame_once(any_net):
    with qelva.Net(any_net) as sender, qelva.Net(any_net, rx_queue_size=QUEUE) as receiver:

        def receive():
            frame = receiver.recv(timeout=0.2)
            return None if frame is None else int.from_bytes(frame.data, "little")

        got, failures = _exchange(receive, _send_in_batches(sender))
        _check(got, failures)
        assert receiver.status().dropped == 0


def test_threads_on_one_bus_share_every_message_once(any_net):
    with qelva.Net(any_net) as sender, QelvaBus(any_net, rx_queue_size=QUEUE) as bus:

        def receive():
            message = bus.recv(timeout=0.2)
            return None if message is None else int.from_bytes(message.data, "little")

        got, failures = _exchange(receive, _send_in_batches(sender))
        _check(got, failures)
        assert bus.overruns == 0


def test_threads_sending_on_one_bus_lose_nothing(any_net):
    with QelvaBus(any_net) as bus, qelva.Net(any_net, rx_queue_size=QUEUE) as receiver:
        per_thread = FRAMES // RECEIVERS
        numbers = []
        sent = itertools.count(1)
        stop_at = time.monotonic() + DEADLINE

        def send(first):
            for i in range(first, first + per_thread):
                # Together the senders keep at most half the receive queue in flight.
                ticket = next(sent)
                while ticket - len(numbers) > QUEUE // 2 and time.monotonic() < stop_at:
                    time.sleep(0.0005)
                bus.send(Message(arbitration_id=0x100, data=i.to_bytes(4, "little"), is_extended_id=False),
                         timeout=5)

        threads = [threading.Thread(target=send, args=(k * per_thread,)) for k in range(RECEIVERS)]
        for thread in threads:
            thread.start()
        while len(numbers) < FRAMES and time.monotonic() < stop_at:
            try:
                frame = receiver.recv(timeout=0.5)
            except Error as error:
                pytest.fail(f"the receiver lost frames: {error}")
            if frame is not None:
                numbers.append(int.from_bytes(frame.data, "little"))
        for thread in threads:
            thread.join(DEADLINE)
        assert sorted(numbers) == list(range(FRAMES))
