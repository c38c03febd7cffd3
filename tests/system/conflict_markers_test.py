"""tests/check_conflict_markers.sh, the check `make test` runs first: it passes on this
project's tree (the script holds no marker itself) and fails, naming file and line, on a
tracked file that holds any of the markers git writes.

    python3 conflict_markers_test.py --source-dir DIR
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

OPTS = argparse.Namespace()
M = {c: c * 7 for c in "<=>|"}


def check(tree):
    return subprocess.run([os.path.join(OPTS.source_dir, "tests/check_conflict_markers.sh"), tree],
                          capture_output=True, text=True)


class ConflictMarkers(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="twusbd-markers-")
        self.addCleanup(shutil.rmtree, self.tree, ignore_errors=True)
        subprocess.run(["git", "init", "-q", self.tree], check=True)

    def track(self, name, text):
        with open(os.path.join(self.tree, name), "w") as f:
            f.write(text)
        subprocess.run(["git", "-C", self.tree, "add", name], check=True)

    def test_the_project_tree_has_none(self):
        r = check(OPTS.source_dir)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_each_marker_line_in_a_tracked_file_fails_with_its_place(self):
        cases = [
            (M["<"] + " HEAD", 2),
            (M["<"], 2),
            (M["="], 2),
            (M[">"] + " main", 2),
            (M["|"] + " merged common ancestors", 2),
        ]
        for line, number in cases:
            with self.subTest(line=line):
                self.track("notes.md", "intro\n%s\nrest\n" % line)
                r = check(self.tree)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("notes.md:%d:" % number, r.stderr)

    def test_lines_that_only_look_alike_pass(self):
        for line in (M["="] + "=", M["="] + " heading", " " + M["<"], M["<"] + "<", "a " + M[">"]):
            with self.subTest(line=line):
                self.track("notes.md", "intro\n%s\n" % line)
                r = check(self.tree)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_untracked_files_are_not_read(self):
        self.track("notes.md", "clean\n")
        with open(os.path.join(self.tree, "scratch.txt"), "w") as f:
            f.write(M["<"] + " HEAD\n")
        r = check(self.tree)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--source-dir", required=True)
    opts, rest = ap.parse_known_args()
    OPTS.__dict__.update(vars(opts))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
