#!/usr/bin/python3
"""Receive throughput: python-can's virtual bus against the "qelva" interface,
and the cost of each layer over a bare ctypes call of the library.

    QELVA_LIBRARY=build/linux/lib/libqelva.so /usr/bin/python3 python/bench/bench_recv.py

Every case queues 4000 frames at a time, then times receiving them one by one
(send then receive, in one process); the median of the rounds is printed in
frames per second and microseconds per frame. Paths default to the linux
build of this tree (QELVA_LOOPBACK_PLUGIN, QELVA_VIRTUAL_PLUGIN override).
"""

import argparse
import ctypes
import os
import shutil
import statistics
import sys
import tempfile
import time
from ctypes import byref

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.path.join(REPOSITORY, "build", "linux")
sys.path.insert(0, os.path.join(REPOSITORY, "python", "src"))


def _path(variable, *default):
    value = os.environ.get(variable) or os.path.join(BUILD, *default)
    return value if os.path.exists(value) else None


def _set_up():
    """A registry of our own: loopback on net 0, the virtual bus on net 8 when built."""
    library = _path("QELVA_LIBRARY", "lib", "libqelva.so")
    if not library:
        sys.exit("no library: set QELVA_LIBRARY or build the linux preset")
    os.environ["QELVA_LIBRARY"] = os.path.abspath(library)
    work = tempfile.mkdtemp(prefix="qbn")
    lines = ["Windows Registry Editor Version 5.00", ""]
    plugins = [
        (_path("QELVA_LOOPBACK_PLUGIN", "plugins", "loopback", "libqelva_loopback.so"), "loopbackEntry", "01"),
        (_path("QELVA_VIRTUAL_PLUGIN", "plugins", "virtual", "libqelva_virtual.so"), "virtualEntry", "00,01"),
    ]
    served = []
    for index, (plugin, entry, nets) in enumerate(plugins):
        if not plugin:
            continue
        link = os.path.join(work, f"p{index}.so")
        os.symlink(os.path.abspath(plugin), link)
        lines += [f"[HKEY_LOCAL_MACHINE\\Software\\Varnel\\QELVA\\Plugins\\{link}]", f'"Entry"="{entry}"',
                  f'"LogNets"=hex:{nets}', ""]
        served.append(entry)
    with open(os.path.join(work, "nets.reg"), "w") as registry:
        registry.write("\n".join(lines))
    os.environ["QELVA_REGISTRY"] = os.path.join(work, "nets.reg")
    os.environ["QELVA_VIRTUAL_NAMESPACE"] = f"bench-{os.getpid()}"
    return work, served


# Frames queued at a time: the virtual bus's receive queues hold 4096.
CHUNK = 4000


def _chunks(frames):
    while frames > 0:
        yield min(CHUNK, frames)
        frames -= CHUNK


def python_can_virtual(frames):
    import can

    sender = can.Bus(interface="virtual", channel="bench")
    receiver = can.Bus(interface="virtual", channel="bench")
    message = can.Message(arbitration_id=0x123, data=bytes(8), is_extended_id=False)
    recv = receiver.recv
    elapsed = 0.0
    for chunk in _chunks(frames):
        for _ in range(chunk):
            sender.send(message)
        start = time.perf_counter()
        for _ in range(chunk):
            recv(1.0)
        elapsed += time.perf_counter() - start
    sender.shutdown()
    receiver.shutdown()
    return elapsed


def _queue(sender, count):
    import qelva

    batch = [qelva.Frame(0x123, bytes(8))] * 64
    for start in range(0, count, 64):
        sender.send(batch[: min(64, count - start)])


def _timed(net_number, frames, open_receiver, drain):
    """Seconds spent in drain(receiver, count) over every chunk of `frames`."""
    import qelva

    sender = qelva.Net(net_number, accept_all=False)
    receiver = open_receiver()
    elapsed = 0.0
    for chunk in _chunks(frames):
        _queue(sender, chunk)
        start = time.perf_counter()
        drain(receiver, chunk)
        elapsed += time.perf_counter() - start
    receiver.close()
    sender.close()
    return elapsed


def qelva_interface(net_number):
    def drain(bus, count):
        recv = bus.recv
        for _ in range(count):
            recv(1.0)

    def run(frames):
        from qelva.can_interface import QelvaBus

        return _timed(net_number, frames, lambda: _Closing(QelvaBus(net_number, rx_queue_size=CHUNK + 96)), drain)

    return run


class _Closing:
    """A bus with close() for _timed."""

    def __init__(self, bus):
        self.bus = bus
        self.recv = bus.recv

    def close(self):
        self.bus.shutdown()


def qelva_net(net_number):
    def drain(net, count):
        recv = net.recv
        for _ in range(count):
            recv(1.0)

    def run(frames):
        import qelva

        return _timed(net_number, frames, lambda: qelva.Net(net_number, rx_queue_size=CHUNK + 96), drain)

    return run


def bare_ctypes(net_number, batch):
    """canTakeX straight through ctypes, `batch` records per call."""
    from qelva import lib

    buffer = (lib.FrameRecordX * batch)()
    count = ctypes.c_int32()

    def drain(net, frames):
        take = lib.load().canTakeX
        handle = net.handle
        received = 0
        while received < frames:
            count.value = batch
            take(handle, buffer, byref(count))
            received += count.value

    def run(frames):
        import qelva

        return _timed(net_number, frames, lambda: qelva.Net(net_number, rx_queue_size=CHUNK + 96), drain)

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=48000, help="frames per round, queued 4000 at a time")
    parser.add_argument("--rounds", type=int, default=7)
    arguments = parser.parse_args()
    frames = arguments.frames
    work, served = _set_up()
    try:
        cases = [("python-can virtual bus: Bus.recv", python_can_virtual)]
        nets = [("loopback", 0)] + ([("virtual bus", 8)] if "virtualEntry" in served else [])
        for name, number in nets:
            cases += [
                (f"qelva interface on {name}: Bus.recv", qelva_interface(number)),
                (f"qelva.Net on {name}: Net.recv", qelva_net(number)),
                (f"bare ctypes canTakeX on {name}, 1 per call", bare_ctypes(number, 1)),
                (f"bare ctypes canTakeX on {name}, 64 per call", bare_ctypes(number, 64)),
            ]
        print(f"{frames} frames per round, {arguments.rounds} rounds with the cases interleaved, "
              f"medians; {sys.executable}")
        seconds = {name: [] for name, _ in cases}
        for _ in range(arguments.rounds):
            for name, run in cases:
                seconds[name].append(run(frames))
        cost = {name: statistics.median(values) / frames * 1e6 for name, values in seconds.items()}
        for name, _ in cases:
            print(f"  {name:<52} {1e6 / cost[name]:>12,.0f} frames/s {cost[name]:>8.3f} us/frame")
        reference = seconds["python-can virtual bus: Bus.recv"]
        for name, number in nets:
            ours = seconds[f"qelva interface on {name}: Bus.recv"]
            bare = seconds[f"bare ctypes canTakeX on {name}, 1 per call"]
            ratio = statistics.median(o / r for o, r in zip(ours, reference))
            added = statistics.median((o - b) / frames * 1e6 for o, b in zip(ours, bare))
            print(f"  {name}: time per frame {ratio:.2f}x python-can's virtual bus (median of the rounds' "
                  f"ratios); the layer adds {added:+.3f} us/frame over one bare ctypes call")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
