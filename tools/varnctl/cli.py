"""The command line: the options, each command's arguments and their checks, and main(), which runs
the command. Every usage error is found here, before any device is opened."""

import argparse
import math
import os
import re
import signal

from varnctl.bus import EXIT_OK, Interrupted, Signals, ToolError, import_pyvarn
from varnctl.commands import (ASK_METHODS, run_ask, run_listen, run_poll, run_raw, run_scan, run_send,
                              run_snapshot)
from varnctl.doctor import run_doctor
from varnctl.output import Output
from varnctl.ports import run_ports

DEFAULT_DEVICE = "/dev/ttyUSB0"
# The line rates, by the bit/s every serial tool names them and by the kbit/s pyvarn takes. Only
# these: pyvarn would round a rate near one of them, and a rate the person did not mean is a fault
# that shows only as silence on the bus.
RATES = {115200: 115, 230400: 230, 460800: 460, 921600: 921}
RATES_KBIT = tuple(RATES.values())
MAX_TIMEOUT = 10.0  # pyvarn's limit of the answer window, seconds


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


def reconnect_seconds(text):
    """How long poll and listen wait for a device that went away: seconds, 0 (off) or "forever"."""
    if text == "forever":
        return math.inf
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError("%r is not a number of seconds (0: off) or 'forever'" % text)
    return value


def add_reconnect(parser):
    parser.add_argument("--reconnect", metavar="SEC", type=reconnect_seconds, default=math.inf,
                        help="when the device goes away (unplugged, the server restarted), say so and wait "
                             "for it up to SEC seconds, then go on (default: forever; 0 ends the run)")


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
    parser.add_argument("--echo", action="store_true", default=default(False),
                        help="the adapter hears its own requests (local echo): take each request's copy "
                             "off the line before its answer (varnctl doctor tells whether it echoes)")
    parser.add_argument("--trace", action="store_true", default=default(False),
                        help="print the exchange trace of each call")
    parser.add_argument("--json", action="store_true", default=default(False),
                        help="print JSON instead of text: one object (poll, listen: one a line, the summary "
                             "last)")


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
        epilog="Numbers are decimal or 0x hex; bytes (raw, send data) are hex. Exit status: 0 success; 1 a "
               "module refused, was busy or did not answer (scan: nobody answered); 2 usage error; 3 the "
               "device cannot be used; 130 interrupted by Ctrl-C, 143 by SIGTERM.")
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

    raw = command_parser(commands, "raw", "send raw request bytes (address, command, payload), all in hex")
    raw.add_argument("bytes", metavar="HEX", nargs="+",
                     help="the request without CRC, in hex: address, command id, payload (05 10 or 0510; "
                          "hex also for the address: 12 is module 0x12, 18)")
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
    add_reconnect(poll)
    poll.set_defaults(run=run_poll)

    listen = command_parser(commands, "listen", "print the frames modules send on their own, as they "
                                                "arrive")
    listen.add_argument("--count", metavar="N", type=number(1, 2 ** 63), default=None,
                        help="stop after N frames (default: until Ctrl-C)")
    add_reconnect(listen)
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

    # The gateway takes everything from its configuration, so none of the options above.
    serve = commands.add_parser("serve", help="poll buses on a schedule and publish the values to MQTT and "
                                              "Prometheus (the gateway)",
                                description="Poll the buses of a configuration on their schedule and "
                                            "publish the values to MQTT and Prometheus, until SIGINT or "
                                            "SIGTERM. See docs/gateway.md.")
    serve.add_argument("config", metavar="CONFIG", nargs="?", help="the gateway's configuration, a JSON file")
    serve.add_argument("--health-check", metavar="URL",
                       help="ask a running gateway's health (http://HOST:PORT/health) and exit 0 if it is "
                            "well, 1 if not (for Docker's HEALTHCHECK)")
    serve.add_argument("--check", action="store_true", help="check the configuration and exit")
    serve.set_defaults(run=run_serve)
    return parser


def run_serve(args, out, signals):
    # The gateway runs on asyncio, which no other command needs and which takes a third of
    # PyPy's start: it is imported only for `serve`.
    from varnctl import gateway
    return gateway.run_serve(args, out, signals)


def main(argv=None):
    try:
        args = build_parser().parse_args(argv)
        out = Output(args.json, args.trace)
        with Signals() as signals:
            try:
                return args.run(args, out, signals)
            except ToolError as e:
                out.error(e)
                return e.status
    except KeyboardInterrupt:  # before the command runs (loading, reading the command line)
        return Interrupted(signal.SIGINT).status
