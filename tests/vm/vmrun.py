"""Boot the QEMU test guest with emulated USB devices and run commands in it.

Python 3 standard library only. Typical use:

    with Guest("smoke", guest_dir, log_root) as g:
        r = g.run("cat /sys/bus/usb/devices/*/idVendor")
        g.device_add("usb-mouse", "m1", bus="xhci.0")
        g.device_del("m1")
        g.check_kernel_log()

The guest is built by build-guest.sh into guest_dir. Commands run as root in
the guest, chrooted into the host's root (read-only 9p), so host binaries such
as a freshly built daemon run unchanged; /tmp and /run are the guest's own
tmpfs. Guest port 7575 is reachable from the host at 127.0.0.1:g.daemon_port.

Logs (in log_root/NAME/, replaced at each boot): qemu.log (QEMU's own output),
console.log (serial console: boot messages), commands.log (each command with
its output and status), dmesg.txt (kernel log at the end), qemu-cmdline.txt.

The guest is always shut down: on close(), on exceptions, when the runner is
killed (QEMU gets SIGKILL when its parent dies) and at interpreter exit.
"""
import atexit
import ctypes
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
AGENT = os.path.join(HERE, "guest_agent.py")
AGENT_GUEST_PORT = 7000
DAEMON_GUEST_PORT = 7575
DISK_MAGIC = b"TWUSBD-VM-DISK\n"
DISK_SIZE = 16 * 1024 * 1024


class GuestError(Exception):
    pass


class Result:
    def __init__(self, rc, out, err, timed_out=False):
        self.rc, self.out, self.err, self.timed_out = rc, out, err, timed_out

    def __repr__(self):
        return "Result(rc=%r, out=%r, err=%r)" % (self.rc, self.out, self.err)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_disk(path):
    """A raw disk image (sparse, in the build tree) that starts with DISK_MAGIC."""
    if os.path.exists(path) and os.path.getsize(path) == DISK_SIZE:
        with open(path, "rb") as f:
            if f.read(len(DISK_MAGIC)) == DISK_MAGIC:
                return path
    tmp = path + ".new"
    with open(tmp, "wb") as f:
        f.write(DISK_MAGIC)
        f.truncate(DISK_SIZE)
    os.replace(tmp, path)
    return path


def default_devices(disk):
    """The standard set: xHCI with keyboard, mouse, serial, audio (isochronous
    OUT endpoint), storage and a hub with a tablet behind it. Returns QEMU
    arguments."""
    return [
        "-device", "qemu-xhci,id=xhci,p2=8,p3=8",
        "-device", "usb-hub,id=hub,bus=xhci.0,port=4",
        "-device", "usb-tablet,id=tablet,bus=xhci.0,port=4.1",
        "-device", "usb-kbd,id=kbd,bus=xhci.0,port=1",
        "-device", "usb-mouse,id=mouse,bus=xhci.0,port=2",
        "-chardev", "null,id=serial0",
        "-device", "usb-serial,id=serial,bus=xhci.0,port=3,chardev=serial0,always-plugged=on",
        "-drive", "if=none,id=disk0,format=raw,file=%s" % disk,
        "-device", "usb-storage,id=stick,bus=xhci.0,port=6,drive=disk0",
        "-audiodev", "none,id=snd0",
        "-device", "usb-audio,id=audio,bus=xhci.0,port=5,audiodev=snd0",
    ]


# Run in the guest by Guest.usb_devices(): every USB device in sysfs as JSON.
_USB_DEVICES_SCRIPT = r"""
import json, os
base = "/sys/bus/usb/devices"
res = {}
def rd(p):
    try:
        with open(p, "rb") as f:
            return f.read()
    except OSError:
        return None
for name in sorted(os.listdir(base)):
    d = os.path.join(base, name)
    if ":" in name or not os.path.exists(os.path.join(d, "idVendor")):
        continue
    e = {k: (rd(os.path.join(d, k)) or b"").decode(errors="replace").strip()
         for k in ("idVendor", "idProduct", "manufacturer", "product", "serial", "speed",
                   "busnum", "devnum", "bConfigurationValue")}
    e["descriptors"] = (rd(os.path.join(d, "descriptors")) or b"").hex()
    e["drivers"] = {}
    for i in sorted(os.listdir(d)):
        if i.startswith(name + ":"):
            drv = os.path.join(d, i, "driver")
            e["drivers"][i] = os.path.basename(os.readlink(drv)) if os.path.islink(drv) else None
    res[name] = e
print(json.dumps(res))
"""


