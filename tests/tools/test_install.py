"""The install step: a staged `cmake --install` of the build puts an executable varnctl launcher
into bin/ that runs the installed tool, with the pyvarn installed beside it, under the interpreter
pyvarn is built for, and the varnsim program beside the launcher. A PyPy build's launcher is
`varnctl`; another interpreter's is named after it, so that one install does not replace the other's."""

import glob
import os
import platform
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

    def launcher(self):
        name = "varnctl"
        if platform.python_implementation() != "PyPy":
            name += "-" + os.path.basename(sys.executable)
        return self.staged("bin/" + name)

    def test_launcher_runs_the_installed_tool(self):
        launcher = self.launcher()
        self.assertTrue(os.access(launcher, os.X_OK))
        with open(launcher) as text:
            self.assertEqual(os.path.realpath(text.readline()[2:].strip()), os.path.realpath(sys.executable))
        module_dir = os.path.dirname(os.path.dirname(self.staged("varnctl/cli.py")))
        self.assertTrue(glob.glob(os.path.join(module_dir, "pyvarn*.so")), "pyvarn is not beside the tool")

        # Without site folders (-S) and PYTHONPATH, the tool and pyvarn can only come from where
        # the launcher finds them: the staged install.
        run = varnctl("--device", self.sim.path, "--timeout", ANSWER_WINDOW, "scan", "--range", "4-6",
                      "--command", "0", command=[sys.executable, "-S", launcher], env={"PYTHONPATH": ""})
        self.assertEqual(run.status, 0, run)
        self.assertEqual(run.out.splitlines()[2:], ["   5  data 07",
                                                   "1 of 3 addresses answered command 0x00; 2 silent"])

    def test_one_launcher_and_the_simulator(self):
        self.assertEqual([os.path.basename(p) for p in glob.glob(os.path.join(self.stage, "**", "bin", "varnctl*"),
                                                                 recursive=True)],
                         [os.path.basename(self.launcher())])
        simulator = self.staged("bin/varnsim")
        self.assertEqual(os.path.dirname(simulator), os.path.dirname(self.launcher()))

    def test_varnsim_package_beside_pyvarn(self):
        module_dir = os.path.dirname(os.path.dirname(self.staged("varnctl/cli.py")))
        run = subprocess.run([sys.executable, "-S", "-m", "varnsim", "--check", "--demo"], capture_output=True,
                             text=True, env=dict(os.environ, PYTHONPATH=module_dir), cwd="/")
        self.assertEqual((run.returncode, run.stdout.splitlines()[:1]), (0, ["the demo bus: a valid bus description"]),
                         run.stderr)

    def test_one_version(self):
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "VERSION")) as f:
            version = f.read().strip()
        module_dir = os.path.dirname(os.path.dirname(self.staged("varnctl/cli.py")))
        found = subprocess.run([sys.executable, "-S", "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
                                "import pyvarn; print(pyvarn.__version__)", module_dir],
                               capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=""))
        self.assertEqual((found.returncode, found.stdout), (0, version + "\n"), found.stderr)
        for command in [[sys.executable, "-S", self.launcher()], [self.staged("bin/varnsim")]]:
            with self.subTest(command[-1]):
                run = subprocess.run(command + ["--version"], capture_output=True, text=True,
                                     env=dict(os.environ, PYTHONPATH=""))
                name = os.path.basename(command[-1]).split("-")[0]
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "%s %s\n" % (name, version), ""))


if __name__ == "__main__":
    unittest.main()
