"""varnctl doctor on the driver's RS-485 mode: a pseudo-terminal has none, as a USB adapter;
with the stand-in of tests/rs485_standin preloaded (RS485_STANDIN names it) it is a driver that has
one, off until another program switches it on."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tools_support import SimulatorTest, load_tests, varnctl  # noqa: F401

STANDIN = os.environ.get("RS485_STANDIN")
# Another program switching the mode on: RTS after send, 5 ms before sending.
SWITCH_ON = """
import fcntl, os, struct, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.ioctl(fd, 0x542F, bytearray(struct.pack("=III20x", 1 | 4, 5, 0)))
"""
NO_MODE = "no RS-485 mode in the driver: the adapter turns the line itself (USB adapters do)"


def report_rows(text):
    return {line[:14].strip(): line[14:] for line in text.splitlines()}


@unittest.skipUnless(STANDIN, "RS485_STANDIN must name the stand-in library (ctest sets it)")
class Rs485ModeShown(SimulatorTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="pyvarn-rs485-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.standin = {"LD_PRELOAD": (os.environ.get("LD_PRELOAD", "") + " " + STANDIN).strip(),
                        "PYVARN_RS485_STANDIN_DIR": self.folder}

    def shown(self, env):
        """doctor's row and fact for the simulator's terminal."""
        doctor = varnctl("--device", self.sim.path, "--json", "doctor", env=env)
        self.assertEqual(doctor.status, 0, doctor)
        text = varnctl("--device", self.sim.path, "doctor", env=env)
        return report_rows(text.out)["rs485 mode"], doctor.json()["rs485"]

    def test_without_and_with_a_driver_that_has_the_mode(self):
        self.assertEqual(self.shown({}), (NO_MODE, {"available": False}))
        self.assertEqual(self.shown(self.standin), (
            "available, off (pyvarn's rs485 switches it on: see docs/hardware.md)",
            {"available": True, "enabled": False}))
        subprocess.run([sys.executable, "-c", SWITCH_ON, self.sim.path], env={**os.environ, **self.standin},
                       check=True)
        self.assertEqual(self.shown(self.standin), (
            "on: rtsAfterSend, delays 5/0 ms",
            {"available": True, "enabled": True, "rtsOnSend": False, "rtsAfterSend": True, "delayBeforeSend": 5,
             "delayAfterSend": 0, "rxDuringTx": False}))


if __name__ == "__main__":
    unittest.main()
