"""Opening the device and running pyvarn's calls: errors that say what to do, the exchanges'
traces, a notice when another program keeps the device, and the end of a run on SIGINT or SIGTERM."""

import errno
import grp
import logging
import os
import re
import signal
import stat
import sys
import threading
import time

from varnctl.output import say, timestamp

EXIT_OK = 0
EXIT_REFUSED = 1  # a module refused (a signal, or BUSY) or did not answer
EXIT_USAGE = 2
EXIT_DEVICE = 3  # the device cannot be used
# An interrupted run exits with 128 + the signal's number, as the shell reports a signal: 130 for
# SIGINT (Ctrl-C), 143 for SIGTERM.
EXIT_SIGNALLED = 128

NO_DEVICE_HINT = "is the adapter plugged in? ls /dev/ttyUSB* /dev/serial/by-id"
# How long a call waits for the device before the tool says who holds it. An exchange holds the
# device for milliseconds; a second means another program keeps it.
WAIT_NOTICE_S = 1.0


class ToolError(Exception):
    """Ends the run with one line for the person at the keyboard and an exit status."""

    def __init__(self, status, message, record=None):
        super().__init__(message)
        self.status = status
        self.record = record  # what the JSON output shows beside the error


def import_pyvarn(*names):
    """The pyvarn module, with the names given loaded now (AsyncRS485 loads its asyncio side when
    first asked for), or a ToolError that says what could not be loaded."""
    try:
        import pyvarn
        for name in names:
            getattr(pyvarn, name)
    except ImportError as e:
        raise ToolError(EXIT_DEVICE, "cannot load the pyvarn module under %s (%s)" % (sys.executable, e))
    return pyvarn


# ---- SIGINT and SIGTERM

class Interrupted(Exception):
    """SIGINT or SIGTERM ended the run while it waited."""

    def __init__(self, signum):
        super().__init__("interrupted by %s" % signal.Signals(signum).name)
        self.status = EXIT_SIGNALLED + signum


