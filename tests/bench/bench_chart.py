"""Draws the benchmark's chart from its JSON: per link profile a row of grouped bars, the
paths side by side (throughput in MB/s on the left, the server machine's CPU time per
transfer on the right), and the control round trips of every profile at the bottom.

    python3 bench_chart.py results.json results.png
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

PATHS = (("local", "local usbfs", "#4c72b0"), ("twusbd", "twusbd", "#dd8452"),
         ("twusbd_plain", "twusbd, CompressionLimit=-1", "#da8bc3"),
         ("twusbd_before", "twusbd (before)", "#c44e52"), ("usbip", "USB/IP", "#55a868"),
         ("usbip_vhci", "USB/IP via vhci-hcd", "#8172b2"), ("usbip_relay", "user-space relay", "#937860"))


def short(name):
    return name.replace("CompressionLimit=-1", "plain").replace(", filesystem", "\nfilesystem") \
        .replace(", random data", "\nrandom").replace(", pattern data", "\npattern").replace(", stream data", "\nstream")


def bars(ax, paths, rows, unit, suffix=""):
    # Each group is 0.81 wide, centred on its workload.
    width = 0.81 / len(paths)
    for i, (key, label, colour) in enumerate(paths):
        xs = [n + (i - (len(paths) - 1) / 2) * width for n in range(len(rows))]
        ax.bar(xs, [r.get(key + suffix) or 0 for r in rows], width, label=label, color=colour)
    ax.set_xticks(range(len(rows)))
    ax.set_xticklabels([short(r["name"]) for r in rows], rotation=40, ha="right", fontsize=7)
    ax.set_ylabel(unit, fontsize=8)
    ax.grid(axis="y", alpha=0.3)
    ax.legend(fontsize=7)


def main():
    with open(sys.argv[1]) as f:
        result = json.load(f)
    profiles = result["profiles"]
    fig, axes = plt.subplots(len(profiles) + 1, 2, figsize=(16, 4.6 * (len(profiles) + 1)), squeeze=False)
    for row, profile in enumerate(profiles):
        paths = [p for p in PATHS if p[0] in profile["paths"]]
        throughput = [r for r in profile["rows"] if r["unit"] == "MB/s"]
        bars(axes[row][0], paths, throughput, "MB/s (higher is better)")
        axes[row][0].set_title("%s: throughput" % profile["profile"], fontsize=10)
        # Every row's server CPU: bulk, READ(10) and the control round trips (once, not for p99 too).
        every = [r for r in profile["rows"] if not r["name"].endswith("p99")]
        bars(axes[row][1], paths, every, "server CPU us per transfer, log scale (lower is better)",
             "_server_cpu_us_per_transfer")
        axes[row][1].set_yscale("log")
        axes[row][1].set_title("%s: server machine's CPU per transfer" % profile["profile"], fontsize=10)
    # The control round trips: one group per profile.
    ax = axes[len(profiles)][0]
    medians = []
    for profile in profiles:
        for r in profile["rows"]:
            if r["name"] == "control GET_DESCRIPTOR median":
                medians.append(dict(r, name=profile["profile"]))
    bars(ax, [p for p in PATHS if any(p[0] in m for m in medians)], medians,
         "GET_DESCRIPTOR median, us (lower is better)")
    ax.set_title("control round trip per profile", fontsize=10)
    axes[len(profiles)][1].axis("off")
    loads = result["host_load_average"]
    fig.suptitle("twusbd vs USB/IP between two QEMU guests (%s, %s run, host load average %.0f to %.0f)"
                 % (result["date"], result["mode"], min(loads), max(loads)), fontsize=11)
    fig.tight_layout(rect=(0, 0, 1, 0.985))
    fig.savefig(sys.argv[2], dpi=90)


if __name__ == "__main__":
    main()
