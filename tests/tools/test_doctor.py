"""varnctl doctor, and what the tool says about a device it may not open."""

import grp
import os
import pwd
import shutil
import sys
import tempfile
import unittest

from tools_support import (ANSWER_WINDOW, VARNCTL, Simulator, SimulatorTest, load_tests, tool_command,
                           tool_from_source, varnctl)


def report_rows(text):
    """The doctor's text report as {label: text}."""
    return {line[:14].strip(): line[14:] for line in text.splitlines()}


class DoctorOnPseudoTerminalTest(SimulatorTest):
    """A pseudo-terminal is a terminal without serial driver: no latency timer, no low-latency mode."""

    def test_report(self):
        run = varnctl("--device", self.sim.path, "doctor")
        self.assertEqual((run.status, run.err), (0, ""), run)
        rows = report_rows(run.out)
        self.assertEqual(rows["device"], self.sim.path)
        self.assertTrue(rows["file"].startswith("crw"), rows)
        self.assertEqual(rows["access"], "read yes, write yes for %s" % pwd.getpwuid(os.getuid()).pw_name)
        self.assertEqual(rows["terminal"], "yes")
        self.assertEqual(rows["latency timer"], "not exposed by this driver")
        self.assertEqual(rows["low latency"], "not supported by this driver")
        self.assertEqual(rows["pyvarn"], "opens it at 115 kbit/s; answer window 10 ms")
        self.assertEqual(rows["verdict"], "usable")

    def test_json(self):
        run = varnctl("--device", self.sim.path, "--timeout", "0.25", "--json", "doctor")
        self.assertEqual(run.status, 0, run)
        report = run.json()
        expected = {"terminal": True, "character_device": True, "readable": True, "writable": True,
                    "driver": None, "latency_timer_ms": {"found": None, "while_open": None},
                    "low_latency": {"found": None, "while_open": None}, "answer_window_ms": 250.0,
                    "usable": True, "verdict": "usable"}
        self.assertEqual({key: report.get(key) for key in expected}, expected)

    def test_the_bus_still_answers_afterwards(self):
        self.assertEqual(varnctl("--device", self.sim.path, "doctor").status, 0)
        run = varnctl("--device", self.sim.path, "--timeout", ANSWER_WINDOW, "ask", "word", "5", "0x11")
        self.assertEqual((run.status, run.out), (0, "4660 (0x1234)\n"), run)


class DoctorLooksForEchoTest(unittest.TestCase):
    """One probe, a frame no module can act upon, tells an adapter that echoes from one that does
    not; the advice says what to set, and nothing else goes out on the bus."""

    def test_echoing_and_quiet_adapters(self):
        use = "usable, but this adapter echoes: use echo"
        cases = [
            # simulator options, varnctl options, the echo row, the verdict
            ((), (), "no: the probe's copy did not come back", "usable"),
            ((), ("--echo",), "no: the probe's copy did not come back",
             "usable, but this adapter does not echo: leave echo off"),
            (("--echo",), (), "yes: the adapter hears its own requests", use),
            (("--echo",), ("--echo",), "yes: the adapter hears its own requests", "usable"),
        ]
        for sim_options, options, echo, verdict in cases:
            with self.subTest(sim=sim_options, varnctl=options):
                sim = Simulator(options=sim_options)
                try:
                    run = varnctl("--device", sim.path, *options, "doctor")
                    self.assertEqual(run.status, 0, run)
                    rows = report_rows(run.out)
                    self.assertEqual(rows["echo"], echo)
                    self.assertTrue(rows["verdict"].startswith(verdict), rows)
                    # The probe alone: the request of no bytes, "00 c0" on the line.
                    self.assertEqual(sim.requests(2, timeout=0.5), [b""])
                finally:
                    sim.stop()

    def test_json(self):
        sim = Simulator(options=("--echo",))
        self.addCleanup(sim.stop)
        report = varnctl("--device", sim.path, "--json", "doctor").json()
        self.assertEqual((report["echo"], report["echo_trace"]), (True, "-> <= echo <- DSC"))


