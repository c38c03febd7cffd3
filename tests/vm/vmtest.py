"""Shared frame of the guest test groups: one guest boot per group (test
module), the kernel log checked after the group, command-line options given
by CMake.

    python3 test_X.py --guest-dir DIR --log-dir DIR [--twusbd PATH] [unittest options]
"""
import argparse
import re
import signal
import sys
import time
import unittest

import vmrun

OPTS = argparse.Namespace(guest_dir=None, log_dir=None, twusbd=None)
# What the daemon logs once it accepts clients, and for each device it shares.
DAEMON_LISTENING = "Listening on"
DAEMON_FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f]{4}:[0-9a-f]{4}\] ".*" at address (\d+)')


class GuestTestCase(unittest.TestCase):
    """Boots one guest for all tests of the class; fails (never skips) when it cannot."""
    group = "guest"
    devices = None  # None: vmrun.default_devices()
    machine = "q35"

    @classmethod
    def setUpClass(cls):
        if not OPTS.guest_dir or not OPTS.log_dir:
            raise RuntimeError("--guest-dir and --log-dir are required")
        cls.guest = vmrun.Guest(cls.group, OPTS.guest_dir, OPTS.log_dir, devices=cls.devices,
                                host_paths=[OPTS.twusbd], machine=cls.machine)
        try:
            cls.guest.start()
        except BaseException:
            cls.guest.close()
            raise
        print("\n[%s] guest ready in %.1f s, logs in %s"
              % (cls.group, cls.guest.boot_seconds, cls.guest.log_dir), file=sys.stderr)

    def wait_guest(self, condition, what, timeout=15):
        """Waits until the shell condition holds in the guest; fails with what after timeout s."""
        deadline = time.monotonic() + timeout
        while self.guest.run(condition).rc != 0:
            if time.monotonic() > deadline:
                self.fail(what)
            time.sleep(0.3)

    def output(self, pid):
        """The result so far of a command spawned in the guest, and its stdout and stderr."""
        r = self.guest.read(pid)
        return r, r.out + r.err

    def wait_for(self, pid, predicate, what, timeout=20):
        """Waits until predicate holds for the spawned command's output and returns that
        output; fails when the command exits first or after timeout s."""
        deadline = time.monotonic() + timeout
        while True:
            r, text = self.output(pid)
            if predicate(text):
                return text
            if r.rc is not None:
                self.fail("twusbd exited with status %s while waiting for %s:\n%s" % (r.rc, what, text))
            if time.monotonic() > deadline:
                self.fail("no %s within %d s:\n%s" % (what, timeout, text))
            time.sleep(0.2)

    def spawn_daemon(self, config, shared, timeout=40):
        """Starts twusbd with the configuration file config, logging to stdout, and waits
        until it listens and has found every device address in shared; the daemon is
        killed at clean-up when a test leaves it running. Returns its pid."""
        g = self.guest
        pid = g.spawn([OPTS.twusbd, "-r", "stdout", "-c", config])
        self.addCleanup(lambda: g.read(pid).rc is None and (g.signal(pid, signal.SIGKILL), g.wait(pid)))
        self.wait_for(pid, lambda t: DAEMON_LISTENING in t and set(shared) <= {int(a) for a in DAEMON_FOUND.findall(t)},
                      "listening with every device", timeout=timeout)
        return pid

    def stop_daemon(self, pid, sig=signal.SIGTERM):
        """Signals the daemon spawned as pid, checks that it ends with status 0 (within 60 s:
        a hang guard) and returns its output."""
        g = self.guest
        g.signal(pid, sig)
        r = g.wait(pid, timeout=60)
        self.assertFalse(r.timed_out, "twusbd still runs 60 s after the signal:\n%s%s" % (r.out, r.err))
        self.assertEqual(r.rc, 0, "exit status after the signal; output:\n%s%s" % (r.out, r.err))
        return r.out + r.err

    @classmethod
    def tearDownClass(cls):
        try:
            cls.guest.check_kernel_log()
        finally:
            cls.guest.close()


def take_option(name):
    """Removes "name VALUE" from the command line and returns VALUE; exits with status 2
    when the option is missing (a group's own required option)."""
    argv = sys.argv[1:]
    if name in argv and argv.index(name) + 1 < len(argv):
        at = argv.index(name)
        value = argv[at + 1]
        del argv[at:at + 2]
        sys.argv = [sys.argv[0]] + argv
        return value
    print("%s PATH is required" % name, file=sys.stderr)
    sys.exit(2)


def main():
    ap = argparse.ArgumentParser(add_help=False)
    ap.add_argument("--guest-dir")
    ap.add_argument("--log-dir")
    ap.add_argument("--twusbd")
    opts, rest = ap.parse_known_args()
    OPTS.__dict__.update(vars(opts))
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)
