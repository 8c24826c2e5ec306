"""varnctl serve: the gateway. Reads and checks its configuration, then polls every bus in one event
loop and hands what it reads to MQTT and Prometheus, until SIGINT or SIGTERM; then it publishes its
offline status and exits 0."""

import asyncio
import importlib
import os
import signal
import sys
import sysconfig

from varnctl import gateway_broker, gateway_commands, gateway_config, gateway_health
from varnctl.bus import EXIT_DEVICE, EXIT_OK, EXIT_USAGE, ToolError, import_pyvarn
from varnctl.gateway_events import Sinks
from varnctl.gateway_poll import BusGone, BusPoller
from varnctl.output import plural, say_at as say

INSTALL_HINT = ("pip install 'pyvarn[gateway]' in the environment that runs varnctl, or on Debian (for its "
                "python3 and pypy3): apt install python3-paho-mqtt python3-prometheus-client")
# Where Debian's packages (and the base interpreter's own) are, which a virtual environment made
# without --system-site-packages does not see.
SYSTEM_FOLDERS = ("/usr/lib/python3/dist-packages",
                  sysconfig.get_paths(vars={"base": sys.base_prefix, "platbase": sys.base_prefix})["purelib"])


def load_config(filename):
    try:
        return gateway_config.load(filename)
    except gateway_config.ConfigError as e:
        raise ToolError(EXIT_USAGE, "%s: %s" % (filename, e))
    except (OSError, UnicodeDecodeError) as e:
        raise ToolError(EXIT_USAGE, "%s: cannot be read: %s" % (filename, getattr(e, "strerror", None) or e))


def import_side(module, package, top, part):
    """The module of one side of the gateway, or a ToolError that says how to install the
    dependency it imports (top: the dependency's top-level package)."""
    try:
        return importlib.import_module(module)
    except ImportError as e:
        raise ToolError(EXIT_DEVICE, "the gateway's %s side needs %s, which %s cannot import (%s): %s" % (
            part, package, sys.executable, e, install_hint(top)))


def install_hint(top):
    """How to get the dependency: installing it, or, where it is installed for the system but this
    is a virtual environment that does not see the system's packages, making that see them."""
    if sys.prefix != sys.base_prefix:
        for folder in SYSTEM_FOLDERS:
            if os.path.isdir(os.path.join(folder, top)):
                return ("it is installed for the system (%s), which this virtual environment (%s) does not "
                        "see: make the environment with --system-site-packages, or pip install "
                        "'pyvarn[gateway]' in it" % (folder, sys.prefix))
    return INSTALL_HINT


def make_sinks(config):
    watch = gateway_broker.BrokerWatch(config.mqtt, say) if config.mqtt is not None else None
    health = gateway_health.Health(config, watch)
    sinks = [health, gateway_health.ModuleNotices(say)]
    if config.mqtt is not None:
        sinks.append(import_side("varnctl.gateway_mqtt", "paho-mqtt", "paho", "MQTT").MqttSink(config, say, watch))
    if config.prometheus is not None:
        side = import_side("varnctl.gateway_metrics", "prometheus-client", "prometheus_client", "Prometheus")
        try:
            sinks.append(side.MetricsSink(config, say, watch, health))
        except OSError as e:
            raise ToolError(EXIT_DEVICE, "prometheus: cannot serve on port %d: %s" % (
                config.prometheus.port, e.strerror or e))
    return sinks, watch


def check_broker(mqtt):
    """None, or why the broker cannot be reached: an outage, which the gateway rides out. Raises
    BrokerFault where it refuses the gateway for a reason a person must mend."""
    for warning in gateway_broker.warnings(mqtt):
        say(warning)
    unreachable = gateway_broker.check(mqtt)
    if unreachable is not None:
        say("mqtt: cannot reach %s:%d (%s); trying again" % (mqtt.host, mqtt.port, unreachable))
    return unreachable


class BusRefused(Exception):
    """A bus whose device or settings pyvarn refused as it opened it: a fault of the configuration
    that the checks did not see, which no restart mends."""


async def run_bus(index, poller, pyvarn):
    """Opens one bus and polls it; pyvarn's refusal of its device or settings is a BusRefused."""
    try:
        await poller.open()
    except (ValueError, TypeError, pyvarn.ErrFatal) as e:
        raise BusRefused("buses[%d] (%s): pyvarn refuses it: %s" % (index, poller.config.name, e))
    await poller.poll()


async def serve(config, pyvarn, sinks, signals):
    """Runs the pollers until a signal comes (None) or a bus is gone for good (its BusGone)."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(signum, stop.set)
    if signals.caught is not None:  # came while the gateway was starting
        stop.set()
    pollers = [BusPoller(bus, pyvarn, Sinks(sinks), say) for bus in config.buses]
    if config.mqtt is not None:
        gateway_commands.listen(sinks, pollers, config.mqtt.prefix)
    tasks = [asyncio.create_task(run_bus(i, poller, pyvarn)) for i, poller in enumerate(pollers)]
    stopped = asyncio.create_task(stop.wait())
    try:
        done, _ = await asyncio.wait(tasks + [stopped], return_when=asyncio.FIRST_COMPLETED)
    finally:
        for task in tasks + [stopped]:
            task.cancel()
        await asyncio.gather(*tasks, stopped, return_exceptions=True)
        for poller in pollers:
            await poller.close()
            poller.commands.abandon()
    for task in done:
        if task is not stopped:
            return task.exception()
    return None


def run_serve(args, out, signals):
    if args.health_check is not None:
        return gateway_health.run_check(args.health_check)
    if args.config is None:
        raise ToolError(EXIT_USAGE, "serve: give CONFIG (or --health-check URL)")
    config = load_config(args.config)
    if args.check:
        commands = gateway_commands.count(config)
        print("%s: valid: site %s, %s, %s%s" % (args.config, config.site, plural(len(config.buses), "bus", "buses"),
                                                plural(sum(len(b.values) for b in config.buses), "value"),
                                                ", " + plural(commands, "command") if commands else ""))
        return EXIT_OK
    try:
        unreachable = check_broker(config.mqtt) if config.mqtt is not None else None
    except gateway_broker.BrokerFault as e:
        say(str(e))
        return EXIT_DEVICE
    sinks, watch = make_sinks(config)
    if unreachable is not None:
        watch.down(unreachable)
    pyvarn = import_pyvarn("AsyncRS485")
    started = [sink for sink in sinks if hasattr(sink, "start")]
    for sink in started:
        sink.start()
    try:
        failure = asyncio.run(serve(config, pyvarn, sinks, signals))
    finally:
        for sink in started:
            sink.stop()
    if isinstance(failure, BusGone):
        say(str(failure))  # with its time, as every line of a running gateway
        return EXIT_DEVICE
    if isinstance(failure, BusRefused):
        raise ToolError(EXIT_USAGE, "%s: %s" % (args.config, failure))
    if failure is not None:
        raise failure
    return EXIT_OK
