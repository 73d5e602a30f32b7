#!/usr/bin/python3
"""Send throughput of the "qelva" python-can interface against a plain ctypes
loop over the library, and the start-up cost of importing the interface
against importing python-can.

    /usr/bin/python3 python/bench/bench_send.py

Send: the same classic messages go out one by one, through Bus.send and
through a loop that copies each message's identifier, length and data into
one X record and calls canWriteX for it (the floor: what any ctypes program
does per frame); the bare calls of one prepared record are shown beside. The rounds interleave the cases; the medians are printed,
and the interface as a ratio of the floor (goal: at least 0.6).

Import: `import qelva.can_interface` and `import can` each in a fresh
interpreter, interleaved; the ratio of the medians (goal: at most 1.05).
Paths default to the linux build of this tree (QELVA_LIBRARY,
QELVA_LOOPBACK_PLUGIN, QELVA_VIRTUAL_PLUGIN override).
"""

import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import time
from ctypes import byref

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench_recv  # noqa: E402  (the registry set-up of the receive benchmark)

SOURCE = os.path.join(bench_recv.REPOSITORY, "python", "src")


def _messages(count):
    import can

    return [can.Message(arbitration_id=0x100 + (i & 0xFF), data=i.to_bytes(8, "little"), is_extended_id=False)
            for i in range(count)]


def interface_send(net_number):
    def run(messages):
        from qelva.can_interface import QelvaBus

        bus = QelvaBus(net_number, tx_queue_size=256)
        send = bus.send
        start = time.perf_counter()
        for message in messages:
            send(message)
        elapsed = time.perf_counter() - start
        bus.shutdown()
        return elapsed

    return run


def ctypes_send(net_number):
    def run(messages):
        import qelva
        from qelva import lib

        net = qelva.Net(net_number, accept_all=False, tx_queue_size=256)
        write = lib.load().canWriteX
        record = lib.FrameRecordX()
        count = ctypes.c_int32()
        handle = net.handle
        memmove = ctypes.memmove
        start = time.perf_counter()
        for message in messages:
            data = message.data
            record.id = message.arbitration_id
            record.len = len(data)
            memmove(record.data, bytes(data), len(data))
            count.value = 1
            if write(handle, record, byref(count), None) != 0 or count.value != 1:
                raise RuntimeError("the floor's send failed")
        elapsed = time.perf_counter() - start
        net.close()
        return elapsed

    return run


def bare_call(net_number):
    """The call alone: one prepared record sent again and again (no message read)."""

    def run(messages):
        import qelva
        from qelva import lib

        net = qelva.Net(net_number, accept_all=False, tx_queue_size=256)
        write = lib.load().canWriteX
        record = lib.FrameRecordX(id=0x123, len=8)
        count = ctypes.c_int32()
        pointer = byref(count)
        handle = net.handle
        start = time.perf_counter()
        for _ in messages:
            count.value = 1
            write(handle, record, pointer, None)
        elapsed = time.perf_counter() - start
        net.close()
        return elapsed

    return run


def _import_seconds(statement, environment):
    program = f"import time; t = time.perf_counter(); {statement}; print(time.perf_counter() - t)"
    done = subprocess.run([sys.executable, "-c", program], env=environment,
                          capture_output=True, text=True, check=True)
    return float(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=100_000, help="messages per round")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--imports", type=int, default=21, help="fresh interpreters per import case")
    arguments = parser.parse_args()
    work, served = bench_recv._set_up()
    sys.path.insert(0, SOURCE)
    try:
        messages = _messages(arguments.frames)
        nets = [("loopback", 0)] + ([("virtual bus", 8)] if "virtualEntry" in served else [])
        cases = []
        for name, number in nets:
            cases += [(f"qelva interface on {name}: Bus.send", interface_send(number)),
                      (f"ctypes canWriteX loop on {name}", ctypes_send(number)),
                      (f"bare canWriteX calls on {name}", bare_call(number))]
        print(f"{arguments.frames} messages per round, {arguments.rounds} rounds interleaved, medians; "
              f"{sys.executable}")
        seconds = {name: [] for name, _ in cases}
        for _ in range(arguments.rounds):
            for name, run in cases:
                seconds[name].append(run(messages))
        for name, _ in cases:
            cost = statistics.median(seconds[name]) / arguments.frames
            print(f"  {name:<44} {1 / cost:>12,.0f} frames/s {cost * 1e6:>8.3f} us/frame")
        for name, _ in nets:
            ours = seconds[f"qelva interface on {name}: Bus.send"]
            floor = seconds[f"ctypes canWriteX loop on {name}"]
            bare = seconds[f"bare canWriteX calls on {name}"]
            ratio = statistics.median(f / o for f, o in zip(floor, ours))
            to_bare = statistics.median(b / o for b, o in zip(bare, ours))
            print(f"  {name}: interface send at {ratio:.2f}x the ctypes loop's rate (goal: at least 0.6), "
                  f"{to_bare:.2f}x the bare calls'")

        environment = dict(os.environ, PYTHONPATH=os.pathsep.join([SOURCE, os.environ.get("PYTHONPATH", "")]),
                           PYTHONDONTWRITEBYTECODE="")
        imports = {"import can": [], "import qelva.can_interface": []}
        for statement in imports:  # once each to warm the file cache and write the byte code
            _import_seconds(statement, environment)
        for _ in range(arguments.imports):
            for statement in imports:
                imports[statement].append(_import_seconds(statement, environment))
        base = statistics.median(imports["import can"])
        ours = statistics.median(imports["import qelva.can_interface"])
        print(f"  import can {base * 1e3:.1f} ms, import qelva.can_interface {ours * 1e3:.1f} ms: "
              f"{ours / base:.3f}x (goal: at most 1.05)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
