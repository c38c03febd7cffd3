"""The benchmark: the same transfers on the same kind of devices through local usbfs,
through twusbd and through Linux USB/IP, as users deploy them: a server machine and a
client machine (two QEMU guests) joined by a virtual Ethernet link, shaped with tc. The
method, for its readers, is bench/README.md.

    python3 bench_run.py --guest-dir DIR --log-dir DIR --twusbd PATH --usb-bench PATH
                         --out DIR [--quick] [--runs N] [--twusbd-before PATH]

The server guest holds the devices, one set per path so that no path waits for another to
let a device go: a high-speed SourceSink gadget (pattern 1, which the gadget generates for
IN and checks on OUT; it compresses) and a high-speed stream gadget (FunctionFS, served by
usb_bench gadget: numbered packets that do not compress, different in every packet, checked
one by one both ways), each on its own dummy_hcd, and two QEMU usb-storage devices, one on a
disk image of random bytes, one on an ext4 filesystem of ordinary files (FS_KINDS).
  local   usb_bench drives the first set through usbfs on the server itself (the
          reference: no link; measured in the first profile only);
  twusbd  the daemon shares the second set on the server, at its defaults (compression
          on); usb_bench binds them from the client machine over the link;
  twusbd_plain  a second daemon with CompressionLimit=-1 on a set of its own, interleaved
          with the first on the workloads where compression changes what crosses the link;
  usbip   usbip-host and usbipd on the server; usb_bench on the client imports the device
          from usbipd itself and speaks USB/IP over the link with the loop and checks it
          drives twusbd with (one client program for both servers);
  usbip_vhci  the same server, with USB/IP's kernel client: `usbip attach` (vhci-hcd) on the
          client, then usb_bench through usbfs on the attached devices there;
  twusbd_before (with --twusbd-before) another daemon binary, e.g. an older commit's, run
          exactly as twusbd on a set of its own and port 7576.
The link is a QEMU socket netdev (UDP, a datagram per frame) on the host's loopback with
virtio-net on both ends; its profiles are set with tc netem on both ends (rate and delay
each way), and each is measured by the bytes a sink confirms it received. Per profile the
paths are interleaved per workload: each run of a workload goes through the paths one after
the other (the order rotating from run to run), so the host's load drift hits all of them
alike; every run's figures are kept, and a target is met or NOT met only when the runs
separate (verdict()). Every transfer's status, length and data are checked on every path
(usb_bench). Per transfer and path: the server machine's CPU time and the client machine's,
separately (/proc/stat in each guest over the run, the server's read by usb_bench's meter
there), each machine's link packets and interrupts; for the daemons also their system calls
and context switches (perf events the meter opened once) and each thread's CPU time. Also:
the daemon's resident memory idle, per idle connection and per shared device (16 mice behind
two hubs plugged into a fresh daemon).

Writes results.json, results.md and results.png (bench_chart.py) to --out and prints
the tables. --quick: both guests boot once, one short run per workload for the first
profile and a token of the 100 Mbit one; it proves that every path works and that its data
is right, and asserts no speed. --runs N: that many runs per workload instead of the plan's
(a shortened run). --workloads TEXT...: only the workloads whose usb_bench argument (e.g.
"bulk-in:16384:4", "msread:8") holds one of the texts, and no memory figures: a try at a
few rows, with --quick, in a few minutes; it writes only results.json, and the figures
show as the runs go. --profiles NAME...: only these link profiles ("unshaped", "1 GbE",
"100 Mbit"; with --quick no token of the 100 Mbit one). Per transfer the server machine's
link packets (received and sent on its link interface) and interrupts show too, from the
meter. --no-syscall-count: the meter counts no system calls, so no tracepoint
is on (it makes every system call on the server dearer, about 1 us in the guest). `bench_run.py
--render RESULTS.json OUT [NOTES]` writes results.md and the chart again from a run's JSON.
"""
import argparse
import datetime
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "vm"))
import vmrun  # noqa: E402

GADGET = os.path.join(HERE, "..", "vm", "gadget.sh")
GADGET_SERIAL = "TWBENCH%d"       # one gadget per path, serials 1 to 4 in PATHS order
STORAGE_SERIAL = "TWDISK%d"       # the random disk, one device per path
FS_SERIAL = "TWFS%d"              # the filesystem image, one device per path
STREAM_SERIAL = "TWSTREAM%d"      # the stream gadget (FunctionFS, usb_bench gadget), one per path
# Each path's devices in this order: (pattern gadget, random disk, filesystem, stream gadget).
SET_SERIALS = (GADGET_SERIAL, STORAGE_SERIAL, FS_SERIAL, STREAM_SERIAL)
PATTERN_SET, RANDOM_SET, FS_SET, STREAM_SET = range(4)
STORAGE_IDS = ("46f4", "0001")
STORAGE_PORTS = (1, 3, 4, 5, 6, 7)  # on the first qemu-xhci; the filesystem's on the second, ports 1 to 6
MOUSE_HUB_PORTS = (7, 8)          # hubs on the second qemu-xhci for the memory figures' mice
BEFORE = "twusbd_before"
VHCI = "usbip_vhci"
PLAIN = "twusbd_plain"
PATHS = ("local", "twusbd", PLAIN, "usbip", VHCI)
PATHS_WITH_BEFORE = PATHS + (BEFORE,)
LABELS = {"local": "local", "twusbd": "twusbd", PLAIN: "twusbd, CompressionLimit=-1", "usbip": "USB/IP",
          VHCI: "USB/IP via vhci-hcd", BEFORE: "twusbd (before)"}
# The workloads where compression can change what crosses the link (IN data); on the others
# the plain daemon would carry the same bytes as the default one.
PLAIN_WORKLOADS = ("bulk-in", "msread")
USBIP_PORT = 3240
# The binary each daemon path runs: the plain one is this tree's twusbd too.
PATH_BINARY = {PLAIN: "twusbd"}
CONFIG_DIR = "/tmp/twusbd-bench"
GUEST_IMAGE = CONFIG_DIR + "/disk.img"
GUEST_FS_IMAGE = CONFIG_DIR + "/fs.img"
# The daemons at their defaults (compression on). Each run is a connection of its own,
# closed after it released its device; the daemon removes it at its ping timeout.
CONFIG_DEFAULT = "TCPPort=%(port)d\nUseAVAHI=0\nAutoAttachToKernel=1\n"
CONFIG_PLAIN = "TCPPort=%(port)d\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\n"
# Each daemon's port, configuration file and settings, so they can run side by side (a
# daemon rewrites its file when a setting changes): compression on and off are two daemons
# interleaved in the same runs, not one measured after the other.
DAEMONS = {"twusbd": (7575, CONFIG_DIR + "/config.ini", CONFIG_DEFAULT),
           BEFORE: (7576, CONFIG_DIR + "/config-before.ini", CONFIG_DEFAULT),
           PLAIN: (7577, CONFIG_DIR + "/config-plain.ini", CONFIG_PLAIN)}
# The memory figures: no ping removal while the connections sit idle.
CONFIG_MEMORY = CONFIG_PLAIN + "PingTimeout=3600\n"
FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f:]+\] ".*" at address (\d+)')
KIB, MIB = 1024, 1024 * 1024

# The link between the two guests: addresses inside the guests' own virtual link (the host
# only carries it as a TCP connection on its loopback), told apart by their MAC addresses.
SERVER_ADDRESS, CLIENT_ADDRESS = "10.99.0.1", "10.99.0.2"
LINK_MAC = {"server": "52:54:00:99:00:01", "client": "52:54:00:99:00:02"}
METER_PORT = 7590
SINK_PORT = 7591
# name, rate in Mbit/s and delay in ms each way (None: no shaping)
PROFILES = (("unshaped", None, None), ("1 GbE", 1000, 0.1), ("100 Mbit", 100, 0.5))

