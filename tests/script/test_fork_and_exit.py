"""A process's objects and its children and its end: a forked child neither uses nor gives back its
parent's device, not even when a thread was inside a call at the fork, and a script ends cleanly
while daemon threads still use the bus. Each case runs as a script of its own, since forking or
ending the test runner itself would take the suite with it."""

import json
import textwrap
import unittest

from support import Simulator, load_tests, needs_simulator, run_script

FORK_BESIDE_A_CALL = textwrap.dedent("""
    import json, os, sys, termios, threading, pyvarn
    bus = pyvarn.RS485(sys.argv[1], 115)
    bus.timeout = 0.25
    wrong = []

    def poll(rounds):
        for _ in range(rounds):
            try:
                result = bus.askLong(5, 0x15)
            except RuntimeError as error:
                result = repr(error)
            if result != 8388607:
                wrong.append(result)

    poller = threading.Thread(target=poll, args=(300,))
    poller.start()
    while bus.txCount < 20:  # the poller is well inside its calls
        pass
    child = os.fork()
    if child == 0:
        refusals = []
        for use in (lambda: bus.askLong(5, 0x14), lambda: bus.logstr):
            try:
                use()
            except pyvarn.ErrFatal as error:
                refusals.append(str(error))
        print(json.dumps({"child": refusals}), flush=True)
        sys.exit(0)  # a normal exit, which closes the objects still open
    _, status = os.waitpid(child, 0)
    poller.join()
    line = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    raw = not termios.tcgetattr(line)[3] & termios.ICANON
    os.close(line)
    print(json.dumps({"status": status, "wrong": wrong, "raw": raw, "calls": bus.txCount}), flush=True)
""")

FORK_WHILE_AN_AWAITED_CALL_WAITS = textwrap.dedent("""
    import asyncio, atexit, fcntl, json, os, sys, time, pyvarn

    async def main():
        bus = pyvarn.AsyncRS485(sys.argv[1], 115)
        await bus.open()
        bus.timeout = 0.25
        bus.lockTimeout = 60  # outlasts the wait for the child
        holder = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)  # another user, with the device's turn
        fcntl.flock(holder, fcntl.LOCK_EX)
        call = asyncio.ensure_future(bus.askLong(5, 0x15))
        await asyncio.sleep(0.3)  # its helper thread waits for the turn
        child = os.fork()
        if child == 0:
            # What the interpreter's exit runs, which closes the objects still open; the loop's own
            # end is left out, since its epoll set and wake-up pipe are shared with the parent's.
            atexit._run_exitfuncs()
            os._exit(0)
        deadline = time.monotonic() + 20
        status = None
        while status is None and time.monotonic() < deadline:
            done, status = os.waitpid(child, os.WNOHANG)
            status = status if done else None
            await asyncio.sleep(0.05)
        if status is None:
            os.kill(child, 9)
            os.waitpid(child, 0)
        fcntl.flock(holder, fcntl.LOCK_UN)
        value = await call
        await bus.close()
        print(json.dumps({"child": status, "parent": value}), flush=True)

    asyncio.run(main())
""")

DAEMON_THREAD_AT_EXIT = textwrap.dedent("""
    import sys, threading, time, pyvarn
    bus = pyvarn.RS485(sys.argv[1], 115)
    bus.timeout = 0.25

    def poll():
        while True:
            try:
                bus.askWord(5, 0x12)
            except RuntimeError:
                pass

    threading.Thread(target=poll, daemon=True).start()
    time.sleep(0.2)
    print("exiting", flush=True)
""")


@needs_simulator
class Children(unittest.TestCase):
    def setUp(self):
        self.sim = Simulator()
        self.addCleanup(self.sim.stop)

    def test_a_child_forked_beside_a_call_refuses_the_object_and_leaves_the_parent_alone(self):
        result = run_script(FORK_BESIDE_A_CALL, self.sim.path, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(lines[0], {"child": ["Device was opened in the parent process"] * 2})
        parent = lines[1]
        self.assertEqual(parent["status"], 0, "the child did not exit cleanly")
        self.assertEqual(parent["wrong"], [], "the parent's calls were disturbed by the child")
        self.assertTrue(parent["raw"], "the child put the line back under the parent")
        self.assertEqual(parent["calls"], 300)

    def test_a_child_forked_while_an_awaited_call_waits_exits(self):
        result = run_script(FORK_WHILE_AN_AWAITED_CALL_WAITS, self.sim.path, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        # None: the child was still exiting after 20 s.
        self.assertEqual(json.loads(result.stdout), {"child": 0, "parent": 8388607}, result.stderr)

    def test_the_script_ends_cleanly_while_a_daemon_thread_uses_the_bus(self):
        for run in range(5):
            with self.subTest(run=run):
                result = run_script(DAEMON_THREAD_AT_EXIT, self.sim.path, timeout=60)
                self.assertEqual((result.returncode, result.stdout), (0, "exiting\n"), result.stderr)
                self.assertNotIn("terminate called", result.stderr)


if __name__ == "__main__":
    unittest.main()