class DriverNameTest(unittest.TestCase):
    def test_doctor_names_the_driver_as_ports_does(self):
        ports = [port for port in varnctl("--json", "ports").json()["ports"] if os.access(port["device"], os.W_OK)]
        if not ports:
            self.skipTest("no serial port here that this user may open")
        for port in ports[:2]:
            with self.subTest(device=port["device"]):
                report = varnctl("--device", port["device"], "--json", "doctor").json()
                self.assertEqual(report["driver"], port["driver"], report)


class DoctorOnUnusableDevicesTest(unittest.TestCase):
    def test_verdicts(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "plain")
            open(plain, "w").close()
            rows = [
                (os.path.join(folder, "ttyUSB9"), None, "cannot be used: No such file or directory"),
                (plain, "no", "cannot be used: not a serial device"),
            ]
            for path, terminal, verdict in rows:
                with self.subTest(path=path):
                    run = varnctl("--device", path, "doctor")
                    self.assertEqual(run.status, 3, run)
                    rows = report_rows(run.out)
                    self.assertEqual(rows.get("terminal"), terminal)
                    self.assertTrue(rows["verdict"].startswith(verdict), rows)
                    self.assertEqual(varnctl("--device", path, "--json", "doctor").json()["usable"], False)


@unittest.skipUnless(os.geteuid() == 0, "needs root to hand a device to another user")
class PermissionDeniedTest(unittest.TestCase):
    """A device of group dialout, mode 0660, and the tool run by a user outside that group: the
    situation of a fresh bench account. The device is a pseudo-terminal that nobody answers on.

    The user runs a copy of the tool and of pyvarn in a folder everybody can read: the checkout may
    lie where only root can read (/root is 0700, and so is a folder from mktemp -d)."""

    @classmethod
    def setUpClass(cls):
        nobody = pwd.getpwnam("nobody")

        def drop_privileges():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        cls.drop_privileges = staticmethod(drop_privileges)
        cls.copy = tempfile.mkdtemp(prefix="varnctl-nobody-")
        os.chmod(cls.copy, 0o755)
        cls.env = {"HOME": "/nonexistent"}
        if tool_from_source():
            import pyvarn
            shutil.copytree(VARNCTL, os.path.join(cls.copy, "varnctl"), ignore=shutil.ignore_patterns("__pycache__"))
            shutil.copy(pyvarn.__file__, cls.copy)
            cls.command = [sys.executable, os.path.join(cls.copy, "varnctl")]
            cls.env["PYTHONPATH"] = cls.copy
        else:
            cls.command = tool_command()  # an installed tool runs as it is, where it is
        probe = varnctl("--version", command=cls.command, env=cls.env, preexec_fn=drop_privileges, cwd="/")
        if probe.status:
            shutil.rmtree(cls.copy)
            raise unittest.SkipTest("nobody cannot run the tool under %s: %s" % (sys.executable, probe.err.strip()))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.copy)

    def setUp(self):
        try:
            self.dialout = grp.getgrnam("dialout").gr_gid
        except KeyError:
            self.skipTest("no dialout group")
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.chown(self.path, 0, self.dialout)
        os.chmod(self.path, 0o660)

    def tearDown(self):
        os.close(self.master)
        os.close(self.slave)

    def as_nobody(self, *args):
        return varnctl("--device", self.path, *args, command=self.command, env=self.env,
                       preexec_fn=self.drop_privileges, cwd="/")

    def test_ask_names_the_group_to_join(self):
        run = self.as_nobody("ask", "byte", "5", "16")
        self.assertEqual((run.status, run.out), (3, ""), run)
        self.assertEqual(run.err, "varnctl: %s: Permission denied (add yourself to the dialout group: "
                                  "sudo usermod -aG dialout $USER, then log in again)\n" % self.path)

    def test_doctor(self):
        run = self.as_nobody("doctor")
        self.assertEqual(run.status, 3, run)
        rows = report_rows(run.out)
        self.assertEqual(rows["file"], "crw-rw---- root:dialout")
        self.assertEqual(rows["access"], "read no, write no for nobody")
        self.assertTrue(rows["verdict"].startswith("cannot be used: Permission denied (add yourself to the "
                                                   "dialout group"), rows)


if __name__ == "__main__":
    unittest.main()