class Signals:
    """SIGINT and SIGTERM end a run. The handler raises only while the run waits (inside a pyvarn
    call, which then raises it, or a sleep); anywhere else it notes the signal, and the next wait
    raises it before it starts. So a line is never cut in the middle and no count half updated."""

    def __init__(self):
        self.caught = None
        self.armed = False
        self.previous = {}

    def __enter__(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            self.previous[sig] = signal.signal(sig, self.handle)
        return self

    def __exit__(self, *exc):
        for sig, handler in self.previous.items():
            signal.signal(sig, handler)

    def handle(self, signum, frame):
        if self.caught is None:
            self.caught = signum
        if self.armed:
            self.armed = False
            raise Interrupted(signum)

    def wait(self, call, *args):
        """call(*args), which a signal may interrupt."""
        self.armed = True
        try:
            if self.caught is not None:
                raise Interrupted(self.caught)
            return call(*args)
        finally:
            self.armed = False

    def sleep(self, seconds):
        self.wait(time.sleep, seconds)


# ---- who holds the device

def lock_holders(device):
    """The flock(2) holders of the device file as [pid], from /proc/locks, whose entries name the
    file by the major:minor numbers (hex) of its file system and its inode; a pid of 0 or less is
    a holder whose number this process cannot see. Waiters ("->" entries) are left out. Raises
    OSError when the file or /proc/locks cannot be read."""
    st = os.stat(device)
    wanted = (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    holders = []
    with open("/proc/locks") as locks:
        for line in locks:
            fields = line.split()
            if len(fields) < 6 or fields[1] != "FLOCK":
                continue  # another kind of lock, or a waiter ("1: -> FLOCK ...")
            match = re.fullmatch(r"([0-9a-f]+):([0-9a-f]+):(\d+)", fields[5])
            if match and (int(match.group(1), 16), int(match.group(2), 16), int(match.group(3))) == wanted:
                holders.append(int(fields[4]))
    return holders


def holder_text(pid):
    """'1234 (python3)', or the pid alone when its command cannot be read."""
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return "%d (%s)" % (pid, comm.read().strip())
    except OSError:
        return str(pid)


def has_open(pid, st):
    """Whether process pid has the file of stat result st open: True, False, or None where its
    descriptors cannot be read (another user's process)."""
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return False
    except OSError:
        return None
    for name in names:
        try:
            found = os.stat(os.path.join(folder, name))
        except OSError:
            continue
        if (found.st_dev, found.st_ino) == (st.st_dev, st.st_ino):
            return True
    return False


def openers(st):
    """The other processes that have the file of stat result st open, as [pid]."""
    pids = [int(name) for name in os.listdir("/proc") if name.isdigit() and int(name) != os.getpid()]
    return [pid for pid in pids if has_open(pid, st)]


def other_holder(device, waiting=False):
    """Who else holds the device: "PID (COMMAND)", "another program" where that cannot be told, or
    None when no other process holds it. waiting: the caller knows it waits for the device (an
    open), so a holder it cannot find is still another program. The kernel keeps the pid of the
    process that took the lock, which may have handed the descriptor on and exited: that pid is
    named only while it still has the device open, else one of the processes that have it open."""
    try:
        locked = [pid for pid in lock_holders(device) if pid != os.getpid()]
        st = os.stat(device)
        if locked and locked[0] > 0 and has_open(locked[0], st) is False:
            others = openers(st)
            if len(others) > 1:
                return "one of " + ", ".join(holder_text(pid) for pid in others)
            locked = others or [0]
    except OSError:
        return "another program" if waiting else None
    if locked:
        return holder_text(locked[0]) if locked[0] > 0 else "another program"
    return "another program" if waiting else None


# ---- opening the device

# pyvarn's error for a copy of the request followed by an answer, with echo off.
ECHOED = "The adapter echoes requests: set echo"


def open_failure(device, error, rate):
    """A ToolError for an RS485 object that could not be made, with what to do about it."""
    text = str(error)
    if text == "Unsupported exchange rate":
        return ToolError(EXIT_USAGE, "--rate %d: unsupported exchange rate (use 115, 230, 460, 921)" % rate)
    return ToolError(EXIT_DEVICE, device_error(device, text, with_hint(device, text)))


def device_error(device, text, explained):
    """The line for a device that failed: the device's path, then what went wrong (explained). A
    bus on another machine's error names its server already, so the URL is not put in front."""
    return text if is_url(device) else "%s: %s" % (device, explained)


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


class DeviceGone(Exception):
    """A call failed with the device away and the run waits on for it (gone_for_good): the next
    call waits for it."""


# The start of pyvarn's error for another adapter found under the device's kernel name.
OTHER_ADAPTER = "a different adapter is now "


def gone_for_good(error, port, reconnect):
    """Whether a device failure (an ErrFatal of a call on port, an RS485 or AsyncRS485 object)
    ends a run that waits up to reconnect seconds for a device that went away. It does when
    reconnect is off, when the failure left the object there (no loss: a closed object, a request
    that does not fit), when pyvarn refused another adapter under the device's name, or when the
    device has been away for reconnect seconds (`away` is when it went): the wait ran out. Any
    other failure is one more round without the device. A restarting server can fail the very call
    that reconnected to it, as it goes down for good: no reason to stop waiting."""
    if not reconnect or str(error).startswith(OTHER_ADAPTER):
        return True
    away = port.away
    return away is None or time.time() - away >= reconnect


class LinkWatch(logging.Handler):
    """pyvarn's link events of one device as lines: "DEVICE gone; waiting" and "DEVICE back" on
    standard error, or JSON objects ({"event": "gone", ...}) where out is JSON output. Called in the
    thread of the pyvarn call."""

    TEXT = {"lost": "%s gone; waiting", "back": "%s back", "refused": "%s: %s"}
    EVENT = {"lost": "gone", "back": "back", "refused": "refused"}

    def __init__(self, out, device, say_text=None):
        super().__init__()
        self.out = out
        self.device = device
        self.say = say_text or say  # the gateway's says with a timestamp

    def emit(self, record):
        event = getattr(record, "pyvarn_event", None)
        if event not in self.TEXT or getattr(record, "pyvarn_device", None) != self.device:
            return
        detail = getattr(record, "pyvarn_detail", "")
        entry = {"event": self.EVENT[event], "device": self.device, "time": timestamp(record.created),
                 "detail": detail}
        if self.out is not None and self.out.as_json:
            self.out.line(entry, None)
        else:
            self.say(self.TEXT[event] % ((self.device, detail) if event == "refused" else (self.device,)))


class Refusal:
    """A module's answer the call did not accept: its abbreviation, and the exception's trace."""

    def __init__(self, error):
        self.signal = str(error)
        self.trace = getattr(error, "trace", "") or ""

    def answer_size(self):
        """The number of data bytes the module answered with, where the trace shows a data frame;
        frames passed over as another request's answer stand before it in parentheses."""
        match = re.search(r"<- (?:\([0-9a-f ]*\) )*((?:[0-9a-f]{2} ?)+)", self.trace)
        return len(match.group(1).split()) if match else None


class Bus:
    """One open RS485 object with the options of the command line applied; closes it on exit.
    Every call runs through run(): a signal may end it, and a call kept waiting a second for the
    device by another program says who that is."""

    def __init__(self, args, out, signals):
        self.pyvarn = import_pyvarn()
        self.device = args.device
        self.out = out
        self.signals = signals
        self.traces = []  # every exchange's trace, in order, with --trace
        self.open_seconds = None  # how long RS485(...) took: for a server, the connection's set-up
        try:
            self.port = self.run(self.open, args.device, args.rate, opening=True)
        except ValueError as e:  # a URL that names no bus
            raise ToolError(EXIT_USAGE, "--device: %s" % e)
        except RuntimeError as e:  # ErrFatal and the plain RuntimeError of a non-terminal
            raise open_failure(args.device, e, args.rate)
        if args.trace:
            self.port.traceHook = self.heard
        self.port.echo = getattr(args, "echo", False)
        self.watch = None
        self.reconnect = getattr(args, "reconnect", 0)
        if self.reconnect:
            self.port.reconnect = self.reconnect
            self.watch = LinkWatch(out, args.device)
            logging.getLogger("pyvarn").addHandler(self.watch)
            logging.getLogger("pyvarn").setLevel(logging.INFO)
        if args.timeout is not None:
            try:
                self.port.timeout = args.timeout
            except ValueError as e:  # checked with the command line already; pyvarn has the last word
                self.port.close()
                raise ToolError(EXIT_USAGE, "--timeout %g: %s" % (args.timeout, e))

    def open(self, device, rate):
        start = time.monotonic()
        port = self.pyvarn.RS485(device, rate)
        self.open_seconds = time.monotonic() - start
        return port

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # Not through run(): a signal that ended the run must not keep the line from being put back.
        self.port.close()
        if self.watch is not None:
            logging.getLogger("pyvarn").removeHandler(self.watch)

    def window_ms(self):
        return self.port.timeout * 1000

    def run(self, call, *args, opening=False):
        """call(*args) with a notice on standard error when it has waited WAIT_NOTICE_S and another
        program holds the device. The timer runs while the call waits without the interpreter lock."""
        start = len(self.traces)
        watch = threading.Timer(WAIT_NOTICE_S, self.notice, (opening,))
        watch.daemon = True
        watch.start()
        try:
            return self.signals.wait(call, *args)
        finally:
            watch.cancel()
            self.out.traces(self.traces[start:])

    def notice(self, opening):
        if is_url(self.device):  # a server's client holds no lock here
            return
        holder = other_holder(self.device, waiting=opening)
        if holder:
            say("waiting for %s, held by %s" % (self.device, holder))

    def call(self, method, *arguments):
        """Runs one exchange. Returns (result, None), or (None, Refusal) for a module's refusal.
        Raises DeviceGone when the device is away after it and the run waits on (gone_for_good)."""
        try:
            return self.run(getattr(self.port, method), *arguments), None
        except self.pyvarn.ErrSignal as e:
            return None, Refusal(e)
        except self.pyvarn.ErrFatal as e:
            if not gone_for_good(e, self.port, self.reconnect):
                raise DeviceGone(str(e))
            if str(e) == ECHOED:  # the adapter hears its own requests
                text = "%s (varnctl --echo)" % e
                raise ToolError(EXIT_DEVICE, device_error(self.device, text, text))
            if str(e) == "Request too long":
                raise ToolError(EXIT_USAGE, "the request does not fit one frame (at most 126 request "
                                "bytes, 124 of them data, fewer when they hold c0 or db)")
            raise ToolError(EXIT_DEVICE, device_error(self.device, str(e), e))

    def heard(self, trace, outcome):
        # Called inside the pyvarn call: kept here, written by run() once the call has returned.
        self.traces.append(trace.rstrip())
