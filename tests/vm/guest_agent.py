"""Command agent of the test guest.

Runs inside the guest, chrooted into the host's root (shared read-only over
9p), started by guest-init.sh. Listens on a TCP port that the host reaches
through QEMU's user-mode network (hostfwd). Each connection carries one JSON
request line and gets one JSON reply line:

  {"op": "ping"}                                   -> {"ok": true}
  {"op": "exec", "cmd": "sh text" | "argv": [...],
   "timeout": s, "outside": bool}                  -> {"rc", "out", "err", "timed_out"}
  {"op": "spawn", "cmd" | "argv", "outside"}       -> {"id"}
  {"op": "read", "id"}                             -> {"rc" (null while running), "out", "err"}
  {"op": "signal", "id", "sig"}                    -> {"ok"}
  {"op": "wait", "id", "timeout"}                  -> {"rc", "out", "err", "timed_out"}

"outside": run the command in the initramfs (busybox, the guest's modules)
instead of the chroot. Python standard library only.
"""
import argparse
import json
import os
import signal
import socketserver
import subprocess
import sys
import threading
import time

WORK = "/run/twvm-agent"
procs = {}
procs_lock = threading.Lock()
outside_fd = None


def _preexec(outside):
    def fn():
        if outside:
            os.fchdir(outside_fd)
            os.chroot(".")
        os.chdir("/tmp" if not outside else "/")
    return fn


def _popen(req, stdout, stderr):
    outside = bool(req.get("outside"))
    if "argv" in req:
        args, shell = req["argv"], False
    else:
        args, shell = req["cmd"], True
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
           "HOME": "/root", "LANG": "C.UTF-8", "TERM": "dumb"}
    env.update(req.get("env") or {})
    return subprocess.Popen(args, shell=shell, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, env=env,
                            executable="/bin/sh" if shell else None,
                            pass_fds=(outside_fd,) if outside else (),
                            preexec_fn=_preexec(outside), start_new_session=True)


def _read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def op_exec(req):
    p = _popen(req, subprocess.PIPE, subprocess.PIPE)
    timed_out = False
    try:
        out, err = p.communicate(timeout=req.get("timeout", 60))
    except subprocess.TimeoutExpired:
        timed_out = True
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, err = p.communicate()
    return {"rc": p.returncode, "out": out.decode("utf-8", "replace"),
            "err": err.decode("utf-8", "replace"), "timed_out": timed_out}


def op_spawn(req):
    with procs_lock:
        pid_id = str(len(procs) + 1)
        out_path = os.path.join(WORK, pid_id + ".out")
        err_path = os.path.join(WORK, pid_id + ".err")
        with open(out_path, "wb") as o, open(err_path, "wb") as e:
            p = _popen(req, o, e)
        procs[pid_id] = (p, out_path, err_path)
    return {"id": pid_id, "pid": p.pid}


def _status(pid_id):
    p, out_path, err_path = procs[pid_id]
    return {"rc": p.poll(), "out": _read(out_path), "err": _read(err_path)}


def op_read(req):
    return _status(req["id"])


def op_signal(req):
    p = procs[req["id"]][0]
    if p.poll() is None:
        p.send_signal(req.get("sig", signal.SIGTERM))
    return {"ok": True}


def op_wait(req):
    p = procs[req["id"]][0]
    timed_out = False
    try:
        p.wait(timeout=req.get("timeout", 30))
    except subprocess.TimeoutExpired:
        timed_out = True
    r = _status(req["id"])
    r["timed_out"] = timed_out
    return r


OPS = {"ping": lambda req: {"ok": True}, "exec": op_exec, "spawn": op_spawn,
       "read": op_read, "signal": op_signal, "wait": op_wait}


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline()
        if not line:
            return
        try:
            req = json.loads(line)
            reply = OPS[req["op"]](req)
        except Exception as e:  # reported to the host, the agent keeps running
            reply = {"error": "%s: %s" % (type(e).__name__, e)}
        self.wfile.write(json.dumps(reply).encode() + b"\n")


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global outside_fd
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=7000)
    ap.add_argument("--outside-fd", type=int, default=9)
    a = ap.parse_args()
    outside_fd = a.outside_fd
    os.makedirs(WORK, exist_ok=True)
    srv = Server(("0.0.0.0", a.port), Handler)
    with open("/proc/uptime") as f:
        up = f.read().split()[0]
    print("TWVM-AGENT-READY port=%d uptime=%s" % (a.port, up), flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
