"""What the Makefile's commands build, read from `make -n` (nothing is run): running or
installing the daemon builds the twusbd target alone; `make test` builds every target
of every variant. The command of `make run` that makes config.ini is run alone, in a
temporary folder.

    python3 makefile_test.py --source-dir DIR
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

OPTS = argparse.Namespace()


def build_commands(goal):
    """The `cmake --build` lines that `make GOAL` would run, as word lists."""
    return [line.split() for line in planned(goal) if re.match(r"\s*cmake --build ", line)]


def planned(goal):
    """The command lines that `make GOAL` would run."""
    r = subprocess.run([shutil.which("make") or "make", "-n", "-C", OPTS.source_dir, goal, "JOBS=4"],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("make -n %s failed:\n%s%s" % (goal, r.stdout, r.stderr))
    return r.stdout.splitlines()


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

    def test_run_makes_a_config_ini_that_only_its_owner_reads(self):
        # The file holds commands run as root and the administration password.
        making = [l for l in planned("run") if "config.ini" in l and "twusbd" not in l]
        self.assertEqual(len(making), 1, making)
        with tempfile.TemporaryDirectory() as folder:
            saved = os.umask(0o022)
            try:
                r = subprocess.run(["/bin/bash", "-c", making[0]], cwd=folder, capture_output=True, text=True)
            finally:
                os.umask(saved)
            self.assertEqual(r.returncode, 0, r.stderr)
            info = os.stat(os.path.join(folder, "config.ini"))
            self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
            self.assertEqual(info.st_size, 0)
            # A file already there is left as it is.
            path = os.path.join(folder, "config.ini")
            with open(path, "w") as f:
                f.write("TCPPort=7000\n")
            os.chmod(path, 0o640)
            subprocess.run(["/bin/bash", "-c", making[0]], cwd=folder, check=True)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o640)
            with open(path) as f:
                self.assertEqual(f.read(), "TCPPort=7000\n")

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
