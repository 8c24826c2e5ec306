"""Opening a device through RS485 and giving it back: the constructor's errors, the line settings
while the object lives, and the device released with its settings restored once it is gone."""

import gc
import os
import pathlib
import subprocess
import sys
import tempfile
import termios
import unittest
from decimal import Decimal
from fractions import Fraction

import pyvarn
from support import DeviceUnderTest, descriptors_on, load_tests

# PyPy's termios lacks the constant; the value is Linux's own.
B921600 = getattr(termios, "B921600", 0o010007)


class PathLike:
    """An os.PathLike that is neither str nor pathlib: its __fspath__ gives str or bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class Index:
    """An integer-like object that is no int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    """A number that converts to int but is no integer: it has __int__ and no __index__."""

    def __int__(self):
        return 115


class Construction(unittest.TestCase):
    def setUp(self):
        self.device = DeviceUnderTest()
        self.addCleanup(self.device.close)

    def test_refused_constructions_leave_nothing_open(self):
        device = self.device.path
        with tempfile.TemporaryDirectory() as folder:
            regular = os.path.join(folder, "plain-file")
            with open(regular, "wb"):
                pass
            cases = [
                (os.path.join(folder, "missing"), 115, pyvarn.ErrFatal, "No such file or directory"),
                (folder, 115, pyvarn.ErrFatal, "Is a directory"),
                ("/dev/null", 115, RuntimeError, "Device file is neither tty nor legacy rs485 device"),
                (regular, 115, RuntimeError, "Device file is neither tty nor legacy rs485 device"),
                (device, 57, pyvarn.ErrFatal, "Unsupported exchange rate"),
                (device, 0, pyvarn.ErrFatal, "Unsupported exchange rate"),
                (device, -115, pyvarn.ErrFatal, "Unsupported exchange rate"),
                (device, 289, pyvarn.ErrFatal, "Unsupported exchange rate"),
                (device, 980, pyvarn.ErrFatal, "Unsupported exchange rate"),
            ]
            for path, rate, error, text in cases:
                with self.subTest(path=path, rate=rate):
                    before = descriptors_on(path)
                    with self.assertRaises(error) as caught:
                        pyvarn.RS485(path, rate)
                    # A file that is no terminal is a plain RuntimeError, not one of ours.
                    self.assertIs(type(caught.exception), error)
                    self.assertEqual(caught.exception.args, (text,))
                    self.assertEqual(descriptors_on(path), before)
            self.assertEqual(termios.tcgetattr(self.device.fd), self.device.found)

    def test_arguments_by_keyword_and_path_as_bytes(self):
        path = self.device.path
        before = descriptors_on(path)
        for args, kwargs in [((), {"baudrate": 115, "filename": path}),
                             ((os.fsencode(path), 115), {}),
                             ((bytearray(os.fsencode(path)), 115), {}),
                             ((pathlib.Path(path), 115), {}),
                             ((PathLike(path), 115), {}),
                             ((PathLike(os.fsencode(path)), 115), {}),
                             ((path, Index(115)), {})]:
            with self.subTest(args=args, kwargs=kwargs):
                bus = pyvarn.RS485(*args, **kwargs)
                self.assertEqual(descriptors_on(path), before + 1)
                del bus
                gc.collect()
                self.assertEqual(descriptors_on(path), before)


    def test_unusable_paths_and_rates_are_refused_before_anything_is_opened(self):
        path = self.device.path
        before = descriptors_on(path)
        # The part before the NUL byte names the device: a path cut there would open it.
        cases = [
            ((path + "\0x", 115), ValueError, "embedded null byte"),
            ((os.fsencode(path) + b"\0x", 115), ValueError, "embedded null byte"),
            ((bytearray(os.fsencode(path) + b"\0"), 115), ValueError, "embedded null byte"),
            ((PathLike(path + "\0x"), 115), ValueError, "embedded null byte"),
            ((PathLike(os.fsencode(path) + b"\0x"), 115), ValueError, "embedded null byte"),
            ((PathLike(None), 115), TypeError, None),
            ((3, 115), TypeError, None),
            ((None, 115), TypeError, None),
            ((path, 115.0), TypeError, None),
            ((path, "115"), TypeError, None),
            ((path, Decimal("115.9")), TypeError, None),
            ((path, Fraction(231, 2)), TypeError, None),
            ((path, IntOnly()), TypeError, None),
        ]
        for args, error, text in cases:
            with self.subTest(args=args):
                with self.assertRaises(error) as caught:
                    pyvarn.RS485(*args)
                self.assertIs(type(caught.exception), error)
                if text:
                    self.assertEqual(caught.exception.args, (text,))
                self.assertEqual(descriptors_on(path), before)
        self.assertEqual(termios.tcgetattr(self.device.fd), self.device.found)

    def test_child_processes_do_not_inherit_the_device(self):
        # As os.open's descriptors: a child started while the object lives, even one that keeps
        # every inheritable descriptor, does not hold the device open after the object is closed.
        path = self.device.path
        child = "import os, sys; print(sum(os.readlink('/proc/self/fd/' + fd) == sys.argv[1] " \
                "for fd in os.listdir('/proc/self/fd') if os.path.exists('/proc/self/fd/' + fd)))"
        with pyvarn.RS485(path, 115):
            held = subprocess.run([sys.executable, "-c", child, path], close_fds=False,
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(held.returncode, 0, held.stderr)
        self.assertEqual(held.stdout, "0\n")


class DeviceLifetime(unittest.TestCase):
    def setUp(self):
        self.device = DeviceUnderTest()
        self.addCleanup(self.device.close)

    def test_line_is_raw_at_the_rate_while_the_object_lives_and_restored_after(self):
        # Start from settings that are neither the defaults nor raw, so a restore is visible.
        fd = self.device.fd
        found = termios.tcgetattr(fd)
        found[4] = found[5] = termios.B9600
        found[3] |= termios.ICANON | termios.ECHO
        termios.tcsetattr(fd, termios.TCSANOW, found)
        found = termios.tcgetattr(fd)
        before = descriptors_on(self.device.path)

        for rate, speed in [(115, termios.B115200), (230, termios.B230400),
                            (460, termios.B460800), (921, B921600)]:
            with self.subTest(rate=rate):
                bus = pyvarn.RS485(self.device.path, rate)
                live = termios.tcgetattr(fd)
                self.assertEqual((live[4], live[5]), (speed, speed))
                self.assertEqual(live[3] & (termios.ICANON | termios.ECHO), 0)
                self.assertEqual(descriptors_on(self.device.path), before + 1)

                del bus
                gc.collect()  # PyPy destroys objects when it collects, not at the last reference
                self.assertEqual(descriptors_on(self.device.path), before)
                self.assertEqual(termios.tcgetattr(fd), found)


if __name__ == "__main__":
    unittest.main()
