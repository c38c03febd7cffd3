"""Device filters and hooks on a real kernel: twusbd runs as root in the test guest.
IgnoredDevices, IgnoredBuses and AllowedDevices keep back the devices present at start;
an onEnumeration command that writes bConfigurationValue is performed by the daemon
through usbfs (the kernel's view changes, no shell runs); a shell hook gets its
placeholders and only descriptors 0-2; a SIGINT that arrives while a hook runs stops
the daemon; without a shell to start, a hook and ClientAuthorization fail and say so; a
ClientAuthorization script that never ends is ended with what it started a few seconds into
the stop, which completes with status 0. A stop signal while the start waits on an
onEnumeration hook that never ends ends the start after the stop's grace and stops cleanly,
autoprobe restored; a run killed with SIGKILL leaves autoprobe off, and the next start puts
it back at its stop; a crash puts it back at once. Hung onUnbind hooks at the stop share one
grace, and what a hook left in the background is ended with its group.

    python3 hooks_test.py --guest-dir DIR --log-dir DIR --twusbd PATH
"""
import re
import signal
import time

import vmtest
from protocol_client import Client, MSG_BIND_DEVICE, MSG_BIND_RESULT

CONFIG_DIR = "/tmp/twusbd-vm"
CONFIG = CONFIG_DIR + "/config.ini"
NODES = CONFIG_DIR + "/nodes"
BASE = "TCPPort=7575\nUseAVAHI=0\nAutoAttachToKernel=1\n"
LISTENING = "Listening on"
FOUND = re.compile(r'Found (\w+) speed device \[([0-9a-f]{4}):([0-9a-f]{4})\] ".*" at address (\d+)')
# The default device set: keyboard 1-1, mouse 1-2, serial 1-3 (0403:6001), tablet 1-4.1,
# audio 1-5 (46f4:0002), storage 2-6 (46f4:0001).
ALL = {11, 12, 13, 141, 15, 26}


