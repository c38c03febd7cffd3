"""The benchmark: the same transfers on the same kind of devices through local usbfs,
through twusbd and through Linux USB/IP, in one boot of the QEMU test guest.

    python3 bench_run.py --guest-dir DIR --log-dir DIR --twusbd PATH --usb-bench PATH
                         --out DIR [--quick] [--runs N] [--twusbd-before PATH]

Devices, one set per path so that no path waits for another to let a device go: three
high-speed SourceSink gadgets (pattern 1, which the gadget generates for IN and checks on
OUT), each on its own dummy_hcd, and three QEMU usb-storage devices on one read-only disk
image of random bytes.
  local   usb_bench drives the first set through usbfs;
  twusbd  the daemon shares the second set, usb_bench binds them through the protocol on
          the guest's loopback (CompressionLimit=-1; one extra row at the default);
  usbip   usbip-host, usbipd and `usbip attach` to 127.0.0.1 for the third set, then
          usb_bench through usbfs on the attached devices.
  twusbd_before (with --twusbd-before) another daemon binary, e.g. one built from an older
          commit, run exactly as twusbd (same configurations, workloads and counters) on a
          fourth set and port 7576; both daemons are up at once, each binding only its
          own set, so its figures share the interleaving with the other paths.
The paths are interleaved per workload: each run of a workload goes through the paths
one after the other (the order rotating from run to run), so the host's load drift hits
all of them alike; figures are medians over the runs. Every transfer's status, length
and data are checked on every path (usb_bench). Per transfer and path: the guest's CPU
time (/proc/stat over the run); for twusbd also its system calls and context switches
(perf events over all its threads). Also: the daemon's resident memory idle, per idle
connection and per shared device (the same for the before binary, on its own after).

Writes results.json, results.md and results.png (bench_chart.py) to --out and prints
the table. --quick: one short run per workload, fewer connections; it proves that every
path works and that its data is right, and asserts no speed. --runs N: that many runs per
workload instead of the plan's (a shortened run to try the benchmark itself).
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
STORAGE_SERIAL = "TWDISK%d"
STORAGE_IDS = ("46f4", "0001")
STORAGE_PORTS = (1, 3, 4, 5)      # on qemu-xhci; port 2 holds the hub of the memory figures' mice
BEFORE = "twusbd_before"
PATHS = ("local", "twusbd", "usbip")
PATHS_WITH_BEFORE = PATHS + (BEFORE,)
LABELS = {"local": "local", "twusbd": "twusbd", "usbip": "USB/IP", BEFORE: "twusbd (before)"}
CONFIG_DIR = "/tmp/twusbd-bench"
GUEST_IMAGE = CONFIG_DIR + "/disk.img"
# Each daemon's port and configuration file, so the two can run side by side (a daemon
# rewrites its file when a setting changes).
DAEMONS = {"twusbd": (7575, CONFIG_DIR + "/config.ini"), BEFORE: (7576, CONFIG_DIR + "/config-before.ini")}
# Plain frames for the headline figures. Each run is a connection of its own, closed after
# it released its device; the daemon removes it at its ping timeout (the default).
CONFIG_PLAIN = "TCPPort=%(port)d\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\n"
CONFIG_COMPRESSED = "TCPPort=%(port)d\nUseAVAHI=0\nAutoAttachToKernel=1\n"
# The memory figures: no ping removal while the connections sit idle.
CONFIG_MEMORY = CONFIG_PLAIN + "PingTimeout=3600\n"
FOUND = re.compile(r'Found \w+ speed device \[[0-9a-f:]+\] ".*" at address (\d+)')
KIB, MIB = 1024, 1024 * 1024

SIZES = (16 * KIB, 64 * KIB, MIB)
BULK = [(d, size, q) for d in ("in", "out") for size in SIZES for q in (1, 4)]
FULL = dict(runs=5, seconds=3.0, control=2000, msread_mib=64, connections=1000, devices=4)
QUICK = dict(runs=1, seconds=0.3, control=200, msread_mib=8, connections=50, devices=2)
DISK_MIB = 72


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


def median(values):
    values = sorted(values)
    if not values:
        return None
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else (values[middle - 1] + values[middle]) / 2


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

    def note_load(self):
        self.loads.append(host_load())

    def say(self, text):
        print("[bench] " + text, file=sys.stderr, flush=True)

    # ---- guest helpers ---------------------------------------------------------------

    def usb_bench(self, mode, device, workloads, extra=(), runs=None):
        """Runs usb_bench in the guest; returns its JSON lines."""
        p = self.plan
        runs = p["runs"] if runs is None else runs
        argv = [self.opts.usb_bench, mode, "--device", str(device), "--runs", str(runs),
                "--seconds", str(p["seconds"])] + list(extra) + list(workloads)
        timeout = 120 + len(workloads) * runs * (p["seconds"] + 30)
        r = self.guest.run(argv, timeout=timeout)
        if r.rc != 0 or r.timed_out:
            raise AssertionError("usb_bench %s failed (rc %s):\n%s%s" % (mode, r.rc, r.out, r.err))
        return [json.loads(line) for line in r.out.splitlines() if line.startswith("{")]

    def find_devices(self, exclude=()):
        """{serial: sysfs name} of the gadgets and storage devices, those in exclude left out."""
        devs = self.guest.usb_devices()
        found = {}
        for name, d in devs.items():
            if name in exclude:
                continue
            if d["serial"].startswith("TWBENCH") or \
                    ((d["idVendor"], d["idProduct"]) == STORAGE_IDS and d["serial"].startswith("TWDISK")):
                if d["serial"] in found:
                    raise AssertionError("two devices with serial %s: %s" % (d["serial"], devs))
                found[d["serial"]] = name
        return found, devs

    def device_args(self, devs, name):
        """usb_bench's options for one device: its bulk endpoints and device descriptor."""
        eps = [ep for _, alt, ep, kind in vmrun.endpoints(devs[name]["descriptors"]) if kind == "bulk" and alt == 0]
        ep_in = [e for e in eps if e & 0x80][0]
        ep_out = [e for e in eps if not e & 0x80][0]
        return ["--in", hex(ep_in), "--out", hex(ep_out), "--descriptor", devs[name]["descriptors"][:36],
                "--image", GUEST_IMAGE]

    def workloads(self):
        return (["bulk-%s:%d:%d" % w for w in BULK] + ["control:%d" % self.plan["control"]],
                ["msread:%d" % self.plan["msread_mib"]])

    # ---- twusbd ----------------------------------------------------------------------

    def start_daemon(self, path, config_text, addresses):
        """Starts the daemon of path (twusbd or twusbd_before) on its own port and file;
        returns the guest's id of it and its process id."""
        g = self.guest
        port, config = DAEMONS[path]
        config_text = config_text % {"port": port}
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, config_text.replace("\n", "\\n"), config), check=True)
        # Room for the idle connections' descriptors. The shell's own id is the daemon's
        # after exec: both binaries are named twusbd, so pidof cannot tell them apart.
        pid = g.spawn("ulimit -n 8192 && echo \"daemon pid $$\" && exec %s -r stdout -c %s"
                      % (self.binaries[path], config))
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
        return pid, daemon_pid

    def start_daemons(self, config_text, sets):
        """Every daemon path's daemon, each waiting for its own set; returns {path: (id, pid)}."""
        return {path: self.start_daemon(path, config_text, tuple(address_of(n) for n in sets[path]))
                for path in self.paths if path in DAEMONS}

    def stop_daemon(self, pid):
        self.guest.signal(pid, signal.SIGTERM)
        # With the idle connections it has 3000 threads to join, which takes minutes here.
        r = self.guest.wait(pid, timeout=900)
        if r.rc != 0:
            raise AssertionError("twusbd ended with status %s:\n%s%s" % (r.rc, r.out[-4000:], r.err))
        return r

    def rss_kib(self, daemon_pid):
        text = self.guest.run("cat /proc/%d/status" % daemon_pid, check=True).out
        return int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1))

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
        """Resident memory idle, per shared device and per idle connection. The
        connections stay in the daemon until it stops (nothing times them out)."""
        g = self.guest
        memory = {"idle_kib": self.settled_rss(daemon_pid)}
        # Shared devices: mice plugged behind the hub, each shared on arrival.
        n = self.plan["devices"]
        for i in range(n):
            g.device_add("usb-mouse", "benchmouse%d" % i, bus="xhci.0", port="2.%d" % (i + 1))
        want = {address_of("1-2.%d" % (i + 1)) for i in range(n)}
        deadline = time.monotonic() + 60
        while not want <= {int(a) for a in FOUND.findall(g.read(pid).out)}:
            if time.monotonic() > deadline:
                raise AssertionError("the daemon did not share the plugged mice:\n" + g.read(pid).out)
            time.sleep(0.5)
        with_devices = self.settled_rss(daemon_pid)
        memory.update(devices=n, with_devices_kib=with_devices,
                      per_device_kib=(with_devices - memory["idle_kib"]) / n)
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

    def attach_usbip(self, busids):
        """Exports busids through usbipd on the loopback and attaches them; returns usbipd's id."""
        g = self.guest
        for module in ("usbip-host", "vhci-hcd"):  # in the guest, not loaded at boot
            g.run(["modprobe", module], outside=True, check=True)
        usbipd = g.spawn(["usbipd"])
        time.sleep(1)
        for busid in busids:
            g.run(["usbip", "bind", "-b", busid], check=True, timeout=60)
        for busid in busids:
            # Right after an attach the tool may fail to read vhci's state while the
            # attached device still enumerates ("open vhci_driver"): try again.
            for attempt in range(10):
                r = g.run(["usbip", "attach", "-r", "127.0.0.1", "-b", busid], timeout=60)
                if r.rc == 0:
                    break
                time.sleep(1)
            else:
                raise AssertionError("usbip attach of %s failed:\n%s%s" % (busid, r.out, r.err))
        return usbipd

    def detach_usbip(self, usbipd, busids):
        g = self.guest
        r = g.run(["usbip", "port"], timeout=60)
        for port in re.findall(r"^Port (\d+):", r.out, re.M):
            g.run(["usbip", "detach", "-p", port], timeout=60)
        for busid in busids:
            g.run(["usbip", "unbind", "-b", busid], timeout=60)
        g.signal(usbipd, signal.SIGTERM)
        g.wait(usbipd, timeout=30)

    # ---- the interleaved runs ----------------------------------------------------------

    def interleaved(self, workloads, targets, daemon_pids):
        """Each run of each workload through every path in turn; returns {path: lines}.
        daemon_pids: {path: process id} of the paths whose daemon is counted."""
        paths = self.paths
        lines = {path: [] for path in paths}
        for workload in workloads:
            self.note_load()
            for run in range(self.plan["runs"]):
                order = paths[run % len(paths):] + paths[:run % len(paths)]
                for path in order:
                    mode, device, extra = targets[path]
                    if path in daemon_pids:
                        extra = extra + ["--daemon-pid", str(daemon_pids[path])]
                    lines[path] += self.usb_bench(mode, device, [workload], extra, runs=1)
            self.say("%s: %s" % (workload, ", ".join(
                "%s %s" % (path, fmt(median([l.get("mbps", l.get("median_us")) for l in lines[path]
                                              if l.get("workload") == workload.split(":")[0]])))
                for path in paths)))
        return lines

    # ---- the whole run ---------------------------------------------------------------

    def run(self):
        opts = self.opts
        for tool in ("usbip", "usbipd"):
            if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
                raise AssertionError("%s is missing: install the package usbip (tests/vm/packages.txt)" % tool)
        # Its own guest group and disk, so a quick run (make test) and make bench can overlap.
        group = "bench-quick" if opts.quick else "bench"
        os.makedirs(os.path.join(opts.log_dir, group), exist_ok=True)
        disk_path = os.path.abspath(os.path.join(opts.log_dir, group + "-disk.img"))
        make_disk(disk_path)
        # One image under the storage devices, read-only, so all of them hold the same bytes.
        devices = ["-device", "qemu-xhci,id=xhci,p2=8,p3=8",
                   "-device", "usb-hub,id=hub,bus=xhci.0,port=2"]
        for i, port in enumerate(STORAGE_PORTS[:len(self.paths)], 1):
            devices += ["-drive", "if=none,id=disk%d,format=raw,readonly=on,file=%s" % (i, disk_path),
                        "-device", "usb-storage,id=stick%d,bus=xhci.0,port=%d,drive=disk%d,serial=%s"
                        % (i, port, i, STORAGE_SERIAL % i)]
        started = time.monotonic()
        self.note_load()
        self.guest = vmrun.Guest(group, opts.guest_dir, opts.log_dir, devices=devices,
                                 host_paths=[opts.twusbd, opts.twusbd_before, opts.usb_bench, HERE])
        with self.guest as g:
            self.say("guest ready in %.1f s, logs in %s" % (g.boot_seconds, g.log_dir))
            kernel = g.run("uname -r", check=True).out.strip()
            # The reference data in the guest's memory, so checking it reads no 9p file.
            g.run("mkdir -p %s && cp %s %s" % (CONFIG_DIR, disk_path, GUEST_IMAGE), check=True, timeout=300)
            # A device controller per path, one gadget on each.
            count = len(self.paths)
            g.run("rmmod dummy_hcd && modprobe dummy_hcd num=%d" % count, outside=True, check=True, timeout=60)
            for i in range(1, count + 1):
                g.run([GADGET, "up", "bench%d" % i, "-t", "1", "-s", GADGET_SERIAL % i], check=True, timeout=60)
            # The raw_syscalls tracepoint that counts the daemon's system calls.
            g.run("mountpoint -q /sys/kernel/tracing || mount -t tracefs nodev /sys/kernel/tracing", timeout=30)
            found, devs = self.find_devices()
            want = [GADGET_SERIAL % i for i in range(1, count + 1)] + \
                [STORAGE_SERIAL % i for i in range(1, count + 1)]
            if sorted(found) != sorted(want):
                raise AssertionError("expected the devices %s, found %s" % (want, found))
            for i in range(1, count + 1):
                if devs[found[GADGET_SERIAL % i]]["speed"] != "480":
                    raise AssertionError("gadget %d is not high-speed: %s" % (i, devs[found[GADGET_SERIAL % i]]))
            sets = {path: (found[GADGET_SERIAL % i], found[STORAGE_SERIAL % i])
                    for i, path in enumerate(self.paths, 1)}
            self.say("devices (gadget, storage): %s" % sets)

            # Memory first, on a daemon of its own (its idle connections take minutes to end);
            # the before binary's after it, alone too.
            memory = {}
            for path in self.paths:
                if path in DAEMONS:
                    pid, daemon_pid = self.start_daemon(path, CONFIG_MEMORY,
                                                        tuple(address_of(n) for n in sets[path]))
                    memory[path] = self.measure_memory(daemon_pid, pid, DAEMONS[path][0])
                    self.say("%s: memory %s" % (LABELS[path], memory[path]))
                    self.stop_daemon(pid)

            usbipd = self.attach_usbip(sets["usbip"])
            deadline = time.monotonic() + 30
            while True:
                attached, devs = self.find_devices(exclude=[n for s in sets.values() for n in s])
                if len(attached) == 2:
                    break
                if time.monotonic() > deadline:
                    raise AssertionError("the USB/IP devices did not appear: %s" % attached)
                time.sleep(0.5)
            usbip_index = self.paths.index("usbip") + 1
            usbip_set = (attached[GADGET_SERIAL % usbip_index], attached[STORAGE_SERIAL % usbip_index])
            bulk_workloads, storage_workloads = self.workloads()

            def targets_for(kind):
                index = 0 if kind == "gadget" else 1
                chosen = {
                    "local": ("usbfs", sets["local"][index], self.device_args(devs, sets["local"][index])),
                    "usbip": ("usbfs", usbip_set[index], self.device_args(devs, usbip_set[index])),
                }
                for path in self.paths:
                    if path in DAEMONS:
                        chosen[path] = ("twusbd", address_of(sets[path][index]),
                                        ["--port", str(DAEMONS[path][0])] + self.device_args(devs, sets[path][index]))
                return chosen

            def stop_daemons(daemons):
                for pid, _ in daemons.values():
                    self.stop_daemon(pid)

            daemons = self.start_daemons(CONFIG_PLAIN, sets)
            daemon_pids = {path: daemon_pid for path, (_, daemon_pid) in daemons.items()}
            lines = self.interleaved(bulk_workloads, targets_for("gadget"), daemon_pids)
            for path, more in self.interleaved(storage_workloads, targets_for("storage"), daemon_pids).items():
                lines[path] += more
            stop_daemons(daemons)
            # The extra row: compression at its default, on the storage device's random data,
            # interleaved with the other paths again.
            daemons = self.start_daemons(CONFIG_COMPRESSED, sets)
            daemon_pids = {path: daemon_pid for path, (_, daemon_pid) in daemons.items()}
            compressed = self.interleaved(storage_workloads, targets_for("storage"), daemon_pids)
            stop_daemons(daemons)
            self.detach_usbip(usbipd, sets["usbip"])
            g.check_kernel_log()
        self.note_load()
        return self.summarise(kernel, lines, compressed, memory, time.monotonic() - started)

    def summarise(self, kernel, lines, compressed, memory, seconds):
        def pick(source, workload, size=None, q=None):
            return [l for l in source if l.get("workload") == workload
                    and (size is None or l["size"] == size) and (q is None or l["q"] == q)]

        def fill(row, sources, key, workload, size=None, q=None):
            for path in self.paths:
                runs = pick(sources[path], workload, size, q)
                row[path] = median([l[key] for l in runs])
                row[path + "_runs"] = [l[key] for l in runs]
                row[path + "_cpu_us_per_transfer"] = per_transfer(runs, "guest_cpu_seconds", 1e6)
            for path in self.paths:
                if path in DAEMONS:
                    runs = pick(sources[path], workload, size, q)
                    row[path + "_syscalls_per_transfer"] = per_transfer(runs, "daemon_syscalls")
                    row[path + "_context_switches_per_transfer"] = per_transfer(runs, "daemon_context_switches")
            return row

        rows = []
        for direction, size, q in BULK:
            w = "bulk-" + direction
            rows.append(fill({"name": "bulk %s %s Q=%d" % (direction.upper(), size_text(size), q), "unit": "MB/s",
                              "better": "higher", "workload": w, "size": size, "q": q}, lines, "mbps", w, size, q))
        for key, label in (("median_us", "control GET_DESCRIPTOR median"), ("p99_us", "control GET_DESCRIPTOR p99")):
            rows.append(fill({"name": label, "unit": "us", "better": "lower", "workload": "control"},
                             lines, key, "control"))
        mib = self.plan["msread_mib"]
        rows.append(fill({"name": "mass-storage READ(10) %d MiB" % mib, "unit": "MB/s", "better": "higher",
                          "workload": "msread"}, lines, "mbps", "msread"))
        rows.append(fill({"name": "mass-storage READ(10) %d MiB, compression on (random data)" % mib,
                          "unit": "MB/s", "better": "higher", "workload": "msread"}, compressed, "mbps", "msread"))
        for row in rows:
            row["twusbd_vs_local"] = row["twusbd"] / row["local"] if row["local"] else None
            row["twusbd_vs_usbip"] = row["twusbd"] / row["usbip"] if row["usbip"] else None
            if BEFORE in self.paths:
                row["twusbd_vs_before"] = row["twusbd"] / row[BEFORE] if row[BEFORE] else None
        result = {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "mode": "quick" if self.opts.quick else "full",
            "plan": self.plan,
            "guest_kernel": kernel,
            "host_kernel": os.uname().release,
            "cpu": host_cpu(),
            "guest": "QEMU TCG (no KVM), 2 vCPUs, 1 GiB; per path a high-speed SourceSink gadget on its own "
                     "dummy_hcd and a QEMU usb-storage (super-speed) on qemu-xhci",
            "host_load_average": self.loads,
            "seconds": round(seconds, 1),
            "rows": rows,
            "memory": memory["twusbd"],
        }
        if BEFORE in self.paths:
            result["twusbd_before"] = self.opts.twusbd_before
            result["memory_before"] = memory[BEFORE]
        return result


