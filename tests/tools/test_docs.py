"""The docs test: every command and code block of README.md and docs/*.md runs against the
simulator and must do what the page says (docs/testing.md describes the rules)."""

import glob
import os
import re
import shutil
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
TRIES = 3


class Block:
    def __init__(self, page, line, language, text):
        self.page, self.line, self.language, self.text = page, line, language, text
        first = text.split("\n", 1)[0]
        match = NOT_RUN.match(first)
        self.not_run = match.group(2) if match else None

    def __repr__(self):
        return "%s:%d (%s)" % (os.path.relpath(self.page, SOURCE), self.line, self.language)


def blocks_of(page):
    """The fenced code blocks of a Markdown page, with the line each starts on."""
    found, language, start, lines = [], None, 0, []
    with open(page) as text:
        for number, line in enumerate(text, 1):
            fence = re.match(r"^```(\S*)\s*$", line)
            if language is None and fence:
                language, start, lines = fence.group(1), number, []
            elif language is not None and line.rstrip("\n") == "```":
                found.append(Block(page, start, language, "".join(lines)))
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


class Sandbox:
    """A fresh folder for the blocks of one page: build/ and examples/ of the tree under test,
    varnctl and pypy3 on the path (the tool of the tree, the interpreter of the tests), /tmp/ of
    its own, and the demo bus served behind tmp/ttyRS485."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="pyvarn-docs-")
        os.symlink(BUILD, os.path.join(self.root, "build"))
        os.symlink(os.path.join(SOURCE, "examples"), os.path.join(self.root, "examples"))
        os.mkdir(os.path.join(self.root, "tmp"))
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        # The sanitizer runtime the sanitized suites preload is for the interpreter that loads
        # pyvarn: the launchers take it along, the shell and other programs a page starts (ser2net,
        # which then ignores SIGTERM) go without it.
        preload = os.environ.get("LD_PRELOAD")
        export = "export LD_PRELOAD='%s'\n" % preload if preload else ""
        for name, command in (("varnctl", '"%s" "%s"' % (sys.executable, VARNCTL)),
                              ("pypy3", '"%s"' % sys.executable)):
            path = os.path.join(bin_dir, name)
            with open(path, "w") as script:
                script.write('#!/bin/sh\n%sexec %s "$@"\n' % (export, command))
            os.chmod(path, 0o755)
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        self.shell_env = {key: value for key, value in self.env.items() if key != "LD_PRELOAD"}
        self.env.pop("VARNCTL_DEVICE", None)
        self.exported = []
        self.sim = subprocess.Popen(
            [VARNSIM, "--quiet", "--no-unsolicited", "--stdin-eof", "--link", self.local("/tmp/ttyRS485"),
             os.path.join(SOURCE, "examples", "demo-bus.json")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, preexec_fn=support.answer_promptly)
        if not self.sim.stdout.readline():
            self.stop()
            raise RuntimeError("varnsim did not start")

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
    done = sandbox.run(["bash", "-e", "-c", sandbox.local(block.text)], env=sandbox.shell_env)
    return outcome(done)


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
        not_run = []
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
                        self.run_block(sandbox, block)
                finally:
                    sandbox.stop()
        print("\nblocks not run:\n  " + "\n  ".join(not_run), file=sys.stderr)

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
