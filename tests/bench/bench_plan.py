"""What the benchmark runs: its paths and daemons, the devices each path gets, the link
profiles, the workloads and the plan of a full and a quick run, and the disk images its
storage devices hold. The method, for its readers, is bench/README.md."""
import os
import random
import re
import shutil
import json
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
GADGET = os.path.join(HERE, "..", "vm", "gadget.sh")
GADGET_SERIAL = "TWBENCH%d"       # one gadget per path, serials 1 to 4 in PATHS order
STORAGE_SERIAL = "TWDISK%d"       # the random disk, one device per path
FS_SERIAL = "TWFS%d"              # the filesystem image, one device per path
STREAM_SERIAL = "TWSTREAM%d"      # the stream gadget (FunctionFS, usb_bench gadget), one per path
# Each path's devices in this order: (pattern gadget, random disk, filesystem, stream gadget).
SET_SERIALS = (GADGET_SERIAL, STORAGE_SERIAL, FS_SERIAL, STREAM_SERIAL)
PATTERN_SET, RANDOM_SET, FS_SET, STREAM_SET = range(4)
# Each kind of lines (the data a row carries) and the set of devices that carries it.
KIND_SETS = {"bulk": PATTERN_SET, "stream": STREAM_SET, "random": RANDOM_SET, "fs": FS_SET}
STORAGE_IDS = ("46f4", "0001")
STORAGE_PORTS = (1, 3, 4, 5, 6, 7)  # on the first qemu-xhci; the filesystem's on the second, ports 1 to 6
MOUSE_HUB_PORTS = (7, 8)          # hubs on the second qemu-xhci for the memory figures' mice
BEFORE = "twusbd_before"
VHCI = "usbip_vhci"
PLAIN = "twusbd_plain"
RELAY = "usbip_relay"
# The server machine holds six device sets: a second twusbd binary takes the relay's.
PATHS = ("local", "twusbd", PLAIN, "usbip", VHCI, RELAY)
PATHS_WITH_BEFORE = PATHS[:-1] + (BEFORE,)
LABELS = {"local": "local", "twusbd": "twusbd", PLAIN: "twusbd, CompressionLimit=-1", "usbip": "USB/IP",
          VHCI: "USB/IP via vhci-hcd", BEFORE: "twusbd (before)", RELAY: "user-space relay"}
# The workloads where compression can change what crosses the link (IN data); on the others
# the plain daemon would carry the same bytes as the default one.
PLAIN_WORKLOADS = ("bulk-in", "msread")
USBIP_PORT = 3240
# usbip_relay's port: USB/IP's protocol, served from user space.
RELAY_PORT = 3250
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
# The paths whose server process the meter watches (system calls, switches, each thread's CPU).
WATCHED = tuple(DAEMONS) + (RELAY,)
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
# A full run's profiles: the links servers are deployed on. The unshaped link (as fast as the
# emulation moves it) is no deployment; --profiles unshaped still measures it.
FULL_PROFILES = ("1 GbE", "100 Mbit")
# Paths measured in the first profile of a run only: local crosses no link, and USB/IP's
# kernel client is its own row, not the comparison (it would add a fifth of the run's time).
FIRST_PROFILE_ONLY = ("local", VHCI)
SAMPLED_PROFILE = "1 GbE"

SIZES = (16 * KIB, 64 * KIB, MIB)
BULK = [(d, size, q) for d in ("in", "out") for size in SIZES for q in (1, 4)]
QUICK_STREAM = [("in", 16 * KIB, 1), ("in", MIB, 4), ("out", 64 * KIB, 4)]
# Sized to end within 40 minutes on a quiet host: 5 runs per workload, about 0.9 s per run
# beyond its seconds of transfers (its start under emulation, the meter's readings and the
# turn's hand-over), about 1200 runs in the two full profiles.
FULL = dict(runs=5, seconds=1.0, control=500, msread_mib=32, connections=300, devices=16)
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


def measure_data_sets(usb_bench, plan, disk_path, fs_path):
    """Each data set with how far LZ4 shrinks it, in blocks as the daemon compresses
    them (a bulk transfer's 64 KiB, a READ(10)'s 1 MiB)."""
    mib = plan["msread_mib"]
    sets = {"pattern": (["--data", "pattern"], 64 * KIB, 4, "SourceSink pattern 1: bytes 0 to 62 repeating, the "
                        "same in every packet"),
            "stream": (["--data", "stream"], 64 * KIB, 4, "stream packets: each numbered, the rest drawn from "
                       "its number (no compressor shrinks it), different in every packet"),
            "random": (["--image", disk_path], MIB, mib, "a disk of random bytes"),
            "fs": (["--image", fs_path], MIB, mib, FS_WHAT)}
    found = {}
    for kind, (args, block, size_mib, what) in sets.items():
        r = subprocess.run([usb_bench, "lz4"] + args + ["--count", str(block), "--port", str(size_mib)],
                           check=True, capture_output=True, text=True)
        found[kind] = dict(json.loads(r.stdout), what=what)
    return found
