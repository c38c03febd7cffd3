"""Transfers through the real daemon on a real kernel: twusbd runs as root in the test
guest; clients on the host bind emulated devices and send control, interrupt, bulk and
isochronous transfers through the protocol. Checks the data against sysfs and the
disk image, the holder gate (with usbmon watching the bus), the size checks, removal
and SIGTERM with transfers pending, and a flood of requests for an absent device.

    python3 transfer_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import os
import random
import re
import signal
import socket
import struct
import time

import vmrun
import vmtest

HERE = os.path.dirname(os.path.abspath(__file__))
GADGET = os.path.join(HERE, "gadget.sh")
CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
# Replies stay plain (no LZ4 block), so the standard library can read them. A client answers
# pings only while it reads, and the second one is left alone for a long while under emulation:
# no timeout removes it meanwhile.
CONFIG_TEXT = "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=600\n"
LISTENING = "Listening on"
FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f:]+\] ".*" at address (\d+)')

KEYBOARD, MOUSE, SERIAL, AUDIO, STORAGE = 11, 12, 13, 15, 26
SYSFS_NAME = {KEYBOARD: "1-1", MOUSE: "1-2", SERIAL: "1-3", AUDIO: "1-5", STORAGE: "2-6"}
ABSENT = 999

MSG_HELLO, MSG_PING, MSG_CONTROL, MSG_PONG, MSG_BULK = 0, 12, 13, 15, 18
MSG_BIND, MSG_UNBIND, MSG_ISO, MSG_BIND_RESULT = 25, 35, 36, 39
URB_INTERRUPT, URB_BULK = 1, 3
BLOCK = 512


class Client:
    """A protocol client on the host: plain frames, pings answered, replies matched by
    their first echo word."""

    def __init__(self, port):
        self.sock = vmrun.connect_forwarded(port)
        self.sock.settimeout(30)
        self.tag = random.randrange(1 << 20) << 10
        self.kept = []
        self.send(MSG_HELLO)

    def close(self):
        self.sock.close()

    @staticmethod
    def frame(type_, address=0, payload=b"", tag=0):
        message = struct.pack("<B4x5III", type_, tag, 2, 3, 4, 5, address, len(payload)) + payload
        return struct.pack("<II", 0, len(message)) + message

    def send(self, type_, address=0, payload=b"", tag=0):
        self.sock.sendall(self.frame(type_, address, payload, tag))

    def next_tag(self):
        self.tag += 1
        return self.tag

    def _read_exact(self, size):
        data = bytearray()
        while len(data) < size:
            chunk = self.sock.recv(min(size - len(data), 1 << 20))
            if not chunk:
                raise AssertionError("the daemon closed the connection")
            data += chunk
        return bytes(data)

    def receive(self, timeout):
        """The next message other than a ping, or None when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                compressed, size = struct.unpack("<II", self._read_exact(8))
            except socket.timeout:
                return None
            self.sock.settimeout(30)
            assert compressed == 0, "a plain frame was expected"
            body = self._read_exact(size)
            if body[0] == MSG_PING:
                self.send(MSG_PONG)
                continue
            return body

    def wait(self, match, timeout=20):
        for i, body in enumerate(self.kept):
            if match(body):
                return self.kept.pop(i)
        deadline = time.monotonic() + timeout
        while True:
            body = self.receive(deadline - time.monotonic())
            if body is None:
                return None
            if match(body):
                return body
            self.kept.append(body)

    def reply(self, tag, timeout=20):
        return self.wait(lambda b: struct.unpack_from("<I", b, 5)[0] == tag, timeout)

    def bind(self, address):
        self.send(MSG_BIND, address)
        result = self.wait(lambda b: b[0] == MSG_BIND_RESULT and struct.unpack_from("<I", b, 25)[0] == address)
        assert result is not None, "no bind result for %d" % address
        assert struct.unpack_from("<i", result, 33)[0] == 1, "bind of %d failed" % address

    # ---- transfers: each returns the request's tag ----
    def control(self, address, bm, request, value, index, length, out=b""):
        tag = self.next_tag()
        payload = struct.pack("<B3xIBBHHH", 0, 0, bm, request, value, index, length) + out
        self.send(MSG_CONTROL, address, payload, tag)
        return tag

    def bulk(self, address, endpoint, length, out=b"", urb_type=URB_BULK):
        tag = self.next_tag()
        payload = struct.pack("<IBB3xI", endpoint, 0, urb_type, length) + out
        self.send(MSG_BULK, address, payload, tag)
        return tag

    def iso(self, address, endpoint, lengths, out=b"", total=None):
        tag = self.next_tag()
        total = sum(lengths) if total is None else total
        payload = struct.pack("<IxI4xI", endpoint, total, len(lengths))
        payload += b"".join(struct.pack("<III", n, 0, 0) for n in lengths) + out
        self.send(MSG_ISO, address, payload, tag)
        return tag