def fmt(value, unit=""):
    if value is None:
        return "-"
    return ("%.0f" % value if abs(value) >= 100 else "%.1f" % value if abs(value) >= 10 else "%.2f" % value) + unit


def targets(result):
    """The targets of a full run, each with whether it was met (None: not measured)."""
    checks = []
    for row in result["rows"]:
        if row["workload"].startswith("bulk"):
            if row["size"] in (64 * KIB, MIB) and row["q"] == 4:
                checks.append(("%s: twusbd >= 0.8 x local" % row["name"], row["twusbd_vs_local"] >= 0.8))
            checks.append(("%s: twusbd ahead of USB/IP" % row["name"], row["twusbd_vs_usbip"] > 1.0))
            if row["workload"] == "bulk-in" and row["size"] == 16 * KIB and row["q"] == 4:
                syscalls = row["twusbd_syscalls_per_transfer"]
                switches = row["twusbd_context_switches_per_transfer"]
                checks.append(("%s: at most 4 daemon system calls per transfer" % row["name"],
                               None if syscalls is None else syscalls <= 4))
                checks.append(("%s: at most 1.2 daemon context switches per transfer" % row["name"],
                               None if switches is None else switches <= 1.2))
        if row["name"] == "control GET_DESCRIPTOR median":
            checks.append(("control round trip: twusbd <= 2 x local median", row["twusbd_vs_local"] <= 2.0))
    return checks


