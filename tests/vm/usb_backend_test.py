"""The usbfs back end on a real kernel: usbfs_tool (tests/usb/usbfs_tool.cpp) runs
as root in the test guest against the emulated devices.

    python3 usb_backend_test.py --guest-dir DIR --log-dir DIR --usbfs-tool PATH
"""
import os
import re
import time

import vmrun
import vmtest

KEYBOARD = "1-1"
SERIAL = "1-3"
AUDIO = "1-5"
TABLET = "1-4.1"
STORAGE_IDS = ("46f4", "0001")
TOOL = None
# Sectors read from the mass-storage device: 64 KiB at 1 MiB into the disk.
LBA, BLOCKS = 2048, 128


def driver_of(guest, interface):
    r = guest.run("readlink /sys/bus/usb/devices/%s/driver || true" % interface)
    return os.path.basename(r.out.strip())


class UsbBackend(vmtest.GuestTestCase):
    group = "usb_backend"

    def tool(self, *args, timeout=60, check=True):
        r = self.guest.run([TOOL] + [str(a) for a in args], timeout=timeout)
        if check:
            self.assertEqual(r.rc, 0, "usbfs_tool %s failed:\n%s%s" % (" ".join(map(str, args)), r.out, r.err))
        return r

    def storage_name(self):
        devs = self.guest.usb_devices()
        names = [n for n, d in devs.items() if (d["idVendor"], d["idProduct"]) == STORAGE_IDS]
        self.assertEqual(len(names), 1, devs)
        return names[0]

    def test_1_control_get_descriptor(self):
        r = self.tool("control", KEYBOARD, "0x80", "6", "0x0100", "0", "18")
        lines = r.out.splitlines()
        self.assertIn("status 0 length 18", lines)
        got = bytes.fromhex(lines[lines.index("status 0 length 18") + 1].replace(" ", ""))
        want = self.guest.run("head -c 18 /sys/bus/usb/devices/%s/descriptors | od -An -tx1" % KEYBOARD,
                              check=True).out
        self.assertEqual(got, bytes.fromhex("".join(want.split())))
        self.assertEqual(len(got), 18)
        self.assertEqual(got[:2], b"\x12\x01")

    def test_2_mass_storage_read_in_chunks(self):
        g = self.guest
        name = self.storage_name()
        # Known bytes on the disk, written through the kernel's own driver first.
        g.run("dd if=/dev/urandom of=/dev/sda bs=512 seek=%d count=%d oflag=direct conv=fsync status=none"
              % (LBA, BLOCKS), check=True)
        g.run("sync", check=True)
        r = self.tool("msread", name, LBA, BLOCKS, "/tmp/read.bin", "--small-urbs")
        self.assertIn("data status 0 length 65536 chunk size 16384 chunks 4", r.out)
        self.assertIn("csw status 0 length 13 signature ok residue 0 result 0", r.out)
        got = g.run("od -An -tx1 -v /tmp/read.bin", check=True).out
        with open(g.disk, "rb") as f:
            f.seek(LBA * 512)
            image = f.read(BLOCKS * 512)
        self.assertEqual(bytes.fromhex("".join(got.split())), image)
        # Give the disk back to usb-storage for later tests.
        self.tool("release", name)

    def test_3_capture_and_pass_back(self):
        g = self.guest
        for dev, driver in ((KEYBOARD, "usbhid"), (SERIAL, "ftdi_sio")):
            interfaces = g.run("cd /sys/bus/usb/devices && ls -d %s:1.*" % dev, check=True).out.split()
            self.assertTrue(interfaces, dev)
            for i in interfaces:
                self.assertEqual(driver_of(g, i), driver, i)
            pid = g.spawn([TOOL, "capture", dev, "5"])
            g.wait_output(pid, "captured", timeout=30)
            for i in interfaces:
                self.assertNotEqual(driver_of(g, i), driver, "%s still bound while captured" % i)
            r = g.wait(pid, timeout=30)
            self.assertEqual(r.rc, 0, r.out + r.err)
            for i in interfaces:
                self.assertNotEqual(driver_of(g, i), driver, "%s bound again before the pass back" % i)
            r = self.tool("release", dev)
            self.assertIn("released", r.out)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and any(driver_of(g, i) != driver for i in interfaces):
                time.sleep(0.2)
            for i in interfaces:
                self.assertEqual(driver_of(g, i), driver, "%s not passed back" % i)

    def test_4_isochronous_out(self):
        r = self.tool("iso", AUDIO, "16")
        m = re.search(r"iso status (-?\d+) length (\d+) packets 16 good 16", r.out)
        self.assertTrue(m, r.out)
        self.assertEqual(m.group(1), "0")

    def test_5_removal_during_pending_read(self):
        # A bulk read from the serial adapter waits for data that never comes (its
        # character device is null); the device is unplugged under it.
        g = self.guest
        pid = g.spawn([TOOL, "pending-read", SERIAL])
        g.wait_output(pid, "pending on endpoint 0x81", timeout=30)
        time.sleep(1.0)
        r = g.read(pid)
        self.assertIsNone(r.rc, "the read ended before the removal:\n" + r.out + r.err)
        self.assertNotIn("completed", r.out)
        g.device_del("serial")
        r = g.wait(pid, timeout=60)
        self.assertEqual(r.rc, 0, r.out + r.err)
        m = re.search(r"completed status (-?\d+)", r.out)
        self.assertTrue(m, r.out)
        self.assertLess(int(m.group(1)), 0)
        self.assertIn("completions 1", r.out)

    def test_6_parent_hub_port_status(self):
        # The keyboard sits on port 1 of the root hub, the tablet on port 1 of the usb-hub.
        for dev in (KEYBOARD, TABLET):
            r = self.tool("port-status", dev)
            self.assertNotIn("no parent hub node", r.err)
            for prefix in ("port status", "job port status"):
                m = re.search(r"^%s 0x([0-9a-f]{4}) result (-?\d+)$" % prefix, r.out, re.M)
                self.assertTrue(m, r.out + r.err)
                status, result = int(m.group(1), 16), int(m.group(2))
                self.assertEqual(result, 4, r.out)
                # Connected, enabled and powered, with the speed bits of the device's speed.
                speed = self.guest.run("cat /sys/bus/usb/devices/%s/speed" % dev, check=True).out.strip()
                bits = {"1.5": 0x0200, "480": 0x0400}.get(speed, 0)
                self.assertEqual(status & 0x0703, 0x0103 | bits, "%s (speed %s): %s" % (dev, speed, r.out))

    def test_7_autoprobe_switched_off_and_restored(self):
        g = self.guest
        attribute = "/sys/bus/usb/drivers_autoprobe"
        self.assertEqual(g.run("cat " + attribute, check=True).out.strip(), "1")
        g.run("mkdir -p /tmp/autoprobe && echo AutoAttachToKernel=1 > /tmp/autoprobe/on.ini"
              " && echo AutoAttachToKernel=0 > /tmp/autoprobe/off.ini", check=True)
        # With AutoAttachToKernel set the kernel is left alone.
        pid = g.spawn([TOOL, "autoprobe", "/tmp/autoprobe/on.ini", "3"])
        g.wait_output(pid, "disabled 1", timeout=30)
        self.assertEqual(g.run("cat " + attribute, check=True).out.strip(), "1")
        self.assertEqual(g.wait(pid, timeout=30).rc, 0)
        pid = g.spawn([TOOL, "autoprobe", "/tmp/autoprobe/off.ini", "8"])
        g.wait_output(pid, "disabled 1", timeout=30)
        self.assertEqual(g.run("cat " + attribute, check=True).out.strip(), "0")
        # A device plugged in now is left without a driver.
        g.device_add("usb-mouse", "lonemouse", bus="xhci.0", port="7")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and "1-7" not in g.usb_devices():
            time.sleep(0.2)
        self.assertIn("1-7", g.usb_devices())
        time.sleep(1.0)
        self.assertEqual(driver_of(g, "1-7"), "")
        r = g.wait(pid, timeout=30)
        self.assertEqual(r.rc, 0, r.out + r.err)
        self.assertIn("restored", r.out)
        self.assertEqual(g.run("cat " + attribute, check=True).out.strip(), "1")
        g.device_del("lonemouse")


def main():
    global TOOL
    TOOL = vmtest.take_option("--usbfs-tool")
    vmtest.main()


if __name__ == "__main__":
    main()
