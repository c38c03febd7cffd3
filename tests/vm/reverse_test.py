"""Reverse clients on a real kernel: twusbd runs as root in the test guest with a
ReverseClients entry naming a port on the guest's own loopback, where reverse_client.py
(also in the guest) listens. The daemon connects within one retry period of the
listener opening, the client greets it, lists the emulated devices, binds the keyboard
and reads its device descriptor through that connection; no second connection is made
while it is up; after the client goes away it is connected again and binds the
keyboard anew. Once plain and once with TLS, the client checking the daemon's
certificate against the test CA (certificates made on the host with the openssl command).

    python3 reverse_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import os
import re
import signal
import subprocess
import time

import vmtest

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
REVERSE_PORT = 7600
PERIOD = 3
# A closed client is removed after PingTimeout; the next pass then connects again.
BASE = ("UseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingInterval=1\nPingTimeout=3\n"
        "ReverseClientsRetryPeriod=%d\nReverseClients=127.0.0.1:%d\n" % (PERIOD, REVERSE_PORT))
LISTENING = "Listening on"
FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f]{4}:[0-9a-f]{4}\] ".*" at address (\d+)')
# keyboard 1-1, mouse 1-2, serial 1-3, tablet 1-4.1, audio 1-5, storage 2-6
SHARED = {11, 12, 13, 141, 15, 26}
KEYBOARD = 11
# Generous: the guest runs under TCG on a loaded machine.
MARGIN = 5


class Reverse(vmtest.GuestTestCase):
    group = "reverse"

    @classmethod
    def setUpClass(cls):
        cls.certs = os.path.join(vmtest.OPTS.log_dir, "reverse-certs")
        subprocess.run(["bash", os.path.join(HERE, "..", "system", "make_test_certs.sh"), cls.certs],
                       check=True, capture_output=True)
        super().setUpClass()

    def start_daemon(self, extra):
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("rm -rf %s && mkdir -p %s" % (CONFIG_DIR, CONFIG_DIR), check=True)
        g.run("cat > %s <<'TWUSBD_EOF'\n%sTWUSBD_EOF" % (CONFIG, BASE + extra), check=True)
        pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        self.addCleanup(lambda: g.read(pid).rc is None and (g.signal(pid, signal.SIGKILL), g.wait(pid)))
        self.wait_for(pid, lambda t: LISTENING in t and SHARED <= {int(a) for a in FOUND.findall(t)},
                      "the listener and every shared device", timeout=40)
        return pid

    def serve_reverse_client(self, extra, ca=None):
        g = self.guest
        daemon = self.start_daemon(extra)
        # Nobody listens yet: the first passes fail silently. The listener opens between
        # two passes, so the next pass, within one period, connects.
        time.sleep(PERIOD + 1)
        command = ["python3", os.path.join(HERE, "reverse_client.py"), "--port", str(REVERSE_PORT),
                   "--first-within", str(PERIOD + MARGIN), "--gone-within", str(3 + 2 + PERIOD + 2 * MARGIN),
                   "--quiet", str(3 * PERIOD + 1), "--device", str(KEYBOARD), "--sysfs", "1-1"]
        if ca:
            command += ["--ca", ca]
        client = g.spawn(command)
        r = g.wait(client, timeout=120)
        log = self.stop_daemon(daemon)
        self.assertFalse(r.timed_out, "the reverse client still runs after 120 s:\n%s%s" % (r.out, r.err))
        self.assertEqual(r.rc, 0, "reverse client:\n%s%s\ndaemon:\n%s" % (r.out, r.err, log))
        lines = r.out.splitlines()
        for line in ("greeted", "bind %d 1" % KEYBOARD, "control status 0 length 18 equals sysfs",
                     "no second connection in %d s" % (3 * PERIOD + 1), "done"):
            self.assertIn(line, lines, r.out)
        self.assertEqual(lines.count("greeted"), 2, r.out)
        self.assertEqual(lines.count("bind %d 1" % KEYBOARD), 2, r.out)
        lists = [line.split()[1:] for line in lines if line.startswith("list ")]
        self.assertEqual(len(lists), 2, r.out)
        for listed in lists:
            self.assertEqual({int(entry.split(":")[0]) for entry in listed}, SHARED, r.out)
        # The second connection finds the keyboard free again: the first one's binding
        # was released when that connection was removed.
        self.assertIn("%d:1" % KEYBOARD, lists[1], r.out)
        self.assertIn("successfully removed (reason:timeout)", log)
        self.assertIn("UNBOUND from connection", log)
        return r.out

    def test_1_plain_reverse_connection(self):
        self.serve_reverse_client("TCPPort=7575\n")

    def test_2_tls_reverse_connection(self):
        out = self.serve_reverse_client(
            "SSLPort=7575\nSSLCert=%s\n" % os.path.join(self.certs, "server.pem"),
            ca=os.path.join(self.certs, "ca.pem"))
        self.assertEqual(out.count("certificate verified"), 2, out)


if __name__ == "__main__":
    vmtest.main()