SIZES = (16 * KIB, 64 * KIB, MIB)
BULK = [(d, size, q) for d in ("in", "out") for size in SIZES for q in (1, 4)]
QUICK_STREAM = [("in", 16 * KIB, 1), ("in", MIB, 4), ("out", 64 * KIB, 4)]
# Sized to end within 40 minutes on a host loaded by other builds: under emulation a run's
# start alone costs about a second.
FULL = dict(runs=5, seconds=1.5, control=500, msread_mib=32, connections=300, devices=16)
QUICK = dict(runs=1, seconds=0.3, control=200, msread_mib=8, connections=50, devices=2)
DISK_MIB = 72
FS_MIB = 48
FS_INODES = 2048
# The smallest journal mke2fs makes with 4 KiB blocks (1024 blocks): a fresh one is all zeros,
# which a used disk's is not.
FS_JOURNAL_MIB = 4
# What the filesystem image holds, as a user's disk does: MiB of each kind, where they come
# from on the host and which files. A seeded sample of each kind, so not one corner of the
# name space (the same host gives the same bytes).
COMPRESSED_SUFFIXES = (".gz", ".xz", ".bz2", ".zip", ".png", ".jpg", ".jpeg")
FS_KINDS = (
    ("programs", 9, ("/usr/bin", "/usr/sbin"), lambda name: True),
    ("libraries", 9, ("/usr/lib/x86_64-linux-gnu",), lambda name: ".so" in name),
    ("text", 6, ("/usr/include", "/usr/share/doc", "/usr/share/common-licenses"),
     lambda name: not name.endswith(COMPRESSED_SUFFIXES)),
    ("already compressed files", 10, ("/usr/share", "/usr/lib/python3"), lambda name: name.endswith(COMPRESSED_SUFFIXES)),
)
# Files from 16 KiB (smaller ones would mostly fill blocks with nothing) to 2 MiB.
FS_FILE_SMALLEST, FS_FILE_LIMIT = 16 * KIB, 2 * MIB
FS_WHAT = ("an ext4 image of %d MiB: %s, copied from the host (a seeded sample of each kind), its metadata, a "
           "fresh %d MiB journal (zeros) and its free space"
           % (FS_MIB, ", ".join("%d MiB of %s" % (mib, kind) for kind, mib, _, _ in FS_KINDS), FS_JOURNAL_MIB))


