"""Ignore requests on a real kernel: twusbd runs as root in the test guest. Without
RemoteAdmin a client's MSG_IGNORE_DEVICE changes nothing; with it, the serial adapter that
another client holds is released (its holder hears DEVICE_UNBOUND), every client hears it
gone, ftdi_sio gets it back, config.ini lists the model and a restarted daemon leaves it
alone; an OnDeviceIgnore script that exits 0 refuses a request.

    python3 admin_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import struct
import time

import vmtest
from protocol_client import (Client, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_DEVICE_INFO, MSG_DEVICE_UNBOUND,
                             MSG_LIST_DEVICES)

MSG_IGNORE_DEVICE = 61
CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
BASE = "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=2\nPingInterval=1\n"
# keyboard 1-1, mouse 1-2, serial 1-3 (0403:6001), tablet 1-4.1, audio 1-5 (46f4:0002), storage 2-6
SHARED = {11, 12, 13, 141, 15, 26}
SERIAL, AUDIO = 13, 15
REFUSED = "Warning, message of type 61 from connection"


def info_of(address, state):
    return lambda m: m.type == MSG_DEVICE_INFO and m.device == address and m.state == state


def ignore(vendor, product):
    return struct.pack("<HH", vendor, product)


class Admin(vmtest.GuestTestCase):
    group = "admin"

    def start_daemon(self, extra):
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("rm -rf %s && mkdir -p %s" % (CONFIG_DIR, CONFIG_DIR), check=True)
        g.run("cat > %s <<'TWUSBD_EOF'\n%sTWUSBD_EOF" % (CONFIG, BASE + extra), check=True)
        return self.run_daemon()

    def run_daemon(self, expected=SHARED):
        return self.spawn_daemon(CONFIG, expected)

    def config(self):
        return self.guest.run("cat %s" % CONFIG, check=True).out

    def serial_driver(self):
        r = self.guest.run("readlink /sys/bus/usb/devices/1-3:1.0/driver")
        return r.out.strip().rsplit("/", 1)[-1] if r.rc == 0 else ""

    def test_1_without_remote_admin_nothing_changes(self):
        pid = self.start_daemon("")
        before = self.config()
        c = Client(self.guest.daemon_port)
        c.hello()
        c.send(MSG_IGNORE_DEVICE, payload=ignore(0x0403, 0x6001))
        self.wait_for(pid, lambda t: REFUSED in t, "the refusal line")
        time.sleep(1)
        self.assertFalse([m for m in c.take_all() if m.type == MSG_DEVICE_INFO], "a device notice after a refusal")
        c.close()
        self.stop_daemon(pid)
        self.assertEqual(self.config(), before)

    def test_2_an_ignored_device_is_released_removed_and_left_alone(self):
        pid = self.start_daemon("RemoteAdmin=1\n")
        holder, admin = Client(self.guest.daemon_port), Client(self.guest.daemon_port)
        holder.hello()
        admin.hello()
        holder.send(MSG_BIND_DEVICE, address=SERIAL)
        self.assertEqual(holder.wait_for(lambda m: m.type == MSG_BIND_RESULT, 15).i32(33), 1)
        admin.wait_for(info_of(SERIAL, 3), 5)
        self.assertNotEqual(self.serial_driver(), "ftdi_sio", "ftdi_sio holds the serial adapter while bound")

        admin.send(MSG_IGNORE_DEVICE, payload=ignore(0x0403, 0x6001))
        self.assertEqual(holder.wait_for(lambda m: m.type == MSG_DEVICE_UNBOUND and m.address == SERIAL, 10)
                         .u32(33), 1)
        for c in (holder, admin):
            c.wait_for(info_of(SERIAL, 0), 10)
        self.wait_guest("readlink /sys/bus/usb/devices/1-3:1.0/driver | grep -q ftdi_sio",
                        "ftdi_sio did not get the ignored serial adapter back")
        # The rest is still shared.
        admin.take_all()
        admin.send(MSG_LIST_DEVICES)
        listed = set()
        deadline = time.monotonic() + 10
        while listed != SHARED - {SERIAL} and time.monotonic() < deadline:
            listed.add(admin.wait_for(lambda m: m.type == MSG_DEVICE_INFO, 10).device)
        self.assertEqual(listed, SHARED - {SERIAL})
        holder.close()
        admin.close()
        self.stop_daemon(pid)
        self.assertIn("IgnoredDevices=403/6001\n", self.config())

        # Restarted with that configuration, the daemon leaves the adapter to its driver.
        pid = self.run_daemon(SHARED - {SERIAL})
        time.sleep(1)
        text = self.stop_daemon(pid)
        self.assertNotIn(SERIAL, {int(a) for a in vmtest.DAEMON_FOUND.findall(text)}, text)
        self.assertEqual(self.serial_driver(), "ftdi_sio")

    def test_3_on_device_ignore_can_refuse(self):
        pid = self.start_daemon("RemoteAdmin=1\nOnDeviceIgnore=exit 0\n")
        before = self.config()
        c = Client(self.guest.daemon_port)
        c.hello()
        c.send(MSG_IGNORE_DEVICE, payload=ignore(0x46f4, 0x0002))
        time.sleep(2)
        self.assertFalse([m for m in c.take_all() if m.type == MSG_DEVICE_INFO and m.device == AUDIO])
        c.close()
        text = self.stop_daemon(pid)
        self.assertNotIn(REFUSED, text)
        self.assertEqual(self.config(), before)


if __name__ == "__main__":
    vmtest.main()
