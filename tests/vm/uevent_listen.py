"""Print the kernel's uevents (NETLINK_KOBJECT_UEVENT, group 1), one per line:

    <monotonic seconds> <action>@<devpath> SUBSYSTEM=... DEVTYPE=... PRODUCT=...

Prints "listening" once subscribed; stops after --seconds. Runs in the test guest.
"""
import argparse
import socket
import sys
import time

NETLINK_KOBJECT_UEVENT = 15

ap = argparse.ArgumentParser()
ap.add_argument("--seconds", type=float, default=60)
a = ap.parse_args()

s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
s.bind((0, 1))
print("listening", flush=True)
end = time.monotonic() + a.seconds
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        msg = s.recv(65536)
    except socket.timeout:
        break
    fields = msg.split(b"\0")
    if b"@" not in fields[0]:
        continue  # not a kernel message (udev's start with "libudev")
    env = dict(f.split(b"=", 1) for f in fields[1:] if b"=" in f)
    extra = " ".join("%s=%s" % (k, env[k.encode()].decode(errors="replace"))
                     for k in ("SUBSYSTEM", "DEVTYPE", "PRODUCT") if k.encode() in env)
    print("%.3f %s %s" % (time.monotonic(), fields[0].decode(errors="replace"), extra), flush=True)
