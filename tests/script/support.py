"""Fixtures shared by the script-level tests: a bare pseudo-terminal and a look at this process's
open descriptors."""

import os


class BareLine:
    """A pseudo-terminal pair with nobody answering: the slave path is a real terminal for RS485 to
    open, and the test holds the master to see whatever RS485 writes to the line."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def written(self):
        """Everything written to the line since the last call."""
        chunks = []
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except BlockingIOError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


def descriptors_on(path):
    """How many descriptors of this process are open on path."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(os.path.join("/proc/self/fd", fd)) == path:
                count += 1
        except OSError:  # the descriptor listdir itself used, gone by now
            pass
    return count