def endpoints(descriptors):
    """Endpoints in a device's descriptor block (hex text or bytes):
    a list of (interface, altsetting, endpoint address, transfer type), where the
    type is "control", "isochronous", "bulk" or "interrupt"."""
    if isinstance(descriptors, str):
        descriptors = bytes.fromhex(descriptors)
    eps, i, ifc = [], 0, (None, None)
    while i + 2 <= len(descriptors):
        ln, typ = descriptors[i], descriptors[i + 1]
        if ln < 2:
            break
        if typ == 4 and ln >= 9:
            ifc = (descriptors[i + 2], descriptors[i + 3])
        elif typ == 5 and ln >= 7:
            eps.append(ifc + (descriptors[i + 2],
                              ("control", "isochronous", "bulk", "interrupt")[descriptors[i + 3] & 3]))
        i += ln
    return eps


def _kvm_usable():
    try:
        with open("/proc/cpuinfo") as f:
            flags = f.read()
    except OSError:
        return False
    return (os.access("/dev/kvm", os.R_OK | os.W_OK) and not os.path.exists("/sys/module/kvm_pvm")
            and (" vmx" in flags or " svm" in flags))


_live = set()


def _kill_all():
    for g in list(_live):
        g.close()


atexit.register(_kill_all)


def _on_signal(signum, frame):
    _kill_all()
    sys.exit(128 + signum)


for _s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    if signal.getsignal(_s) in (signal.SIG_DFL, signal.default_int_handler):
        signal.signal(_s, _on_signal)


def _pdeathsig():
    # QEMU dies with its parent even if the runner is SIGKILLed (e.g. by a test timeout).
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


