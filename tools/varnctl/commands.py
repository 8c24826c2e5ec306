"""The commands that talk to the bus: ask, send, raw, scan, poll, listen and snapshot. Each takes
the parsed command line, the output and the signal guard, and returns the exit status."""

import json
import time

from varnctl.bus import EXIT_OK, EXIT_REFUSED, EXIT_USAGE, Bus, DeviceGone, Interrupted, ToolError
from varnctl.output import SIGNAL_MESSAGES, data_text, plural, refusal_text, timestamp

# The ask kinds: pyvarn's method, the hex digits of the value and the data bytes the answer holds.
ASK_METHODS = {"byte": ("askByte", 2, 1), "word": ("askWord", 4, 2), "long": ("askLong", 6, 3),
               "data": ("askData", 0, None)}
MAX_FRAME = 128  # wire bytes of one request, end byte included


def hex_bytes(words, what):
    """Bytes from hex words: "05 10", "0510", "5 10" and "0x05 0x10" all give 05 10."""
    data = bytearray()
    for word in " ".join(words).split():
        digits = word[2:] if word.lower().startswith("0x") else word
        if len(digits) == 1:
            digits = "0" + digits
        if len(digits) % 2:
            raise ToolError(EXIT_USAGE, "%s: %r has an odd number of hex digits (one byte is 2 digits)" % (
                what, word))
        try:
            data += bytes.fromhex(digits)
        except ValueError:
            raise ToolError(EXIT_USAGE, "%s: %r is not hex bytes (%s takes hex: 12 is 0x12, 18)" % (
                what, word, what))
    return bytes(data)


def crc8(data):
    """CRC-8/SMBUS: polynomial 0x07, initial value 0, no reflection, no final XOR."""
    r = 0
    for b in data:
        r ^= b
        for _ in range(8):
            r = ((r << 1) ^ 0x07) & 0xFF if r & 0x80 else (r << 1) & 0xFF
    return r


def check_fits_one_frame(request):
    """Refuses a request whose wire form (CRC added, 0xC0 and 0xDB escaped, end byte) would not
    fit one frame, before any device is opened; pyvarn refuses it too, but only once it is open."""
    raw = bytes(request) + bytes([crc8(request)])
    wire = len(raw) + sum(b in (0xC0, 0xDB) for b in raw) + 1
    if wire > MAX_FRAME:
        raise ToolError(EXIT_USAGE, "the request does not fit one frame: %d wire bytes, at most %d (126 "
                        "request bytes, 124 of them data, fewer when they hold c0 or db)" % (wire, MAX_FRAME))


def refusal(record, address, command, refused, bus, expected=None, hex_address=False):
    """A ToolError saying how a module answered instead, or that it stayed silent. expected: the
    data bytes the request takes (0 for a command, which takes a signal)."""
    record.update(signal=refused.signal, message=SIGNAL_MESSAGES[refused.signal])
    size = refused.answer_size() if refused.signal == "EER" else None
    text = refusal_text(address, command, refused.signal, bus.window_ms(), size, expected, hex_address)
    return ToolError(EXIT_REFUSED, text, record)


def one_exchange(args, out, signals, record, method, arguments, address, command, expected=None,
                 hex_address=False):
    """Opens the bus, makes one exchange and closes it again: its result, or the refusal raised."""
    try:
        with Bus(args, out, signals) as bus:
            value, refused = bus.call(method, *arguments)
            out.keep_trace(record, bus.traces, one=True)
            if refused:
                raise refusal(record, address, command, refused, bus, expected, hex_address)
            return value, bus
    except Interrupted as e:
        raise ToolError(e.status, str(e), record)


def run_ask(args, out, signals):
    method, hex_digits, size = ASK_METHODS[args.kind]
    record = {"device": args.device, "request": "ask", "kind": args.kind,
              "address": args.address, "command": args.cmd}
    value, _ = one_exchange(args, out, signals, record, method, (args.address, args.cmd), args.address,
                            args.cmd, size)
    if args.kind == "data":
        record["data"] = value.hex()
        out.result(record, data_text(value))
    else:
        record["value"] = value
        wire = value & ((1 << (4 * hex_digits)) - 1)  # askLong's negative values as the 24 bits sent
        out.result(record, "%d (0x%0*x)" % (value, hex_digits, wire))
    return EXIT_OK


def run_send(args, out, signals):
    record = {"device": args.device, "request": "send", "kind": args.kind, "address": args.address}
    if args.kind == "data":
        payload = hex_bytes(args.payload, "send data")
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
    code, bus = one_exchange(args, out, signals, record, method, arguments, args.address, command, 0)
    done = code == bus.pyvarn.RS485.DONE
    record["result"] = "DONE" if done else "BUSY"
    out.result(record, record["result"])
    return EXIT_OK if done else EXIT_REFUSED


