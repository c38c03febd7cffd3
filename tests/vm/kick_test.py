"""Kicks during a stream, on a real kernel: twusbd runs as root in the test guest with
AutoAttachToKernel=1; a host client binds the usb-storage device and streams to it
(bulk: Bulk-Only commands with a data phase of 4 requests in flight; control: string
descriptor requests, 4 in flight) while another client kicks it. Every round the
interface must be back with usb-storage, and usbmon must see no request of the old
holder once the kernel driver has the device again.

    python3 kick_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import re
import struct
import threading
import time

import vmtest
from protocol_client import Client, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_DEVICE_UNBOUND, MSG_UNBIND_DEVICE

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
CONFIG_TEXT = "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=600\n"
STORAGE = 26  # 2-6, on bus 2
INTERFACE = "2-6:1.0"
EP_OUT, EP_IN = 0x02, 0x81
MSG_CONTROL, MSG_BULK = 13, 18
URB_BULK = 3
ROUNDS = 20
# The tags of the old holder's requests as usbmon prints them: a Bulk-Only command block
# whose tag is 0x7e57RRNN (round RR), and GET_DESCRIPTOR of string 0xee with the round
# as its language id. The kernel's own driver sends neither; its probe starts with
# GET_MAX_LUN, the first request after it has the device back.
GET_MAX_LUN = " s a1 fe 0000 0000 0001 "
USBMON_FILTER = r" s a1 fe | 55534243 [0-9a-f]{4}577e| s 80 06 03ee "


def bulk_marker(rnd):
    return re.compile(r" 55534243 [0-9a-f]{2}%02x577e" % rnd)


def control_marker(rnd):
    return re.compile(r" s 80 06 03ee %04x " % rnd)


class Stream(threading.Thread):
    """Sends one kind of request to the device until a reply says the client lost it."""

    def __init__(self, client, kind, rnd):
        super().__init__(daemon=True)
        self.c, self.kind, self.rnd = client, kind, rnd
        self.tag = (rnd + 1) << 16
        self.replies = 0
        self.lost = threading.Event()
        self.stop = threading.Event()
        self.failure = None

    def send(self, type_, payload):
        self.tag += 1
        self.c.send(type_, echo=(self.tag, 0, 0, 0, 0), address=STORAGE, payload=payload)
        return self.tag

    def status_of(self, tag, offset):
        m = self.c.wait_for(lambda m: m.echo[0] == tag, 20)
        self.replies += 1
        return m.i32(offset)

    def bulk_command(self, n, command, data_in):
        """One Bulk-Only command: the command block, then the data requests and the status
        request at once. False once a reply says -19."""
        cbw = struct.pack("<IIIBBB", 0x43425355, 0x7E570000 | (self.rnd << 8) | (n & 0xFF), sum(data_in), 0x80, 0,
                          len(command)) + command.ljust(16, b"\0")
        out = self.send(MSG_BULK, struct.pack("<IBB3xI", EP_OUT, 0, URB_BULK, len(cbw)) + cbw)
        if self.status_of(out, 33) == -19:
            return False
        tags = [self.send(MSG_BULK, struct.pack("<IBB3xI", EP_IN, 0, URB_BULK, length))
                for length in list(data_in) + [13]]
        # A failed command (the unit attention a reset leaves) may stall the pipe: that is
        # an answer of the device too; only -19 says the client lost it.
        return all(self.status_of(t, 33) != -19 for t in tags)

    def bulk_cycle(self, n):
        if n == 1:  # REQUEST SENSE takes the unit attention of the bind's reset
            return self.bulk_command(n, struct.pack(">BBBBBB", 0x03, 0, 0, 0, 18, 0), [18])
        return self.bulk_command(n, struct.pack(">BBIBHB", 0x28, 0, 8 * n, 0, 8, 0), [1024] * 4)

    def control_cycle(self, n):
        setup = struct.pack("<B3xIBBHHH", 0, 0, 0x80, 6, 0x03EE, self.rnd, 255)
        tags = [self.send(MSG_CONTROL, setup) for _ in range(4)]
        # The device stalls the unknown string (-32): that is an answer; -19 is not.
        return all(self.status_of(t, 41) != -19 for t in tags)

    def run(self):
        cycle = self.bulk_cycle if self.kind == "bulk" else self.control_cycle
        n = 0
        try:
            while not self.stop.is_set():
                n += 1
                if not cycle(n):
                    break
        except AssertionError as e:  # no reply in time
            self.failure = e
        self.lost.set()


class Kicks(vmtest.GuestTestCase):
    group = "kick"

    def driver(self):
        r = self.guest.run("readlink /sys/bus/usb/devices/%s/driver" % INTERFACE)
        return r.out.strip().rsplit("/", 1)[-1] if r.rc == 0 else ""

    def usbmon_lines(self):
        return self.guest.read(self.usbmon).out.splitlines()

    def test_kicks_during_bulk_and_control_streams_give_the_disk_back(self):
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        # The driver scans at once when it gets the device back (the default waits 1 s).
        g.run("echo 0 > /sys/module/usb_storage/parameters/delay_use", check=True)
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, CONFIG_TEXT.replace("\n", "\\n"), CONFIG), check=True)
        self.usbmon = g.spawn(["sh", "-c", "cat /sys/kernel/debug/usb/usbmon/2u | grep --line-buffered -E '%s'"
                               % USBMON_FILTER])
        pid = self.spawn_daemon(CONFIG, [STORAGE])
        self.assertEqual(self.driver(), "usb-storage")
        holder, kicker = Client(g.daemon_port), Client(g.daemon_port)
        holder.hello()
        kicker.hello()

        rounds = [("bulk", r) for r in range(ROUNDS)] + [("control", ROUNDS + r) for r in range(ROUNDS)]
        marks = []
        started = time.monotonic()
        for kind, rnd in rounds:
            holder.send(MSG_BIND_DEVICE, address=STORAGE)
            result = holder.wait_for(lambda m: m.type == MSG_BIND_RESULT and m.address == STORAGE, 20)
            self.assertEqual(result.i32(33), 1, "round %d: bind" % rnd)
            stream = Stream(holder, kind, rnd)
            stream.start()
            deadline = time.monotonic() + 20
            while stream.replies < 8 and not stream.lost.is_set():
                self.assertLess(time.monotonic(), deadline, "round %d: the %s stream does not flow" % (rnd, kind))
                time.sleep(0.02)
            self.assertIsNone(stream.failure)
            self.assertFalse(stream.lost.is_set(), "round %d: the stream ended before the kick" % rnd)
            mark = len(self.usbmon_lines())
            kicker.send(MSG_UNBIND_DEVICE, address=STORAGE)
            reason = holder.wait_for(lambda m: m.type == MSG_DEVICE_UNBOUND and m.address == STORAGE, 20).u32(33)
            self.assertEqual(reason, 2, "round %d: kicked" % rnd)
            self.assertTrue(stream.lost.wait(20), "round %d: the old holder's stream got no -19" % rnd)
            stream.stop.set()
            stream.join(5)
            self.assertIsNone(stream.failure, "round %d" % rnd)
            self.wait_guest("readlink /sys/bus/usb/devices/%s/driver | grep -q '/usb-storage$'" % INTERFACE,
                            "round %d (%s): the interface stays with %r" % (rnd, kind, self.driver()))
            # The driver's probe reaches the device: from there on usbmon is after the release.
            deadline = time.monotonic() + 15
            while not any(GET_MAX_LUN in line for line in self.usbmon_lines()[mark:]):
                self.assertLess(time.monotonic(), deadline, "round %d: usb-storage sent no GET_MAX_LUN" % rnd)
                time.sleep(0.1)
            marks.append((kind, rnd, mark))
            holder.take_all()
            kicker.take_all()
        print("%d kicks in %.1f s" % (len(rounds), time.monotonic() - started))

        # Late requests would show up after the probe of their round: read it all at the end.
        time.sleep(1)
        lines = self.usbmon_lines()
        for kind, rnd, mark in marks:
            marker = bulk_marker(rnd) if kind == "bulk" else control_marker(rnd)
            probe = next(i for i in range(mark, len(lines)) if GET_MAX_LUN in lines[i])
            self.assertTrue(any(marker.search(line) for line in lines[:probe]),
                            "round %d: usbmon saw none of the stream's requests" % rnd)
            late = [line for line in lines[probe:] if marker.search(line)]
            self.assertEqual(late, [], "round %d (%s): requests of the old holder after the release" % (rnd, kind))

        log = self.stop_daemon(pid)
        self.assertEqual(log.count("Device %d [46f4:0001] UNBOUND from connection" % STORAGE), len(rounds))
        self.assertEqual(self.driver(), "usb-storage")
        holder.close()
        kicker.close()


if __name__ == "__main__":
    vmtest.main()
