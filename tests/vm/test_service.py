"""The installed daemon started as its systemd unit starts it: the unit's ExecStart line,
word for word, runs as root in the guest (which has no systemd) with the unit's
/etc/twusbd/config.ini, serves a greeting from the host and stops with status 0 on the
unit's KillSignal.

    python3 test_service.py --guest-dir DIR --log-dir DIR --unit INSTALLED_UNIT
"""
import shlex

import test_daemon
import vmrun
import vmtest

UNIT = None
# Replies stay plain (no LZ4 block) only when this file is the one read.
CONFIG_TEXT = "UseAVAHI=0\nCompressionLimit=-1\n"


def unit_value(path, key):
    with open(path) as f:
        values = [l.split("=", 1)[1].strip() for l in f if l.startswith(key + "=")]
    if len(values) != 1:
        raise RuntimeError("%s: expected one %s= line, found %d" % (path, key, len(values)))
    return values[0]


class Service(vmtest.GuestTestCase):
    group = "service"

    def test_exec_start_line_serves_and_stops_on_the_kill_signal(self):
        g = self.guest
        argv = shlex.split(unit_value(UNIT, "ExecStart"))
        self.assertEqual(argv[1:], ["-c", "/etc/twusbd/config.ini"])
        self.assertEqual(unit_value(UNIT, "KillSignal"), "SIGTERM")
        # The host's /etc is read-only here: a tmpfs with links to its entries stands in for
        # it, where /etc/twusbd can be made as the unit's ConfigurationDirectory= makes it.
        g.run("mkdir -p /tmp/host-etc && mount --bind /etc /tmp/host-etc"
              " && mount -t tmpfs -o mode=755 tmpfs /etc"
              " && ln -s /tmp/host-etc/* /etc/"
              " && mkdir -m 700 /etc/twusbd && printf '%s' > /etc/twusbd/config.ini"
              % CONFIG_TEXT.replace("\n", "\\n"), check=True)
        pid = g.spawn(argv)
        g.wait_output(pid, "press CTRL-C to stop", timeout=20)
        sock = vmrun.connect_forwarded(g.daemon_port)
        try:
            test_daemon.talk_to_server(self, sock)
        finally:
            sock.close()
        r = test_daemon.stop_and_check(self, g, pid)
        self.assertIn("Stopping...", r.out)


def main():
    global UNIT
    UNIT = vmtest.take_option("--unit")
    vmtest.main()


if __name__ == "__main__":
    main()