def size_text(size):
    return "%d MiB" % (size // MIB) if size >= MIB else "%d KiB" % (size // KIB)


def address_of(sysfs_name):
    """The daemon's device address: the digits of the sysfs name."""
    return int("".join(c for c in sysfs_name if c.isdigit()))


def host_load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def host_cpu():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def make_disk(path):
    """A disk of random bytes (the same on every run)."""
    data = random.Random(17).randbytes(DISK_MIB * MIB)
    with open(path, "wb") as f:
        f.write(data)


def make_fs_image(path, work):
    """An ext4 filesystem of ordinary files (FS_KINDS: programs, libraries, text and files
    that are already compressed, copied from the host) and its free space. Made without
    root by mke2fs -d; fixed ids and times, so the same host gives the same bytes."""
    stamp = path + ".stamp"
    wanted = "%d %d %d %s v3" % (FS_MIB, FS_INODES, FS_JOURNAL_MIB, [(kind, mib, tops) for kind, mib, tops, _ in FS_KINDS])
    if os.path.exists(path) and os.path.exists(stamp) and open(stamp).read() == wanted:
        return
    tree = os.path.join(work, "fs-tree")
    shutil.rmtree(tree, ignore_errors=True)
    taken = set()
    for kind, mib, tops, wanted_name in FS_KINDS:
        candidates = []
        for top in tops:
            for root, dirs, files in os.walk(top):
                dirs.sort()
                for name in sorted(files):
                    source = os.path.join(root, name)
                    if source in taken or not wanted_name(name) or os.path.islink(source) \
                            or not os.path.isfile(source):
                        continue
                    size = os.path.getsize(source)
                    if FS_FILE_SMALLEST <= size <= FS_FILE_LIMIT:
                        candidates.append((source, size))
        random.Random(kind).shuffle(candidates)
        budget = mib * MIB
        for source, size in candidates:
            if size > budget:
                continue
            target = os.path.join(tree, source.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
            taken.add(source)
            budget -= size
            if budget < 16 * KIB:
                break
    for root, dirs, files in os.walk(tree):
        for name in dirs + files:
            os.utime(os.path.join(root, name), (1700000000, 1700000000))
    if os.path.exists(path):
        os.unlink(path)
    env = dict(os.environ, E2FSPROGS_FAKE_TIME="1700000000")
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-N", str(FS_INODES), "-J",
                    "size=%d" % FS_JOURNAL_MIB, "-L", "twbench",
                    "-U", "5f1d0c7e-2b1a-4c55-9a53-3c0a7f1e2d10",
                    "-E", "root_owner=0:0,hash_seed=0b7a1c3e-5d2f-4e6a-8b9c-1d2e3f4a5b6c",
                    "-d", tree, path, "%dM" % FS_MIB], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    shutil.rmtree(tree, ignore_errors=True)
    with open(stamp, "w") as f:
        f.write(wanted)


def median(values):
    values = sorted(v for v in values if v is not None)
    if not values:
        return None
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


def same_workload(line, workload):
    """Whether a usb_bench line is of the workload argument: a bulk one's size and depth too."""
    parts = workload.split(":")
    if line.get("workload") != parts[0]:
        return False
    return not parts[0].startswith("bulk") or (line.get("size"), line.get("q")) == (int(parts[1]), int(parts[2]))


def per_transfer(lines, key, scale=1.0):
    """Sum of key over the runs divided by their transfers; None when not counted."""
    if not lines or any(l.get(key) is None for l in lines):
        return None
    transfers = sum(l["transfers"] for l in lines)
    return sum(l[key] for l in lines) * scale / transfers if transfers else None


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.plan = dict(QUICK if opts.quick else FULL)
        if opts.runs:
            self.plan["runs"] = opts.runs
        self.paths = PATHS_WITH_BEFORE if opts.twusbd_before else PATHS
        self.binaries = {"twusbd": opts.twusbd, BEFORE: opts.twusbd_before}
        self.loads = []
        self.ifaces = {}
        self.failures = []  # runs that failed once and were run again

    def measure_data_sets(self, disk_path, fs_path):
        """Each data set with how far LZ4 shrinks it, in blocks as the daemon compresses
        them (a bulk transfer's 64 KiB, a READ(10)'s 1 MiB)."""
        mib = self.plan["msread_mib"]
        sets = {"pattern": (["--data", "pattern"], 64 * KIB, 4, "SourceSink pattern 1: bytes 0 to 62 repeating, the "
                            "same in every packet"),
                "stream": (["--data", "stream"], 64 * KIB, 4, "stream packets: each numbered, the rest drawn from "
                           "its number (no compressor shrinks it), different in every packet"),
                "random": (["--image", disk_path], MIB, mib, "a disk of random bytes"),
                "fs": (["--image", fs_path], MIB, mib, FS_WHAT)}
        found = {}
        for kind, (args, block, size_mib, what) in sets.items():
            r = subprocess.run([self.opts.usb_bench, "lz4"] + args + ["--count", str(block), "--port", str(size_mib)],
                               check=True, capture_output=True, text=True)
            found[kind] = dict(json.loads(r.stdout), what=what)
        return found

    def note_load(self):
        self.loads.append(host_load())

    def say(self, text):
        print("[bench] " + text, file=sys.stderr, flush=True)

    # ---- the two machines ------------------------------------------------------------

    def boot(self, group, server_devices):
        """Boots the server and the client guest, joined by the link.

        Each end of the link is a UDP socket of QEMU's on the host's loopback, one datagram per
        Ethernet frame, sent to the other end's. Not QEMU's stream form of the socket netdev:
        that carries the frames over one host TCP connection without TCP_NODELAY, so a small
        frame sent while an earlier one is unacknowledged waits for the host's delayed
        acknowledgement (about 40 ms), which no Ethernet does."""
        ports = {"server": vmrun.free_port(), "client": vmrun.free_port()}
        peer = {"server": "client", "client": "server"}
        link = lambda role: ["-netdev", "socket,id=link,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d"  # noqa: E731
                             % (ports[peer[role]], ports[role]),
                             "-device", "virtio-net-pci,netdev=link,mac=%s" % LINK_MAC[role]]
        paths = [self.opts.twusbd, self.opts.twusbd_before, self.opts.usb_bench, HERE]
        self.server = vmrun.Guest(group + "-server", self.opts.guest_dir, self.opts.log_dir,
                                  devices=server_devices + link("server"), host_paths=paths)
        self.client = vmrun.Guest(group + "-client", self.opts.guest_dir, self.opts.log_dir,
                                  devices=link("client"), host_paths=paths)
        # One after the other: QEMU dies with the thread that started it, so no thread may
        # boot one for the other.
        self.server.start()
        self.client.start()

    def setup_link(self, guest, role, address):
        r = guest.run("for d in /sys/class/net/*; do [ \"$(cat $d/address)\" = %s ] && basename $d; done; true"
                      % LINK_MAC[role], check=True)
        iface = r.out.strip()
        if not iface:
            raise AssertionError("no link interface in the %s guest" % role)
        guest.run(["modprobe", "sch_netem"], outside=True, check=True, timeout=60)
        guest.run("ip addr add %s/24 dev %s && ip link set %s up" % (address, iface, iface), check=True)
        self.ifaces[role] = iface

    def shape(self, profile):
        """Sets a profile's rate and delay on both ends of the link; returns tc's view of it."""
        name, rate, delay = profile
        shown = []
        for role, guest in (("server", self.server), ("client", self.client)):
            iface = self.ifaces[role]
            if rate is None:
                guest.run("tc qdisc del dev %s root 2>/dev/null; true" % iface, check=True)
            else:
                guest.run("tc qdisc replace dev %s root netem rate %dmbit delay %gms limit 100000"
                          % (iface, rate, delay), check=True)
            shown.append(guest.run("tc qdisc show dev %s" % iface, check=True).out.strip())
        return shown

    def measure_link(self):
        """What the shaped link carries by itself: one TCP stream from the client to the sink
        on the server, and ping's round trips."""
        r = self.client.run([self.opts.usb_bench, "stream", "--host", SERVER_ADDRESS, "--port", str(SINK_PORT),
                             "--seconds", str(max(2.0, self.plan["seconds"])), "--meter",
                             "%s:%d" % (SERVER_ADDRESS, METER_PORT)], check=True, timeout=120)
        line = [json.loads(l) for l in r.out.splitlines() if l.startswith("{")][0]
        mib = max(1, line["transfers"])
        link = {"stream_mbps": line["mbps"], "server_cpu_us_per_mib": line["server_cpu_seconds"] * 1e6 / mib,
                "client_cpu_us_per_mib": line["guest_cpu_seconds"] * 1e6 / mib}
        r = self.client.run(["ping", "-c", "10", "-i", "0.2", SERVER_ADDRESS], outside=True, check=True, timeout=60)
        rtt = re.search(r"min/avg/max = ([\d.]+)/([\d.]+)/([\d.]+) ms", r.out)
        if rtt:
            link.update(ping_min_ms=float(rtt.group(1)), ping_avg_ms=float(rtt.group(2)),
                        ping_max_ms=float(rtt.group(3)))
        return link

    # ---- guest helpers ---------------------------------------------------------------

    def find_devices(self, guest, exclude=()):
        """{serial: sysfs name} of the gadgets and storage devices, those in exclude left out."""
        devs = guest.usb_devices()
        found = {}
        for name, d in devs.items():
            if name in exclude:
                continue
            if d["serial"].startswith(("TWBENCH", "TWSTREAM")) or \
                    ((d["idVendor"], d["idProduct"]) == STORAGE_IDS and d["serial"].startswith(("TWDISK", "TWFS"))):
                if d["serial"] in found:
                    raise AssertionError("two devices with serial %s: %s" % (d["serial"], devs))
                found[d["serial"]] = name
        return found, devs

    def device_args(self, devs, name, image):
        """usb_bench's options for one device: its bulk endpoints and device descriptor."""
        eps = [ep for _, alt, ep, kind in vmrun.endpoints(devs[name]["descriptors"]) if kind == "bulk" and alt == 0]
        ep_in = [e for e in eps if e & 0x80][0]
        ep_out = [e for e in eps if not e & 0x80][0]
        return ["--in", hex(ep_in), "--out", hex(ep_out), "--descriptor", devs[name]["descriptors"][:36],
                "--image", image]

    def copy_images(self, guest, disk_path, fs_path):
        """The reference data in the guest's memory (the part that is read), so checking it
        reads no 9p file."""
        mib = self.plan["msread_mib"]
        guest.run("mkdir -p %s && dd if=%s of=%s bs=1M count=%d status=none && dd if=%s of=%s bs=1M count=%d "
                  "status=none" % (CONFIG_DIR, disk_path, GUEST_IMAGE, mib, fs_path, GUEST_FS_IMAGE, mib),
                  check=True, timeout=300)

    def stream_gadget(self, i):
        """The stream gadget of path i: a FunctionFS function served by usb_bench gadget,
        bound to a free dummy_hcd controller once its descriptors are written; returns the
        guest's id of its process."""
        g = self.server
        name = "stream%d" % i
        root = "/sys/kernel/config/usb_gadget/" + name
        mount = "/tmp/ffs-" + name
        g.run("set -e; mkdir %(g)s; echo 0x1d6b > %(g)s/idVendor; echo 0x0105 > %(g)s/idProduct; "
              "echo 0x0200 > %(g)s/bcdUSB; mkdir %(g)s/strings/0x409; echo '%(serial)s' > "
              "%(g)s/strings/0x409/serialnumber; echo 'stream gadget' > %(g)s/strings/0x409/product; "
              "mkdir %(g)s/configs/c.1; echo 100 > %(g)s/configs/c.1/MaxPower; mkdir %(g)s/functions/ffs.%(n)s; "
              "ln -s %(g)s/functions/ffs.%(n)s %(g)s/configs/c.1/; mkdir -p %(m)s; mount -t functionfs %(n)s %(m)s"
              % {"g": root, "n": name, "m": mount, "serial": STREAM_SERIAL % i}, check=True, timeout=60)
        pid = g.spawn([self.opts.usb_bench, "gadget", "--ffs", mount])
        g.wait_output(pid, '"gadget"', timeout=60)
        g.run("for u in /sys/class/udc/*; do [ -n \"$(cat $u/function 2>/dev/null)\" ] && continue; "
              "basename $u > %s/UDC && exit 0; done; echo no free UDC >&2; exit 1" % root, check=True, timeout=60)
        return pid

    def check_gadgets(self):
        """The stream gadgets still run: one that found a wrong OUT packet ended with it."""
        for pid in self.gadgets:
            r = self.server.read(pid)
            if r.rc is not None:
                raise AssertionError("a stream gadget ended (status %s):\n%s%s" % (r.rc, r.out, r.err))

    # ---- twusbd ----------------------------------------------------------------------

    def start_daemon(self, path, config_text, addresses):
        """Starts the daemon of path (twusbd or twusbd_before) on the server, on its own port
        and file, and has the meter count its threads; returns the guest's id of it and its
        process id."""
        g = self.server
        port, config, _ = DAEMONS[path]
        config_text = config_text % {"port": port}
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, config_text.replace("\n", "\\n"), config), check=True)
        # Room for the idle connections' descriptors. The shell's own id is the daemon's
        # after exec: both binaries are named twusbd, so pidof cannot tell them apart.
        pid = g.spawn("ulimit -n 8192 && echo \"daemon pid $$\" && exec %s -r stdout -c %s"
                      % (self.binaries[PATH_BINARY.get(path, path)], config))
        deadline = time.monotonic() + 60
        while True:
            r = g.read(pid)
            found = {int(a) for a in FOUND.findall(r.out)}
            if "Listening on" in r.out and set(addresses) <= found:
                break
            if r.rc is not None or time.monotonic() > deadline:
                raise AssertionError("twusbd did not come up with %s:\n%s%s" % (addresses, r.out, r.err))
            time.sleep(0.3)
        daemon_pid = int(re.search(r"^daemon pid (\d+)$", r.out, re.M).group(1))
        g.run([self.opts.usb_bench, "watch", "--meter", "127.0.0.1:%d" % METER_PORT, "--daemon-pid",
               str(daemon_pid)], check=True, timeout=60)
        return pid, daemon_pid

    def start_daemons(self, sets):
        """Every daemon path's daemon with its settings, each waiting for its own set;
        returns {path: (id, pid)}."""
        return {path: self.start_daemon(path, DAEMONS[path][2], tuple(address_of(n) for n in sets[path]))
                for path in self.paths if path in DAEMONS}

    def stop_daemon(self, pid):
        self.server.signal(pid, signal.SIGTERM)
        # With the idle connections it has 3000 threads to join, which takes minutes here.
        r = self.server.wait(pid, timeout=900)
        if r.rc != 0:
            raise AssertionError("twusbd ended with status %s:\n%s%s" % (r.rc, r.out[-4000:], r.err))
        return r

    def rss_kib(self, daemon_pid):
        text = self.server.run("cat /proc/%d/status" % daemon_pid, check=True).out
        return int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1))

    def mappings(self, daemon_pid):
        """{address range: resident KiB} of the daemon's mappings (smaps)."""
        text = self.server.run("cat /proc/%d/smaps" % daemon_pid, check=True, timeout=60).out
        maps, current = {}, None
        for line in text.splitlines():
            head = re.match(r"^([0-9a-f]+-[0-9a-f]+) ", line)
            if head:
                current = head.group(1)
                maps[current] = 0
            elif line.startswith("Rss:") and current:
                maps[current] = int(line.split()[1])
        return maps

    def settled_rss(self, daemon_pid):
        """Resident memory once it stopped moving (threads starting or ending)."""
        last = self.rss_kib(daemon_pid)
        for _ in range(20):
            time.sleep(1)
            now = self.rss_kib(daemon_pid)
            if abs(now - last) < 64:
                return now
            last = now
        return last

    def measure_memory(self, daemon_pid, pid, port):
        """Resident memory idle, per shared device and per idle connection, on a daemon
        that did nothing else before. The connections stay until it stops."""
        g = self.server
        memory = {"idle_kib": self.settled_rss(daemon_pid)}
        before_maps = self.mappings(daemon_pid)
        # Shared devices: mice plugged behind two hubs, each shared on arrival.
        n = self.plan["devices"]
        known = {int(a) for a in FOUND.findall(g.read(pid).out)}
        for i in range(n):
            hub, port_on_hub = MOUSE_HUB_PORTS[i // 8], i % 8 + 1
            g.device_add("usb-mouse", "benchmouse%d" % i, bus="xhci2.0", port="%d.%d" % (hub, port_on_hub))
        deadline = time.monotonic() + 120
        while len({int(a) for a in FOUND.findall(g.read(pid).out)} - known) < n:
            if time.monotonic() > deadline:
                raise AssertionError("the daemon did not share the plugged mice:\n" + g.read(pid).out)
            time.sleep(0.5)
        with_devices = self.settled_rss(daemon_pid)
        after_maps = self.mappings(daemon_pid)
        new_maps = sum(kib for span, kib in after_maps.items() if span not in before_maps)
        grown = sum(max(0, kib - before_maps[span]) for span, kib in after_maps.items() if span in before_maps)
        memory.update(devices=n, with_devices_kib=with_devices,
                      per_device_kib=(with_devices - memory["idle_kib"]) / n,
                      new_mappings_kib=new_maps, grown_mappings_kib=grown,
                      per_device_mappings_kib=(new_maps + grown) / n)
        # Idle connections, each greeted by the daemon.
        count = self.plan["connections"]
        holder = g.spawn([self.opts.usb_bench, "connections", "--port", str(port), "--count", str(count)])
        g.wait_output(holder, '"connections"', timeout=600)
        with_connections = self.settled_rss(daemon_pid)
        g.signal(holder, signal.SIGTERM)
        g.wait(holder, timeout=30)
        memory.update(connections=count, with_connections_kib=with_connections,
                      per_connection_kib=(with_connections - with_devices) / count)
        for i in range(n):
            g.device_del("benchmouse%d" % i)
        return memory

    # ---- USB/IP ----------------------------------------------------------------------

    def attach_usbip(self, exported, busids):
        """Exports exported and busids through usbipd on the server and attaches busids on
        the client (vhci-hcd); returns usbipd's id. The exported ones are imported by
        usb_bench itself, a connection per run."""
        s, c = self.server, self.client
        s.run(["modprobe", "usbip-host"], outside=True, check=True)
        c.run(["modprobe", "vhci-hcd"], outside=True, check=True)
        usbipd = s.spawn(["usbipd"])
        time.sleep(1)
        for busid in tuple(exported) + tuple(busids):
            s.run(["usbip", "bind", "-b", busid], check=True, timeout=60)
        for busid in busids:
            # Right after an attach the tool may fail to read vhci's state while the
            # attached device still enumerates ("open vhci_driver"): try again.
            for attempt in range(10):
                r = c.run(["usbip", "attach", "-r", SERVER_ADDRESS, "-b", busid], timeout=60)
                if r.rc == 0:
                    break
                time.sleep(1)
            else:
                raise AssertionError("usbip attach of %s failed:\n%s%s" % (busid, r.out, r.err))
        return usbipd

    def detach_usbip(self, usbipd, busids):
        s, c = self.server, self.client
        r = c.run(["usbip", "port"], timeout=60)
        for port in re.findall(r"^Port (\d+):", r.out, re.M):
            c.run(["usbip", "detach", "-p", port], timeout=60)
        for busid in busids:
            s.run(["usbip", "unbind", "-b", busid], timeout=60)
        s.signal(usbipd, signal.SIGTERM)
        s.wait(usbipd, timeout=30)

    # ---- the interleaved runs ----------------------------------------------------------

    def interleaved(self, paths, workloads, targets, daemon_pids):
        """Each run of each workload through every path in turn; returns {path: lines}.
        targets: {path: (guest, mode, device, extra)}; daemon_pids: {path: process id}
        of the paths whose daemon is counted."""
        lines = {path: [] for path in paths}
        if self.opts.workloads:
            workloads = [w for w in workloads if any(f in w for f in self.opts.workloads)]
        for workload in workloads:
            self.note_load()
            taking = tuple(path for path in paths if path != PLAIN or workload.startswith(PLAIN_WORKLOADS))
            for attempt in (1, 2):
                try:
                    found = self.turns(taking, workload, targets, daemon_pids)
                    break
                except AssertionError as failure:
                    # A full run goes on after one failure (the results list it); a second one ends it.
                    self.failures.append("%s: %s" % (workload, str(failure).splitlines()[0]))
                    self.say(self.failures[-1])
                    if self.opts.quick or attempt == 2:
                        raise
            for path in taking:
                lines[path] += found[path]
            self.say("%s: %s" % (workload, ", ".join(
                "%s %s" % (path, fmt(median([l.get("mbps", l.get("median_us")) for l in lines[path]
                                              if same_workload(l, workload)])))
                for path in taking)))
        return lines

    def turns(self, paths, workload, targets, daemon_pids):
        """All runs of one workload, interleaved: one usb_bench process per path (started and
        connected before any run), each given its turn per run by a signal, the order rotating
        from run to run; returns {path: lines}."""
        runs = self.plan["runs"]
        processes, ended = {}, {}
        try:
            for path in paths:
                guest, mode, device, extra = targets[path]
                if path in daemon_pids:
                    extra = extra + ["--daemon-pid", str(daemon_pids[path])]
                argv = [self.opts.usb_bench, mode, "--device", str(device), "--runs", str(runs), "--seconds",
                        str(self.plan["seconds"]), "--on-signal"] + list(extra) + [workload]
                processes[path] = (guest, guest.spawn(argv))
            for path, (guest, pid) in processes.items():
                self.await_turn(path, guest, pid, '{"ready": 0}')
            # A bound on every run: a run at 100 Mbit that moves 64 MiB takes about 6 s.
            bound = 150 + self.plan["seconds"] * 4
            for run in range(runs):
                for path in paths[run % len(paths):] + paths[:run % len(paths)]:
                    guest, pid = processes[path]
                    guest.signal(pid, signal.SIGUSR1)
                    # The next path's turn only once this one's run ended: after the last
                    # run, the process.
                    if run + 1 < runs:
                        self.await_turn(path, guest, pid, '{"ready": %d}' % (run + 1), bound)
                    else:
                        ended[path] = guest.wait(pid, timeout=bound)
            found = {}
            for path, r in ended.items():
                if r.rc != 0 or r.timed_out:
                    raise AssertionError("usb_bench %s on %s failed (rc %s%s): %s" % (
                        workload, path, r.rc, ", timed out" if r.timed_out else "",
                        (r.err.strip().splitlines() or ["no message"])[-1]))
                found[path] = [json.loads(line) for line in r.out.splitlines()
                               if line.startswith("{") and '"workload"' in line]
                if len(found[path]) != runs:
                    raise AssertionError("usb_bench %s on %s reported %d runs of %d"
                                         % (workload, path, len(found[path]), runs))
            processes = {}
            return found
        finally:
            # Those still running when a run failed.
            for path, (guest, pid) in processes.items():
                if path not in ended:
                    guest.signal(pid, signal.SIGKILL)
                    guest.wait(pid, timeout=30)

    def await_turn(self, path, guest, pid, text, timeout=120):
        try:
            guest.wait_output(pid, text, timeout=timeout)
        except vmrun.GuestError as e:
            raise AssertionError("usb_bench on %s did not get to %s: %s" % (path, text, e))

    # ---- the whole run ---------------------------------------------------------------

    def run(self):
        opts = self.opts
        for tool in ("usbip", "usbipd", "tc"):
            if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
                raise AssertionError("%s is missing: install the packages usbip and iproute2 "
                                     "(tests/vm/packages.txt)" % tool)
        # Its own guest groups and disks, so a quick run (make test) and make bench can overlap.
        group = "bench-quick" if opts.quick else "bench"
        work = os.path.abspath(os.path.join(opts.log_dir, group + "-data"))
        os.makedirs(work, exist_ok=True)
        disk_path = os.path.join(work, "disk.img")
        fs_path = os.path.join(work, "fs.img")
        make_disk(disk_path)
        make_fs_image(fs_path, work)
        self.data_sets = self.measure_data_sets(disk_path, fs_path)
        for kind, data_set in self.data_sets.items():
            self.say("data set %s: LZ4 to %.3f of its size (%s)" % (kind, data_set["lz4_ratio"], data_set["what"]))
        count = len(self.paths)
        # One image under each kind of storage device, read-only, so all of a kind hold the
        # same bytes.
        devices = ["-device", "qemu-xhci,id=xhci,p2=8,p3=8", "-device", "qemu-xhci,id=xhci2,p2=8,p3=8"]
        for i in range(1, count + 1):
            devices += ["-drive", "if=none,id=disk%d,format=raw,readonly=on,file=%s" % (i, disk_path),
                        "-device", "usb-storage,id=stick%d,bus=xhci.0,port=%d,drive=disk%d,serial=%s"
                        % (i, STORAGE_PORTS[i - 1], i, STORAGE_SERIAL % i),
                        "-drive", "if=none,id=fs%d,format=raw,readonly=on,file=%s" % (i, fs_path),
                        "-device", "usb-storage,id=fsstick%d,bus=xhci2.0,port=%d,drive=fs%d,serial=%s"
                        % (i, i, i, FS_SERIAL % i)]
        for hub in MOUSE_HUB_PORTS:
            devices += ["-device", "usb-hub,id=mousehub%d,bus=xhci2.0,port=%d" % (hub, hub)]
        started = time.monotonic()
        self.note_load()
        try:
            self.boot(group, devices)
            return self.measure(disk_path, fs_path, started)
        finally:
            self.client.close()
            self.server.close()

    def measure(self, disk_path, fs_path, started):
        s, c = self.server, self.client
        self.say("guests ready in %.1f and %.1f s, logs in %s and %s"
                 % (s.boot_seconds, c.boot_seconds, s.log_dir, c.log_dir))
        kernel = s.run("uname -r", check=True).out.strip()
        self.setup_link(s, "server", SERVER_ADDRESS)
        self.setup_link(c, "client", CLIENT_ADDRESS)
        for guest in (s, c):
            self.copy_images(guest, disk_path, fs_path)
        # A device controller per gadget, two gadgets per path.
        count = len(self.paths)
        s.run("rmmod dummy_hcd && modprobe dummy_hcd num=%d" % (2 * count), outside=True, check=True, timeout=60)
        for i in range(1, count + 1):
            s.run([GADGET, "up", "bench%d" % i, "-t", "1", "-s", GADGET_SERIAL % i], check=True, timeout=60)
        self.gadgets = [self.stream_gadget(i) for i in range(1, count + 1)]
        # The meter: the server's CPU time, and the daemons' counters, opened once.
        s.run("mountpoint -q /sys/kernel/tracing || mount -t tracefs nodev /sys/kernel/tracing", timeout=30)
        meter = s.spawn([self.opts.usb_bench, "meter", "--port", str(METER_PORT), "--iface", self.ifaces["server"]]
                        + (["--no-syscalls"] if self.opts.no_syscall_count else []))
        s.wait_output(meter, '"meter"', timeout=60)
        sink = s.spawn([self.opts.usb_bench, "sink", "--port", str(SINK_PORT)])
        s.wait_output(sink, '"sink"', timeout=60)
        c.run(["ping", "-c", "1", "-W", "10", SERVER_ADDRESS], outside=True, check=True, timeout=60)
        found, devs = self.find_devices(s)
        want = [kind % i for i in range(1, count + 1) for kind in SET_SERIALS]
        if sorted(found) != sorted(want):
            raise AssertionError("expected the devices %s, found %s" % (want, found))
        for i in range(1, count + 1):
            for kind in (GADGET_SERIAL, STREAM_SERIAL):
                if devs[found[kind % i]]["speed"] != "480":
                    raise AssertionError("gadget %s is not high-speed: %s" % (kind % i, devs[found[kind % i]]))
        sets = {path: tuple(found[kind % i] for kind in SET_SERIALS) for i, path in enumerate(self.paths, 1)}
        self.say("devices (pattern gadget, random disk, filesystem, stream gadget): %s" % sets)

        # Memory first, each daemon fresh and alone (its idle connections take minutes to end).
        memory = {}
        for path in self.paths if not self.opts.workloads else ():
            if path in ("twusbd", BEFORE):
                pid, daemon_pid = self.start_daemon(path, CONFIG_MEMORY, tuple(address_of(n) for n in sets[path]))
                memory[path] = self.measure_memory(daemon_pid, pid, DAEMONS[path][0])
                self.say("%s: memory %s" % (LABELS[path], memory[path]))
                self.stop_daemon(pid)

        usbipd = self.attach_usbip(sets["usbip"], sets[VHCI])
        deadline = time.monotonic() + 60
        while True:
            attached, client_devs = self.find_devices(c)
            if len(attached) == len(SET_SERIALS):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the USB/IP devices did not appear on the client: %s" % attached)
            time.sleep(0.5)
        vhci_index = self.paths.index(VHCI) + 1
        vhci_set = tuple(attached[kind % vhci_index] for kind in SET_SERIALS)

        def targets_for(index):
            image = GUEST_FS_IMAGE if index == FS_SET else GUEST_IMAGE
            data = ["--data", "stream"] if index == STREAM_SET else []
            local_meter = ["--meter", "127.0.0.1:%d" % METER_PORT] + data
            remote_meter = ["--meter", "%s:%d" % (SERVER_ADDRESS, METER_PORT), "--iface", self.ifaces["client"]] + data
            chosen = {
                "local": (s, "usbfs", sets["local"][index],
                          self.device_args(devs, sets["local"][index], image) + local_meter),
                "usbip": (c, "usbip", sets["usbip"][index],
                          ["--host", SERVER_ADDRESS, "--port", str(USBIP_PORT)]
                          + self.device_args(devs, sets["usbip"][index], image) + remote_meter),
                VHCI: (c, "usbfs", vhci_set[index],
                       self.device_args(client_devs, vhci_set[index], image) + remote_meter),
            }
            for path in self.paths:
                if path in DAEMONS:
                    chosen[path] = (c, "twusbd", address_of(sets[path][index]),
                                    ["--host", SERVER_ADDRESS, "--port", str(DAEMONS[path][0])]
                                    + self.device_args(devs, sets[path][index], image) + remote_meter)
            return chosen

        p = self.plan
        bulk = ["bulk-%s:%d:%d" % w for w in BULK] + ["control:%d" % p["control"]]
        # Stream data on every bulk row; a quick run takes a few, both ways.
        stream = ["bulk-%s:%d:%d" % w for w in (BULK if not self.opts.quick else QUICK_STREAM)]
        msread = ["msread:%d" % p["msread_mib"]]
        profiles = PROFILES if not self.opts.quick else PROFILES[:1]
        if self.opts.profiles:
            profiles = tuple(p for p in PROFILES if p[0] in self.opts.profiles)
        results = []

        def stop_daemons(daemons):
            for pid, _ in daemons.values():
                self.stop_daemon(pid)

        daemons = self.start_daemons(sets)
        daemon_pids = {path: daemon_pid for path, (_, daemon_pid) in daemons.items()}
        for number, profile in enumerate(profiles):
            shown = self.shape(profile)
            self.say("profile %s: %s" % (profile[0], shown))
            # Local usbfs does not cross the link: the first profile measures it for all.
            paths = self.paths if number == 0 else tuple(path for path in self.paths if path != "local")
            entry = {"profile": profile[0], "rate_mbit": profile[1], "delay_ms": profile[2], "tc": shown,
                     "paths": paths, "lines": {}, "link": self.measure_link()}
            self.say("link: %s" % entry["link"])
            entry["lines"]["bulk"] = self.interleaved(paths, bulk, targets_for(PATTERN_SET), daemon_pids)
            entry["lines"]["stream"] = self.interleaved(paths, stream, targets_for(STREAM_SET), daemon_pids)
            self.check_gadgets()
            entry["lines"]["random"] = self.interleaved(paths, msread, targets_for(RANDOM_SET), daemon_pids)
            entry["lines"]["fs"] = self.interleaved(paths, msread, targets_for(FS_SET), daemon_pids)
            results.append(entry)
        if self.opts.quick and not self.opts.profiles:
            # A token of the slowest profile: every path once more, through the shaped link.
            profile = PROFILES[-1]
            shown = self.shape(profile)
            paths = tuple(path for path in self.paths if path != "local")
            entry = {"profile": profile[0], "rate_mbit": profile[1], "delay_ms": profile[2], "tc": shown,
                     "paths": paths, "token": True, "lines": {}}
            entry["lines"]["bulk"] = self.interleaved(paths, ["bulk-in:%d:4" % (64 * KIB), "control:50"],
                                                      targets_for(PATTERN_SET), daemon_pids)
            entry["lines"]["stream"] = self.interleaved(paths, ["bulk-in:%d:4" % (64 * KIB)],
                                                        targets_for(STREAM_SET), daemon_pids)
            self.check_gadgets()
            entry["lines"]["fs"] = self.interleaved(paths, msread, targets_for(FS_SET), daemon_pids)
            results.append(entry)
        stop_daemons(daemons)
        self.detach_usbip(usbipd, sets["usbip"] + sets[VHCI])
        self.check_gadgets()
        for process in [meter, sink] + self.gadgets:
            s.signal(process, signal.SIGTERM)
            s.wait(process, timeout=30)
        for guest in (s, c):
            guest.check_kernel_log()
        self.note_load()
        return self.summarise(kernel, results, memory, time.monotonic() - started)

    def summarise(self, kernel, results, memory, seconds):
        def pick(source, workload, size=None, q=None):
            return [l for l in source if l.get("workload") == workload
                    and (size is None or l["size"] == size) and (q is None or l["q"] == q)]

        def fill(row, sources, paths, key, workload, size=None, q=None):
            row["paths"] = list(paths)
            for path in paths:
                runs = pick(sources.get(path, []), workload, size, q)
                if not runs:
                    continue
                row[path] = median([l[key] for l in runs])
                row[path + "_runs"] = [l[key] for l in runs]
                # Every run's own figures, so a verdict can be judged against the spread.
                row[path + "_run_figures"] = [run_figures(l, key, path) for l in runs]
                # The local path runs on the server: its own CPU time is the server's.
                row[path + "_server_cpu_us_per_transfer"] = per_transfer(runs, "server_cpu_seconds", 1e6)
                # The server machine's link packets (received, sent) and interrupts: what its CPU time went on.
                for count in ("rx_packets", "tx_packets", "interrupts"):
                    row[path + "_server_%s_per_transfer" % count] = per_transfer(runs, "server_" + count)
                if path != "local":
                    row[path + "_client_cpu_us_per_transfer"] = per_transfer(runs, "guest_cpu_seconds", 1e6)
                    for count in ("rx_packets", "tx_packets", "interrupts"):
                        row[path + "_client_%s_per_transfer" % count] = per_transfer(runs, "guest_" + count)
                if path in DAEMONS:
                    row[path + "_syscalls_per_transfer"] = per_transfer(runs, "daemon_syscalls")
                    row[path + "_context_switches_per_transfer"] = per_transfer(runs, "daemon_context_switches")
                    row[path + "_threads_cpu_us_per_transfer"] = thread_split(runs)
            for path in ("local", "usbip", VHCI, PLAIN, BEFORE):
                if row.get("twusbd") is not None and row.get(path):
                    row["twusbd_vs_" + RATIO_NAMES[path]] = row["twusbd"] / row[path]
            return row

        profiles = []
        mib = self.plan["msread_mib"]
        for entry in results:
            lines, paths = entry["lines"], entry["paths"]
            rows = []
            for direction, size, q in BULK:
                w = "bulk-" + direction
                for kind, data in (("bulk", "pattern"), ("stream", "stream")):
                    if pick(lines.get(kind, {}).get("twusbd", []), w, size, q):
                        rows.append(fill({"name": "bulk %s %s Q=%d, %s data" % (direction.upper(), size_text(size), q,
                                                                               data),
                                          "unit": "MB/s", "better": "higher", "workload": w, "size": size, "q": q,
                                          "data": data},
                                         lines[kind], paths, "mbps", w, size, q))
            for key, label in (("median_us", "control GET_DESCRIPTOR median"), ("p99_us", "control GET_DESCRIPTOR p99")):
                rows.append(fill({"name": label, "unit": "us", "better": "lower", "workload": "control"},
                                 lines["bulk"], paths, key, "control"))
            for kind, label in (("random", "random data"), ("fs", "filesystem")):
                if kind in lines:
                    rows.append(fill({"name": "READ(10) %d MiB, %s" % (mib, label), "unit": "MB/s",
                                      "better": "higher", "workload": "msread", "data": kind},
                                     lines[kind], paths, "mbps", "msread"))
            profiles.append({"profile": entry["profile"], "rate_mbit": entry["rate_mbit"], "link": entry.get("link"),
                             "delay_ms": entry["delay_ms"], "tc": entry["tc"], "paths": list(paths),
                             "token": entry.get("token", False), "rows": rows})
        result = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "mode": "quick" if self.opts.quick else "full",
            "plan": self.plan,
            "guest_kernel": kernel,
            "host_kernel": os.uname().release,
            "cpu": host_cpu(),
            "host_cpus": os.cpu_count(),
            "guest": "two QEMU TCG guests (no KVM), 2 vCPUs and 1 GiB each, joined by a QEMU socket netdev "
                     "(UDP, a datagram per Ethernet frame) on the host's loopback with virtio-net on both ends (MTU 1500)",
            "host_load_average": self.loads,
            "seconds": round(seconds, 1),
            "profiles": profiles,
            "data_sets": self.data_sets,
            "failures": self.failures,
            "memory": memory.get("twusbd"),
        }
        if self.opts.no_syscall_count:
            result["syscalls_counted"] = False
        if BEFORE in self.paths:
            result[BEFORE] = self.opts.before_name
            result["memory_before"] = memory.get(BEFORE)
        if self.opts.twusbd_name:
            result["twusbd_name"] = self.opts.twusbd_name
        return result


