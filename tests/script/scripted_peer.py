"""A bus peer that answers on a timetable, in a process of its own (an exchange holds the
interpreter lock, so the peer cannot live in the test's): unlike the simulator, it sends what it
was told at the time it was told, whether or not the master has sent again meanwhile, as a slow
module or a busy machine can.

Run as a program: python3 scripted_peer.py PLAN, where PLAN is JSON, one entry per request in the
order they come: a list of [delay_ms, "hex"] sends, each delay counted from the request's end
byte. "hex" is a frame without CRC (address, command, data), or one byte of 0x80 or more, a signal;
several frames in one string ("05 10 2a | 05 14 43") go in one write. Requests beyond the plan get
no answer. It prints the terminal's path, then serves until its input ends."""

import heapq
import json
import os
import select
import subprocess
import sys
import time
import tty

from support import crc8

HERE = os.path.dirname(os.path.abspath(__file__))


def wire(text):
    """The wire form of the frames (or signal) in text."""
    out = bytearray()
    for part in text.split("|"):
        raw = bytes.fromhex(part)
        if not (len(raw) == 1 and raw[0] >= 0x80):
            raw += bytes([crc8(raw)])
        for b in raw:
            out += {0xC0: b"\xdb\xdc", 0xDB: b"\xdb\xdd"}.get(b, bytes([b]))
        out += b"\xc0"
    return bytes(out)


def serve(plan):
    master, slave = os.openpty()
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    pending = []  # (due, order, bytes)
    requests = 0
    order = 0
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        ready, _, _ = select.select([master, sys.stdin], [], [], timeout)
        if sys.stdin in ready and not os.read(sys.stdin.fileno(), 64):
            return
        if master in ready:
            now = time.monotonic()
            for _ in range(os.read(master, 4096).count(b"\xc0")):
                for delay_ms, text in plan[requests] if requests < len(plan) else []:
                    order += 1
                    heapq.heappush(pending, (now + delay_ms / 1000.0, order, wire(text)))
                requests += 1
        while pending and pending[0][0] <= time.monotonic():
            os.write(master, heapq.heappop(pending)[2])


class ScriptedPeer:
    """The peer in its own process; path is its terminal's."""

    def __init__(self, plan):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "scripted_peer.py"), json.dumps(plan)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)
        self.process.stdout.close()


if __name__ == "__main__":
    serve(json.loads(sys.argv[1]))
