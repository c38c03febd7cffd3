"""Authorization scripts, device passwords, kicks and device requests on a real kernel:
twusbd runs as root in the test guest (one start for the group) with a
ClientAuthorization script that decides by the device and the password, and an
OnDeviceKick command that decides by the kicker's client id. Host clients bind
devices through the protocol, give passwords, kick each other, and send clear halt,
reset endpoint, reset device, set configuration, port status and hub requests; the
kernel's view (sysfs, usbmon, the kernel log) shows that they reached the device.

    python3 requests_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import base64
import os
import re
import signal
import struct
import time

import vmrun
import vmtest
from protocol_client import (Client, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY,
                             MSG_DEVICE_INFO, MSG_DEVICE_PASSWORD_ACK, MSG_DEVICE_UNBOUND, MSG_GET_PORT_STATUS,
                             MSG_GET_PORT_STATUS_REPLY, MSG_HUB_REQUEST, MSG_HUB_REQUEST_REPLY, MSG_RESET_DEVICE,
                             MSG_RESET_DEVICE_REPLY, MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY,
                             MSG_SET_CONFIGURATION, MSG_SET_DEVICE_PASSWORD, MSG_UNBIND_DEVICE)

DIR = "/tmp/twusbd-vm"
CONFIG = DIR + "/config.ini"
LISTENING = "Listening on"
FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f]{4}:[0-9a-f]{4}\] ".*" at address (\d+)')
# keyboard 1-1, mouse 1-2, serial 1-3, tablet 1-4.1 (port 1 of the hub 1-4), a second mouse
# 1-4.2 (port 2 of the same hub), audio 1-5, storage 2-6
KEYBOARD, MOUSE, SERIAL, TABLET, HUB_MOUSE, AUDIO, STORAGE = 11, 12, 13, 141, 142, 15, 26
SHARED = {KEYBOARD, MOUSE, SERIAL, TABLET, HUB_MOUSE, AUDIO, STORAGE}
BIND_OK, BIND_ERROR, BIND_UNAUTHORIZED, BIND_PASSWORD_REQUIRED = 1, -1, -4, -7
# A password a shell would split and run if it were pasted into the command line (at most
# 64 bytes are kept).
PASSWORD = b"s3 x;touch /tmp/pwn1 `touch /tmp/pwn2`$(touch /tmp/pwn3)'\""

# Exit 0 refuses the mouse; the serial adapter needs the password in expected.pw (exit 2
# asks for it); any other device is allowed (exit 1). Every call is recorded with the
# password it was given, so the test can compare the bytes.
AUTH_SCRIPT = r"""#!/bin/sh
printf '%%s|%%s|%%s\n' "$1" "$2" "$3" >> %(dir)s/auth.log
case "$1" in
*/1-2) exit 0 ;;
*/1-3) [ "$2" = "$(cat %(dir)s/expected.pw)" ] && exit 1; exit 2 ;;
esac
exit 1
""" % {"dir": DIR}

CONFIG_TEXT = (
    "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\n"
    "ClientAuthorization=%(dir)s/auth.sh $DEVPATH$ $PASSWORD$ $CLIENT_ID$\n"
    "OnDeviceKick=echo \"$KICKER_ID$ took from $CLIENT_ID$\" >> %(dir)s/kick.log; "
    "case \"$KICKER_ID$\" in boss) exit 1 ;; esac; exit 0\n" % {"dir": DIR})

# Port status bits (USB 2.0 hub class).
PORT_CONNECTION, PORT_ENABLE, PORT_POWER = 0x0001, 0x0002, 0x0100
# A port with a device on it that can be used: connected, enabled and powered.
PORT_USABLE = PORT_CONNECTION | PORT_ENABLE | PORT_POWER


def bind_result_of(address):
    return lambda m: m.type == MSG_BIND_RESULT and m.address == address


class Requests(vmtest.GuestTestCase):
    group = "requests"

    @classmethod
    def setUpClass(cls):
        # The default devices and a mouse beside the tablet, on port 2 of the same hub.
        disk = os.path.join(os.path.abspath(vmtest.OPTS.log_dir), cls.group, "disk.img")
        cls.devices = vmrun.default_devices(disk) + ["-device", "usb-mouse,id=hubmouse,bus=xhci.0,port=4.2"]
        super().setUpClass()
        g = cls.guest
        g.run("rm -rf %s && mkdir -p %s" % (DIR, DIR), check=True)
        # Here-documents with a quoted delimiter: quotes and dollars reach the files as written.
        g.run("cat > %s <<'TWUSBD_EOF'\n%sTWUSBD_EOF" % (CONFIG, CONFIG_TEXT), check=True)
        g.run("cat > %s/auth.sh <<'TWUSBD_EOF'\n%sTWUSBD_EOF\nchmod +x %s/auth.sh" % (DIR, AUTH_SCRIPT, DIR),
              check=True)
        g.run("echo %s | base64 -d > %s/expected.pw" % (base64.b64encode(PASSWORD).decode(), DIR), check=True)
        cls.pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        deadline = time.monotonic() + 40
        while True:
            r = g.read(cls.pid)
            text = r.out + r.err
            if LISTENING in text and SHARED <= {int(a) for a in FOUND.findall(text)}:
                break
            if r.rc is not None or time.monotonic() > deadline:
                cls.tearDownClass()
                raise AssertionError("twusbd did not come up:\n" + text)
            time.sleep(0.3)
        cls.clients = {}
        for name in ("alice", "bob", "boss"):
            c = Client(g.daemon_port)
            c.hello(name)
            cls.clients[name] = c
        cls.tag = 1000
        cls.held = set()  # (id of the client, address) of each successful bind

    @classmethod
    def tearDownClass(cls):
        for c in getattr(cls, "clients", {}).values():
            c.close()
        g = cls.guest
        if getattr(cls, "pid", None) is not None and g.read(cls.pid).rc is None:
            g.signal(cls.pid, signal.SIGTERM)
            r = g.wait(cls.pid, timeout=30)
            print(r.out + r.err)
        super().tearDownClass()

    def log(self):
        return self.output(self.pid)[1]

    def bind(self, client, address):
        client.send(MSG_BIND_DEVICE, address=address)
        result = client.wait_for(bind_result_of(address), 20).i32(33)
        if result == BIND_OK:
            Requests.held.add((id(client), address))
        return result

    def hold(self, client, address):
        """Binds the device unless the client holds it already (a bind of a device one holds
        is not answered)."""
        if (id(client), address) not in Requests.held:
            self.assertEqual(self.bind(client, address), BIND_OK)

    def set_password(self, client, address, password):
        client.send(MSG_SET_DEVICE_PASSWORD, echo=(9, 9, 9, 9, 9), address=address, payload=password)
        ack = client.wait_for(lambda m: m.type == MSG_DEVICE_PASSWORD_ACK, 10)
        self.assertEqual((ack.address, ack.echo, len(ack.body)), (address, (0, 0, 0, 0, 0), 33))

    def request(self, client, msg_type, reply_type, address, payload=b""):
        """Sends a device request and returns its reply (matched by the first echo word)."""
        Requests.tag += 1
        tag = Requests.tag
        client.send(msg_type, echo=(tag, 2, 3, 4, 5), address=address, payload=payload)
        reply = client.wait_for(lambda m: m.echo[0] == tag, 20)
        self.assertEqual(reply.type, reply_type)
        self.assertEqual((reply.echo, reply.address), ((tag, 2, 3, 4, 5), address))
        return reply

    def sysfs(self, path):
        return self.guest.run("cat /sys/bus/usb/devices/%s" % path).out.strip()

    def auth_calls(self, devpath_end):
        """The password and client id of each ClientAuthorization call for a device, as bytes."""
        out = self.guest.run("cat %s/auth.log" % DIR, check=True).out.encode()
        return [line.split(b"|")[1:] for line in out.splitlines() if line.split(b"|")[0].endswith(devpath_end)]

    # ---- ClientAuthorization and device passwords ----
    def test_1_client_authorization_decides_binds_with_the_binders_own_password(self):
        alice, bob = self.clients["alice"], self.clients["bob"]
        # Exit 1 allows, exit 0 refuses, exit 2 asks for a password.
        self.assertEqual(self.bind(alice, KEYBOARD), BIND_OK)
        self.assertEqual(self.bind(alice, MOUSE), BIND_UNAUTHORIZED)
        self.assertEqual(self.bind(alice, SERIAL), BIND_PASSWORD_REQUIRED)
        self.assertRegex(self.log(), r"Error binding device 12 \[0627:0001\] to connection \d+, BIND_UNAUTHORIZED")
        self.assertRegex(self.log(), r"Error binding device 13 \[0403:6001\] to connection \d+, "
                                     r"BIND_PASSWORD_REQUIRED")

        # Another connection's password is not alice's.
        self.set_password(bob, SERIAL, PASSWORD)
        self.assertEqual(self.bind(alice, SERIAL), BIND_PASSWORD_REQUIRED)
        # A wrong one is passed on and refused by the script; one too long is acknowledged
        # but not stored, so the wrong one stays.
        self.set_password(alice, SERIAL, b"nope")
        self.set_password(alice, SERIAL, b"n" * 65)
        self.assertEqual(self.bind(alice, SERIAL), BIND_PASSWORD_REQUIRED)
        self.assertIn("Device password of 65 bytes for device 13 refused", self.log())
        self.assertNotIn("n" * 65, self.log())
        self.set_password(alice, SERIAL, PASSWORD)
        self.assertEqual(self.bind(alice, SERIAL), BIND_OK)

        calls = self.auth_calls(b"/1-3")
        self.assertEqual(calls, [[b"", b"alice"], [b"", b"alice"], [b"nope", b"alice"], [PASSWORD, b"alice"]],
                         "the script receives exactly the password of the binding connection as one word")
        r = self.guest.run("ls /tmp", check=True)
        self.assertNotIn("pwn", r.out, "a part of the password was run by a shell")
        self.assertNotIn(PASSWORD.decode(), self.log(), "the password reached the log")

    # ---- OnDeviceKick ----
    def test_2_on_device_kick_decides_who_may_take_a_bound_device(self):
        alice, bob, boss = self.clients["alice"], self.clients["bob"], self.clients["boss"]
        for c in (alice, bob, boss):
            c.take_all()
        # bob's kick is refused: the script ran, alice keeps the keyboard and nobody hears a thing.
        bob.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
        self.wait_guest("grep -qx 'bob took from alice' %s/kick.log" % DIR, "OnDeviceKick did not run for bob")
        time.sleep(1)
        for c in (alice, bob, boss):
            self.assertEqual([m for m in c.take_all() if m.type in (MSG_DEVICE_UNBOUND, MSG_DEVICE_INFO)], [],
                             "a refused kick sent something")
        self.assertNotRegex(self.log(), r"Device 11 \[0627:0001\] UNBOUND")
        # boss's is allowed: alice is told with reason 2, everybody sees the keyboard free.
        boss.send(MSG_UNBIND_DEVICE, address=KEYBOARD)
        unbound = alice.wait_for(lambda m: m.type == MSG_DEVICE_UNBOUND and m.address == KEYBOARD, 15)
        self.assertEqual(unbound.u32(33), 2)
        for c in (alice, bob, boss):
            c.wait_for(lambda m: m.type == MSG_DEVICE_INFO and m.device == KEYBOARD and m.state == 1, 5)
        self.assertEqual(self.guest.run("cat %s/kick.log" % DIR, check=True).out.splitlines(),
                         ["bob took from alice", "boss took from alice"])

    # ---- device and endpoint requests ----
    def usbmon(self, bus):
        """Starts watching a bus; returns a function that stops and gives the text seen."""
        g = self.guest
        path = "/sys/kernel/debug/usb/usbmon/%du" % bus
        pid = g.spawn(["cat", path])
        # Watching starts when the file is open, which takes a while under emulation.
        self.wait_guest("ls -l /proc/[0-9]*/fd 2>/dev/null | grep -q %s" % path, "usbmon did not open")

        def stop():
            time.sleep(0.5)
            g.signal(pid, signal.SIGTERM)
            return g.wait(pid, timeout=10).out
        return stop

    def kernel_resets(self, name):
        out = self.guest.run(["dmesg"], outside=True).out
        return len(re.findall(r"usb %s: reset " % re.escape(name), out))

    def test_3_endpoint_requests_and_a_device_reset_reach_the_device(self):
        alice = self.clients["alice"]
        self.assertEqual(self.bind(alice, STORAGE), BIND_OK)
        endpoint = struct.pack("<I", 0x81)
        absent = struct.pack("<I", 0x8f)
        # Clear halt: the kernel sends CLEAR_FEATURE(ENDPOINT_HALT) for 0x81 to the device.
        stop = self.usbmon(2)
        self.assertEqual(self.request(alice, MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, STORAGE, endpoint).i32(33), 0)
        seen = stop()
        self.assertRegex(seen, r" S Co:2:\d+:0 s 02 01 0000 0081 0000 ", "no CLEAR_FEATURE on the bus:\n" + seen)
        # The kernel answers for an endpoint the device does not have: both requests reach it.
        self.assertEqual(self.request(alice, MSG_CLEAR_HALT, MSG_CLEAR_HALT_REPLY, STORAGE, absent).i32(33), -1)
        self.assertEqual(self.request(alice, MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, STORAGE,
                                      endpoint).i32(33), 0)
        self.assertEqual(self.request(alice, MSG_RESET_ENDPOINT, MSG_RESET_ENDPOINT_REPLY, STORAGE,
                                      absent).i32(33), -1)
        # A device reset: the kernel logs one more reset of 2-6.
        before = self.kernel_resets("2-6")
        self.assertEqual(self.request(alice, MSG_RESET_DEVICE, MSG_RESET_DEVICE_REPLY, STORAGE).i32(33), 0)
        self.assertEqual(self.kernel_resets("2-6"), before + 1)

    def test_4_set_configuration_selects_the_configuration_and_alternate_settings(self):
        alice = self.clients["alice"]
        self.assertEqual(self.bind(alice, AUDIO), BIND_OK)
        # Unconfigured behind the daemon's back; the request configures it again and selects
        # alternate setting 1 of the streaming interface 1.
        self.guest.run("echo 0 > /sys/bus/usb/devices/1-5/bConfigurationValue", check=True)
        self.assertEqual(self.sysfs("1-5/bConfigurationValue"), "")
        reply = self.request(alice, MSG_SET_CONFIGURATION, MSG_RESET_DEVICE_REPLY, AUDIO, bytes([1, 2, 0, 1]))
        self.assertEqual((reply.i32(33), len(reply.body)), (0, 37))
        self.assertEqual(self.sysfs("1-5/bConfigurationValue"), "1")
        self.assertEqual(self.sysfs("1-5:1.1/bAlternateSetting"), "1")
        reply = self.request(alice, MSG_SET_CONFIGURATION, MSG_RESET_DEVICE_REPLY, AUDIO, bytes([1, 2, 0, 0]))
        self.assertEqual(reply.i32(33), 0)
        self.assertEqual(self.sysfs("1-5:1.1/bAlternateSetting"), "0")
        # An alternate setting the interface does not have: the kernel's -EINVAL.
        reply = self.request(alice, MSG_SET_CONFIGURATION, MSG_RESET_DEVICE_REPLY, AUDIO, bytes([1, 2, 0, 9]))
        self.assertEqual(reply.i32(33), -22)

    # ---- parent-hub requests ----
    def test_5_port_status_and_hub_requests_reach_the_devices_own_port(self):
        alice = self.clients["alice"]
        self.assertEqual(self.bind(alice, TABLET), BIND_OK)
        reply = self.request(alice, MSG_GET_PORT_STATUS, MSG_GET_PORT_STATUS_REPLY, TABLET)
        self.assertEqual(len(reply.body), 39)
        self.assertEqual(reply.i32(33), 4, "the hub's GET_STATUS moved its 4 bytes")
        status = struct.unpack_from("<H", reply.body, 37)[0]
        wanted = PORT_CONNECTION | PORT_ENABLE | PORT_POWER
        self.assertEqual(status & wanted, wanted, "port status 0x%04x" % status)
        # GET_STATUS naming port 3 of the hub, which is empty: the tablet's own port 1 answers.
        setup = struct.pack("<BBHHH", 0xA3, 0, 0, 3, 4)
        reply = self.request(alice, MSG_HUB_REQUEST, MSG_HUB_REQUEST_REPLY, TABLET, setup)
        self.assertEqual((reply.i32(33), len(reply.body)), (4, 41))
        self.assertEqual(struct.unpack_from("<H", reply.body, 37)[0] & wanted, wanted)
        # A device on a root-hub port: the xHCI root hub answers for port 1.
        self.assertEqual(self.bind(alice, KEYBOARD), BIND_OK)
        reply = self.request(alice, MSG_GET_PORT_STATUS, MSG_GET_PORT_STATUS_REPLY, KEYBOARD)
        self.assertEqual(reply.i32(33), 4)
        self.assertEqual(struct.unpack_from("<H", reply.body, 37)[0] & wanted, wanted)

    def hub_request(self, client, setup):
        """Sends the parent-hub request with the setup fields (type, request, value, index,
        length) for the tablet and returns its reply."""
        return self.request(client, MSG_HUB_REQUEST, MSG_HUB_REQUEST_REPLY, TABLET, struct.pack("<BBHHH", *setup))

    def send_hub_requests_as_the_tablets_holder(self, holder, tablet, mouse):
        """Sends the hub requests a holder may not send (each answered -1), port requests naming
        the mouse's port and a hub-level class request, and checks their replies."""
        for setup in refused_hub_requests(mouse):
            reply = self.hub_request(holder, setup)
            self.assertEqual(reply.i32(33), -1, "request %r to the hub was not refused" % (setup,))
            self.assertEqual(len(reply.body), 37 + (setup[4] if setup[0] & 0x80 else 0))
        # Port requests naming the mouse's port 2 act on the tablet's port 1.
        for setup in [(0xA3, 0, 0, 2, 4),       # GET_STATUS of port 2
                      (0x23, 1, 17, 2, 0),      # CLEAR_FEATURE(C_PORT_ENABLE) of port 2
                      (0x23, 8, (tablet << 4) | 0x1001, 2, 0)]:  # CLEAR_TT_BUFFER, the tablet's own
            self.hub_request(holder, setup)
        reply = self.hub_request(holder, (0xA3, 0, 0, 2, 4))
        self.assertEqual(reply.i32(33), 4)
        self.assertEqual(struct.unpack_from("<H", reply.body, 37)[0] & PORT_USABLE, PORT_USABLE, "the tablet's port")
        # A hub-level class request is the hub's own: its descriptor.
        reply = self.hub_request(holder, (0xA0, 6, 0x2900, 0, 9))
        self.assertGreater(reply.i32(33), 2)
        self.assertEqual(reply.body[38], 0x29, "hub descriptor type")

    def check_only_the_tablets_port_reached_the_hub(self, seen, hub, tablet):
        """Checks what usbmon saw reach the hub's control endpoint, and the one log line."""
        # (type, request, value, index, length) of each request
        sent = [tuple(int(f, 16) for f in m)
                for m in re.findall(r" S C[io]:1:%03d:0 s (\w\w) (\w\w) (\w{4}) (\w{4}) (\w{4}) " % hub, seen)]
        allowed = {(0xA0, 0), (0xA0, 6), (0xA3, 0), (0x23, 1), (0x23, 3), (0xA3, 13), (0x23, 8)}
        self.assertEqual([s for s in sent if (s[0], s[1]) not in allowed], [],
                         "requests outside the allow list reached the hub:\n" + seen)
        self.assertEqual([s for s in sent if s[0] & 0x1f == 3 and s[3] & 0xff != 1], [],
                         "port requests naming another port reached the hub:\n" + seen)
        self.assertEqual([s for s in sent if (s[0], s[1]) == (0x23, 8) and (s[2] >> 4) & 0x7f != tablet], [],
                         "CLEAR_TT_BUFFER for another device reached the hub:\n" + seen)
        self.assertEqual([s for s in sent if (s[0], s[1], s[2]) == (0x23, 3, 21)], [],
                         "SET_FEATURE(PORT_TEST) reached the hub:\n" + seen)
        self.assertIn((0xA3, 0, 0, 1, 4), sent, "the tablet's own GET_STATUS is missing:\n" + seen)
        self.assertIn((0x23, 8, (tablet << 4) | 0x1001, 1, 0), sent,
                      "the tablet's own CLEAR_TT_BUFFER is missing:\n" + seen)
        self.assertEqual(len(re.findall(r"refused a hub request", self.log())), 1, self.log())

    def check_the_hub_and_the_mouse_beside_work(self):
        """The hub and the mouse beside the tablet are as they were: configured, the mouse's
        port enabled, and the mouse answers; the hub still serves its other ports."""
        self.assertEqual(self.sysfs("1-4/bConfigurationValue"), "1")
        self.assertEqual(self.sysfs("1-4.2/bConfigurationValue"), "1")
        node = "/dev/bus/usb/001/%03d" % int(self.sysfs("1-4.2/devnum"))
        r = self.guest.run(["/usr/bin/python3", "-c", GET_DEVICE_DESCRIPTOR, node])
        self.assertEqual(r.out.strip(), "18 0627 0001", r)
        # A mouse plugged into port 3 is seen (after a SET_CONFIGURATION(0) the emulated hub
        # reports no port changes any more).
        self.guest.device_add("usb-mouse", "latemouse", bus="xhci.0", port="4.3")
        self.wait_guest("test -e /sys/bus/usb/devices/1-4.3/idVendor",
                        "a mouse plugged into port 3 of the hub is not seen", timeout=30)
        self.guest.device_del("latemouse")
        self.wait_guest("! test -e /sys/bus/usb/devices/1-4.3", "the mouse on port 3 is not gone", timeout=30)
        bob = self.clients["bob"]
        self.assertEqual(self.bind(bob, HUB_MOUSE), BIND_OK)
        reply = self.request(bob, MSG_GET_PORT_STATUS, MSG_GET_PORT_STATUS_REPLY, HUB_MOUSE)
        self.assertEqual(reply.i32(33), 4)
        self.assertEqual(struct.unpack_from("<H", reply.body, 37)[0] & PORT_USABLE, PORT_USABLE, "the mouse's port")

    def test_6_a_hub_request_reaches_only_the_holders_own_port(self):
        """The tablet's holder sends the hub requests that act on the whole hub (standard,
        vendor, hub features and depth, the transaction translator) or on the mouse beside
        it (its port, its address): none reaches the hub, the mouse stays configured and
        usable, and the hub still notices a device plugged into another port."""
        alice = self.clients["alice"]
        self.hold(alice, TABLET)
        hub = int(self.sysfs("1-4/devnum"))
        tablet = int(self.sysfs("1-4.1/devnum"))
        mouse = int(self.sysfs("1-4.2/devnum"))
        stop = self.usbmon(1)
        self.send_hub_requests_as_the_tablets_holder(alice, tablet, mouse)
        seen = stop()
        self.check_only_the_tablets_port_reached_the_hub(seen, hub, tablet)
        self.check_the_hub_and_the_mouse_beside_work()


