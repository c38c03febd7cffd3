"""Where the server machine's CPU time goes: a perf profile of the whole server guest (every
CPU, every process and the kernel) over one more run of a workload, taken apart from the
measured runs because sampling costs the machine time of its own. Used for the rows where
twusbd's server CPU per transfer is above USB/IP's; both servers are profiled on the same
run plan, so their top entries can be read side by side."""
import signal

# Sampling rate: about 1,000 samples per path on a 1 s run on two vCPUs, enough for the
# entries above a few per cent, and cheap enough under emulation.
PERF_HZ = 499
# The entries shown per path (of the busy samples, largest first).
TOP_ENTRIES = 10
# Entries below this share of all samples are not listed by perf report.
PERCENT_LIMIT = "0.2"
# Where the guest's idle loop waits: samples there are idle time, not work. The idle task's
# other samples (interrupts and softirqs taken while idle: the network's receive, USB
# completions) are work and stay.
IDLE_SYMBOLS = {"native_safe_halt", "pv_native_safe_halt", "default_idle", "acpi_safe_halt", "default_idle_call",
                "cpu_idle_poll", "mwait_idle", "intel_idle", "arch_cpu_idle", "do_idle", "cpuidle_enter_state"}
# perf starts with its events off and takes "enable", "disable" and "stop" on the control FIFO,
# answering on the ack FIFO. A shell started before the sampling sends them: "enable", then,
# on SIGUSR1 (from the guest's agent, which starts no process for it), "disable" and "stop"
# with builtins only; meanwhile it waits for a forked copy of itself blocked on a FIFO (no
# program started, so no loader in the samples). So neither perf's start and end, nor a
# process started to steer it, nor the previous run's tail is sampled.
CONTROL_FIFO, ACK_FIFO, HOLD_FIFO = "/tmp/perf-control", "/tmp/perf-ack", "/tmp/perf-hold"
STEER = ("trap 'echo disable > {c}; read a < {a}; echo stop > {c}; kill $s; exit 0' USR1; "
         "{{ read a < {h}; }} & s=$!; echo enable > {c}; read a < {a}; echo enabled; wait $s"
         .format(c=CONTROL_FIFO, a=ACK_FIFO, h=HOLD_FIFO))


def parse_report(text, idle=None):
    """
import signal
perf report's table (--stdio -t '|') as entries of (share of the busy samples,
    command, object[, symbol]), largest first, and the idle share of all samples. Sorted by
    comm,dso,sym the idle loop's symbols give the idle share; sorted by comm,dso (no symbol)
    the idle share found that way is taken off the idle task's kernel entry."""
    entries, found_idle = [], 0.0
    for line in text.splitlines():
        if not line.strip() or line.startswith("#"):
            continue
        fields = [f.strip() for f in line.split("|", 3)]
        if len(fields) < 3 or not fields[0].endswith("%"):
            continue
        share, keys = float(fields[0].rstrip("%")), tuple(fields[1:])
        # A symbol reads "[k] name" for the kernel, "[.] name" for user space.
        if idle is None and keys[0] == "swapper" and len(keys) == 3 and keys[2].split("] ", 1)[-1] in IDLE_SYMBOLS:
            found_idle += share
            continue
        if idle is not None and keys == ("swapper", "[kernel.kallsyms]"):
            share -= idle
        entries.append((share,) + keys)
    idle = found_idle if idle is None else idle
    busy = 100.0 - idle
    if busy <= 0:
        return [], idle
    entries.sort(key=lambda e: -e[0])
    return [(round(e[0] * 100.0 / busy, 1),) + e[1:] for e in entries if e[0] > 0], idle


