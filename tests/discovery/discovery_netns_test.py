#!/usr/bin/python3
"""Service discovery checked against real peers.

Two network namespaces joined by a veth pair: python3-zeroconf runs in the peer's, the
daemon (and, for the service file, a real avahi-daemon in a private mount namespace) in the
other. Needs root. The script makes the namespaces, runs its tests inside the peer's one and
removes them at the end; only the private addresses of the pair are used, so nothing leaves
the two namespaces.
"""

import argparse
import json
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

NS_PEER = os.environ.get("TWUSBD_NS_PEER", "")
NS_DAEMON = os.environ.get("TWUSBD_NS_DAEMON", "")
VETH_DAEMON = os.environ.get("TWUSBD_VETH_DAEMON", "")
PEER_ADDRESS = "10.231.7.1"
DAEMON_ADDRESS = "10.231.7.2"
ADDED_ADDRESS = "10.231.7.3"
TWUSBD = ""

TYPE = "_twusb._tcp.local."
SSL_TYPE = "_ssl_twusb._tcp.local."
NAME = "Tarnwick USB Sharing." + TYPE
BASE_CONFIG = "NetworkInterface=0.0.0.0\nTCPPort=0\nAutoAttachToKernel=1\nCompressionLimit=-1\n"


def run(*command, **options):
    subprocess.run(command, check=True, **options)


def make_namespaces():
    suffix = str(os.getpid())
    names = {"TWUSBD_NS_PEER": "twdp" + suffix, "TWUSBD_NS_DAEMON": "twdd" + suffix,
             "TWUSBD_VETH_PEER": "twvp" + suffix, "TWUSBD_VETH_DAEMON": "twvd" + suffix}
    peer, daemon = names["TWUSBD_NS_PEER"], names["TWUSBD_NS_DAEMON"]
    vpeer, vdaemon = names["TWUSBD_VETH_PEER"], names["TWUSBD_VETH_DAEMON"]
    run("ip", "netns", "add", peer)
    run("ip", "netns", "add", daemon)
    run("ip", "link", "add", vpeer, "netns", peer, "type", "veth", "peer", "name", vdaemon, "netns", daemon)
    for ns, dev, address in ((peer, vpeer, PEER_ADDRESS), (daemon, vdaemon, DAEMON_ADDRESS)):
        run("ip", "-n", ns, "addr", "add", address + "/24", "dev", dev)
        run("ip", "-n", ns, "link", "set", dev, "up")
        run("ip", "-n", ns, "link", "set", "lo", "up")
    return names


def remove_namespaces(names):
    for key in ("TWUSBD_NS_PEER", "TWUSBD_NS_DAEMON"):
        subprocess.run(["ip", "netns", "del", names[key]], stderr=subprocess.DEVNULL)


