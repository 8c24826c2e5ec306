"""AsyncRS485: the same surface as RS485, awaited; the event loop never waits on the bus (a device
another program holds, a slow module); calls served in order; sharing with blocking objects and
other processes; both kinds of cancellation; several buses at once; close while calls wait; a
device that disappears."""

import asyncio
import errno
import gc
import logging
import os
import socket
import subprocess
import sys
import termios
import textwrap
import shutil
import tempfile
import threading
import time
import traceback
import unittest
import warnings

import pyvarn
from support import (ANSWER_WINDOW, SCRIPT_BUS, BareLine, HeldDevice, Simulator, load_tests,
                     needs_simulator, run_script)

ASYNC_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "async-bus.json")


# How long the loop may be held in one go before a test says it waited on the bus. Blocking waits
# here last 2 s; PyPy's compiler and collector alone hold the loop a few hundred milliseconds now
# and then on this shared machine.
HELD = 1.0


def run(coroutine, debug=False):
    """Runs coroutine on a fresh loop; with debug, asyncio's debug mode reports every callback that
    held the loop for HELD seconds or more, and the test fails on any."""
    loop = asyncio.new_event_loop()
    slow = []
    handler = None
    if debug:
        loop.set_debug(True)
        loop.slow_callback_duration = HELD

        class Slow(logging.Handler):
            def emit(self, record):
                if "took" in record.getMessage():
                    slow.append(record.getMessage())

        handler = Slow()
        logging.getLogger("asyncio").addHandler(handler)
    try:
        result = loop.run_until_complete(coroutine)
    finally:
        loop.close()
        if handler:
            logging.getLogger("asyncio").removeHandler(handler)
    if slow:
        raise AssertionError("the loop was held: %s" % slow)
    return result


class Ticker:
    """A task that ticks every 10 ms: the longest gap between ticks is how long the loop was held."""

    def __init__(self):
        self.longest = 0.0
        self.task = asyncio.ensure_future(self.tick())

    async def tick(self):
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            self.longest = max(self.longest, now - last)
            last = now

    async def stop(self):
        self.task.cancel()
        try:
            await self.task
        except asyncio.CancelledError:
            pass
        return self.longest


async def open_bus(path, timeout=ANSWER_WINDOW):
    bus = pyvarn.AsyncRS485(path, 115)
    await bus.open()
    bus.timeout = timeout
    return bus


def described(error):
    return (type(error).__name__, str(error), getattr(error, "address", None),
            getattr(error, "command", None), getattr(error, "trace", None), getattr(error, "errno", None))


def outcome(call):
    """What a call gave: its value, or its exception's type, text and context."""
    try:
        return ("value", call())
    except RuntimeError as error:
        return described(error)


