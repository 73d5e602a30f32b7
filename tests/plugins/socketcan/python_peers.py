"""python-can's socketcan interface and qelva's python-can interface on one
kernel interface: each receives exactly what the other sends (identifiers,
kinds, lengths, data, FD flags) with the same kernel receive time (to the microsecond the records carry).

Run inside the kernel by kernel_suite.sh: python_peers.py NET INTERFACE
[PEER_NET PEER_INTERFACE] (the second pair: the other end of a vxcan cable).
"""
import sys

import can

from qelva.can_interface import QelvaBus

MESSAGES = [
    can.Message(arbitration_id=0x123, data=b"\xaa\x55", is_extended_id=False),
    can.Message(arbitration_id=0x1ABCDEF0 & 0x1FFFFFFF, data=bytes(range(8)), is_extended_id=True),
    can.Message(arbitration_id=0x7FF, is_remote_frame=True, dlc=3, is_extended_id=False),
    can.Message(arbitration_id=0x000, data=b"", is_extended_id=False),
    can.Message(arbitration_id=0x456, data=bytes(range(64)), is_fd=True, bitrate_switch=True,
                is_extended_id=False),
    can.Message(arbitration_id=0x99, data=b"\x01" * 12, is_fd=True, error_state_indicator=True,
                is_extended_id=True),
]

FIELDS = ("arbitration_id", "is_extended_id", "is_remote_frame", "dlc", "data", "is_fd",
          "bitrate_switch", "error_state_indicator")


def same(sent, got):
    return all(getattr(sent, f) == getattr(got, f) for f in FIELDS)


def show(message):
    return " ".join(f"{f}={getattr(message, f)!r}" for f in FIELDS)


def one_way(sender, receiver, watcher, label):
    failures = 0
    for message in MESSAGES:
        sender.send(message)
        got = receiver.recv(timeout=2.0)
        seen = watcher.recv(timeout=2.0) if watcher is not None else None
        if got is None or not same(message, got):
            print(f"{label}: sent {show(message)}\n  got {got and show(got)}")
            failures += 1
            continue
        if seen is not None and abs(seen.timestamp - got.timestamp) > 2e-6:
            print(f"{label}: receive time {got.timestamp} against the kernel's {seen.timestamp}")
            failures += 1
    extra = receiver.recv(timeout=0.2)
    if extra is not None:
        print(f"{label}: one more than sent: {show(extra)}")
        failures += 1
    return failures


def main():
    net, interface = int(sys.argv[1]), sys.argv[2]
    peer_net, peer_interface = (int(sys.argv[3]), sys.argv[4]) if len(sys.argv) > 4 else (net, interface)
    cable = peer_interface != interface
    socketcan = can.Bus(interface="socketcan", channel=interface, fd=True)
    watcher = None if cable else can.Bus(interface="socketcan", channel=interface, fd=True)
    qelva = QelvaBus(channel=peer_net if cable else net, fd=True, timestamps="device")
    try:
        failures = one_way(socketcan, qelva, watcher, f"socketcan {interface} -> qelva")
        if watcher is not None:
            while watcher.recv(timeout=0.1) is not None:
                pass
        failures += one_way(qelva, socketcan, watcher, f"qelva -> socketcan {interface}")
    finally:
        qelva.shutdown()
        socketcan.shutdown()
        if watcher is not None:
            watcher.shutdown()
    print(f"{'ok' if failures == 0 else f'{failures} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