def wait_until(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def read_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise AssertionError("the daemon closed the connection")
        data += chunk
    return data


def greet(address, port):
    """The server identifier from the daemon's answer to a hello (plain frames)."""
    with socket.create_connection((address, port), timeout=10) as sock:
        hello = struct.pack("<B4x5III", 0, 1, 2, 3, 4, 5, 0, 0)
        sock.sendall(struct.pack("<II", 0, len(hello)) + hello)
        while True:
            compressed, size = struct.unpack("<II", read_exact(sock, 8))
            body = read_exact(sock, size)
            if compressed == 0 and body[0] == 1:
                return body[162:199].split(b"\0")[0]


class Daemon:
    """twusbd in the daemon's namespace. Its standard error goes to a file: with the log
    in its own file, whatever appears there (a sanitizer's report above all) is a fault."""

    def __init__(self, config):
        self.dir = tempfile.mkdtemp(prefix="twusbd-netns-")
        self.log_path = os.path.join(self.dir, "twusbd.log")
        self.config_path = os.path.join(self.dir, "config.ini")
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        with open(self.config_path, "wb") as f:
            f.write(config.encode("utf-8", "surrogateescape"))
        with open(self.stderr_path, "wb") as stderr:
            # ip netns exec runs the daemon in its own process: the pid is the daemon's.
            self.process = subprocess.Popen(
                ["ip", "netns", "exec", NS_DAEMON, TWUSBD, "-r", self.log_path, "-c", self.config_path],
                cwd=self.dir, stdout=subprocess.DEVNULL, stderr=stderr)
        self.port = None
        self.finished = False

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def counts(self):
        """Open descriptors and threads of the daemon."""
        proc = "/proc/%d" % self.process.pid
        assert os.readlink(proc + "/exe") == os.path.realpath(TWUSBD), os.readlink(proc + "/exe")
        return len(os.listdir(proc + "/fd")), len(os.listdir(proc + "/task"))

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_listening(self, seconds=20):
        def port():
            match = re.search(r"Listening on \S+ at port (\d+)", self.log())
            return int(match.group(1)) if match else None
        self.port = wait_until(port, seconds)
        return self.port

    def stop(self, seconds=20):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None

    def finish(self, test):
        """Stops the daemon and fails the test unless it exited 0 with nothing on
        standard error."""
        if self.finished:
            return
        self.finished = True
        try:
            code = self.stop()
            test.assertEqual(code, 0, self.log() + self.stderr())
            test.assertEqual(self.stderr(), "", "the daemon wrote to standard error")
        finally:
            subprocess.run(["rm", "-rf", self.dir])


class Browser:
    """Records what a zeroconf browser of one type sees, with the time of each event."""

    def __init__(self, zc, service_type):
        from zeroconf import ServiceBrowser
        self.events = []
        self.lock = threading.Lock()
        self.browser = ServiceBrowser(zc, service_type, handlers=[self.on_change])

    def on_change(self, zeroconf, service_type, name, state_change):
        with self.lock:
            self.events.append((time.monotonic(), state_change.name, name))

    def seen(self, kind, name, after=0.0):
        with self.lock:
            return [t for t, k, n in self.events if k == kind and n == name and t >= after]

    def cancel(self):
        self.browser.cancel()


class DiscoveryTest(unittest.TestCase):
    identifier = None

    @classmethod
    def setUpClass(cls):
        # The identifier the daemon gives in its greeting; every announcement must carry it.
        daemon = Daemon(BASE_CONFIG + "UseAVAHI=0\n")
        try:
            assert daemon.wait_listening(), daemon.log()
            cls.identifier = greet(DAEMON_ADDRESS, daemon.port)
        finally:
            daemon.finish(unittest.TestCase())
        assert len(cls.identifier) == 36, cls.identifier

    def setUp(self):
        from zeroconf import Zeroconf
        self.zc = Zeroconf(interfaces=[PEER_ADDRESS])
        self.daemons = []
        self.browsers = []

    def tearDown(self):
        for browser in self.browsers:
            browser.cancel()
        self.zc.close()
        faults = []
        for daemon in self.daemons:
            try:
                daemon.finish(self)
            except AssertionError as fault:
                faults.append(str(fault))
        if faults:
            self.fail("\n".join(faults))

    def start(self, config):
        daemon = Daemon(BASE_CONFIG + config)
        self.daemons.append(daemon)
        self.assertTrue(daemon.wait_listening(), daemon.log())
        return daemon

    def browse(self, service_type):
        browser = Browser(self.zc, service_type)
        self.browsers.append(browser)
        return browser

    def resolve(self, service_type, name, seconds=20, check=lambda info: True):
        """The name resolved (port, TXT and addresses known) and passing check, within the time."""
        def attempt():
            info = self.zc.get_service_info(service_type, name, timeout=2000)
            if info is not None and info.port and check(info):
                return info
            return None
        return wait_until(attempt, seconds, step=0.2)

    def expected_txt(self):
        return bytes([len(self.identifier)]) + self.identifier

    def test_a_peer_resolves_the_service_with_the_bound_port_and_the_identifier(self):
        daemon = self.start("")
        info = self.resolve(TYPE, NAME)
        self.assertIsNotNone(info, daemon.log())
        self.assertEqual(info.port, daemon.port)
        self.assertEqual(info.text, self.expected_txt())
        self.assertIn(DAEMON_ADDRESS, info.parsed_addresses())
        # The announced address and port lead to the daemon itself.
        self.assertEqual(greet(DAEMON_ADDRESS, info.port), self.identifier)
        self.assertIn("Callback: " + NAME + " Name Registered", daemon.log())

    def test_with_a_certificate_the_ssl_name_and_type_are_announced(self):
        cert = os.path.join(tempfile.mkdtemp(prefix="twusbd-cert-"), "server.pem")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cert, "-out", cert,
            "-days", "2", "-subj", "/CN=twusbd-discovery-test", "-batch", stderr=subprocess.DEVNULL)
        daemon = self.start("SSLCert=%s\n" % cert)
        name = "Tarnwick USB Sharing (SSL)." + SSL_TYPE
        info = self.resolve(SSL_TYPE, name)
        self.assertIsNotNone(info, daemon.log())
        self.assertEqual(info.port, daemon.port)
        self.assertEqual(info.text, self.expected_txt())
        self.assertIsNone(self.zc.get_service_info(TYPE, NAME, timeout=1500))
        subprocess.run(["rm", "-rf", os.path.dirname(cert)])

    def test_a_name_held_by_a_peer_makes_the_daemon_take_the_alternative_name(self):
        from zeroconf import ServiceInfo
        held = ServiceInfo(TYPE, NAME, port=9, properties=b"\x04peer", server="name-holder.local.",
                           addresses=[socket.inet_aton(PEER_ADDRESS)])
        self.zc.register_service(held)
        daemon = self.start("")
        alternative = "Tarnwick USB Sharing #2." + TYPE
        info = self.resolve(TYPE, alternative)
        self.assertIsNotNone(info, daemon.log())
        self.assertEqual(info.port, daemon.port)
        self.assertEqual(info.text, self.expected_txt())
        self.assertTrue(wait_until(lambda: "Callback: " + alternative + " Name Registered" in daemon.log(), 10),
                        daemon.log())
        self.zc.unregister_service(held)

    def test_a_host_name_held_by_a_peer_makes_the_daemon_announce_under_the_next_host_name(self):
        from zeroconf import ServiceInfo
        # Both namespaces share the machine's host name; the peer claims it first.
        host = socket.gethostname().split(".")[0].lower()
        holder = ServiceInfo("_holder._tcp.local.", "holder._holder._tcp.local.", port=9, server=host + ".local.",
                             addresses=[socket.inet_aton(PEER_ADDRESS)])
        self.zc.register_service(holder)
        daemon = self.start("")

        # zeroconf does not answer the ANY question of a host-name probe, so the peer keeps
        # announcing its address record under the name until the daemon gives the name up.
        from zeroconf import DNSAddress, DNSOutgoing, const
        def claim(info):
            out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
            out.add_answer_at_time(DNSAddress(host + ".local.", const._TYPE_A, const._CLASS_IN | const._CLASS_UNIQUE,
                                              120, socket.inet_aton(PEER_ADDRESS)), 0)
            self.zc.send(out)
            return info.server.lower() != host + ".local."
        info = self.resolve(TYPE, NAME, seconds=30, check=claim)
        self.assertIsNotNone(info, daemon.log())
        self.assertEqual(info.server.lower(), host + "-2.local.")
        self.assertEqual(info.port, daemon.port)
        self.assertIn(DAEMON_ADDRESS, info.parsed_addresses())
        self.zc.unregister_service(holder)

    def test_a_new_address_makes_the_daemon_announce_again_with_it(self):
        daemon = self.start("")
        self.assertIsNotNone(self.resolve(TYPE, NAME), daemon.log())
        browser = self.browse(TYPE)
        self.assertTrue(wait_until(lambda: browser.seen("Added", NAME), 10))
        added = time.monotonic()
        run("ip", "-n", NS_DAEMON, "addr", "add", ADDED_ADDRESS + "/24", "dev", VETH_DAEMON)
        try:
            # The responder withdraws the service, starts again and registers once more.
            self.assertTrue(wait_until(lambda: browser.seen("Removed", NAME, added), 10), browser.events)
            self.assertTrue(wait_until(lambda: browser.seen("Added", NAME, added), 20), browser.events)
            self.assertEqual(daemon.log().count("Callback: " + NAME + " Name Registered"), 2, daemon.log())
            info = self.resolve(TYPE, NAME, check=lambda i: ADDED_ADDRESS in i.parsed_addresses())
            self.assertIsNotNone(info, daemon.log())
            self.assertEqual(info.port, daemon.port)
        finally:
            run("ip", "-n", NS_DAEMON, "addr", "del", ADDED_ADDRESS + "/24", "dev", VETH_DAEMON)

    def test_descriptors_and_threads_stay_flat_over_responder_restarts(self):
        daemon = self.start("")
        registered = "Callback: " + NAME + " Name Registered"
        self.assertTrue(wait_until(lambda: registered in daemon.log(), 20), daemon.log())
        time.sleep(1)
        before = daemon.counts()
        added = []
        try:
            # Each new address restarts the responder: a new server, sockets and threads.
            for restart in range(1, 5):
                address = "10.231.7.%d/24" % (10 + restart)
                run("ip", "-n", NS_DAEMON, "addr", "add", address, "dev", VETH_DAEMON)
                added.append(address)
                self.assertTrue(wait_until(lambda: daemon.log().count(registered) == restart + 1, 30),
                                daemon.log())
        finally:
            for address in added:
                run("ip", "-n", NS_DAEMON, "addr", "del", address, "dev", VETH_DAEMON)
        time.sleep(1)
        self.assertEqual(daemon.counts(), before, "(descriptors, threads) after four restarts")

    def test_sigterm_withdraws_the_service_within_three_seconds(self):
        daemon = self.start("")
        browser = self.browse(TYPE)
        self.assertTrue(wait_until(lambda: browser.seen("Added", NAME), 20), daemon.log())
        stopped = time.monotonic()
        daemon.process.send_signal(signal.SIGTERM)
        self.assertTrue(wait_until(lambda: browser.seen("Removed", NAME, stopped), 3.0, step=0.05),
                        browser.events)
        self.assertEqual(daemon.stop(), 0, daemon.log())

    def announce_through_avahi(self, name_line, announced, environment=None):
        """twusbd writes its service file with the DNSFriendlyName line given, for a real
        avahi-daemon: avahi must announce it under the announced name and withdraw it
        after the stop, and twusbd must exit 0 with nothing on standard error."""
        work = tempfile.mkdtemp(prefix="twusbd-avahi-config-")
        config = os.path.join(work, "config.ini")
        with open(config, "wb") as f:
            f.write((BASE_CONFIG + "UseAVAHIServiceFile=1\nDNSFriendlyName=%s\n" % name_line)
                    .encode("utf-8", "surrogateescape"))
        side = subprocess.Popen(
            ["ip", "netns", "exec", NS_DAEMON, "unshare", "--mount", "--propagation", "private",
             sys.executable, os.path.abspath(__file__), "--avahi-side", "--twusbd", TWUSBD, "--config", config],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ, **(environment or {})))
        stop_sent = False
        try:
            ready = side.stdout.readline().split()
            self.assertEqual(ready[:1], ["READY"], ready)
            port = int(ready[1])
            name = announced + "." + TYPE
            browser = self.browse(TYPE)
            info = self.resolve(TYPE, name, seconds=30)
            stopped = time.monotonic()
            side.stdin.write("STOP\n")
            side.stdin.flush()
            stop_sent = True
            report = dict(line.split(" ", 1) for line in side.stdout.read().splitlines())
            self.assertIsNotNone(info, "avahi-daemon did not announce the service file:\n" +
                                 json.loads(report["FILE"]) + json.loads(report["AVAHI"]))
            self.assertEqual(info.port, port)
            self.assertEqual(info.text, self.expected_txt())
            self.assertEqual(report["EXIT"], "0")
            self.assertEqual(json.loads(report["STDERR"]), "", "twusbd wrote to standard error")
            self.assertEqual(report["GONE"], "yes", "the service file stayed after the stop")
            self.assertTrue(wait_until(lambda: browser.seen("Removed", name, stopped), 10), browser.events)
        finally:
            # Killed, the side would leave its avahi-daemon and twusbd running in the
            # namespace, in every later test's way: it is told to stop instead.
            try:
                if not stop_sent and side.poll() is None:
                    side.stdin.write("STOP\n")
                    side.stdin.flush()
            except OSError:
                pass
            try:
                side.wait(60)
            except subprocess.TimeoutExpired:
                side.kill()
                side.wait()
            side.stdin.close()
            side.stdout.close()
            subprocess.run(["rm", "-rf", work])

    def test_the_service_file_is_announced_by_avahi_and_removed_after_stop(self):
        self.announce_through_avahi("Bench & <Lab> USB", "Bench & <Lab> USB")

    def test_a_name_with_controls_or_broken_utf8_is_announced_by_avahi_cleaned(self):
        # Control characters and bytes that are not UTF-8 would make the file no XML:
        # avahi-daemon would drop it, and the server would not be announced at all.
        cases = (
            # Controls reach the name through the environment alone: config.ini holding one
            # is refused at start.
            ("Lab${TWUSBD_HOSTILE_NAME} B\udcff", "Lab[1mA B\ufffd", {"TWUSBD_HOSTILE_NAME": "\x01\x1b[1mA"}),
            # config.ini cuts a value at a tab or line break; an environment variable does not.
            ("${TWUSBD_HOSTILE_NAME}", "Bench\ufffd(", {"TWUSBD_HOSTILE_NAME": "Bench\t\n\x02\x7f\udcc3("}),
        )
        for line, announced, environment in cases:
            with self.subTest(line=line, environment=environment):
                self.announce_through_avahi(line, announced, environment)

