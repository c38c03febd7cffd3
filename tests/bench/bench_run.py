"""The benchmark: the same transfers on the same kind of devices through local usbfs, through
twusbd and through Linux USB/IP, as users deploy them: a server machine and a client machine
(two QEMU guests) joined by a virtual Ethernet link, shaped with tc. The method, for its
readers, is bench/README.md; what runs is bench_plan.py, the figures and the verdicts
bench_report.py, the server's profile bench_perf.py.

    python3 bench_run.py --guest-dir DIR --log-dir DIR --twusbd PATH --usb-bench PATH
                         --out DIR [--quick] [--runs N] [--twusbd-before PATH] [...]
    python3 bench_run.py --render RESULTS.json OUT [NOTES]

Writes results.json, results.md and results.png to --out and prints the tables. --quick:
one short run per workload, unshaped, and a token of the 100 Mbit profile; it proves that
every path works and carries the right data, and asserts no speed. --workloads TEXT...: only
the workloads whose usb_bench argument holds one of the texts (a try at a few rows; writes
only results.json). --render writes results.md and the chart again from a run's JSON.
"""
import argparse
import json
import os
import re
import shutil
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "vm"))
import vmrun  # noqa: E402
import bench_memory  # noqa: E402
import bench_perf  # noqa: E402
import bench_report  # noqa: E402
import bench_usbip  # noqa: E402
from bench_plan import (  # noqa: E402
    BEFORE, BULK, CLIENT_ADDRESS, CONFIG_DIR, CONFIG_MEMORY, DAEMONS, FIRST_PROFILE_ONLY, FOUND, FS_SERIAL, FS_SET,
    FULL, FULL_PROFILES, GADGET, GADGET_SERIAL, GUEST_FS_IMAGE, GUEST_IMAGE, KIB, KIND_SETS, LABELS,
    LINK_MAC, METER_PORT, MOUSE_HUB_PORTS, PATHS, PATHS_WITH_BEFORE, PATH_BINARY, PLAIN,
    PLAIN_WORKLOADS, PROFILES, QUICK, QUICK_STREAM, RELAY, RELAY_PORT, SAMPLED_PROFILE, SERVER_ADDRESS, SET_SERIALS,
    SINK_PORT, STORAGE_IDS, STORAGE_PORTS, STORAGE_SERIAL, STREAM_SERIAL, STREAM_SET, USBIP_PORT, VHCI, address_of,
    make_disk, make_fs_image, measure_data_sets)
from bench_report import fmt, host_load, median, per_transfer, same_workload, write  # noqa: E402