class Surface(unittest.TestCase):
    def test_building_does_no_io_and_opening_fails_as_rs485_does(self):
        missing = "/dev/pyvarn-no-such-device"
        bus = pyvarn.AsyncRS485(missing, 115)
        self.assertTrue(bus.closed)
        self.assertEqual(repr(bus), "<pyvarn.AsyncRS485 device=%r rate=115 closed>" % missing)
        self.assertEqual((bus.DONE, bus.BUSY, bus.NONE), (0, 1, 2))
        with self.assertRaises(pyvarn.ErrFatal) as sync:
            pyvarn.RS485(missing, 115)
        with self.assertRaises(pyvarn.ErrFatal) as awaited:
            run(bus.open())
        self.assertEqual((str(awaited.exception), awaited.exception.errno, awaited.exception.device),
                         (str(sync.exception), errno.ENOENT, missing))
        for args in [("/dev/null", "115"), (3, 115), ("a\0b", 115)]:
            with self.subTest(args=args):
                with self.assertRaises((TypeError, ValueError)):
                    pyvarn.AsyncRS485(*args)

    def test_unopened_and_closed_objects_refuse_calls(self):
        line = BareLine()
        self.addCleanup(line.close)

        async def scenario():
            bus = pyvarn.AsyncRS485(line.path, 115)
            with self.assertRaises(pyvarn.ErrFatal) as caught:
                await bus.askWord(5, 0x12)
            self.assertEqual((str(caught.exception), caught.exception.address, caught.exception.command),
                             ("Device is closed", 5, 0x12))
            with self.assertRaises(pyvarn.ErrFatal):
                bus.logstr
            with self.assertRaises(pyvarn.ErrFatal):
                await bus.readData()
            with self.assertRaises(pyvarn.ErrFatal):
                await bus.resetData()
            rated = pyvarn.AsyncRS485(line.path, 1000)
            with self.assertRaises(pyvarn.ErrFatal) as caught:
                await rated.open()
            self.assertEqual(str(caught.exception), "Unsupported exchange rate")
            self.assertTrue(rated.closed)
            try:
                async with pyvarn.AsyncRS485(line.path, 115) as bus:
                    self.assertEqual(repr(bus), "<pyvarn.AsyncRS485 device=%r rate=115 open>" % line.path)
                    raise KeyError("inside")
            except KeyError:
                pass
            self.assertTrue(bus.closed)
            await bus.close()  # again: nothing happens
            self.assertEqual(line.written(), b"")

        run(scenario())


    def test_collected_or_left_open_at_exit_the_line_is_put_back(self):
        line = BareLine()
        self.addCleanup(line.close)
        found = termios.tcgetattr(line.slave)

        async def opened():
            bus = pyvarn.AsyncRS485(line.path, 115)
            await bus.open()
            return bus

        bus = run(opened())
        self.assertNotEqual(termios.tcgetattr(line.slave), found)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            del bus
            gc.collect()
            gc.collect()
        self.assertIn(ResourceWarning, [w.category for w in caught])
        self.assertEqual(termios.tcgetattr(line.slave), found)

        done = run_script(textwrap.dedent("""
            import asyncio, sys, pyvarn
            bus = pyvarn.AsyncRS485(sys.argv[1], 115)
            asyncio.run(bus.open())
            print("open", flush=True)
        """), line.path)
        self.assertEqual((done.returncode, done.stdout), (0, "open\n"), done.stderr)
        self.assertEqual(termios.tcgetattr(line.slave), found)


class LoopSideFile(unittest.TestCase):
    """The asyncio side is an ordinary Python file beside the module."""

    def test_a_traceback_through_an_awaited_call_names_the_file_beside_the_module(self):
        async def closed_call():
            await pyvarn.AsyncRS485("/dev/pyvarn-no-such-device", 115).askWord(5, 0x12)

        try:  # assertRaises would drop the traceback
            run(closed_call())
        except pyvarn.ErrFatal as error:
            frames = traceback.extract_tb(error.__traceback__)
        else:
            self.fail("the call of an object never opened was not refused")
        files = [frame.filename for frame in frames]
        self.assertNotIn("<string>", files)
        beside = os.path.join(os.path.dirname(os.path.abspath(pyvarn.__file__)), "_pyvarn_async.py")
        inside = [frame for frame in frames if frame.filename == beside]
        self.assertTrue(inside, files)
        self.assertIn("async def askWord", open(beside).read())
        self.assertTrue(all(frame.line for frame in inside), inside)  # its lines are shown
        self.assertEqual((pyvarn.AsyncRS485.__module__, pyvarn.AsyncRS485.__name__), ("pyvarn", "AsyncRS485"))

    def test_without_the_file_asking_for_async_rs485_fails_naming_it(self):
        # The module imports and serves blocking calls without the file; each access of AsyncRS485
        # (attribute or from-import) raises ImportError, until the file is there.
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        shutil.copy(pyvarn.__file__, folder)
        beside = os.path.join(os.path.dirname(os.path.abspath(pyvarn.__file__)), "_pyvarn_async.py")
        done = run_script(textwrap.dedent("""
            import shutil, sys
            sys.path.insert(0, sys.argv[1])
            import pyvarn
            print(pyvarn.RS485.__name__)
            for attempt in range(2):
                try:
                    from pyvarn import AsyncRS485
                except ImportError as error:
                    print(error)
                try:
                    pyvarn.AsyncRS485
                except ImportError as error:
                    print(error)
            shutil.copy(sys.argv[2], sys.argv[1])
            print(pyvarn.AsyncRS485)
        """), folder, beside)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "RS485")
        self.assertEqual(len(lines), 6, lines)
        for line in lines[1:5]:
            self.assertIn(os.path.join(folder, "_pyvarn_async.py") + " is missing", line)
        self.assertEqual(lines[5], "<class 'pyvarn.AsyncRS485'>")