def refused_hub_requests(mouse):
    """The setup fields (type, request, value, index, length) of the requests a device's holder
    may not send its parent hub: they act on the whole hub or on the mouse at address mouse."""
    return [
        (0x00, 9, 0, 0, 0),        # SET_CONFIGURATION(0): the hub and all behind it deconfigured
        (0x00, 5, 42, 0, 0),       # SET_ADDRESS(42)
        (0x80, 6, 0x0100, 0, 18),  # even a standard GET_DESCRIPTOR
        (0x03, 1, 1, 2, 0),        # CLEAR_FEATURE(PORT_ENABLE) of port 2 as a standard request
        (0x43, 1, 1, 2, 0),        # the same as a vendor request
        (0xC0, 0x51, 0, 0, 4),     # a vendor IN request to the hub
        (0x20, 12, 1, 0, 0),       # SET_HUB_DEPTH
        (0x20, 7, 0x2900, 0, 0),   # SET_HUB_DESCRIPTOR
        (0x20, 1, 0, 0, 0),        # CLEAR_FEATURE(C_HUB_LOCAL_POWER) of the hub
        (0x20, 3, 1, 0, 0),        # SET_FEATURE of the hub
        (0x23, 8, (mouse << 4) | 0x1001, 2, 0),  # CLEAR_TT_BUFFER for the mouse's address
        (0x23, 9, 0, 1, 0),        # RESET_TT
        (0x23, 11, 0, 1, 0),       # STOP_TT
        (0xA3, 10, 0, 1, 4),       # GET_TT_STATE
        (0x23, 3, 21, 0x0101, 0),  # SET_FEATURE(PORT_TEST): only a reset of the hub ends it
        (0x24, 1, 1, 2, 0),        # reserved recipients, as seen reaching port 2 before
        (0x3f, 1, 1, 2, 0),
        (0x21, 1, 0, 0, 0),        # a class request to an interface of the hub
    ]


# Run in the guest: GET_DESCRIPTOR(DEVICE) through usbfs on the node argv[1]; prints the
# length moved and the vendor and product ids.
GET_DEVICE_DESCRIPTOR = r"""
import ctypes, fcntl, os, struct, sys
buf = ctypes.create_string_buffer(18)
req = bytearray(struct.pack("<BBHHHI4xQ", 0x80, 6, 0x0100, 0, 18, 2000, ctypes.addressof(buf)))
fd = os.open(sys.argv[1], os.O_RDWR)
n = fcntl.ioctl(fd, 0xC0185500, req)
print(n, "%04x" % struct.unpack_from("<H", buf.raw, 8)[0], "%04x" % struct.unpack_from("<H", buf.raw, 10)[0])
"""


if __name__ == "__main__":
    vmtest.main()
