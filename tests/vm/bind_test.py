"""Binding on a real kernel: twusbd runs as root in the test guest; clients on the
host list its devices, see hot-added and removed devices, bind the keyboard (its
driver is detached), release it (the driver comes back), kick each other, race
for one device, leave while holding devices, and lose a bound device that is
unplugged, after which the daemon's descriptors and threads are back where they
were.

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


def info_of(address, state=None):
    return lambda m: (m.type == MSG_DEVICE_INFO and m.device == address
                      and (state is None or m.state == state))


def unbound_of(address):
    return lambda m: m.type == MSG_DEVICE_UNBOUND and m.address == address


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

    def test_bind_unbind_kick_race_leave_remove(self):
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, CONFIG_TEXT.replace("\n", "\\n"), CONFIG), check=True)
        pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        deadline = time.monotonic() + 40
        while True:
            r = g.read(pid)
            if LISTENING in r.out and SHARED <= {int(a) for a in FOUND.findall(r.out)}:
                break
            self.assertIsNone(r.rc, "twusbd exited at start:\n" + r.out + r.err)
            self.assertLess(time.monotonic(), deadline, "devices not all found:\n" + r.out)
            time.sleep(0.3)

        a, b = Client(g.daemon_port), Client(g.daemon_port)
        uuid_a = a.hello()
        b.hello()

        # The list: one notice per shared device, each with the request's echo words.
        echo = (101, 102, 103, 104, 105)
        a.send(MSG_LIST_DEVICES, echo=echo, address=77)
        listed = {}
        for _ in SHARED:
            m = a.wait_for(lambda m: m.type == MSG_DEVICE_INFO, 10)
            self.assertEqual(m.echo, echo)
            self.assertEqual(m.address, 77, "the header's address field is the request's")
            listed[m.device] = m.state
        self.assertEqual(listed, {address: 1 for address in SHARED})

        # Hot-add: every client hears of it (state 1) within 3 s; hot-remove: state 0.
        g.device_add("usb-mouse", "hotmouse", bus="xhci.0", port="7")
        for c in (a, b):
            c.wait_for(info_of(HOT_ADDRESS, 1), 3 + 2)  # 2 s for QEMU to present it
        g.device_del("hotmouse")
        for c in (a, b):
            c.wait_for(info_of(HOT_ADDRESS, 0), 3)

        # Bind the keyboard: the result first, then the state-3 notice with the holder.
        self.assertTrue(self.driver_bound("1-1:1.0"), "usbhid holds the keyboard before the bind")
        a.send(MSG_BIND_DEVICE, address=KEYBOARD)
        first = a.wait_for(lambda m: m.type in (MSG_BIND_RESULT, MSG_DEVICE_INFO), 15)
        self.assertEqual(first.type, MSG_BIND_RESULT, "the bind result comes before the notice")
        self.assertEqual(first.i32(33), 1)
        for c in (a, b):
            notice = c.wait_for(info_of(KEYBOARD, 3), 5)
            self.assertEqual(notice.holder_uuid, uuid_a)
            self.assertNotEqual(notice.holder_ipv4, "0.0.0.0")
        self.assertFalse(self.driver_bound("1-1:1.0"), "the keyboard's driver is detached while bound")

        # The holder releases it: reason 1 to the holder, state 1 to all, driver back.
        a.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
        self.assertEqual(a.wait_for(unbound_of(KEYBOARD), 10).u32(33), 1)
        for c in (a, b):
            self.assertEqual(c.wait_for(info_of(KEYBOARD, 1), 5).holder_uuid, bytes(16))
        self.wait_guest("readlink /sys/bus/usb/devices/1-1:1.0/driver | grep -q usbhid",
                        "usbhid did not come back to the keyboard")

        # A kick: another client's unbind takes it away, reason 2.
        a.send(MSG_BIND_DEVICE, address=KEYBOARD)
        self.assertEqual(a.wait_for(lambda m: m.type == MSG_BIND_RESULT, 15).i32(33), 1)
        b.wait_for(info_of(KEYBOARD, 3), 5)
        b.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
        self.assertEqual(a.wait_for(unbound_of(KEYBOARD), 10).u32(33), 2)
        b.wait_for(info_of(KEYBOARD, 1), 5)
        self.wait_guest("readlink /sys/bus/usb/devices/1-1:1.0/driver | grep -q usbhid",
                        "usbhid did not come back after the kick")

        # Two clients bind the mouse within a few milliseconds: exactly one succeeds.
        a.take_all()
        b.take_all()
        a.send(MSG_BIND_DEVICE, address=MOUSE)
        b.send(MSG_BIND_DEVICE, address=MOUSE)
        results = {}
        time.sleep(4)
        for c in (a, b):
            results[c] = [m.i32(33) for m in c.take_all() if m.type == MSG_BIND_RESULT]
        self.assertEqual(sorted(results[a] + results[b]), [1], "bind results of the race: %r" % results)
        winner, other = (a, b) if results[a] == [1] else (b, a)

        # The winner takes the serial adapter too, then goes away: both are available again soon.
        winner.send(MSG_BIND_DEVICE, address=SERIAL)
        self.assertEqual(winner.wait_for(lambda m: m.type == MSG_BIND_RESULT, 15).i32(33), 1)
        other.take_all()
        left_at = time.monotonic()
        winner.close()
        other.wait_for(info_of(MOUSE, 1), 10)
        other.wait_for(info_of(SERIAL, 1), 10)
        released = time.monotonic() - left_at
        # The connection is removed once it was silent for more than PingTimeout (2 s), checked each
        # second; its devices are released first.
        print("devices of a departed client released after %.1f s" % released)
        self.assertLess(released, 2 + 1 + 2, "devices of a departed client released after %.1f s" % released)
        client = other

        # A bound device is unplugged: the holder hears DEVICE_UNBOUND, everyone the state-0 notice,
        # and the daemon is back to its descriptors and threads.
        before = self.counts()
        g.device_add("usb-mouse", "hotmouse2", bus="xhci.0", port="7")
        client.wait_for(info_of(HOT_ADDRESS, 1), 5)
        client.send(MSG_BIND_DEVICE, address=HOT_ADDRESS)
        self.assertEqual(client.wait_for(lambda m: m.type == MSG_BIND_RESULT, 15).i32(33), 1)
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

        # Stop with the keyboard bound: exit 0, and its driver is back.
        client.send(MSG_BIND_DEVICE, address=KEYBOARD)
        self.assertEqual(client.wait_for(lambda m: m.type == MSG_BIND_RESULT and m.address == KEYBOARD, 15)
                         .i32(33), 1)
        self.assertFalse(self.driver_bound("1-1:1.0"))
        g.signal(pid, signal.SIGTERM)
        r = g.wait(pid, timeout=30)
        client.close()
        self.assertFalse(r.timed_out, "twusbd still runs 30 s after SIGTERM")
        self.assertEqual(r.rc, 0, r.out + r.err)
        # The connection goes first at stop: its device is released as an ordinary unbind.
        self.assertIn("Device 11 [0627:0001] UNBOUND from connection", r.out)
        self.wait_guest("readlink /sys/bus/usb/devices/1-1:1.0/driver | grep -q usbhid",
                        "usbhid not back on the keyboard after stop")

    def test_closing_clients_unbinds_are_carried_out_and_binds_are_not(self):
        g = self.guest
        # A closed client stays until PingTimeout (30 s): what frees its device sooner is its unbind.
        config = ("TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=30\n"
                  "PingInterval=10\nonBind.0627=echo $ADDRESS$ >> %s/onbind.txt\n" % CONFIG_DIR)
        g.run("mkdir -p %s && rm -f %s/onbind.txt && printf '%s' > %s"
              % (CONFIG_DIR, CONFIG_DIR, config.replace("\n", "\\n"), CONFIG), check=True)
        pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        self.wait_for(pid, lambda t: LISTENING in t and KEYBOARD in {int(a) for a in FOUND.findall(t)}, "start", 40)
        watcher = Client(g.daemon_port)
        watcher.hello()

        def keyboard_state():
            watcher.take_all()
            watcher.send(MSG_LIST_DEVICES)
            return watcher.wait_for(info_of(KEYBOARD), 10).state

        def disconnects():
            return self.output(pid)[1].count("remotely disconnected")

        # A client in the guest binds the keyboard, and once it is answered sends its unbind
        # and its close in one segment.
        unbind_and_close = (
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
        g.run("echo %s | base64 -d > %s/unbind_and_close.py"
              % (base64.b64encode(unbind_and_close.encode()).decode(), CONFIG_DIR), check=True)

        # Bind, unbind and close: at once from the host (whether the bind is carried out or
        # not), or the unbind and the close together once the bind was answered (in the
        # guest). The keyboard is free soon after the daemon saw the close (about a second;
        # the bound is wide for a loaded machine, and well short of PingTimeout) and stays free.
        slowest = 0
        for round_ in range(20):
            before = disconnects()
            if round_ % 2:
                g.run("python3 %s/unbind_and_close.py" % CONFIG_DIR, check=True)
            else:
                c = Client(g.daemon_port)
                c.send(MSG_BIND_DEVICE, address=KEYBOARD)
                c.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
                c.close()
            self.wait_for(pid, lambda t: t.count("remotely disconnected") > before, "round %d's close" % round_)
            # Free means free for a whole second: a bind under way at the close may bind it
            # for a moment after a first look found it free.
            closed_at = time.monotonic()
            free_since = None
            while True:
                now = time.monotonic()
                if keyboard_state() != 1:
                    free_since = None
                elif free_since is None:
                    free_since = now
                elif now - free_since >= 1:
                    break
                self.assertLess(now - closed_at, 10, "round %d: the keyboard is still bound to a closed client\n%s"
                                % (round_, self.output(pid)[1][-3000:]))
                time.sleep(0.2)
            slowest = max(slowest, free_since - closed_at)
        print("a closed client's keyboard was free after at most %.1f s" % slowest)
        self.wait_guest("readlink /sys/bus/usb/devices/1-1:1.0/driver | grep -q usbhid",
                        "usbhid did not come back to the keyboard")

        # Ten clients in the guest queue eight binds each and close at once, the close in the
        # same segment as the binds: none is carried out (no capture, no reset, no hook).
        g.run("rm -f %s/onbind.txt" % CONFIG_DIR, check=True)
        before = self.output(pid)[1].count("BOUND to connection")
        script = (
            "import socket, struct\n"
            "bind = struct.pack('<B4x5III', %d, 0, 0, 0, 0, 0, %d, 0)\n"
            "frame = struct.pack('<II', 0, len(bind)) + bind\n"
            "for _ in range(10):\n"
            "    s = socket.create_connection(('127.0.0.1', 7575))\n"
            "    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)\n"
            "    s.sendall(frame * 8)\n"
            "    s.shutdown(socket.SHUT_WR)\n"
            "    s.close()\n" % (MSG_BIND_DEVICE, KEYBOARD))
        closes = disconnects()
        g.run("echo %s | base64 -d > %s/closing.py && python3 %s/closing.py"
              % (base64.b64encode(script.encode()).decode(), CONFIG_DIR, CONFIG_DIR), check=True)
        self.wait_for(pid, lambda t: t.count("remotely disconnected") >= closes + 10, "the ten closes")
        # The queue decided every request of theirs before this client's bind, queued later.
        watcher.take_all()
        watcher.send(MSG_BIND_DEVICE, address=MOUSE)
        self.assertEqual(watcher.wait_for(lambda m: m.type == MSG_BIND_RESULT, 15).i32(33), 1)
        text = self.output(pid)[1]
        self.assertEqual(text.count("BOUND to connection") - before, 1, "only the mouse was bound:\n" + text[-3000:])
        self.assertIn("Device 12 ", text[text.rfind("BOUND to connection") - 40:])
        self.assertTrue(self.driver_bound("1-1:1.0"), "usbhid kept the keyboard")
        # The mouse has the keyboard's ids: its bind ran the hook, theirs did not.
        self.assertEqual(g.run("cat %s/onbind.txt" % CONFIG_DIR).out.split(), [str(MOUSE)], "the onBind hook ran")
        watcher.close()
        g.signal(pid, signal.SIGTERM)
        r = g.wait(pid, timeout=30)
        self.assertEqual(r.rc, 0, r.out + r.err)


if __name__ == "__main__":
    vmtest.main()
