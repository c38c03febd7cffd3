"""Draws the benchmark's chart from its JSON: grouped bars per workload, the paths
side by side (three, or four with a before binary) (throughput in MB/s above, control round trips in microseconds in
the middle, the guest's CPU time per transfer below).

    python3 bench_chart.py results.json results.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PATHS = (("local", "local usbfs", "#4c72b0"), ("twusbd", "twusbd", "#dd8452"), ("usbip", "USB/IP", "#55a868"))
BEFORE = ("twusbd_before", "twusbd (before)", "#c44e52")


def bars(ax, paths, rows, unit, suffix=""):
    # Each group is 0.81 wide, centred on its workload.
    width = 0.81 / len(paths)
    for i, (key, label, colour) in enumerate(paths):
        xs = [n + (i - (len(paths) - 1) / 2) * width for n in range(len(rows))]
        ax.bar(xs, [r.get(key + suffix) or 0 for r in rows], width, label=label, color=colour)
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels([r["name"].replace("mass-storage ", "").replace(", compression on", "\ncompression on")
                        for r in rows], rotation=35, ha="right", fontsize=8)
    ax.set_ylabel(unit)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=8)


def main():
    with open(sys.argv[1]) as f:
        result = json.load(f)
    # The two daemons side by side, as in the table.
    paths = PATHS[:2] + (BEFORE,) + PATHS[2:] if BEFORE[0] in result else PATHS
    throughput = [r for r in result["rows"] if r["unit"] == "MB/s"]
    latency = [r for r in result["rows"] if r["unit"] == "us"]
    fig, (top, bottom, cpu) = plt.subplots(3, 1, figsize=(12, 13), gridspec_kw={"height_ratios": [3, 1.3, 3]})
    bars(top, paths, throughput, "MB/s (higher is better)")
    top.set_title("twusbd vs local usbfs vs USB/IP%s in the QEMU guest (%s, %s run, host load %s)"
                  % (" vs twusbd (before)" if BEFORE[0] in result else "", result["date"], result["mode"],
                     "/".join("%.0f" % l for l in result["host_load_average"])), fontsize=10)
    bars(bottom, paths, latency, "microseconds, log scale (lower is better)")
    bottom.set_yscale("log")
    bars(cpu, paths, throughput + latency[:1], "guest CPU us per transfer, log scale (lower is better)",
         "_cpu_us_per_transfer")
    cpu.set_yscale("log")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=100)


if __name__ == "__main__":
    main()