class LoadedWhenFirstAsked(unittest.TestCase):
    """import pyvarn leaves asyncio alone: the loop side is loaded when a script first asks for
    AsyncRS485, once, however many threads ask at the same time, and in a child forked meanwhile."""

    @needs_simulator
    def test_import_leaves_asyncio_out_and_async_rs485_then_works(self):
        sim = Simulator(SCRIPT_BUS)
        self.addCleanup(sim.stop)
        done = run_script(textwrap.dedent("""
            import sys
            import pyvarn
            print(sorted(name for name in ("asyncio", "_pyvarn_async") if name in sys.modules))
            print("AsyncRS485" in dir(pyvarn))
            from pyvarn import AsyncRS485
            import asyncio

            async def ask():
                async with AsyncRS485(sys.argv[1], 115) as bus:
                    bus.timeout = float(sys.argv[2])
                    return await bus.askWord(5, 0x11)

            print(asyncio.run(ask()))
            print(AsyncRS485 is pyvarn.AsyncRS485, AsyncRS485.__module__, AsyncRS485)
        """), sim.path, ANSWER_WINDOW)
        self.assertEqual(done.returncode, 0, done.stderr)
        with pyvarn.RS485(sim.path, 115) as bus:
            bus.timeout = ANSWER_WINDOW
            blocking = bus.askWord(5, 0x11)
        self.assertEqual(done.stdout.splitlines(),
                         ["[]", "True", str(blocking), "True pyvarn <class 'pyvarn.AsyncRS485'>"])

    def test_threads_that_ask_at_once_get_the_one_class(self):
        done = run_script(textwrap.dedent("""
            import sys, threading
            import pyvarn
            start = threading.Barrier(4)
            got = []

            def ask():
                start.wait()
                got.append(pyvarn.AsyncRS485)

            threads = [threading.Thread(target=ask) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            loaded = sys.modules["_pyvarn_async"].AsyncRS485
            print(len(got), [c is loaded for c in got], pyvarn.AsyncRS485 is loaded)
        """))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "4 [True, True, True, True] True\n")


    def test_a_child_forked_while_another_thread_loads_it_loads_it_too(self):
        # The loading thread is held while it opens the file; the child, where that thread does
        # not exist, would otherwise wait for its load for ever.
        done = run_script(textwrap.dedent("""
            import io, os, signal, sys, threading
            import pyvarn
            loading, go = threading.Event(), threading.Event()
            parent, opened = os.getpid(), io.open_code

            def held_open_code(path):
                if os.getpid() == parent:
                    loading.set()
                    go.wait()
                return opened(path)

            io.open_code = held_open_code
            loader = threading.Thread(target=lambda: pyvarn.AsyncRS485)
            loader.start()
            loading.wait()
            child = os.fork()
            if child == 0:
                signal.alarm(10)
                print("child", pyvarn.AsyncRS485, flush=True)
                os._exit(0)
            go.set()
            loader.join()
            print("parent", pyvarn.AsyncRS485, os.waitpid(child, 0)[1], flush=True)
        """))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(done.stdout.splitlines()),
                         ["child <class 'pyvarn.AsyncRS485'>", "parent <class 'pyvarn.AsyncRS485'> 0"])


