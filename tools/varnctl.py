"""varnctl: talk to the modules on an RS-485 bus from the shell, through pyvarn.

Every request is one pyvarn call, so the tool sees the bus exactly as a script does: the same
framing, the same 10 ms answer window, the same signals. Runs under pypy3 (the interpreter pyvarn
is built for) and under CPython 3 wherever a pyvarn for it can be imported.
"""

import argparse
import errno
import fcntl
import grp
import json
import math
import os
import pwd
import re
import signal
import stat
import struct
import sys
import termios
import time

EXIT_OK = 0
EXIT_REFUSED = 1  # a module refused (a signal, or BUSY) or did not answer
EXIT_USAGE = 2
EXIT_DEVICE = 3  # the device cannot be used

DEFAULT_DEVICE = "/dev/ttyUSB0"
# The line rates, by the bit/s every serial tool names them and by the kbit/s pyvarn takes. Only
# these: pyvarn would round a rate near one of them, and a rate the person did not mean is a fault
# that shows only as silence on the bus.
RATES = {115200: 115, 230400: 230, 460800: 460, 921600: 921}
RATES_KBIT = tuple(RATES.values())
MAX_TIMEOUT = 10.0  # pyvarn's limit of the answer window, seconds
NO_DEVICE_HINT = "is the adapter plugged in? ls /dev/ttyUSB* /dev/serial/by-id"

# The signals a module answers with, and the two the transport reports itself (DSC, EER).
SIGNAL_MESSAGES = {
    "ACK": "Successful data transmission",
    "NOD": "Required data are not ready",
    "ACN": "This command does not exist",
    "ACY": "Acknowledgement of existing command",
    "ACW": "Command can't be executed now",
    "DSC": "Module doesn't respond",
    "NAK": "Broken packet was received",
    "COL": "Transmission error or packets collision",
    "UND": "Unexpected data instead of signal ",
    "EER": "General exchange error",
}

# Low-latency mode of a serial driver: the flag in struct serial_struct's int `flags`, which follows
# the ints type and line, the unsigned port and the int irq.
ASYNC_LOW_LATENCY = 1 << 13
SERIAL_FLAGS_OFFSET = 16
SERIAL_STRUCT_SIZE = 128  # room for the kernel's struct serial_struct (72 bytes on 64-bit Linux)


class ToolError(Exception):
    """Ends the run with one line for the person at the keyboard and an exit status."""

    def __init__(self, status, message, record=None):
        super().__init__(message)
        self.status = status
        self.record = record  # what the JSON output shows beside the error


def import_pyvarn():
    try:
        import pyvarn
    except ImportError as e:
        raise ToolError(EXIT_DEVICE, "cannot load the pyvarn module under %s (%s)" % (sys.executable, e))
    return pyvarn


# ---- arguments

def number(low, high):
    """An argparse type: an integer in decimal or with a 0x/0b/0o prefix, between low and high.
    Its messages leave out the argument's name, which the parser puts in front of them."""

    def parse(text):
        try:
            value = int(text, 0)
        except ValueError:
            try:
                value = int(text, 10)  # "010" is ten, as a person means it
            except ValueError:
                raise argparse.ArgumentTypeError("%r is not a number" % text)
        if not low <= value <= high:
            raise argparse.ArgumentTypeError("%s is outside %d..%d" % (text, low, high))
        return value

    return parse


def rate(text):
    """An argparse type: a line rate in bit/s (115200, ...) or kbit/s (115, ...); the kbit/s."""
    try:
        value = int(text, 10)
    except ValueError:
        value = None
    if value in RATES:
        return RATES[value]
    if value in RATES_KBIT:
        return value
    raise argparse.ArgumentTypeError("%s is not a rate the bus runs at (use %s bit/s, or %s kbit/s)" % (
        text, ", ".join(map(str, RATES)), ", ".join(map(str, RATES_KBIT))))


