"""The daemon's resident memory: idle, per shared device (mice plugged behind two hubs)
and per idle connection, on a fresh daemon in the server guest."""
import re
import signal
import time

from bench_plan import FOUND, MOUSE_HUB_PORTS


def rss_kib(bench, daemon_pid):
    text = bench.server.run("cat /proc/%d/status" % daemon_pid, check=True).out
    return int(re.search(r"VmRSS:\s+(\d+) kB", text).group(1))



def mappings(bench, daemon_pid):
    """{address range: resident KiB} of the daemon's mappings (smaps)."""
    text = bench.server.run("cat /proc/%d/smaps" % daemon_pid, check=True, timeout=60).out
    maps, current = {}, None
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+-[0-9a-f]+) ", line)
        if head:
            current = head.group(1)
            maps[current] = 0
        elif line.startswith("Rss:") and current:
            maps[current] = int(line.split()[1])
    return maps



def settled_rss(bench, daemon_pid):
    """Resident memory once it stopped moving (threads starting or ending)."""
    last = rss_kib(bench, daemon_pid)
    for _ in range(20):
        time.sleep(1)
        now = rss_kib(bench, daemon_pid)
        if abs(now - last) < 64:
            return now
        last = now
    return last



def measure_memory(bench, daemon_pid, pid, port):
    """Resident memory idle, per shared device and per idle connection, on a daemon
    that did nothing else before. The connections stay until it stops."""
    g = bench.server
    memory = {"idle_kib": settled_rss(bench, daemon_pid)}
    before_maps = mappings(bench, daemon_pid)
    # Shared devices: mice plugged behind two hubs, each shared on arrival.
    n = bench.plan["devices"]
    known = {int(a) for a in FOUND.findall(g.read(pid).out)}
    for i in range(n):
        hub, port_on_hub = MOUSE_HUB_PORTS[i // 8], i % 8 + 1
        g.device_add("usb-mouse", "benchmouse%d" % i, bus="xhci2.0", port="%d.%d" % (hub, port_on_hub))
    deadline = time.monotonic() + 120
    while len({int(a) for a in FOUND.findall(g.read(pid).out)} - known) < n:
        if time.monotonic() > deadline:
            raise AssertionError("the daemon did not share the plugged mice:\n" + g.read(pid).out)
        time.sleep(0.5)
    with_devices = settled_rss(bench, daemon_pid)
    after_maps = mappings(bench, daemon_pid)
    new_maps = sum(kib for span, kib in after_maps.items() if span not in before_maps)
    grown = sum(max(0, kib - before_maps[span]) for span, kib in after_maps.items() if span in before_maps)
    memory.update(devices=n, with_devices_kib=with_devices,
                  per_device_kib=(with_devices - memory["idle_kib"]) / n,
                  new_mappings_kib=new_maps, grown_mappings_kib=grown,
                  per_device_mappings_kib=(new_maps + grown) / n)
    # Idle connections, each greeted by the daemon.
    count = bench.plan["connections"]
    holder = g.spawn([bench.opts.usb_bench, "connections", "--port", str(port), "--count", str(count)])
    g.wait_output(holder, '"connections"', timeout=600)
    with_connections = settled_rss(bench, daemon_pid)
    g.signal(holder, signal.SIGTERM)
    g.wait(holder, timeout=30)
    memory.update(connections=count, with_connections_kib=with_connections,
                  per_connection_kib=(with_connections - with_devices) / count)
    for i in range(n):
        g.device_del("benchmouse%d" % i)
    return memory