RATIO_NAMES = {"local": "local", "usbip": "usbip", VHCI: "vhci", PLAIN: "plain", BEFORE: "before"}


def run_figures(line, key, path):
    """One run's figures: the row's value and what the run cost, per transfer."""
    figures = {"value": line[key], "transfers": line["transfers"], "seconds": line["seconds"],
               "server_cpu_us_per_transfer": per_transfer([line], "server_cpu_seconds", 1e6)}
    if path != "local":
        figures["client_cpu_us_per_transfer"] = per_transfer([line], "guest_cpu_seconds", 1e6)
        for count in ("rx_packets", "tx_packets", "interrupts"):
            figures["client_%s_per_transfer" % count] = per_transfer([line], "guest_" + count)
    for count in ("rx_packets", "tx_packets", "interrupts"):
        figures["server_%s_per_transfer" % count] = per_transfer([line], "server_" + count)
    if path in DAEMONS:
        figures["syscalls_per_transfer"] = per_transfer([line], "daemon_syscalls")
        figures["context_switches_per_transfer"] = per_transfer([line], "daemon_context_switches")
        figures["threads_cpu_us_per_transfer"] = thread_split([line])
    return figures


def thread_split(lines):
    """The daemon's CPU time per transfer by thread, over the runs: {"NAME at WCHAN": us},
    a thread named by where it waited when the run ended (the threads have one name)."""
    transfers = sum(l["transfers"] for l in lines)
    if not transfers or any("daemon_threads" not in l for l in lines):
        return None
    split = {}
    for l in lines:
        for t in l["daemon_threads"]:
            label = "%s at %s" % (t["name"], t["wchan"])
            split[label] = split.get(label, 0) + t["cpu_seconds"] * 1e6 / transfers
    return dict(sorted(split.items(), key=lambda item: -item[1]))


