"""Frames per second on 127.0.0.1 through the qelva gateway into a virtual
net, in one run: a process sending through the remote plug-in
(bench_remote_plugin) against python-can's socketcand client sending to the
same gateway; in both cases a handle on the virtual bus receives the frames.
The floors in the same run: a raw TCP echo of the same lines (for the
plug-in and for raw clients through the gateway and back), and the sender
directly on the virtual bus (for the plug-in's single frames). Each line of
the summary gives the ratio to its floor.

Usage: /usr/bin/python3 bench/remote/remote_bench.py BUILD_DIR [--frames N] [--python-frames N]
"""
import argparse
import logging
import os
import re
import subprocess
import sys
import tempfile
import time

import can

# python-can warns about every read that ends inside a message.
logging.getLogger("can").setLevel(logging.ERROR)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
VIRTUAL_BUS = "qelva16"


def environment(build, registry, libraries):
    return dict(os.environ, QELVA_REGISTRY=registry,
                QELVA_VIRTUAL_NAMESPACE="remote-bench-%d" % os.getpid(),
                LD_LIBRARY_PATH=":".join(os.path.join(build, "plugins", name) for name in libraries))


def start_gateway(build):
    env = environment(build, os.path.join(REPO, "tests", "tools", "gateway", "gateway_nets.reg"),
                      ["loopback", "virtual"])
    process = subprocess.Popen([os.path.join(build, "tools", "qelva"), "gateway", "--listen",
                                "127.0.0.1:0", "16"], stdout=subprocess.PIPE, env=env, text=True)
    line = process.stdout.readline()
    found = re.search(r"127\.0\.0\.1:(\d+)", line)
    if not found:
        process.kill()
        raise RuntimeError("the gateway did not start: " + line)
    return process, int(found.group(1))


def write_registry(path, port):
    plugins = r"HKEY_LOCAL_MACHINE\Software\Varnel\QELVA\Plugins"
    with open(path, "w") as out:
        out.write("Windows Registry Editor Version 5.00\n")
        out.write('\n[%s\\libqelva_remote.so]\n"Entry"="remoteEntry"\n"LogNets"=hex:01\n' % plugins)
        out.write('\n[%s\\libqelva_remote.so\\Net0]\n"Host"="127.0.0.1"\n"Port"=dword:%08x\n'
                  '"Bus"="%s"\n' % (plugins, port, VIRTUAL_BUS))
        out.write('\n[%s\\libqelva_virtual.so]\n"Entry"="virtualEntry"\n"LogNets"=hex:00,00,01\n'
                  % plugins)


def bench_program(build):
    return os.path.join(build, "bench", "remote", "bench_remote_plugin")


def run_bench(build, env, arguments):
    result = subprocess.run([bench_program(build)] + arguments, env=env, capture_output=True,
                            text=True, timeout=180)
    return (result.stdout + result.stderr).strip()


def rate_of(line):
    found = re.search(r"([0-9.]+) frames/s", line)
    return float(found.group(1)) if found else 0.0


def run_plugin(build, env, frames, batch):
    result = subprocess.run([bench_program(build), "plugin", str(frames), str(batch)], env=env,
                            capture_output=True, text=True, timeout=120)
    return (result.stdout + result.stderr).strip()


def start_receiver(build, env, frames):
    receiver = subprocess.Popen([bench_program(build), "receive", str(frames)], env=env,
                                stdout=subprocess.PIPE, text=True)
    if receiver.stdout.readline().strip() != "ready":
        receiver.kill()
        raise RuntimeError("the receiver did not start")
    return receiver


def finish(what, frames, start, receiver):
    report = receiver.stdout.readline()
    receiver.wait(timeout=60)
    values = dict(item.split("=") for item in report.split())
    seconds = float(values["last_frame"]) - start
    return ("%-28s %8d frames in %.3f s: %9.0f frames/s (received %s, losses %s, out of order %s)"
            % (what, frames, seconds, int(values["received"]) / seconds, values["received"],
               values["losses"], values["out_of_order"]))


def run_plugin_sender(build, env, frames, batch):
    """The plug-in sending in a process of its own, as python-can does below."""
    receiver = start_receiver(build, env, frames)
    result = subprocess.run([bench_program(build), "send", str(frames), str(batch)], env=env,
                            capture_output=True, text=True, timeout=120)
    values = dict(item.split("=") for item in result.stdout.split())
    return finish("qelva plug-in, sending %d," % batch, frames, float(values["start"]), receiver)


def run_python_can(build, env, port, frames):
    receiver = start_receiver(build, env, frames)
    sender = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel=VIRTUAL_BUS)
    start = time.monotonic()
    for sequence in range(frames):
        sender.send(can.Message(arbitration_id=sequence & 0x7FF, is_extended_id=False,
                                data=sequence.to_bytes(4, "little") + b"\0\0\0\0"))
    line = finish("python-can socketcand,", frames, start, receiver)
    sender.shutdown()
    return line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=200000)
    parser.add_argument("--python-frames", type=int, default=50000)
    options = parser.parse_args()
    gateway, port = start_gateway(options.build)
    with tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False) as registry:
        path = registry.name
    try:
        write_registry(path, port)
        env = environment(options.build, path, ["remote", "virtual"])
        # One process sending through the plug-in and receiving on the virtual net.
        results = {}
        for batch, frames in ((64, options.frames), (1, options.frames // 4)):
            for name, arguments in (("plugin", ["plugin"]), ("echo", ["echo"]),
                                    ("direct", ["direct"]), ("gateway", ["gateway", str(port)])):
                line = run_bench(options.build, env, arguments + [str(frames), str(batch)])
                print(line)
                results[(name, batch)] = rate_of(line)
        print()
        for batch in (64, 1):
            for name, floor in (("plugin", "echo"), ("gateway", "echo"), ("plugin", "direct")):
                if results.get((floor, batch)):
                    print("%-8s batch %-3d %9.0f frames/s = %.2fx of %s (%9.0f)"
                          % (name, batch, results[(name, batch)],
                             results[(name, batch)] / results[(floor, batch)], floor,
                             results[(floor, batch)]))
        print()
        print(run_bench(options.build, env, ["latency", "2000"]))
        print()
        # Sender and receiver in separate processes, for plug-in and python-can alike.
        print(run_plugin_sender(options.build, env, options.python_frames, 1))
        print(run_python_can(options.build, env, port, options.python_frames))
    finally:
        os.unlink(path)
        gateway.terminate()
        gateway.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
