"""The install step: a staged `cmake --install` of the build puts an executable varnctl launcher
into bin/ that runs the installed tool, with the pyvarn installed beside it, under the interpreter
pyvarn is built for."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from tools_support import ANSWER_WINDOW, Simulator, load_tests, varnctl

BUILD_DIR = os.environ.get("PYVARN_BUILD_DIR")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


@unittest.skipUnless(BUILD_DIR, "PYVARN_BUILD_DIR must name the build folder (ctest sets it)")
class InstalledLauncherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="varnctl-install-")
        installed = subprocess.run([CMAKE, "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=cls.stage),
                                   capture_output=True, text=True)
        if installed.returncode:
            shutil.rmtree(cls.stage)
            raise AssertionError("cmake --install failed:\n" + installed.stdout + installed.stderr)
        cls.sim = Simulator()

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()
        shutil.rmtree(cls.stage)

    def staged(self, pattern):
        found = glob.glob(os.path.join(self.stage, "**", pattern), recursive=True)
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_launcher_runs_the_installed_tool(self):
        launcher = self.staged("bin/varnctl")
        self.assertTrue(os.access(launcher, os.X_OK))
        with open(launcher) as text:
            self.assertEqual(os.path.realpath(text.readline()[2:].strip()), os.path.realpath(sys.executable))
        module_dir = os.path.dirname(self.staged("varnctl.py"))
        self.assertTrue(glob.glob(os.path.join(module_dir, "pyvarn*.so")), "pyvarn is not beside the tool")

        # Without site folders (-S) and PYTHONPATH, the tool and pyvarn can only come from where
        # the launcher finds them: the staged install.
        run = varnctl("--device", self.sim.path, "--timeout", ANSWER_WINDOW, "scan", "--range", "4-6",
                      command=[sys.executable, "-S", launcher], env={"PYTHONPATH": ""})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.out.splitlines()[1:], ["   5  data 07",
                                                   "1 of 3 addresses answered command 0x00; 2 silent"])


if __name__ == "__main__":
    unittest.main()