def verdict(ours, theirs, better, factor=1.0):
    """Whether ours beats factor times theirs by runs that separate: "met" when every run of
    ours is at or past every run of theirs (the worst of ours against the best of theirs),
    "NOT met" when every run of ours falls short of every run of theirs, otherwise "level"
    (the ranges overlap: the noise could flip it). None when either was not measured."""
    ours = [v for v in ours or () if v is not None]
    theirs = [factor * v for v in theirs or () if v is not None]
    if not ours or not theirs:
        return None
    if better == "higher":
        return "met" if min(ours) >= max(theirs) else "NOT met" if max(ours) < min(theirs) else "level"
    return "met" if max(ours) <= min(theirs) else "NOT met" if min(ours) > max(theirs) else "level"


def run_values(row, path, figure="value"):
    """The runs' values of one figure of a row's path, None when the row does not hold them."""
    runs = row.get(path + "_run_figures")
    if runs is None:
        # Results from before every run's figures were kept: the row's values only.
        return row.get(path + "_runs") if figure == "value" else None
    return [r.get(figure) for r in runs]


def fmt(value, unit=""):
    if value is None:
        return "-"
    return ("%.0f" % value if abs(value) >= 100 else "%.1f" % value if abs(value) >= 10 else "%.2f" % value) + unit


