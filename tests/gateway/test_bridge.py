"""Many sites: two site gateways, each with a Mosquitto of its own, and a central Mosquitto that
bridges both (its bridge configuration only). What the sites publish arrives at the centre, their
offline states too, and a site broker restarted mid-run comes back with its retained values."""

import signal
import time
import unittest

from support import load_tests  # noqa: F401 (unittest looks for it in the test module)
from gateway_support import (Broker, Gateway, Simulated, Subscriber, config, needs_gateway, wait_republished,
                             wait_until)
from test_gateway import BUS


@needs_gateway
class BridgeTest(unittest.TestCase):
    def test_two_sites_through_a_centre(self):
        sites = {}
        for site in ("north", "south"):
            bus = Simulated(BUS)
            self.addCleanup(bus.stop)
            broker = Broker()
            self.addCleanup(broker.stop)
            sites[site] = (bus, broker)
        # The centre pulls each site's topics in over a bridge it opens itself, as a central broker
        # reaching sites behind their firewalls does.
        centre = Broker(bridges=[(site, broker.port, "varn/%s/#" % site) for site, (_, broker) in sites.items()])
        self.addCleanup(centre.stop)
        heard = Subscriber(centre, "varn/#")
        self.addCleanup(heard.stop)

        gateways = {}
        for site, (bus, broker) in sites.items():
            gateways[site] = Gateway(config(bus.path, site, broker))
            self.addCleanup(gateways[site].stop, signal.SIGKILL)
        for site in sites:
            heard.wait_for("varn/%s/status" % site, "online")
            heard.wait_for("varn/%s/bus1/temperature" % site, "466.0")
            heard.wait_for("varn/%s/bus1/module/5/status" % site, "online")

        # The south broker dies and comes back empty; its gateway and the centre's bridge reconnect,
        # and the gateway's retained state is back at the site and at the centre.
        _, south = sites["south"]
        south.kill()
        time.sleep(1)
        restarted = time.monotonic()
        south.start()
        wait_until(lambda: "connected again" in gateways["south"].stderr(), what="south's reconnect")
        wait_republished(south, "varn/south/bus1/temperature", "466.0")
        at_site = Subscriber(south, "varn/#")
        self.addCleanup(at_site.stop)
        wait_until(lambda: at_site.retained().get("varn/south/bus1/temperature") == "466.0",
                   what="south's retained values at its restarted broker (have %r)" % at_site.retained())
        heard.wait_for("varn/south/bus1/temperature", "466.0", since=restarted)
        heard.wait_for("varn/south/status", "online", since=restarted)

        # A gateway killed at its site: the centre sees its last will; the other site stays online.
        gateways["north"].stop(signal.SIGKILL)
        heard.wait_for("varn/north/status", "offline")
        self.assertEqual(heard.last("varn/south/status"), "online")
        # And a subscriber that comes to the centre later has both sites' states retained.
        later = Subscriber(centre, "varn/#")
        self.addCleanup(later.stop)
        wait_until(lambda: later.retained().get("varn/north/status") == "offline"
                   and later.retained().get("varn/south/status") == "online"
                   and later.retained().get("varn/north/bus1/level") == "42"
                   and later.retained().get("varn/south/bus1/level") == "42",
                   what="both sites' retained state at the centre (have %r)" % later.retained())
