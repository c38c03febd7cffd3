"""The benchmark: the same transfers on the same devices through local usbfs, through
twusbd and through Linux USB/IP, side by side, in one boot of the QEMU test guest.

    python3 bench_run.py --guest-dir DIR --log-dir DIR --twusbd PATH --usb-bench PATH
                         --out DIR [--quick]

Devices: a high-speed SourceSink gadget on dummy_hcd (pattern 2: OUT data is not
checked, so it can be random) and QEMU's usb-storage with a disk of random bytes.
Paths, one after the other:
  local   usb_bench drives the devices through usbfs;
  twusbd  the daemon shares them, usb_bench binds them through the protocol on the
          guest's loopback (CompressionLimit=-1; one extra row at the default);
  usbip   usbip-host, usbipd and `usbip attach` to 127.0.0.1, then usb_bench through
          usbfs on the attached devices.
Also: the daemon's resident memory idle, per idle connection and per shared device,
and its CPU seconds per GiB moved.

Writes results.json, results.md and results.png (bench_chart.py) to --out and prints
the table. --quick: one short run per workload, fewer connections; it proves that the
benchmark works (every transfer's length and the storage data are checked) and
asserts no speed.
"""
import argparse
import datetime
import hashlib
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
GADGET_SERIAL = "TWBENCH01"
STORAGE_IDS = ("46f4", "0001")
CONFIG_DIR = "/tmp/twusbd-bench"
CONFIG = CONFIG_DIR + "/config.ini"
# Plain frames for the headline figures; no ping removal while connections sit idle.
CONFIG_PLAIN = "TCPPort=7575\nUseAVAHI=0\nCompressionLimit=-1\nAutoAttachToKernel=1\nPingTimeout=3600\n"
CONFIG_COMPRESSED = "TCPPort=7575\nUseAVAHI=0\nAutoAttachToKernel=1\nPingTimeout=3600\n"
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
    """A disk of random bytes (the same on every run); returns its contents."""
    data = random.Random(17).randbytes(DISK_MIB * MIB)
    with open(path, "wb") as f:
        f.write(data)
    return data


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.plan = QUICK if opts.quick else FULL
        self.loads = []
        self.log_lines = []

    def note_load(self):
        self.loads.append(host_load())

    def say(self, text):
        print("[bench] " + text, file=sys.stderr, flush=True)

    # ---- guest helpers ---------------------------------------------------------------

    def usb_bench(self, mode, device, workloads, extra=(), timeout=None):
        """Runs usb_bench in the guest; returns its JSON lines."""
        p = self.plan
        argv = [self.opts.usb_bench, mode, "--device", str(device), "--runs", str(p["runs"]),
                "--seconds", str(p["seconds"])] + list(extra) + list(workloads)
        if timeout is None:
            timeout = 120 + len(workloads) * p["runs"] * (p["seconds"] + 15)
        r = self.guest.run(argv, timeout=timeout)
        if r.rc != 0 or r.timed_out:
            raise AssertionError("usb_bench %s failed (rc %s):\n%s%s" % (mode, r.rc, r.out, r.err))
        return [json.loads(line) for line in r.out.splitlines() if line.startswith("{")]

    def find_devices(self, exclude=()):
        """The sysfs names of the gadget and the storage device, those in exclude left out."""
        devs = self.guest.usb_devices()
        gadget = [n for n, d in devs.items() if d["serial"] == GADGET_SERIAL and n not in exclude]
        storage = [n for n, d in devs.items()
                   if (d["idVendor"], d["idProduct"]) == STORAGE_IDS and n not in exclude]
        if len(gadget) != 1 or len(storage) != 1:
            raise AssertionError("expected one gadget and one storage device, found %s and %s:\n%s"
                                 % (gadget, storage, json.dumps(devs, indent=1)))
        return gadget[0], storage[0], devs

    def endpoints(self, devs, name):
        eps = [ep for _, alt, ep, kind in vmrun.endpoints(devs[name]["descriptors"]) if kind == "bulk" and alt == 0]
        ep_in = [e for e in eps if e & 0x80][0]
        ep_out = [e for e in eps if not e & 0x80][0]
        return ["--in", hex(ep_in), "--out", hex(ep_out)]

    def bulk_workloads(self):
        return ["bulk-%s:%d:%d" % w for w in BULK] + ["control:%d" % self.plan["control"]]

    def msread_workload(self):
        return "msread:%d%s" % (self.plan["msread_mib"], ":verify" if self.opts.quick else "")

    def check_storage_data(self, lines, path):
        if not self.opts.quick:
            return
        want = hashlib.sha256(self.disk[:self.plan["msread_mib"] * MIB]).hexdigest()
        for line in lines:
            if line.get("workload") == "msread" and line["sha256"] != want:
                raise AssertionError("%s: the storage data read differs from the disk image" % path)

    def run_usbfs_path(self, path, gadget, storage, devs):
        self.say("%s: gadget %s, storage %s" % (path, gadget, storage))
        self.note_load()
        lines = self.usb_bench("usbfs", gadget, self.bulk_workloads(), self.endpoints(devs, gadget))
        lines += self.usb_bench("usbfs", storage, [self.msread_workload()], self.endpoints(devs, storage))
        self.check_storage_data(lines, path)
        return lines

    # ---- twusbd ----------------------------------------------------------------------

    def start_daemon(self, config_text, addresses):
        g = self.guest
        g.run("mkdir -p %s && printf '%s' > %s" % (CONFIG_DIR, config_text.replace("\n", "\\n"), CONFIG), check=True)
        # Room for the idle connections' descriptors.
        pid = g.spawn("ulimit -n 8192 && exec %s -r stdout -c %s" % (self.opts.twusbd, CONFIG))
        deadline = time.monotonic() + 60
        while True:
            r = g.read(pid)
            found = {int(a) for a in FOUND.findall(r.out)}
            if "Listening on" in r.out and set(addresses) <= found:
                break
            if r.rc is not None or time.monotonic() > deadline:
                raise AssertionError("twusbd did not come up with %s:\n%s%s" % (addresses, r.out, r.err))
            time.sleep(0.3)
        daemon_pid = int(g.run("pidof twusbd", check=True).out.split()[0])
        return pid, daemon_pid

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

    def measure_memory(self, daemon_pid, pid):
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
        holder = g.spawn([self.opts.usb_bench, "connections", "--port", "7575", "--count", str(count)])
        g.wait_output(holder, '"connections"', timeout=600)
        with_connections = self.settled_rss(daemon_pid)
        g.signal(holder, signal.SIGTERM)
        g.wait(holder, timeout=30)
        memory.update(connections=count, with_connections_kib=with_connections,
                      per_connection_kib=(with_connections - with_devices) / count)
        for i in range(n):
            g.device_del("benchmouse%d" % i)
        return memory

    def run_twusbd_path(self, gadget, storage, devs):
        self.say("twusbd: gadget %s (address %d), storage %s (address %d)"
                 % (gadget, address_of(gadget), storage, address_of(storage)))
        self.note_load()
        addresses = (address_of(gadget), address_of(storage))
        pid, daemon_pid = self.start_daemon(CONFIG_PLAIN, addresses)
        memory = self.measure_memory(daemon_pid, pid)
        self.say("twusbd: memory %s" % memory)
        self.stop_daemon(pid)
        pid, daemon_pid = self.start_daemon(CONFIG_PLAIN, addresses)
        cpu = ["--port", "7575", "--cpu-pid", str(daemon_pid)]
        lines = self.usb_bench("twusbd", address_of(gadget), self.bulk_workloads(),
                               cpu + self.endpoints(devs, gadget))
        lines += self.usb_bench("twusbd", address_of(storage), [self.msread_workload()],
                                cpu + self.endpoints(devs, storage))
        self.check_storage_data(lines, "twusbd")
        self.stop_daemon(pid)
        # The extra row: compression at its default, on the storage device's random data.
        self.note_load()
        pid, daemon_pid = self.start_daemon(CONFIG_COMPRESSED, addresses)
        cpu[-1] = str(daemon_pid)
        compressed = self.usb_bench("twusbd", address_of(storage), [self.msread_workload()],
                                    cpu + self.endpoints(devs, storage))
        self.check_storage_data(compressed, "twusbd (compression on)")
        self.stop_daemon(pid)
        return lines, compressed, memory

    # ---- USB/IP ----------------------------------------------------------------------

    def run_usbip_path(self, gadget, storage):
        g = self.guest
        self.note_load()
        for module in ("usbip-host", "vhci-hcd"):  # in the guest, not loaded at boot
            g.run(["modprobe", module], outside=True, check=True)
        usbipd = g.spawn(["usbipd"])
        time.sleep(1)
        for busid in (gadget, storage):
            g.run(["usbip", "bind", "-b", busid], check=True, timeout=60)
        for busid in (gadget, storage):
            g.run(["usbip", "attach", "-r", "127.0.0.1", "-b", busid], check=True, timeout=60)
        deadline = time.monotonic() + 30
        while True:
            try:
                attached_gadget, attached_storage, devs = self.find_devices(exclude=(gadget, storage))
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        lines = self.run_usbfs_path("usbip", attached_gadget, attached_storage, devs)
        r = g.run(["usbip", "port"], timeout=60)
        for port in re.findall(r"^Port (\d+):", r.out, re.M):
            g.run(["usbip", "detach", "-p", port], timeout=60)
        for busid in (gadget, storage):
            g.run(["usbip", "unbind", "-b", busid], timeout=60)
        g.signal(usbipd, signal.SIGTERM)
        g.wait(usbipd, timeout=30)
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
        disk_path = os.path.join(opts.log_dir, group + "-disk.img")
        self.disk = make_disk(disk_path)
        devices = ["-device", "qemu-xhci,id=xhci,p2=8,p3=8",
                   "-drive", "if=none,id=disk0,format=raw,file=%s" % disk_path,
                   "-device", "usb-storage,id=stick,bus=xhci.0,port=1,drive=disk0",
                   "-device", "usb-hub,id=hub,bus=xhci.0,port=2"]
        started = time.monotonic()
        self.note_load()
        self.guest = vmrun.Guest(group, opts.guest_dir, opts.log_dir, devices=devices,
                                 host_paths=[opts.twusbd, opts.usb_bench, HERE])
        with self.guest as g:
            self.say("guest ready in %.1f s, logs in %s" % (g.boot_seconds, g.log_dir))
            kernel = g.run("uname -r", check=True).out.strip()
            g.run([GADGET, "up", "bench", "-t", "2", "-s", GADGET_SERIAL], check=True, timeout=60)
            gadget, storage, devs = self.find_devices()
            if devs[gadget]["speed"] != "480":
                raise AssertionError("the gadget is not high-speed: %s" % devs[gadget])
            local = self.run_usbfs_path("local", gadget, storage, devs)
            twusbd, compressed, memory = self.run_twusbd_path(gadget, storage, devs)
            usbip = self.run_usbip_path(gadget, storage)
            g.check_kernel_log()
        self.note_load()
        return self.summarise(kernel, local, twusbd, compressed, usbip, memory, time.monotonic() - started)

    def summarise(self, kernel, local, twusbd, compressed, usbip, memory, seconds):
        def median(values):
            values = sorted(values)
            return values[len(values) // 2] if len(values) % 2 else (values[len(values) // 2 - 1] +
                                                                      values[len(values) // 2]) / 2

        def pick(lines, workload, size=None, q=None):
            return [l for l in lines if l.get("workload") == workload
                    and (size is None or l["size"] == size) and (q is None or l["q"] == q)]

        def cpu_per_gib(lines):
            moved = sum(l["bytes"] for l in lines)
            return sum(l["cpu_seconds"] for l in lines) / (moved / 2 ** 30) if moved else None

        rows = []
        for direction, size, q in BULK:
            w = "bulk-" + direction
            row = {"name": "bulk %s %s Q=%d" % (direction.upper(), size_text(size), q), "unit": "MB/s",
                   "better": "higher", "workload": w, "size": size, "q": q}
            for path, lines in (("local", local), ("twusbd", twusbd), ("usbip", usbip)):
                runs = pick(lines, w, size, q)
                row[path] = median([l["mbps"] for l in runs])
                row[path + "_runs"] = [l["mbps"] for l in runs]
            row["twusbd_cpu_s_per_gib"] = cpu_per_gib(pick(twusbd, w, size, q))
            rows.append(row)
        for key, label in (("median_us", "control GET_DESCRIPTOR median"), ("p99_us", "control GET_DESCRIPTOR p99")):
            row = {"name": label, "unit": "us", "better": "lower", "workload": "control"}
            for path, lines in (("local", local), ("twusbd", twusbd), ("usbip", usbip)):
                runs = pick(lines, "control")
                row[path] = median([l[key] for l in runs])
                row[path + "_runs"] = [l[key] for l in runs]
            rows.append(row)
        mib = self.plan["msread_mib"]
        for label, lines in (("mass-storage READ(10) %d MiB" % mib, twusbd),
                             ("mass-storage READ(10) %d MiB, compression on (random data)" % mib, compressed)):
            row = {"name": label, "unit": "MB/s", "better": "higher", "workload": "msread"}
            for path, source in (("local", local), ("twusbd", lines), ("usbip", usbip)):
                runs = pick(source, "msread")
                row[path] = median([l["mbps"] for l in runs])
                row[path + "_runs"] = [l["mbps"] for l in runs]
            row["twusbd_cpu_s_per_gib"] = cpu_per_gib(pick(lines, "msread"))
            rows.append(row)
        for row in rows:
            row["twusbd_vs_local"] = row["twusbd"] / row["local"] if row["local"] else None
            row["twusbd_vs_usbip"] = row["twusbd"] / row["usbip"] if row["usbip"] else None
        wire = [l for l in compressed if "wire_bytes" in l]
        bulk_lines = [l for l in twusbd if l.get("workload", "").startswith("bulk")]
        return {
            "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "mode": "quick" if self.opts.quick else "full",
            "plan": self.plan,
            "guest_kernel": kernel,
            "host_kernel": os.uname().release,
            "cpu": host_cpu(),
            "guest": "QEMU TCG (no KVM), 2 vCPUs, 1 GiB; high-speed SourceSink gadget on dummy_hcd; "
                     "QEMU usb-storage (super-speed) on qemu-xhci",
            "host_load_average": self.loads,
            "seconds": round(seconds, 1),
            "rows": rows,
            "memory": memory,
            "twusbd_cpu_s_per_gib_bulk": cpu_per_gib(bulk_lines),
            "compression_wire_ratio": (wire[0]["wire_bytes"] / wire[0]["message_bytes"]) if wire else None,
        }


def fmt(value, unit=""):
    if value is None:
        return "-"
    return ("%.0f" % value if abs(value) >= 100 else "%.1f" % value if abs(value) >= 10 else "%.2f" % value) + unit


def targets(result):
    """The targets of a full run, each with whether it was met."""
    checks = []
    for row in result["rows"]:
        if row["workload"].startswith("bulk"):
            if row["size"] in (64 * KIB, MIB) and row["q"] == 4:
                checks.append(("%s: twusbd >= 0.8 x local" % row["name"], row["twusbd_vs_local"] >= 0.8))
            checks.append(("%s: twusbd ahead of USB/IP" % row["name"], row["twusbd_vs_usbip"] > 1.0))
        if row["name"] == "control GET_DESCRIPTOR median":
            checks.append(("control round trip: twusbd <= 2 x local median", row["twusbd_vs_local"] <= 2.0))
    return checks


def table(result):
    head = "| workload | unit | local | twusbd | USB/IP | twusbd/local | twusbd/USB/IP | twusbd CPU s/GiB |"
    lines = [head, "|" + "---|" * 8]
    for r in result["rows"]:
        lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["name"], r["unit"], fmt(r["local"]), fmt(r["twusbd"]), fmt(r["usbip"]),
            fmt(r["twusbd_vs_local"]), fmt(r["twusbd_vs_usbip"]), fmt(r.get("twusbd_cpu_s_per_gib"))))
    return "\n".join(lines)


