"""The benchmark's figures and results: each row's medians and every run's figures, the
verdicts (met or NOT met only when the runs separate), results.json, results.md and the
chart."""
import datetime
import json
import os
import subprocess

import bench_perf
from bench_plan import BEFORE, BULK, FS_WHAT, HERE, LABELS, PLAIN, RELAY, VHCI, WATCHED, size_text


def host_load():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def host_cpu():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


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


def row_key(plan, row):
    """The (kind, usb_bench argument) a row's lines came from, as profile_rows keys them."""
    if row["workload"].startswith("bulk"):
        return "%s %s:%d:%d" % ("bulk" if row["data"] == "pattern" else "stream", row["workload"], row["size"],
                                row["q"])
    if row["workload"] == "control":
        return None if row["name"].endswith("p99") else "bulk control:%d" % plan["control"]
    return "%s msread:%d" % (row["data"], plan["msread_mib"])


def pick(source, workload, size=None, q=None):
    """The lines of one workload (and bulk size and depth)."""
    return [l for l in source if l.get("workload") == workload
            and (size is None or l["size"] == size) and (q is None or l["q"] == q)]


def fill(row, sources, paths, key, workload, size=None, q=None):
    """A row's figures from its lines: per path the median, every run's figures and the
    costs per transfer; the ratios of twusbd to the others."""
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
        if path in WATCHED:
            row[path + "_syscalls_per_transfer"] = per_transfer(runs, "daemon_syscalls")
            row[path + "_context_switches_per_transfer"] = per_transfer(runs, "daemon_context_switches")
            row[path + "_threads_cpu_us_per_transfer"] = thread_split(runs)
    for path in ("local", "usbip", VHCI, PLAIN, BEFORE, RELAY):
        if row.get("twusbd") is not None and row.get(path):
            row["twusbd_vs_" + RATIO_NAMES[path]] = row["twusbd"] / row[path]
    return row


def summarise(bench, kernel, results, memory, seconds):
    """results.json's record of a run: per profile its rows, each with every path's median,
    every run's figures and what the server's profile found; the plan, the host, the data sets."""
    profiles = []
    mib = bench.plan["msread_mib"]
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
        for row in rows:
            taken = entry.get("perf", {}).get(row_key(bench.plan, row))
            if taken:
                row["perf"] = taken
        profiles.append({"profile": entry["profile"], "rate_mbit": entry["rate_mbit"], "link": entry.get("link"),
                         "delay_ms": entry["delay_ms"], "tc": entry["tc"], "paths": list(paths),
                         "token": entry.get("token", False), "rows": rows})
    result = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "mode": "quick" if bench.opts.quick else "full",
        "plan": bench.plan,
        "guest_kernel": kernel,
        "host_kernel": os.uname().release,
        "cpu": host_cpu(),
        "host_cpus": os.cpu_count(),
        "guest": "two QEMU TCG guests (no KVM), 2 vCPUs and 1 GiB each, joined by a QEMU socket netdev "
                 "(UDP, a datagram per Ethernet frame) on the host's loopback with virtio-net on both ends (MTU 1500)",
        "host_load_average": bench.loads,
        "seconds": round(seconds, 1),
        "profiles": profiles,
        "data_sets": bench.data_sets,
        "failures": bench.failures,
        "memory": memory.get("twusbd"),
    }
    if bench.opts.no_syscall_count:
        result["syscalls_counted"] = False
    if BEFORE in bench.paths:
        result[BEFORE] = bench.opts.before_name
        result["memory_before"] = memory.get(BEFORE)
    if bench.opts.twusbd_name:
        result["twusbd_name"] = bench.opts.twusbd_name
    return result


RATIO_NAMES = {"local": "local", "usbip": "usbip", VHCI: "vhci", PLAIN: "plain", BEFORE: "before", RELAY: "relay"}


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
    if path in WATCHED:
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
    order = ("local", "twusbd", PLAIN, BEFORE, "usbip", VHCI, RELAY)
    return [path for path in order if path in paths]


def table(result, profile):
    paths = shown_paths(result, profile["paths"])
    daemons = [path for path in paths if path in WATCHED]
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
        relay = row.get(RELAY + "_server_cpu_us_per_transfer")
        relay_split = row.get(RELAY + "_threads_cpu_us_per_transfer") or {}
        lines.append("- %s: server %s us against USB/IP's %s%s; twusbd's threads: %s%s (us per transfer)"
                     % (row["name"], fmt(ours), fmt(theirs),
                        "" if relay is None else " and the user-space relay's %s" % fmt(relay),
                        ", ".join("%s %s" % (label, fmt(us)) for label, us in top),
                        "" if not relay_split else "; the relay's threads: " + ", ".join(
                            "%s %s" % (label, fmt(us)) for label, us in list(relay_split.items())[:2])))
    if lines:
        lines = ["", "Where twusbd's server CPU per transfer is above USB/IP's, its threads' share (each named by "
                 "where it waited when the run ended; the rest is the kernel's work for it: network stack, usbfs, "
                 "interrupts), beside the user-space relay's:", ""] + lines
    return lines


