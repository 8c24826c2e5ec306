"""Polling one bus on its schedule, on AsyncRS485 in the gateway's event loop: each value when it is
due. What to do with a module that falls silent (retries, offline, probes) and with a device that
goes away (reconnect) is pyvarn's: the poller sets the bus's rules on the object and reads the
outcome of each call (docs/unattended.md). A command that a module leaves unanswered is that
value's failure; pyvarn keeps the module online while it answers its other commands. What is read
and seen goes to the sinks (MQTT, Prometheus) as events; the poller knows none of them."""

import errno
import heapq
import logging
import time

from varnctl.bus import LinkWatch, gone_for_good
from varnctl.gateway_commands import BusCommands
from varnctl.gateway_config import value_text

# The outcomes that are a module's miss: no answer, or a broken one. Any other signal (NAK, ACN,
# NOD, ...) is an answer: the module is there.
MISSES = frozenset(("DSC", "EER"))


class BusGone(Exception):
    """A device that cannot be opened, or that stayed away past the bus's reconnect time (at once
    with reconnect 0)."""


class BusPoller:
    def __init__(self, config, pyvarn, sinks, say=None):
        self.config = config
        self.say = say  # None: pyvarn's link events with varnctl's plain say
        self.pyvarn = pyvarn
        self.sinks = sinks
        self.bus = None
        self.online = {v.address: None for v in config.values}  # None before the first outcome
        self.watch = None
        self.commands = BusCommands(config, sinks)  # MQTT's commands, sent between the polls
        self.away = None  # the bus's away as the sinks last heard it

    async def open(self):
        c = self.config
        self.bus = self.pyvarn.AsyncRS485(c.device, c.rate)
        try:
            await self.bus.open()
        except RuntimeError as e:  # ErrFatal, or a file that is no terminal: the supervisor tries again
            raise BusGone("%s: %s: %s" % (c.name, c.device, e))
        self.bus.retries, self.bus.offlineAfter, self.bus.probeInterval, self.bus.reconnect = (
            c.retries, c.offline_after, c.probe_interval, c.reconnect)
        if c.timeout is not None:
            self.bus.timeout = c.timeout
        self.bus.echo = c.echo
        if c.reconnect:  # "DEVICE gone; waiting" and "DEVICE back" on standard error
            self.watch = LinkWatch(None, c.device, self.say)
            logging.getLogger("pyvarn").addHandler(self.watch)
            logging.getLogger("pyvarn").setLevel(logging.INFO)

    async def close(self):
        bus, self.bus = self.bus, None
        if self.watch is not None:
            logging.getLogger("pyvarn").removeHandler(self.watch)
            self.watch = None
        if bus is not None:
            try:
                await bus.close()
            except (self.pyvarn.ErrFatal, OSError):
                pass  # a device that went away: closing is all that is left to do with it

    async def poll(self):
        """Reads each value when it is due, one exchange at a time (the bus carries one anyway). An
        offline module's value too: pyvarn refuses the call at once, but for its probe."""
        self.sinks.link(self.config.name, None)  # open: the link is up
        start = time.monotonic()
        due = [(start, i) for i in range(len(self.config.values))]
        heapq.heapify(due)
        while True:
            when, i = heapq.heappop(due)
            value = self.config.values[i]
            await self.commands.run_until(when, self)
            await self.read(value)
            self.note_link()
            # The next round a period after this one, never a burst to catch up after a stall.
            heapq.heappush(due, (max(when + value.every, time.monotonic()), i))

    async def read(self, value):
        name, address = self.config.name, value.address
        self.sinks.exchange(name)
        try:
            raw = await getattr(self.bus, value.read)(address, value.command)
        except self.pyvarn.ErrSignal as e:
            refused = getattr(e, "offlineSince", None) is not None  # offline: nothing was sent
            self.sinks.failure(name, "offline" if refused else str(e))
            # A miss is the value's own failure unless it took the module offline.
            if refused or (str(e) in MISSES and address in self.bus.offline):
                self.set_online(address, False)
            elif str(e) not in MISSES:
                self.set_online(address, True)
        except self.pyvarn.ErrFatal as e:
            if getattr(e, "errno", None) == errno.EBUSY:
                # Another program kept the device for the whole lockTimeout: no fault of the module.
                self.sinks.failure(name, "busy")
            elif gone_for_good(e, self.bus, self.config.reconnect):
                raise BusGone("%s: %s: %s" % (name, self.config.device, e))
            else:
                # Away: the next call waits for it, until it has been away reconnect seconds.
                for module in self.online:
                    self.set_online(module, False)
            return
        else:
            self.set_online(address, True)
            if value.read == "askData" and not raw and self.bus.logstr.endswith("<- NOD "):
                self.sinks.failure(name, "NOD")  # pyvarn's b"" for "not ready yet": no value
            else:
                self.sinks.value(name, value, value_text(value, raw))
        # strayCount: frames that were another request's answer, passed over or dropped by pyvarn.
        self.sinks.passed_over(name, self.bus.strayCount)

    def note_link(self):
        """Tells the sinks when the device went away (its time) and when it is back (None)."""
        if self.bus.away != self.away:
            self.away = self.bus.away
            self.sinks.link(self.config.name, self.away)

    def set_online(self, address, online):
        if self.online[address] != online:
            self.online[address] = online
            self.sinks.module(self.config.name, address, online)
