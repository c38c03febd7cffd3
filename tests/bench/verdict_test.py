"""The benchmark's verdicts: a target is met or NOT met only when the runs separate, and
level when their ranges overlap, so noise cannot flip a verdict."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_report  # noqa: E402


class VerdictTest(unittest.TestCase):
    def test_runs_decide_the_verdict_only_when_they_separate(self):
        cases = [
            # (ours, theirs, better, factor, verdict)
            ([10, 11, 12], [7, 8, 9], "higher", 1.0, "met"),
            ([10, 11, 12], [7, 8, 10], "higher", 1.0, "met"),       # at or above: a tie at the edge is met
            ([10, 11, 12], [7, 8, 10.5], "higher", 1.0, "level"),   # the medians differ, the ranges overlap
            ([5, 6, 7], [8, 9, 10], "higher", 1.0, "NOT met"),
            ([5, 6, 7], [5, 6, 7], "higher", 1.0, "level"),
            ([15, 16], [9, 10], "higher", 1.5, "met"),
            ([14, 16], [9, 10], "higher", 1.5, "level"),            # 14 is short of 1.5 x 10
            ([10, 13], [9, 10], "higher", 1.5, "NOT met"),          # every run below 1.5 x 9
            ([100, 110], [120, 130], "lower", 1.0, "met"),          # CPU or round trip: lower is better
            ([100, 125], [120, 130], "lower", 1.0, "level"),
            ([140, 150], [120, 130], "lower", 1.0, "NOT met"),
            ([], [1, 2], "higher", 1.0, None),
            ([1, None], None, "higher", 1.0, None),
        ]
        for ours, theirs, better, factor, expected in cases:
            with self.subTest(ours=ours, theirs=theirs, better=better, factor=factor):
                self.assertEqual(bench_report.verdict(ours, theirs, better, factor), expected)

    def test_a_median_lead_with_overlapping_runs_is_level_not_met(self):
        row = {"name": "bulk IN 64 KiB Q=4, stream data", "unit": "MB/s", "workload": "bulk-in", "size": 65536,
               "twusbd": 10.0, "usbip": 9.0,
               "twusbd_run_figures": [{"value": v, "server_cpu_us_per_transfer": c}
                                      for v, c in ((8.0, 90), (10.0, 100), (12.0, 110))],
               "usbip_run_figures": [{"value": v, "server_cpu_us_per_transfer": c}
                                     for v, c in ((8.5, 200), (9.0, 210), (9.5, 220))]}
        result = {"plan": {"msread_mib": 32},
                  "profiles": [{"profile": "1 GbE", "rate_mbit": 1000, "rows": [row]}]}
        verdicts = dict(bench_report.targets(result))
        self.assertEqual(verdicts["1 GbE, bulk IN 64 KiB Q=4, stream data: twusbd at or above USB/IP"], "level")
        self.assertEqual(verdicts["1 GbE, bulk IN 64 KiB Q=4, stream data: server CPU per transfer, twusbd at or "
                                  "below USB/IP"], "met")

    def test_paths_are_compared_row_by_row_where_their_runs_separate(self):
        def row(name, better, relay, usbip):
            return {"name": name, "better": better, "relay": 1.0, "usbip": 1.0,
                    "usbip_relay_server_cpu_us_per_transfer": relay[1][1], "usbip_server_cpu_us_per_transfer": usbip[1][1],
                    "usbip_relay_run_figures": [{"value": v, "server_cpu_us_per_transfer": c} for v, c in relay],
                    "usbip_run_figures": [{"value": v, "server_cpu_us_per_transfer": c} for v, c in usbip]}
        profile = {"rows": [
            # CPU above (runs separate), throughput behind
            row("bulk IN 16 KiB Q=1", "higher", [(2, 120), (3, 130), (3, 140)], [(4, 90), (5, 100), (6, 110)]),
            # CPU level (ranges overlap), throughput ahead
            row("bulk OUT 16 KiB Q=1", "higher", [(7, 95), (8, 105), (9, 115)], [(4, 90), (5, 100), (6, 110)]),
            # a round trip: lower is better, so a longer one is behind
            row("control GET_DESCRIPTOR median", "lower", [(9, 50), (10, 60), (11, 70)], [(5, 80), (6, 90), (7, 99)]),
            # left out: its runs are the median row's
            row("control GET_DESCRIPTOR p99", "lower", [(90, 500), (91, 500), (92, 500)], [(1, 1), (2, 2), (3, 3)]),
        ]}
        found = bench_report.compare_rows(profile, "usbip_relay", "usbip")
        cpu, cpu_ratios = found["server_cpu_us_per_transfer"]
        speed, _ = found["value"]
        self.assertEqual(cpu, {"NOT met": 1, "level": 1, "met": 1})
        self.assertEqual(speed, {"NOT met": 2, "level": 0, "met": 1})
        self.assertAlmostEqual(max(cpu_ratios), 1.3)


if __name__ == "__main__":
    unittest.main()
