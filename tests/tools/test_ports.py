"""varnctl ports on a fake sysfs tree laid out as the kernel lays out a USB adapter (ftdi_sio, with
its usb-serial port), a USB modem-class device (cdc_acm), a built-in 16550 port behind the
serial-base layer, a port slot without UART, and a virtual terminal."""

import json
import os
import unittest

import fake_sysfs
from tools_support import load_tests, varnctl


class FakeSysfs(fake_sysfs.FakeSysfs):
    def ports(self, *args):
        return varnctl("ports", *args, env={"VARNCTL_SYSFS": self.sys, "VARNCTL_DEV": self.dev})


class PortsTest(unittest.TestCase):
    def setUp(self):
        self.tree = FakeSysfs()
        self.addCleanup(self.tree.remove)

    def test_adapters_and_built_in_ports(self):
        self.tree.terminal("tty0")
        self.tree.ftdi()
        self.tree.acm()
        self.tree.builtin()
        dev = self.tree.dev
        run = self.tree.ports()
        self.assertEqual((run.status, run.err), (0, ""), run)
        self.assertEqual(run.out.splitlines(), [
            "%s/ttyACM0  usb 2341:0043  Arduino Uno  driver cdc_acm" % dev,
            "%s/ttyS0  built-in  driver serial" % dev,
            "%s/ttyUSB0  usb 0403:6001  FTDI FT232R USB UART  serial A10K1234  driver ftdi_sio  "
            "%s/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0" % (dev, dev),
        ])
        run = self.tree.ports("--json")
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.json(), {"request": "ports", "ports": [
            {"device": dev + "/ttyACM0", "kind": "usb", "driver": "cdc_acm", "by_id": [],
             "vendor_id": "2341", "product_id": "0043", "manufacturer": None, "product": "Arduino Uno",
             "serial": None},
            {"device": dev + "/ttyS0", "kind": "built-in", "driver": "serial", "by_id": []},
            {"device": dev + "/ttyUSB0", "kind": "usb", "driver": "ftdi_sio",
             "by_id": [dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"],
             "vendor_id": "0403", "product_id": "6001", "manufacturer": "FTDI", "product": "FT232R USB UART",
             "serial": "A10K1234"},
        ]})

    def test_none_present(self):
        self.tree.terminal("tty0")
        self.tree.terminal("ptmx")
        run = self.tree.ports()
        self.assertEqual((run.status, run.out), (0, "no serial devices found (is the adapter plugged in? "
                                                    "ls /dev/ttyUSB* /dev/serial/by-id)\n"), run)
        self.assertEqual(self.tree.ports("--json").json(), {"request": "ports", "ports": []})

    def test_opens_no_device(self):
        # The listing reads sysfs only: a device path it names is never opened (here it is a FIFO,
        # which an open for reading would block on).
        self.tree.ftdi()
        os.mkfifo(os.path.join(self.tree.dev, "ttyUSB0"))
        run = self.tree.ports()
        self.assertEqual(run.status, 0, run)
        self.assertIn("ftdi_sio", run.out)


if __name__ == "__main__":
    unittest.main()
