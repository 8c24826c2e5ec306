"""askWord from a script under pypy3, beside the C++ core's loop, the floor and a plain-Python
exchange, all against one varnsim process on a pseudo-terminal; with --network, also over tcp://
and rfc2217:// to ser2net on the loopback (each serving a varnsim of its own: ser2net reads its
terminal whenever a client is connected), and the answer window's length over the network.

The contenders run in rounds, interleaved, each round in a rotated order so that none always comes
first; the table shows medians over the rounds, and each ratio is the median of the ratios to the
floor within the rounds, so that it compares runs made side by side. Each contender times itself: wall time and the CPU
time of its own thread, per exchange. The C++ core loop and the floor run as the exchange_loop
program, which prints its own figures, so process start-up is not counted.
"""

import argparse
import asyncio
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


class PlainLine:
    """The exchange of askWord written in plain Python on os and termios, as the core makes it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.saved = termios.tcgetattr(self.fd)
        iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(self.fd)
        # What cfmakeraw does, at 115200 bit/s, with reads that never wait.
        iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP
                   | termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON)
        oflag &= ~termios.OPOST
        lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
        cflag &= ~(termios.CSIZE | termios.PARENB)
        cflag |= termios.CS8 | termios.CLOCAL | termios.CREAD
        cc[termios.VMIN] = 0
        cc[termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW,
                          [iflag, oflag, cflag, lflag, termios.B115200, termios.B115200, cc])
        self.poller = select.poll()
        self.poller.register(self.fd, select.POLLIN)

    def close(self):
        termios.tcsetattr(self.fd, termios.TCSANOW, self.saved)
        os.close(self.fd)

    def askWord(self, address, command):
        request = bytes((address & 0xFF, command & 0xFF))
        frame = slip_encode(request + bytes((crc8(request),)))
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
            if not answer:
                chunk = chunk.lstrip(b"\xc0")
            answer += chunk
            end = answer.find(END)
            if end >= 0:
                break
            if len(answer) >= 128:
                raise RuntimeError("EER")
        raw = slip_decode(answer[:end + 1])
        if len(raw) == 1 and raw[0] > 0x80:
            raise RuntimeError("signal %d" % raw[0])
        if len(raw) != 5 or crc8(raw):
            raise RuntimeError("EER")
        return raw[2] | raw[3] << 8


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--varnsim", required=True, help="the varnsim program")
    parser.add_argument("--loop", required=True, help="the exchange_loop program")
    parser.add_argument("--module-dir", required=True, help="folder that holds the built pyvarn module")
    parser.add_argument("--bus", required=True, help="bus description for varnsim")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--count", type=int, default=2000, help="exchanges per contender and round")
    parser.add_argument("--network", metavar="FIXTURES",
                        help="the test fixtures' folder (tests/script): also run over ser2net")
    args = parser.parse_args()

    sys.path.insert(0, args.module_dir)
    import pyvarn
    network = Network(args, pyvarn) if args.network else None

    sim = subprocess.Popen([args.varnsim, "-q", "--no-unsolicited", "--stdin-eof", args.bus],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        device = sim.stdout.readline().strip()
        if not device:
            raise RuntimeError("varnsim gave no device")
        module_line = pyvarn.RS485(device, 115)
        # A second object on the device with a trace hook that does nothing: what calling it costs.
        hooked_line = pyvarn.RS485(device, 115)
        hooked_line.traceHook = lambda trace, outcome: None
        plain_line = PlainLine(device)
        loop = asyncio.new_event_loop()
        awaited_line = pyvarn.AsyncRS485(device, 115)
        loop.run_until_complete(awaited_line.open())
        count = args.count
        contenders = [
            ("pyvarn.askWord (%s)" % INTERPRETER,
             lambda: time_loop(count, module_line.askWord,
                               lambda e: isinstance(e, pyvarn.ErrSignal) and str(e) == "DSC")),
            ("await askWord (asyncio)",
             lambda: time_awaited(loop, awaited_line, count,
                                  lambda e: isinstance(e, pyvarn.ErrSignal) and str(e) == "DSC")),
            ("askWord, traceHook set",
             lambda: time_loop(count, hooked_line.askWord,
                               lambda e: isinstance(e, pyvarn.ErrSignal) and str(e) == "DSC")),
            ("plain Python (%s)" % INTERPRETER,
             lambda: time_loop(count, plain_line.askWord, lambda e: isinstance(e, NoAnswer))),
            ("C++ core askWord", lambda: time_program(args.loop, "core", device, count)),
            ("floor", lambda: time_program(args.loop, "floor", device, count)),
        ]
        if network:
            contenders[1:1] = [
                ("askWord over %s" % kind,
                 lambda bus=bus: time_loop(count, bus.askWord,
                                           lambda e: isinstance(e, pyvarn.ErrSignal) and str(e) == "DSC"))
                for kind, bus in network.buses]
        for _, run in contenders:  # the JIT compiles the Python loops here
            run()
        figures = {name: ([], [], []) for name, _ in contenders}
        for r in range(args.rounds):
            for name, run in contenders[r % len(contenders):] + contenders[:r % len(contenders)]:
                wall, cpu, missed = run()
                figures[name][0].append(wall / count / 1000)
                figures[name][1].append(cpu / count / 1000)
                figures[name][2].append(missed)
        holds = loop_holds(loop, awaited_line, count,
                           lambda e: isinstance(e, pyvarn.ErrSignal) and str(e) == "DSC")
        loop.run_until_complete(awaited_line.close())
        loop.close()
        plain_line.close()
        if network:
            windows = network.windows()
    finally:
        sim.stdin.close()
        sim.wait(timeout=10)
        if network:
            network.close()

    def median_ratio(name, figure):
        return statistics.median(a / b for a, b in zip(figures[name][figure], figures["floor"][figure]))

    print("askWord on a pseudo-terminal, medians of %d interleaved rounds of %d exchanges, "
          "microseconds per exchange" % (args.rounds, count))
    print("%-24s %9s %9s %11s %10s %7s" % ("contender", "wall", "cpu", "wall/floor", "cpu/floor", "missed"))
    for name, _ in contenders:
        wall = statistics.median(figures[name][0])
        cpu = statistics.median(figures[name][1])
        print("%-24s %9.2f %9.2f %11.3f %10.3f %7d"
              % (name, wall, cpu, median_ratio(name, 0), median_ratio(name, 1), sum(figures[name][2])))
    awaited_cpu = statistics.median(a / b for a, b in zip(figures["await askWord (asyncio)"][1],
                                                          figures[contenders[0][0]][1]))
    print("await askWord CPU / blocking askWord CPU: %.3f (median of the rounds' ratios)" % awaited_cpu)
    holds.sort()
    print("longest loop hold per awaited exchange, microseconds: median %.1f, 99th percentile %.1f, "
          "most %.1f (%d exchanges)" % (holds[len(holds) // 2] / 1000, holds[len(holds) * 99 // 100] / 1000,
                                        holds[-1] / 1000, len(holds)))
    if network:
        print()
        print("the answer window over the network (window 10 ms): a silent address ends after (ms, median, "
              "largest of %d);" % Network.SILENT)
        print("a module answering 6 ms after the request reaches it: answers of %d" % Network.LATE)
        print("%-30s %9s %9s %9s" % ("path", "silent", "largest", "late ok"))
        for name, median, largest, late in windows:
            print("%-30s %9.2f %9.2f %9d" % (name, median, largest, late))


class Network:
    """ser2net on the loopback serving a varnsim of its own for each URL kind, an RS485 object on
    each, and a 2 ms proxy for the window's figures."""

    SILENT = 50  # exchanges with a silent address, per path
    LATE = 200   # exchanges with a module that answers late inside the window, per path

    def __init__(self, args, pyvarn):
        sys.path.insert(0, args.network)
        os.environ.setdefault("VARNSIM", args.varnsim)
        import serial_server
        import support
        bus = os.path.join(args.network, "network-bus.json")
        self.pyvarn, self.parts, self.buses, self.paths = pyvarn, [], [], []
        for kind in (serial_server.RAW, serial_server.TELNET):
            sim = support.Simulator(args.bus)
            self.parts.append(sim.stop)
            server = serial_server.Ser2net(sim.path, kind)
            self.parts.append(server.close)
            self.buses.append(("%s://" % kind, pyvarn.RS485(server.url, 115)))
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
        for _, bus in self.buses:
            bus.close()
        for stop in reversed(self.parts):
            stop()


if __name__ == "__main__":
    main()
