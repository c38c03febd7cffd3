"""A reverse client machine, run inside the test guest: it listens on the guest's
loopback and waits for the daemon to connect to it, then speaks the protocol through
that connection (with --ca it first takes the client side of the TLS handshake and
checks the daemon's certificate against that CA). One line per step on stdout; exit
status 1 with the reason on stderr at the first failure.

    python3 reverse_client.py --port P --first-within S --gone-within S --quiet S
                              --device ADDRESS --sysfs NAME [--ca CAFILE]

Steps: a connection within --first-within seconds of listening; greeting, device list,
bind of --device and a control GET_DESCRIPTOR whose bytes equal sysfs; no second
connection for --quiet seconds while connected; then the client goes away and is
connected again within --gone-within seconds, and binds the device again there.
Single-threaded, so a TLS connection is never read and written at once; pings are
answered as they arrive.
"""
import argparse
import select
import socket
import ssl
import struct
import sys
import time

from protocol_client import (close_socket, Message, MSG_BIND_DEVICE, MSG_BIND_RESULT, MSG_DEVICE_INFO, MSG_HELLO,
                             MSG_LIST_DEVICES, MSG_PING, MSG_PONG, MSG_SERVER_INFO)

MSG_CONTROL, MSG_CONTROL_REPLY = 13, 14


class Failure(Exception):
    pass


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.kept = []
        self.tag = 1000

    def send(self, msg_type, echo=(0, 0, 0, 0, 0), address=0, payload=b""):
        body = struct.pack("<B4x5III", msg_type, *echo, address, len(payload)) + payload
        self.sock.sendall(struct.pack("<II", 0, len(body)) + body)

    def _read_exact(self, size, deadline):
        data = b""
        while len(data) < size:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self.sock.settimeout(left)
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise Failure("the daemon closed the connection")
            data += chunk
        return data

    def wait_for(self, match, what, timeout=20):
        for i, m in enumerate(self.kept):
            if match(m):
                return self.kept.pop(i)
        deadline = time.monotonic() + timeout
        try:
            while True:
                # Only the wait for a frame's first byte is limited: a frame once begun is
                # read whole, so that the stream never loses its place.
                first = self._read_exact(1, deadline)
                rest = time.monotonic() + 30
                compressed, size = struct.unpack("<II", first + self._read_exact(7, rest))
                if compressed != 0:
                    raise Failure("a compressed frame arrived; the daemon runs with CompressionLimit=-1")
                m = Message(self._read_exact(size, rest))
                if m.type == MSG_PING:
                    self.send(MSG_PONG)
                elif match(m):
                    return m
                else:
                    self.kept.append(m)
        except socket.timeout:
            raise Failure("no %s within %d s; seen %r" % (what, timeout, self.kept))

    def pump(self, seconds):
        """Answers pings for the given time."""
        try:
            self.wait_for(lambda m: False, "", seconds)
        except Failure as e:
            if "closed" in str(e):
                raise

    def close(self):
        close_socket(self.sock)


def accept(listener, timeout, ca):
    ready, _, _ = select.select([listener], [], [], timeout)
    if not ready:
        return None
    sock, _ = listener.accept()
    if ca:
        context = ssl.create_default_context(cafile=ca)
        # The daemon is the TLS server although it opened the TCP connection.
        sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
        print("tls %s, certificate verified" % sock.version(), flush=True)
    return Connection(sock)


def device_list(c, echo):
    """Every DEVICE_INFO that answers a list request, by address: state."""
    c.send(MSG_LIST_DEVICES, echo=echo)
    first = c.wait_for(lambda m: m.type == MSG_DEVICE_INFO and m.echo == echo, "device list")
    # The rest of the answer follows at once.
    c.pump(1.0)
    states = {first.device: first.state}
    for m in list(c.kept):
        if m.type == MSG_DEVICE_INFO and m.echo == echo:
            states[m.device] = m.state
            c.kept.remove(m)
    return states


def greet_list_bind(c, device, round_):
    c.send(MSG_HELLO, echo=(7, 7, 7, 7, 7))
    c.wait_for(lambda m: m.type == MSG_SERVER_INFO, "server information")
    print("greeted", flush=True)
    states = device_list(c, (round_, 2, 3, 4, 5))
    print("list %s" % " ".join("%d:%d" % (a, states[a]) for a in sorted(states)), flush=True)
    c.send(MSG_BIND_DEVICE, address=device)
    result = c.wait_for(lambda m: m.type == MSG_BIND_RESULT and m.address == device, "bind result")
    print("bind %d %d" % (device, result.i32(33)), flush=True)
    if result.i32(33) != 1:
        raise Failure("the bind of %d failed" % device)


def control_get_device_descriptor(c, device, sysfs_name):
    with open("/sys/bus/usb/devices/%s/descriptors" % sysfs_name, "rb") as f:
        expected = f.read()[:18]
    tag = 4242
    payload = struct.pack("<B3xIBBHHH", 0, 0, 0x80, 6, 0x0100, 0, 18)
    c.send(MSG_CONTROL, echo=(tag, 0, 0, 0, 0), address=device, payload=payload)
    reply = c.wait_for(lambda m: m.type == MSG_CONTROL_REPLY and m.echo[0] == tag, "control reply")
    status, length = reply.i32(41), reply.u32(45)
    data = reply.body[49:49 + length]
    print("control status %d length %d %s" % (status, length, "equals sysfs" if data == expected else "differs"),
          flush=True)
    if status != 0 or data != expected:
        raise Failure("GET_DESCRIPTOR through the reverse connection: %r, sysfs %r" % (data, expected))


def serve_next(listener, opts, timeout, what, round_):
    """Waits for the daemon's next connection and has it served: greeting, list, bind and
    a control transfer."""
    begin = time.monotonic()
    c = accept(listener, timeout, opts.ca)
    if c is None:
        raise Failure("not %s within %.0f s" % (what, timeout))
    print("%s after %.1f s" % (what, time.monotonic() - begin), flush=True)
    greet_list_bind(c, opts.device, round_)
    control_get_device_descriptor(c, opts.device, opts.sysfs)
    return c


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--first-within", type=float, required=True)
    ap.add_argument("--gone-within", type=float, required=True)
    ap.add_argument("--quiet", type=float, required=True)
    ap.add_argument("--device", type=int, required=True)
    ap.add_argument("--sysfs", required=True)
    ap.add_argument("--ca")
    opts = ap.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", opts.port))
    listener.listen(4)
    print("listening", flush=True)

    c = serve_next(listener, opts, opts.first_within, "connected", 1)

    # Passes go on while the connection is up: none connects again.
    deadline = time.monotonic() + opts.quiet
    while time.monotonic() < deadline:
        c.pump(0.5)
        ready, _, _ = select.select([listener], [], [], 0)
        if ready:
            raise Failure("a second connection while the first is up")
    print("no second connection in %.0f s" % opts.quiet, flush=True)

    c.close()
    print("client gone", flush=True)
    # The device the first connection held was released with it.
    serve_next(listener, opts, opts.gone_within, "connected again", 2).close()
    print("done", flush=True)


if __name__ == "__main__":
    try:
        main()
    except (Failure, OSError, ssl.SSLError) as e:
        print("FAILED: %s" % e, file=sys.stderr, flush=True)
        sys.exit(1)
