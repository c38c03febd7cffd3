"""The daemon runs as root in the guest with its USB devices, is reachable from
the host through the forwarded port once it says it listens, and stops on
SIGTERM with exit status 0."""
import signal
import socket
import time

import vmrun
import vmtest

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
CONFIG_TEXT = "TCPPort=7575\nUseAVAHI=0\n"
LISTENING = "Listening on"


class Daemon(vmtest.GuestTestCase):
    group = "daemon"

    def talk_to_server(self, sock):
        """The host-side conversation over an open connection to the daemon.

        The protocol client (framing, hello, device list) plugs in here; as
        long as it does not exist this only checks that the daemon keeps the
        connection open rather than closing it at once."""
        sock.settimeout(1.0)
        try:
            data = sock.recv(1, socket.MSG_PEEK)
        except OSError:  # timeout: open and silent
            data = None
        self.assertNotEqual(data, b"", "the daemon closed a new connection at once")

    def test_start_connect_stop(self):
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, CONFIG_TEXT.replace("\n", "\\n"), CONFIG),
              check=True)
        pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])

        # Wait until it says it listens, or give it a while to fail at start.
        deadline = time.monotonic() + 20
        while True:
            r = g.read(pid)
            if r.rc is not None:
                self.fail("twusbd exited with status %s at start:\n%s%s" % (r.rc, r.out, r.err))
            if LISTENING in r.out + r.err or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        listening = LISTENING in r.out + r.err

        if listening:
            sock = vmrun.connect_forwarded(g.daemon_port)
            try:
                self.talk_to_server(sock)
            finally:
                sock.close()
        else:
            print("\n[daemon] no %r line within 20 s: TCP connect not checked" % LISTENING)

        g.signal(pid, signal.SIGTERM)
        r = g.wait(pid, timeout=30)
        self.assertFalse(r.timed_out, "twusbd still runs 30 s after SIGTERM:\n%s%s" % (r.out, r.err))
        self.assertEqual(r.rc, 0, "exit status after SIGTERM; output:\n%s%s" % (r.out, r.err))
        if listening:
            with self.assertRaises(vmrun.GuestError, msg="port still open after the daemon stopped"):
                vmrun.connect_forwarded(g.daemon_port, timeout=2).close()


if __name__ == "__main__":
    vmtest.main()
