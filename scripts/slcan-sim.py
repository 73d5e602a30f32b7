#!/usr/bin/env python3
"""A serial-line CAN adapter simulated on a pseudo terminal, for tests.

    slcan-sim.py --name FILE --log FILE --control FIFO

Opens a pty, puts its terminal side into the kernel's slcan line discipline
(the kernel then makes a CAN interface whose name is written to --name), and
plays the adapter on the other side: every command line the kernel sends
(S<n> bit rate, O open, L listen-only open, C close, t/T/r/R frames, ...) is
appended to --log as one line, and answered as an adapter does (a carriage
return; a bell for a command it does not know). Lines written to the
--control FIFO steer it:

    send LINE      the adapter receives LINE from the bus (t1232AABB, sa000000...)
    pause          stop reading what the kernel sends (its queue fills up)
    resume         read again
    quit           end

Needs root (the line discipline) and a kernel with the slcan module.
"""
import argparse
import fcntl
import os
import select
import struct
import sys
import termios
import tty

N_SLCAN = 17
SIOCGIFNAME = 0x8910
COMMANDS_ANSWERED = set("SsOLCVvNFZWXMmUQ")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()

    adapter, terminal = os.openpty()
    tty.setraw(terminal)
    fcntl.ioctl(terminal, termios.TIOCSETD, struct.pack("i", N_SLCAN))
    name = fcntl.ioctl(terminal, SIOCGIFNAME, b"\0" * 16).split(b"\0")[0].decode()
    if not os.path.exists(args.control):
        os.mkfifo(args.control)
    control = os.open(args.control, os.O_RDONLY | os.O_NONBLOCK)
    keep_open = os.open(args.control, os.O_WRONLY)  # no end of file when a writer leaves
    log = open(args.log, "a", buffering=1)
    with open(args.name + ".tmp", "w") as out:
        out.write(name + "\n")
    os.rename(args.name + ".tmp", args.name)

    pending = b""
    steering = b""
    reading = True
    while True:
        watched = [control] + ([adapter] if reading else [])
        ready, _, _ = select.select(watched, [], [], 1.0)
        if control in ready:
            steering += os.read(control, 4096)
            while b"\n" in steering:
                line, steering = steering.split(b"\n", 1)
                word, _, rest = line.decode().strip().partition(" ")
                if word == "send":
                    os.write(adapter, rest.encode() + b"\r")
                elif word == "pause":
                    reading = False
                elif word == "resume":
                    reading = True
                elif word == "quit":
                    os.close(keep_open)
                    return 0
        if reading and adapter in ready:
            pending += os.read(adapter, 4096)
            while b"\r" in pending:
                line, pending = pending.split(b"\r", 1)
                text = line.decode(errors="replace")
                if not text:
                    continue
                log.write(text + "\n")
                if text[0] in COMMANDS_ANSWERED:
                    os.write(adapter, b"\r")
                elif text[0] not in "tTrRdDbB":
                    os.write(adapter, b"\a")


if __name__ == "__main__":
    sys.exit(main())