def run_raw(args, out, signals):
    request = hex_bytes(args.bytes, "raw")
    if len(request) < 2:
        raise ToolError(EXIT_USAGE, "a raw request starts with the address and the command id, in hex")
    check_fits_one_frame(request)
    record = {"device": args.device, "request": "raw", "bytes": request.hex()}
    data, _ = one_exchange(args, out, signals, record, "askRaw", (request,), request[0], request[1],
                           hex_address=True)
    record["data"] = data.hex()
    out.result(record, data_text(data))
    return EXIT_OK


def run_scan(args, out, signals):
    first, last = args.range
    record = {"device": args.device, "request": "scan", "command": args.cmd,
              "first": first, "last": last, "answers": [], "silent": []}
    try:
        with Bus(args, out, signals) as bus:
            # Every address gets this command: the person sees which before the first one does.
            out.line(None, "asking addresses %d-%d with command 0x%02x (request: address, %02x)" % (
                first, last, args.cmd, args.cmd))
            out.line(None, "addr  answer")
            for address in range(first, last + 1):
                data, refused = bus.call("askRaw", bytes([address, args.cmd]))
                if refused and refused.signal == "DSC":
                    record["silent"].append(address)
                    continue
                if refused:
                    message = SIGNAL_MESSAGES[refused.signal]
                    answer = {"address": address, "signal": refused.signal, "message": message}
                    text = "%4d  %s  %s" % (address, refused.signal, message.rstrip())
                else:
                    answer = {"address": address, "data": data.hex()}
                    text = "%4d  data %s" % (address, data_text(data))
                record["answers"].append(answer)
                out.line(None, text)
            out.keep_trace(record, bus.traces)
    except Interrupted as e:
        out.keep_trace(record, bus.traces if "bus" in locals() else [])
        record["asked"] = len(record["answers"]) + len(record["silent"])
        raise ToolError(e.status, "%s after %s" % (e, plural(record["asked"], "address", "addresses")), record)
    answered = len(record["answers"])
    out.result(record, "%d of %s answered command 0x%02x; %d silent" % (
        answered, plural(last - first + 1, "address", "addresses"), args.cmd, len(record["silent"])))
    return EXIT_OK if answered else EXIT_REFUSED


# ---- poll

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


def run_poll(args, out, signals):
    """Rounds until --count or SIGINT/SIGTERM. A round cut short by a signal, or by the device
    failing, is not printed; the summary counts the rounds printed and the exchanges in them."""
    labels = [poll_label(*item) for item in args.values]
    rounds = exchanges = 0
    errors = {}
    failure = bus = None
    if args.csv and not out.as_json:
        out.line(None, ",".join(["time"] + labels))
    try:
        with Bus(args, out, signals) as bus:
            schedule = Schedule(args.interval, time.monotonic, signals.sleep)
            while True:
                values, refusals, first_trace = [], {}, len(bus.traces)
                try:
                    for (kind, address, command), label in zip(args.values, labels):
                        value, refused = bus.call(ASK_METHODS[kind][0], address, command)
                        if refused:
                            refusals[label] = refused.signal
                        values.append(value.hex() if kind == "data" and value is not None else value)
                except DeviceGone:
                    continue  # a round the device left is not printed; the next one waits for it
                # Stamped when its values have been read: after any wait for the device, so never
                # before the "back" printed during that wait.
                now = time.time()
                # The round is whole: it counts and prints together, between waits.
                rounds, exchanges = rounds + 1, exchanges + len(values)
                for abbreviation in refusals.values():
                    errors[abbreviation] = errors.get(abbreviation, 0) + 1
                print_round(args, out, now, labels, values, refusals, bus.traces[first_trace:])
                if args.count and rounds >= args.count:
                    break
                schedule.wait_next()
    except Interrupted:
        pass
    except ToolError as e:
        failure = ended_midway(bus, e)
    failed = sum(errors.values())
    by_signal = ", ".join("%s %d" % item for item in sorted(errors.items()))
    end_of_run(out, {"request": "poll", "rounds": rounds, "exchanges": exchanges, "errors": errors},
               "poll: %s, %s, %s%s" % (plural(rounds, "round"), plural(exchanges, "exchange"),
                                       plural(failed, "error"), " (%s)" % by_signal if by_signal else ""), failure)
    return EXIT_OK if not failed else EXIT_REFUSED


def ended_midway(bus, error):
    """The error that ended a run after the device was opened (a server that stopped, an adapter
    pulled out), kept for after the summary; one from opening the device is passed on at once."""
    if bus is None:
        raise error
    return error


def end_of_run(out, record, text, failure):
    """The summary of a run that printed as it went, whether a count, a signal or the device ended
    it. After a device failure the error follows, with its exit status; with --json it is one last
    object, the summary's fields with error and status."""
    if failure is None or not out.as_json:
        out.summary(record, text)
    if failure is not None:
        raise ToolError(failure.status, str(failure), record)


