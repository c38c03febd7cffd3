"""Device discovery on a real kernel: twusbd runs as root in the test guest, adds the
emulated devices it finds at start, adds a usb-mouse hot-added through QMP, removes
it again when it is unplugged, and stops on SIGTERM with exit status 0. Hub ports
claimed through ClaimPort stay unconfigured until the stop; with no nodes under
/dev/bus/usb the daemon makes its own (0600) and leaves none behind. A bus named in
IgnoredBuses keeps its device back at start and when it is plugged in again.

    python3 hotplug_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import os
import re
import time

import vmrun
import vmtest

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
NODES = CONFIG_DIR + "/nodes"
CONFIG_TEXT = "TCPPort=7575\nUseAVAHI=0\nAutoAttachToKernel=1\n"
LISTENING = "Listening on"
FOUND = re.compile(r'Found (\w+) speed device \[([0-9a-f]{4}):([0-9a-f]{4})\] ".*" at address (\d+)')
# Addresses of the default device set: keyboard 1-1, mouse 1-2, serial 1-3,
# tablet 1-4.1 behind the hub 1-4, audio 1-5, storage 2-6.
ENUMERATED = {11: ("0627", "0001"), 12: ("0627", "0001"), 13: ("0403", "6001"),
              141: ("0627", "0001"), 15: ("46f4", "0002"), 26: ("46f4", "0001")}
HUB_ADDRESS = 14
HOT_ADDRESS = 17  # the mouse plugged into port 7 of the first bus: 1-7
# Sysfs names of the shared devices and of the hubs they hang from.
SHARED_NAMES = ["1-1", "1-2", "1-3", "1-4.1", "1-5", "2-6"]
PARENT_HUBS = ["usb1", "1-4", "usb2"]


class Hotplug(vmtest.GuestTestCase):
    group = "hotplug"

    @staticmethod
    def found(text):
        return {int(m.group(4)): (m.group(2), m.group(3)) for m in FOUND.finditer(text)}

    def start_daemon(self, extra="", without_dev_nodes=False):
        """without_dev_nodes: the daemon runs in a mount namespace of its own with an empty
        tmpfs over /dev/bus/usb, so it finds none of the nodes there and makes them."""
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        text = CONFIG_TEXT + extra
        g.run("rm -rf %s && mkdir -p %s && printf '%s' > %s"
              % (NODES, NODES, text.replace("\n", "\\n"), CONFIG), check=True)
        argv = [vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG, "-d", NODES]
        if without_dev_nodes:
            # unshare and sh exec, so the spawned process is the daemon itself.
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount -t tmpfs -o mode=755 none /dev/bus/usb && exec "$0" "$@"'] + argv
        return g.spawn(argv)

    def node_name(self, sysfs_name):
        """The node the daemon makes for a device: its /dev path with slashes as underscores."""
        r = self.guest.run("cat /sys/bus/usb/devices/%s/busnum /sys/bus/usb/devices/%s/devnum"
                           % (sysfs_name, sysfs_name), check=True)
        bus, dev = (int(v) for v in r.out.split())
        return "bus_usb_%03d_%03d" % (bus, dev)

    def nodes_made(self):
        """{file name: (file type, octal mode)} of what is in the node directory."""
        r = self.guest.run("cd %s && stat -c '%%n|%%F|%%a' -- * 2>/dev/null; true" % NODES, check=True)
        made = {}
        for line in r.out.splitlines():
            name, kind, mode = line.split("|")
            made[name] = (kind, mode)
        return made

    def test_1_enumerate_hotplug_stop(self):
        g = self.guest
        pid = self.start_daemon()

        # The devices present at start are added during the start, before it listens.
        text = self.wait_for(pid, lambda t: LISTENING in t and set(ENUMERATED) <= set(self.found(t)),
                             "enumerated devices")
        found = self.found(text)
        for address, ids in ENUMERATED.items():
            self.assertEqual(found[address], ids, "ids of the device at address %d" % address)
        self.assertNotIn(HUB_ADDRESS, found, "hubs are not shared")
        self.assertNotIn(1, found, "root hubs are not shared")
        self.assertEqual(len(FOUND.findall(text)), len(ENUMERATED), "each device is added once:\n" + text)

        # A mouse plugged in while the daemon runs.
        g.device_add("usb-mouse", "hotmouse", bus="xhci.0", port="7")
        text = self.wait_for(pid, lambda t: HOT_ADDRESS in self.found(t), "hot-added mouse")
        self.assertEqual(self.found(text)[HOT_ADDRESS], ("0627", "0001"))
        time.sleep(1)  # its add is not handled twice
        _, text = self.output(pid)
        self.assertEqual(len([m for m in FOUND.finditer(text) if int(m.group(4)) == HOT_ADDRESS]), 1, text)

        # Pulled out again.
        g.device_del("hotmouse")
        self.wait_for(pid, lambda t: "Unmanaging device %d [0627:0001]" % HOT_ADDRESS in t, "removal of the mouse")
        _, text = self.output(pid)
        self.assertNotIn("Unmanaging device 11 ", text, "only the unplugged device is removed")

        # The nodes of /dev/bus/usb are used as they are: the daemon made none of its own.
        self.assertEqual(self.nodes_made(), {}, "nodes made although /dev/bus/usb has them")

        text = self.stop_daemon(pid)
        # Every device still shared is let go at stop.
        for address in ENUMERATED:
            self.assertIn("Unmanaging device %d " % address, text)

    def test_2_claimed_hub_port(self):
        """ClaimPort 142 claims port 2 of the hub 1-4: a device plugged in there is not
        configured by the kernel while the daemon runs, and is once the claim is released."""
        g = self.guest
        pid = self.start_daemon("ClaimPort=142\n")
        # Once every device present is added, the enumeration has handled the hubs too.
        text = self.wait_for(pid, lambda t: set(ENUMERATED) <= set(self.found(t)), "enumerated devices")
        self.assertIn("Claiming port 2 on hub /sys/bus/usb/devices/1-4", text)
        self.assertNotIn("claiming port", text, "the kernel refused the claim")

        g.device_add("usb-mouse", "portmouse", bus="xhci.0", port="4.2")
        self.wait_guest("test -e /sys/bus/usb/devices/1-4.2", "1-4.2 did not appear")
        time.sleep(1)
        config = g.run("cat /sys/bus/usb/devices/1-4.2/bConfigurationValue", check=True).out.strip()
        self.assertEqual(config, "", "the kernel configured a device on a claimed port")
        g.device_del("portmouse")
        self.wait_guest("! test -e /sys/bus/usb/devices/1-4.2", "1-4.2 still there after device_del")

        text = self.stop_daemon(pid)
        self.assertEqual(text.count("Releasing all claimed ports on hub /sys/bus/usb/devices/1-4"), 1, text)

        # Released: the same port gets its device configured again.
        g.device_add("usb-mouse", "portmouse2", bus="xhci.0", port="4.2")
        self.wait_guest("test \"$(cat /sys/bus/usb/devices/1-4.2/bConfigurationValue 2>/dev/null)\" = 1",
                        "the device on the released port was not configured")
        g.device_del("portmouse2")

    def test_3_nodes_made_without_dev_nodes(self):
        """With /dev/bus/usb empty the daemon makes the nodes of the shared devices and of
        their hubs in the -d directory, readable and writable by root only; a device's node
        goes with the device, the hubs' nodes at the stop."""
        g = self.guest
        pid = self.start_daemon(without_dev_nodes=True)
        text = self.wait_for(pid, lambda t: LISTENING in t and set(ENUMERATED) <= set(self.found(t)),
                             "enumerated devices")
        self.assertEqual(len(FOUND.findall(text)), len(ENUMERATED), "each device is added once:\n" + text)
        made = self.nodes_made()
        wanted = {self.node_name(n) for n in SHARED_NAMES + PARENT_HUBS}
        self.assertEqual(set(made), wanted, "nodes made for the shared devices and their hubs")
        for name, (kind, mode) in made.items():
            self.assertEqual(kind, "character special file", name)
            self.assertEqual(mode, "600", "mode of the node %s" % name)

        # A device plugged in gets its node, which goes when the device goes.
        g.device_add("usb-mouse", "nodemouse", bus="xhci.0", port="7")
        self.wait_for(pid, lambda t: HOT_ADDRESS in self.found(t), "hot-added mouse")
        hot = self.node_name("1-7")
        self.assertEqual(self.nodes_made().get(hot), ("character special file", "600"))
        g.device_del("nodemouse")
        self.wait_for(pid, lambda t: "Unmanaging device %d [0627:0001]" % HOT_ADDRESS in t, "removal of the mouse")
        self.wait_guest("! test -e %s/%s" % (NODES, hot), "the node of the unplugged mouse is still there")
        self.assertEqual(set(self.nodes_made()), wanted)

        self.stop_daemon(pid)
        self.assertEqual(self.nodes_made(), {}, "device nodes left behind")

    def test_4_ignored_bus_keeps_its_device_back_at_start_and_when_plugged_in_again(self):
        """IgnoredBuses naming the storage's bus alone (no model list to keep it back): the
        storage is not shared at start, nor once it was pulled out and plugged in again."""
        g = self.guest
        pid = self.start_daemon("IgnoredBuses=usb2\n")
        on_bus_1 = set(ENUMERATED) - {26}
        text = self.wait_for(pid, lambda t: LISTENING in t and on_bus_1 <= set(self.found(t)), "devices on bus 1")
        self.assertNotIn(26, self.found(text), "the storage on the ignored bus usb2 was shared at start")

        g.device_del("stick")
        self.wait_guest("! test -e /sys/bus/usb/devices/2-6", "2-6 still there after device_del")
        # The first drive went with its device; the storage comes back on a new one.
        img = vmrun.make_disk(os.path.join(g.log_dir, "disk0-again.img"))
        g.drive_add("disk0again", img)
        g.device_add("usb-storage", "stick", bus="xhci.0", port="6", drive="disk0again")
        self.wait_guest("test -e /sys/bus/usb/devices/2-6", "2-6 did not come back")
        # Hotplug events are handled in arrival order: once a mouse plugged in after the
        # storage is found, the storage's add has been handled.
        g.device_add("usb-mouse", "aftermouse", bus="xhci.0", port="7")
        text = self.wait_for(pid, lambda t: HOT_ADDRESS in self.found(t), "the mouse plugged in after the storage")
        self.assertNotIn(26, self.found(text), "the storage on the ignored bus usb2 was shared when plugged in again")
        g.device_del("aftermouse")
        self.wait_for(pid, lambda t: "Unmanaging device %d [0627:0001]" % HOT_ADDRESS in t, "removal of the mouse")
        self.stop_daemon(pid)


if __name__ == "__main__":
    vmtest.main()