def shown_paths(result):
    """The result's paths in the table's order, the two daemons side by side."""
    return ("local", "twusbd", BEFORE, "usbip") if BEFORE in result else ("local", "twusbd", "usbip")


def table(result):
    paths = shown_paths(result)
    daemons = [path for path in paths if path in DAEMONS]
    ratios = [("twusbd/local", "twusbd_vs_local"), ("twusbd/USB/IP", "twusbd_vs_usbip")]
    if BEFORE in result:
        # After over before, read like the other ratios: above 1 is more MB/s, below 1 a shorter round trip.
        ratios.append(("twusbd/before", "twusbd_vs_before"))
    columns = ([(LABELS[path], path) for path in paths] + ratios
               + [("CPU us/transfer " + LABELS[path], path + "_cpu_us_per_transfer") for path in paths]
               + [(LABELS[path] + " syscalls/transfer", path + "_syscalls_per_transfer") for path in daemons]
               + [(LABELS[path] + " switches/transfer", path + "_context_switches_per_transfer") for path in daemons])
    lines = ["| workload | unit | %s |" % " | ".join(head for head, _ in columns),
             "|" + "---|" * (len(columns) + 2)]
    for r in result["rows"]:
        lines.append("| %s |" % " | ".join([r["name"], r["unit"]] + [fmt(r[key]) for _, key in columns]))
    return "\n".join(lines)