def find_row(profile, name):
    for row in profile["rows"]:
        if row["name"] == name:
            return row
    return None


def targets(result):
    """The targets, each with its verdict ("met", "NOT met", "level" or None when not
    measured), judged on every run (verdict())."""
    checks = []
    mib = result["plan"]["msread_mib"]
    for profile in result["profiles"]:
        if profile.get("token"):
            continue
        name = profile["profile"]
        for row in profile["rows"]:
            if row["unit"] == "MB/s":
                checks.append(("%s, %s: twusbd at or above USB/IP" % (name, row["name"]),
                               verdict(run_values(row, "twusbd"), run_values(row, "usbip"), "higher")))
            if row["name"] == "control GET_DESCRIPTOR median":
                checks.append(("%s, control round trip: twusbd median at or below USB/IP's" % name,
                               verdict(run_values(row, "twusbd"), run_values(row, "usbip"), "lower")))
            if row["name"] != "control GET_DESCRIPTOR p99":
                figure = "server_cpu_us_per_transfer"
                checks.append(("%s, %s: server CPU per transfer, twusbd at or below USB/IP" % (name, row["name"]),
                               verdict(run_values(row, "twusbd", figure), run_values(row, "usbip", figure),
                                       "lower")))
        if profile["rate_mbit"] == 100:
            fs = find_row(profile, "READ(10) %d MiB, filesystem" % mib)
            checks.append(("%s, READ(10) of the filesystem: twusbd at least 1.5 x USB/IP" % name,
                           fs and verdict(run_values(fs, "twusbd"), run_values(fs, "usbip"), "higher", 1.5)))
        random_row = find_row(profile, "READ(10) %d MiB, random data" % mib)
        checks.append(("%s, READ(10) of random data: compression on costs at most 5 %% against "
                       "CompressionLimit=-1" % name,
                       random_row and verdict(run_values(random_row, "twusbd"), run_values(random_row, PLAIN),
                                              "higher", 0.95)))
    return checks