def avahi_side(twusbd, config):
    """Inside the daemon's network namespace and a private mount namespace: a real
    avahi-daemon reading a private /etc/avahi/services, and twusbd writing its file there."""
    work = tempfile.mkdtemp(prefix="twusbd-avahi-")
    run("mount", "-t", "tmpfs", "tmpfs", "/etc/avahi/services")
    run("mount", "-t", "tmpfs", "tmpfs", "/run")
    os.makedirs("/run/avahi-daemon")
    conf = os.path.join(work, "avahi-daemon.conf")
    with open(conf, "w") as f:
        f.write("[server]\nhost-name=twusbd-avahi-test\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=no\n"
                "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
    with open(os.path.join(work, "avahi.log"), "w") as avahi_log:
        avahi = subprocess.Popen(["avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits",
                                  "--no-proc-title"], stdout=avahi_log, stderr=subprocess.STDOUT)
    log = os.path.join(work, "twusbd.log")
    stderr_path = os.path.join(work, "stderr.txt")
    with open(stderr_path, "wb") as stderr:
        daemon = subprocess.Popen([twusbd, "-r", log, "-c", config], cwd=work, stdout=subprocess.DEVNULL,
                                  stderr=stderr)
    service = "/etc/avahi/services/twusbd.service"

    def port():
        try:
            text = open(log).read()
        except FileNotFoundError:
            return None
        match = re.search(r"Listening on \S+ at port (\d+)", text)
        return int(match.group(1)) if match and os.path.exists(service) else None

    try:
        listening = wait_until(port, 20)
        print("READY %s" % listening, flush=True)
        sys.stdin.readline()
        written = open(service, errors="replace").read() if os.path.exists(service) else ""
        daemon.send_signal(signal.SIGTERM)
        code = daemon.wait(20)
        # One line each; the texts as JSON strings.
        print("EXIT %d" % code)
        print("GONE %s" % ("no" if os.path.exists(service) else "yes"))
        print("STDERR %s" % json.dumps(open(stderr_path, errors="replace").read()))
        print("FILE %s" % json.dumps(written))
        print("AVAHI %s" % json.dumps(open(os.path.join(work, "avahi.log"), errors="replace").read()), flush=True)
    finally:
        if daemon.poll() is None:
            daemon.kill()
        avahi.terminate()
        avahi.wait()
        subprocess.run(["rm", "-rf", work])


def main():
    global TWUSBD
    parser = argparse.ArgumentParser()
    parser.add_argument("--twusbd", required=True)
    parser.add_argument("--avahi-side", action="store_true")
    parser.add_argument("--config")
    options, rest = parser.parse_known_args()
    TWUSBD = os.path.abspath(options.twusbd)
    if options.avahi_side:
        avahi_side(TWUSBD, options.config)
        return 0
    if not NS_PEER:
        if os.geteuid() != 0:
            print("discovery_netns_test needs root (network namespaces)", file=sys.stderr)
            return 1
        names = make_namespaces()
        try:
            env = dict(os.environ, **names)
            return subprocess.call(["ip", "netns", "exec", names["TWUSBD_NS_PEER"], sys.executable,
                                    os.path.abspath(__file__), "--twusbd", TWUSBD, *rest], env=env)
        finally:
            remove_namespaces(names)
    unittest.main(argv=[sys.argv[0], "-v", *rest])
    return 0


if __name__ == "__main__":
    sys.exit(main())