def markdown(result):
    m = result["memory"]
    loads = result["host_load_average"]
    out = ["# twusbd benchmark: local usbfs, twusbd and USB/IP", "",
           "Latest `make bench` run (%s mode): %s." % (result["mode"], result["date"]), "",
           "- Guest kernel %s (host kernel %s), host CPU: %s" % (result["guest_kernel"], result["host_kernel"],
                                                                   result["cpu"]),
           "- %s" % result["guest"],
           "- Everything runs inside the guest, over its loopback; USB/IP is usbip-host + usbipd + "
           "`usbip attach -r 127.0.0.1`, then the local program on the attached device.",
           "- Host load average (1 min) during the run: %s (min %.1f, max %.1f). The machine is shared with "
           "other builds and guests, so the figures are noisy; compare the paths within one run, not across runs."
           % (", ".join("%.1f" % l for l in loads), min(loads), max(loads)),
           "- Bulk: each figure is the median of %d runs of %.1f s with Q transfers in flight "
           "(MB/s = 10^6 bytes/s); OUT data random, the gadget checks none of it. Control: GET_DESCRIPTOR(device), "
           "one at a time, %d round trips per run. Mass storage: sequential READ(10) of 1 MiB commands "
           "(command, data and status one after the other, as the kernel's driver does)."
           % (result["plan"]["runs"], result["plan"]["seconds"], result["plan"]["control"]),
           "- twusbd runs with `CompressionLimit=-1` except in the row marked compression on (default limit, "
           "the disk's random bytes: LZ4 fails on every reply; bytes on the wire / message bytes = %s)."
           % fmt(result["compression_wire_ratio"]), "",
           table(result), "",
           "## twusbd's resources", "",
           "- CPU: %s s per GiB moved over all bulk rows (user + system time of the daemon)."
           % fmt(result["twusbd_cpu_s_per_gib_bulk"]),
           "- Resident memory idle (sharing the gadget and the storage device): %d KiB." % m["idle_kib"],
           "- Per idle connection: %.1f KiB (%d connections: %d KiB)." % (m["per_connection_kib"], m["connections"],
                                                                          m["with_connections_kib"]),
           "- Per shared device: %.1f KiB (%d mice plugged behind a hub: %d KiB)."
           % (m["per_device_kib"], m["devices"], m["with_devices_kib"]), "",
           "## Targets", ""]
    for text, met in targets(result):
        out.append("- %s: %s" % (text, "met" if met else "NOT met"))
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
    opts = ap.parse_args()
    # The guest runs them from its own working directory.
    opts.twusbd, opts.usb_bench = os.path.abspath(opts.twusbd), os.path.abspath(opts.usb_bench)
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
    print("memory: idle %d KiB, %.1f KiB per idle connection, %.1f KiB per shared device; "
          "twusbd CPU %s s/GiB (bulk)" % (result["memory"]["idle_kib"], result["memory"]["per_connection_kib"],
                                          result["memory"]["per_device_kib"],
                                          fmt(result["twusbd_cpu_s_per_gib_bulk"])))
    if not opts.quick:
        for text, met in targets(result):
            print("target %s: %s" % ("met" if met else "NOT met", text))
    print("host load average during the run: %s; results in %s"
          % (", ".join("%.1f" % l for l in result["host_load_average"]), opts.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
