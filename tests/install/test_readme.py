"""The README's Install and First steps sections as a reader runs them: every block, as written,
in a fresh clone of the checkout, with a home of its own (where the Install block makes ~/varn),
nothing of the tests on the path. The docs test runs First steps against the build tree; this
runs it against the environment the Install block made.

scripts/test-install.sh sets PYVARN_README_CHECKOUT to the fresh clone, once per run."""

import os
import shutil
import subprocess
import tempfile
import unittest

from test_docs import blocks_of, line_pattern, transcript

CHECKOUT = os.environ.get("PYVARN_README_CHECKOUT")
SECTIONS = ("Install", "First steps")


@unittest.skipUnless(CHECKOUT, "runs in a fresh clone that PYVARN_README_CHECKOUT names (scripts/test-install.sh)")
class ReadmeInstallTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="pyvarn-readme-home-")
        self.addCleanup(shutil.rmtree, self.home)
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("PYTHONPATH", "VIRTUAL_ENV", "VARNSIM", "VARNCTL", "PYTHONHOME")}
        self.env["HOME"] = self.home

    def shell(self, text):
        return subprocess.run(["bash", "-e", "-c", text], cwd=CHECKOUT, env=self.env, capture_output=True,
                              text=True, timeout=900)

    def test_install_and_first_steps(self):
        blocks = [block for block in blocks_of(os.path.join(CHECKOUT, "README.md"))
                  if block.section in SECTIONS and block.language != "text" and not block.not_run
                  and not block.serves]  # a server for the examples after First steps: the docs test runs it
        self.assertEqual({block.section for block in blocks}, set(SECTIONS))
        for block in blocks:
            with self.subTest(block=block):
                if block.language == "sh":
                    done = self.shell(block.text)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                elif block.language == "python":
                    name = block.text.split("\n", 1)[0][2:].strip()
                    self.assertTrue(name.endswith(".py"), "a script of the reader's has a name: %r" % block)
                    with open(os.path.join(CHECKOUT, name), "w") as script:
                        script.write(block.text)
                elif block.language == "console":
                    for command, expected in transcript(block.text):
                        done = self.shell(command + " 2>&1")
                        got = done.stdout.rstrip("\n").split("\n")
                        self.assertEqual(len(got), len(expected), "$ %s\n%s" % (command, done.stdout))
                        for want, line in zip(expected, got):
                            self.assertRegex(line.rstrip(), line_pattern(want), "$ %s" % command)
                else:
                    self.fail("%r: no way to run a %s block" % (block, block.language))


if __name__ == "__main__":
    unittest.main()
