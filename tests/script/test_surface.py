"""What a script sees of pyvarn without talking to any module: names, classes, constants,
docstrings, and the calls that are refused before anything reaches the line."""

import ast
import gc
import os
import re
import subprocess
import sys
import unittest
from decimal import Decimal
from fractions import Fraction

import pyvarn
from docstrings import DOCSTRINGS
from support import BareLine

# The signature line pybind11 puts in front of each member's docstring: keyword names and types.
SIGNATURES = {
    "__init__": "__init__(self: pyvarn.RS485, filename: str, baudrate: int) -> None",
    "askByte": "askByte(self: pyvarn.RS485, address: int, command: int) -> int",
    "askWord": "askWord(self: pyvarn.RS485, address: int, command: int) -> int",
    "askLong": "askLong(self: pyvarn.RS485, address: int, command: int) -> int",
    "askData": "askData(self: pyvarn.RS485, address: int, command: int) -> bytes",
    "askRaw": "askRaw(self: pyvarn.RS485, bytes: buffer) -> bytes",
    "sendSimpleCommand": "sendSimpleCommand(self: pyvarn.RS485, address: int, command: int) -> int",
    "sendByteCommand":
        "sendByteCommand(self: pyvarn.RS485, address: int, command: int, argument: int) -> int",
    "sendWordCommand":
        "sendWordCommand(self: pyvarn.RS485, address: int, command: int, argument: int) -> int",
    "sendData": "sendData(self: pyvarn.RS485, address: int, bytes: buffer) -> int",
}


class IntOnly:
    """A number that converts to int but is no integer: it has __int__ and no __index__."""

    def __int__(self):
        return 7


class ModuleSurface(unittest.TestCase):
    def test_module_has_no_docstring(self):
        self.assertIsNone(pyvarn.__doc__)

    def test_exception_classes(self):
        names = ["ErrFatal", "ErrDriver", "ErrSignal"]
        for name in names:
            with self.subTest(name):
                cls = getattr(pyvarn, name)
                self.assertEqual(cls.__bases__, (RuntimeError,))
                self.assertEqual(cls.__name__, name)
                self.assertEqual(cls.__module__, "pyvarn")
                self.assertIsNone(cls.__doc__)
                with self.assertRaises(RuntimeError):
                    raise cls("x")
        # Registered in this order, before the classes; none derives from another. AsyncRS485 is
        # listed before its first use loads it.
        self.assertEqual(pyvarn.__all__, names + ["RS485", "AsyncRS485"])
        self.assertEqual(sorted(pyvarn.__all__), sorted(n for n in dir(pyvarn) if not n.startswith("_")))

    def test_class_and_constants(self):
        self.assertEqual(pyvarn.RS485.__module__, "pyvarn")
        self.assertEqual(pyvarn.RS485.__name__, "RS485")
        for name, value in [("DONE", 0), ("BUSY", 1), ("NONE", 2)]:
            with self.subTest(name):
                self.assertIs(type(getattr(pyvarn.RS485, name)), int)
                self.assertEqual(getattr(pyvarn.RS485, name), value)

    def test_class_docstring_exact(self):
        self.assertEqual(pyvarn.RS485.__doc__, DOCSTRINGS["RS485"])

    def test_member_docstrings_exact(self):
        members = [n for n in DOCSTRINGS if n != "RS485"]
        self.assertEqual(sorted(members), sorted(SIGNATURES))
        for name in members:
            with self.subTest(name):
                signature, text = getattr(pyvarn.RS485, name).__doc__.split("\n", 1)
                self.assertEqual(signature, SIGNATURES[name])
                self.assertEqual(text, "\n" + DOCSTRINGS[name] + "\n")

    def test_members_beyond_the_nine_methods_are_documented_alike(self):
        methods = ["close", "__enter__", "__exit__"]
        attributes = ["closed", "logstr", "txCount", "errCount", "timeout"]
        for name in methods + attributes:
            with self.subTest(name):
                doc = getattr(pyvarn.RS485, name).__doc__
                if name in methods:  # the signature line, a line feed, the text, a line feed
                    signature, doc = doc.split("\n", 1)
                    self.assertTrue(signature.startswith(name + "(self: pyvarn.RS485"), signature)
                    doc = doc[1:-1]
                # A line feed, a one-line summary, a blank line, more, and one line feed at the end.
                self.assertRegex(doc, r"^\n[A-Z][^\n]*\.\n\n[\s\S]*\S\n$")
                self.assertNotIn("  \n", doc)

    def test_read_only_attributes(self):
        for name in ["closed", "logstr", "txCount", "errCount"]:
            with self.subTest(name):
                self.assertIsNone(getattr(pyvarn.RS485, name).fset)
        self.assertIsNotNone(pyvarn.RS485.timeout.fset)