def memory_lines(m, devices):
    return ["- Resident memory idle (sharing the %s benchmark devices): %d KiB." % (devices, m["idle_kib"]),
            "- Per idle connection: %.1f KiB (%d connections: %d KiB)." % (m["per_connection_kib"], m["connections"],
                                                                           m["with_connections_kib"]),
            "- Per shared device: %.1f KiB (%d mice plugged behind a hub: %d KiB)."
            % (m["per_device_kib"], m["devices"], m["with_devices_kib"])]


def markdown(result):
    m = result["memory"]
    loads = result["host_load_average"]
    before = BEFORE in result
    # Each path's set is a gadget and a storage device.
    devices = "eight" if before else "six"
    out = ["# twusbd benchmark: local usbfs, twusbd%s and USB/IP" % (", twusbd (before)" if before else ""), "",
           "Latest `make bench` run (%s mode): %s." % (result["mode"], result["date"]), "",
           "- Guest kernel %s (host kernel %s), host CPU: %s" % (result["guest_kernel"], result["host_kernel"],
                                                                   result["cpu"]),
           "- %s" % result["guest"],
           "- Everything runs inside the guest, over its loopback; USB/IP is usbip-host + usbipd + "
           "`usbip attach -r 127.0.0.1`, then the local program on the attached device.",
           "- Host load average (1 min) during the run: %s (min %.1f, max %.1f). The machine is shared with "
           "other builds and guests, so the figures are noisy; compare the paths within one run, not across runs."
           % (", ".join("%.1f" % l for l in loads), min(loads), max(loads)),
           "- Interleaved: each run of a workload goes through local, twusbd%s and USB/IP one after the other "
           "(the order rotates from run to run), so load drift hits the %s paths alike."
           % ((", twusbd (before)", "four") if before else ("", "three")),
           "- Bulk: each figure is the median of %d runs of %.1f s with Q transfers in flight "
           "(MB/s = 10^6 bytes/s); IN data checked against the gadget's pattern, OUT data the gadget's pattern, "
           "which the gadget checks. Control: GET_DESCRIPTOR(device), one at a time, %d round trips per run, each "
           "compared with the device descriptor. Mass storage: sequential READ(10) of 1 MiB commands (command, "
           "data and status one after the other, as the kernel's driver does), the data compared with the disk "
           "image. On the twusbd path every reply's echo, status, reported length and carried bytes are checked."
           % (result["plan"]["runs"], result["plan"]["seconds"], result["plan"]["control"]),
           "- CPU us/transfer: the guest's CPU time on all its CPUs (user, system, irq and softirq from "
           "/proc/stat over the runs, the benchmark client's own data checks included, the same on every path) "
           "per transfer; a READ(10) is three transfers. Under TCG the guest's clock also charges host time "
           "to the guest, so compare the paths, not absolute values. twusbd syscalls and switches/transfer: "
           "system calls (raw_syscalls:sys_enter) and context switches of all the daemon's threads, "
           "counted by perf events over the runs.",
           "- twusbd runs with `CompressionLimit=-1` except in the row marked compression on (default limit, "
           "the disk's random bytes: LZ4 fails on every reply)."]
    if before:
        out.append("- twusbd (before) is the daemon `%s`, run exactly as twusbd: the same configurations, "
                   "workloads, checks and counters, on a set of its own and port 7576. Both daemons run at once "
                   "(each binds only its own set) so that the before binary is interleaved with the other paths "
                   "too; twusbd/before is twusbd's figure over the before binary's (above 1 more MB/s, below 1 a "
                   "shorter round trip)." % result[BEFORE])
    out += ["", table(result), "", "## twusbd's memory", ""] + memory_lines(m, devices)
    if before:
        out += ["", "## twusbd (before)'s memory", "",
                "Measured the same way, on its own after twusbd's.", ""] + memory_lines(result["memory_before"], devices)
    out += ["", "## Targets", ""]
    for text, met in targets(result):
        out.append("- %s: %s" % (text, "not measured" if met is None else "met" if met else "NOT met"))
    out.append("- per shared device at most 200 KiB: %s" % ("met" if m["per_device_kib"] <= 200 else "NOT met"))
    out.append("- per idle connection at most 40 KiB: %s" % ("met" if m["per_connection_kib"] <= 40 else "NOT met"))
    out += ["", "![bulk throughput and control round trip per path](results.png)", ""]
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--guest-dir", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--twusbd", required=True)
    ap.add_argument("--usb-bench", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--runs", type=int, help="runs per workload (5, or 1 with --quick)")
    ap.add_argument("--twusbd-before", metavar="PATH",
                    help="a second daemon binary, measured as the path twusbd (before)")
    opts = ap.parse_args()
    if opts.runs is not None and opts.runs < 1:
        ap.error("--runs needs at least 1")
    # The guest runs them from its own working directory.
    opts.twusbd, opts.usb_bench = os.path.abspath(opts.twusbd), os.path.abspath(opts.usb_bench)
    if opts.twusbd_before:
        opts.twusbd_before = os.path.abspath(opts.twusbd_before)
        if not os.access(opts.twusbd_before, os.X_OK):
            ap.error("--twusbd-before: %s is not an executable file" % opts.twusbd_before)
    result = Bench(opts).run()
    os.makedirs(opts.out, exist_ok=True)
    with open(os.path.join(opts.out, "results.json"), "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    with open(os.path.join(opts.out, "results.md"), "w") as f:
        f.write(markdown(result))
    subprocess.run(["/usr/bin/python3", os.path.join(HERE, "bench_chart.py"),
                    os.path.join(opts.out, "results.json"), os.path.join(opts.out, "results.png")], check=True)
    print(table(result))
    for label, key in (("memory", "memory"), ("memory (before)", "memory_before")):
        if key in result:
            print("%s: idle %d KiB, %.1f KiB per idle connection, %.1f KiB per shared device"
                  % (label, result[key]["idle_kib"], result[key]["per_connection_kib"], result[key]["per_device_kib"]))
    if not opts.quick:
        for text, met in targets(result):
            print("target %s: %s" % ("not measured" if met is None else "met" if met else "NOT met", text))
    print("host load average during the run: %s; results in %s"
          % (", ".join("%.1f" % l for l in result["host_load_average"]), opts.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