class Guest:
    def __init__(self, name, guest_dir, log_root, devices=None, mem=1024, smp=2,
                 boot_timeout=180, host_paths=(), machine="q35"):
        """host_paths: host files the guest must see (e.g. the daemon binary);
        this directory, guest_dir and log_root are added. The guest's /tmp is
        its own tmpfs, so those under the host's /tmp are mounted over it."""
        self.name = name
        self.guest_dir = os.path.abspath(guest_dir)
        self.log_dir = os.path.join(os.path.abspath(log_root), name)
        # One disk image per group: QEMU locks it, and groups may run in parallel.
        self.disk = os.path.join(self.log_dir, "disk.img")
        self.devices = default_devices(self.disk) if devices is None else devices
        self.mem, self.smp, self.boot_timeout = mem, smp, boot_timeout
        self.machine = machine
        self.host_paths = [HERE, self.guest_dir, os.path.abspath(log_root)] + [
            os.path.abspath(p) for p in host_paths if p]
        self.proc = None
        self.qmp_sock = None
        self.qmp_file = None
        self.qmp_lock = threading.Lock()
        self.qmp_events = []
        self.cmdlog = None
        self.agent_port = None
        self.daemon_port = None

    # ---- lifecycle -------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _env(self):
        env = {}
        path = os.path.join(self.guest_dir, "guest.env")
        if not os.path.exists(path):
            raise GuestError("guest not built: %s missing (run build-guest.sh %s)"
                             % (path, self.guest_dir))
        with open(path) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                env[k] = v
        return env

    def start(self):
        env = self._env()
        os.makedirs(self.log_dir, exist_ok=True)
        for f in ("console.log", "qemu.log", "commands.log", "dmesg.txt", "qemu-cmdline.txt", "disk.img"):
            try:
                os.unlink(os.path.join(self.log_dir, f))
            except FileNotFoundError:
                pass
        self.cmdlog = open(os.path.join(self.log_dir, "commands.log"), "a")
        if self.disk in " ".join(self.devices):
            make_disk(self.disk)
        last = None
        for attempt in range(3):  # a picked port may be taken by someone else meanwhile
            try:
                self._boot(env)
                return
            except GuestError as e:
                last = e
                self.close(keep_log=True)
                if "could not set up host forwarding" not in str(e).lower():
                    raise
        raise last

    def _boot(self, env):
        self.agent_port, self.daemon_port = free_port(), free_port()
        while self.daemon_port == self.agent_port:
            self.daemon_port = free_port()
        console = os.path.join(self.log_dir, "console.log")
        ours, theirs = socket.socketpair()
        accel = ["-accel", "kvm", "-cpu", "host"] if (
            os.environ.get("TWVM_KVM") == "1" and _kvm_usable()) else ["-accel", "tcg", "-cpu", "max"]
        append = ("console=ttyS0 panic=-1 loglevel=6 twvm.agent=%s twvm.port=%d"
                  % (AGENT, AGENT_GUEST_PORT))
        tops = sorted({"/tmp/" + os.path.realpath(p)[5:].split("/")[0]
                       for p in self.host_paths if os.path.realpath(p).startswith("/tmp/")})
        if tops:
            append += " twvm.hosttmp=" + ",".join(tops)
        for p in [AGENT] + tops:
            if any(c in p for c in " \t\n\"',"):
                raise GuestError("a path with blanks, quotes or commas cannot be passed to the guest: %r" % p)
        args = (["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
                 "-machine", self.machine] + accel +
                ["-smp", str(self.smp), "-m", str(self.mem), "-no-reboot",
                 "-kernel", env["KERNEL"], "-initrd", os.path.join(self.guest_dir, "initramfs.cpio"),
                 "-append", append,
                 "-chardev", "file,id=con,path=%s" % console, "-serial", "chardev:con",
                 "-chardev", "socket,id=qmp,fd=%d" % theirs.fileno(),
                 "-mon", "chardev=qmp,mode=control",
                 "-virtfs", "local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap",
                 "-nic", "user,model=virtio-net-pci,restrict=on,"
                 "hostfwd=tcp:127.0.0.1:%d-:%d,hostfwd=tcp:127.0.0.1:%d-:%d"
                 % (self.agent_port, AGENT_GUEST_PORT, self.daemon_port, DAEMON_GUEST_PORT)]
                + self.devices)
        with open(os.path.join(self.log_dir, "qemu-cmdline.txt"), "w") as f:
            f.write(" ".join(shlex.quote(a) for a in args) + "\n")
        qlog = open(os.path.join(self.log_dir, "qemu.log"), "ab")
        t0 = self.t_start = time.monotonic()
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=qlog, stderr=qlog,
                                         pass_fds=(theirs.fileno(),), start_new_session=True,
                                         preexec_fn=_pdeathsig)
        finally:
            theirs.close()
            qlog.close()
        _live.add(self)
        self.qmp_sock = ours
        self.qmp_sock.settimeout(30)
        self.qmp_file = ours.makefile("rb")
        try:
            self._qmp_read()  # greeting
            self.qmp("qmp_capabilities")
        except (OSError, ValueError, GuestError) as e:
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            raise GuestError("QEMU did not start (%s; exit status %s):\n%s"
                             % (e, self.proc.returncode, self._diag()))

        deadline = t0 + self.boot_timeout
        while True:
            if self.proc.poll() is not None:
                raise GuestError("QEMU exited with status %s during boot:\n%s"
                                 % (self.proc.returncode, self._diag()))
            if "twvm: FATAL" in self._console():
                raise GuestError("guest init failed:\n%s" % self._diag())
            if "TWVM-AGENT-READY" in self._console():
                try:
                    if self._call({"op": "ping"}, timeout=10).get("ok"):
                        break
                except (OSError, GuestError):
                    pass
            if time.monotonic() > deadline:
                raise GuestError("guest not ready within %d s:\n%s" % (self.boot_timeout, self._diag()))
            time.sleep(0.2)
        self.boot_seconds = time.monotonic() - t0
        self._log("# guest ready after %.1f s (agent 127.0.0.1:%d, daemon port 127.0.0.1:%d -> 7575)\n"
                  % (self.boot_seconds, self.agent_port, self.daemon_port))

    def _console(self):
        try:
            with open(os.path.join(self.log_dir, "console.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _diag(self):
        q = ""
        try:
            with open(os.path.join(self.log_dir, "qemu.log"), errors="replace") as f:
                q = f.read()
        except FileNotFoundError:
            pass
        return ("--- qemu.log ---\n%s--- console.log (last 40 lines) ---\n%s\n(logs in %s)"
                % (q, "\n".join(self._console().splitlines()[-40:]), self.log_dir))

    def close(self, keep_log=False):
        """Stop QEMU (QMP quit, then SIGKILL to its process group). Idempotent."""
        p = self.proc
        if p is not None:
            if p.poll() is None:
                try:
                    self.qmp("quit", timeout=5)
                except Exception:
                    pass
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            self.proc = None
        for f in (self.qmp_file, self.qmp_sock):
            if f is not None:
                try:
                    f.close()
                except OSError:
                    pass
        self.qmp_file = self.qmp_sock = None
        if self.cmdlog is not None and not keep_log:
            self.cmdlog.close()
            self.cmdlog = None
        _live.discard(self)

    # ---- QMP ---------------------------------------------------------------
    def _qmp_read(self):
        line = self.qmp_file.readline()
        if not line:
            raise GuestError("QMP connection closed")
        return json.loads(line)

    def qmp(self, command, timeout=30, **arguments):
        """Run a QMP command; returns its "return" value, raises GuestError on "error"."""
        with self.qmp_lock:
            if self.qmp_sock is None:
                raise GuestError("guest not running")
            self.qmp_sock.settimeout(timeout)
            msg = {"execute": command}
            if arguments:
                msg["arguments"] = arguments
            self.qmp_sock.sendall(json.dumps(msg).encode() + b"\n")
            while True:
                r = self._qmp_read()
                if "event" in r:
                    self.qmp_events.append(r)
                    continue
                if "error" in r:
                    raise GuestError("QMP %s failed: %s" % (command, r["error"].get("desc")))
                return r.get("return")

    def device_add(self, driver, id, **props):
        self._log("# device_add %s id=%s %s\n" % (driver, id, props))
        self.qmp("device_add", driver=driver, id=id, **props)

    def device_del(self, id):
        self._log("# device_del %s\n" % id)
        self.qmp("device_del", id=id)

    def drive_add(self, id, path, fmt="raw"):
        """A backing drive for a hot-added usb-storage (device_add usb-storage,drive=ID)."""
        self.qmp("blockdev-add", **{"node-name": id, "driver": fmt,
                                    "file": {"driver": "file", "filename": path}})

    # ---- agent -------------------------------------------------------------
    def _call(self, req, timeout):
        with socket.create_connection(("127.0.0.1", self.agent_port), timeout=timeout) as s:
            s.sendall(json.dumps(req).encode() + b"\n")
            f = s.makefile("rb")
            line = f.readline()
        if not line:
            # QEMU's forwarder accepts even when nothing listens in the guest.
            raise GuestError("no reply from the guest agent")
        r = json.loads(line)
        if "error" in r:
            raise GuestError("agent: %s" % r["error"])
        return r

    def _log(self, text):
        self._log_at(time.monotonic(), text)

    def _log_at(self, t, text):
        if self.cmdlog is not None:
            if getattr(self, "t_start", None) is not None:
                text = "[%7.2f] %s" % (t - self.t_start, text)
            self.cmdlog.write(text)
            self.cmdlog.flush()

    def _log_result(self, what, r, t_begin):
        # Stamped with the start time; the duration follows the status.
        self._log_at(t_begin, "$ %s\n%s%s[rc=%s%s, %.2f s]\n" % (
            what, r.get("out", ""), "".join("stderr: " + l + "\n" for l in r.get("err", "").splitlines()),
            r.get("rc"), " TIMED OUT" if r.get("timed_out") else "", time.monotonic() - t_begin))

    @staticmethod
    def _req(cmd, outside):
        req = {"outside": outside}
        if isinstance(cmd, str):
            req["cmd"] = cmd
        else:
            req["argv"] = list(cmd)
        return req

    def run(self, cmd, timeout=60, check=False, outside=False, env=None):
        """Run cmd (shell text or argv list) in the guest; returns a Result.
        outside=True runs it in the initramfs (busybox) instead of the host-root chroot."""
        req = self._req(cmd, outside)
        req.update(op="exec", timeout=timeout, env=env or {})
        t_begin = time.monotonic()
        r = self._call(req, timeout=timeout + 30)
        text = cmd if isinstance(cmd, str) else shlex.join(cmd)
        self._log_result(text if len(text) < 300 else text[:300] + "...", r, t_begin)
        res = Result(r["rc"], r["out"], r["err"], r["timed_out"])
        if check and (res.rc != 0 or res.timed_out):
            raise GuestError("command failed in the guest: %s -> %r" % (cmd, res))
        return res

    def spawn(self, cmd, outside=False, env=None):
        """Start cmd in the background; returns an id for read/signal/wait."""
        req = self._req(cmd, outside)
        req.update(op="spawn", env=env or {})
        r = self._call(req, timeout=30)
        self._log("$ %s &  [id=%s pid=%s]\n" % (cmd if isinstance(cmd, str) else shlex.join(cmd),
                                               r["id"], r["pid"]))
        return r["id"]

    def read(self, pid_id):
        """Output so far of a spawned command: Result with rc None while it runs."""
        r = self._call({"op": "read", "id": pid_id}, timeout=30)
        return Result(r["rc"], r["out"], r["err"])

    def signal(self, pid_id, sig=signal.SIGTERM):
        self._log("# signal %s to id=%s\n" % (int(sig), pid_id))
        self._call({"op": "signal", "id": pid_id, "sig": int(sig)}, timeout=30)

    def wait(self, pid_id, timeout=30):
        t_begin = time.monotonic()
        r = self._call({"op": "wait", "id": pid_id, "timeout": timeout}, timeout=timeout + 30)
        self._log_result("wait id=%s" % pid_id, r, t_begin)
        return Result(r["rc"], r["out"], r["err"], r["timed_out"])

    def wait_output(self, pid_id, text, timeout=30):
        """Wait until a spawned command's stdout or stderr contains text; returns the Result."""
        deadline = time.monotonic() + timeout
        while True:
            r = self.read(pid_id)
            if text in r.out or text in r.err:
                return r
            if r.rc is not None or time.monotonic() > deadline:
                raise GuestError("%r not seen in the output of id=%s (rc=%s):\n%s%s"
                                 % (text, pid_id, r.rc, r.out, r.err))
            time.sleep(0.1)

    def usb_devices(self):
        """Every USB device the guest sees: {sysfs name: {idVendor, idProduct,
        manufacturer, product, serial, speed, busnum, devnum, bConfigurationValue,
        descriptors (hex), drivers {interface: driver or None}}}."""
        r = self.run(["/usr/bin/python3", "-c", _USB_DEVICES_SCRIPT], check=True)
        return json.loads(r.out)

    def check_kernel_log(self):
        """Save the guest's kernel log to dmesg.txt; raise if it has a WARNING: or BUG:."""
        r = self.run(["dmesg"], outside=True)
        with open(os.path.join(self.log_dir, "dmesg.txt"), "w") as f:
            f.write(r.out)
        bad = [l for l in r.out.splitlines() if "WARNING:" in l or "BUG:" in l]
        if r.rc != 0 or bad:
            raise GuestError("guest kernel log has problems (see %s/dmesg.txt):\n%s"
                             % (self.log_dir, "\n".join(bad) or r.err))


def connect_forwarded(port, timeout=10.0):
    """Connect to the guest's port 7575 through the host's forwarded port.

    QEMU's user-mode network accepts on the host side before anything listens
    in the guest and then closes the connection, so a successful connect()
    alone proves nothing: this waits briefly and checks the connection was not
    closed by the forwarder. Returns the connected socket (caller closes it)."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        try:
            s.settimeout(0.5)
            try:
                data = s.recv(1, socket.MSG_PEEK)
                if data == b"":
                    last = "connection closed by the forwarder (nothing listening in the guest)"
                    s.close()
                    time.sleep(0.2)
                    continue
            except socket.timeout:
                pass  # open and silent: a server in the guest accepted it
            s.settimeout(None)
            return s
        except Exception:
            s.close()
            raise
    raise GuestError("cannot connect to the guest through 127.0.0.1:%d: %s" % (port, last))


def main():
    import argparse
    ap = argparse.ArgumentParser(description="Boot the test guest and run a command in it.")
    ap.add_argument("--guest-dir", required=True)
    ap.add_argument("--log-dir", required=True)
    ap.add_argument("--name", default="manual")
    ap.add_argument("command", nargs="+")
    a = ap.parse_args()
    with Guest(a.name, a.guest_dir, a.log_dir) as g:
        print("booted in %.1f s" % g.boot_seconds, file=sys.stderr)
        r = g.run(" ".join(a.command), timeout=600)
        sys.stdout.write(r.out)
        sys.stderr.write(r.err)
        g.check_kernel_log()
    return r.rc


if __name__ == "__main__":
    sys.exit(main())