def shown_paths(result, paths):
    """The paths in the table's order, the two daemons side by side."""
    order = ("local", "twusbd", PLAIN, BEFORE, "usbip", VHCI)
    return [path for path in order if path in paths]


def table(result, profile):
    paths = shown_paths(result, profile["paths"])
    daemons = [path for path in paths if path in DAEMONS]
    ratios = [("twusbd/USB/IP", "twusbd_vs_usbip")]
    if PLAIN in paths:
        ratios.append(("twusbd/CompressionLimit=-1", "twusbd_vs_plain"))
    if BEFORE in paths:
        # After over before, read like the other ratio: above 1 is more MB/s, below 1 a shorter round trip.
        ratios.append(("twusbd/before", "twusbd_vs_before"))
    columns = ([(LABELS[path] + " (runs' range)", path + "_range") for path in paths] + ratios
               + [("server CPU us/transfer " + LABELS[path], path + "_server_cpu_us_per_transfer") for path in paths]
               + [("client CPU us/transfer " + LABELS[path], path + "_client_cpu_us_per_transfer")
                  for path in paths if path != "local"]
               + [(LABELS[path] + " syscalls/transfer", path + "_syscalls_per_transfer") for path in daemons]
               + [(LABELS[path] + " switches/transfer", path + "_context_switches_per_transfer") for path in daemons])
    # Results from before the meter counted packets and interrupts have no such columns.
    if any(r.get(path + "_server_rx_packets_per_transfer") is not None for r in profile["rows"] for path in paths):
        columns += ([("server packets rx/transfer " + LABELS[path], path + "_server_rx_packets_per_transfer")
                     for path in paths if path != "local"]
                    + [("server packets tx/transfer " + LABELS[path], path + "_server_tx_packets_per_transfer")
                       for path in paths if path != "local"]
                    + [("server interrupts/transfer " + LABELS[path], path + "_server_interrupts_per_transfer")
                       for path in paths])
    data_sets = result.get("data_sets", {})

    def data_text(row):
        data_set = data_sets.get(row.get("data"))
        return "-" if not data_set else "LZ4 to %.3f" % data_set["lz4_ratio"]

    lines = ["| workload | data | unit | %s |" % " | ".join(head for head, _ in columns),
             "|" + "---|" * (len(columns) + 3)]
    for r in profile["rows"]:
        lines.append("| %s |" % " | ".join([r["name"], data_text(r), r["unit"]] + [
            fmt_range(r, key[:-len("_range")]) if key.endswith("_range") else fmt(r.get(key)) for _, key in columns]))
    return "\n".join(lines)


def fmt_range(row, path):
    """A path's median with the lowest and highest run beside it."""
    runs = [v for v in run_values(row, path) or () if v is not None]
    if not runs:
        return fmt(row.get(path))
    if len(runs) == 1:
        return fmt(runs[0])
    return "%s (%s-%s)" % (fmt(row.get(path)), fmt(min(runs)), fmt(max(runs)))


def thread_lines(profile):
    """Where twusbd's CPU went, by thread, on the rows where its server CPU per transfer is
    above USB/IP's (medians over the runs)."""
    lines = []
    for row in profile["rows"]:
        ours, theirs = row.get("twusbd_server_cpu_us_per_transfer"), row.get("usbip_server_cpu_us_per_transfer")
        split = row.get("twusbd_threads_cpu_us_per_transfer")
        if ours is None or theirs is None or ours <= theirs or not split or row["name"].endswith("p99"):
            continue
        top = list(split.items())[:4]
        lines.append("- %s: server %s us against USB/IP's %s; twusbd's threads: %s (us per transfer)"
                     % (row["name"], fmt(ours), fmt(theirs), ", ".join("%s %s" % (label, fmt(us)) for label, us in top)))
    if lines:
        lines = ["", "Where twusbd's server CPU per transfer is above USB/IP's, its threads' share (each named by "
                 "where it waited when the run ended; the rest is the kernel's work for it: network stack, usbfs, "
                 "interrupts):", ""] + lines
    return lines


def memory_lines(m):
    return ["- Resident memory idle (a fresh daemon sharing the benchmark devices): %d KiB." % m["idle_kib"],
            "- Per shared device: %.1f KiB resident (%d mice plugged behind two hubs: %d KiB); the mappings that "
            "appeared or grew meanwhile hold %.1f KiB per device (%d KiB new, %d KiB grown, from smaps)."
            % (m["per_device_kib"], m["devices"], m["with_devices_kib"], m["per_device_mappings_kib"],
               m["new_mappings_kib"], m["grown_mappings_kib"]),
            "- Per idle connection: %.1f KiB (%d connections: %d KiB)." % (m["per_connection_kib"], m["connections"],
                                                                           m["with_connections_kib"])]


def profile_text(profile):
    if profile["rate_mbit"] is None:
        return "unshaped (the virtual link as fast as the emulation moves it)"
    return "%d Mbit/s, %g ms each way (tc netem on both ends)" % (profile["rate_mbit"], profile["delay_ms"])


def link_text(link):
    if not link:
        return ""
    text = (" Measured with nothing else on it: one TCP stream from the client to the server %s MB/s (bytes the server received; server CPU "
            "%s us and client CPU %s us per MiB)" % (fmt(link["stream_mbps"]), fmt(link["server_cpu_us_per_mib"]),
                                                    fmt(link["client_cpu_us_per_mib"])))
    if "ping_avg_ms" in link:
        text += "; ping round trip %.2f ms on average (%.2f to %.2f)" % (link["ping_avg_ms"], link["ping_min_ms"],
                                                                          link["ping_max_ms"])
    return text + "."