def timeout(text):
    """An argparse type: the answer window in seconds, more than 0 and at most 10."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not (0 < value <= MAX_TIMEOUT) or math.isnan(value):
        raise argparse.ArgumentTypeError("%s is outside the answer windows pyvarn takes (more than 0, "
                                         "at most %g seconds)" % (text, MAX_TIMEOUT))
    return value


def hex_bytes(words):
    """Bytes from hex words: "05 10", "0510", "5 10" and "0x05 0x10" all give 05 10."""
    data = bytearray()
    for word in " ".join(words).split():
        digits = word[2:] if word.lower().startswith("0x") else word
        if len(digits) == 1:
            digits = "0" + digits
        if len(digits) % 2:
            raise ToolError(EXIT_USAGE, "%r has an odd number of hex digits (one byte is 2 digits)" % word)
        try:
            data += bytes.fromhex(digits)
        except ValueError:
            raise ToolError(EXIT_USAGE, "%r is not hex bytes" % word)
    return bytes(data)


def address_range(text):
    """An argparse type: "0-31", or "5" for one address."""
    match = re.fullmatch(r"\s*([^-\s]+)\s*(?:-\s*([^-\s]+)\s*)?", text)
    if not match:
        raise argparse.ArgumentTypeError("%r is no range of addresses (write FIRST-LAST, e.g. 0-31, "
                                         "or one address)" % text)
    parse = number(0, 255)
    try:
        low = parse(match.group(1))
        high = parse(match.group(2) or match.group(1))
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError("address %s" % e)
    if low > high:
        raise argparse.ArgumentTypeError("range %s runs backwards" % text)
    return low, high


def crc8(data):
    """CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR."""
    r = 0
    for b in data:
        r ^= b
        for _ in range(8):
            r = ((r << 1) ^ 0x07) & 0xFF if r & 0x80 else (r << 1) & 0xFF
    return r


MAX_FRAME = 128  # wire bytes of one request, end byte included


def check_fits_one_frame(request):
    """Refuses a request whose wire form (CRC added, 0xC0 and 0xDB escaped, end byte) would not
    fit one frame, before any device is opened; pyvarn refuses it too, but only once it is open."""
    raw = bytes(request) + bytes([crc8(request)])
    wire = len(raw) + sum(b in (0xC0, 0xDB) for b in raw) + 1
    if wire > MAX_FRAME:
        raise ToolError(EXIT_USAGE, "the request does not fit one frame: %d wire bytes, at most %d (126 "
                        "request bytes, 124 of them data, fewer when they hold c0 or db)" % (wire, MAX_FRAME))


# ---- talking to the bus

def open_failure(device, error, rate):
    """A ToolError for an RS485 object that could not be made, with what to do about it."""
    text = str(error)
    if text == "Unsupported exchange rate":
        return ToolError(EXIT_USAGE, "--rate %d: unsupported exchange rate (use %s)" % (
            rate, ", ".join(map(str, RATES_KBIT))))
    if is_url(device):  # the text names the server already
        return ToolError(EXIT_DEVICE, text)
    return ToolError(EXIT_DEVICE, "%s: %s" % (device, with_hint(device, text)))


def is_url(device):
    """Whether --device is a URL (SCHEME://...), which pyvarn takes as a bus on another machine."""
    return re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", device) is not None


def with_hint(device, text):
    """The error text of a device that cannot be used, and what to do about it where that is known."""
    if text == os.strerror(errno.EACCES):
        hint = permission_hint(device)
    else:
        hint = {
            os.strerror(errno.ENOENT): NO_DEVICE_HINT,
            os.strerror(errno.EBUSY): "another program holds it",
            "Device file is neither tty nor legacy rs485 device":
                "not a serial device; an adapter is /dev/ttyUSB0 or under /dev/serial/by-id",
        }.get(text)
    return "%s (%s)" % (text, hint) if hint else text


def permission_hint(device):
    try:
        st = os.stat(device)
        group = grp.getgrgid(st.st_gid).gr_name
    except (OSError, KeyError):
        return "see 'varnctl doctor'"
    if st.st_mode & stat.S_IRGRP and st.st_mode & stat.S_IWGRP:
        return "add yourself to the %s group: sudo usermod -aG %s $USER, then log in again" % (group, group)
    return "the device grants its group no access; a udev rule can give it to the dialout group"


class Bus:
    """One open RS485 object with the options of the command line applied; closes it on exit."""

    def __init__(self, args):
        self.pyvarn = import_pyvarn()
        self.device = args.device
        try:
            self.port = self.pyvarn.RS485(args.device, args.rate)
        except ValueError as e:  # a URL that names no bus
            raise ToolError(EXIT_USAGE, "--device: %s" % e)
        except RuntimeError as e:  # ErrFatal and the plain RuntimeError of a non-terminal
            raise open_failure(args.device, e, args.rate)
        # --trace: pyvarn hands over each exchange's trace; text goes out at once, JSON keeps the last.
        self.last_trace = ""
        self.print_traces = args.trace and not args.json
        if args.trace:
            self.port.traceHook = self.heard
        if args.timeout is not None:
            try:
                self.port.timeout = args.timeout
            except ValueError as e:  # checked with the command line already; pyvarn has the last word
                self.port.close()
                raise ToolError(EXIT_USAGE, "--timeout %g: %s" % (args.timeout, e))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.port.close()

    def window_ms(self):
        return self.port.timeout * 1000

    def call(self, method, *arguments):
        """Runs one exchange. Returns (result, None) or (None, abbreviation of the refusal)."""
        try:
            return getattr(self.port, method)(*arguments), None
        except self.pyvarn.ErrSignal as e:
            return None, str(e)
        except self.pyvarn.ErrFatal as e:
            if str(e) == "Request too long":
                raise ToolError(EXIT_USAGE, "the request does not fit one frame (at most 126 request "
                                "bytes, 124 of them data, fewer when they hold c0 or db)")
            raise ToolError(EXIT_DEVICE, "%s: %s" % (self.device, e))

    def heard(self, trace, outcome):
        self.last_trace = trace.rstrip()
        if self.print_traces:
            print(self.last_trace, file=sys.stderr, flush=True)

    def trace(self):
        return self.last_trace


# ---- output

def hex_text(data):
    return " ".join("%02x" % b for b in data)


def data_text(data):
    if not data:
        return "(no data)"
    if all(0x20 <= b < 0x7F for b in data):
        return '%s  "%s"' % (hex_text(data), data.decode("ascii"))
    return hex_text(data)


class Output:
    """Text for people on stdout (errors and traces on stderr), or one JSON object on stdout."""

    def __init__(self, as_json, with_trace):
        self.as_json = as_json
        self.with_trace = with_trace

    def trace(self, record, bus):
        if self.with_trace and self.as_json:  # text traces went out as the exchange ended
            record["trace"] = bus.trace()

    def result(self, record, text):
        print(json.dumps(record) if self.as_json else text, flush=True)

    def error(self, error):
        if self.as_json:
            record = dict(error.record or {})
            record.update(error=str(error), status=error.status)
            print(json.dumps(record))
        else:
            print("varnctl: %s" % error, file=sys.stderr)


def refusal(record, address, command, signal, bus):
    """A ToolError saying how a module answered instead, or that it stayed silent."""
    record.update(signal=signal, message=SIGNAL_MESSAGES[signal])
    if signal == "DSC":
        text = "module %d did not answer within %g ms (DSC); check the address, the wiring and the power" % (
            address, bus.window_ms())
    elif signal == "EER":
        text = ("module %d gave no usable answer to command 0x%02x (EER: broken, too long or of the wrong "
                "size); check the wiring, its termination and --rate" % (address, command))
    else:
        text = "module %d answered command 0x%02x with %s (%s)" % (
            address, command, signal, SIGNAL_MESSAGES[signal].rstrip())
    return ToolError(EXIT_REFUSED, text, record)


# ---- commands

ASK_METHODS = {"byte": ("askByte", 2), "word": ("askWord", 4), "long": ("askLong", 6), "data": ("askData", 0)}


def run_ask(args, out):
    method, hex_digits = ASK_METHODS[args.kind]
    record = {"device": args.device, "request": "ask", "kind": args.kind,
              "address": args.address, "command": args.cmd}
    with Bus(args) as bus:
        value, signal = bus.call(method, args.address, args.cmd)
        out.trace(record, bus)
        if signal:
            raise refusal(record, args.address, args.cmd, signal, bus)
    if args.kind == "data":
        record["data"] = value.hex()
        out.result(record, data_text(value))
    else:
        record["value"] = value
        wire = value & ((1 << (4 * hex_digits)) - 1)  # askLong's negative values as the 24 bits sent
        out.result(record, "%d (0x%0*x)" % (value, hex_digits, wire))
    return EXIT_OK


def run_send(args, out):
    record = {"device": args.device, "request": "send", "kind": args.kind, "address": args.address}
    if args.kind == "data":
        payload = hex_bytes(args.payload)
        if not payload:
            raise ToolError(EXIT_USAGE, "send data needs at least one byte")
        check_fits_one_frame(bytes([args.address, len(payload) & 0xFF]) + payload)
        record["data"] = payload.hex()
        method, arguments, command = "sendData", (args.address, payload), len(payload)
    else:
        record["command"] = command = args.cmd
        if args.kind == "simple":
            method, arguments = "sendSimpleCommand", (args.address, args.cmd)
        else:
            record["argument"] = args.argument
            method = "sendByteCommand" if args.kind == "byte" else "sendWordCommand"
            arguments = (args.address, args.cmd, args.argument)
    with Bus(args) as bus:
        code, signal = bus.call(method, *arguments)
        out.trace(record, bus)
        if signal:
            raise refusal(record, args.address, command, signal, bus)
        done = code == bus.pyvarn.RS485.DONE
    record["result"] = "DONE" if done else "BUSY"
    out.result(record, record["result"])
    return EXIT_OK if done else EXIT_REFUSED


def run_raw(args, out):
    request = hex_bytes(args.bytes)
    if len(request) < 2:
        raise ToolError(EXIT_USAGE, "a raw request starts with the address and the command id")
    check_fits_one_frame(request)
    record = {"device": args.device, "request": "raw", "bytes": request.hex()}
    with Bus(args) as bus:
        data, signal = bus.call("askRaw", request)
        out.trace(record, bus)
        if signal:
            raise refusal(record, request[0], request[1], signal, bus)
    record["data"] = data.hex()
    out.result(record, data_text(data))
    return EXIT_OK


def run_scan(args, out):
    first, last = args.range
    record = {"device": args.device, "request": "scan", "command": args.cmd,
              "first": first, "last": last, "answers": [], "silent": []}
    if out.with_trace and out.as_json:
        record["trace"] = []
    with Bus(args) as bus:
        if not out.as_json:
            # Every address gets this command: the person sees which before the first one does.
            print("asking addresses %d-%d with command 0x%02x (request: address, %02x)" % (
                first, last, args.cmd, args.cmd), flush=True)
            print("addr  answer", flush=True)
        for address in range(first, last + 1):
            data, signal = bus.call("askRaw", bytes([address, args.cmd]))
            if out.with_trace and out.as_json:
                record["trace"].append(bus.trace())
            if signal == "DSC":
                record["silent"].append(address)
                continue
            if signal:
                message = SIGNAL_MESSAGES[signal]
                answer = {"address": address, "signal": signal, "message": message}
                text = "%4d  %s  %s" % (address, signal, message.rstrip())
            else:
                answer = {"address": address, "data": data.hex()}
                text = "%4d  data %s" % (address, data_text(data))
            record["answers"].append(answer)
            if not out.as_json:
                print(text, flush=True)
    answered = len(record["answers"])
    out.result(record, "%d of %d addresses answered command 0x%02x; %d silent" % (
        answered, last - first + 1, args.cmd, len(record["silent"])))
    return EXIT_OK if answered else EXIT_REFUSED


def serial_flags(fd):
    """The driver's serial flags, or None when the driver has no TIOCGSERIAL (a pseudo-terminal)."""
    buffer = bytearray(SERIAL_STRUCT_SIZE)
    try:
        fcntl.ioctl(fd, termios.TIOCGSERIAL, buffer)
    except OSError:
        return None
    return struct.unpack_from("i", buffer, SERIAL_FLAGS_OFFSET)[0]


def low_latency(fd):
    flags = serial_flags(fd)
    return None if flags is None else bool(flags & ASYNC_LOW_LATENCY)


def sysfs_device(device):
    """The sysfs folder of the terminal's device (ttyUSB0's is its usb-serial port), or None."""
    folder = os.path.join("/sys/class/tty", os.path.basename(os.path.realpath(device)), "device")
    return folder if os.path.isdir(folder) else None


def latency_timer_ms(folder):
    """The USB adapter's latency timer, where its driver exposes one (ftdi_sio does)."""
    if folder is None:
        return None
    try:
        with open(os.path.join(folder, "latency_timer")) as timer:
            return int(timer.read())
    except (OSError, ValueError):
        return None


def name_of(lookup, number_id):
    try:
        return lookup(number_id)[0]
    except KeyError:
        return str(number_id)


def yes_no(flag):
    return "yes" if flag else "no"


class Report:
    """The doctor's findings: rows of text for people, and the same facts as one JSON object."""

    def __init__(self, device, as_json):
        self.as_json = as_json
        self.facts = {"device": device, "request": "doctor"}
        self.rows = []

    def note(self, label, text, **facts):
        self.rows.append("%-14s%s" % (label, text))
        self.facts.update(facts)

    def finish(self, status, verdict):
        self.note("verdict", verdict, usable=status == EXIT_OK, verdict=verdict)
        print(json.dumps(self.facts) if self.as_json else "\n".join(self.rows))
        return status


def look_at_file(report, device):
    """Notes what the file system says about the device. Returns the OSError when it is missing."""
    real = os.path.realpath(device)
    if real != device:
        report.note("path", real, path=real)
    try:
        st = os.stat(device)
    except OSError as e:
        report.facts["exists"] = False
        return e
    mode, char = stat.filemode(st.st_mode), stat.S_ISCHR(st.st_mode)
    owner, group = name_of(pwd.getpwuid, st.st_uid), name_of(grp.getgrgid, st.st_gid)
    report.note("file", "%s %s:%s%s" % (mode, owner, group, "" if char else " (not a character device)"),
                exists=True, character_device=char, mode=mode, owner=owner, group=group)
    readable, writable = os.access(device, os.R_OK), os.access(device, os.W_OK)
    report.note("access", "read %s, write %s for %s" % (yes_no(readable), yes_no(writable),
                                                       name_of(pwd.getpwuid, os.getuid())),
                readable=readable, writable=writable)
    return None


def look_at_driver(report, args, fd):
    """The latency timer and low-latency mode as found, then while pyvarn holds the device, where
    the transport turns low-latency mode on, and once more after it has closed it again."""
    folder = sysfs_device(args.device)
    driver = folder and os.path.basename(os.path.realpath(os.path.join(folder, "driver")))
    report.note("driver", driver or "not in sysfs (a pseudo-terminal has none)", driver=driver)
    found = {"latency_timer_ms": latency_timer_ms(folder), "low_latency": low_latency(fd)}
    with Bus(args) as bus:
        held = {"latency_timer_ms": latency_timer_ms(folder), "low_latency": low_latency(fd)}
        window = bus.window_ms()
    restored = low_latency(fd)
    for key in found:
        report.facts[key] = {"found": found[key], "while_open": held[key]}

    if found["latency_timer_ms"] is None:
        report.note("latency timer", "not exposed by this driver")
    else:
        report.note("latency timer", "%d ms as found, %d ms while pyvarn holds the device (%s)" % (
            found["latency_timer_ms"], held["latency_timer_ms"], os.path.join(folder, "latency_timer")))
    if found["low_latency"] is None:
        report.note("low latency", "not supported by this driver")
    else:
        report.note("low latency", "%s as found, %s while pyvarn holds the device%s" % (
            on_off(found["low_latency"]), on_off(held["low_latency"]),
            "" if restored == found["low_latency"] else "; NOT put back on close"))
    report.note("pyvarn", "opens it at %d kbit/s; answer window %g ms" % (args.rate, window),
                answer_window_ms=window)
    return held["latency_timer_ms"], window


def on_off(flag):
    return "on" if flag else "off"


def doctor_server(report, args):
    """A bus on another machine: connects as pyvarn does, timing it, and stays a moment to hear
    whether the server turns this client away (ser2net does so right after accepting)."""
    report.note("server", args.device.split("://", 1)[1], server=args.device.split("://", 1)[1])
    start = time.monotonic()
    try:
        with Bus(args) as bus:
            connected = (time.monotonic() - start) * 1000
            bus.port.readData(0.2)
            window = bus.window_ms()
    except ToolError as e:
        return report.finish(e.status, "cannot be used: %s" % e)
    except RuntimeError as e:  # the refusal, or the connection ending
        return report.finish(EXIT_DEVICE, "cannot be used: %s" % e)
    kind = "RFC 2217: TCP, telnet and the line settings" if args.device.lower().startswith("rfc2217") else \
        "raw TCP: the handshake; the line settings are the server's"
    report.note("round trip", "%.2f ms to connect (%s)" % (connected, kind), connect_ms=round(connected, 3))
    report.note("pyvarn", "opens it at %d kbit/s; answer window %g ms, plus the round trip" % (args.rate, window),
                answer_window_ms=window)
    return report.finish(EXIT_OK, "usable")


def run_doctor(args, out):
    """Looks at the device from the outside first, then opens it as pyvarn does and looks again."""
    report = Report(args.device, out.as_json)
    report.note("device", args.device)
    if is_url(args.device):
        return doctor_server(report, args)
    missing = look_at_file(report, args.device)
    if missing:
        return report.finish(EXIT_DEVICE, "cannot be used: " + with_hint(args.device, missing.strerror))
    try:
        fd = os.open(args.device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)  # no wait for a carrier
    except OSError as e:
        return report.finish(EXIT_DEVICE, "cannot be used: " + with_hint(args.device, e.strerror))
    try:
        terminal = os.isatty(fd)
        report.note("terminal", yes_no(terminal), terminal=terminal)
        if not terminal:
            return report.finish(EXIT_DEVICE, "cannot be used: not a serial device")
        timer, window = look_at_driver(report, args, fd)
    except ToolError as e:
        return report.finish(e.status, "cannot be used: %s" % e)
    finally:
        os.close(fd)
    if timer is not None and timer >= window:
        return report.finish(EXIT_OK, "usable, but the adapter holds answers %d ms, longer than the %g ms "
                             "window: set its latency timer to 1 (see the README) or raise --timeout" % (
                                 timer, window))
    return report.finish(EXIT_OK, "usable")


# ---- poll

class Stop(Exception):
    """Raised by the SIGINT and SIGTERM handlers of poll: the person (or a supervisor) ends it."""


def value_item(text):
    """An argparse type: KIND:ADDRESS:COMMAND, e.g. word:5:0x11."""
    parts = text.split(":")
    if len(parts) != 3 or parts[0] not in ASK_METHODS:
        raise argparse.ArgumentTypeError("%r is not KIND:ADDRESS:COMMAND (KIND byte, word, long or data; "
                                         "e.g. word:5:0x11)" % text)
    try:
        address = number(0, 255)(parts[1])
        command = number(0, 255)(parts[2])
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError("%s: %s" % (text, e))
    return parts[0], address, command


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (value > 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("%r is not a positive number of seconds" % text)
    return value


class Schedule:
    """Rounds at start + n * interval: a slow round delays nothing after it, and rounds whose time
    has passed while an earlier one ran are skipped, not run in a burst."""

    def __init__(self, interval, clock, sleep):
        self.interval = interval
        self.clock = clock
        self.sleep = sleep
        self.start = clock()
        self.round = 0
        self.skipped = 0

    def wait_next(self):
        """Sleeps until the next round is due; returns the number of the round."""
        self.round += 1
        due = self.start + self.round * self.interval
        now = self.clock()
        if now > due:
            behind = int((now - due) // self.interval) + 1
            self.skipped += behind
            self.round += behind
            due = self.start + self.round * self.interval
        self.sleep(max(0.0, due - self.clock()))
        return self.round


def poll_label(kind, address, command):
    return "%s:%d:0x%02x" % (kind, address, command)


def poll_value(kind, value):
    return value.hex() if kind == "data" else str(value)


def timestamp(now):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)


def run_poll(args, out):
    labels = [poll_label(*item) for item in args.values]
    exchanges, errors = 0, {}

    def stop(signum, frame):
        raise Stop()

    previous = {sig: signal.signal(sig, stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        with Bus(args) as bus:
            if args.csv:
                print(",".join(["time"] + labels), flush=True)
            schedule = Schedule(args.interval, time.monotonic, time.sleep)
            done = 0
            while True:
                now, row = time.time(), []
                for kind, address, command in args.values:
                    value, abbreviation = bus.call(ASK_METHODS[kind][0], address, command)
                    exchanges += 1
                    if abbreviation:
                        errors[abbreviation] = errors.get(abbreviation, 0) + 1
                        row.append(abbreviation)
                    else:
                        row.append(poll_value(kind, value))
                print_poll_row(args, out, now, labels, row)
                done += 1
                if args.count and done >= args.count:
                    break
                schedule.wait_next()
    except Stop:
        pass
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    failed = sum(errors.values())
    by_signal = ", ".join("%s %d" % item for item in sorted(errors.items()))
    summary = "poll: %d exchanges, %d errors%s" % (exchanges, failed,
                                                    " (%s)" % by_signal if by_signal else "")
    if out.as_json:
        print(json.dumps({"request": "poll", "exchanges": exchanges, "errors": errors}), flush=True)
    else:
        print(summary, file=sys.stderr, flush=True)
    return EXIT_OK if not failed else EXIT_REFUSED


def print_poll_row(args, out, now, labels, row):
    if out.as_json:
        print(json.dumps({"time": timestamp(now), "values": dict(zip(labels, row))}), flush=True)
    elif args.csv:
        print(",".join([timestamp(now)] + row), flush=True)
    else:
        print("  ".join([timestamp(now)] + ["%s=%s" % pair for pair in zip(labels, row)]), flush=True)


# ---- listen

def run_listen(args, out):
    """Prints each frame a module sends on its own, until Ctrl-C or --count frames."""

    def stop(signum, frame):
        raise Stop()

    heard = lost = 0
    previous = {sig: signal.signal(sig, stop) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        with Bus(args) as bus:
            if not out.as_json:
                print("listening on %s for frames modules send on their own" % args.device,
                      file=sys.stderr, flush=True)
            last = None
            while not (args.count and heard >= args.count):
                frame = bus.port.readData(timeout=1.0)
                if frame is None:
                    continue
                now, (address, count, values) = time.time(), frame
                # The count moves by the jump in the 2-bit sequence numbers: more than one is a loss.
                missing = count - last - 1 if last is not None else 0
                last, heard, lost = count, heard + 1, lost + missing
                print_frame(out, now, address, count, values, missing)
    except Stop:
        pass
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    if out.as_json:
        print(json.dumps({"request": "listen", "frames": heard, "lost": lost}), flush=True)
    else:
        print("listen: %d frames, %d lost" % (heard, lost), file=sys.stderr, flush=True)
    return EXIT_OK


def print_frame(out, now, address, count, values, missing):
    if out.as_json:
        print(json.dumps({"time": timestamp(now), "address": address, "count": count, "values": values,
                          "lost": missing}), flush=True)
        return
    if missing:
        print("%s  %d frame%s lost" % (timestamp(now), missing, "" if missing == 1 else "s"), flush=True)
    print("%s  address %d  frame %d  %s" % (timestamp(now), address, count, " ".join(map(str, values))),
          flush=True)


# ---- ports

def sysfs_root():
    return os.environ.get("VARNCTL_SYSFS", "/sys")


def dev_root():
    return os.environ.get("VARNCTL_DEV", "/dev")


def read_attribute(folder, name):
    try:
        with open(os.path.join(folder, name)) as attribute:
            return attribute.read().strip() or None
    except OSError:
        return None


def usb_device_of(folder, sys_root):
    """The USB device above a terminal's device folder (the one with idVendor), or None."""
    sys_root = os.path.realpath(sys_root)
    while folder.startswith(sys_root + os.sep):
        if os.path.isfile(os.path.join(folder, "idVendor")):
            return folder
        folder = os.path.dirname(folder)
    return None


def driver_of(folder, sys_root):
    """The driver of the port's hardware: the first one above the terminal's device folder that is
    not the kernel's generic serial port layer (serial-base, whose drivers are "port" and "ctrl")."""
    sys_root = os.path.realpath(sys_root)
    while folder.startswith(sys_root + os.sep):
        link = os.path.join(folder, "driver")
        if os.path.exists(link):
            driver = os.path.realpath(link)
            if os.path.basename(os.path.dirname(os.path.dirname(driver))) != "serial-base":
                return os.path.basename(driver)
        folder = os.path.dirname(folder)
    return None


def by_id_links(dev):
    """The names under /dev/serial/by-id, by the device they point to."""
    folder = os.path.join(dev, "serial", "by-id")
    links = {}
    try:
        names = sorted(os.listdir(folder))
    except OSError:
        return links
    for name in names:
        path = os.path.join(folder, name)
        target = os.path.basename(os.path.realpath(path))
        links.setdefault(target, []).append(path)
    return links


def serial_ports():
    """The serial devices the kernel knows: USB adapters with their identity, and built-in ports
    with a UART behind them (the 8250 driver lists ports without one, of type 0)."""
    sys_root, dev = sysfs_root(), dev_root()
    classes = os.path.join(sys_root, "class", "tty")
    try:
        names = sorted(os.listdir(classes))
    except OSError:
        return []
    links = by_id_links(dev)
    ports = []
    for name in names:
        folder = os.path.join(classes, name)
        device = os.path.join(folder, "device")
        if not os.path.exists(device):
            continue  # a virtual terminal, a console, a pseudo-terminal: no device behind it
        real = os.path.realpath(device)
        driver = driver_of(real, sys_root)
        usb = usb_device_of(real, sys_root)
        if usb is None and read_attribute(folder, "type") == "0":
            continue  # a built-in port slot without a UART
        port = {"device": os.path.join(dev, name), "kind": "usb" if usb else "built-in", "driver": driver,
                "by_id": links.get(name, [])}
        if usb:
            port.update({key: read_attribute(usb, name) for key, name in (
                ("vendor_id", "idVendor"), ("product_id", "idProduct"), ("manufacturer", "manufacturer"),
                ("product", "product"), ("serial", "serial"))})
        ports.append(port)
    return ports


def port_text(port):
    words = [port["device"]]
    if port["kind"] == "usb":
        words.append("usb %s:%s" % (port["vendor_id"] or "?", port["product_id"] or "?"))
        label = " ".join(filter(None, (port["manufacturer"], port["product"])))
        if label:
            words.append(label)
        if port["serial"]:
            words.append("serial %s" % port["serial"])
    else:
        words.append("built-in")
    if port["driver"]:
        words.append("driver %s" % port["driver"])
    words += port["by_id"]
    return "  ".join(words)


def run_ports(args, out):
    ports = serial_ports()
    if out.as_json:
        print(json.dumps({"request": "ports", "ports": ports}))
    elif ports:
        print("\n".join(port_text(port) for port in ports))
    else:
        print("no serial devices found (%s)" % NO_DEVICE_HINT)
    return EXIT_OK


# ---- snapshot

def ask_item(text):
    """An argparse type: KIND:COMMAND, e.g. word:0x11."""
    kind, _, command = text.partition(":")
    if kind not in ASK_METHODS or not command:
        raise argparse.ArgumentTypeError("%r is not KIND:COMMAND (KIND byte, word, long or data; e.g. "
                                         "word:0x11)" % text)
    try:
        return kind, number(0, 255)(command)
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError("%s: %s" % (text, e))


def described_answer(kind, data, abbreviation):
    """An answer of the bus description for what a module gave: the value in the form asked for
    where it has that size, else its bytes as they came, a signal, silence, or a broken frame."""
    if abbreviation == "DSC":
        return "silent"
    if abbreviation == "EER":
        return {"byte": 0, "bad_crc": True, "comment": "a broken answer (EER) when the snapshot was taken"}
    if abbreviation:
        return abbreviation
    size = {"byte": 1, "word": 2, "long": 3}.get(kind)
    if size == len(data):
        value = int.from_bytes(data, "little", signed=kind == "long")
        return {kind: value}
    return {"hex": data.hex(" ")} if data else {"data": []}


def description_text(description):
    """The description as JSON with one line per command, so that a person can read and edit it."""
    lines = ["{"]
    for key in ("name", "comment"):
        lines.append("  %s: %s," % (json.dumps(key), json.dumps(description[key])))
    lines.append('  "modules": [')
    for i, module in enumerate(description["modules"]):
        lines.append('    {"address": %d, "commands": {' % module["address"])
        entries = list(module["commands"].items())
        for j, (command, answer) in enumerate(entries):
            comma = "," if j < len(entries) - 1 else ""
            lines.append("      %s: %s%s" % (json.dumps(command), json.dumps(answer), comma))
        lines.append("    }}%s" % ("," if i < len(description["modules"]) - 1 else ""))
    lines.append("  ]")
    lines.append("}")
    return "\n".join(lines) + "\n"


def run_snapshot(args, out):
    first, last = args.range
    commands = [command for _, command in args.asks]
    repeated = sorted({command for command in commands if commands.count(command) > 1})
    if repeated:
        raise ToolError(EXIT_USAGE, "command 0x%02x is asked more than once; a module has one answer to it" %
                        repeated[0])
    modules = []
    with Bus(args) as bus:
        for address in range(first, last + 1):
            commands, heard = {}, False
            for kind, command in args.asks:
                data, abbreviation = bus.call("askRaw", bytes([address, command]))
                heard = heard or abbreviation != "DSC"
                commands["0x%02x" % command] = described_answer(kind, data, abbreviation)
            if heard:  # an address where every command met silence has no module
                modules.append({"address": address, "commands": commands})
            if not out.as_json:
                print("%4d  %s" % (address, "answered" if heard else "silent"), file=sys.stderr, flush=True)
    description = {
        "name": "snapshot of %s" % args.device,
        "comment": "taken %s by varnctl snapshot: addresses %d-%d, commands %s; a command not asked "
                   "answers ACN" % (timestamp(time.time()), first, last,
                                    " ".join("%s:0x%02x" % ask for ask in args.asks)),
        "modules": modules,
    }
    text = description_text(description)
    if args.output == "-":
        sys.stdout.write(text)
    else:
        try:
            with open(args.output, "w") as target:
                target.write(text)
        except OSError as e:
            raise ToolError(EXIT_USAGE, "--output %s: %s" % (args.output, e.strerror))
        record = {"request": "snapshot", "output": args.output, "modules": [m["address"] for m in modules]}
        out.result(record, "%d modules answered at %d-%d; description written to %s" % (
            len(modules), first, last, args.output))
    return EXIT_OK if modules else EXIT_REFUSED


# ---- command line

class Parser(argparse.ArgumentParser):
    """argparse with its messages made plain: "address: 256 is outside 0..255" rather than
    "argument address: ...", for the type messages here leave out the argument's name."""

    def error(self, message):
        if message.startswith("argument "):
            message = message[len("argument "):]
        super().error(message)


def add_options(parser, defaults):
    """The options, accepted before and after the command words. Only the main parser has defaults:
    a command's parser (defaults=False) sets an option only when it is given there."""

    def default(value):
        return value if defaults else argparse.SUPPRESS

    parser.add_argument("--device", metavar="PATH",
                        default=default(os.environ.get("VARNCTL_DEVICE") or DEFAULT_DEVICE),
                        help="serial device, or a serial server as tcp://HOST:PORT or rfc2217://HOST:PORT "
                             "(default: $VARNCTL_DEVICE or %s)" % DEFAULT_DEVICE)
    parser.add_argument("--rate", metavar="RATE", type=rate, default=default(115),
                        help="line rate in bit/s: 115200, 230400, 460800 or 921600 (or in kbit/s: 115, "
                             "230, 460, 921; default 115200)")
    parser.add_argument("--timeout", metavar="SEC", type=timeout, default=default(None),
                        help="answer window in seconds, up to 10 (default 0.01, pyvarn's own)")
    parser.add_argument("--trace", action="store_true", default=default(False),
                        help="print the exchange trace of each call")
    parser.add_argument("--json", action="store_true", default=default(False),
                        help="print one JSON object instead of text")


class ShowVersion(argparse.Action):
    """--version: the tool ships with pyvarn and has its release; loading pyvarn is all that can fail."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS,
                         help="print the version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            pyvarn = import_pyvarn()
        except ToolError as e:
            parser.exit(e.status, "varnctl: %s\n" % e)
        print("varnctl %s" % pyvarn.__version__)
        parser.exit(EXIT_OK)


def build_parser():
    parser = Parser(
        prog="varnctl", description="Ask and command the modules on an RS-485 bus through pyvarn.",
        epilog="Numbers are decimal or 0x hex. Exit status: 0 success; 1 a module refused, was busy or "
               "did not answer (scan: nobody answered); 2 usage error; 3 the device cannot be used.")
    add_options(parser, True)
    parser.add_argument("--version", action=ShowVersion)

    def command_parser(subparsers, name, summary):
        sub = subparsers.add_parser(name, help=summary, description=summary[0].upper() + summary[1:] + ".")
        add_options(sub, False)
        return sub

    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser, required=True)
    address = number(0, 255)
    command = number(0, 255)
    address_help = "module address, 0..255"
    command_help = "command id, 0..255"

    ask = command_parser(commands, "ask", "ask a module for a value")
    ask.add_argument("kind", choices=ASK_METHODS,
                     help="what the answer holds: byte (1 data byte), word (2), long (3, signed) or data "
                          "(0 to 31 bytes)")
    ask.add_argument("address", type=address, help=address_help)
    ask.add_argument("cmd", metavar="command", type=command, help=command_help)
    ask.set_defaults(run=run_ask)

    send = command_parser(commands, "send", "send a module a command or data")
    kinds = send.add_subparsers(dest="kind", metavar="KIND", parser_class=Parser, required=True)
    simple = command_parser(kinds, "simple", "a command without argument")
    byte = command_parser(kinds, "byte", "a command with a byte argument")
    word = command_parser(kinds, "word", "a command with a 16-bit argument")
    for kind in (simple, byte, word):
        kind.add_argument("address", type=address, help=address_help)
        kind.add_argument("cmd", metavar="command", type=command, help=command_help)
    byte.add_argument("argument", type=number(-128, 255), help="the byte, -128..255")
    word.add_argument("argument", type=number(-32768, 65535), help="the 16-bit value, -32768..65535")
    data = command_parser(kinds, "data", "data bytes, given in hex")
    data.add_argument("address", type=address, help=address_help)
    data.add_argument("payload", metavar="HEX", nargs="+",
                      help="the data, at least one byte: 05 10, 0510 or 0x05 0x10")
    send.set_defaults(run=run_send)

    raw = command_parser(commands, "raw", "send raw request bytes (address, command, payload) in hex")
    raw.add_argument("bytes", metavar="HEX", nargs="+",
                     help="the request without CRC: address, command id, payload (05 10 or 0510)")
    raw.set_defaults(run=run_raw)

    scan = command_parser(commands, "scan", "ask every address of a range with one command, list who "
                                            "answers")
    scan.add_argument("--range", metavar="FIRST-LAST", type=address_range, default=(0, 31),
                      help="addresses to ask (default 0-31)")
    scan.add_argument("--command", dest="cmd", metavar="N", type=command, required=True,
                      help="command id every address gets (required: on some modules a command is an "
                           "action, so pick one that only reads)")
    scan.set_defaults(run=run_scan)

    doctor = command_parser(commands, "doctor", "check that the device can be used")
    doctor.set_defaults(run=run_doctor)

    poll = command_parser(commands, "poll", "ask values again and again, one time-stamped line a round")
    poll.add_argument("values", metavar="KIND:ADDRESS:COMMAND", type=value_item, nargs="+",
                      help="a value to ask, e.g. word:5:0x11 (KIND byte, word, long or data)")
    poll.add_argument("--interval", metavar="SEC", type=positive_seconds, default=1.0,
                      help="time from the start of one round to the next (default 1)")
    poll.add_argument("--count", metavar="N", type=number(1, 2 ** 63), default=None,
                      help="stop after N rounds (default: until Ctrl-C)")
    poll.add_argument("--csv", action="store_true", help="comma-separated values with a header line")
    poll.set_defaults(run=run_poll)

    listen = command_parser(commands, "listen", "print the frames modules send on their own, as they "
                                                "arrive")
    listen.add_argument("--count", metavar="N", type=number(1, 2 ** 63), default=None,
                        help="stop after N frames (default: until Ctrl-C)")
    listen.set_defaults(run=run_listen)

    ports = command_parser(commands, "ports", "list the serial devices present")
    ports.set_defaults(run=run_ports)

    snapshot = command_parser(commands, "snapshot", "ask a range of addresses a list of commands and "
                                                    "write a bus description that varnsim serves")
    snapshot.add_argument("asks", metavar="KIND:COMMAND", type=ask_item, nargs="+",
                          help="a command to ask every address, e.g. word:0x11 (KIND byte, word, long or "
                               "data: the form the value is written in)")
    snapshot.add_argument("--range", metavar="FIRST-LAST", type=address_range, default=(0, 31),
                          help="addresses to ask (default 0-31)")
    snapshot.add_argument("--output", "-o", metavar="FILE", default="-",
                          help="where the description goes (default: standard output)")
    snapshot.set_defaults(run=run_snapshot)
    return parser


def main(argv=None):
    args = build_parser().parse_args(argv)
    out = Output(args.json, args.trace)
    try:
        return args.run(args, out)
    except ToolError as e:
        out.error(e)
        return e.status
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
