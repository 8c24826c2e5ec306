"""What varnctl writes: text for people (results on standard output, notes and errors on standard
error) or JSON for pipelines (one object a line on standard output). Everything goes through
Output, from the main thread and never from a signal handler, so a line is never cut or glued."""

import json
import os
import sys
import time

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


def plural(count, noun, nouns=None):
    """'1 exchange', '2 exchanges'."""
    return "%d %s" % (count, noun if count == 1 else nouns or noun + "s")


def hex_text(data):
    return " ".join("%02x" % b for b in data)


def data_text(data):
    if not data:
        return "(no data)"
    if all(0x20 <= b < 0x7F for b in data):
        return '%s  "%s"' % (hex_text(data), data.decode("ascii"))
    return hex_text(data)


def timestamp(now):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(now)) + ".%03d" % (int(now * 1000) % 1000)


def say(text):
    """One line on standard error in a single write, safe from any thread: the notice of a wait
    comes from a timer while the main thread is inside a pyvarn call."""
    os.write(sys.stderr.fileno(), ("varnctl: %s\n" % text).encode(errors="replace"))


def say_at(text):
    """say with the local time in front, for a process that runs for days (the gateway)."""
    os.write(sys.stderr.fileno(), ("%s varnctl: %s\n" % (timestamp(time.time()), text)).encode(errors="replace"))


class Output:
    """Text for people, or JSON objects for pipelines; with_trace keeps each exchange's trace."""

    def __init__(self, as_json, with_trace):
        self.as_json = as_json
        self.with_trace = with_trace

    def line(self, record, text):
        """One line of a run that prints as it goes (a scan's address, a poll's round, a frame)."""
        if self.as_json:
            if record is not None:
                self.write(sys.stdout, json.dumps(record))
        elif text is not None:
            self.write(sys.stdout, text)

    def note(self, text):
        """A line for the person only (standard error; not in JSON)."""
        if not self.as_json:
            self.write(sys.stderr, text)

    def traces(self, traces):
        """The traces of exchanges that just ended: on standard error as text; JSON keeps them in
        the record instead (see keep_trace)."""
        if self.with_trace and not self.as_json:
            for trace in traces:
                self.write(sys.stderr, trace)

    def keep_trace(self, record, traces, one=False):
        """JSON: the run's traces in its record, one string for a one-exchange command."""
        if self.with_trace and self.as_json:
            record["trace"] = (traces[-1] if traces else "") if one else list(traces)

    def result(self, record, text):
        """The run's one result: the JSON object, or the text on standard output."""
        self.write(sys.stdout, json.dumps(record) if self.as_json else text)

    def summary(self, record, text):
        """The closing count of a run that printed as it went: the last JSON object, or a line on
        standard error."""
        self.write(sys.stdout if self.as_json else sys.stderr, json.dumps(record) if self.as_json else text)

    def error(self, error):
        if self.as_json:
            record = dict(error.record or {})
            record.update(error=str(error), status=error.status)
            self.write(sys.stdout, json.dumps(record))
        else:
            self.write(sys.stderr, "varnctl: %s" % error)

    @staticmethod
    def write(stream, text):
        stream.write(text + "\n")
        stream.flush()


def refusal_text(address, command, signal, window_ms, answer=None, expected=None, hex_address=False):
    """What a refusal or silence means and what to check. answer: the data bytes a module gave
    where a signal or another size was expected (EER), when the trace shows them; expected: the
    data bytes the request takes (None: any, 0: a signal, not data); hex_address: the address was
    given in hex (raw), and is named so too."""
    address = ("0x%02x (%d)" if hex_address else "%d") % ((address, address) if hex_address else address)
    if signal == "DSC":
        return "module %s did not answer within %g ms (DSC); check the address, the wiring and the power" % (
            address, window_ms)
    if signal == "EER":
        if answer is not None and expected == 0:
            return ("module %s answered command 0x%02x with data (%s) where a command takes a signal (EER); "
                    "is it a command that reads? try 'ask data'" % (address, command, plural(answer, "byte")))
        if answer is not None and expected:
            return ("module %s answered command 0x%02x with %s, not the %d asked for (EER); ask for the "
                    "size the command gives ('ask data' takes any)" % (
                        address, command, plural(answer, "data byte"), expected))
        return ("module %s gave no usable answer to command 0x%02x (EER: a broken or overlong frame); "
                "check the wiring, its termination and --rate" % (address, command))
    return "module %s answered command 0x%02x with %s (%s)" % (
        address, command, signal, SIGNAL_MESSAGES[signal].rstrip())
