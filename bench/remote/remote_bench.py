"""Frames per second on 127.0.0.1 through the qelva gateway, in one run:
our remote plug-in (bench_remote_plugin, one handle sending, another
receiving through the gateway's loopback net) against python-can's
socketcand client doing the same on the same gateway.

Usage: /usr/bin/python3 remote_bench.py BUILD_DIR [--frames N] [--python-frames N]
"""
import argparse
import logging
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

import can

# python-can warns about every read that ends inside a message.
logging.getLogger("can").setLevel(logging.ERROR)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def start_gateway(build):
    env = dict(os.environ,
               QELVA_REGISTRY=os.path.join(REPO, "tests", "remote", "gateway_nets.reg"),
               LD_LIBRARY_PATH=os.path.join(build, "plugins", "loopback"))
    process = subprocess.Popen([os.path.join(build, "tools", "qelva"), "gateway", "--listen",
                                "127.0.0.1:0", "0"], stdout=subprocess.PIPE, env=env, text=True)
    line = process.stdout.readline()
    port = int(re.search(r"127\.0\.0\.1:(\d+)", line).group(1))
    return process, port


def plugin_registry(path, port):
    key = r"HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins\libqelva_remote.so"
    with open(path, "w") as out:
        out.write("Windows Registry Editor Version 5.00\n\n[%s]\n" % key)
        out.write('"Entry"="remoteEntry"\n"LogNets"=hex:03\n')
        for net in (0, 1):
            out.write('\n[%s\\Net%d]\n"Host"="127.0.0.1"\n"Port"=dword:%08x\n"Bus"="qelva0"\n'
                      % (key, net, port))


def run_plugin(build, port, frames, batch):
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as registry:
        path = registry.name
    try:
        plugin_registry(path, port)
        env = dict(os.environ, QELVA_REGISTRY=path,
                   LD_LIBRARY_PATH=os.path.join(build, "plugins", "remote"))
        result = subprocess.run([os.path.join(build, "bench", "remote", "bench_remote_plugin"),
                                 "0", "1", str(frames), str(batch)],
                                env=env, capture_output=True, text=True, timeout=120)
        return result.stdout.strip() or result.stderr.strip()
    finally:
        os.unlink(path)


def run_python_can(port, frames):
    sender = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="qelva0")
    receiver = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="qelva0")
    received = [0]
    deadline = time.monotonic() + 60

    def receive():
        while received[0] < frames and time.monotonic() < deadline:
            if receiver.recv(0.5) is not None:
                received[0] += 1

    thread = threading.Thread(target=receive)
    thread.start()
    start = time.monotonic()
    for sequence in range(frames):
        sender.send(can.Message(arbitration_id=sequence & 0x7FF, is_extended_id=False,
                                data=sequence.to_bytes(4, "little") + b"\0\0\0\0"))
    send_seconds = time.monotonic() - start
    thread.join()
    seconds = time.monotonic() - start
    sender.shutdown()
    receiver.shutdown()
    return ("python-can frames=%d received=%d send_s=%.3f total_s=%.3f frames_per_s=%.0f"
            % (frames, received[0], send_seconds, seconds, received[0] / seconds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=200000)
    parser.add_argument("--python-frames", type=int, default=50000)
    options = parser.parse_args()
    gateway, port = start_gateway(options.build)
    try:
        print(run_plugin(options.build, port, options.frames, 64))
        print(run_plugin(options.build, port, options.frames // 10, 1))
        print(run_python_can(port, options.python_frames))
    finally:
        gateway.terminate()
        gateway.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
