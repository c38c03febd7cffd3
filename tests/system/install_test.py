"""`cmake --install` of a built tree: the daemon in sbin, the systemd unit naming it with
/etc/twusbd/config.ini, its restart policy and sandbox, the documented example configuration;
the unit checked by systemd-analyze (verify, and the security rating) where systemd is installed. The tree installed under --prefix is left
for the test guest's service test (fixture twusbd_installed).

    python3 install_test.py --cmake CMAKE --build-dir DIR --source-dir DIR --prefix DIR
"""
import argparse
import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

OPTS = argparse.Namespace()
UNIT = "lib/systemd/system/twusbd.service"
EXAMPLE = "share/doc/twusbd/config.ini.example"
CONFIG = "/etc/twusbd/config.ini"


def install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir:
        env["DESTDIR"] = destdir
    return subprocess.run([OPTS.cmake, "--install", OPTS.build_dir, "--prefix", prefix],
                          env=env, capture_output=True, text=True)


def unit_settings(path):
    """The unit's Key=value lines, per key in order, comments left out."""
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and line[0] not in "#;[" and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


class Install(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(OPTS.prefix, ignore_errors=True)
        r = install(OPTS.prefix)
        if r.returncode != 0:
            raise RuntimeError("cmake --install failed:\n" + r.stdout + r.stderr)

    def test_daemon_goes_to_sbin(self):
        daemon = os.path.join(OPTS.prefix, "sbin/twusbd")
        self.assertTrue(os.access(daemon, os.X_OK), daemon)
        self.assertTrue(filecmp.cmp(daemon, os.path.join(OPTS.build_dir, "twusbd"), shallow=False))

    def test_unit_runs_the_installed_daemon_in_the_foreground_as_a_plain_service(self):
        unit = os.path.join(OPTS.prefix, UNIT)
        settings = unit_settings(unit)
        self.assertEqual(settings["ExecStart"], ["%s/sbin/twusbd -c %s" % (OPTS.prefix, CONFIG)])
        self.assertEqual(settings["Type"], ["simple"])
        # A stray SIGHUP ends the server with status 0: "always" brings it back.
        self.assertEqual(settings["Restart"], ["always"])
        self.assertEqual(settings["KillSignal"], ["SIGTERM"])
        self.assertEqual(settings["After"], ["network-online.target"])
        self.assertEqual(settings["ConfigurationDirectory"], ["twusbd"])
        self.assertEqual(settings["WantedBy"], ["multi-user.target"])
        with open(unit) as f:
            # @NAME@ placeholders; "@system-service" is a system call set.
            self.assertNotRegex(f.read(), r"@\w+@", "a placeholder of the template was left")

    def test_example_documents_every_key_the_server_reads(self):
        example = os.path.join(OPTS.prefix, EXAMPLE)
        self.assertTrue(filecmp.cmp(example, os.path.join(OPTS.source_dir, "dist/config.ini.example"),
                                    shallow=False))
        with open(os.path.join(OPTS.source_dir, "src/runtime/config_keys.h")) as f:
            keys = re.findall(r'ConfigKey CONFIG_\w+ = \{"(\w+)"', f.read())
        self.assertGreater(len(keys), 30)
        with open(example) as f:
            text = f.read()
        for key in keys:
            self.assertRegex(text, r"(?m)^#%s(\.\w+)*=" % key, "%s has no example line" % key)
        # Every setting is commented out: a copied example changes nothing until edited.
        self.assertEqual([l for l in text.splitlines() if l and not l.startswith("#")], [])

    def test_a_start_that_fails_for_its_configuration_is_not_restarted(self):
        settings = unit_settings(os.path.join(OPTS.prefix, UNIT))
        prevented = settings.get("RestartPreventExitStatus", [""])[0].split()
        # 1: the configuration or TLS files, 2: no access to the device nodes, 6: the
        # command line; each fails again the same way at once.
        self.assertEqual(sorted(prevented), ["1", "2", "6"])
        # A stray SIGHUP (status 0) and a port taken for a moment (5) are retried.
        self.assertNotIn("0", prevented)
        self.assertNotIn("5", prevented)

    def test_restarts_stop_after_a_burst_of_failures(self):
        settings = unit_settings(os.path.join(OPTS.prefix, UNIT))
        interval = int(settings["StartLimitIntervalSec"][0])
        burst = int(settings["StartLimitBurst"][0])
        restart_sec = int(settings["RestartSec"][0])
        self.assertGreaterEqual(burst, 2)
        # The limit only bites when the burst's restarts fit in the interval.
        self.assertGreater(interval, burst * restart_sec)

    def test_the_server_alone_gets_the_stop_signal_and_time_for_its_hooks_grace(self):
        settings = unit_settings(os.path.join(OPTS.prefix, UNIT))
        # With the default control-group mode every hook gets SIGTERM with the server, so
        # none has the grace the server would give it.
        self.assertEqual(settings.get("KillMode"), ["mixed"])
        # The hooks' grace (3 s, then 2 s to SIGKILL) and two 10 s waits for background jobs.
        self.assertGreaterEqual(int(settings["TimeoutStopSec"][0]), 3 + 2 + 2 * 10)

    def test_unit_sandbox_keeps_what_usbfs_sysfs_and_hooks_need(self):
        settings = unit_settings(os.path.join(OPTS.prefix, UNIT))
        expected = [
            ("NoNewPrivileges", "yes"),
            ("PrivateTmp", "yes"),
            ("ProtectHome", "yes"),
            ("ProtectSystem", "strict"),
            ("ReadWritePaths", "/etc/twusbd -/etc/avahi/services /run"),
            ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"),
            ("LockPersonality", "yes"),
            ("RestrictRealtime", "yes"),
            ("RestrictNamespaces", "yes"),
            ("ProtectKernelModules", "yes"),
            ("SystemCallFilter", "@system-service"),
        ]
        for key, value in expected:
            with self.subTest(key=key):
                self.assertEqual(settings.get(key), [value])
        # Each of these would take away sysfs writes or the usbfs and created device nodes.
        for key in ("ProtectKernelTunables", "PrivateDevices", "DeviceAllow", "DevicePolicy", "ProtectClock",
                    "ProcSubset", "User", "DynamicUser"):
            with self.subTest(key=key):
                self.assertNotIn(key, settings)
        dropped = " ".join(v.lstrip("~") for v in settings["CapabilityBoundingSet"])
        self.assertTrue(all(v.startswith("~") for v in settings["CapabilityBoundingSet"]))
        for capability in ("CAP_MKNOD", "CAP_SYS_ADMIN", "CAP_DAC_OVERRIDE", "CAP_SYS_RAWIO", "CAP_NET_BIND_SERVICE"):
            with self.subTest(capability=capability):
                self.assertNotIn(capability, dropped.split())

    def test_systemd_rates_the_unit_sandbox_ok(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        unit = os.path.join(OPTS.prefix, UNIT)
        r = subprocess.run([analyze, "security", "--offline=yes", "--no-pager", unit], capture_output=True,
                           text=True)
        m = re.search(r"Overall exposure level for twusbd\.service: (\d+\.\d+)", r.stdout)
        self.assertTrue(m, r.stdout + r.stderr)
        # 9.6 ("UNSAFE") without a sandbox; as root with usbfs, sysfs and the network
        # the rest cannot go.
        self.assertLessEqual(float(m.group(1)), 5.0, r.stdout)

    def test_staged_install_keeps_the_final_paths_in_the_unit(self):
        stage = tempfile.mkdtemp(prefix="twusbd-stage-")
        try:
            r = install("/usr", destdir=stage)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.assertTrue(os.path.isfile(os.path.join(stage, "usr/sbin/twusbd")))
            settings = unit_settings(os.path.join(stage, "usr", UNIT))
            self.assertEqual(settings["ExecStart"], ["/usr/sbin/twusbd -c " + CONFIG])
        finally:
            shutil.rmtree(stage, ignore_errors=True)

    def test_systemd_accepts_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        unit = os.path.join(OPTS.prefix, UNIT)
        # --man=no: no manual pages to look up for Documentation=; works without systemd as PID 1.
        r = subprocess.run([analyze, "verify", "--man=no", unit], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotIn("twusbd.service", r.stdout + r.stderr, r.stdout + r.stderr)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    for name in ("--cmake", "--build-dir", "--source-dir", "--prefix"):
        ap.add_argument(name, required=True)
    opts, rest = ap.parse_known_args()
    OPTS.__dict__.update(vars(opts))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
