"""USB/IP on the two machines: usbipd and usbip-host exporting the server's devices, and
USB/IP's own kernel client (vhci-hcd) attaching some of them on the client."""
import re
import signal
import time

from bench_plan import SERVER_ADDRESS, SET_SERIALS, VHCI


def attach_usbip(bench, exported, busids):
    """Exports exported and busids through usbipd on the server and attaches busids on
    the client (vhci-hcd); returns usbipd's id. The exported ones are imported by
    usb_bench itself, a connection per run."""
    s, c = bench.server, bench.client
    s.run(["modprobe", "usbip-host"], outside=True, check=True)
    c.run(["modprobe", "vhci-hcd"], outside=True, check=True)
    usbipd = s.spawn(["usbipd"])
    time.sleep(1)
    for busid in tuple(exported) + tuple(busids):
        s.run(["usbip", "bind", "-b", busid], check=True, timeout=60)
    for busid in busids:
        # Right after an attach the tool may fail to read vhci's state while the
        # attached device still enumerates ("open vhci_driver"): try again.
        for attempt in range(10):
            r = c.run(["usbip", "attach", "-r", SERVER_ADDRESS, "-b", busid], timeout=60)
            if r.rc == 0:
                break
            time.sleep(1)
        else:
            raise AssertionError("usbip attach of %s failed:\n%s%s" % (busid, r.out, r.err))
    return usbipd


def detach_usbip(bench, usbipd, busids):
    """Detaches every attached port on the client, unbinds busids and ends usbipd."""
    s, c = bench.server, bench.client
    r = c.run(["usbip", "port"], timeout=60)
    for port in re.findall(r"^Port (\d+):", r.out, re.M):
        c.run(["usbip", "detach", "-p", port], timeout=60)
    for busid in busids:
        s.run(["usbip", "unbind", "-b", busid], timeout=60)
    s.signal(usbipd, signal.SIGTERM)
    s.wait(usbipd, timeout=30)


def find_attached(bench):
    """The devices USB/IP's kernel client attached on the client (bench.vhci_set)."""
    deadline = time.monotonic() + 60
    while True:
        attached, bench.client_devs = bench.find_devices(bench.client)
        if len(attached) == len(SET_SERIALS):
            break
        if time.monotonic() > deadline:
            raise AssertionError("the USB/IP devices did not appear on the client: %s" % attached)
        time.sleep(0.5)
    vhci_index = bench.paths.index(VHCI) + 1
    bench.vhci_set = tuple(attached[kind % vhci_index] for kind in SET_SERIALS)
