"""Builds the Python package's C++ parts with the project's CMake build, so that the package and the
developer's build compile the same sources with the same flags: pyvarn for the interpreter running
this build, and the varnsim program. Everything else is declared in pyproject.toml."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
STUB = os.path.join(HERE, "module", "pyvarn.pyi")
# AsyncRS485's asyncio side: the module runs it from its own folder when it is imported.
LOOP_SIDE = "_pyvarn_async.py"


class CMakeExtension(Extension):
    """An extension module whose sources and flags the CMake build knows."""

    def __init__(self, name, target):
        super().__init__(name, sources=[])
        self.target = target


class BuildWithCMake(build_ext):
    """Configures the CMake build for this interpreter without the test and benchmark suites (so
    neither GoogleTest nor Google Benchmark is needed), builds the module and the simulator program,
    and puts both where the package has them, the module's asyncio side beside the module."""

    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if not cmake:
            sys.exit("pyvarn: building needs cmake (Debian: apt-get install cmake g++ pybind11-dev "
                     "nlohmann-json3-dev, and pypy3-dev or python3-dev)")
        tree = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.check_call([cmake, "-S", HERE, "-B", tree, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                               "-DPYVARN_PYTHON=" + sys.executable, "-DPYVARN_BUILD_TESTS=OFF",
                               "-DPYVARN_BUILD_BENCH=OFF"])
        build = [cmake, "--build", tree, "--target", ext.target, "varnsim"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["--parallel", str(os.cpu_count() or 1)]
        subprocess.check_call(build)

        module = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(module), exist_ok=True)
        self.copy_file(os.path.join(tree, "module", os.path.basename(module)), module)
        self.copy_file(os.path.join(tree, "module", LOOP_SIDE), os.path.join(os.path.dirname(module), LOOP_SIDE))

        programs = os.path.join(self.build_lib, "varnsim")
        os.makedirs(programs, exist_ok=True)
        self.copy_file(os.path.join(tree, "sim", "varnsim"), os.path.join(programs, "varnsim"))

    def copy_extensions_to_source(self):
        # An editable install runs the package from the checkout: the program goes beside its
        # launcher there, as the module goes beside varnctl.
        super().copy_extensions_to_source()
        build_py = self.get_finalized_command("build_py")
        self.copy_file(os.path.join(self.build_lib, LOOP_SIDE), os.path.join(build_py.get_package_dir(""), LOOP_SIDE))
        launcher = build_py.get_package_dir("varnsim")
        self.copy_file(os.path.join(self.build_lib, "varnsim", "varnsim"), os.path.join(launcher, "varnsim"))


class BuildWithStub(build_py):
    """Adds the type stub as a stub-only package (pyvarn-stubs): the module is a single extension
    file, beside which type checkers do not look in an installed environment."""

    def run(self):
        super().run()
        stubs = os.path.join(self.build_lib, "pyvarn-stubs")
        os.makedirs(stubs, exist_ok=True)
        self.copy_file(STUB, os.path.join(stubs, "__init__.pyi"))
        with open(os.path.join(stubs, "py.typed"), "w"):
            pass  # complete stubs: the marker stays empty


setup(
    ext_modules=[CMakeExtension("pyvarn", target="pyvarn")],
    cmdclass={"build_ext": BuildWithCMake, "build_py": BuildWithStub},
    # The developer's CMake build lives in build/; this one stays apart from it.
    options={"build": {"build_base": "build-py"}},
)
