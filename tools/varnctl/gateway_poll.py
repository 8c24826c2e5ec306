"""Polling one bus on its schedule, on AsyncRS485 in the gateway's event loop: each value when it is
due, a bounded retry of exchanges that got no answer, a module taken offline after a run of misses
and probed now and then, and the device reopened after it went away. What is read and seen goes to
the sinks (MQTT, Prometheus) as events; the poller knows none of them.

The retry, offline and reopen rules live here until pyvarn's objects carry them themselves; then the
poller sets them on the object and only reads the outcome (see docs/gateway.md)."""

import asyncio
import errno
import heapq
import time

from varnctl.gateway_config import value_text

# Outcomes that mean no usable answer came: the ones worth another try, and the misses that take a
# module offline. Any other signal (ACN, NOD, ACW, ...) is an answer: the module is there.
NO_ANSWER = frozenset(("DSC", "EER", "NAK", "COL"))
# The pause between tries to reopen a device that went away: from the first to the longest, doubling.
REOPEN_FIRST_S = 0.1
REOPEN_LONGEST_S = 2.0


class BusGone(Exception):
    """A device that cannot be reopened within the bus's reconnect time (or at all, with reconnect 0)."""


class Sinks:
    """Hands each event to every sink that is configured."""

    def __init__(self, sinks):
        self.sinks = sinks

    def __getattr__(self, event):
        def hand(*args):
            for sink in self.sinks:
                getattr(sink, event)(*args)
        return hand


class Module:
    """What the poller knows of one address: misses in a row, online or offline (None before the
    first outcome), and when it was last asked while offline."""

    def __init__(self):
        self.misses = 0
        self.online = None
        self.probed = 0.0


class BusPoller:
    def __init__(self, config, pyvarn, sinks, say):
        self.config = config
        self.pyvarn = pyvarn
        self.sinks = sinks
        self.say = say
        self.bus = None
        self.modules = {v.address: Module() for v in config.values}

    async def run(self):
        """Polls until cancelled; raises BusGone when the device is gone for good."""
        gone_since = None
        pause = REOPEN_FIRST_S
        while True:
            try:
                await self.open()
                if gone_since is not None:
                    self.say("%s: %s back" % (self.config.name, self.config.device))
                    gone_since, pause = None, REOPEN_FIRST_S
                await self.poll()
            except self.pyvarn.ErrFatal as e:
                await self.close()
                now = time.monotonic()
                if gone_since is None:
                    gone_since = now
                    self.say("%s: %s: %s" % (self.config.name, self.config.device, e))
                    for address in self.modules:
                        self.set_online(address, False)
                if now - gone_since + pause > self.config.reconnect:
                    raise BusGone("%s: %s: %s%s" % (self.config.name, self.config.device, e,
                                  "; gave up after %g s" % self.config.reconnect if self.config.reconnect else ""))
                await asyncio.sleep(pause)
                pause = min(pause * 2, REOPEN_LONGEST_S)

    async def open(self):
        self.bus = self.pyvarn.AsyncRS485(self.config.device, self.config.rate)
        try:
            await self.bus.open()
        except self.pyvarn.ErrFatal:
            raise
        except RuntimeError as e:  # a file that is no terminal: no reopening makes it one
            raise BusGone("%s: %s: %s" % (self.config.name, self.config.device, e))
        if self.config.timeout is not None:
            self.bus.timeout = self.config.timeout

    async def close(self):
        bus, self.bus = self.bus, None
        if bus is not None:
            try:
                await bus.close()
            except (self.pyvarn.ErrFatal, OSError):
                pass  # a device that went away: closing is all that is left to do with it

    async def poll(self):
        """Reads each value when it is due, one exchange at a time (the bus carries one anyway)."""
        start = time.monotonic()
        due = [(start, i) for i in range(len(self.config.values))]
        heapq.heapify(due)
        while True:
            when, i = heapq.heappop(due)
            value = self.config.values[i]
            delay = when - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            module = self.modules[value.address]
            now = time.monotonic()
            if module.online is False and now - module.probed < self.config.probe_interval:
                # Offline: nothing is sent until the probe is due.
                heapq.heappush(due, (module.probed + self.config.probe_interval, i))
                continue
            await self.read(value, module)
            # The next round a period after this one, never a burst to catch up after a stall.
            heapq.heappush(due, (max(when + value.every, time.monotonic()), i))

    async def read(self, value, module):
        """One value, with the bus's retries (none for an offline module's probe)."""
        tries = 1 if module.online is False else 1 + self.config.retries
        for attempt in range(tries):
            self.sinks.exchange(self.config.name)
            try:
                raw = await getattr(self.bus, value.read)(value.address, value.command)
            except self.pyvarn.ErrSignal as e:
                self.sinks.failure(self.config.name, str(e))
                if str(e) not in NO_ANSWER:
                    self.answered(value.address, module)
                    break
                if attempt + 1 < tries:
                    continue
                self.missed(value.address, module)
                break
            except self.pyvarn.ErrFatal as e:
                if getattr(e, "errno", None) != errno.EBUSY:
                    raise  # the device went away: run() reopens it
                # Another program kept the device for the whole lockTimeout: no fault of the module.
                self.sinks.failure(self.config.name, "busy")
                break
            else:
                self.answered(value.address, module)
                self.sinks.value(self.config.name, value, value_text(value, raw))
                break
        self.passed_over()

    def answered(self, address, module):
        module.misses = 0
        self.set_online(address, True)

    def missed(self, address, module):
        module.misses += 1
        if module.online is False:
            module.probed = time.monotonic()
        elif self.config.offline_after and module.misses >= self.config.offline_after:
            module.probed = time.monotonic()
            self.set_online(address, False)

    def set_online(self, address, online):
        module = self.modules[address]
        if module.online != online:
            module.online = online
            self.sinks.module(self.config.name, address, online)

    def passed_over(self):
        # strayCount: frames that were another request's answer, passed over or dropped by pyvarn.
        self.sinks.passed_over(self.config.name, self.bus.strayCount)
