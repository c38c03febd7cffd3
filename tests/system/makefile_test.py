"""What the Makefile's commands build, read from `make -n` (nothing is run): running or
installing the daemon builds the twusbd target alone; `make test` builds every target
of every variant.

    python3 makefile_test.py --source-dir DIR
"""
import argparse
import re
import shutil
import subprocess
import sys
import unittest

OPTS = argparse.Namespace()


def build_commands(goal):
    """The `cmake --build` lines that `make GOAL` would run, as word lists."""
    r = subprocess.run([shutil.which("make") or "make", "-n", "-C", OPTS.source_dir, goal, "JOBS=4"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("make -n %s failed:\n%s%s" % (goal, r.stdout, r.stderr))
    return [line.split() for line in r.stdout.splitlines() if re.match(r"\s*cmake --build ", line)]


def targets(words):
    return [words[i + 1] for i, w in enumerate(words[:-1]) if w == "--target"]


class MakefileBuilds(unittest.TestCase):
    def test_run_and_install_build_the_daemon_alone(self):
        for goal in ("run", "install"):
            with self.subTest(goal=goal):
                commands = build_commands(goal)
                self.assertTrue(commands, "make %s builds nothing" % goal)
                for words in commands:
                    self.assertEqual(targets(words), ["twusbd"], " ".join(words))

    def test_make_test_builds_every_target_of_each_variant(self):
        commands = build_commands("test")
        built = {words[2] for words in commands}
        self.assertTrue({"build", "build-asan", "build-tsan"} <= built, commands)
        for words in commands:
            self.assertEqual(targets(words), [], " ".join(words))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    opts, rest = ap.parse_known_args()
    OPTS.__dict__.update(vars(opts))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
