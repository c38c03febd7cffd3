"""The guest boots with the emulated USB devices, its kernel drives them, and
devices added and removed at run time show up as kernel uevents and in sysfs."""
import os
import time

import vmrun
import vmtest

HERE = os.path.dirname(os.path.abspath(__file__))
LISTENER = os.path.join(HERE, "uevent_listen.py")

# QEMU's emulated devices: sysfs name in the guest (xHCI root hub ports as
# placed by vmrun.default_devices) -> (idVendor, idProduct, product, interface-0 driver)
EXPECTED = {
    "1-1": ("0627", "0001", "QEMU USB Keyboard", "usbhid"),
    "1-2": ("0627", "0001", "QEMU USB Mouse", "usbhid"),
    "1-3": ("0403", "6001", "QEMU USB SERIAL", "ftdi_sio"),
    "1-4": ("0409", "55aa", "QEMU USB Hub", "hub"),
    "1-4.1": ("0627", "0001", "QEMU USB Tablet", "usbhid"),
    "1-5": ("46f4", "0002", "QEMU USB Audio", None),
}
STORAGE = ("46f4", "0001", "QEMU USB HARDDRIVE", "usb-storage")


class Smoke(vmtest.GuestTestCase):
    group = "smoke"

    def test_emulated_devices_in_sysfs(self):
        devs = self.guest.usb_devices()
        for name, (vid, pid, product, driver) in EXPECTED.items():
            self.assertIn(name, devs, "no %s (%s) in the guest's sysfs: %s" % (name, product, sorted(devs)))
            d = devs[name]
            self.assertEqual((d["idVendor"], d["idProduct"], d["product"]), (vid, pid, product), name)
            self.assertEqual(d["drivers"].get(name + ":1.0"), driver, "%s interface 0 driver" % name)
        # The storage device is super-speed: it sits on the xHCI's USB 3 root hub.
        sticks = [n for n, d in devs.items()
                  if (d["idVendor"], d["idProduct"], d["product"]) == STORAGE[:3]]
        self.assertEqual(len(sticks), 1, devs)
        stick = devs[sticks[0]]
        self.assertEqual(stick["speed"], "5000")
        self.assertEqual(stick["drivers"].get(sticks[0] + ":1.0"), STORAGE[3])
        self.assertEqual(devs["1-1"]["speed"], "480")
        # The isochronous device (audio streaming OUT endpoint).
        self.assertIn("isochronous", [t for _, _, _, t in vmrun.endpoints(devs["1-5"]["descriptors"])])

    def test_storage_and_serial_reachable(self):
        # The block device carries the image made on the host; the serial port has a tty.
        r = self.guest.run("head -c %d /dev/sda" % len(vmrun.DISK_MAGIC), check=True)
        self.assertEqual(r.out.encode(), vmrun.DISK_MAGIC)
        r = self.guest.run("ls /sys/bus/usb/devices/1-3:1.0/", check=True)
        self.assertIn("ttyUSB0", r.out)

    def test_hotplug_mouse_uevents(self):
        g = self.guest
        before = g.usb_devices()
        lid = g.spawn(["/usr/bin/python3", LISTENER, "--seconds", "60"])
        g.wait_output(lid, "listening", timeout=30)

        t0 = time.monotonic()
        g.device_add("usb-mouse", "hotmouse", bus="xhci.0", port="7")
        add = self._wait_event(lid, "add@", "/usb1/1-7 ", t0)
        self.assertLess(add, 3.0, "add uevent of the hot-added mouse came after %.2f s" % add)
        after = g.usb_devices()
        self.assertNotIn("1-7", before)
        self.assertIn("1-7", after)
        self.assertEqual((after["1-7"]["idVendor"], after["1-7"]["idProduct"], after["1-7"]["product"]),
                         ("0627", "0001", "QEMU USB Mouse"))
        self.assertEqual(sorted(set(after) - set(before)), ["1-7"])

        t0 = time.monotonic()
        g.device_del("hotmouse")
        rem = self._wait_event(lid, "remove@", "/usb1/1-7 ", t0)
        self.assertLess(rem, 3.0, "remove uevent came after %.2f s" % rem)
        self.assertEqual(sorted(g.usb_devices()), sorted(before))
        g.signal(lid)
        out = g.wait(lid).out
        # The device itself (not only its interfaces) came and went once, in that order.
        lines = [l for l in out.splitlines() if "DEVTYPE=usb_device" in l and "/1-7 " in l
                 and l.split()[1].split("@")[0] in ("add", "remove")]
        self.assertEqual([l.split()[1].split("@")[0] for l in lines], ["add", "remove"], out)
        self.assertIn("PRODUCT=627/1/", lines[0])

    def test_hotplug_storage(self):
        # A second disk, hot-added with its drive through QMP, is readable and goes away again.
        g = self.guest
        img = vmrun.make_disk(os.path.join(g.log_dir, "disk2.img"))
        try:
            g.drive_add("disk2", img)
            g.device_add("usb-storage", "stick2", bus="xhci.0", port="8", drive="disk2")
            self._wait_guest("test -b /dev/sdb", "no /dev/sdb after hot-adding a usb-storage")
            self.assertEqual(g.run("head -c %d /dev/sdb" % len(vmrun.DISK_MAGIC)).out.encode(),
                             vmrun.DISK_MAGIC)
            self.assertEqual(g.usb_devices()["2-8"]["product"], STORAGE[2])
            g.device_del("stick2")
            self._wait_guest("! test -e /sys/block/sdb", "sdb still there after device_del")
            self.assertNotIn("2-8", g.usb_devices())
        finally:
            os.unlink(img)

    def _wait_guest(self, cmd, msg, limit=10.0):
        deadline = time.monotonic() + limit
        while self.guest.run(cmd).rc != 0:
            if time.monotonic() > deadline:
                self.fail(msg)
            time.sleep(0.2)

    def _wait_event(self, lid, action, devpath_end, t0, limit=10.0):
        """Seconds from t0 until the listener printed a usb_device uevent."""
        while True:
            out = self.guest.read(lid).out
            for line in out.splitlines():
                f = line.split()
                if (len(f) >= 3 and f[1].startswith(action) and (f[1] + " ").endswith(devpath_end)
                        and "DEVTYPE=usb_device" in line):
                    return time.monotonic() - t0
            if time.monotonic() - t0 > limit:
                self.fail("no %s...%s uevent within %.0f s; listener printed:\n%s"
                          % (action, devpath_end, limit, out))
            time.sleep(0.05)


if __name__ == "__main__":
    vmtest.main()
