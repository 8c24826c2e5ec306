"""askWord from a script under pypy3, beside the C++ core's loop, the floor and plain-Python and
plain-asyncio exchanges, all against one varnsim process on a pseudo-terminal; with
--baseline-module-dir, also the pyvarn of another build in the same rounds; with --network, also over
tcp:// and rfc2217:// to ser2net on the loopback (each serving a varnsim of its own: ser2net reads its
terminal whenever a client is connected), and the answer window's length over the network.

The contenders run in rounds, interleaved, each round in a rotated order so that none always comes
first; the two builds' contenders of one kind run one after the other, taking turns at coming
first. The table shows medians over the rounds, and each ratio is the median of the ratios within
the rounds, so that it compares runs made side by side. The floor of the ratios takes the device
turn around its system calls, as the module's terminal carrier does. Each contender times itself:
wall time and the CPU time of its own thread, per exchange. Each runs in a process of its own,
started once and asked for one loop a round (two builds of pyvarn cannot share an interpreter, and
no contender's interpreter carries another's code); the C++ core loop and the floor run as the
exchange_loop program, which prints its own figures, so process start-up is not counted.
"""

import argparse
import asyncio
import fcntl
import os
import select
import statistics
import subprocess
import sys
import termios
import time

END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD
INTERPRETER = "pypy3" if sys.implementation.name == "pypy" else "python3"
WINDOW_MS = 10  # a module starts answering within 10 ms after the request has left the line
BIT_SECONDS = 1 / 115200  # the bench line's rate; ten bits a byte on the wire

# The bench bus: module 5 answers command 0x11 with the word 4660.
ADDRESS, COMMAND, WORD = 5, 0x11, 4660


def crc8(data):
    """CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR."""
    r = 0
    for b in data:
        r ^= b
        for _ in range(8):
            r = ((r << 1) ^ 0x07) & 0xFF if r & 0x80 else (r << 1) & 0xFF
    return r


def slip_encode(raw):
    out = bytearray()
    for b in raw:
        if b == END:
            out += b"\xdb\xdc"
        elif b == ESC:
            out += b"\xdb\xdd"
        else:
            out.append(b)
    out.append(END)
    return out


def slip_decode(wire):
    out = bytearray()
    escaped = False
    for b in wire:
        if b == END:
            break
        if b == ESC:
            escaped = True
            continue
        if escaped and b == ESC_END:
            b = END
        elif escaped and b == ESC_ESC:
            b = ESC
        escaped = False
        out.append(b)
    return out


class NoAnswer(Exception):
    """The module did not answer within the window: on a busy machine the simulator now and then
    misses it. Such exchanges are counted, not hidden."""