class Hooks(vmtest.GuestTestCase):
    group = "hooks"

    def wait_for(self, pid, predicate, what, timeout=30):
        return super().wait_for(pid, predicate, what, timeout)

    @staticmethod
    def found(text):
        return {int(m.group(4)) for m in FOUND.finditer(text)}

    def start_daemon(self, extra, prefix=(), base=BASE):
        """Starts twusbd with base + extra as its configuration; prefix is a command line
        that ends by running its arguments, the daemon's."""
        g = self.guest
        self.assertTrue(vmtest.OPTS.twusbd, "--twusbd PATH is required")
        g.run("rm -rf %s && mkdir -p %s" % (CONFIG_DIR, NODES), check=True)
        # Written with a here-document so that quotes and dollars reach the file as they are.
        g.run("cat > %s <<'TWUSBD_EOF'\n%sTWUSBD_EOF" % (CONFIG, base + extra), check=True)
        pid = g.spawn(list(prefix) + [vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG, "-d", NODES])
        # A failed check must not leave the daemon running into the next test.
        self.addCleanup(lambda: g.read(pid).rc is None and (g.signal(pid, signal.SIGKILL), g.wait(pid)))
        return pid

    def sysfs(self, name, attribute):
        return self.guest.run("cat /sys/bus/usb/devices/%s/%s" % (name, attribute), check=True).out.strip()

    def test_1_filters_keep_back_devices_present_at_start(self):
        pid = self.start_daemon("IgnoredDevices=0403/6001\nIgnoredBuses=USB2\n"
                                "AllowedDevices=627/1,403/6001,46F4/0002,1234\n")
        text = self.wait_for(pid, lambda t: LISTENING in t, "listening")
        time.sleep(1)
        _, text = self.output(pid)
        # The serial adapter is ignored although allowed, the storage is on an ignored bus.
        self.assertEqual(self.found(text), {11, 12, 141, 15}, text)
        self.assertIn('Skipping "1234" in AllowedDevices', text)
        self.stop_daemon(pid)

        # An allow list alone keeps back every other model.
        pid = self.start_daemon("AllowedDevices=46f4/1\n")
        text = self.wait_for(pid, lambda t: LISTENING in t, "listening")
        time.sleep(1)
        _, text = self.output(pid)
        self.assertEqual(self.found(text), {26}, text)
        self.stop_daemon(pid)

    def test_2_hooks_at_enumeration(self):
        g = self.guest
        self.assertEqual(self.sysfs("1-5", "bConfigurationValue"), "1")
        pid = self.start_daemon(
            # Unconfigures the audio device (no kernel driver holds it) through usbfs, not a shell.
            "onEnumeration.46f4.0002=echo '0' > $DEVPATH$/bConfigurationValue\n"
            "onEnumeration.0403=echo $ADDRESS$ $VENDOR_ID$ $PRODUCT_ID$ $DEVPATH$ > %s/serial.txt; "
            "ls /proc/self/fd > %s/fds.txt; grep -E '^Sig(Blk|Ign)' /proc/self/status > %s/signals.txt\n"
            % (CONFIG_DIR, CONFIG_DIR, CONFIG_DIR))
        text = self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        self.assertRegex(text, r'Successfully remapped and executed "echo \'0\' > \S+/1-5/bConfigurationValue"')
        self.assertNotIn('Executed "echo \'0\'', text, "the configuration command reached a shell")
        self.assertEqual(self.sysfs("1-5", "bConfigurationValue"), "", "the audio device is still configured")
        # The log shows the command with only the device path filled in.
        self.assertRegex(text, r'Executed "echo \$ADDRESS\$ \$VENDOR_ID\$ \$PRODUCT_ID\$ \S+/1-3 > ')
        serial = g.run("cat %s/serial.txt" % CONFIG_DIR, check=True).out.split()
        self.assertEqual(serial[:3], ["13", "0403", "6001"])
        self.assertTrue(serial[3].endswith("/1-3"), serial)
        # ls's own directory handle is 3: nothing of the daemon's (usbfs nodes, sockets).
        self.assertEqual(g.run("cat %s/fds.txt" % CONFIG_DIR, check=True).out.split(), ["0", "1", "2", "3"])
        self.assertEqual(g.run("cat %s/signals.txt" % CONFIG_DIR, check=True).out.split(),
                         ["SigBlk:", "0000000000000000", "SigIgn:", "0000000000000000"])
        self.stop_daemon(pid)
        g.run("echo 1 > /sys/bus/usb/devices/1-5/bConfigurationValue")

    def test_3_sigint_during_a_hook_stops_the_daemon(self):
        pid = self.start_daemon("onEnumeration.46f4.0001=echo started > %s/hook.txt; sleep 3\n" % CONFIG_DIR)
        deadline = time.monotonic() + 30
        while self.guest.run("test -s %s/hook.txt" % CONFIG_DIR).rc != 0:
            self.assertLess(time.monotonic(), deadline, "the hook did not start")
            time.sleep(0.1)
        # stop_daemon fails a daemon that does not end: the hook's 3 s are no hang.
        self.stop_daemon(pid, signal.SIGINT)

    def test_4_commands_fail_with_their_error_line_when_the_shell_cannot_start(self):
        # In a mount namespace of its own, the daemon's /bin/sh is /dev/null, which cannot be
        # executed (EACCES); the shell that sets this up is already running and execs the daemon.
        prefix = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                  'mount --bind /dev/null /bin/sh && exec "$0" "$@"']
        pid = self.start_daemon("CompressionLimit=-1\nonEnumeration.0627.0001=echo $ADDRESS$ > %s/hook.txt\n"
                                "ClientAuthorization=exit 1\n" % CONFIG_DIR, prefix)
        text = self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        self.assertRegex(text, r'Error 13 executing hook "echo \$ADDRESS\$ > %s/hook.txt" for '
                         r'onEnumeration.0627.0001' % CONFIG_DIR)
        client = Client(self.guest.daemon_port)
        try:
            client.hello()
            client.send(MSG_BIND_DEVICE, address=11)
            result = client.wait_for(lambda m: m.type == MSG_BIND_RESULT, 20).i32(33)
        finally:
            client.close()
        self.assertEqual(result, -1, "BIND_ERROR when the script cannot start")
        text = self.stop_daemon(pid)
        self.assertIn("Error 13 starting client authorization, Permission denied", text)
        self.assertRegex(text, r"Error binding device 11 \[0627:0001\] to connection \d+, BIND_ERROR")
        self.assertNotEqual(self.guest.run("test -e %s/hook.txt" % CONFIG_DIR).rc, 0)

    def test_5_a_script_that_never_ends_is_ended_at_stop(self):
        pid = self.start_daemon("CompressionLimit=-1\nClientAuthorization=sleep 1000 & echo $! > %s/auth.pid; wait\n"
                                % CONFIG_DIR)
        self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        client = Client(self.guest.daemon_port)
        try:
            client.hello()
            client.send(MSG_BIND_DEVICE, address=11)
            deadline = time.monotonic() + 30
            while self.guest.run("test -s %s/auth.pid" % CONFIG_DIR).rc != 0:
                self.assertLess(time.monotonic(), deadline, "the script did not start")
                time.sleep(0.1)
            sleeper = self.guest.run("cat %s/auth.pid" % CONFIG_DIR, check=True).out.strip()
            # Waiting for the script would take 1000 s: stop_daemon fails a daemon that does
            # not end; the warning below shows the stop's grace ended it.
            text = self.stop_daemon(pid)
        finally:
            client.close()
        self.assertIn("Warning, ClientAuthorization was still running when the stop's grace ran out, its process "
                      "group was ended with SIGTERM", text)
        self.assertIn(">>> Shutdown <<<", text)
        # Gone, or a zombie its new parent has yet to reap.
        state = self.guest.run("cat /proc/%s/stat 2>/dev/null" % sleeper).out
        self.assertTrue(state == "" or state[state.rindex(")") + 2] == "Z", "the script's sleep still runs: " + state)

    def autoprobe(self):
        return self.guest.run("cat /sys/bus/usb/drivers_autoprobe", check=True).out.strip()

    def sleepers(self):
        """The pids of the guest's "sleep 999" and "sleep 1000" processes that still run."""
        r = self.guest.run("for d in /proc/[0-9]*; do c=$(tr '\\0' ' ' < $d/cmdline 2>/dev/null); "
                           "case \"$c\" in 'sleep 999 '|'sleep 1000 ') grep -q '^State:.*Z' $d/status "
                           "|| echo ${d#/proc/};; esac; done")
        return r.out.split()

    def wait_for_file(self, path, what):
        deadline = time.monotonic() + 30
        while self.guest.run("test -s %s" % path).rc != 0:
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.1)

    def test_6_a_stop_during_the_start_ends_it_after_the_grace(self):
        self.assertEqual(self.autoprobe(), "1")
        # The storage's hook never ends; the first enumeration waits on it inside the start.
        pid = self.start_daemon("onEnumeration.46f4.0001=echo $$ > %s/hook.pid; sleep 1000\n" % CONFIG_DIR,
                                base=BASE.replace("AutoAttachToKernel=1", "AutoAttachToKernel=0"))
        self.wait_for_file(CONFIG_DIR + "/hook.pid", "the hook did not start")
        self.assertEqual(self.autoprobe(), "0")
        # The grace is 3 s, then SIGTERM; the old start waited for the hook's 1000 s, which
        # stop_daemon's hang guard fails.
        text = self.stop_daemon(pid)
        self.assertIn("Stopping during the start", text)
        self.assertIn("its process group was ended with SIGTERM", text)
        self.assertIn(">>> Shutdown <<<", text)
        self.assertEqual(self.autoprobe(), "1", "autoprobe restored")
        self.assertEqual(self.sleepers(), [], "the hook's sleep still runs")

    def test_7_autoprobe_comes_back_after_a_kill_or_a_crash_and_stays_off_through_a_second_start(self):
        g = self.guest
        off = BASE.replace("AutoAttachToKernel=1", "AutoAttachToKernel=0")
        self.assertEqual(self.autoprobe(), "1")
        pid = self.start_daemon("", base=off)
        self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        self.assertEqual(self.autoprobe(), "0")
        g.signal(pid, signal.SIGKILL)
        g.wait(pid)
        self.assertEqual(self.autoprobe(), "0", "nothing runs after SIGKILL")
        # The next run finds autoprobe off and the value the killed run found, and puts that back.
        pid = self.start_daemon("", base=off)
        self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        text = self.stop_daemon(pid)
        self.assertEqual(self.autoprobe(), "1", "autoprobe left off after a kill and a clean run")
        self.assertIn("Warning, the last run ended without its stop: driver autoprobe goes back to 1", text)
        self.assertNotEqual(g.run("test -e /run/twusbd-autoprobe").rc, 0, "the record stays after a clean stop")

        # A second start beside the running daemon stops at once and leaves its autoprobe off.
        pid = self.start_daemon("", base=off)
        self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        self.assertEqual(self.autoprobe(), "0")
        record = g.run("cat /run/twusbd-autoprobe", check=True).out
        second = g.run([vmtest.OPTS.twusbd, "-r", "stdout", "-c", CONFIG, "-d", NODES], timeout=60)
        self.assertEqual(second.rc, 5, second.out + second.err)
        self.assertEqual(second.err, "Error, twusbd already runs as process %s with driver autoprobe off "
                         "(/run/twusbd-autoprobe): this start stops and changes nothing\n" % record.split()[1])
        self.assertEqual(self.autoprobe(), "0", "the second start switched autoprobe on under the first")
        self.assertEqual(g.run("cat /run/twusbd-autoprobe", check=True).out, record)

        # A crash puts it back itself and leaves no record for the next start.
        g.signal(pid, signal.SIGSEGV)
        r = g.wait(pid, timeout=30)
        self.assertFalse(r.timed_out, "the crashed daemon still runs")
        self.assertEqual(r.rc, -signal.SIGSEGV)
        self.assertIn("caught signal 11", r.out + r.err)
        self.assertEqual(self.autoprobe(), "1", "autoprobe left off after a crash")
        self.assertNotEqual(g.run("test -e /run/twusbd-autoprobe").rc, 0, "the crash left its record")
        pid = self.start_daemon("", base=off)
        self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        text = self.stop_daemon(pid)
        self.assertNotIn("the last run ended without its stop", text)
        self.assertEqual(self.autoprobe(), "1")
        self.assertNotEqual(g.run("test -e /run/twusbd-autoprobe").rc, 0)

    def test_8_unbind_hooks_at_the_stop_share_one_grace_and_leave_nothing_behind(self):
        # One hook that ends at once but leaves a child behind (run first: the device bound
        # first is unbound first), and four that never end.
        hung = [11, 12, 141, 15]
        pid = self.start_daemon("CompressionLimit=-1\nonUnbind.0627.0001=sleep 999\nonUnbind.46f4.0002=sleep 999\n"
                                "onUnbind.0403.6001=sleep 999 & echo $! > %s/background.pid\n"
                                # Left in the background while the server ran: ended at the stop too.
                                "onBind.0403.6001=sleep 1000 &\n" % CONFIG_DIR)
        self.wait_for(pid, lambda t: LISTENING in t and ALL <= self.found(t), "enumeration")
        client = Client(self.guest.daemon_port)
        try:
            client.hello()
            for address in [13] + hung:
                client.send(MSG_BIND_DEVICE, address=address)
                result = client.wait_for(lambda m: m.type == MSG_BIND_RESULT, 20).i32(33)
                self.assertEqual(result, 1, "bind of %d" % address)
            text = self.stop_daemon(pid)
        finally:
            client.close()
        # When each hook ended, from the log's time stamps: the stop's other steps (devices
        # handed back) take their own time. One grace is 3 s (then SIGTERM); with a grace
        # per hook the last would end 9 s or more after the first.
        ends = [time.mktime(time.strptime(m.group(1), "%a %b %d %H:%M:%S %Y"))
                for m in re.finditer(r"(?m)^(.{24}) LOG_INFO +Executed .* for onUnbind", text)]
        self.assertEqual(len(ends), len(hung) + 1, text)
        self.assertLess(max(ends) - min(ends), 6, text)
        self.assertEqual(text.count("its process group was ended with SIGTERM"), len(hung) + 1, text)
        self.assertEqual(self.sleepers(), [], "a hook's process is left running")
        self.assertEqual(self.guest.run("test -s %s/background.pid" % CONFIG_DIR).rc, 0)


if __name__ == "__main__":
    vmtest.main()