class TypeStub(unittest.TestCase):
    """The stub installed beside the module names what the module has, with the same keywords."""

    STUB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "module", "pyvarn.pyi")

    def test_stub_matches_the_module(self):
        with open(self.STUB) as stub:
            tree = ast.parse(stub.read())
        classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}
        self.assertEqual(sorted(classes), sorted(n for n in dir(pyvarn) if not n.startswith("_")))
        for name in ["ErrFatal", "ErrDriver", "ErrSignal"]:
            self.assertEqual([base.id for base in classes[name].bases], ["RuntimeError"])

        members = {}
        for node in classes["RS485"].body:
            if isinstance(node, ast.FunctionDef):
                members[node.name] = [a.arg for a in node.args.args]
            elif isinstance(node, ast.AnnAssign):
                members[node.target.id] = None
        runtime = [n for n in vars(pyvarn.RS485) if not n.startswith("_") or n in
                   ("__init__", "__enter__", "__exit__", "__repr__")]
        self.assertEqual(sorted(members), sorted(runtime))
        # AsyncRS485 offers RS485's members, each with the same arguments, and open().
        awaited = {node.name: [a.arg for a in node.args.args] for node in classes["AsyncRS485"].body
                   if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))}
        for name, arguments in members.items():
            if name in ("__enter__", "__exit__"):
                name = name.replace("__", "__a", 1)
            self.assertIn(name, {**awaited, **{n: None for n in dir(pyvarn.AsyncRS485)}})
            if arguments is not None and name in awaited:
                self.assertEqual(awaited[name], arguments, name)
        for name in awaited:
            self.assertTrue(hasattr(pyvarn.AsyncRS485, name), name)
        for name, arguments in members.items():
            member = getattr(pyvarn.RS485, name)
            if arguments is None or isinstance(member, property):
                continue
            with self.subTest(name):
                signature = member.__doc__.split("\n", 1)[0]
                self.assertEqual(arguments, re.findall(r"(\w+):", signature))


class RefusedCalls(unittest.TestCase):
    """Calls whose arguments do not fit are refused and send nothing."""

    def setUp(self):
        self.line = BareLine()
        self.addCleanup(self.line.close)
        self.bus = pyvarn.RS485(self.line.path, 115)
        self.addCleanup(self.drop_bus)

    def drop_bus(self):
        del self.bus
        gc.collect()  # PyPy frees the object, and with it the device, only when it collects

    def test_instance_sees_constants(self):
        self.assertEqual((self.bus.DONE, self.bus.BUSY, self.bus.NONE), (0, 1, 2))

    def test_wrong_arguments_raise_type_error_and_send_nothing(self):
        cases = [
            ("askByte", (5,), {}),                            # missing
            ("askByte", (5, 16, 1), {}),                      # surplus
            ("askByte", (5,), {"cmd": 16}),                   # no such keyword
            ("askByte", (5, 16), {"address": 5}),             # given twice
            ("askData", (1.0, 16), {}),                       # float
            ("askData", (5, "16"), {}),                       # str
            ("askData", (None, 16), {}),
            ("sendWordCommand", (5, 7, 1.5), {}),
            ("sendSimpleCommand", (), {"address": 5}),
            ("askRaw", ("\x05\x10",), {}),                    # str is no buffer
            ("askRaw", ([5, 16],), {}),
            ("askRaw", (16,), {}),
            ("sendData", (9, "abc"), {}),
            ("sendData", (9, None), {}),
            ("sendData", (9,), {"data": b"abc"}),
        ]
        # Numbers that are no integers, though int() would cut them to 7.
        for number in [Decimal("7.9"), Fraction(15, 2), IntOnly()]:
            cases += [
                ("askByte", (number, 16), {}),
                ("askWord", (5, number), {}),
                ("sendSimpleCommand", (), {"address": 5, "command": number}),
                ("sendByteCommand", (5, 7, number), {}),
                ("sendWordCommand", (5, 7, number), {}),
                ("sendData", (number, b"\x01"), {}),
            ]
        for method, args, kwargs in cases:
            with self.subTest(method=method, args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    getattr(self.bus, method)(*args, **kwargs)
                self.assertEqual(self.line.written(), b"")

    def test_numbers_that_do_not_fit_raise_value_error_and_send_nothing(self):
        cases = [
            ("askByte", (256, 0x10), "address 256 is outside 0..255"),
            ("askWord", (-1, 0x10), "address -1 is outside 0..255"),
            ("sendSimpleCommand", (261, 1), "address 261 is outside 0..255"),
            ("sendData", (2**64, b"\x01"), "address 18446744073709551616 is outside 0..255"),
            ("askLong", (5, 0x111), "command 273 is outside -128..255"),
            ("askData", (5, -129), "command -129 is outside -128..255"),
            ("sendByteCommand", (9, 0x31, 300), "argument 300 is outside -128..255"),
            ("sendByteCommand", (9, 0x31, -129), "argument -129 is outside -128..255"),
            ("sendWordCommand", (9, 0x31, 65536), "argument 65536 is outside -32768..65535"),
            ("sendWordCommand", (9, 0x31, -32769), "argument -32769 is outside -32768..65535"),
            ("sendWordCommand", (9, 0x31, -2**70), "argument -1180591620717411303424 is outside -32768..65535"),
        ]
        for method, args, text in cases:
            with self.subTest(method=method, args=args):
                with self.assertRaisesRegex(ValueError, "^%s$" % re.escape(text)):
                    getattr(self.bus, method)(*args)
                self.assertEqual(self.line.written(), b"")
        # Checked before the object is looked at, as a wrong type is.
        self.bus.close()
        with self.assertRaises(ValueError):
            self.bus.askByte(256, 0x10)

    def test_buffer_too_long_is_refused_before_its_content_is_read(self):
        # A 100 MB mapping of a file cut to nothing: reading any byte of it ends the process with
        # SIGBUS, so only a refusal that looks at the length alone lets the child finish.
        child = f"""
import mmap, tempfile, pyvarn
bus = pyvarn.RS485({self.line.path!r}, 115)
with tempfile.TemporaryFile() as f:
    f.truncate(100 * 2**20)
    unreadable = mmap.mmap(f.fileno(), 100 * 2**20)
    f.truncate(0)
    for call in (bus.askRaw, lambda data: bus.sendData(9, data)):
        try:
            call(unreadable)
        except pyvarn.ErrFatal as e:
            print(e)
"""
        finished = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                                  timeout=60)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertEqual(finished.stdout, "Request too long\n" * 2)
        self.assertEqual(self.line.written(), b"")


if __name__ == "__main__":
    unittest.main()