def open_raw(path, flags=0):
    """Opens a terminal and sets it up as the transport does; returns the descriptor, the settings
    found (to put back) and the settings as the driver reports them back (to compare with)."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | flags)
    saved = termios.tcgetattr(fd)
    iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
    # What cfmakeraw does, at 115200 bit/s, with reads that never wait.
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
               | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB)
    cflag |= termios.CS8 | termios.CLOCAL | termios.CREAD
    cc[termios.VMIN] = 0
    cc[termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, termios.B115200, termios.B115200, cc])
    return fd, saved, termios.tcgetattr(fd)


def request_wire(address, command):
    request = bytes((address & 0xFF, command & 0xFF))
    return slip_encode(request + bytes((crc8(request),)))


def gather(answer, chunk):
    """Adds a chunk read from the line to the answer so far; returns the answer's wire form up to
    and with its end byte once it is whole, None while it is not."""
    if not answer:
        chunk = chunk.lstrip(b"\xc0")
    answer += chunk
    end = answer.find(END)
    if end >= 0:
        return answer[:end + 1]
    if len(answer) >= 128:
        raise RuntimeError("EER")
    return None


def word_of(wire):
    raw = slip_decode(wire)
    if len(raw) == 1 and raw[0] > 0x80:
        raise RuntimeError("signal %d" % raw[0])
    if len(raw) != 5 or crc8(raw):
        raise RuntimeError("EER")
    return raw[2] | raw[3] << 8


class PlainLine:
    """The exchange of askWord written in plain Python on os, fcntl and termios, as the core makes
    it, with the device turn: an exclusive flock around the exchange, and the line's settings read
    and compared with the ones set."""

    def __init__(self, path):
        self.fd, self.saved, self.settings = open_raw(path)
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    def close(self):
        termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)
        os.close(self.fd)

    def askWord(self, address, command):
        frame = request_wire(address, command)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        try:
            if termios.tcgetattr(self.fd) != self.settings:  # another user changed the line
                termios.tcsetattr(self.fd, termios.TCSANOW, self.settings)
            termios.tcflush(self.fd, termios.TCIFLUSH)
            os.write(self.fd, frame)
            termios.tcdrain(self.fd)
            answer = bytearray()
            while True:
                if not self.poller.poll(WINDOW_MS):
                    raise NoAnswer()
                chunk = os.read(self.fd, 128 - len(answer))
                if not chunk:
                    raise RuntimeError("Unexpected end of file")
                wire = gather(answer, chunk)
                if wire is not None:
                    break
        finally:
            fcntl.flock(self.fd, fcntl.LOCK_UN)
        return word_of(wire)


class PlainAsyncLine:
    """The same exchange for asyncio in plain Python, as a careful author would write it: calls
    served one at a time, the turn taken without waiting (a short sleep while another user holds
    the device), the window on the loop's timer, the answer read from a reader callback into one
    future per call. The reader stays registered from one call to the next, as the module's does,
    and goes when input comes between calls (another user's answer, not to be read without the
    turn)."""

    def __init__(self, path, loop):
        self.fd, self.saved, self.settings = open_raw(path, os.O_NONBLOCK)
        self.loop = loop
        self.lock = asyncio.Lock()
        self.reading = False
        self.answer = bytearray()
        self.answered = None  # the running call's future
        self.timer = None
        self.queued = bytearray(4)  # TIOCOUTQ's int
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    def close(self):
        if self.reading:
            self.loop.remove_reader(self.fd)
        termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)
        os.close(self.fd)

    async def askWord(self, address, command):
        frame = request_wire(address, command)
        async with self.lock:
            while True:
                try:
                    fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                except BlockingIOError:
                    await asyncio.sleep(0.001)  # another user's exchange ends within its window
            try:
                if termios.tcgetattr(self.fd) != self.settings:
                    termios.tcsetattr(self.fd, termios.TCSANOW, self.settings)
                termios.tcflush(self.fd, termios.TCIFLUSH)
                os.write(self.fd, frame)
                # The window opens once the request has left: what is still queued takes its wire time.
                fcntl.ioctl(self.fd, termios.TIOCOUTQ, self.queued)
                wire_time = int.from_bytes(self.queued, sys.byteorder) * 10 * BIT_SECONDS
                self.answer = bytearray()
                self.answered = self.loop.create_future()
                if not self.reading:
                    self.loop.add_reader(self.fd, self.on_input)
                    self.reading = True
                self.timer = self.loop.call_later(WINDOW_MS / 1000 + wire_time, self.on_window)
                try:
                    wire = await self.answered
                finally:
                    self.timer.cancel()
                    self.answered = None
            finally:
                fcntl.flock(self.fd, fcntl.LOCK_UN)
        return word_of(wire)

    def on_input(self):
        answered = self.answered
        if answered is None or answered.done():
            self.loop.remove_reader(self.fd)
            self.reading = False
            return
        try:
            chunk = self.read()
            if chunk == b"":
                # The loop may report readiness it saw before this call discarded stale input (a
                # terminal that reads no byte without waiting gives 0, not EAGAIN): nothing to read
                # then. Ready now, it is input that came since, or a line that hung up: a second
                # read tells them apart.
                if not self.poller.poll(0):
                    return
                chunk = self.read()
                if chunk == b"":
                    raise RuntimeError("Unexpected end of file")
            if chunk is None:
                return
            wire = gather(self.answer, chunk)
        except RuntimeError as e:
            answered.set_exception(e)
            return
        if wire is not None:
            answered.set_result(wire)
        else:  # a part: the window starts again for the rest, as poll's does in the blocking line
            self.timer.cancel()
            self.timer = self.loop.call_later(WINDOW_MS / 1000, self.on_window)

    def read(self):
        """What the line holds, b"" for nothing, None when the read would wait."""
        try:
            return os.read(self.fd, 128 - len(self.answer))
        except BlockingIOError:
            return None

    def on_window(self):
        if not self.answered.done():
            self.answered.set_exception(NoAnswer())


def time_loop(count, ask, no_answer):
    """Wall and CPU nanoseconds of count askWord calls, and how many got no answer (no_answer tells
    those from other failures); every answer is checked."""
    missed = 0
    wall = time.perf_counter_ns()
    cpu = time.thread_time_ns()
    for _ in range(count):
        try:
            if ask(ADDRESS, COMMAND) != WORD:
                raise RuntimeError("wrong answer")
        except Exception as e:
            if not no_answer(e):
                raise
            missed += 1
    cpu = time.thread_time_ns() - cpu
    wall = time.perf_counter_ns() - wall
    return wall, cpu, missed


def time_awaited(loop, bus, count, no_answer):
    """time_loop for `await bus.askWord`: the loop runs the calls one after another, in this thread,
    whose CPU time therefore counts the loop's own work too."""

    async def calls():
        missed = 0
        for _ in range(count):
            try:
                if await bus.askWord(ADDRESS, COMMAND) != WORD:
                    raise RuntimeError("wrong answer")
            except Exception as e:
                if not no_answer(e):
                    raise
                missed += 1
        return missed

    wall = time.perf_counter_ns()
    cpu = time.thread_time_ns()
    missed = loop.run_until_complete(calls())
    cpu = time.thread_time_ns() - cpu
    wall = time.perf_counter_ns() - wall
    return wall, cpu, missed


