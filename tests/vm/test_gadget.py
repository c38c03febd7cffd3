"""gadget.sh builds a SourceSink device on dummy_hcd that the guest's USB host
side enumerates with the chosen identity, that moves data, and that goes away
cleanly so another can take its place."""
import os

import vmrun
import vmtest

HERE = os.path.dirname(os.path.abspath(__file__))
GADGET = os.path.join(HERE, "gadget.sh")

# Runs in the guest: claim interface 0 of the device at argv[1] (sysfs name)
# through usbfs, send 1024 bytes of the SourceSink pattern to OUT 0x02, then
# read 4096 bytes from IN 0x81 and check them against the pattern.
USBFS_LOOP = r"""
import ctypes, fcntl, os, struct, sys
d = "/sys/bus/usb/devices/" + sys.argv[1]
bus, dev = (int(open(d + "/" + k).read()) for k in ("busnum", "devnum"))
fd = os.open("/dev/bus/usb/%03d/%03d" % (bus, dev), os.O_RDWR)
USBDEVFS_CLAIMINTERFACE = 0x8004550f
USBDEVFS_BULK = 0xc0185502
fcntl.ioctl(fd, USBDEVFS_CLAIMINTERFACE, struct.pack("I", 0))
def bulk(ep, data):
    buf = ctypes.create_string_buffer(data, len(data))
    arg = bytearray(struct.pack("IIIxxxxQ", ep, len(data), 5000, ctypes.addressof(buf)))
    n = fcntl.ioctl(fd, USBDEVFS_BULK, arg, True)
    return buf.raw[:n]
pattern = bytes((i % 512) % 63 for i in range(4096))
bulk(0x02, pattern[:1024])
got = bulk(0x81, bytes(4096))
print("in=%d match=%s" % (len(got), got == pattern[:len(got)]))
"""


class Gadget(vmtest.GuestTestCase):
    group = "gadget"

    def _up(self, name, *opts):
        r = self.guest.run([GADGET, "up", name] + list(opts), timeout=60)
        self.assertEqual(r.rc, 0, "gadget.sh up failed: %r" % r)
        return r.out.strip()

    def test_source_sink_gadget(self):
        g = self.guest
        devs = g.usb_devices()
        dummy_bus = [d["busnum"] for d in devs.values() if d["product"] == "Dummy host controller"]
        self.assertEqual(len(dummy_bus), 1, "no dummy_hcd root hub: %s" % devs)

        name = self._up("ss1", "-v", "0x1209", "-p", "0x7a01", "-m", "Twusbd Test Lab",
                        "-P", "Loopback one", "-s", "TW-SN 0042")
        d = g.usb_devices().get(name)
        self.assertIsNotNone(d, "gadget.sh printed %r, not in sysfs" % name)
        self.assertEqual((d["idVendor"], d["idProduct"], d["manufacturer"], d["product"], d["serial"]),
                         ("1209", "7a01", "Twusbd Test Lab", "Loopback one", "TW-SN 0042"))
        self.assertEqual(d["busnum"], dummy_bus[0])
        self.assertEqual(d["speed"], "480")
        # Vendor-specific interface with no kernel driver, bulk IN 0x81 and OUT 0x02.
        self.assertEqual(d["drivers"], {name + ":1.0": None})
        eps = vmrun.endpoints(d["descriptors"])
        self.assertIn((0, 0, 0x81, "bulk"), eps)
        self.assertIn((0, 0, 0x02, "bulk"), eps)

        # Data goes both ways through usbfs, with the function's pattern.
        r = g.run(["/usr/bin/python3", "-c", USBFS_LOOP, name], timeout=60)
        self.assertEqual((r.rc, r.out.strip()), (0, "in=4096 match=True"), r.err)

        # Removed: gone from sysfs and configfs; a new one with another serial binds.
        r = g.run([GADGET, "down", "ss1"])
        self.assertEqual(r.rc, 0, r)
        self.assertNotIn(name, g.usb_devices())
        self.assertEqual(g.run("ls /sys/kernel/config/usb_gadget").out.strip(), "")
        name2 = self._up("ss2", "-s", "SECOND")
        self.assertEqual(g.usb_devices()[name2]["serial"], "SECOND")
        # Bad use is refused with a message.
        r = g.run([GADGET, "up", "ss2"])
        self.assertNotEqual(r.rc, 0)
        self.assertIn("exists already", r.err)
        self.assertEqual(g.run([GADGET, "down", "ss2"]).rc, 0)


if __name__ == "__main__":
    vmtest.main()
