"""varnctl doctor: what can be known about the device, from the outside first, then opened as
pyvarn opens it."""

import fcntl
import grp
import os
import pwd
import stat
import struct
import termios
import time

from varnctl.bus import EXIT_DEVICE, EXIT_OK, Bus, Interrupted, ToolError, is_url, other_holder, with_hint
from varnctl.ports import driver_of
from varnctl.rs485_mode import describe, read_mode

# Low-latency mode of a serial driver: the flag in struct serial_struct's int `flags`, which follows
# the ints type and line, the unsigned port and the int irq.
ASYNC_LOW_LATENCY = 1 << 13
SERIAL_FLAGS_OFFSET = 16
SERIAL_STRUCT_SIZE = 128  # room for the kernel's struct serial_struct (72 bytes on 64-bit Linux)
# How long the doctor tries for the device before it names who holds it: longer than another
# program's exchange, short enough not to keep the person waiting.
LOCK_PATIENCE_S = 0.3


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

    def __init__(self, device, out):
        self.out = out
        self.facts = {"device": device, "request": "doctor"}
        self.rows = []

    def note(self, label, text, **facts):
        self.rows.append("%-14s%s" % (label, text))
        self.facts.update(facts)

    def finish(self, status, verdict):
        self.note("verdict", verdict, usable=status == EXIT_OK, verdict=verdict)
        self.out.result(self.facts, "\n".join(self.rows))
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


def holder_of(fd, device):
    """Who keeps the device from pyvarn: None when a try for its lock succeeds within
    LOCK_PATIENCE_S (another program's exchanges hold it for milliseconds), else the holder."""
    deadline = time.monotonic() + LOCK_PATIENCE_S
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return other_holder(device, waiting=True)
            time.sleep(0.01)
        except OSError:
            return None  # no lock on this file at all: nothing to wait for
        else:
            fcntl.flock(fd, fcntl.LOCK_UN)
            return None


def look_at_driver(report, args, out, signals, fd):
    """The latency timer and low-latency mode as found, then while pyvarn holds the device, where
    the transport turns low-latency mode on, and once more after it has closed it again."""
    folder = sysfs_device(args.device)
    # Named as `ports` names it: the port's hardware driver, not the serial layer's.
    driver = folder and driver_of(os.path.realpath(folder), "/sys")
    report.note("driver", driver or "not in sysfs (a pseudo-terminal has none)", driver=driver)
    found = {"latency_timer_ms": latency_timer_ms(folder), "low_latency": low_latency(fd)}
    with Bus(args, out, signals) as bus:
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


# The echo probe: the request of no bytes, one byte on the line (the CRC of nothing, 00) and the end
# byte. A module acts on a frame with its address and a command id, three bytes at the least with
# the CRC; this one names no command and is shorter than any request, so no module can act on it.
ECHO_PROBE = b""


def look_for_echo(report, args, out, signals):
    """Whether the adapter hears its own requests: sends the probe ONCE with echo on and looks at
    what came first, the probe's exact copy (it echoes), nothing (it does not), or another frame
    (cannot tell). Returns the advice for the verdict, or None when there is nothing to change."""
    with Bus(args, out, signals) as bus:
        bus.port.echo = True
        bus.call("askRaw", ECHO_PROBE)  # a module's refusal or silence is no concern here
        trace = bus.port.logstr.strip()
    setting = "echo (varnctl --echo; echo = True in a script; \"echo\": true in the gateway)"
    if "<= echo " in trace:
        echoes, text = True, "yes: the adapter hears its own requests"
        advice = None if args.echo else "this adapter echoes: use " + setting
    elif "<= no echo " in trace:
        echoes, text = False, "no: the probe's copy did not come back"
        advice = "this adapter does not echo: leave echo off" if args.echo else None
    else:
        echoes, text = None, "cannot tell: another frame came first (%s); try again on a quiet bus" % trace
        advice = None
    report.note("echo", text, echo=echoes, echo_trace=trace)
    return advice


def with_advice(verdict, advice):
    return verdict if advice is None else "%s, but %s" % (verdict, advice)


def on_off(flag):
    return "on" if flag else "off"


def doctor_server(report, args, out, signals):
    """A bus on another machine: connects as pyvarn does, timing it, and stays a moment to hear
    whether the server turns this client away (ser2net does so right after accepting)."""
    server = args.device.split("://", 1)[1]
    report.note("server", server, server=server)
    try:
        with Bus(args, out, signals) as bus:
            connected = bus.open_seconds * 1000  # the connection alone, not loading pyvarn
            bus.port.readData(0.2)
            window = bus.window_ms()
    except (ToolError, Interrupted) as e:
        return report.finish(e.status, "cannot be used: %s" % e)
    except RuntimeError as e:  # the refusal, or the connection ending
        return report.finish(EXIT_DEVICE, "cannot be used: %s" % e)
    kind = "RFC 2217: TCP, telnet and the line settings" if args.device.lower().startswith("rfc2217") else \
        "raw TCP: the handshake; the line settings are the server's"
    report.note("round trip", "%.2f ms to connect (%s)" % (connected, kind), connect_ms=round(connected, 3))
    report.note("pyvarn", "opens it at %d kbit/s; answer window %g ms, plus the round trip" % (args.rate, window),
                answer_window_ms=window)
    try:
        advice = look_for_echo(report, args, out, signals)
    except (ToolError, Interrupted) as e:
        return report.finish(e.status, "cannot be used: %s" % e)
    return report.finish(EXIT_OK, with_advice("usable", advice))


def run_doctor(args, out, signals):
    """Looks at the device from the outside first, then opens it as pyvarn does and looks again."""
    report = Report(args.device, out)
    report.note("device", args.device)
    if is_url(args.device):
        return doctor_server(report, args, out, signals)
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
        holder = holder_of(fd, args.device)
        if holder:
            report.note("held by", holder, held_by=holder)
            return report.finish(EXIT_DEVICE, "in use: held by %s; pyvarn's calls wait until it lets go" % holder)
        rs485 = read_mode(fd)
        report.note("rs485 mode", describe(rs485), rs485=rs485)
        timer, window = look_at_driver(report, args, out, signals, fd)
        advice = look_for_echo(report, args, out, signals)
    except (ToolError, Interrupted) as e:
        return report.finish(e.status, "cannot be used: %s" % e)
    finally:
        os.close(fd)
    if timer is not None and timer >= window:
        return report.finish(EXIT_OK, "usable, but the adapter holds answers %d ms, longer than the %g ms "
                             "window: set its latency timer to 1 (see the README) or raise --timeout" % (
                                 timer, window))
    return report.finish(EXIT_OK, with_advice("usable", advice))
