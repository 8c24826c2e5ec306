"""Polling one bus on its schedule, on AsyncRS485 in the gateway's event loop: each value when it is
due. Retries and a device that goes away (reconnect) are pyvarn's: the poller sets them on the
object (docs/unattended.md). Which module is offline is the poller's (ModuleWatch): it knows the
values, so a command that one module leaves unanswered is that value's failure, not the module's.
What is read and seen goes to the sinks (MQTT, Prometheus) as events; the poller knows none of them."""

import asyncio
import errno
import heapq
import logging
import time

from varnctl.bus import LinkWatch
from varnctl.gateway_config import value_text

# The outcomes that are a module's miss: no answer, or a broken one. Any other signal (NAK, ACN,
# NOD, ...) is an answer: the module is there.
MISSES = frozenset(("DSC", "EER"))


class ModuleWatch:
    """Whether one module (an address) is there, from the outcomes of the calls to its values.
    pyvarn counts misses by address alone, so a command a module never answers, asked more often
    than its others, took the whole module offline. Here the module goes offline after
    offline_after calls in a row without an answer only once each of its values has missed among
    them, but for those that fail alone (that missed while the module answered another value:
    their misses are their own); any answer puts it back. While it is offline its calls are
    refused, nothing sent, but for one probe every probe_interval seconds, made with a value that
    does not fail alone where it has one."""

    SEND, PROBE, REFUSE = "send", "probe", "refuse"

    def __init__(self, values, offline_after, probe_interval):
        self.values = frozenset(values)  # the module's values (their indexes in the bus's list)
        self.offline_after = offline_after
        self.probe_interval = probe_interval
        self.misses = 0  # calls in a row without an answer
        self.offline = False
        self.last_try = None  # time.monotonic() of the last request sent to it
        self.missed = set()  # values (their indexes) that missed since the module's last answer
        self.failing = set()  # values that fail alone

    def admit(self, index, now):
        if self.offline:
            if now - self.last_try < self.probe_interval:
                return self.REFUSE
            if index in self.failing and len(self.failing) < len(self.values):
                return self.REFUSE  # the probe goes with a value the module answers when it is there
            self.last_try = now
            return self.PROBE
        self.last_try = now
        return self.SEND

    def answered(self, index):
        """An answer (data or any signal but a miss): the module is there."""
        self.failing |= self.missed - {index}
        self.failing.discard(index)
        self.missed.clear()
        self.misses = 0
        self.offline = False

    def no_answer(self, index, now):
        """A miss (DSC, EER after pyvarn's retries)."""
        self.last_try = now  # the interval to the next probe counts from the last try
        self.missed.add(index)
        self.misses += 1
        if (self.offline_after and self.misses >= self.offline_after
                and self.missed | self.failing >= self.values):
            self.offline = True


class BusGone(Exception):
    """A device that cannot be opened, or that stayed away past the bus's reconnect time (at once
    with reconnect 0)."""


class Sinks:
    """Hands each event to every sink that is configured."""

    def __init__(self, sinks):
        self.sinks = sinks

    def __getattr__(self, event):
        def hand(*args):
            for sink in self.sinks:
                getattr(sink, event)(*args)
        return hand


class BusPoller:
    def __init__(self, config, pyvarn, sinks):
        self.config = config
        self.pyvarn = pyvarn
        self.sinks = sinks
        self.bus = None
        self.online = {v.address: None for v in config.values}  # None before the first outcome
        self.modules = {address: ModuleWatch([i for i, v in enumerate(config.values) if v.address == address],
                                             config.offline_after, config.probe_interval)
                        for address in self.online}
        self.watch = None

    async def open(self):
        c = self.config
        self.bus = self.pyvarn.AsyncRS485(c.device, c.rate)
        try:
            await self.bus.open()
        except RuntimeError as e:  # ErrFatal, or a file that is no terminal: the supervisor tries again
            raise BusGone("%s: %s: %s" % (c.name, c.device, e))
        # Offline modules are the poller's (ModuleWatch): pyvarn's by address alone are left off.
        self.bus.retries, self.bus.offlineAfter, self.bus.reconnect = c.retries, 0, c.reconnect
        if c.timeout is not None:
            self.bus.timeout = c.timeout
        if c.reconnect:  # "DEVICE gone; waiting" and "DEVICE back" on standard error
            self.watch = LinkWatch(None, c.device)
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
        offline module's value too: its call is refused at once, but for the probe."""
        start = time.monotonic()
        due = [(start, i) for i in range(len(self.config.values))]
        heapq.heapify(due)
        while True:
            when, i = heapq.heappop(due)
            value = self.config.values[i]
            delay = when - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            await self.read(i, value)
            # The next round a period after this one, never a burst to catch up after a stall.
            heapq.heappush(due, (max(when + value.every, time.monotonic()), i))

    async def read(self, index, value):
        name, address = self.config.name, value.address
        module = self.modules[address]
        self.sinks.exchange(name)
        admission = module.admit(index, time.monotonic())
        if admission == module.REFUSE:
            self.sinks.failure(name, "offline")
            return
        was_away = self.bus.away is not None
        try:
            raw = await self.ask(value, probe=admission == module.PROBE)
        except self.pyvarn.ErrSignal as e:
            self.sinks.failure(name, str(e))
            if str(e) in MISSES:
                module.no_answer(index, time.monotonic())
                if module.offline:
                    self.set_online(address, False)
            else:
                module.answered(index)
                self.set_online(address, True)
        except self.pyvarn.ErrFatal as e:
            if getattr(e, "errno", None) == errno.EBUSY:
                # Another program kept the device for the whole lockTimeout: no fault of the module.
                self.sinks.failure(name, "busy")
            elif was_away or self.bus.away is None:
                # Reconnect off, its wait ran out, or another adapter has the device's name now.
                raise BusGone("%s: %s: %s" % (name, self.config.device, e))
            else:
                # Gone just now: the next call waits for it, up to reconnect seconds.
                for module in self.online:
                    self.set_online(module, False)
            return
        else:
            module.answered(index)
            self.set_online(address, True)
            if value.read == "askData" and not raw and self.bus.logstr.endswith("<- NOD "):
                self.sinks.failure(name, "NOD")  # pyvarn's b"" for "not ready yet": no value
            else:
                self.sinks.value(name, value, value_text(value, raw))
        # strayCount: frames that were another request's answer, passed over or dropped by pyvarn.
        self.sinks.passed_over(name, self.bus.strayCount)

    async def ask(self, value, probe):
        """One call of the value's read; a probe without pyvarn's retries, so that an offline module
        costs the bus one answer window per probe interval."""
        if not probe or not self.config.retries:
            return await getattr(self.bus, value.read)(value.address, value.command)
        self.bus.retries = 0
        try:
            return await getattr(self.bus, value.read)(value.address, value.command)
        finally:
            if self.bus is not None:
                self.bus.retries = self.config.retries

    def set_online(self, address, online):
        if self.online[address] != online:
            self.online[address] = online
            self.sinks.module(self.config.name, address, online)
