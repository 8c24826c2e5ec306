"""Closing a device before the object is collected: close(), the with block, the closed attribute,
and the refusal of every call on a closed object."""

import gc
import termios
import unittest

import pyvarn
from support import BareLine, DeviceUnderTest, descriptors_on, load_tests

CLOSED = "Device is closed"


class Close(unittest.TestCase):
    def setUp(self):
        self.device = DeviceUnderTest()
        self.addCleanup(self.device.close)

    def test_close_restores_the_line_and_releases_the_device_at_once(self):
        before = descriptors_on(self.device.path)
        bus = pyvarn.RS485(self.device.path, 115)
        self.assertFalse(bus.closed)
        self.assertNotEqual(termios.tcgetattr(self.device.fd), self.device.found)

        bus.close()  # no collection needed: the device is given back now
        self.assertTrue(bus.closed)
        self.assertEqual(descriptors_on(self.device.path), before)
        self.assertEqual(termios.tcgetattr(self.device.fd), self.device.found)

        bus.close()  # again: nothing happens
        self.assertTrue(bus.closed)
        del bus
        gc.collect()  # nor when the closed object is collected
        self.assertEqual(descriptors_on(self.device.path), before)
        self.assertEqual(termios.tcgetattr(self.device.fd), self.device.found)

    def test_with_block_closes_on_leaving_and_passes_exceptions_on(self):
        before = descriptors_on(self.device.path)
        with pyvarn.RS485(self.device.path, 115) as bus:
            self.assertIsInstance(bus, pyvarn.RS485)
            self.assertFalse(bus.closed)
        self.assertTrue(bus.closed)

        class Failure(Exception):
            pass

        with self.assertRaises(Failure):
            with pyvarn.RS485(self.device.path, 115) as bus:
                raise Failure()
        self.assertTrue(bus.closed)
        self.assertEqual(descriptors_on(self.device.path), before)
        self.assertEqual(termios.tcgetattr(self.device.fd), self.device.found)

    def test_closed_is_read_only(self):
        with pyvarn.RS485(self.device.path, 115) as bus:
            with self.assertRaises(AttributeError):
                bus.closed = True
            self.assertFalse(bus.closed)


class ClosedObject(unittest.TestCase):
    def test_every_call_is_refused_and_sends_nothing(self):
        line = BareLine()
        self.addCleanup(line.close)
        bus = pyvarn.RS485(line.path, 115)
        bus.close()
        calls = [
            ("askByte", (5, 16)), ("askWord", (5, 16)), ("askLong", (5, 16)), ("askData", (5, 16)),
            ("askRaw", (b"\x05\x10",)), ("sendSimpleCommand", (5, 16)),
            ("sendByteCommand", (5, 16, 1)), ("sendWordCommand", (5, 16, 1)),
            ("sendData", (5, b"\x01")), ("__enter__", ()),
        ]
        for method, args in calls:
            with self.subTest(method):
                with self.assertRaises(pyvarn.ErrFatal) as caught:
                    getattr(bus, method)(*args)
                self.assertEqual(caught.exception.args, (CLOSED,))
        for attribute in ["logstr", "txCount", "errCount", "timeout"]:
            with self.subTest(attribute):
                with self.assertRaisesRegex(pyvarn.ErrFatal, "^%s$" % CLOSED):
                    getattr(bus, attribute)
        with self.assertRaisesRegex(pyvarn.ErrFatal, "^%s$" % CLOSED):
            bus.timeout = 0.5
        self.assertEqual(line.written(), b"")


class Reopen(unittest.TestCase):
    def test_a_closed_object_leaves_the_next_one_on_the_device_alone(self):
        # Without close() the first object would put its settings back whenever it is collected,
        # under the feet of the second one.
        device = DeviceUnderTest()
        self.addCleanup(device.close)
        first = pyvarn.RS485(device.path, 115)
        first.close()
        second = pyvarn.RS485(device.path, 230)
        self.addCleanup(second.close)
        del first
        gc.collect()
        settings = termios.tcgetattr(device.fd)
        self.assertEqual((settings[4], settings[5]), (termios.B230400, termios.B230400))
        self.assertEqual(settings[3] & termios.ICANON, 0)


if __name__ == "__main__":
    unittest.main()
