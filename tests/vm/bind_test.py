"""Binding on a real kernel: twusbd runs as root in the test guest; clients on the
host list its devices, see hot-added and removed devices, bind the keyboard (its
driver is detached), release it (the driver comes back), kick each other, race
for one device, leave while holding devices, and lose a bound device that is
unplugged, after which the daemon's descriptors and threads are back where they
were; clients that close with requests still queued have their unbinds carried
out and their binds dropped.

    python3 bind_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import base64
import re
import signal
import time

import vmtest
from protocol_client import (Client, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_DEVICE_INFO, MSG_DEVICE_UNBOUND,
                             MSG_LIST_DEVICES, MSG_UNBIND_DEVICE)

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
# Replies stay plain; a closed client is removed after 2 s without activity.
CONFIG_TEXT = "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=2\nPingInterval=1\n"
LISTENING = "Listening on"
FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f]{4}:[0-9a-f]{4}\] ".*" at address (\d+)')
# keyboard 1-1, mouse 1-2, serial 1-3, tablet 1-4.1, audio 1-5, storage 2-6
SHARED = {11, 12, 13, 141, 15, 26}
KEYBOARD, MOUSE, SERIAL = 11, 12, 13
HOT_ADDRESS = 17  # a mouse plugged into port 7 of the first bus
KEYBOARD_INTERFACE = "1-1:1.0"
USBHID_ON_KEYBOARD = "readlink /sys/bus/usb/devices/1-1:1.0/driver | grep -q usbhid"
# The config of the closing-clients test: a closed client stays until PingTimeout (30 s), so what
# frees its device sooner is its unbind; the onBind hook records every bind of the keyboard's model.
CLOSING_CONFIG_TEXT = ("TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=30\n"
                       "PingInterval=10\nonBind.0627=echo $ADDRESS$ >> %s/onbind.txt\n" % CONFIG_DIR)

# Run in the guest: a client binds the keyboard, and once it is answered sends its unbind and
# its close in one segment.
UNBIND_AND_CLOSE_SCRIPT = (
    "import socket, struct, time\n"
    "def frame(kind):\n"
    "    body = struct.pack('<B4x5III', kind, 0, 0, 0, 0, 0, %d, 0)\n"
    "    return struct.pack('<II', 0, len(body)) + body\n"
    "s = socket.create_connection(('127.0.0.1', 7575))\n"
    "s.sendall(frame(%d))\n"
    "stream = b''\n"
    "while True:\n"
    "    while len(stream) < 8 or len(stream) < 8 + struct.unpack('<I', stream[4:8])[0]:\n"
    "        more = s.recv(65536)\n"
    "        assert more, 'closed before the bind result'\n"
    "        stream += more\n"
    "    kind, stream = stream[8], stream[8 + struct.unpack('<I', stream[4:8])[0]:]\n"
    "    if kind == %d:\n"
    "        break\n"
    "s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)\n"
    "s.sendall(frame(%d))\n"
    "s.shutdown(socket.SHUT_WR)\n"
    "s.settimeout(0.5)\n"
    "try:\n"
    "    while s.recv(65536):\n"
    "        pass\n"
    "except socket.timeout:\n"
    "    pass\n"
    "s.close()\n" % (KEYBOARD, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_UNBIND_DEVICE))

# Run in the guest: ten clients queue eight binds of the keyboard each and close at once, the
# close in the same segment as the binds.
CLOSING_BINDS_SCRIPT = (
    "import socket, struct\n"
    "bind = struct.pack('<B4x5III', %d, 0, 0, 0, 0, 0, %d, 0)\n"
    "frame = struct.pack('<II', 0, len(bind)) + bind\n"
    "for _ in range(10):\n"
    "    s = socket.create_connection(('127.0.0.1', 7575))\n"
    "    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)\n"
    "    s.sendall(frame * 8)\n"
    "    s.shutdown(socket.SHUT_WR)\n"
    "    s.close()\n" % (MSG_BIND_DEVICE, KEYBOARD))


def info_of(address, state=None):
    return lambda m: (m.type == MSG_DEVICE_INFO and m.device == address
                      and (state is None or m.state == state))


def unbound_of(address):
    return lambda m: m.type == MSG_DEVICE_UNBOUND and m.address == address


def is_bind_result(m):
    return m.type == MSG_BIND_RESULT


def write_script_command(name, text):
    """The guest command that writes text to the file name in the config folder; base64 keeps
    its quotes and newlines away from the shell."""
    return "echo %s | base64 -d > %s/%s" % (base64.b64encode(text.encode()).decode(), CONFIG_DIR, name)


class Bind(vmtest.GuestTestCase):
    group = "bind"

    def driver_bound(self, interface):
        """Whether a kernel driver (not usbfs, which is the daemon's claim) holds the interface."""
        r = self.guest.run("readlink /sys/bus/usb/devices/%s/driver" % interface)
        return r.rc == 0 and not r.out.strip().endswith("/usbfs")

    def counts(self):
        """The daemon's open descriptors and threads."""
        r = self.guest.run("p=$(pidof twusbd) && ls /proc/$p/fd | wc -l && ls /proc/$p/task | wc -l", check=True)
        fds, threads = (int(x) for x in r.out.split())
        return fds, threads

    def settled_counts(self, expected, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            now = self.counts()
            if now == expected or time.monotonic() > deadline:
                return now
            time.sleep(0.3)

    def wait_usbhid_back(self, what):
        self.wait_guest(USBHID_ON_KEYBOARD, what)

    # ---- binding, releasing, kicking, racing, leaving and unplugging ----
    def start_daemon_sharing_all(self):
        """Writes the config, starts the daemon and waits until it listens and has found every
        shared device; returns its pid."""
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, CONFIG_TEXT.replace("\n", "\\n"), CONFIG), check=True)
        pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        deadline = time.monotonic() + 40
        while True:
            r = g.read(pid)
            if LISTENING in r.out and SHARED <= {int(a) for a in FOUND.findall(r.out)}:
                return pid
            self.assertIsNone(r.rc, "twusbd exited at start:\n" + r.out + r.err)
            self.assertLess(time.monotonic(), deadline, "devices not all found:\n" + r.out)
            time.sleep(0.3)

    def check_list_has_every_shared_device(self, client):
        """The list: one notice per shared device, each with the request's echo words."""
        echo = (101, 102, 103, 104, 105)
        client.send(MSG_LIST_DEVICES, echo=echo, address=77)
        listed = {}
        for _ in SHARED:
            m = client.wait_for(lambda m: m.type == MSG_DEVICE_INFO, 10)
            self.assertEqual(m.echo, echo)
            self.assertEqual(m.address, 77, "the header's address field is the request's")
            listed[m.device] = m.state
        self.assertEqual(listed, {address: 1 for address in SHARED})

    def check_hot_add_and_remove_reach_every_client(self, clients):
        """Hot-add: every client hears of it (state 1) within 3 s; hot-remove: state 0."""
        g = self.guest
        g.device_add("usb-mouse", "hotmouse", bus="xhci.0", port="7")
        for c in clients:
            c.wait_for(info_of(HOT_ADDRESS, 1), 3 + 2)  # 2 s for QEMU to present it
        g.device_del("hotmouse")
        for c in clients:
            c.wait_for(info_of(HOT_ADDRESS, 0), 3)

    def check_bind_then_release_of_the_keyboard(self, holder, other, holder_uuid):
        # Bind the keyboard: the result first, then the state-3 notice with the holder.
        self.assertTrue(self.driver_bound(KEYBOARD_INTERFACE), "usbhid holds the keyboard before the bind")
        holder.send(MSG_BIND_DEVICE, address=KEYBOARD)
        first = holder.wait_for(lambda m: m.type in (MSG_BIND_RESULT, MSG_DEVICE_INFO), 15)
        self.assertEqual(first.type, MSG_BIND_RESULT, "the bind result comes before the notice")
        self.assertEqual(first.i32(33), 1)
        for c in (holder, other):
            notice = c.wait_for(info_of(KEYBOARD, 3), 5)
            self.assertEqual(notice.holder_uuid, holder_uuid)
            self.assertNotEqual(notice.holder_ipv4, "0.0.0.0")
        self.assertFalse(self.driver_bound(KEYBOARD_INTERFACE), "the keyboard's driver is detached while bound")

        # The holder releases it: reason 1 to the holder, state 1 to all, driver back.
        holder.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
        self.assertEqual(holder.wait_for(unbound_of(KEYBOARD), 10).u32(33), 1)
        for c in (holder, other):
            self.assertEqual(c.wait_for(info_of(KEYBOARD, 1), 5).holder_uuid, bytes(16))
        self.wait_usbhid_back("usbhid did not come back to the keyboard")

    def check_kick_of_the_keyboard(self, holder, kicker):
        """A kick: another client's unbind takes it away, reason 2."""
        holder.send(MSG_BIND_DEVICE, address=KEYBOARD)
        self.assertEqual(holder.wait_for(is_bind_result, 15).i32(33), 1)
        kicker.wait_for(info_of(KEYBOARD, 3), 5)
        kicker.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
        self.assertEqual(holder.wait_for(unbound_of(KEYBOARD), 10).u32(33), 2)
        kicker.wait_for(info_of(KEYBOARD, 1), 5)
        self.wait_usbhid_back("usbhid did not come back after the kick")

    def race_for_the_mouse(self, a, b):
        """Two clients bind the mouse within a few milliseconds: exactly one succeeds. Returns
        the winner and the other."""
        a.take_all()
        b.take_all()
        a.send(MSG_BIND_DEVICE, address=MOUSE)
        b.send(MSG_BIND_DEVICE, address=MOUSE)
        results = {}
        time.sleep(4)
        for c in (a, b):
            results[c] = [m.i32(33) for m in c.take_all() if m.type == MSG_BIND_RESULT]
        self.assertEqual(sorted(results[a] + results[b]), [1], "bind results of the race: %r" % results)
        return (a, b) if results[a] == [1] else (b, a)

    def check_departed_clients_devices_released(self, leaver, other):
        """The leaver takes the serial adapter too, then goes away: both are available again soon."""
        leaver.send(MSG_BIND_DEVICE, address=SERIAL)
        self.assertEqual(leaver.wait_for(is_bind_result, 15).i32(33), 1)
        other.take_all()
        left_at = time.monotonic()
        leaver.close()
        other.wait_for(info_of(MOUSE, 1), 10)
        other.wait_for(info_of(SERIAL, 1), 10)
        released = time.monotonic() - left_at
        # The connection is removed once it was silent for more than PingTimeout (2 s), checked each
        # second; its devices are released first.
        print("devices of a departed client released after %.1f s" % released)
        self.assertLess(released, 2 + 1 + 2, "devices of a departed client released after %.1f s" % released)

    def check_unplugging_a_bound_device(self, client):
        """A bound device is unplugged: the holder hears DEVICE_UNBOUND, everyone the state-0 notice,
        and the daemon is back to its descriptors and threads."""
        g = self.guest
        before = self.counts()
        g.device_add("usb-mouse", "hotmouse2", bus="xhci.0", port="7")
        client.wait_for(info_of(HOT_ADDRESS, 1), 5)
        client.send(MSG_BIND_DEVICE, address=HOT_ADDRESS)
        self.assertEqual(client.wait_for(is_bind_result, 15).i32(33), 1)
        watcher = Client(g.daemon_port)
        watcher.hello()
        time.sleep(0.5)
        g.device_del("hotmouse2")
        self.assertEqual(client.wait_for(unbound_of(HOT_ADDRESS), 10).u32(33), 1)
        client.wait_for(info_of(HOT_ADDRESS, 0), 5)
        watcher.wait_for(info_of(HOT_ADDRESS, 0), 5)
        watcher.close()
        time.sleep(3)  # the watcher's connection goes
        self.assertEqual(self.settled_counts(before), before, "descriptors and threads after the removal")

    def check_stop_with_the_keyboard_bound(self, pid, client):
        """Stop with the keyboard bound: exit 0, and its driver is back."""
        g = self.guest
        client.send(MSG_BIND_DEVICE, address=KEYBOARD)
        self.assertEqual(client.wait_for(lambda m: m.type == MSG_BIND_RESULT and m.address == KEYBOARD, 15)
                         .i32(33), 1)
        self.assertFalse(self.driver_bound(KEYBOARD_INTERFACE))
        g.signal(pid, signal.SIGTERM)
        r = g.wait(pid, timeout=30)
        client.close()
        self.assertFalse(r.timed_out, "twusbd still runs 30 s after SIGTERM")
        self.assertEqual(r.rc, 0, r.out + r.err)
        # The connection goes first at stop: its device is released as an ordinary unbind.
        self.assertIn("Device 11 [0627:0001] UNBOUND from connection", r.out)
        self.wait_usbhid_back("usbhid not back on the keyboard after stop")

    def test_bind_unbind_kick_race_leave_remove(self):
        pid = self.start_daemon_sharing_all()
        a, b = Client(self.guest.daemon_port), Client(self.guest.daemon_port)
        uuid_a = a.hello()
        b.hello()
        self.check_list_has_every_shared_device(a)
        self.check_hot_add_and_remove_reach_every_client((a, b))
        self.check_bind_then_release_of_the_keyboard(a, b, uuid_a)
        self.check_kick_of_the_keyboard(a, b)
        winner, other = self.race_for_the_mouse(a, b)
        self.check_departed_clients_devices_released(winner, other)
        self.check_unplugging_a_bound_device(other)
        self.check_stop_with_the_keyboard_bound(pid, other)

    # ---- clients that close with requests still queued ----
    def keyboard_state(self, watcher):
        watcher.take_all()
        watcher.send(MSG_LIST_DEVICES)
        return watcher.wait_for(info_of(KEYBOARD), 10).state

    def disconnects(self, pid):
        return self.output(pid)[1].count("remotely disconnected")

    def bind_unbind_and_close(self, pid, round_):
        """Bind, unbind and close: at once from the host (whether the bind is carried out or not),
        or the unbind and the close together once the bind was answered (in the guest); returns
        once the daemon saw the close."""
        before = self.disconnects(pid)
        if round_ % 2:
            self.guest.run("python3 %s/unbind_and_close.py" % CONFIG_DIR, check=True)
        else:
            c = Client(self.guest.daemon_port)
            c.send(MSG_BIND_DEVICE, address=KEYBOARD)
            c.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
            c.close()
        self.wait_for(pid, lambda t: t.count("remotely disconnected") > before, "round %d's close" % round_)

    def seconds_until_the_keyboard_stays_free(self, pid, watcher, round_):
        """Free means free for a whole second: a bind under way at the close may bind it for a
        moment after a first look found it free. Returns the time from now until the keyboard
        was found free for good."""
        closed_at = time.monotonic()
        free_since = None
        while True:
            now = time.monotonic()
            if self.keyboard_state(watcher) != 1:
                free_since = None
            elif free_since is None:
                free_since = now
            elif now - free_since >= 1:
                return free_since - closed_at
            self.assertLess(now - closed_at, 10, "round %d: the keyboard is still bound to a closed client\n%s"
                            % (round_, self.output(pid)[1][-3000:]))
            time.sleep(0.2)

    def check_queued_binds_of_closing_clients_are_dropped(self, pid, watcher):
        """Ten clients in the guest queue eight binds each and close at once, the close in the
        same segment as the binds: none is carried out (no capture, no reset, no hook)."""
        g = self.guest
        g.run("rm -f %s/onbind.txt" % CONFIG_DIR, check=True)
        before = self.output(pid)[1].count("BOUND to connection")
        closes = self.disconnects(pid)
        g.run(write_script_command("closing.py", CLOSING_BINDS_SCRIPT) + " && python3 %s/closing.py" % CONFIG_DIR,
              check=True)
        self.wait_for(pid, lambda t: t.count("remotely disconnected") >= closes + 10, "the ten closes")
        # The queue decided every request of theirs before this client's bind, queued later.
        watcher.take_all()
        watcher.send(MSG_BIND_DEVICE, address=MOUSE)
        self.assertEqual(watcher.wait_for(is_bind_result, 15).i32(33), 1)
        text = self.output(pid)[1]
        self.assertEqual(text.count("BOUND to connection") - before, 1, "only the mouse was bound:\n" + text[-3000:])
        self.assertIn("Device 12 ", text[text.rfind("BOUND to connection") - 40:])
        self.assertTrue(self.driver_bound(KEYBOARD_INTERFACE), "usbhid kept the keyboard")
        # The mouse has the keyboard's ids: its bind ran the hook, theirs did not.
        self.assertEqual(g.run("cat %s/onbind.txt" % CONFIG_DIR).out.split(), [str(MOUSE)], "the onBind hook ran")

    def test_closing_clients_unbinds_are_carried_out_and_binds_are_not(self):
        g = self.guest
        g.run("mkdir -p %s && rm -f %s/onbind.txt && printf '%s' > %s"
              % (CONFIG_DIR, CONFIG_DIR, CLOSING_CONFIG_TEXT.replace("\n", "\\n"), CONFIG), check=True)
        pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        self.wait_for(pid, lambda t: LISTENING in t and KEYBOARD in {int(a) for a in FOUND.findall(t)}, "start", 40)
        watcher = Client(g.daemon_port)
        watcher.hello()
        g.run(write_script_command("unbind_and_close.py", UNBIND_AND_CLOSE_SCRIPT), check=True)

        # The keyboard is free soon after the daemon saw the close (about a second; the bound is
        # wide for a loaded machine, and well short of PingTimeout) and stays free.
        slowest = 0
        for round_ in range(20):
            self.bind_unbind_and_close(pid, round_)
            slowest = max(slowest, self.seconds_until_the_keyboard_stays_free(pid, watcher, round_))
        print("a closed client's keyboard was free after at most %.1f s" % slowest)
        self.wait_usbhid_back("usbhid did not come back to the keyboard")

        self.check_queued_binds_of_closing_clients_are_dropped(pid, watcher)
        watcher.close()
        g.signal(pid, signal.SIGTERM)
        r = g.wait(pid, timeout=30)
        self.assertEqual(r.rc, 0, r.out + r.err)


if __name__ == "__main__":
    vmtest.main()
