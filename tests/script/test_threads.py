"""Exchanges run without the interpreter lock, one at a time per object: two buses polled from two
threads take about the time of one, and threads sharing one object never mix their exchanges."""

import collections
import threading
import time
import unittest

import pyvarn
from support import ANSWER_WINDOW, BusOnSimulator, Simulator, load_tests, needs_simulator

NOBODY = 3  # no module answers there: each exchange waits out the whole answer window


def run_threads(targets):
    threads = [threading.Thread(target=target) for target in targets]
    start = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.monotonic() - start


@needs_simulator
class TwoBuses(unittest.TestCase):
    EXCHANGES = 30

    def setUp(self):
        self.buses = []
        for _ in range(2):
            sim = Simulator()
            self.addCleanup(sim.stop)
            bus = pyvarn.RS485(sim.path, 115)
            self.addCleanup(bus.close)
            self.buses.append(bus)

    def poll(self, bus, outcomes):
        for _ in range(self.EXCHANGES):
            try:
                bus.askByte(NOBODY, 0x10)
                outcomes.append("answer")
            except pyvarn.ErrSignal as signal:  # raised in the thread that made the call
                outcomes.append(str(signal))

    def test_two_threads_on_two_buses_take_about_the_time_of_one(self):
        # Holding the interpreter lock through the waits would make two threads take twice as
        # long as one. The best of a few rounds keeps a busy machine from deciding the outcome.
        ratios = []
        for _ in range(3):
            outcomes = []
            alone = run_threads([lambda: self.poll(self.buses[0], outcomes)])
            together = run_threads([lambda bus=bus: self.poll(bus, outcomes) for bus in self.buses])
            self.assertEqual(outcomes, ["DSC"] * (3 * self.EXCHANGES))
            ratios.append(together / alone)
            if ratios[-1] < 1.3:
                break
        best = min(ratios)
        print("\n  two threads, %d no-answer exchanges each: %.2fx the time of one thread alone,"
              " a speed-up of %.2f (rounds: %s)"
              % (self.EXCHANGES, best, 2 / best, ", ".join("%.2f" % r for r in ratios)))
        self.assertLess(best, 1.6)
        for bus in self.buses:
            self.assertEqual(bus.errCount, bus.txCount)


@needs_simulator
class SharedObject(BusOnSimulator):
    def test_many_threads_on_one_object_never_mix_their_exchanges(self):
        self.bus.timeout = ANSWER_WINDOW
        rounds = 25
        # Each thread makes its own kind of call and knows the one right answer; a request or a
        # reply buffer shared by two calls at once would show as a wrong result or a broken frame.
        calls = [
            (lambda b: b.askByte(5, 0x10), 255, b"\x05\x10"),
            (lambda b: b.askWord(5, 0x12), 0x1234, b"\x05\x12"),
            (lambda b: b.askLong(5, 0x14), -8388608, b"\x05\x14"),
            (lambda b: b.askData(5, 0x20), bytes(range(1, 32)), b"\x05\x20"),
            (lambda b: b.askRaw(b"\x05\x23"), b"\x00\xc0\xdb\xff", b"\x05\x23"),
            (lambda b: b.sendData(9, bytes(range(100))), 0, b"\x09\x64" + bytes(range(100))),
            (lambda b: b.sendWordCommand(9, 7, 0x0102), 0, b"\x09\x07\x02\x01"),
            (lambda b: b.askByte(5, 0x18), "NOD", b"\x05\x18"),
        ]
        wrong = []

        def worker(call, expected):
            for _ in range(rounds):
                try:
                    result = call(self.bus)
                except pyvarn.ErrSignal as signal:
                    result = str(signal)
                if result != expected:
                    wrong.append((expected, result))

        run_threads([lambda c=c, e=e: worker(c, e) for c, e, _ in calls])
        self.assertEqual(wrong, [])
        sent = collections.Counter(self.sim.requests(rounds * len(calls)))
        self.assertEqual(sent, collections.Counter({request: rounds for _, _, request in calls}))
        self.assertEqual(self.bus.txCount, rounds * len(calls))
        self.assertEqual(self.bus.errCount, 0)

    def test_close_waits_for_a_running_exchange(self):
        self.bus.timeout = 2.0
        outcome = []

        def slow_call():
            try:
                self.bus.askByte(NOBODY, 1)
            except RuntimeError as error:
                outcome.append((type(error), str(error)))

        caller = threading.Thread(target=slow_call)
        started_at = time.monotonic()
        caller.start()
        self.assertEqual(self.sim.requests(1), [b"\x03\x01"])  # the exchange is under way
        self.bus.close()
        closed_at = time.monotonic()
        caller.join()
        self.assertTrue(self.bus.closed)
        # The call ran to its end on an open device, which takes the whole window, and close()
        # returned only after it.
        self.assertEqual(outcome, [(pyvarn.ErrSignal, "DSC")])
        self.assertGreaterEqual(closed_at - started_at, 1.99)


if __name__ == "__main__":
    unittest.main()
