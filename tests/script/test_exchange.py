"""Every method against the simulated bus: the results of each kind of answer, the errors, and the
exact requests that reach the line from the script's values."""

import array
import unittest

import pyvarn
from support import ANSWER_WINDOW, Simulator, load_tests, needs_simulator

RS485 = pyvarn.RS485
DATA_31 = bytes(range(1, 32))


class Index:
    """An integer-like object that is no int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@needs_simulator
class SimulatedBusTest(unittest.TestCase):
    # How the bus is reached: None, the simulator's terminal; serial_server.RAW or TELNET, ser2net
    # serving that terminal as tcp:// or rfc2217:// (test_network runs these classes so).
    carrier = None

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator()
        cls.server = None
        if cls.carrier:
            from serial_server import Ser2net
            try:
                cls.server = Ser2net(cls.sim.path, cls.carrier)
            except BaseException:
                cls.sim.stop()
                raise
        try:
            cls.bus = RS485(cls.server.url if cls.server else cls.sim.path, 115)
        except BaseException:
            cls.tearDownServers()
            raise
        # Room for a busy machine: the answers, not their timing, are under test here.
        cls.bus.timeout = ANSWER_WINDOW

    @classmethod
    def tearDownServers(cls):
        if cls.server:
            cls.server.close()
        cls.sim.stop()

    @classmethod
    def tearDownClass(cls):
        cls.bus.close()
        cls.tearDownServers()

    def setUp(self):
        self.sim.skip_recorded()  # what an earlier, failed test left behind

    def assertSent(self, *requests):
        self.assertEqual(self.sim.requests(len(requests)), list(requests))


class Results(SimulatedBusTest):
    def test_values_of_each_kind(self):
        cases = [
            ("askByte", 5, 0x10, 255),
            ("askWord", 5, 0x12, 0x1234),
            ("askWord", 5, 0x13, 65535),
            ("askLong", 5, 0x14, -8388608),
            ("askLong", 5, 0x15, 8388607),
            ("askLong", 5, 0x16, -1),
            ("askLong", 5, 0x17, 1),
            ("askData", 5, 0x20, DATA_31),
            ("askData", 5, 0x22, b""),
            ("askData", 5, 0x18, b""),  # "NOD": the data are not ready
            ("askData", 5, 0x23, b"\x00\xc0\xdb\xff"),
            ("sendSimpleCommand", 5, 0x1A, RS485.DONE),  # "ACK"
            ("sendSimpleCommand", 5, 0x1B, RS485.DONE),  # "ACY"
            ("sendSimpleCommand", 5, 0x1C, RS485.BUSY),  # "ACW"
        ]
        for method, address, command, expected in cases:
            with self.subTest(method=method, command=hex(command)):
                result = getattr(self.bus, method)(address, command)
                self.assertIs(type(result), type(expected))
                self.assertEqual(result, expected)
                self.assertSent(bytes([address, command]))

    def test_send_methods_with_arguments_return_result_codes(self):
        self.assertEqual(self.bus.sendByteCommand(5, 0x1C, 1), RS485.BUSY)
        self.assertEqual(self.bus.sendWordCommand(5, 0x1B, 1), RS485.DONE)
        # The data count travels as the command id: 28 bytes reach the command that answers "ACW".
        self.assertEqual(self.bus.sendData(5, bytes(0x1C)), RS485.BUSY)
        self.assertEqual(self.bus.sendData(5, bytes(0x1B)), RS485.DONE)
        self.assertSent(b"\x05\x1c\x01", b"\x05\x1b\x01\x00", b"\x05\x1c" + bytes(0x1C),
                        b"\x05\x1b" + bytes(0x1B))

    def test_refused_answers_raise_err_signal_with_the_abbreviation(self):
        cases = [
            ("askByte", 5, 0x11, "EER"),  # two data bytes for one
            ("askWord", 5, 0x10, "EER"),
            ("askLong", 5, 0x12, "EER"),
            ("askByte", 5, 0x18, "NOD"),
            ("askWord", 5, 0x19, "ACN"),
            ("askLong", 5, 0x1A, "ACK"),
            ("askByte", 5, 0x1D, "DSC"),  # the module stays silent
            ("askByte", 3, 0x10, "DSC"),  # no module at the address
            ("askByte", 5, 0x1E, "EER"),  # a code outside the catalogue
            ("askData", 5, 0x21, "EER"),  # 32 data bytes
            ("askData", 5, 0x1A, "ACK"),
            ("askData", 5, 0x1D, "DSC"),
            ("sendSimpleCommand", 5, 0x18, "NOD"),
            ("sendSimpleCommand", 5, 0x19, "ACN"),
            ("sendSimpleCommand", 5, 0x10, "EER"),  # a data answer to a command
            ("sendSimpleCommand", 3, 0x10, "DSC"),
        ]
        for method, address, command, abbreviation in cases:
            with self.subTest(method=method, address=address, command=hex(command)):
                with self.assertRaises(pyvarn.ErrSignal) as caught:
                    getattr(self.bus, method)(address, command)
                self.assertIsInstance(caught.exception, RuntimeError)
                self.assertEqual(caught.exception.args, (abbreviation,))
                self.assertSent(bytes([address, command]))

    def test_ask_raw(self):
        self.assertEqual(self.bus.askRaw(b"\x05\x12"), b"\x34\x12")
        self.assertEqual(self.bus.askRaw(b"\x05\x22"), b"")
        self.assertSent(b"\x05\x12", b"\x05\x22")
        for request, abbreviation in [(b"\x05\x18", "NOD"), (b"\x05\x21", "EER"), (b"\x09\x01", "ACK"),
                                      (b"", "DSC")]:
            with self.subTest(request=request):
                with self.assertRaisesRegex(pyvarn.ErrSignal, "^%s$" % abbreviation):
                    self.bus.askRaw(request)
                self.assertSent(request)


class Requests(SimulatedBusTest):
    """The bytes that reach the line: narrowing, byte order, keywords and buffers."""

    def test_integers_reach_the_line_in_their_signed_or_unsigned_reading(self):
        cases = [
            ("sendByteCommand", (5, 7, 0x41), {}, "05 07 41"),
            ("sendByteCommand", (9, 7, 255), {}, "09 07 ff"),
            ("sendByteCommand", (9, 7, -1), {}, "09 07 ff"),
            ("sendByteCommand", (9, 7, -128), {}, "09 07 80"),
            ("sendWordCommand", (5, 7, 0x1234), {}, "05 07 34 12"),
            ("sendWordCommand", (9, 7, 65535), {}, "09 07 ff ff"),
            ("sendWordCommand", (9, 7, -1), {}, "09 07 ff ff"),
            ("sendWordCommand", (9, 7, -32768), {}, "09 07 00 80"),
            ("sendSimpleCommand", (255, 1), {}, "ff 01"),
            ("sendSimpleCommand", (0, 255), {}, "00 ff"),
            ("sendSimpleCommand", (9, -1), {}, "09 ff"),
            ("sendSimpleCommand", (9, -128), {}, "09 80"),
            ("sendSimpleCommand", (True, 1), {}, "01 01"),
            ("sendSimpleCommand", (Index(9), Index(1)), {}, "09 01"),
            ("sendSimpleCommand", (), {"command": 2, "address": 9}, "09 02"),
            ("sendByteCommand", (), {"argument": 3, "command": 2, "address": 9}, "09 02 03"),
            ("sendWordCommand", (9,), {"argument": 0x0102, "command": 2}, "09 02 02 01"),
            ("sendData", (), {"bytes": b"\x01", "address": 9}, "09 01 01"),
        ]
        for method, args, kwargs, request in cases:
            with self.subTest(method=method, args=args, kwargs=kwargs):
                try:
                    getattr(self.bus, method)(*args, **kwargs)
                except pyvarn.ErrSignal:  # addresses without a module go unanswered
                    pass
                self.assertSent(bytes.fromhex(request))

    def test_ask_methods_take_signed_commands_and_keywords(self):
        self.assertEqual(self.bus.askByte(5, 0), 7)
        self.assertEqual(self.bus.askByte(5, -1), 8)
        self.assertEqual(self.bus.askWord(command=0x12, address=5), 0x1234)
        self.assertEqual(self.bus.askLong(command=0x16, address=5), -1)
        self.assertEqual(self.bus.askData(command=0x20, address=5), DATA_31)
        self.assertEqual(self.bus.askRaw(bytes=b"\x05\x10"), b"\xff")
        self.assertSent(b"\x05\x00", b"\x05\xff", b"\x05\x12", b"\x05\x16", b"\x05\x20", b"\x05\x10")

    def test_send_data_frames_the_whole_buffer_with_its_length(self):
        self.assertEqual(self.bus.sendData(9, b""), RS485.DONE)
        self.assertEqual(self.bus.sendData(9, b"\x01\x02\x03"), RS485.DONE)
        self.assertEqual(self.bus.sendData(9, b"\xc0\xdb"), RS485.DONE)
        self.assertSent(b"\x09\x00", b"\x09\x03\x01\x02\x03", b"\x09\x02\xc0\xdb")

    def test_every_buffer_sends_its_content_in_logical_order(self):
        words = array.array("H", [0x0102, 0x0304])
        grid = memoryview(bytearray(b"abcdef")).cast("B", (2, 3))
        cases = [
            (b"\x05\x12\x07", b"\x05\x12\x07"),
            (bytearray(b"\x05\x12\x07"), b"\x05\x12\x07"),
            (memoryview(b"\x05\x12\x07"), b"\x05\x12\x07"),
            (array.array("B", [5, 0x12, 7]), b"\x05\x12\x07"),
            (memoryview(b"\x05_\x12_\x07")[::2], b"\x05\x12\x07"),  # strided
            (memoryview(b"\x07\x12\x05")[::-1], b"\x05\x12\x07"),   # backwards
            (words, bytes(memoryview(words))),                      # items wider than a byte
            (grid, b"abcdef"),                                      # two dimensions
        ]
        for buffer, content in cases:
            with self.subTest(buffer=buffer):
                self.assertEqual(bytes(memoryview(buffer)), content)
                self.bus.sendData(9, buffer)
                try:
                    self.bus.askRaw(buffer)
                except pyvarn.ErrSignal:
                    pass
                self.assertSent(bytes([9, len(content)]) + content, content)

    def test_requests_too_long_for_a_frame_are_refused_and_nothing_is_sent(self):
        # A frame takes at most 128 bytes on the line: address, count, data, CRC and end byte.
        self.assertEqual(self.bus.sendData(9, bytes(124)), RS485.DONE)
        with self.assertRaisesRegex(pyvarn.ErrSignal, "^DSC$"):  # address 0: nobody there
            self.bus.askRaw(bytes(126))
        self.assertSent(bytes([9, 124]) + bytes(124), bytes(126))
        cases = [
            ("sendData", (9, bytes(125))),
            ("sendData", (9, bytes(126))),
            ("sendData", (9, bytes(127))),
            ("sendData", (9, bytes(256))),  # whose count would wrap to 0
            ("sendData", (9, b"\xc0" * 100)),  # fits the request, not the frame once escaped
            ("askRaw", (bytes(127),)),
            ("askRaw", (bytes(129),)),
            ("askRaw", (bytes(100000),)),
        ]
        for method, args in cases:
            with self.subTest(method=method, length=len(args[-1])):
                with self.assertRaisesRegex(pyvarn.ErrFatal, "^Request too long$"):
                    getattr(self.bus, method)(*args)
                self.assertEqual(self.bus.askByte(5, 0x10), 255)  # still usable
                self.assertSent(b"\x05\x10")  # and only that reached the line


if __name__ == "__main__":
    unittest.main()