def print_round(args, out, now, labels, values, refusals, traces):
    """A round as one line: values as numbers (data as hex) and null in JSON, with the signals that
    came instead under "errors"; the signal in the value's place in text and CSV."""
    shown = [refusals.get(label, value) for label, value in zip(labels, values)]
    record = {"time": timestamp(now), "values": dict(zip(labels, values))}
    if refusals:
        record["errors"] = refusals
    out.keep_trace(record, traces)
    if args.csv:
        text = ",".join([timestamp(now)] + [str(v) for v in shown])
    else:
        text = "  ".join([timestamp(now)] + ["%s=%s" % pair for pair in zip(labels, shown)])
    out.line(record, text)


# ---- listen

def run_listen(args, out, signals):
    """Prints each frame a module sends on its own, until --count frames, SIGINT or SIGTERM. The
    summary counts the frames printed and the losses they show."""
    heard = lost = 0
    failure = bus = None
    try:
        with Bus(args, out, signals) as bus:
            out.note("listening on %s for frames modules send on their own" % args.device)
            last = None
            while not (args.count and heard >= args.count):
                try:
                    frame, _ = bus.call("readData", 1.0)
                except DeviceGone:
                    last = None  # the frame count starts again on the new line
                    continue
                if frame is None:
                    continue
                now, (address, count, values) = time.time(), frame
                # The count moves by the jump in the 2-bit sequence numbers: more than one is a loss.
                missing = count - last - 1 if last is not None else 0
                last, heard, lost = count, heard + 1, lost + missing
                print_frame(out, now, address, count, values, missing)
    except Interrupted:
        pass
    except ToolError as e:
        failure = ended_midway(bus, e)
    end_of_run(out, {"request": "listen", "frames": heard, "lost": lost},
               "listen: %s, %d lost" % (plural(heard, "frame"), lost), failure)
    return EXIT_OK


def print_frame(out, now, address, count, values, missing):
    if missing and not out.as_json:
        out.line(None, "%s  %s lost" % (timestamp(now), plural(missing, "frame")))
    out.line({"time": timestamp(now), "address": address, "count": count, "values": values, "lost": missing},
             "%s  address %d  frame %d  %s" % (timestamp(now), address, count, " ".join(map(str, values))))


# ---- snapshot

def described_answer(kind, data, abbreviation):
    """An answer of the bus description for what a module gave: the value in the form asked for
    where it has that size, else its bytes as they came, a signal, silence, or a broken frame."""
    if abbreviation == "DSC":
        return "silent"
    if abbreviation == "EER":
        return {"byte": 0, "bad_crc": True, "comment": "a broken answer (EER) when the snapshot was taken"}
    if abbreviation:
        return abbreviation
    size = ASK_METHODS[kind][2]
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


def run_snapshot(args, out, signals):
    first, last = args.range
    commands = [command for _, command in args.asks]
    repeated = sorted({command for command in commands if commands.count(command) > 1})
    if repeated:
        raise ToolError(EXIT_USAGE, "command 0x%02x is asked more than once; a module has one answer to it" %
                        repeated[0])
    modules = []
    record = {"device": args.device, "request": "snapshot", "first": first, "last": last}
    try:
        with Bus(args, out, signals) as bus:
            for address in range(first, last + 1):
                commands, heard = {}, False
                for kind, command in args.asks:
                    data, refused = bus.call("askRaw", bytes([address, command]))
                    abbreviation = refused.signal if refused else None
                    heard = heard or abbreviation != "DSC"
                    commands["0x%02x" % command] = described_answer(kind, data, abbreviation)
                if heard:  # an address where every command met silence has no module
                    modules.append({"address": address, "commands": commands})
                out.note("%4d  %s" % (address, "answered" if heard else "silent"))
            out.keep_trace(record, bus.traces)
    except Interrupted as e:
        record["modules"] = [m["address"] for m in modules]
        raise ToolError(e.status, "%s; no description written" % e, record)
    description = {
        "name": "snapshot of %s" % args.device,
        "comment": "taken %s by varnctl snapshot: addresses %d-%d, commands %s; a command not asked "
                   "answers ACN" % (timestamp(time.time()), first, last,
                                    " ".join("%s:0x%02x" % ask for ask in args.asks)),
        "modules": modules,
    }
    text = description_text(description)
    record.update(output=args.output, modules=[m["address"] for m in modules])
    summary = "%s answered at %d-%d" % (plural(len(modules), "module"), first, last)
    if args.output == "-":
        if out.as_json:
            record["description"] = description
            out.result(record, None)
        else:
            out.line(None, text.rstrip("\n"))
            out.note(summary)
    else:
        try:
            with open(args.output, "w") as target:
                target.write(text)
        except OSError as e:
            raise ToolError(EXIT_USAGE, "--output %s: %s" % (args.output, e.strerror))
        out.result(record, "%s; description written to %s" % (summary, args.output))
    return EXIT_OK if modules else EXIT_REFUSED
