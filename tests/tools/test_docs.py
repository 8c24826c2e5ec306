"""The docs test: every command and code block of README.md and docs/*.md runs against the
simulator and must do what the page says (docs/testing.md describes the rules)."""

import glob
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import support  # the script suite's fixtures; tests/script is on the path

from tools_support import VARNCTL, VARNSIM

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(VARNCTL))) if VARNCTL else None
BUILD = os.environ.get("PYVARN_BUILD_DIR")
LANGUAGES = {"sh", "console", "python", "cpp", "text"}
# What the docs test does with a block is said by an HTML comment on the line just before it, out of
# what the reader copies and hidden where the page is rendered:
#   <!-- docs test: not run: REASON -->              a block that cannot run here; the test lists it
#   <!-- docs test: run by the install stage: REASON -->
#       one that tests/install/test_readme.py runs instead (it builds and installs for minutes)
#   <!-- docs test: serves until Ctrl-C -->          a server of one command, which the docs test stops
#       once it has printed the device it serves
MARKER = re.compile(r"^<!-- docs test: (.*) -->$")
MARKS = {
    "not_run": re.compile(r"^not run: (\S.*)$"),
    "install_stage": re.compile(r"^run by the install stage: (\S.*)$"),
    "serves": re.compile(r"^serves until Ctrl-C$"),
}
# The markers' old place, the block's first line, which put them into what the reader copies.
OLD_MARKER = re.compile(r"^(#|//) (not run by the docs test:|run by the install stage:|serves until Ctrl-C)")
TRIES = 3


class Block:
    def __init__(self, page, line, language, text, section, marker=None):
        self.page, self.line, self.language, self.text = page, line, language, text
        self.section = section  # the heading ("## ...") the block stands under
        self.not_run = self.install_stage = None
        self.serves = False
        if marker is None:
            return
        for name, pattern in MARKS.items():
            match = pattern.match(marker)
            if match:
                setattr(self, name, match.group(1) if pattern.groups else True)
                return
        raise AssertionError("%s:%d: an unknown docs test marker: %r" % (page, line - 1, marker))

    def __repr__(self):
        return "%s:%d (%s)" % (os.path.relpath(self.page, SOURCE), self.line, self.language)


def blocks_of(page):
    """The fenced code blocks of a Markdown page, with the line each starts on and the docs test
    marker on the line before it. A marker that stands before no block, or one in the block's first
    line, is an error: the block it was meant for would run otherwise."""
    found, language, start, lines, section, marker = [], None, 0, [], None, None
    with open(page) as text:
        for number, line in enumerate(text, 1):
            fence = re.match(r"^```(\S*)\s*$", line)
            if language is None and line.startswith("## "):
                section = line[3:].strip()
            if language is None and fence:
                language, start, lines, block_marker = fence.group(1), number, [], marker
                marker = None
            elif language is not None and line.rstrip("\n") == "```":
                if lines and OLD_MARKER.match(lines[0]):
                    raise AssertionError("%s:%d: the docs test marker goes on the line before the block, as "
                                         "<!-- docs test: ... -->" % (page, start + 1))
                found.append(Block(page, start, language, "".join(lines), section, block_marker))
                language = None
            elif language is not None:
                lines.append(line)
            elif marker is not None:
                raise AssertionError("%s:%d: a docs test marker that stands before no block" % (page, number - 1))
            else:
                match = MARKER.match(line.rstrip("\n"))
                marker = match.group(1) if match else None
    if language is not None:
        raise AssertionError("%s:%d: a code block that does not end" % (page, start))
    if marker is not None:
        raise AssertionError("%s: a docs test marker that stands before no block" % page)
    return found


def pages():
    return [os.path.join(SOURCE, "README.md")] + sorted(glob.glob(os.path.join(SOURCE, "docs", "*.md")))


def line_pattern(expected):
    """A line of a transcript as a pattern: "..." stands for any text."""
    return re.compile("^" + ".*".join(re.escape(part) for part in expected.rstrip().split("...")) + "$")


def transcript(text):
    """[(command, [expected lines])] of a console block."""
    steps = []
    for line in text.splitlines():
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line)
        else:
            raise AssertionError("a transcript starts with a $ line: %r" % line)
    return steps


def commands(folder, interpreter):
    """varnctl, varnsim and the interpreter (as python and pypy3) in folder, as an install has
    them: the tool and the simulator of the tree under test, the interpreter of the tests, which
    finds the tree's pyvarn and varnsim on the tests' PYTHONPATH."""
    os.makedirs(folder)
    preload = os.environ.get("LD_PRELOAD")
    export = "export LD_PRELOAD='%s'\n" % preload if preload else ""
    for name, command in (("varnctl", '"%s" "%s"' % (interpreter, VARNCTL)), ("varnsim", '"%s"' % VARNSIM),
                          ("python", '"%s"' % interpreter), ("pypy3", '"%s"' % interpreter)):
        path = os.path.join(folder, name)
        with open(path, "w") as script:
            script.write('#!/bin/sh\n%sexec %s "$@"\n' % (export, command))
        os.chmod(path, 0o755)