# The pause before a workload's second attempt: beyond the daemons' PingTimeout (9 s at the
# defaults the benchmark runs them with) and what the removal of a connection takes.
RETRY_PAUSE_S = 15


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
        paths = [self.opts.twusbd, self.opts.twusbd_before, self.opts.usb_bench, self.opts.relay, HERE]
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
        self.watch(daemon_pid)
        return pid, daemon_pid

    def watch(self, pid):
        """Has the meter count the threads of process pid on the server."""
        self.server.run([self.opts.usb_bench, "watch", "--meter", "127.0.0.1:%d" % METER_PORT, "--daemon-pid",
                         str(pid)], check=True, timeout=60)

    def start_relay(self):
        """usbip_relay on the server, counted by the meter like a daemon; returns the guest's
        id of it and its process id."""
        pid = self.server.spawn("echo \"relay pid $$\" && exec %s --port %d" % (self.opts.relay, RELAY_PORT))
        self.server.wait_output(pid, '"relay"', timeout=60)
        relay_pid = int(re.search(r"^relay pid (\d+)$", self.server.read(pid).out, re.M).group(1))
        self.watch(relay_pid)
        return pid, relay_pid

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
                    # The clients killed after the failure held their devices: the daemons
                    # release them once they have removed those connections (at the latest
                    # at their ping timeout), so the second attempt waits for that.
                    time.sleep(RETRY_PAUSE_S)
            for path in taking:
                for line in found[path]:
                    # usb_bench's argument, which names the row (size and depth included).
                    line["argument"] = workload
                lines[path] += found[path]
            self.say("%s: %s" % (workload, ", ".join(
                "%s %s" % (path, fmt(median([l.get("mbps", l.get("median_us")) for l in lines[path]
                                              if same_workload(l, workload)])))
                for path in taking)))
        return lines

    def turns(self, paths, workload, targets, daemon_pids, runs=None, sampler=None):
        """All runs of one workload, interleaved: one usb_bench process per path (started and
        connected before any run), each given its turn per run by a signal, the order rotating
        from run to run; returns {path: lines}. A sampler (bench_perf.Sampler) samples from
        when every path is ready until the last run ended."""
        runs = runs or self.plan["runs"]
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
            if sampler:
                sampler.start()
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
            taken = sampler.stop() if sampler else None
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
            return (found, taken) if sampler else found
        finally:
            # Those still running when a run failed.
            for path, (guest, pid) in processes.items():
                if path not in ended:
                    guest.signal(pid, signal.SIGKILL)
                    guest.wait(pid, timeout=30)

    def profile_rows(self, entry, targets_of, daemon_pids):
        """perf profiles of the server machine, one more run per server, for the rows where
        twusbd's server CPU per transfer is above USB/IP's (a quick run: the one row with the
        largest ratio, so the profile is exercised); kept as entry["perf"][kind + " " + workload]."""
        limit = None if self.opts.quick else bench_perf.PROFILED_ROWS
        entry["perf"] = {}
        for kind, workload in bench_perf.candidates(entry["lines"], per_transfer, limit):
            taken = {}
            for path in ("twusbd", "usbip"):
                _, taken[path] = self.turns((path,), workload, targets_of(kind), daemon_pids, runs=1,
                                            sampler=bench_perf.Sampler(self.server, path))
            entry["perf"]["%s %s" % (kind, workload)] = taken
            self.say("perf %s %s: %s" % (kind, workload, {path: t["top"][:3] for path, t in taken.items()}))

    def await_turn(self, path, guest, pid, text, timeout=120):
        try:
            guest.wait_output(pid, text, timeout=timeout)
        except vmrun.GuestError as e:
            raise AssertionError("usb_bench on %s did not get to %s: %s" % (path, text, e))

    # ---- the whole run ---------------------------------------------------------------

    def run(self):
        opts = self.opts
        for tool in ("usbip", "usbipd", "tc", "perf"):
            if not shutil.which(tool, path="/usr/sbin:/usr/bin:/sbin:/bin"):
                raise AssertionError("%s is missing: install the packages usbip, iproute2 and linux-perf "
                                     "(tests/vm/packages.txt)" % tool)
        # Its own guest groups and disks, so a quick run (make test) and make bench can overlap.
        group = "bench-quick" if opts.quick else "bench"
        work = os.path.abspath(os.path.join(opts.log_dir, group + "-data"))
        os.makedirs(work, exist_ok=True)
        disk_path = os.path.join(work, "disk.img")
        fs_path = os.path.join(work, "fs.img")
        make_disk(disk_path)
        make_fs_image(fs_path, work)
        self.data_sets = measure_data_sets(self.opts.usb_bench, self.plan, disk_path, fs_path)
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
        helpers = self.start_server_side()
        self.find_sets()
        memory = self.measure_memories()
        usbipd = bench_usbip.attach_usbip(self, self.sets["usbip"], self.sets[VHCI])
        bench_usbip.find_attached(self)
        daemons = self.start_daemons(self.sets)
        watched = {path: daemon_pid for path, (_, daemon_pid) in daemons.items()}
        relay = self.start_relay() if RELAY in self.paths else None
        if relay:
            watched[RELAY] = relay[1]
        results = self.run_profiles(watched)
        for pid, _ in daemons.values():
            self.stop_daemon(pid)
        if relay:
            s.signal(relay[0], signal.SIGTERM)
            s.wait(relay[0], timeout=30)
        bench_usbip.detach_usbip(self, usbipd, self.sets["usbip"] + self.sets[VHCI])
        self.check_gadgets()
        for process in helpers + self.gadgets:
            s.signal(process, signal.SIGTERM)
            s.wait(process, timeout=30)
        for guest in (s, c):
            guest.check_kernel_log()
        self.note_load()
        return bench_report.summarise(self, kernel, results, memory, time.monotonic() - started)

    def start_server_side(self):
        """The gadgets (a device controller per gadget, two gadgets per path), the meter (the
        server's CPU time and the daemons' counters, opened once) and the link's sink; returns
        the meter's and the sink's ids."""
        s, count = self.server, len(self.paths)
        s.run("rmmod dummy_hcd && modprobe dummy_hcd num=%d" % (2 * count), outside=True, check=True, timeout=60)
        for i in range(1, count + 1):
            s.run([GADGET, "up", "bench%d" % i, "-t", "1", "-s", GADGET_SERIAL % i], check=True, timeout=60)
        self.gadgets = [self.stream_gadget(i) for i in range(1, count + 1)]
        s.run("mountpoint -q /sys/kernel/tracing || mount -t tracefs nodev /sys/kernel/tracing", timeout=30)
        meter = s.spawn([self.opts.usb_bench, "meter", "--port", str(METER_PORT), "--iface", self.ifaces["server"]]
                        + (["--no-syscalls"] if self.opts.no_syscall_count else []))
        s.wait_output(meter, '"meter"', timeout=60)
        sink = s.spawn([self.opts.usb_bench, "sink", "--port", str(SINK_PORT)])
        s.wait_output(sink, '"sink"', timeout=60)
        self.client.run(["ping", "-c", "1", "-W", "10", SERVER_ADDRESS], outside=True, check=True, timeout=60)
        return [meter, sink]

    def find_sets(self):
        """Each path's devices on the server (self.sets: sysfs names in SET_SERIALS order), the
        gadgets checked to be high-speed."""
        count = len(self.paths)
        found, self.devs = self.find_devices(self.server)
        want = [kind % i for i in range(1, count + 1) for kind in SET_SERIALS]
        if sorted(found) != sorted(want):
            raise AssertionError("expected the devices %s, found %s" % (want, found))
        for i in range(1, count + 1):
            for kind in (GADGET_SERIAL, STREAM_SERIAL):
                if self.devs[found[kind % i]]["speed"] != "480":
                    raise AssertionError("gadget %s is not high-speed: %s" % (kind % i, self.devs[found[kind % i]]))
        self.sets = {path: tuple(found[kind % i] for kind in SET_SERIALS) for i, path in enumerate(self.paths, 1)}
        self.say("devices (pattern gadget, random disk, filesystem, stream gadget): %s" % self.sets)

    def measure_memories(self):
        """Memory first, each daemon fresh and alone (its idle connections take minutes to end)."""
        memory = {}
        for path in self.paths if not self.opts.workloads else ():
            if path in ("twusbd", BEFORE):
                pid, daemon_pid = self.start_daemon(path, CONFIG_MEMORY,
                                                    tuple(address_of(n) for n in self.sets[path]))
                memory[path] = bench_memory.measure_memory(self, daemon_pid, pid, DAEMONS[path][0])
                self.say("%s: memory %s" % (LABELS[path], memory[path]))
                self.stop_daemon(pid)
        return memory

    def targets_for(self, index):
        """{path: (guest, usb_bench mode, device, arguments)} for the device set index."""
        s, c, sets, devs = self.server, self.client, self.sets, self.devs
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
            VHCI: (c, "usbfs", self.vhci_set[index],
                   self.device_args(self.client_devs, self.vhci_set[index], image) + remote_meter),
        }
        if RELAY in self.paths:
            chosen[RELAY] = (c, "usbip", sets[RELAY][index], ["--host", SERVER_ADDRESS, "--port", str(RELAY_PORT)]
                             + self.device_args(devs, sets[RELAY][index], image) + remote_meter)
        for path in self.paths:
            if path in DAEMONS:
                chosen[path] = (c, "twusbd", address_of(sets[path][index]),
                                ["--host", SERVER_ADDRESS, "--port", str(DAEMONS[path][0])]
                                + self.device_args(devs, sets[path][index], image) + remote_meter)
        return chosen

    def run_profiles(self, daemon_pids):
        """Every link profile's interleaved runs (and the server's profile in one of them);
        returns an entry per profile."""
        p = self.plan
        bulk = ["bulk-%s:%d:%d" % w for w in BULK] + ["control:%d" % p["control"]]
        # Stream data on every bulk row; a quick run takes a few, both ways.
        stream = ["bulk-%s:%d:%d" % w for w in (BULK if not self.opts.quick else QUICK_STREAM)]
        msread = ["msread:%d" % p["msread_mib"]]
        profiles = PROFILES[:1] if self.opts.quick else tuple(p for p in PROFILES if p[0] in FULL_PROFILES)
        if self.opts.profiles:
            profiles = tuple(p for p in PROFILES if p[0] in self.opts.profiles)
        # The link profile whose rows get a perf profile of the server (deployments' own link).
        sampled = SAMPLED_PROFILE if SAMPLED_PROFILE in [p[0] for p in profiles] else profiles[-1][0]
        plan = [(profile, bulk, stream, msread, msread) for profile in profiles]
        if self.opts.quick and not self.opts.profiles:
            # A token of the slowest profile: every path once more, through the shaped link.
            plan.append((PROFILES[-1], ["bulk-in:%d:4" % (64 * KIB), "control:50"], ["bulk-in:%d:4" % (64 * KIB)],
                         [], msread))
        results = []
        for number, (profile, bulk, stream, random, fs) in enumerate(plan):
            token = number >= len(profiles)
            shown = self.shape(profile)
            self.say("profile %s: %s" % (profile[0], shown))
            # Local usbfs does not cross the link: the first profile measures it for all.
            paths = tuple(path for path in self.paths if number == 0 or path not in FIRST_PROFILE_ONLY)
            if token:
                paths = tuple(path for path in self.paths if path != "local")
            entry = {"profile": profile[0], "rate_mbit": profile[1], "delay_ms": profile[2], "tc": shown,
                     "paths": paths, "lines": {}}
            if token:
                entry["token"] = True
            else:
                entry["link"] = self.measure_link()
                self.say("link: %s" % entry["link"])
            for kind, workloads in (("bulk", bulk), ("stream", stream), ("random", random), ("fs", fs)):
                if workloads:
                    entry["lines"][kind] = self.interleaved(paths, workloads, self.targets_for(KIND_SETS[kind]),
                                                            daemon_pids)
                if kind == "stream":
                    self.check_gadgets()
            if profile[0] == sampled and not token:
                self.profile_rows(entry, lambda kind: self.targets_for(KIND_SETS[kind]), daemon_pids)
            results.append(entry)
        return results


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
    ap.add_argument("--relay", metavar="PATH", help="usbip_relay, the user-space USB/IP path (needed unless "
                    "--twusbd-before takes its device set)")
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
    if not opts.twusbd_before and not opts.relay:
        ap.error("--relay is needed (only --twusbd-before leaves the relay out)")
    opts.relay = opts.relay and os.path.abspath(opts.relay)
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
    bench_report.print_results(result, opts.out, opts.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