@needs_simulator
class SameAsBlocking(unittest.TestCase):
    """Each method gives what RS485's gives, value or exception with its context."""

    def test_every_method_matches_rs485(self):
        sim = Simulator(SCRIPT_BUS)
        self.addCleanup(sim.stop)
        sync = pyvarn.RS485(sim.path, 115)
        self.addCleanup(sync.close)
        sync.timeout = ANSWER_WINDOW
        calls = [
            ("askByte", (5, 0x10)), ("askByte", (5, 0x19)), ("askByte", (5, 0x11)),
            ("askWord", (5, 0x12)), ("askWord", (5, 0x1d)), ("askLong", (5, 0x14)),
            ("askLong", (5, 0x15)), ("askData", (5, 0x11)), ("askData", (5, 0x18)),
            ("askData", (5, 0x21)), ("askRaw", (b"\x05\x12",)), ("askRaw", (bytes(129),)),
            ("askRaw", (b"\xc0" * 127,)), ("sendSimpleCommand", (5, 0x1a)),
            ("sendSimpleCommand", (5, 0x1c)), ("sendSimpleCommand", (5, 0x19)),
            ("sendByteCommand", (5, 0x1b, 7)), ("sendWordCommand", (5, 0x1a, -2)),
            ("sendData", (5, b"\x01\x02")), ("askByte", (3, 0x10)),
        ]

        async def scenario():
            bus = await open_bus(sim.path)
            seen = []
            for name, args in calls:
                awaited = getattr(bus, name)(*args)
                try:
                    seen.append(("value", await awaited))
                except RuntimeError as error:
                    seen.append(described(error))
            counters = (bus.txCount, bus.errCount, bus.logstr)
            await bus.close()
            return seen, counters

        awaited, counters = run(scenario())
        for (name, args), got in zip(calls, awaited):
            with self.subTest(call=name, args=args[:2]):
                self.assertEqual(got, outcome(lambda: getattr(sync, name)(*args)))
        self.assertEqual(counters, (sync.txCount, sync.errCount, sync.logstr))

    def test_trace_hook_and_argument_errors(self):
        sim = Simulator(SCRIPT_BUS)
        self.addCleanup(sim.stop)

        async def scenario():
            bus = await open_bus(sim.path)
            seen = []
            bus.traceHook = lambda trace, result: seen.append((trace, result))
            self.assertEqual(await bus.askWord(5, 0x12), 4660)
            with self.assertRaises(pyvarn.ErrSignal) as caught:
                await bus.askByte(5, 0x19)
            self.assertEqual(seen, [("-> 05 12 <- 34 12 ", 4660), ("-> 05 19 <- ACN ", caught.exception)])
            with self.assertRaises(TypeError):
                bus.traceHook = 5
            for wrong in [(5, 1.5), (5, "a")]:
                with self.assertRaises(TypeError):
                    await bus.askWord(*wrong)
            for wrong in [(-1, 0x10), (261, 0x10), (5, 0x111)]:
                with self.assertRaises(ValueError):
                    await bus.askWord(*wrong)
            with self.assertRaisesRegex(ValueError, "^argument 300 is outside -128..255$"):
                await bus.sendByteCommand(9, 0x31, 300)
            # Refused before the line: the hook sees it, with an empty trace, as RS485's does.
            with self.assertRaisesRegex(pyvarn.ErrFatal, "^Request too long$") as refused:
                await bus.askRaw(bytes(127))
            self.assertEqual(seen[-1], ("", refused.exception))
            with self.assertRaises(ValueError):
                bus.timeout = 0
            with self.assertRaises(ValueError):
                await bus.readData(timeout=11)
            await bus.close()
            # Closed: a value RS485 refuses is refused first, as RS485 refuses it.
            for name, value in [("timeout", 0), ("lockTimeout", -1)]:
                with self.assertRaises(ValueError):
                    setattr(bus, name, value)
            with self.assertRaisesRegex(pyvarn.ErrFatal, "^Device is closed$"):
                bus.timeout = 1

        run(scenario())
        self.assertEqual(len(sim.requests(2)), 2)


def thread_count():
    return threading.active_count()