def markdown(result, notes=None):
    m = result["memory"]
    loads = result["host_load_average"]
    before = BEFORE in result
    plan = result["plan"]
    out = ["# twusbd benchmark: a server machine and a client machine on a link", "",
           "Latest `make bench` run (%s mode%s): %s, %.0f minutes."
           % (result["mode"], ", %d runs per workload" % plan["runs"] if result["mode"] == "full" else "",
              result["date"], result["seconds"] / 60), "",
           "- Guest kernel %s (host kernel %s), host CPU: %s" % (result["guest_kernel"], result["host_kernel"],
                                                                   result["cpu"]),
           "- %s. The server guest holds the devices (per path a high-speed SourceSink gadget on its own "
           "dummy_hcd and two QEMU usb-storage devices, super-speed), twusbd, usbipd and usbip-host; the client "
           "guest runs the benchmark client and `usbip attach` (vhci-hcd). Local usbfs runs on the server and "
           "crosses no link: it is measured in the first profile only, as the reference." % result["guest"],
           "- twusbd%s: `%s`%s." % (
               "" if not before else " (after)", result.get("twusbd_name", "this tree's build"),
               "" if not before else "; twusbd (before): `%s`" % result[BEFORE]),
           "- Host load average (1 min, read before each workload; %d readings in results.json) during the run: "
           "%.1f to %.1f, median %.1f, on %d CPUs. The machine is shared with other builds and guests, so the "
           "figures are noisy; compare the paths within one profile, not across runs."
           % (len(loads), min(loads), max(loads), median(loads), result.get("host_cpus", 0)),
           "- Interleaved: each run of a workload goes through the paths one after the other (the order rotates "
           "from run to run), so load drift hits them alike; per workload each path's client process connects "
           "once and is given its turn for every run. Each figure is the median of %d runs, shown with "
           "the lowest and highest run; every run's figures are in results.json (`*_run_figures`)." % plan["runs"],
           "- Bulk: runs of %.1f s with Q transfers in flight (MB/s = 10^6 bytes/s), on the gadget's endpoints; "
           "IN data checked against SourceSink pattern 1, OUT data that pattern, which the gadget checks. The "
           "pattern (bytes 0 to 62 repeating) compresses well. Control: GET_DESCRIPTOR(device), one at a time, "
           "%d round trips per run, each compared with the device descriptor. READ(10): %d MiB sequentially in "
           "1 MiB commands (command, data and status one after the other, as the kernel's driver does), the data "
           "compared with the disk image; \"random data\" is a disk of random bytes (LZ4 gains nothing), "
           "\"filesystem\" %s. On the twusbd and USB/IP paths every reply's echo, status, reported length and "
           "carried bytes are checked."
           % (plan["seconds"], plan["control"], plan["msread_mib"], FS_WHAT),
           "- Data sets, each with how far LZ4 shrinks it (compressed size over original, in blocks of a bulk "
           "transfer's 64 KiB or a READ(10)'s 1 MiB, as the daemon compresses a message): %s. Every bulk row "
           "runs with pattern data (the SourceSink gadget) and with stream data (usb_bench's FunctionFS gadget): "
           "stream IN packets are checked one by one for their number and bytes, so a stale, duplicated or "
           "swapped buffer fails the run; the gadget checks stream OUT packets the same way."
           % "; ".join("%s: %s, LZ4 to %.3f" % (kind, d["what"], d["lz4_ratio"])
                       for kind, d in result.get("data_sets", {}).items()),
           "- twusbd runs at its defaults (compression on); beside it, interleaved in the same runs, a second "
           "twusbd with CompressionLimit=-1 (plain frames) on a set of its own, on the rows where compression "
           "changes what crosses the link (bulk IN and READ(10)).",
           "- USB/IP is driven by the same client program as twusbd: usb_bench imports the device from usbipd "
           "(OP_REQ_IMPORT) and sends USBIP_CMD_SUBMIT over the connection with the same loop, queue depth, sizes "
           "and checks (every reply's sequence number, reported length and carried bytes). \"USB/IP via "
           "vhci-hcd\" is USB/IP's own kernel client (`usbip attach`, then usbfs on the attached device): its "
           "own row, not the comparison.",
           "- CPU us/transfer: CPU time (user, system, irq and softirq on all CPUs, from /proc/stat over the runs) "
           "per transfer, of the server machine (all of it: daemon or kernel threads, network stack, usbfs, "
           "and for local the benchmark program itself) and of the client machine, separately; a READ(10) is "
           "three transfers. Under TCG the guest's clock also charges host time to the guest, so compare the "
           "paths, not absolute values. syscalls and switches/transfer: system calls (raw_syscalls:sys_enter) "
           "and context switches of all the daemon's threads, counted by perf events that a meter on the server "
           "opened once for the whole run (no tracepoint is switched on or off while transfers run)."
           + ("" if result.get("syscalls_counted", True) else
              " In this run no system calls were counted (`--no-syscall-count`: no tracepoint on).")]
    if before:
        out.append("- twusbd (before) runs exactly as twusbd: the same configurations, workloads, checks and "
                   "counters, on a set of its own and port 7576. Both daemons run at once (each binds only its own "
                   "set); twusbd/before is twusbd's figure over the before binary's (above 1 more MB/s, below 1 a "
                   "shorter round trip).")
    out.append("- The single-guest loopback profile of earlier runs is left out: it would add about a third to "
               "the run's time, and it measures a deployment nobody has.")
    for profile in result["profiles"]:
        out += ["", "## %s%s" % (profile["profile"], " (token)" if profile.get("token") else ""), "",
                "Link: %s.%s" % (profile_text(profile), link_text(profile.get("link"))), "", table(result, profile)]
        out += thread_lines(profile)
    if m:
        out += ["", "## twusbd's memory", ""] + memory_lines(m)
    if before:
        out += ["", "## twusbd (before)'s memory", "",
                "Measured the same way, on a fresh daemon of its own after twusbd's.", ""] + \
            memory_lines(result["memory_before"])
    out += ["", "## Targets", ""]
    out += ["A target is met or NOT met only when the runs separate: met when every run of twusbd is at or "
            "past every run of USB/IP (for a factor, every run past that factor times every USB/IP run), NOT met "
            "when every run falls short of every run of USB/IP, level when the ranges overlap (the noise could "
            "flip it). Server CPU is judged per run too (each run's CPU time over its transfers).", ""]
    counts = {}
    for text, met in targets(result):
        shown = "not measured" if met is None else met
        counts[shown] = counts.get(shown, 0) + 1
        out.append("- %s: %s" % (text, shown))
    out += ["", "In all: %s." % ", ".join("%d %s" % (n, what) for what, n in sorted(counts.items()))]
    if result.get("failures"):
        out += ["", "Runs that failed once and were run again (a second failure would have ended the run):", ""]
        out += ["- %s" % failure for failure in result["failures"]]
    if notes:
        out += ["", notes.strip()]
    out += ["", "![throughput, round trip and server CPU per transfer per profile and path](results.png)", ""]
    return "\n".join(out)


def write(result, out, notes_path=None):
    """results.json, results.md (with the notes file's text after the targets) and the chart."""
    notes = None
    if notes_path:
        with open(notes_path) as f:
            notes = f.read()
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write(markdown(result, notes))
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "bench_chart.py"),
                    os.path.join(out, "results.json"), os.path.join(out, "results.png")], check=True)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--render":
        # bench_run.py --render RESULTS.json OUT [NOTES.md]: writes results.md and the chart again.
        with open(sys.argv[2]) as f:
            result = json.load(f)
        write(result, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
        return 0
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--guest-dir", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--twusbd", required=True)
    ap.add_argument("--usb-bench", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--notes", metavar="FILE", help="text put in results.md after the targets")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, help="runs per workload (5, or 1 with --quick)")
    ap.add_argument("--workloads", metavar="TEXT", nargs="+",
                    help="only the workloads whose usb_bench argument holds one of these texts")
    ap.add_argument("--twusbd-before", metavar="PATH",
                    help="a second daemon binary, measured as the path twusbd (before)")
    ap.add_argument("--before-name", metavar="TEXT",
                    help="what the results call the before binary, e.g. its commit (never a path)")
    ap.add_argument("--twusbd-name", metavar="TEXT", help="what the results call twusbd, e.g. its commit")
    ap.add_argument("--profiles", metavar="NAME", nargs="+", choices=[p[0] for p in PROFILES],
                    help="only these link profiles (with --quick: no token of the 100 Mbit one)")
    ap.add_argument("--no-syscall-count", action="store_true",
                    help="count no system calls: the meter opens no tracepoint (context switches still counted)")
    opts = ap.parse_args()
    if opts.runs is not None and opts.runs < 1:
        ap.error("--runs needs at least 1")
    # The guest runs them from its own working directory.
    opts.twusbd, opts.usb_bench = os.path.abspath(opts.twusbd), os.path.abspath(opts.usb_bench)
    if opts.twusbd_before:
        opts.twusbd_before = os.path.abspath(opts.twusbd_before)
        if not os.access(opts.twusbd_before, os.X_OK):
            ap.error("--twusbd-before: %s is not an executable file" % opts.twusbd_before)
        # Results name binaries, never the paths of the machine they were taken on.
        opts.before_name = opts.before_name or "another twusbd binary"
    result = Bench(opts).run()
    if opts.workloads:
        # Rows left out: the run's lines in results.json, the figures as printed while it ran.
        os.makedirs(opts.out, exist_ok=True)
        with open(os.path.join(opts.out, "results.json"), "w") as f:
            json.dump(result, f, indent=1)
        return 0
    write(result, opts.out, opts.notes)
    for profile in result["profiles"]:
        print("%s:\n%s\n" % (profile["profile"], table(result, profile)))
    for label, key in (("memory", "memory"), ("memory (before)", "memory_before")):
        if key in result:
            m = result[key]
            print("%s: idle %d KiB, %.1f KiB per idle connection, %.1f KiB per shared device (%.1f KiB in "
                  "new or grown mappings)" % (label, m["idle_kib"], m["per_connection_kib"], m["per_device_kib"],
                                               m["per_device_mappings_kib"]))
    if not opts.quick:
        for text, met in targets(result):
            print("target %s: %s" % ("not measured" if met is None else met, text))
    print("host load average during the run: %s; results in %s"
          % (", ".join("%.1f" % l for l in result["host_load_average"]), opts.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
