"""python-can's virtual bus in one process: send then receive, in rounds of
BATCH frames; prints "frames_per_second N". Run with Debian's /usr/bin/python3."""
import sys
import time

import can

frames = int(sys.argv[1])
batch = int(sys.argv[2])
sender = can.Bus(interface="virtual", channel="qelva-bench")
receiver = can.Bus(interface="virtual", channel="qelva-bench")
message = can.Message(arbitration_id=0x123, data=bytes(8), is_extended_id=False)
start = time.perf_counter()
done = 0
while done < frames:
    for _ in range(batch):
        sender.send(message)
    for _ in range(batch):
        if receiver.recv(timeout=1.0) is None:
            sys.exit("frame lost")
    done += batch
elapsed = time.perf_counter() - start
print("frames_per_second %.0f" % (done / elapsed))
sender.shutdown()
receiver.shutdown()
