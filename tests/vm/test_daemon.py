"""The daemon runs as root in the guest with its USB devices, is reachable from
the host through the forwarded port once it says it listens, answers a
greeting with its server information, and stops on SIGTERM with exit status 0.
Left alone, it sleeps: no thread of it wakes for a device nobody uses or a client that
is silent."""
import re
import signal
import socket
import struct
import time

import vmrun
import vmtest

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
# Replies stay plain (no LZ4 block), so the standard library can read them.
CONFIG_TEXT = "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\n"
LISTENING = "Listening on"


def read_exact(test, sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        test.assertNotEqual(chunk, b"", "the daemon closed the connection")
        data += chunk
    return data


def talk_to_server(test, sock):
    """Greets the daemon from the host and checks its server information."""
    sock.settimeout(10.0)
    echo = (11, 22, 33, 44, 55)
    hello = struct.pack("<B4x5III", 0, *echo, 0, 0)
    sock.sendall(struct.pack("<II", 0, len(hello)) + hello)
    # Pings, and notices of devices the daemon is still finding, may come first.
    for _ in range(100):
        compressed, size = struct.unpack("<II", read_exact(test, sock, 8))
        test.assertEqual(compressed, 0, "a plain frame was expected")
        body = read_exact(test, sock, size)
        if body[0] not in (12, 16):  # ping, device info
            break
    test.assertEqual(len(body), 477, "MSG_SERVER_INFO is 477 bytes")
    test.assertEqual(body[0], 1)
    test.assertEqual(struct.unpack("<5I", body[5:25]), echo)
    test.assertEqual(body[33], 8)
    test.assertEqual(tuple(body[217:220]), (3, 3, 9))
    identifier = body[162:199].split(b"\0")[0]
    test.assertEqual(len(identifier), 36, identifier)
    test.assertNotEqual(body[201:217], bytes(16), "the connection has a uuid")


def stop_and_check(test, guest, pid):
    """SIGTERM ends the daemon with status 0 and its port closes."""
    guest.signal(pid, signal.SIGTERM)
    r = guest.wait(pid, timeout=30)
    test.assertFalse(r.timed_out, "twusbd still runs 30 s after SIGTERM:\n%s%s" % (r.out, r.err))
    test.assertEqual(r.rc, 0, "exit status after SIGTERM; output:\n%s%s" % (r.out, r.err))
    with test.assertRaises(vmrun.GuestError, msg="port still open after the daemon stopped"):
        vmrun.connect_forwarded(guest.daemon_port, timeout=2).close()
    return r


class Daemon(vmtest.GuestTestCase):
    group = "daemon"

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

        self.assertTrue(listening, "no %r line within 20 s:\n%s%s" % (LISTENING, r.out, r.err))
        sock = vmrun.connect_forwarded(g.daemon_port)
        try:
            talk_to_server(self, sock)
        finally:
            sock.close()

        stop_and_check(self, g, pid)

    def test_idle_daemon_does_not_wake_per_device_or_connection(self):
        """An idle daemon's threads wake fewer times in all than once per second for each
        shared device and each connected client (each device's reaper used to look once a
        second, the reverse-client thread ten times, each connection's ping and monitor
        threads once a second each): counted wake-ups, not time, so a busy host cannot make
        it fail."""
        g = self.guest
        # The clients below answer no pings: a long timeout keeps them.
        text = CONFIG_TEXT + "PingTimeout=120\n"
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, text.replace("\n", "\\n"), CONFIG), check=True)
        pid = g.spawn("echo \"daemon pid $$\"; exec %s -r stdout -c %s" % (vmtest.OPTS.twusbd, CONFIG))
        self.addCleanup(lambda: g.read(pid).rc is None and (g.signal(pid, signal.SIGKILL), g.wait(pid)))
        # Listening, and every device of the guest found (the keyboard, mouse, serial adapter,
        # audio device, disk and tablet).
        self.wait_for(pid, lambda t: LISTENING in t and len(set(vmtest.DAEMON_FOUND.findall(t))) >= 6,
                      "listening with every device", timeout=40)
        out = g.read(pid).out
        devices = len(set(vmtest.DAEMON_FOUND.findall(out)))
        clients = []
        for _ in range(8):
            sock = vmrun.connect_forwarded(g.daemon_port)
            clients.append(sock)
            self.addCleanup(sock.close)
            talk_to_server(self, sock)
        time.sleep(1)
        daemon = int(re.search(r"^daemon pid (\d+)$", out, re.M).group(1))
        count = ("cat /proc/%d/task/*/status | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'" % daemon)
        seconds = 6
        before = int(g.run(count, check=True).out)
        time.sleep(seconds)
        woken = int(g.run(count, check=True).out) - before
        self.assertLess(woken, (devices + len(clients)) * seconds, "%d wake-ups in %d s with %d idle devices and %d "
                        "idle clients" % (woken, seconds, devices, len(clients)))
        for sock in clients:
            sock.close()
        stop_and_check(self, g, pid)


if __name__ == "__main__":
    vmtest.main()
