"""Device nicknames on a real kernel: twusbd runs as root in the test guest with a
stored nickname; clients on the host see it in the device list, give devices
nicknames by model and address and by serial (every client receives the new
descriptions), see the onChangeNickname hook refuse one, see the nickname in
the notice that follows a bind, and find every nickname again after a restart.

    python3 nickname_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import struct
import time

import vmtest
from protocol_client import (Client, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_DEVICE_INFO, MSG_LIST_DEVICES,
                             MSG_SET_NICKNAME)

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
HOOK_LOG = CONFIG_DIR + "/hook.log"
# keyboard 1-1, mouse 1-2 and tablet 1-4.1 are all 0627:0001; storage 2-6 is 46f4:0001.
SHARED = {11, 12, 13, 141, 15, 26}
KEYBOARD, MOUSE, TABLET, STORAGE = 11, 12, 141, 26
CONFIG_TEXT = ("TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=4\nPingInterval=1\n"
               "DeviceNicknames=Stored kbd,0627,0001,11\n"
               # The storage's model refuses every change; every other change is recorded.
               "onChangeNickname.46f4.0001=exit 1\n"
               "onChangeNickname=printf '%s|%s\\n' $NICKNAME$ \"$NEW_NICKNAME$\" >> " + HOOK_LOG + "\n")


def set_nickname(vendor_id, product_id, address, nickname, serial=None):
    payload = struct.pack("<HHI", vendor_id, product_id, address) + nickname.encode().ljust(64, b"\0")[:64]
    if serial is not None:
        payload += serial.encode().ljust(128, b"\0")[:128]
    return payload


class Nicknames(vmtest.GuestTestCase):
    group = "nickname"

    def start_daemon(self):
        return self.spawn_daemon(CONFIG, SHARED)

    @staticmethod
    def listed(client):
        client.take_all()
        client.send(MSG_LIST_DEVICES)
        return {m.device: m for m in (client.wait_for(lambda m: m.type == MSG_DEVICE_INFO, 10) for _ in SHARED)}

    @staticmethod
    def broadcast(client, timeout=10):
        """The device list every client receives after a change: one notice per device."""
        first = client.wait_for(lambda m: m.type == MSG_DEVICE_INFO, timeout)
        rest = [client.wait_for(lambda m: m.type == MSG_DEVICE_INFO, 5) for _ in range(len(SHARED) - 1)]
        return {m.device: m for m in [first] + rest}

    def test_nicknames_are_shown_changed_vetoed_and_kept(self):
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("rm -rf %s && mkdir -p %s" % (CONFIG_DIR, CONFIG_DIR), check=True)
        g.run("cat > %s <<'TWUSBD_EOF'\n%sTWUSBD_EOF" % (CONFIG, CONFIG_TEXT), check=True)
        pid = self.start_daemon()
        a, b = Client(g.daemon_port), Client(g.daemon_port)
        a.hello()
        b.hello()

        # The stored nickname names the keyboard at its address only, not the mouse of the same model.
        devices = self.listed(a)
        self.assertEqual({d: m.nickname for d, m in devices.items()},
                         {11: "Stored kbd", 12: "", 13: "", 141: "", 15: "", 26: ""})
        tablet_serial = devices[TABLET].serial
        self.assertTrue(tablet_serial, "the emulated tablet reports a serial number")
        self.assertNotEqual(tablet_serial, devices[KEYBOARD].serial)

        # By model and address: both clients receive every device's description again.
        b.take_all()
        a.send(MSG_SET_NICKNAME, payload=set_nickname(0x0627, 0x0001, MOUSE, "Desk mouse"))
        for c in (a, b):
            now = self.broadcast(c)
            self.assertEqual(now[MOUSE].nickname, "Desk mouse")
            self.assertEqual(now[KEYBOARD].nickname, "Stored kbd")
            self.assertEqual(now[TABLET].nickname, "")

        # By serial: names the tablet wherever it is; the hook saw both names as single words.
        a.send(MSG_SET_NICKNAME, payload=set_nickname(0x0627, 0x0001, TABLET, "Drawing $(id) tablet", tablet_serial))
        for c in (a, b):
            self.assertEqual(self.broadcast(c)[TABLET].nickname, "Drawing $(id) tablet")
        self.assertEqual(g.run("cat " + HOOK_LOG, check=True).out, "|Desk mouse\n|Drawing $(id) tablet\n")

        # The storage's hook refuses: nothing changes and nothing is sent.
        a.send(MSG_SET_NICKNAME, payload=set_nickname(0x46f4, 0x0001, STORAGE, "Refused"))
        time.sleep(3)
        self.assertEqual([m for m in a.take_all() + b.take_all() if m.type == MSG_DEVICE_INFO], [])
        self.assertEqual(self.listed(a)[STORAGE].nickname, "")
        # A nickname the rules refuse (a comma would split the stored list) changes nothing either.
        a.send(MSG_SET_NICKNAME, payload=set_nickname(0x0627, 0x0001, MOUSE, "a,b"))
        time.sleep(2)
        self.assertEqual([m for m in a.take_all() if m.type == MSG_DEVICE_INFO], [])
        self.assertEqual(self.listed(a)[MOUSE].nickname, "Desk mouse")

        # A bind: the result first, then the state-3 notice names the device.
        a.take_all()
        b.take_all()
        a.send(MSG_BIND_DEVICE, address=KEYBOARD)
        self.assertEqual(a.wait_for(lambda m: m.type == MSG_BIND_RESULT, 15).i32(33), 1)
        for c in (a, b):
            notice = c.wait_for(lambda m: m.type == MSG_DEVICE_INFO and m.device == KEYBOARD and m.state == 3, 5)
            self.assertEqual(notice.nickname, "Stored kbd")
        a.close()
        b.close()

        # The file keeps every change in its stored form; a restart shows the same names.
        text = self.stop_daemon(pid)
        config = g.run("cat " + CONFIG, check=True).out
        self.assertIn("\nDeviceNicknames=Stored kbd,0627,0001,11,Desk mouse,0627,0001,12,Drawing $(id) tablet%s,0000,"
                      "0000,%d\n" % (tablet_serial, len(tablet_serial)), "\n" + config)
        self.assertNotIn("Refused", config)
        self.assertIn("refused", text)

        pid = self.start_daemon()
        c = Client(g.daemon_port)
        c.hello()
        self.assertEqual({d: m.nickname for d, m in self.listed(c).items()},
                         {11: "Stored kbd", 12: "Desk mouse", 13: "", 141: "Drawing $(id) tablet", 15: "", 26: ""})
        c.close()
        self.stop_daemon(pid)


if __name__ == "__main__":
    vmtest.main()
