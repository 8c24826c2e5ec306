"""A tour of pyvarn on the demo bus (examples/demo-bus.json): reads values of each kind, sends
commands, waits out busy modules, handles the signals a script meets on a real bus, and looks at
the trace, the counters and the answer window.

    pypy3 examples/demo.py DEVICE        e.g. the path varnsim prints for the demo bus
"""

import sys
import time

import pyvarn

CLIMATE, DISPLAY, COUNTER, NOBODY = 5, 9, 12, 3

# What a script should make of the signals it is likely to meet.
MEANING = {
    "NOD": "the data are not ready yet; ask again later",
    "DSC": "no answer: the module is absent, switched off or too slow",
    "ACN": "the module does not know this command",
    "EER": "the answer was broken on the line",
}

RESULT = {pyvarn.RS485.DONE: "DONE", pyvarn.RS485.BUSY: "BUSY"}


def show(call, outcome):
    print("  %-40s -> %s" % (call, outcome))


def section(title):
    print("\n" + title)


def ask(bus, method, *args):
    """One call, shown with its result; a refused answer is reported, not fatal."""
    shown = [("0x%02x" % a) if i == 1 and isinstance(a, int) else repr(a) for i, a in enumerate(args)]
    call = "%s(%s)" % (method, ", ".join(shown))
    try:
        result = getattr(bus, method)(*args)
    except pyvarn.ErrSignal as signal:
        show(call, "ErrSignal %s: %s" % (signal, MEANING.get(str(signal), "unexpected answer")))
        return None
    show(call, RESULT.get(result, repr(result)) if method.startswith("send") else repr(result))
    return result


def send_when_ready(bus, address, command, tries=5, pause=0.02):
    """Repeats a command while the module answers BUSY, as a script should: a busy module cannot
    run the command now but may a moment later."""
    for attempt in range(1, tries + 1):
        result = bus.sendSimpleCommand(address, command)
        show("sendSimpleCommand(%d, 0x%02x), try %d" % (address, command, attempt), RESULT[result])
        if result == bus.DONE:
            return True
        time.sleep(pause)
    print("  gave up: the module stayed busy")
    return False


def main(device):
    with pyvarn.RS485(device, 115) as bus:  # closed, and the line restored, at the end
        print("Opened %s at 115 kbit/s" % device)
        tour(bus)
    print("\nClosed the device: bus.closed is %s." % bus.closed)


def tour(bus):
    section("Values of each kind (climate sensor at address 5)")
    ask(bus, "askByte", CLIMATE, 0x10)
    ask(bus, "askWord", CLIMATE, 0x11)
    ask(bus, "askLong", CLIMATE, 0x12)
    ask(bus, "askLong", CLIMATE, 0x13)
    ask(bus, "askData", CLIMATE, 0x14)
    ask(bus, "askWord", CLIMATE, 0x25)  # a slow module, still inside the answer window
    ask(bus, "askLong", COUNTER, 0x01)

    section("Commands")
    ask(bus, "sendWordCommand", CLIMATE, 0x20, 2250)
    ask(bus, "askWord", CLIMATE, 0x21)
    ask(bus, "sendByteCommand", DISPLAY, 0x31, 200)
    ask(bus, "askByte", DISPLAY, 0x32)
    ask(bus, "sendData", DISPLAY, b"Hello, bus")
    ask(bus, "askData", DISPLAY, 0x30)
    ask(bus, "sendSimpleCommand", CLIMATE, 0x24)
    ask(bus, "sendWordCommand", COUNTER, 0x02, -2)
    ask(bus, "askLong", COUNTER, 0x01)

    section("Busy modules")
    send_when_ready(bus, CLIMATE, 0x23)  # busy twice, then done
    send_when_ready(bus, CLIMATE, 0x22, tries=3)  # always busy

    section("Signals a script handles")
    data = ask(bus, "askData", CLIMATE, 0x15)
    if data == b"":
        print("  (askData gives empty data when the module answers NOD)")
    ask(bus, "askByte", CLIMATE, 0x15)  # the other ask methods raise ErrSignal "NOD"
    ask(bus, "askByte", CLIMATE, 0x7F)
    ask(bus, "askByte", NOBODY, 0x10)
    ask(bus, "askWord", CLIMATE, 0x26)
    ask(bus, "sendSimpleCommand", COUNTER, 0x03)
    try:
        bus.sendData(DISPLAY, bytes(200))
    except pyvarn.ErrFatal as error:
        show("sendData(9, 200 bytes)", "ErrFatal: %s" % error)

    section("Trace, counters and the answer window")
    ask(bus, "askWord", CLIMATE, 0x26)
    print("  trace of that exchange: %r" % bus.logstr)
    print("  %d requests sent so far, %d of them without a usable answer" % (bus.txCount, bus.errCount))
    bus.timeout = 0.5  # a slow module, converter or cable: wait up to half a second, not 10 ms
    print("  with bus.timeout = %.1f s:" % bus.timeout)
    ask(bus, "askWord", CLIMATE, 0x26)
    print("  trace of that exchange: %r" % bus.logstr)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
