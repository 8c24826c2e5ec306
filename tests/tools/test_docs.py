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
NOT_RUN = re.compile(r"^(#|//) not run by the docs test: (\S.*)$")
# Blocks the installed-package stage runs (tests/install/test_readme.py): they build and install
# for minutes, which the docs test leaves to that stage.
INSTALL_STAGE = re.compile(r"^# run by the install stage: (\S.*)$")
# A server that runs until Ctrl-C: one command, which the docs test stops once it has printed the
# device it serves.
SERVES = re.compile(r"^# serves until Ctrl-C \(the docs test stops it once it has printed its device\)$")
TRIES = 3


class Block:
    def __init__(self, page, line, language, text, section):
        self.page, self.line, self.language, self.text = page, line, language, text
        self.section = section  # the heading ("## ...") the block stands under
        first = text.split("\n", 1)[0]
        match = NOT_RUN.match(first)
        self.not_run = match.group(2) if match else None
        match = INSTALL_STAGE.match(first)
        self.install_stage = match.group(1) if match else None
        self.serves = bool(SERVES.match(first))

    def __repr__(self):
        return "%s:%d (%s)" % (os.path.relpath(self.page, SOURCE), self.line, self.language)


def blocks_of(page):
    """The fenced code blocks of a Markdown page, with the line each starts on."""
    found, language, start, lines, section = [], None, 0, [], None
    with open(page) as text:
        for number, line in enumerate(text, 1):
            fence = re.match(r"^```(\S*)\s*$", line)
            if language is None and line.startswith("## "):
                section = line[3:].strip()
            if language is None and fence:
                language, start, lines = fence.group(1), number, []
            elif language is not None and line.rstrip("\n") == "```":
                found.append(Block(page, start, language, "".join(lines), section))
                language = None
            elif language is not None:
                lines.append(line)
    if language is not None:
        raise AssertionError("%s:%d: a code block that does not end" % (page, start))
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