class Sampler:
    """perf record on every CPU of a guest, sampling from start() to stop(); stop() returns
    the report's top entries."""

    def __init__(self, guest, name):
        self.guest, self.data = guest, "/tmp/perf-%s.data" % name
        self.perf = self.steer = None

    def start(self):
        g = self.guest
        fifos = "%s %s %s" % (CONTROL_FIFO, ACK_FIFO, HOLD_FIFO)
        g.run("rm -f %s %s && mkfifo %s" % (fifos, self.data, fifos), check=True)
        self.perf = g.spawn(["perf", "record", "-a", "-F", str(PERF_HZ), "-o", self.data, "-D", "-1",
                             "--control", "fifo:%s,%s" % (CONTROL_FIFO, ACK_FIFO)])
        g.wait_output(self.perf, "Events disabled", timeout=120)
        self.steer = g.spawn(["sh", "-c", STEER])
        g.wait_output(self.steer, "enabled", timeout=60)

    def stop(self):
        g = self.guest
        g.signal(self.steer, signal.SIGUSR1)
        for pid in (self.steer, self.perf):
            r = g.wait(pid, timeout=120)
            if r.rc != 0 or r.timed_out:
                raise AssertionError("perf record failed (rc %s): %s" % (r.rc, r.err.strip()[-300:]))
        taken, idle = {}, None
        # By symbol first: it finds the idle share that the report by object takes off.
        for key, sort in (("top", "comm,dso,sym"), ("by_object", "comm,dso")):
            report = g.run(["perf", "report", "-i", self.data, "--stdio", "--no-children", "--sort", sort,
                            "-t", "|", "--percent-limit", PERCENT_LIMIT], timeout=300)
            entries, idle = parse_report(report.out, idle)
            if not entries:
                raise AssertionError("perf report found no samples: %s"
                                     % (report.err.strip()[-300:] or report.out[-300:]))
            taken[key] = entries[:TOP_ENTRIES]
        g.run(["rm", "-f", CONTROL_FIFO, ACK_FIFO, HOLD_FIFO, self.data])
        taken["idle_percent"] = round(idle, 1)
        return taken


def candidates(lines_by_kind, per_transfer, limit):
    """The (kind, workload) whose twusbd server CPU per transfer is above USB/IP's, the
    largest ratio first, at most limit of them; with limit None (a quick run) the one with
    the largest ratio whatever it is, so the profile is exercised."""
    found = []
    for kind, lines in lines_by_kind.items():
        ours, theirs = lines.get("twusbd", []), lines.get("usbip", [])
        for workload in sorted({l["argument"] for l in ours}):
            mine = [l for l in ours if l["argument"] == workload]
            other = [l for l in theirs if l["argument"] == workload]
            a = per_transfer(mine, "server_cpu_seconds", 1e6)
            b = per_transfer(other, "server_cpu_seconds", 1e6)
            if a and b:
                found.append((a / b, kind, workload))
    found.sort(reverse=True)
    if limit is None:
        return [(kind, workload) for _, kind, workload in found[:1]]
    return [(kind, workload) for ratio, kind, workload in found if ratio > 1.0][:limit]


def profile_lines(profile, labels, fmt):
    """results.md's account of the profiles in one link profile: per profiled row, both
    servers' CPU per transfer and their top entries."""
    lines = []
    for row in profile["rows"]:
        taken = row.get("perf")
        if not taken:
            continue
        lines += ["", "- %s: server CPU per transfer twusbd %s us, USB/IP %s us (medians of the measured runs)."
                  % (row["name"], fmt(row.get("twusbd_server_cpu_us_per_transfer")),
                     fmt(row.get("usbip_server_cpu_us_per_transfer")))]
        for path in ("twusbd", "usbip"):
            if path not in taken:
                continue
            t = taken[path]
            lines.append("  - %s (idle %.0f %% of the samples). By command and object: %s. By symbol: %s"
                         % (labels[path], t["idle_percent"],
                            "; ".join("%.1f %% %s" % (e[0], " ".join(e[1:])) for e in t.get("by_object", ())),
                            "; ".join("%.1f %% %s" % (e[0], " ".join(e[1:])) for e in t["top"])))
    if lines:
        lines = ["", "### Where the server machine's time goes (perf)", "",
                 "For the rows where twusbd's server CPU per transfer is above USB/IP's (at most %s, the largest "
                 "ratio first), one more run of each server with perf sampling every CPU of the server machine at "
                 "%d Hz (`perf record -a`), apart from the measured runs. Entries: share of the busy samples "
                 "(idle loop left out), command (a thread's name), object, symbol ([k] kernel, [.] user space)."
                 % (PROFILED_ROWS, PERF_HZ)] + lines
    return lines


# The rows profiled per run at most (each costs two runs and two reports under emulation).
PROFILED_ROWS = 8
