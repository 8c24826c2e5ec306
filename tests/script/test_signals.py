"""Signals during an exchange follow Python's rule for interrupted calls: the script's handler runs
while the exchange waits; if it raises, the call raises that exception and nothing else; if it
returns, the exchange goes on as if no signal had come."""

import signal
import threading
import time
import unittest

import pyvarn
from support import ANSWER_WINDOW, BusOnSimulator, ctrl_c_raises, load_tests, needs_simulator

SLOW = 0x30    # answers 777 after 250 ms
SILENT = 0x1d  # never answers


class SignalSoon:
    """Sends a signal to the main thread, where Python runs its handlers, after a pause."""

    def __init__(self, signum, after=0.1):
        self.timer = threading.Timer(after, signal.pthread_kill, (threading.main_thread().ident, signum))

    def __enter__(self):
        self.timer.start()
        return self

    def __exit__(self, *exc):
        self.timer.join()


@needs_simulator
class SignalsDuringAnExchange(BusOnSimulator):
    def setUp(self):
        super().setUp()
        self.bus.timeout = 1.0
        self.handled = []
        previous = signal.signal(signal.SIGUSR1, lambda signum, frame: self.handled.append(signum))
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)

    def test_a_handler_that_returns_leaves_the_exchange_alone(self):
        with SignalSoon(signal.SIGUSR1):
            self.assertEqual(self.bus.askWord(5, SLOW), 777)
        self.assertEqual(self.handled, [signal.SIGUSR1])
        self.assertEqual(self.bus.logstr, "-> 05 30 <- 09 03 ")

    def test_a_handled_signal_neither_shortens_nor_stretches_the_window(self):
        self.bus.timeout = 0.4
        start = time.monotonic()
        with SignalSoon(signal.SIGUSR1, after=0.2):
            with self.assertRaises(pyvarn.ErrSignal) as caught:
                self.bus.askByte(5, SILENT)
        self.assertEqual(str(caught.exception), "DSC")
        self.assertEqual(self.handled, [signal.SIGUSR1])
        # A lower bound only: a loaded machine may always take longer.
        self.assertGreaterEqual(time.monotonic() - start, 0.4)

    def test_ctrl_c_raises_keyboard_interrupt_alone_and_the_object_stays_usable(self):
        ctrl_c_raises(self)
        with SignalSoon(signal.SIGINT):
            with self.assertRaises(KeyboardInterrupt) as caught:
                self.bus.askByte(5, SILENT)
        self.assertIsNone(caught.exception.__context__)
        self.assertEqual(self.bus.logstr, "-> 05 1d <- ")
        self.bus.timeout = 0.5
        self.assertEqual(self.bus.askLong(5, 0x15), 8388607)

    def test_an_exception_from_a_handler_ends_the_call(self):
        class Stop(Exception):
            pass

        def stop(signum, frame):
            raise Stop()

        signal.signal(signal.SIGUSR1, stop)
        with SignalSoon(signal.SIGUSR1):
            with self.assertRaises(Stop):
                self.bus.askByte(5, SILENT)


@needs_simulator
class CallsFromInsideACall(BusOnSimulator):
    """A signal handler runs inside the call it interrupted, in the same thread: calling that
    object, or another on the same device, would wait for the call to end, which waits for the
    handler. Both raise RuntimeError, as Python's own files do for a call inside a call.

    A signal that lands between two system calls of the exchange, rather than in one of its waits,
    is handled only once the call has returned, as Python handles it after any call that it does
    not interrupt; a handler that runs then may use the objects freely. So each case tries a few
    times, and needs one handler that ran inside the call."""

    def interrupted_by(self, bus, handler):
        """Runs handler for a signal sent while bus waits for an answer that never comes."""
        bus.timeout = 1.0
        previous = signal.signal(signal.SIGUSR1, handler)
        self.addCleanup(signal.signal, signal.SIGUSR1, previous)

        def signal_once_the_request_is_out():
            # Not sooner: a handler that runs before the call would find the object free.
            self.sim.requests(1)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)

        self.sim.skip_recorded()
        sender = threading.Thread(target=signal_once_the_request_is_out)
        sender.start()
        try:
            with self.assertRaises(pyvarn.ErrSignal):
                bus.askByte(5, SILENT)
        finally:
            sender.join()
        self.sim.skip_recorded()  # what the handler may have sent, once the call was over

    def test_the_interrupted_object_refuses_the_handler(self):
        for attempt in range(5):
            bus = pyvarn.RS485(self.sim.path, 115)
            self.addCleanup(bus.close)
            refused = []

            def handler(signum, frame):
                for use in (lambda: bus.logstr, bus.close):
                    try:
                        use()
                    except RuntimeError as error:
                        refused.append(str(error))

            self.interrupted_by(bus, handler)
            if refused:
                expected = "reentrant call inside <pyvarn.RS485 device=%r rate=115 open>" % self.sim.path
                self.assertEqual(refused, [expected, expected])
                self.assertFalse(bus.closed)
                bus.timeout = ANSWER_WINDOW
                self.assertEqual(bus.askLong(5, 0x15), 8388607)
                return
            self.assertTrue(bus.closed, "a handler that ran after the call could not close the object")
        self.fail("no handler ran inside the call in 5 tries")

    def test_another_object_on_the_same_device_refuses_the_handler(self):
        other = pyvarn.RS485(self.sim.path, 115)
        self.addCleanup(other.close)
        other.timeout = ANSWER_WINDOW
        for attempt in range(5):
            outcomes = []

            def handler(signum, frame):
                try:
                    outcomes.append(other.askLong(5, 0x15))
                except RuntimeError as error:
                    outcomes.append((type(error), str(error)))

            sent = other.txCount
            self.interrupted_by(self.bus, handler)
            if outcomes == [(RuntimeError, "reentrant call: this thread's own exchange holds the device")]:
                self.assertEqual(other.txCount, sent)
                self.assertEqual(other.askLong(5, 0x15), 8388607)
                return
            self.assertEqual(outcomes, [8388607], "a handler that ran after the call got a wrong answer")
        self.fail("no handler ran inside the call in 5 tries")


if __name__ == "__main__":
    unittest.main()