class Sandbox:
    """A fresh folder for the blocks of one page, which is also its home: build/ and examples/ of
    the tree under test, varnctl, varnsim and python on the path and in ~/varn/bin (the environment
    the Install section makes), /tmp/ of its own, and the demo bus served behind tmp/ttyRS485."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pyvarn-docs-")
        os.symlink(BUILD, os.path.join(self.root, "build"))
        os.symlink(os.path.join(SOURCE, "examples"), os.path.join(self.root, "examples"))
        os.mkdir(os.path.join(self.root, "tmp"))
        bin_dir = os.path.join(self.root, "bin")
        commands(bin_dir, sys.executable)
        commands(os.path.join(self.root, "varn", "bin"), sys.executable)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], HOME=self.root)
        # The sanitizer runtime the sanitized suites preload is for the interpreter that loads
        # pyvarn: the launchers take it along, the shell and other programs a page starts (ser2net,
        # which then ignores SIGTERM) go without it.
        self.shell_env = {key: value for key, value in self.env.items() if key != "LD_PRELOAD"}
        self.env.pop("VARNCTL_DEVICE", None)
        self.exported = []
        self.link = self.local("/tmp/ttyRS485")
        self.sim = subprocess.Popen(
            [VARNSIM, "--quiet", "--no-unsolicited", "--stdin-eof", "--link", self.local("/tmp/ttyRS485"),
             os.path.join(SOURCE, "examples", "demo-bus.json")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=support.answer_promptly)
        self.device = self.sim.stdout.readline().strip()
        if not self.device:
            self.stop()
            raise RuntimeError("varnsim did not start")

    def relink(self):
        """The link to this sandbox's simulator again, after a block's server replaced it with its own
        and removed it when it stopped."""
        if os.path.lexists(self.link):
            os.remove(self.link)
        os.symlink(self.device, self.link)

    def local(self, text):
        """The text with its /tmp/ paths taken inside the sandbox."""
        return text.replace("/tmp/", self.root + "/tmp/")

    def run(self, command, **options):
        return subprocess.run(command, cwd=self.root, env=options.pop("env", self.env), capture_output=True,
                              text=True, timeout=120, **options)

    def stop(self):
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.sim.stdin.close()
        self.sim.stdout.close()
        shutil.rmtree(self.root)


def run_sh(sandbox, block):
    if block.serves:
        return run_server(sandbox, block)
    done = sandbox.run(["bash", "-e", "-c", sandbox.local(block.text)], env=sandbox.shell_env)
    return outcome(done)


def run_server(sandbox, block):
    """Starts the block's one command, waits for the device path it prints first, stops it with
    SIGINT (Ctrl-C) and expects a clean stop."""
    commands = [line for line in block.text.splitlines() if line.strip() and not line.startswith("#")]
    if len(commands) != 1:
        return False, "a server block holds one command, not %d" % len(commands)
    server = subprocess.Popen(["bash", "-c", "exec " + sandbox.local(commands[0])], cwd=sandbox.root,
                              env=sandbox.shell_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready, _, _ = select.select([server.stdout], [], [], 30)
        first = server.stdout.readline() if ready else ""
        server.send_signal(signal.SIGINT)
        out, err = server.communicate(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        sandbox.relink()
    ok = re.fullmatch(r"/dev/pts/\d+\n", first) is not None and server.returncode == 0
    return ok, "first line %r, exit %s\n%s" % (first, server.returncode, err)


def run_python(sandbox, block):
    text = sandbox.local(block.text)
    name = re.match(r"^# (\w+\.py)\n", text)
    path = os.path.join(sandbox.root, name.group(1) if name else "block.py")
    with open(path, "w") as script:
        script.write(text)
    if name:
        return True, ""  # a later block runs it
    return outcome(sandbox.run([sys.executable, path]))


def run_console(sandbox, block):
    steps = transcript(block.text)
    mark = "@@docs-test-step@@"
    # The page's transcripts are one terminal session: what an earlier one exported holds here.
    script = "".join("%s\n" % sandbox.local(command) for command in sandbox.exported)
    script += "".join("echo %s\n{ %s\n} 2>&1\n" % (mark, sandbox.local(command)) for command, _ in steps)
    sandbox.exported += [command for command, _ in steps if command.startswith("export ")]
    done = sandbox.run(["bash", "-c", script], env=sandbox.shell_env)
    outputs = done.stdout.split(mark + "\n")[1:]
    if len(outputs) != len(steps):
        return False, "the session stopped early:\n" + done.stdout + done.stderr
    for (command, expected), output in zip(steps, outputs):
        got = output.rstrip("\n").split("\n") if output.strip("\n") else []
        wanted = [sandbox.local(line) for line in expected]
        if len(got) != len(wanted) or not all(line_pattern(w).match(g.rstrip()) for w, g in zip(wanted, got)):
            report = "$ %s\nexpected:\n%s\ngot:\n%s" % (command, "\n".join(wanted), "\n".join(got))
            return False, report
    return True, ""


def sanitized():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as cache:
        return "PYVARN_SANITIZE:BOOL=ON" in cache.read()


def run_cpp(sandbox, block):
    source = os.path.join(sandbox.root, "block.cpp")
    with open(source, "w") as program:
        program.write('#include <cassert>\n#include <memory>\n\n#include "exchange.h"\n#include "varnsim.h"\n\n'
                      "int main() {\n%s    return 0;\n}\n" % sandbox.local(block.text))
    binary = os.path.join(sandbox.root, "block")
    flags = ["-fsanitize=address,undefined"] if sanitized() else []
    env = dict(sandbox.env)
    env.pop("LD_PRELOAD", None)  # the sanitized tests preload it for pypy3; the compiler needs none
    built = sandbox.run(["c++", "-std=c++17", "-Wall", "-Wextra", "-I", os.path.join(SOURCE, "core"), "-I",
                         os.path.join(SOURCE, "sim"), source, os.path.join(BUILD, "sim", "libvarnsim_lib.a"),
                         os.path.join(BUILD, "core", "libpyvarn_core.a"), "-pthread", "-o", binary] + flags, env=env)
    if built.returncode:
        return False, "does not compile:\n" + built.stderr
    return outcome(sandbox.run([binary], env=env))


RUNNERS = {"sh": run_sh, "python": run_python, "console": run_console, "cpp": run_cpp}


def outcome(done):
    """(succeeded, report) of a block run as a program."""
    return done.returncode == 0, "exit %d\n%s%s" % (done.returncode, done.stdout, done.stderr)


class MarkerTest(unittest.TestCase):
    """A marker the test cannot place is an error, so that no block runs, or stays unrun, by mistake."""

    def blocks(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".md") as page:
            page.write(text)
            page.flush()
            return blocks_of(page.name)

    def test_markers_stand_on_the_line_before_their_block(self):
        block, = self.blocks("<!-- docs test: not run: needs hardware -->\n```sh\nreboot\n```\n")
        self.assertEqual((block.not_run, block.install_stage, block.serves), ("needs hardware", None, False))
        block, = self.blocks("<!-- docs test: serves until Ctrl-C -->\n```sh\nvarnsim --demo\n```\n")
        self.assertTrue(block.serves)
        block, = self.blocks("<!-- docs test: run by the install stage: slow -->\n```sh\npip install .\n```\n")
        self.assertEqual(block.install_stage, "slow")

    def test_misplaced_or_unknown_markers_fail(self):
        for text in ["<!-- docs test: not run: x -->\n\n```sh\nreboot\n```\n",
                     "<!-- docs test: not run: x -->\ntext\n```sh\nreboot\n```\n",
                     "<!-- docs test: skip -->\n```sh\nreboot\n```\n",
                     "```sh\n# not run by the docs test: x\nreboot\n```\n",
                     "```python\n// not run by the docs test: x\n```\n",
                     "```sh\n# serves until Ctrl-C (the docs test stops it once it has printed its device)\nx\n```\n",
                     "text\n<!-- docs test: not run: x -->\n"]:
            with self.subTest(text=text):
                with self.assertRaises(AssertionError):
                    self.blocks(text)


@unittest.skipUnless(VARNCTL and VARNSIM and BUILD, "VARNCTL, VARNSIM and PYVARN_BUILD_DIR (ctest sets them)")
class DocsTest(unittest.TestCase):
    def test_every_block_names_its_language(self):
        for page in pages():
            for block in blocks_of(page):
                with self.subTest(block=block):
                    self.assertIn(block.language, LANGUAGES)

    def test_pages(self):
        not_run, install_stage = [], []
        for page in pages():
            with self.subTest(page=os.path.relpath(page, SOURCE)):
                sandbox = Sandbox()
                try:
                    for block in blocks_of(page):
                        if block.language == "text":
                            continue
                        if block.not_run:
                            not_run.append("%r: %s" % (block, block.not_run))
                            continue
                        if block.install_stage:
                            install_stage.append("%r: %s" % (block, block.install_stage))
                            continue
                        self.run_block(sandbox, block)
                finally:
                    sandbox.stop()
        print("\nblocks not run:\n  " + "\n  ".join(not_run), file=sys.stderr)
        print("blocks left to the install stage:\n  " + "\n  ".join(install_stage), file=sys.stderr)

    def run_block(self, sandbox, block):
        with self.subTest(block=block):
            # On a busy machine the simulator is now and then late for the 10 ms window, which
            # reads as silence; a page that is wrong fails every time.
            for attempt in range(1, TRIES + 1):
                ok, report = RUNNERS[block.language](sandbox, block)
                if ok or attempt == TRIES:
                    break
                print("%r failed on try %d of %d, runs again:\n%s" % (block, attempt, TRIES, report),
                      file=sys.stderr)
            self.assertTrue(ok, "%r\n%s" % (block, report))


if __name__ == "__main__":
    unittest.main()
