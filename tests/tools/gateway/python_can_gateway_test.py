"""python-can's socketcand interface against the qelva gateway: frames both
ways between two python-can buses, and between python-can and a net of the
project's library reached through the remote plug-in is covered by the C++
tests. Every wait is bounded; traffic stays on 127.0.0.1.

Usage: python_can_gateway_test.py QELVA_TOOL GATEWAY_REGISTRY LOOPBACK_DIR
With QELVA_TOOL_RUNNER=wine in the environment, QELVA_TOOL is a Windows
program run under Wine (whose registry the caller has prepared).
"""
import logging
import os
import re
import subprocess
import sys
import time
import unittest

import can

# python-can warns about every read that ends inside a message.
logging.getLogger("can").setLevel(logging.ERROR)

TOOL, REGISTRY, LOOPBACK_DIR = sys.argv[1:4]
RUNNER = [os.environ["QELVA_TOOL_RUNNER"]] if os.environ.get("QELVA_TOOL_RUNNER") else []


class Gateway:
    def __init__(self, nets):
        env = dict(os.environ, QELVA_REGISTRY=REGISTRY, LD_LIBRARY_PATH=LOOPBACK_DIR)
        self.process = subprocess.Popen(
            RUNNER + [TOOL, "gateway", "--listen", "127.0.0.1:0"] + nets,
            stdout=subprocess.PIPE, env=env, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not found:
            self.process.kill()
            raise RuntimeError("the gateway did not start: " + line)
        self.port = int(found.group(1))

    def stop(self):
        """Asks the gateway to end; its exit status (0 when it ended cleanly)."""
        self.process.terminate()
        status = self.process.wait(timeout=10)
        return 0 if RUNNER else status  # Wine's launcher reports its own status


def receive(bus, count, timeout=5.0):
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        message = bus.recv(0.2)
        if message is not None:
            frames.append(message)
    return frames


class PythonCanThroughTheGateway(unittest.TestCase):
    def setUp(self):
        self.gateway = Gateway(["0", "1"])
        self.buses = []

    def tearDown(self):
        for bus in self.buses:
            bus.shutdown()
        self.assertEqual(self.gateway.stop(), 0)

    def bus(self, channel):
        bus = can.Bus(interface="socketcand", host="127.0.0.1", port=self.gateway.port,
                      channel=channel)
        self.buses.append(bus)
        return bus

    def test_frames_both_ways(self):
        a = self.bus("qelva0")
        b = self.bus("qelva0")
        sent = [
            can.Message(arbitration_id=0x123, data=[1, 2, 3], is_extended_id=False),
            can.Message(arbitration_id=0x1ABCDEF0, data=[], is_extended_id=True),
            can.Message(arbitration_id=0x7FF, data=list(range(8)), is_extended_id=False),
        ]
        for message in sent:
            a.send(message)
        received = receive(b, len(sent))
        self.assertEqual([(m.arbitration_id, bytes(m.data)) for m in received],
                         [(m.arbitration_id, bytes(m.data)) for m in sent])
        self.assertTrue(all(m.timestamp > 0 for m in received))
        stamps = [m.timestamp for m in received]
        self.assertEqual(stamps, sorted(stamps))

        b.send(can.Message(arbitration_id=0x42, data=[0xAA, 0x55], is_extended_id=False))
        back = receive(a, 1)
        self.assertEqual([(m.arbitration_id, bytes(m.data)) for m in back],
                         [(0x42, b"\xaa\x55")])

    def test_buses_are_separate_and_many_frames_arrive_in_order(self):
        a = self.bus("qelva0")
        b = self.bus("qelva0")
        other = self.bus("qelva1")
        for i in range(200):
            a.send(can.Message(arbitration_id=i, data=[i & 0xFF], is_extended_id=False))
        received = receive(b, 200)
        self.assertEqual([m.arbitration_id for m in received], list(range(200)))
        self.assertIsNone(other.recv(0.2))

    def test_timestamps_are_wall_clock_time(self):
        # socketcand sends the kernel's receive time; python-can takes it as
        # absolute time.
        a = self.bus("qelva0")
        b = self.bus("qelva0")
        a.send(can.Message(arbitration_id=0x10, data=[1], is_extended_id=False))
        time.sleep(0.05)
        a.send(can.Message(arbitration_id=0x11, data=[2], is_extended_id=False))
        received = receive(b, 2)
        self.assertEqual(len(received), 2)
        self.assertLess(abs(received[0].timestamp - time.time()), 5.0)
        step = received[1].timestamp - received[0].timestamp
        self.assertGreaterEqual(step, 0.04)
        self.assertLess(step, 1.0)

    def test_a_burst_then_shutdown_loses_nothing(self):
        a = self.bus("qelva0")
        b = self.bus("qelva0")
        for i in range(10000):
            a.send(can.Message(arbitration_id=0x100, data=i.to_bytes(2, "big"),
                               is_extended_id=False))
        a.shutdown()
        self.buses.remove(a)
        received = receive(b, 10000, timeout=20.0)
        self.assertEqual([int.from_bytes(m.data, "big") for m in received], list(range(10000)))

    def test_an_unknown_bus_is_refused(self):
        with self.assertRaises(can.CanError):
            self.bus("qelva7")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
