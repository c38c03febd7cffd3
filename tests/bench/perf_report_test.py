"""The server profile's reading of perf report: the idle loop is left out and every other
entry is a share of the busy samples, largest first."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_perf  # noqa: E402

REPORT = """# To display the perf.data header info, please use --header/--header-only options.
#
# Samples: 2K of event 'cpu-clock:ppp'
#
# Overhead|Command|Shared Object|Symbol
    50.00%|swapper|[kernel.kallsyms]|[k] native_safe_halt
    20.00%|twusbd|[kernel.kallsyms]|[k] copy_user_enhanced_fast_string
    10.00%|swapper|[kernel.kallsyms]|[k] virtnet_poll
    15.00%|twusbd|twusbd|[.] operator|(int, int)
     5.00%|usb_bench|libc.so.6|[.] memcpy

#
# (Tip: Use --symfs <dir> if your symbol files are in non-standard locations)
"""


class PerfReportTest(unittest.TestCase):
    def test_idle_is_left_out_and_the_rest_shares_the_busy_samples(self):
        entries, idle = bench_perf.parse_report(REPORT)
        self.assertEqual(idle, 50.0)
        self.assertEqual(entries, [
            (40.0, "twusbd", "[kernel.kallsyms]", "[k] copy_user_enhanced_fast_string"),
            (30.0, "twusbd", "twusbd", "[.] operator|(int, int)"),
            # Interrupt work done while the CPU was idle is work.
            (20.0, "swapper", "[kernel.kallsyms]", "[k] virtnet_poll"),
            (10.0, "usb_bench", "libc.so.6", "[.] memcpy"),
        ])

    def test_the_report_by_object_takes_the_idle_share_off_the_idle_tasks_kernel_entry(self):
        by_object = ("    60.00%|swapper|[kernel.kallsyms]\n    35.00%|twusbd|[kernel.kallsyms]\n"
                     "     5.00%|twusbd|twusbd\n")
        entries, idle = bench_perf.parse_report(by_object, 50.0)
        self.assertEqual(idle, 50.0)
        self.assertEqual(entries, [(70.0, "twusbd", "[kernel.kallsyms]"), (20.0, "swapper", "[kernel.kallsyms]"),
                                   (10.0, "twusbd", "twusbd")])

    def test_a_report_of_nothing_but_idle_has_no_entries(self):
        entries, idle = bench_perf.parse_report("    100.00%|swapper|[kernel.kallsyms]|[k] default_idle\n")
        self.assertEqual((entries, idle), ([], 100.0))

    def test_rows_above_usbip_are_chosen_largest_ratio_first(self):
        def lines(argument, cpu):
            return {"argument": argument, "server_cpu_seconds": cpu, "transfers": 1}
        found = {"bulk": {"twusbd": [lines("bulk-in:16384:1", 3.0), lines("control:500", 1.0)],
                          "usbip": [lines("bulk-in:16384:1", 2.0), lines("control:500", 2.0)]},
                 "fs": {"twusbd": [lines("msread:32", 4.0)], "usbip": [lines("msread:32", 2.0)]}}

        def per_transfer(ls, key, scale):
            return sum(l[key] for l in ls) * scale / sum(l["transfers"] for l in ls)
        self.assertEqual(bench_perf.candidates(found, per_transfer, 8),
                         [("fs", "msread:32"), ("bulk", "bulk-in:16384:1")])
        self.assertEqual(bench_perf.candidates(found, per_transfer, 1), [("fs", "msread:32")])
        # A quick run profiles the largest ratio even when twusbd is below.
        below = {"bulk": {"twusbd": [lines("control:500", 1.0)], "usbip": [lines("control:500", 2.0)]}}
        self.assertEqual(bench_perf.candidates(below, per_transfer, 8), [])
        self.assertEqual(bench_perf.candidates(below, per_transfer, None), [("bulk", "control:500")])


if __name__ == "__main__":
    unittest.main()