def status(body, offset=33):
    return struct.unpack_from("<i", body, offset)[0]


class Transfers(vmtest.GuestTestCase):
    group = "transfer"
    machine = "q35,i8042=off"  # keys sent through QMP then reach the USB keyboard

    @classmethod
    def setUpClass(cls):
        # The disk of the mass-storage device: random bytes, kept to compare reads with.
        os.makedirs(os.path.join(vmtest.OPTS.log_dir, cls.group), exist_ok=True)
        cls.disk_path = os.path.join(vmtest.OPTS.log_dir, "transfer-disk.img")
        cls.disk = random.Random(7).randbytes(16 * 1024 * 1024)
        with open(cls.disk_path, "wb") as f:
            f.write(cls.disk)
        cls.devices = vmrun.default_devices(cls.disk_path)
        super().setUpClass()
        g = cls.guest
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, CONFIG_TEXT.replace("\n", "\\n"), CONFIG),
              check=True)
        cls.sysfs = g.usb_devices()
        cls.pid = g.spawn([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG])
        deadline = time.monotonic() + 30
        while True:
            r = g.read(cls.pid)
            text = r.out + r.err
            if LISTENING in text and {KEYBOARD, AUDIO, STORAGE} <= {int(a) for a in FOUND.findall(text)}:
                break
            if r.rc is not None or time.monotonic() > deadline:
                raise AssertionError("twusbd did not come up:\n" + text)
            time.sleep(0.2)
        cls.daemon_pid = int(g.run("pidof twusbd", check=True).out.split()[0])
        cls.holder = Client(g.daemon_port)
        cls.other = Client(g.daemon_port)

    @classmethod
    def tearDownClass(cls):
        for c in ("holder", "other"):
            if hasattr(cls, c):
                getattr(cls, c).close()
        super().tearDownClass()

    def descriptors(self, address):
        return bytes.fromhex(self.sysfs[SYSFS_NAME[address]]["descriptors"])

    def endpoint(self, address, kind, direction_in):
        for interface, alt, ep, type_ in vmrun.endpoints(self.descriptors(address)):
            if type_ == kind and bool(ep & 0x80) == direction_in:
                return interface, alt, ep
        self.fail("no %s endpoint on device %d" % (kind, address))

    def usbmon(self, bus):
        """Starts watching a bus; returns a function that stops and gives the text seen."""
        g = self.guest
        path = "/sys/kernel/debug/usb/usbmon/%du" % bus
        pid = g.spawn(["cat", path])
        time.sleep(0.5)

        def stop():
            time.sleep(0.5)
            g.signal(pid, signal.SIGTERM)
            return g.wait(pid, timeout=10).out
        return stop

    def threads(self):
        """The daemon's thread ids: a thread an earlier test left ending (a removed
        device's, a rename's) may go at any time, a new thread shows as a new id."""
        return set(self.guest.run("ls /proc/%d/task" % self.daemon_pid, check=True).out.split())

    # ---- keyboard: control and interrupt transfers, the holder gate ----

    def test_1_control_get_descriptor_returns_what_sysfs_shows(self):
        c = self.holder
        c.bind(KEYBOARD)
        sysfs = self.descriptors(KEYBOARD)
        total = struct.unpack_from("<H", sysfs, 18 + 2)[0]
        for value, length, expected in ((0x0100, 18, sysfs[:18]), (0x0200, total, sysfs[18:18 + total])):
            tag = c.control(KEYBOARD, 0x80, 6, value, 0, length)
            reply = c.reply(tag)
            self.assertIsNotNone(reply, "no control reply")
            self.assertEqual(reply[0], 14)
            self.assertEqual(status(reply, 41), 0)
            self.assertEqual(struct.unpack_from("<I", reply, 45)[0], length)
            self.assertEqual(reply[49:49 + length], expected)

    def key(self, down):
        # QMP's "device" names a display, which this guest has none of: with the PS/2
        # controller switched off (machine below) the USB keyboard is the only one.
        self.guest.qmp("input-send-event", events=[
            {"type": "key", "data": {"down": down, "key": {"type": "qcode", "data": "a"}}}])

    def test_2_interrupt_in_brings_a_key_sent_through_qmp(self):
        c = self.holder
        _, _, ep = self.endpoint(KEYBOARD, "interrupt", True)
        tag = c.bulk(KEYBOARD, ep, 8, urb_type=URB_INTERRUPT)
        time.sleep(0.5)
        self.key(True)
        for _ in range(5):  # a report from before the key may come first
            reply = c.reply(tag, timeout=15)
            self.assertIsNotNone(reply, "no interrupt reply after the key")
            self.assertEqual(reply[0], 19)
            if status(reply) == 8 and reply[37 + 2] == 0x04:  # the usage of "a"
                break
            tag = c.bulk(KEYBOARD, ep, 8, urb_type=URB_INTERRUPT)
        else:
            self.fail("no report with the key")
        self.key(False)
        self.assertIsNotNone(c.reply(c.bulk(KEYBOARD, ep, 8, urb_type=URB_INTERRUPT), timeout=15))

    def test_3_a_second_clients_transfer_gets_no_device_and_reaches_nothing(self):
        setup = "s 80 06 03ee 0409 00ff"  # a string descriptor nobody else asks for
        stop = self.usbmon(1)
        tag = self.other.control(KEYBOARD, 0x80, 6, 0x03EE, 0x0409, 0xFF)
        reply = self.other.reply(tag)
        seen = stop()
        self.assertIsNotNone(reply)
        self.assertEqual(reply[0], 14)
        self.assertEqual(status(reply, 41), -19)
        self.assertNotIn(setup, seen, "the refused request reached the bus")
        # The same request from the holder is seen on the bus: usbmon does watch.
        stop = self.usbmon(1)
        reply = self.holder.reply(self.holder.control(KEYBOARD, 0x80, 6, 0x03EE, 0x0409, 0xFF))
        self.assertIsNotNone(reply)
        self.assertIn(setup, stop())
        log = self.guest.read(self.pid).out
        self.assertEqual(log.count("is refused a request of type 13 for device %d" % KEYBOARD), 1, log)

    # ---- mass storage: bulk transfers ----

    def bot(self, command, data_length, data_in, out=b"", in_flight=1):
        """One Bulk-Only Transport command: CBW, data (split into in_flight requests sent
        at once), CSW. Returns the data read and the command's status."""
        c = self.holder
        _, _, ep_in = self.endpoint(STORAGE, "bulk", True)
        _, _, ep_out = self.endpoint(STORAGE, "bulk", False)
        self.cbw_tag = getattr(self, "cbw_tag", 0) + 1
        cbw = struct.pack("<IIIBBB", 0x43425355, self.cbw_tag, data_length, 0x80 if data_in else 0, 0,
                          len(command)) + command.ljust(16, b"\0")
        reply = c.reply(c.bulk(STORAGE, ep_out, 31, cbw))
        self.assertEqual(status(reply), 31, "CBW")
        data = b""
        if data_in and data_length:
            part = data_length // in_flight
            tags = [c.bulk(STORAGE, ep_in, part) for _ in range(in_flight)]
            for tag in tags:
                reply = c.reply(tag, timeout=60)
                self.assertIsNotNone(reply, "no reply to a data request")
                self.assertEqual(status(reply), part)
                data += reply[37:37 + part]
        elif data_length:
            part = data_length // in_flight
            tags = [c.bulk(STORAGE, ep_out, part, out[i * part:(i + 1) * part]) for i in range(in_flight)]
            for tag in tags:
                reply = c.reply(tag, timeout=60)
                self.assertIsNotNone(reply, "no reply to a data request")
                self.assertEqual(status(reply), part)
        csw = c.reply(c.bulk(STORAGE, ep_in, 13))
        self.assertEqual(status(csw), 13, "CSW")
        signature, tag, _, result = struct.unpack_from("<IIIB", csw, 37)
        self.assertEqual((signature, tag), (0x53425355, self.cbw_tag))
        return data, result

    def read10(self, lba, blocks, in_flight=1):
        command = struct.pack(">BBIBHB", 0x28, 0, lba, 0, blocks, 0)
        data, result = self.bot(command, blocks * BLOCK, True, in_flight=in_flight)
        if result != 0:  # a unit attention after the reset: read the sense, then again
            self.bot(struct.pack(">BBBBBB", 0x03, 0, 0, 0, 18, 0), 18, True)
            data, result = self.bot(command, blocks * BLOCK, True, in_flight=in_flight)
        self.assertEqual(result, 0, "READ(10) failed")
        return data

    def test_4_bulk_reads_equal_the_disk_image(self):
        self.holder.bind(STORAGE)
        # REQUEST SENSE takes the unit attention that the bind's reset left.
        self.bot(struct.pack(">BBBBBB", 0x03, 0, 0, 0, 18, 0), 18, True)
        for size, lba in ((512, 0), (4096, 7), (65536, 100), (262144, 1000), (1 << 20, 2048)):
            data = self.read10(lba, size // BLOCK)
            self.assertEqual(data, self.disk[lba * BLOCK:lba * BLOCK + size], "READ(10) of %d bytes" % size)
        # Four data requests in flight at once, each answered exactly once.
        data = self.read10(4096, 2048, in_flight=4)
        self.assertEqual(data, self.disk[4096 * BLOCK:4096 * BLOCK + (1 << 20)])
        # The data of 64 KiB and more came through memory mapped from the disk's node (the
        # commands and statuses are too small for it): IN data lands where it is sent from.
        d = self.sysfs[SYSFS_NAME[STORAGE]]
        self.assertTrue(self.node_mappings(int(d["busnum"]), int(d["devnum"])), "IN data went through no mapping")
        time.sleep(1)
        self.assertIsNone(self.holder.wait(lambda b: b[0] == 19, timeout=1), "a reply came twice")

    def test_5_write_then_read_round_trips(self):
        scratch = random.Random(11).randbytes(131072)
        lba = 20000
        command = struct.pack(">BBIBHB", 0x2A, 0, lba, 0, len(scratch) // BLOCK, 0)
        _, result = self.bot(command, len(scratch), False, out=scratch)
        self.assertEqual(result, 0, "WRITE(10) failed")
        self.assertEqual(self.read10(lba, len(scratch) // BLOCK), scratch)

    def node_mappings(self, busnum, devnum):
        """The daemon's mappings of the device's node, also of one removed ("(deleted)"),
        and its descriptors of the node once it is removed."""
        node = "/dev/bus/usb/%03d/%03d" % (busnum, devnum)
        maps = self.guest.run("cat /proc/%d/maps" % self.daemon_pid, check=True).out
        found = [line for line in maps.splitlines() if line.endswith(node) or line.endswith(node + " (deleted)")]
        fds = self.guest.run("ls -l /proc/%d/fd" % self.daemon_pid, check=True).out
        return found + [line for line in fds.splitlines() if line.endswith(node + " (deleted)")]

    def test_5b_a_stranger_streaming_to_devices_it_does_not_hold_maps_nothing_and_the_disk_keeps_working(self):
        # The kernel counts every usbfs mapping, and every ordinary URB buffer, against one
        # limit (16 MiB by default): mappings made for a client that holds nothing would
        # leave the disk's holder without memory for its own transfers.
        g = self.guest
        stranger = Client(g.daemon_port)
        data = bytes(4 << 20)
        targets = (KEYBOARD, MOUSE, SERIAL)  # the keyboard is the holder's, the others no one's
        for address in targets:
            for _ in range(2):
                reply = stranger.reply(stranger.bulk(address, 0x02, len(data), out=data), timeout=60)
                self.assertIsNotNone(reply, "no reply for device %d" % address)
                self.assertEqual(status(reply), -19)
        stranger.close()
        mapped = {}
        for address in targets:
            d = self.sysfs[SYSFS_NAME[address]]
            mapped[address] = self.node_mappings(int(d["busnum"]), int(d["devnum"]))
        # The disk's holder: writes and reads of 4 MiB, four 1 MiB requests in flight.
        lba, blocks = 24576, 8192
        for round_ in range(5):
            scratch = random.Random(100 + round_).randbytes(blocks * BLOCK)
            command = struct.pack(">BBIBHB", 0x2A, 0, lba, 0, blocks, 0)
            _, result = self.bot(command, len(scratch), False, out=scratch, in_flight=4)
            self.assertEqual(result, 0, "WRITE(10) of round %d failed" % round_)
            self.assertEqual(self.read10(lba, blocks, in_flight=4), scratch, "READ(10) of round %d" % round_)
        self.assertEqual({a: m for a, m in mapped.items() if m}, {},
                         "the daemon maps devices for a client that does not hold them")

    def test_5c_control_replies_keep_their_order_beside_bulk_reads_on_the_disk(self):
        """Control requests, several in flight beside each bulk read of a READ(10) on the
        disk, with the guest's CPUs kept busy so that the daemon's threads are preempted
        often: each endpoint's replies come back in the order its requests were sent. A
        completion that leaves by another thread than the reaper's overtakes a later one
        only now and then, so the burst is repeated."""
        c = self.holder
        g = self.guest
        hogs = [g.spawn(["sh", "-c", "while :; do :; done"]) for _ in range(4)]
        try:
            for round_ in range(100):
                self.control_and_bulk_in_flight(c, round_)
        finally:
            for hog in hogs:
                g.signal(hog, signal.SIGKILL)
                g.wait(hog)

    def control_and_bulk_in_flight(self, c, round_):
        _, _, ep_in = self.endpoint(STORAGE, "bulk", True)
        _, _, ep_out = self.endpoint(STORAGE, "bulk", False)
        config = self.descriptors(STORAGE)[18:]
        config = config[:struct.unpack_from("<H", config, 2)[0]]
        lba, parts, part, controls = 8192, 8, 16384, 12
        self.cbw_tag = getattr(self, "cbw_tag", 0) + 1
        command = struct.pack(">BBIBHB", 0x28, 0, lba, 0, parts * part // BLOCK, 0)
        cbw = struct.pack("<IIIBBB", 0x43425355, self.cbw_tag, parts * part, 0x80, 0, len(command)) + \
            command.ljust(16, b"\0")
        self.assertEqual(status(c.reply(c.bulk(STORAGE, ep_out, 31, cbw))), 31, "CBW")
        # Lengths vary, so a reply cannot pass for its neighbour's.
        sent = {"bulk": [], "control": []}
        expected = {}
        length = 9
        for i in range(parts):
            tag = c.bulk(STORAGE, ep_in, part)
            sent["bulk"].append(tag)
            expected[tag] = self.disk[lba * BLOCK + i * part:lba * BLOCK + (i + 1) * part]
            for _ in range(controls):
                tag = c.control(STORAGE, 0x80, 6, 0x0200, 0, length)
                sent["control"].append(tag)
                expected[tag] = config[:length]
                length = 9 + (length - 8) % (len(config) - 8)
        arrived = {"bulk": [], "control": []}
        pending = set(expected)
        while pending:
            reply = c.wait(lambda b: struct.unpack_from("<I", b, 5)[0] in pending, timeout=60)
            self.assertIsNotNone(reply, "no reply for %d requests" % len(pending))
            tag = struct.unpack_from("<I", reply, 5)[0]
            pending.discard(tag)
            if reply[0] == 14:
                self.assertEqual(status(reply, 41), 0)
                data = reply[49:49 + struct.unpack_from("<I", reply, 45)[0]]
                arrived["control"].append(tag)
            else:
                self.assertEqual(reply[0], 19)
                self.assertEqual(status(reply), part)
                data = reply[37:37 + part]
                arrived["bulk"].append(tag)
            self.assertEqual(data, expected[tag], "the data of request %d" % tag)
        self.assertEqual(arrived["control"], sent["control"], "control replies out of order in round %d" % round_)
        self.assertEqual(arrived["bulk"], sent["bulk"], "bulk replies out of order in round %d" % round_)
        csw = c.reply(c.bulk(STORAGE, ep_in, 13))
        self.assertEqual(status(csw), 13, "CSW")
        self.assertEqual(struct.unpack_from("<IIIB", csw, 37), (0x53425355, self.cbw_tag, 0, 0))

    # ---- audio: isochronous OUT ----

    def test_6_isochronous_out_reports_every_packet(self):
        c = self.holder
        c.bind(AUDIO)
        interface, alt, ep = self.endpoint(AUDIO, "isochronous", False)
        reply = c.reply(c.control(AUDIO, 0x01, 11, alt, interface, 0))
        self.assertEqual(status(reply, 41), 0, "SET_INTERFACE")
        lengths = [192] * 8
        reply = c.reply(c.iso(AUDIO, ep, lengths, bytes(1536)))
        self.assertIsNotNone(reply)
        self.assertEqual(reply[0], 37)
        self.assertEqual(struct.unpack_from("<I", reply, 29)[0], 12 + 12 * 8)
        self.assertGreaterEqual(status(reply), 0)
        for p in range(8):
            length, actual, packet_status = struct.unpack_from("<IIi", reply, 45 + 12 * p)
            self.assertEqual((length, packet_status), (192, 0), "packet %d" % p)

        # Packet lengths past the total: refused, nothing on the bus.
        stop = self.usbmon(1)
        reply = c.reply(c.iso(AUDIO, ep, [192, 192], bytes(200), total=200))
        seen = stop()
        self.assertEqual(status(reply), -22)
        self.assertEqual(len(reply), 45 + 24)
        self.assertNotIn(" Zo:", seen, "an isochronous URB reached the bus:\n" + seen)

    # ---- many requests for an absent device ----

    # ---- SourceSink gadget: bulk OUT data received into mapped usbfs memory ----

    def wait_no_mappings(self, busnum, devnum, what, within=15):
        deadline = time.monotonic() + within
        while self.node_mappings(busnum, devnum):
            if time.monotonic() > deadline:
                self.fail("the daemon still maps the device after %s: %s" % (what, self.node_mappings(busnum, devnum)))
            time.sleep(0.3)

    def out_stream(self, client, address, sizes, in_flight=4, corrupt=None):
        """Bulk OUT transfers of the gadget's pattern (byte i of each 512-byte packet is
        i % 63, which the sink checks), in_flight at a time; their statuses in order."""
        pattern = bytes((i % 512) % 63 for i in range(max(sizes)))
        tags, statuses = [], []
        for n, size in enumerate(sizes):
            data = pattern[:size]
            if n == corrupt:
                data = data[:100] + bytes([data[100] ^ 0xff]) + data[101:]
            tags.append(client.bulk(address, 0x02, size, out=data))
            if len(tags) >= in_flight:
                reply = client.reply(tags.pop(0), timeout=60)
                statuses.append(status(reply) if reply else None)
        for tag in tags:
            reply = client.reply(tag, timeout=60)
            statuses.append(status(reply) if reply else None)
        return statuses

    def half_out_request(self, client, address, size):
        """Sends a bulk OUT request's header, fixed part and half its data (the gadget's
        pattern); returns its tag and a function that sends the rest."""
        data = bytes((i % 512) % 63 for i in range(size))
        tag = client.next_tag()
        frame = client.frame(MSG_BULK, address, struct.pack("<IBB3xI", 0x02, 0, URB_BULK, size) + data, tag)
        half = len(frame) - size // 2
        client.sock.sendall(frame[:half])
        # Time for the daemon to read what came: the request's area is then taken.
        time.sleep(0.5)
        return tag, lambda: client.sock.sendall(frame[half:])

    def test_6b_bulk_out_reaches_the_gadget_through_mapped_memory_released_with_the_device(self):
        g = self.guest
        r = g.run([GADGET, "up", "outmap"], timeout=60)
        self.assertEqual(r.rc, 0, "gadget.sh up failed: %r" % r)
        name = r.out.strip()
        d = g.usb_devices()[name]
        busnum, devnum = int(d["busnum"]), int(d["devnum"])
        address = int("".join(c for c in name if c.isdigit()))
        deadline = time.monotonic() + 30
        while address not in {int(a) for a in FOUND.findall(g.read(self.pid).out)}:
            if time.monotonic() > deadline:
                self.fail("the daemon did not find the gadget %s" % name)
            time.sleep(0.3)
        try:
            # Unbound by its holder: a stream of one size goes to mapped memory.
            client = Client(g.daemon_port)
            client.bind(address)
            sizes = [65536] * 12 + [1 << 20] * 4 + [16384] * 8
            self.assertEqual(self.out_stream(client, address, sizes), sizes)
            self.assertTrue(self.node_mappings(busnum, devnum), "no mapping of the device node while it is used")
            # The sink checks the data: a corrupted byte fails its transfer.
            statuses = self.out_stream(client, address, [65536] * 3, in_flight=1, corrupt=2)
            self.assertEqual(statuses[:2], [65536, 65536])
            self.assertLess(statuses[2], 0, "a corrupted packet was accepted")
            # Silent: the wait for its next request holds no area, and free ones go after 2 s
            # (the bound is a hang guard).
            self.wait_no_mappings(busnum, devnum, "the holder went silent")
            client.send(MSG_UNBIND, address)
            self.wait_no_mappings(busnum, devnum, "the unbind")
            client.close()

            # Taken by another client while a request's data is on its way: its area goes at
            # once, and the rest of the data, when it comes, is answered -19.
            client = Client(g.daemon_port)
            client.bind(address)
            self.assertEqual(self.out_stream(client, address, [65536] * 4), [65536] * 4)
            tag, rest = self.half_out_request(client, address, 65536)
            self.assertTrue(self.node_mappings(busnum, devnum))
            kicker = Client(g.daemon_port)
            kicker.send(MSG_UNBIND, address)
            self.wait_no_mappings(busnum, devnum, "the kick")
            rest()
            reply = client.reply(tag, timeout=60)
            self.assertIsNotNone(reply, "no reply to the late data after the kick")
            self.assertEqual(status(reply), -19)
            kicker.close()
            client.close()

            # Removed while bound, with a request's data on its way.
            client = Client(g.daemon_port)
            client.bind(address)
            self.assertEqual(self.out_stream(client, address, [65536] * 8), [65536] * 8)
            tag, rest = self.half_out_request(client, address, 65536)
            self.assertTrue(self.node_mappings(busnum, devnum))
        finally:
            self.assertEqual(g.run([GADGET, "down", "outmap"], timeout=60).rc, 0)
        # No "(deleted)" mapping of the node, nor a descriptor of it, while the data waits.
        self.wait_no_mappings(busnum, devnum, "its removal")
        rest()
        reply = client.reply(tag, timeout=60)
        self.assertIsNotNone(reply, "no reply to the late data after the removal")
        self.assertEqual(status(reply), -19)
        self.assertEqual(self.node_mappings(busnum, devnum), [])
        client.close()

    def test_7_a_flood_for_an_absent_address_is_answered_without_new_threads(self):
        c = self.other
        before = self.threads()
        new = set()
        answered = 0
        for batch in range(20):
            tags = [c.bulk(ABSENT, 0x81, 64) for _ in range(500)]
            # A thread per request would show while the batch is being answered.
            new |= self.threads() - before
            for tag in tags:
                reply = c.reply(tag)
                self.assertIsNotNone(reply, "request %d not answered" % answered)
                self.assertEqual(status(reply), -19)
                answered += 1
        self.assertEqual(answered, 10000)
        new |= self.threads() - before
        self.assertEqual(new, set())

    # ---- removal and stop with transfers pending ----

    def test_8_removing_a_bound_device_completes_its_pending_transfer_once(self):
        c = self.holder
        _, _, ep = self.endpoint(KEYBOARD, "interrupt", True)
        tag = c.bulk(KEYBOARD, ep, 8, urb_type=URB_INTERRUPT)
        time.sleep(1)
        self.guest.device_del("kbd")
        reply = c.reply(tag, timeout=20)
        self.assertIsNotNone(reply, "the pending transfer was not completed")
        self.assertLess(status(reply), 0)
        self.assertIsNone(c.reply(tag, timeout=2), "completed twice")

    def test_9_sigterm_with_bound_devices_and_pending_transfers(self):
        g = self.guest
        c = self.holder
        c.bind(MOUSE)
        _, _, ep = self.endpoint(MOUSE, "interrupt", True)
        c.bulk(MOUSE, ep, 4, urb_type=URB_INTERRUPT)
        _, _, ep_in = self.endpoint(STORAGE, "bulk", True)
        c.bulk(STORAGE, ep_in, 13)  # no command: stays pending
        time.sleep(1)
        # Transfers that never end would hold a stop that waited for them for good: the wait
        # is a hang guard only.
        g.signal(self.pid, signal.SIGTERM)
        r = g.wait(self.pid, timeout=60)
        self.assertFalse(r.timed_out, "twusbd still runs 60 s after SIGTERM")
        self.assertEqual(r.rc, 0, "exit status after SIGTERM:\n" + r.out + r.err)
        deadline = time.monotonic() + 10
        while True:
            drivers = {n: g.usb_devices()[n]["drivers"] for n in ("1-2", "2-6")}
            if all(all(d) for d in drivers.values()):
                break
            if time.monotonic() > deadline:
                self.fail("kernel drivers not back: %s" % drivers)
            time.sleep(0.5)


if __name__ == "__main__":
    vmtest.main()