@needs_simulator
class LoopStaysLive(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(ASYNC_BUS)
        self.addCleanup(self.sim.stop)

    def test_a_device_another_program_holds_for_two_seconds(self):
        threads = thread_count()
        bus = run(open_bus(self.sim.path))
        holder = HeldDevice(self.sim.path)
        self.addCleanup(holder.stop)

        async def scenario():
            loop = asyncio.get_running_loop()
            loop.call_later(2.0, holder.process.stdin.close)
            ticker = Ticker()
            start = time.monotonic()
            during = []
            loop.call_later(1.0, lambda: during.append(thread_count()))
            value = await bus.askWord(5, 0x12)
            waited = time.monotonic() - start
            longest = await ticker.stop()
            await bus.close()
            return value, waited, longest, during

        value, waited, longest, during = run(scenario(), debug=True)
        self.assertEqual(value, 4660)
        self.assertGreater(waited, 1.9)
        self.assertLess(longest, HELD)
        self.assertEqual(during, [threads + 1], "one helper thread waits for the device, no more")
        time.sleep(0.1)
        self.assertEqual(thread_count(), threads)

    def test_a_module_that_takes_two_seconds(self):
        threads = thread_count()

        async def scenario():
            bus = await open_bus(self.sim.path, timeout=3.0)
            ticker = Ticker()
            value = await bus.askWord(5, 0x31)
            longest = await ticker.stop()
            await bus.close()
            return value, longest

        value, longest = run(scenario(), debug=True)
        self.assertEqual(value, 2000)
        self.assertLess(longest, HELD)
        self.assertEqual(thread_count(), threads)

    def test_an_awaiting_caller_gets_the_device_between_blocking_callers(self):
        # Two processes call back to back for 3 s; the awaited calls must still come through.
        source = textwrap.dedent("""
            import sys, time, pyvarn
            bus = pyvarn.RS485(sys.argv[1], 115)
            bus.timeout = 0.25
            end = time.monotonic() + 3
            while time.monotonic() < end:
                assert bus.askWord(5, 0x12) == 4660
        """)
        blockers = [subprocess.Popen([sys.executable, "-c", source, self.sim.path]) for _ in range(2)]

        async def scenario():
            bus = await open_bus(self.sim.path)
            await asyncio.sleep(0.3)
            got, longest = [], 0.0
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                start = time.monotonic()
                got.append(await bus.askLong(5, 0x15))
                longest = max(longest, time.monotonic() - start)
            await bus.close()
            return got, longest

        got, longest = run(scenario())
        for blocker in blockers:
            self.assertEqual(blocker.wait(timeout=30), 0)
        self.assertTrue(got and all(value == 8388607 for value in got), got[:5])
        self.assertGreater(len(got), 10, "the awaiting caller was starved")
        self.assertLess(longest, 1.0)


@needs_simulator
class OrderAndSharing(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(ASYNC_BUS)
        self.addCleanup(self.sim.stop)

    def test_calls_are_served_in_the_order_they_were_made(self):
        async def twice(bus, first, second, started):
            started.set_result(None)
            return [await bus.askWord(5, first), await bus.askWord(5, second)]

        async def scenario():
            bus = await open_bus(self.sim.path)
            loop = asyncio.get_running_loop()
            started = loop.create_future()
            # The slow call holds the object; the others queue in the order they are made, and the
            # task that calls again right away queues behind them.
            slow = asyncio.ensure_future(bus.askWord(5, 0x30))
            await asyncio.sleep(0)
            again = asyncio.ensure_future(twice(bus, 0x20, 0x24, started))
            await started
            others = [asyncio.ensure_future(bus.askWord(5, command)) for command in (0x21, 0x22, 0x23)]
            results = await asyncio.gather(slow, again, *others)
            await bus.close()
            return results

        self.assertEqual(run(scenario()), [200, [1, 5], 2, 3, 4])
        self.assertEqual([request[1] for request in self.sim.requests(6)], [0x30, 0x20, 0x21, 0x22, 0x23, 0x24])

    def test_sharing_with_a_blocking_object_and_another_process(self):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
            import sys, pyvarn
            bus = pyvarn.RS485(sys.argv[1], 115)
            bus.timeout = 0.25
            wrong = [bus.askLong(5, 0x15) for _ in range(300)].count(8388607) - 300
            sys.exit(1 if wrong else 0)
        """), self.sim.path])
        sync = pyvarn.RS485(self.sim.path, 115)
        self.addCleanup(sync.close)
        sync.timeout = ANSWER_WINDOW
        blocking = []
        thread = threading.Thread(target=lambda: blocking.extend(sync.askWord(5, 0x12) for _ in range(300)))
        thread.start()

        async def scenario():
            bus = await open_bus(self.sim.path)
            got = [await bus.askLong(5, 0x14) for _ in range(300)]
            errors = bus.errCount
            await bus.close()
            return got, errors

        got, errors = run(scenario())
        thread.join()
        self.assertEqual(child.wait(timeout=60), 0)
        self.assertEqual(set(got), {-8388608})
        self.assertEqual(set(blocking), {4660})
        self.assertEqual((errors, sync.errCount), (0, 0))

    def test_four_buses_at_once(self):
        sims = [self.sim] + [Simulator(ASYNC_BUS) for _ in range(3)]
        for sim in sims[1:]:
            self.addCleanup(sim.stop)

        async def scenario():
            buses = [await open_bus(sim.path, timeout=1.0) for sim in sims]
            start = time.monotonic()
            values = await asyncio.gather(*[bus.askWord(5, 0x30) for bus in buses])
            elapsed = time.monotonic() - start
            for bus in buses:
                await bus.close()
            return values, elapsed

        values, elapsed = run(scenario())
        self.assertEqual(values, [200] * 4)
        # One after the other they take 0.8 s at least.
        self.assertLess(elapsed, 0.6)


@needs_simulator
class Cancellation(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(ASYNC_BUS)
        self.addCleanup(self.sim.stop)

    def test_cancelled_before_the_request_nothing_is_sent(self):
        async def scenario():
            bus = await open_bus(self.sim.path)
            slow = asyncio.ensure_future(bus.askWord(5, 0x30))
            queued = asyncio.ensure_future(bus.askWord(5, 0x21))
            await asyncio.sleep(0.05)
            queued.cancel()
            after = asyncio.ensure_future(bus.askWord(5, 0x22))
            results = await asyncio.gather(slow, queued, after, return_exceptions=True)
            # Waiting for a device that another program holds: cancelled there, nothing goes out.
            holder = HeldDevice(self.sim.path)
            try:
                with self.assertRaises(asyncio.TimeoutError):
                    await asyncio.wait_for(bus.askWord(5, 0x23), 0.3)
            finally:
                holder.stop()
            results.append(await bus.askWord(5, 0x24))
            counts = bus.txCount
            await bus.close()
            return results, counts

        threads = thread_count()
        results, counts = run(scenario())
        self.assertEqual(results[0], 200)
        self.assertIsInstance(results[1], asyncio.CancelledError)
        self.assertEqual(results[2:], [3, 5])
        self.assertEqual(counts, 3)
        self.assertEqual([request[1] for request in self.sim.requests(3)], [0x30, 0x22, 0x24])
        time.sleep(0.2)
        self.assertEqual(thread_count(), threads)

    def test_cancelled_after_the_request_the_exchange_runs_to_its_end(self):
        async def scenario():
            bus = await open_bus(self.sim.path, timeout=1.0)
            seen = []
            bus.traceHook = lambda trace, result: seen.append((trace, result))
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(bus.askWord(5, 0x30), 0.05)
            # The next call queues behind the cancelled exchange and gets its own answer.
            value = await bus.askWord(5, 0x12)
            counts = (bus.txCount, bus.errCount)
            await bus.close()
            return value, counts, seen

        value, counts, seen = run(scenario())
        self.assertEqual(value, 4660)
        self.assertEqual(counts, (2, 0))
        self.assertEqual(seen, [("-> 05 30 <- c8 00 ", 200), ("-> 05 12 <- 34 12 ", 4660)])


@needs_simulator
class CloseAndFaults(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator(ASYNC_BUS)
        self.addCleanup(self.sim.stop)

    def test_close_ends_every_waiting_call(self):
        async def scenario():
            bus = await open_bus(self.sim.path, timeout=1.0)
            running = asyncio.ensure_future(bus.askWord(5, 0x30))
            waiting = [asyncio.ensure_future(bus.askWord(5, c)) for c in (0x20, 0x21)]
            reading = asyncio.ensure_future(bus.readData(timeout=5))
            await asyncio.sleep(0.05)
            await asyncio.wait_for(bus.close(), 5)
            return await asyncio.wait_for(asyncio.gather(running, *waiting, reading, return_exceptions=True), 5)

        results = run(scenario())
        self.assertEqual(results[0], 200)
        for error in results[1:]:
            self.assertIsInstance(error, pyvarn.ErrFatal)
            self.assertEqual(str(error), "Device is closed")
        self.assertEqual(results[1].command, 0x20)

    def test_close_while_a_call_waits_for_a_device_another_program_holds(self):
        holder = None

        async def scenario():
            nonlocal holder
            bus = await open_bus(self.sim.path)
            holder = HeldDevice(self.sim.path)
            call = asyncio.ensure_future(bus.askWord(5, 0x12))
            await asyncio.sleep(0.2)
            start = time.monotonic()
            closing = asyncio.ensure_future(bus.close())
            with self.assertRaises(pyvarn.ErrFatal) as caught:
                await asyncio.wait_for(call, 5)
            holder.stop()
            await asyncio.wait_for(closing, 5)
            return str(caught.exception), time.monotonic() - start

        try:
            text, took = run(scenario())
        finally:
            if holder:
                holder.stop()
        self.assertEqual(text, "Device is closed")
        self.assertLess(took, 3.0)

    def test_a_device_that_disappears(self):
        async def scenario():
            bus = await open_bus(self.sim.path, timeout=3.0)
            ticker = Ticker()
            call = asyncio.ensure_future(bus.askWord(5, 0x31))
            await asyncio.sleep(0.2)
            self.sim.process.kill()
            with self.assertRaises(pyvarn.ErrFatal) as during:
                await asyncio.wait_for(call, 10)
            with self.assertRaises(pyvarn.ErrFatal) as after:
                await bus.askWord(5, 0x12)
            longest = await ticker.stop()
            await bus.close()
            return during.exception, after.exception, longest

        during, after, longest = run(scenario())
        self.assertIsInstance(during, pyvarn.ErrFatal)
        self.assertEqual(after.errno, errno.EIO)
        self.assertLess(longest, HELD)



@needs_simulator
class CloseAndLoopEnd(unittest.TestCase):
    """Closing, and the end of the loop, against a call that is running or about to: each in a
    script of its own, so that a fault in memory fails the test rather than the suite."""

    def setUp(self):
        self.sim = Simulator(ASYNC_BUS)
        self.addCleanup(self.sim.stop)

    def script(self, source, *args):
        done = run_script(textwrap.dedent(source), self.sim.path, *args)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("another user", done.stderr)
        return done.stdout.splitlines()

    def test_close_just_as_the_helper_takes_the_device(self):
        # The loop stands still while another user lets go: the call's helper thread takes the
        # device, and close() has started before the loop sees the hand-back.
        out = self.script("""
            import asyncio, fcntl, os, sys, time, pyvarn
            async def main():
                bus = pyvarn.AsyncRS485(sys.argv[1], 115)
                await bus.open()
                bus.timeout = 1.0
                other = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
                fcntl.flock(other, fcntl.LOCK_EX)
                call = asyncio.ensure_future(bus.askWord(5, 0x12))
                await asyncio.sleep(0.3)       # the helper waits for the device
                closing = asyncio.ensure_future(bus.close())
                fcntl.flock(other, fcntl.LOCK_UN)
                time.sleep(0.5)               # the helper takes it meanwhile
                try:
                    print("call", await call)
                except pyvarn.ErrFatal as error:
                    print("call", error)
                await closing
                print("closed", bus.closed)
            asyncio.run(main())
        """)
        self.assertIn(out[0], ["call 4660", "call Device is closed"])
        self.assertEqual(out[1:], ["closed True"])

    def test_a_loop_that_ends_during_an_exchange(self):
        out = self.script("""
            import asyncio, gc, sys, warnings, pyvarn
            warnings.simplefilter("always")
            bus = pyvarn.AsyncRS485(sys.argv[1], 115)
            async def dropped():
                await bus.open()
                bus.timeout = 1.0
                try:
                    await asyncio.wait_for(bus.askWord(5, 0x30), 0.05)
                except asyncio.TimeoutError:
                    pass
            asyncio.run(dropped())             # ends while the exchange waits for its answer
            other = pyvarn.RS485(sys.argv[1], 115)
            other.lockTimeout = 1.0
            other.timeout = 0.25
            print("other", other.askWord(5, 0x12))
            other.close()
            print("counted", bus.txCount, bus.errCount, repr(bus.logstr))
            async def again():
                return await asyncio.wait_for(bus.askWord(5, 0x12), 5)
            print("again", asyncio.run(again()))
            asyncio.run(asyncio.wait_for(bus.close(), 5))
            print("closed", bus.closed)
            asyncio.run(dropped())             # and once more, left to the collector
            del bus
            for _ in range(4):                 # PyPy finds the object's cycle in a few rounds
                gc.collect()
            print("collected")
        """)
        self.assertEqual(out, ["other 4660", "counted 1 1 '-> 05 30 <- closed '", "again 4660",
                               "closed True", "collected"])




class AwaitedOpen(unittest.TestCase):
    def test_a_server_that_accepts_and_never_answers_leaves_the_loop_live(self):
        # The kernel accepts the connection into the backlog; nothing ever answers the settings.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)

        async def scenario():
            ticker = Ticker()
            await asyncio.sleep(0.05)  # the ticker runs
            bus = pyvarn.AsyncRS485("rfc2217://127.0.0.1:%d" % listener.getsockname()[1], 115)
            with self.assertRaises(pyvarn.ErrFatal) as caught:
                await bus.open()
            await asyncio.sleep(0.05)  # the ticker sees the time that went
            return str(caught.exception), bus.closed, await ticker.stop()

        text, closed, longest = run(scenario())
        self.assertIn("no answer to the line settings", text)
        self.assertTrue(closed)
        self.assertLess(longest, HELD)

    def test_close_ends_a_pending_open_and_a_cancelled_open_lets_go_at_once(self):
        line = BareLine()
        self.addCleanup(line.close)
        found = termios.tcgetattr(line.slave)
        holder = HeldDevice(line.path)
        self.addCleanup(holder.stop)

        async def scenario():
            threads = thread_count()
            bus = pyvarn.AsyncRS485(line.path, 115)
            opening = asyncio.ensure_future(bus.open())
            await asyncio.sleep(0.2)  # its helper waits for the device
            await asyncio.wait_for(bus.close(), 5)
            with self.assertRaises(pyvarn.ErrFatal) as caught:
                await asyncio.wait_for(opening, 3)
            closed = bus.closed
            opening = asyncio.ensure_future(bus.open())
            await asyncio.sleep(0.2)
            opening.cancel()
            start = time.monotonic()
            while thread_count() > threads and time.monotonic() - start < 5:
                await asyncio.sleep(0.002)
            helper_ended = time.monotonic() - start
            holder.stop()
            await asyncio.sleep(0.3)
            return str(caught.exception), closed, bus.closed, helper_ended

        text, closed, still_closed, helper_ended = run(scenario())
        self.assertEqual((text, closed, still_closed), ("Device is closed", True, True))
        self.assertLess(helper_ended, 0.1)
        self.assertEqual(termios.tcgetattr(line.slave), found)


@needs_simulator
class DeviceHolder(unittest.TestCase):
    def test_a_blocking_call_from_the_loop_during_an_awaited_exchange_is_refused(self):
        sim = Simulator(ASYNC_BUS)
        self.addCleanup(sim.stop)
        sync = pyvarn.RS485(sim.path, 115)
        self.addCleanup(sync.close)
        sync.lockTimeout = 3.0

        async def scenario():
            bus = await open_bus(sim.path, timeout=3.0)
            holder = HeldDevice(sim.path)
            self.addCleanup(holder.stop)
            call = asyncio.ensure_future(bus.askWord(5, 0x31))  # answered after 2 s
            await asyncio.sleep(0.2)  # its helper waits for the device
            holder.stop()
            await asyncio.sleep(0.3)  # the helper took it, the exchange runs on the loop
            start = time.monotonic()
            with self.assertRaises(RuntimeError) as caught:
                sync.askWord(5, 0x12)
            took = time.monotonic() - start
            value = await call
            await bus.close()
            return caught.exception, took, value

        error, took, value = run(scenario())
        self.assertNotIsInstance(error, pyvarn.ErrFatal, str(error))
        self.assertIn("reentrant call", str(error))
        self.assertLess(took, 1.0)
        self.assertEqual(value, 2000)


if __name__ == "__main__":
    unittest.main()
