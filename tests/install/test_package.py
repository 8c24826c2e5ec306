"""An installed pyvarn package: what a wheel put into the environment this interpreter belongs to
works from there, and the module, the package metadata and both commands give one version.

scripts/test-install.sh runs it in a fresh virtual environment; PYVARN_SOURCE_DIR names the checkout
the package was built from."""

import filecmp
import importlib.metadata
import os
import subprocess
import sys
import unittest

import pyvarn
import varnsim

from support import SCRIPT_BUS

SOURCE_DIR = os.environ.get("PYVARN_SOURCE_DIR")
BIN = os.path.dirname(sys.executable)


def inside_environment(path):
    return os.path.realpath(path).startswith(os.path.realpath(sys.prefix) + os.sep)


@unittest.skipUnless(SOURCE_DIR and sys.prefix != sys.base_prefix,
                     "runs in a virtual environment with pyvarn installed (scripts/test-install.sh)")
class InstalledPackage(unittest.TestCase):
    def run_command(self, *args):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=60)

    def test_everything_comes_from_the_environment(self):
        for path in [pyvarn.__file__, varnsim.__file__, varnsim.program()]:
            with self.subTest(path):
                self.assertTrue(inside_environment(path), path)
        import varnctl
        self.assertTrue(inside_environment(varnctl.__file__), varnctl.__file__)

    def test_one_version(self):
        with open(os.path.join(SOURCE_DIR, "VERSION")) as f:
            version = f.read().strip()
        self.assertEqual(pyvarn.__version__, version)
        self.assertEqual(importlib.metadata.version("pyvarn"), version)
        for command in ["varnctl", "varnsim"]:
            with self.subTest(command):
                run = self.run_command(os.path.join(BIN, command), "--version")
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "%s %s\n" % (command, version), ""))

    def test_commands_run_under_this_environment(self):
        with open(os.path.join(BIN, "varnctl")) as launcher:
            self.assertEqual(os.path.realpath(launcher.readline()[2:].strip()), os.path.realpath(sys.executable))
        run = self.run_command(os.path.join(BIN, "varnsim"), "--check", SCRIPT_BUS)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("module 5 (answers)", run.stdout)

    def test_simulator_launcher_becomes_the_program(self):
        # The launcher execs the program: the process the caller started (and stops) is the
        # simulator itself, not an interpreter waiting for it.
        sim = subprocess.Popen([os.path.join(BIN, "varnsim"), "--quiet", "--stdin-eof", SCRIPT_BUS],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            device = sim.stdout.readline().strip()
            self.assertTrue(device.startswith("/dev/pts/"), device)
            self.assertEqual(os.path.realpath("/proc/%d/exe" % sim.pid), os.path.realpath(varnsim.program()))
        finally:
            sim.terminate()
            sim.wait(timeout=10)
            sim.stdin.close()
            sim.stdout.close()
        self.assertEqual(sim.returncode, 0)

    def test_licence(self):
        self.assertEqual(importlib.metadata.metadata("pyvarn")["License"], "MIT")
        files = [f for f in importlib.metadata.files("pyvarn") if f.name == "LICENSE"]
        self.assertEqual(len(files), 1, files)
        self.assertTrue(filecmp.cmp(files[0].locate(), os.path.join(SOURCE_DIR, "LICENSE"), shallow=False))

    def test_python_m_varnsim_serves_the_demo_bus(self):
        # The same line for every install: the interpreter's own varnsim package, the demo bus
        # built into its program.
        sim = subprocess.Popen([sys.executable, "-m", "varnsim", "--quiet", "--stdin-eof", "--demo"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            with pyvarn.RS485(sim.stdout.readline().strip(), 115) as bus:
                bus.timeout = 0.25
                self.assertEqual((bus.askWord(5, 0x11), bus.askData(5, 0x14)), (4660, b"CLIMATE-1 v2.3"))
        finally:
            sim.terminate()
            sim.wait(timeout=10)
            sim.stdin.close()
            sim.stdout.close()

    def test_type_stub_package(self):
        files = {str(f): f for f in importlib.metadata.files("pyvarn")}
        for name in ["pyvarn-stubs/__init__.pyi", "pyvarn-stubs/py.typed"]:
            self.assertIn(name, files)
        installed = files["pyvarn-stubs/__init__.pyi"].locate()
        self.assertTrue(filecmp.cmp(installed, os.path.join(SOURCE_DIR, "module", "pyvarn.pyi"), shallow=False))


if __name__ == "__main__":
    unittest.main()