def compare_rows(profile, ours, theirs):
    """How path ours stands against path theirs over a profile's rows (the p99 rows left out,
    their runs are the median rows'): per figure, server CPU per transfer and the row's own
    figure, the count of rows where the runs separate either way or overlap, and the range of
    the ratio of the medians."""
    found = {}
    for figure, better in (("server_cpu_us_per_transfer", "lower"), ("value", None)):
        counts, ratios = {"met": 0, "level": 0, "NOT met": 0}, []
        for row in profile["rows"]:
            if row["name"].endswith("p99"):
                continue
            judged = verdict(run_values(row, ours, figure), run_values(row, theirs, figure),
                             better or row["better"])
            if judged is None:
                continue
            counts[judged] += 1
            key = "_server_cpu_us_per_transfer" if figure != "value" else ""
            if row.get(ours + key) and row.get(theirs + key):
                ratios.append(row[ours + key] / row[theirs + key])
        found[figure] = (counts, ratios)
    return found


def rows_text(count):
    return "%d row%s" % (count, "" if count == 1 else "s")


def relay_lines(result):
    """The user-space relay against USB/IP, and twusbd against the relay, per profile."""
    lines = []
    for profile in result["profiles"]:
        if profile.get("token") or RELAY not in profile["paths"]:
            continue
        for ours, theirs, text in ((RELAY, "usbip", "the relay against USB/IP"),
                                   ("twusbd", RELAY, "twusbd against the relay")):
            found = compare_rows(profile, ours, theirs)
            cpu, ratio_cpu = found["server_cpu_us_per_transfer"]
            speed, _ = found["value"]
            if not ratio_cpu:
                continue
            lines.append("- %s, %s: server CPU per transfer above on %s, level on %d, below on %d (medians "
                         "%.2f to %.2f times); throughput or round trip behind on %s, level on %d, ahead on %d."
                         % (profile["profile"], text, rows_text(cpu["NOT met"]), cpu["level"], cpu["met"],
                            min(ratio_cpu), max(ratio_cpu), rows_text(speed["NOT met"]), speed["level"],
                            speed["met"]))
    if lines:
        lines = ["", "## The user-space relay", "",
                 "What moving a transfer through a user-space server costs by itself (see the method above); a row "
                 "counts above or below only where the runs separate, as for the targets.", ""] + lines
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


def method_lines(result):
    """results.md's account of how the run was made: machines, paths, data and counters."""
    loads = result["host_load_average"]
    before = BEFORE in result
    plan = result["plan"]
    out = ["- Guest kernel %s (host kernel %s), host CPU: %s" % (result["guest_kernel"], result["host_kernel"],
                                                                   result["cpu"]),
           "- %s. The server guest holds the devices (per path a high-speed SourceSink gadget on its own "
           "dummy_hcd and two QEMU usb-storage devices, super-speed), twusbd, usbipd and usbip-host; the client "
           "guest runs the benchmark client and `usbip attach` (vhci-hcd). Local usbfs runs on the server and "
           "crosses no link: it is measured in the first profile only, as the reference; so is USB/IP via vhci-hcd "
           "(USB/IP's kernel client, its own row, not the comparison)." % result["guest"],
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
           "- The user-space relay (usbip_relay, on the server) speaks USB/IP as well, driven by the same client "
           "in the same way: it imports the device through usbfs, and per transfer its receive thread reads the "
           "request and submits the URB, its reaper thread waits for the URB in one blocking REAPURB and writes "
           "the reply whole; no framing, no compression, four system calls per transfer (five with OUT data). It "
           "shows what moving a transfer through a user-space server costs by itself on this machine, beside "
           "usbip-host, which does the same in the kernel: a reference, not a target.",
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
    return out


def markdown(result, notes=None):
    m = result["memory"]
    before = BEFORE in result
    plan = result["plan"]
    out = ["# twusbd benchmark: a server machine and a client machine on a link", "",
           "Latest `make bench` run (%s mode%s): %s, %.0f minutes."
           % (result["mode"], ", %d runs per workload" % plan["runs"] if result["mode"] == "full" else "",
              result["date"], result["seconds"] / 60), ""] + method_lines(result)
    for profile in result["profiles"]:
        out += ["", "## %s%s" % (profile["profile"], " (token)" if profile.get("token") else ""), "",
                "Link: %s.%s" % (profile_text(profile), link_text(profile.get("link"))), "", table(result, profile)]
        out += thread_lines(profile)
        out += bench_perf.profile_lines(profile, LABELS, fmt)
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
    out += relay_lines(result)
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


def print_results(result, out, quick):
    """The tables, the memory figures and the verdicts, as the run's last words."""
    for profile in result["profiles"]:
        print("%s:\n%s\n" % (profile["profile"], table(result, profile)))
    for label, key in (("memory", "memory"), ("memory (before)", "memory_before")):
        if key in result:
            m = result[key]
            print("%s: idle %d KiB, %.1f KiB per idle connection, %.1f KiB per shared device (%.1f KiB in "
                  "new or grown mappings)" % (label, m["idle_kib"], m["per_connection_kib"], m["per_device_kib"],
                                               m["per_device_mappings_kib"]))
    if not quick:
        for text, met in targets(result):
            print("target %s: %s" % ("not measured" if met is None else met, text))
    print("host load average during the run: %s; results in %s"
          % (", ".join("%.1f" % l for l in result["host_load_average"]), out))