def loop_holds(loop, bus, count, no_answer):
    """The longest the loop was held in one go during each of count awaited exchanges: every
    callback the loop runs (task steps included) is timed, and each exchange's longest is kept."""
    handle_run = asyncio.events.Handle._run
    longest = [0]

    def timed(handle):
        start = time.perf_counter_ns()
        try:
            return handle_run(handle)
        finally:
            longest[0] = max(longest[0], time.perf_counter_ns() - start)

    async def calls():
        holds = []
        for _ in range(count):
            longest[0] = 0
            try:
                await bus.askWord(ADDRESS, COMMAND)
            except Exception as e:
                if not no_answer(e):
                    raise
            holds.append(longest[0])
        return holds

    asyncio.events.Handle._run = timed
    try:
        return loop.run_until_complete(calls())
    finally:
        asyncio.events.Handle._run = handle_run


def time_program(program, contender, device, count):
    """The figures exchange_loop prints for its own loop."""
    out = subprocess.run([program, contender, device, str(count), str(ADDRESS), str(COMMAND), str(WORD)],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    wall, cpu, missed = out.split()
    return int(wall), int(cpu), int(missed)


def read_txCount(bus, count):
    for _ in range(count):
        bus.txCount


def read_timeout(bus, count):
    for _ in range(count):
        bus.timeout


def time_reads(reads, bus, count):
    """Wall and CPU nanoseconds of count reads of an attribute (reads is one of the loops above)."""
    wall = time.perf_counter_ns()
    cpu = time.thread_time_ns()
    reads(bus, count)
    cpu = time.thread_time_ns() - cpu
    wall = time.perf_counter_ns() - wall
    return wall, cpu, 0


class Missing(Exception):
    """The build under test lacks what a contender needs (an older build, run beside this one)."""


def need(owner, name):
    if not hasattr(owner, name):
        raise Missing("no %s.%s" % (owner.__name__, name))


def is_dsc(pyvarn):
    return lambda e: isinstance(e, pyvarn.ErrSignal) and str(e) == "DSC"


def is_no_answer(e):
    return isinstance(e, NoAnswer)


# The contenders that run in a process of their own: each sets itself up on the device (a path or
# URL) with the pyvarn given (None for the plain ones) and returns (run, holds, close): run(count)
# times a loop, holds(count) gives the loop holds of awaited exchanges, close() ends it.

def blocking(device, pyvarn, hooked=False):
    if hooked:
        need(pyvarn.RS485, "traceHook")
    bus = pyvarn.RS485(device, 115)
    if hooked:
        # A trace hook that does nothing: what calling it costs.
        bus.traceHook = lambda trace, outcome: None
    return lambda count: time_loop(count, bus.askWord, is_dsc(pyvarn)), None, bus.close


def awaited(device, pyvarn):
    need(pyvarn, "AsyncRS485")
    loop = asyncio.new_event_loop()
    bus = pyvarn.AsyncRS485(device, 115)
    loop.run_until_complete(bus.open())

    def close():
        loop.run_until_complete(bus.close())
        loop.close()
    return (lambda count: time_awaited(loop, bus, count, is_dsc(pyvarn)),
            lambda count: loop_holds(loop, bus, count, is_dsc(pyvarn)), close)


def attribute(device, pyvarn, name, reads):
    need(pyvarn.RS485, name)
    bus = pyvarn.RS485(device, 115)
    return lambda count: time_reads(reads, bus, count), None, bus.close


def plain(device, pyvarn):
    line = PlainLine(device)
    return lambda count: time_loop(count, line.askWord, is_no_answer), None, line.close


def plain_awaited(device, pyvarn):
    loop = asyncio.new_event_loop()
    line = PlainAsyncLine(device, loop)

    def close():
        line.close()
        loop.close()
    return lambda count: time_awaited(loop, line, count, is_no_answer), None, close


KINDS = {
    "askWord": blocking,
    "askWord-hooked": lambda device, pyvarn: blocking(device, pyvarn, hooked=True),
    "await": awaited,
    "txCount": lambda device, pyvarn: attribute(device, pyvarn, "txCount", read_txCount),
    "timeout": lambda device, pyvarn: attribute(device, pyvarn, "timeout", read_timeout),
    "plain": plain,
    "plain-await": plain_awaited,
}


def serve(kind, device, module_dir):
    """A contender's process: sets the contender up and says "ready" (or "missing WHAT"), then
    answers each line of its input, "run COUNT" with the figures of one timed loop ("WALL CPU
    MISSED"), "holds COUNT" with the loop holds of that many awaited exchanges, until its input
    ends."""
    pyvarn = None
    if module_dir:
        sys.path.insert(0, module_dir)
        import pyvarn
        if os.path.dirname(os.path.realpath(pyvarn.__file__)) != os.path.realpath(module_dir):
            raise RuntimeError("pyvarn imported from %s, not from %s" % (pyvarn.__file__, module_dir))
    try:
        run, holds, close = KINDS[kind](device, pyvarn)
    except Missing as e:
        print("missing", e, flush=True)
        return
    print("ready", flush=True)
    try:
        for request in sys.stdin:
            what, count = request.split()
            if what == "run":
                print("%d %d %d" % run(int(count)), flush=True)
            else:
                print(" ".join(str(h) for h in holds(int(count))), flush=True)
    finally:
        close()


class Worker:
    """A contender in a process of its own (serve), started once and asked for one loop a round."""

    def __init__(self, kind, device, module_dir=None):
        command = [sys.executable, os.path.abspath(__file__), "--serve", kind, device]
        if module_dir:
            command.append(module_dir)
        self.kind = kind
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        said = self.process.stdout.readline().split(None, 1)
        self.missing = said[1].strip() if said and said[0] == "missing" else None
        if not said or said[0] not in ("ready", "missing"):
            self.close()
            raise RuntimeError("the %s contender did not start" % kind)

    def ask(self, request):
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        if not reply:
            raise RuntimeError("the %s contender's process ended (exit status %s)"
                               % (self.kind, self.process.wait()))
        return [int(figure) for figure in reply.split()]

    def time(self, count):
        return tuple(self.ask("run %d" % count))

    def holds(self, count):
        return self.ask("holds %d" % count)

    def close(self):
        if not self.process.stdin.closed:
            self.process.stdin.close()
        self.process.wait(timeout=30)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--varnsim", required=True, help="the varnsim program")
    parser.add_argument("--loop", required=True, help="the exchange_loop program")
    parser.add_argument("--module-dir", required=True, help="folder that holds the built pyvarn module")
    parser.add_argument("--label", default="this build", help="what to call that build (its git commit)")
    parser.add_argument("--baseline-module-dir", metavar="DIR",
                        help="the pyvarn of another build, run beside this one in the same rounds")
    parser.add_argument("--baseline-label", default="baseline", help="what to call it (its git commit)")
    parser.add_argument("--bus", required=True, help="bus description for varnsim")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--count", type=int, default=2000, help="exchanges per contender and round")
    parser.add_argument("--reads", type=int, default=200000, help="attribute reads per contender and round")
    parser.add_argument("--network", metavar="FIXTURES",
                        help="the test fixtures' folder (tests/script): also run over ser2net")
    args = parser.parse_args()

    network = None
    if args.network:
        # The window's figures are taken here, with this build's pyvarn; the contenders never are.
        sys.path.insert(0, args.module_dir)
        import pyvarn
        network = Network(args, pyvarn)
    this, base = args.label, args.baseline_label
    if base == this:  # the same commit built twice: the names must differ
        base += ", baseline"
    builds = [(this, args.module_dir)]
    if args.baseline_module_dir:
        builds.append((base, args.baseline_module_dir))
    count, reads = args.count, args.reads

    sim = subprocess.Popen([args.varnsim, "-q", "--no-unsolicited", "--stdin-eof", args.bus],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    workers, skipped = [], []
    try:
        device = sim.stdout.readline().strip()
        if not device:
            raise RuntimeError("varnsim gave no device")
        started = {}  # the workers by contender name

        def start(name, kind, module_dir, per_round, where=device):
            """(name, run, per round) of a contender in a process of its own, or None when the
            build lacks what it needs."""
            worker = Worker(kind, where, module_dir)
            workers.append(worker)
            if worker.missing:
                skipped.append((name, worker.missing))
                worker.close()
                return None
            started[name] = worker
            return name, lambda: worker.time(per_round), per_round

        def program(name, contender):
            return name, lambda: time_program(args.loop, contender, device, count), count

        def of_each_build(template, kind, per_round):
            return [start(template % label, kind, module_dir, per_round) for label, module_dir in builds]

        # Units of contenders that run one after the other in every round, taking turns at coming
        # first: the builds' contenders of one kind, so that a busy spell of the machine, which a
        # ratio between them would show as a change, hits both alike.
        exchange_units = [
            of_each_build("pyvarn.askWord (%s)", "askWord", count),
            of_each_build("await askWord (%s)", "await", count),
            [start("askWord, traceHook set", "askWord-hooked", args.module_dir, count)],
        ] + [[start("askWord over %s" % kind, "askWord", args.module_dir, count, url)]
             for kind, url in (network.urls if network else ())] + [
            [start("plain Python, with turn", "plain", None, count)],
            [start("plain asyncio, with turn", "plain-await", None, count)],
            [program("C++ core askWord", "core")],
            [program("floor, no turn", "floor")],
            [program("floor with turn", "floor-turn")],
        ]
        attribute_units = [of_each_build("txCount (%s)", "txCount", reads),
                           of_each_build("timeout (%s)", "timeout", reads)]
        units = [[c for c in unit if c] for unit in exchange_units + attribute_units]
        units = [unit for unit in units if unit]
        exchanges = [c for unit in exchange_units for c in unit if c]
        attributes = [c for unit in attribute_units for c in unit if c]

        contenders = exchanges + attributes
        for _, run, _ in contenders:  # the JIT compiles the Python loops here
            run()
        load_before = load_average()
        figures = {name: ([], [], []) for name, _, _ in contenders}
        for r in range(args.rounds):
            for unit in units[r % len(units):] + units[:r % len(units)]:
                for name, run, per_round in unit if r % 2 == 0 else reversed(unit):
                    wall, cpu, missed = run()
                    figures[name][0].append(wall / per_round)  # nanoseconds per call
                    figures[name][1].append(cpu / per_round)
                    figures[name][2].append(missed)
        load_after = load_average()
        holds = [(label, started["await askWord (%s)" % label].holds(count))
                 for label, _ in builds if "await askWord (%s)" % label in started]
        if network:
            windows = network.windows()
    finally:
        for worker in workers:
            worker.close()
        sim.stdin.close()
        sim.wait(timeout=10)
        if network:
            network.close()

    def median(name, figure):
        return statistics.median(figures[name][figure])

    def ratios(name, base, figure):
        return sorted(a / b for a, b in zip(figures[name][figure], figures[base][figure]))

    def median_ratio(name, base, figure):
        return statistics.median(ratios(name, base, figure))

    def middle_half(name, base, figure):
        """The rounds' ratios from the lower to the upper quartile, to tell a change from the noise."""
        found = ratios(name, base, figure)
        if len(found) < 2:
            return "%.2f-%.2f" % (found[0], found[0])
        quartiles = statistics.quantiles(found, n=4, method="inclusive")
        return "%.2f-%.2f" % (quartiles[0], quartiles[2])

    floor = "floor with turn"
    width = max(len(name) for name, _, _ in contenders)
    print("askWord on a pseudo-terminal under %s, %d interleaved rounds of %d exchanges (load average %s "
          "before the rounds, %s after)" % (INTERPRETER, args.rounds, count, load_before, load_after))
    print("medians of the rounds, microseconds per exchange; ratios to the floor with turn, medians of the "
          "rounds' ratios")
    print("%-*s %9s %9s %11s %10s %7s" % (width, "contender", "wall", "cpu", "wall/floor", "cpu/floor", "missed"))
    for name, _, _ in exchanges:
        print("%-*s %9.2f %9.2f %11.3f %10.3f %7d"
              % (width, name, median(name, 0) / 1000, median(name, 1) / 1000, median_ratio(name, floor, 0),
                 median_ratio(name, floor, 1), sum(figures[name][2])))
    print()
    print("attribute reads on RS485, rounds of %d reads, nanoseconds per read (medians)" % reads)
    print("%-*s %9s %9s" % (width, "contender", "wall", "cpu"))
    for name, _, _ in attributes:
        print("%-*s %9.1f %9.1f" % (width, name, median(name, 0), median(name, 1)))
    for name, why in skipped:
        print("skipped: %s (%s)" % (name, why))
    print()
    print("CPU ratios, medians of the rounds' ratios:")
    for label, _ in builds:
        blocking_name, awaited_name = "pyvarn.askWord (%s)" % label, "await askWord (%s)" % label
        if awaited_name in figures and blocking_name in figures:
            print("  %s: await askWord / blocking askWord %.3f, await askWord / plain asyncio %.3f"
                  % (label, median_ratio(awaited_name, blocking_name, 1),
                     median_ratio(awaited_name, "plain asyncio, with turn", 1)))
    print("  plain asyncio / plain Python (what asyncio costs a plain client): %.3f"
          % median_ratio("plain asyncio, with turn", "plain Python, with turn", 1))
    if len(builds) > 1:
        print()
        print("side by side: %s / %s, medians of the rounds' ratios and the middle half of them "
              "(microseconds per exchange, nanoseconds per read)" % (this, base))
        print("%-16s %10s %10s %9s %11s %10s %10s %10s %11s"
              % ("contender", "this cpu", "base cpu", "cpu ratio", "middle half", "this wall", "base wall",
                 "wall ratio", "middle half"))
        for what, template, unit in (("blocking askWord", "pyvarn.askWord (%s)", 1000),
                                     ("await askWord", "await askWord (%s)", 1000),
                                     ("txCount read", "txCount (%s)", 1), ("timeout read", "timeout (%s)", 1)):
            mine, theirs = template % this, template % base
            if mine not in figures or theirs not in figures:
                print("%-16s (not in both builds)" % what)
                continue
            print("%-16s %10.2f %10.2f %9.3f %11s %10.2f %10.2f %10.3f %11s"
                  % (what, median(mine, 1) / unit, median(theirs, 1) / unit, median_ratio(mine, theirs, 1),
                     middle_half(mine, theirs, 1), median(mine, 0) / unit, median(theirs, 0) / unit,
                     median_ratio(mine, theirs, 0), middle_half(mine, theirs, 0)))
    for label, found in holds:
        found.sort()
        print("longest loop hold per awaited exchange (%s), microseconds: median %.1f, 99th percentile %.1f, "
              "most %.1f (%d exchanges)" % (label, found[len(found) // 2] / 1000,
                                            found[len(found) * 99 // 100] / 1000, found[-1] / 1000, len(found)))
    if network:
        print()
        print("the answer window over the network (window 10 ms): a silent address ends after (ms, median, "
              "largest of %d);" % Network.SILENT)
        print("a module answering 6 ms after the request reaches it: answers of %d" % Network.LATE)
        print("%-30s %9s %9s %9s" % ("path", "silent", "largest", "late ok"))
        for name, median_ms, largest, late in windows:
            print("%-30s %9.2f %9.2f %9d" % (name, median_ms, largest, late))


class Network:
    """ser2net on the loopback serving a varnsim of its own for each URL kind, for a contender each,
    and a 2 ms proxy for the window's figures."""

    SILENT = 50  # exchanges with a silent address, per path
    LATE = 200   # exchanges with a module that answers late inside the window, per path

    def __init__(self, args, pyvarn):
        sys.path.insert(0, args.network)
        os.environ.setdefault("VARNSIM", args.varnsim)
        import serial_server
        import support
        bus = os.path.join(args.network, "network-bus.json")
        self.pyvarn, self.parts, self.urls, self.paths = pyvarn, [], [], []
        for kind in (serial_server.RAW, serial_server.TELNET):
            sim = support.Simulator(args.bus)
            self.parts.append(sim.stop)
            server = serial_server.Ser2net(sim.path, kind)
            self.parts.append(server.close)
            self.urls.append(("%s://" % kind, server.url))
            # The window's figures: a bus with a silent address and a late module, directly and
            # through a proxy that delays 2 ms each way.
            late_sim = support.Simulator(bus)
            self.parts.append(late_sim.stop)
            late_server = serial_server.Ser2net(late_sim.path, kind)
            self.parts.append(late_server.close)
            proxy = serial_server.DelayingProxy(late_server, 2)
            self.parts.append(proxy.close)
            self.paths.append(("%s://, loopback" % kind, late_server.url))
            self.paths.append(("%s://, 2 ms proxy" % kind, proxy.url))

    def windows(self):
        figures = []
        for name, url in self.paths:
            bus = self.pyvarn.RS485(url, 115)
            try:
                silent = []
                for _ in range(self.SILENT):
                    start = time.perf_counter()
                    try:
                        bus.askWord(5, 0x1D)
                    except self.pyvarn.ErrSignal:
                        pass
                    silent.append((time.perf_counter() - start) * 1000)
                late = 0
                for _ in range(self.LATE):
                    try:
                        late += bus.askWord(5, 0x40) == 4242
                    except self.pyvarn.ErrSignal:
                        pass
            finally:
                bus.close()
            figures.append((name, statistics.median(silent), max(silent), late))
        return figures

    def close(self):
        for stop in reversed(self.parts):
            stop()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve"]:  # a contender's process: --serve KIND DEVICE [MODULE_DIR]
        serve(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    else:
        main()
