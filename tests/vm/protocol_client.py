"""A small protocol client for the guest tests, on the host side of the forwarded
port. Frames are read plain: the daemon under test runs with CompressionLimit=-1,
so it never compresses. Pings are answered as they arrive, by a reader thread.

    c = Client(port)            # connected
    c.send(MSG_LIST_DEVICES, echo=(1, 2, 3, 4, 5))
    m = c.wait_for(lambda m: m.type == MSG_DEVICE_INFO, 5)
"""
import socket
import struct
import threading
import time

import vmrun

MSG_HELLO = 0
MSG_SERVER_INFO = 1
MSG_DEVICE_UNBOUND = 7
MSG_LIST_DEVICES = 9
MSG_PING = 12
MSG_PONG = 15
MSG_DEVICE_INFO = 16
MSG_GET_PORT_STATUS = 20
MSG_GET_PORT_STATUS_REPLY = 21
MSG_RESET_DEVICE = 22
MSG_RESET_DEVICE_REPLY = 23
MSG_BIND_DEVICE = 25
MSG_CLEAR_HALT = 26
MSG_CLEAR_HALT_REPLY = 27
MSG_RESET_ENDPOINT = 28
MSG_RESET_ENDPOINT_REPLY = 29
MSG_UNBIND_DEVICE = 35
MSG_BIND_RESULT = 39
MSG_SET_NICKNAME = 42
MSG_SET_CONFIGURATION = 51
MSG_HUB_REQUEST = 59
MSG_HUB_REQUEST_REPLY = 60
MSG_SET_DEVICE_PASSWORD = 66
MSG_DEVICE_PASSWORD_ACK = 67


class Message:
    def __init__(self, body):
        self.body = body
        self.type = body[0]
        self.echo = struct.unpack_from("<5I", body, 5)
        self.address = struct.unpack_from("<I", body, 25)[0]

    def u32(self, offset):
        return struct.unpack_from("<I", self.body, offset)[0]

    def i32(self, offset):
        return struct.unpack_from("<i", self.body, offset)[0]

    # MSG_DEVICE_INFO fields.
    @property
    def device(self):
        return self.u32(165)

    @property
    def state(self):
        return self.body[169]

    @property
    def holder_uuid(self):
        return self.body[170:186]

    @property
    def holder_ipv4(self):
        return socket.inet_ntoa(self.body[186:190])

    def text(self, offset, size):
        return self.body[offset:offset + size].split(b"\0", 1)[0].decode("utf-8", "replace")

    @property
    def nickname(self):
        return self.text(190, 64)

    @property
    def serial(self):
        return self.text(339, 128)

    def __repr__(self):
        if self.type == MSG_DEVICE_INFO:
            return "DEVICE_INFO(%d, state %d)" % (self.device, self.state)
        if self.type == MSG_BIND_RESULT:
            return "BIND_RESULT(%d, %d)" % (self.address, self.i32(33))
        if self.type == MSG_DEVICE_UNBOUND:
            return "DEVICE_UNBOUND(%d, %d)" % (self.address, self.u32(33))
        return "Message(type %d)" % self.type


def close_socket(sock):
    """Shuts the connection down both ways (waking any reader) and closes it."""
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


class Client:
    """A connection with a reader thread that answers pings at once (so a short
    PingTimeout does not remove a client the test is not reading from) and keeps
    every other message until a test takes it."""

    def __init__(self, port):
        self.sock = vmrun.connect_forwarded(port)
        self.sock.settimeout(None)
        self.lock = threading.Condition()
        self.seen = []  # received and not yet taken, pings left out
        self.failure = None
        self.send_lock = threading.Lock()
        self.reader = threading.Thread(target=self._read_loop, daemon=True)
        self.reader.start()

    def close(self):
        close_socket(self.sock)
        self.reader.join(5)

    def send(self, msg_type, echo=(0, 0, 0, 0, 0), address=0, payload=b""):
        body = struct.pack("<B4x5III", msg_type, *echo, address, len(payload)) + payload
        with self.send_lock:
            self.sock.sendall(struct.pack("<II", 0, len(body)) + body)

    def _read_exact(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError("the daemon closed the connection")
            data += chunk
        return data

    def _read_loop(self):
        try:
            while True:
                compressed, size = struct.unpack("<II", self._read_exact(8))
                if compressed != 0:
                    raise AssertionError("a compressed frame arrived; run the daemon with CompressionLimit=-1")
                m = Message(self._read_exact(size))
                if m.type == MSG_PING:
                    self.send(MSG_PONG)
                    continue
                with self.lock:
                    self.seen.append(m)
                    self.lock.notify_all()
        except (OSError, EOFError, AssertionError) as e:
            with self.lock:
                self.failure = e
                self.lock.notify_all()

    def wait_for(self, match, timeout):
        """Takes the first received message that match accepts, waiting up to timeout seconds."""
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                for i, m in enumerate(self.seen):
                    if match(m):
                        del self.seen[i]
                        return m
                left = deadline - time.monotonic()
                if left <= 0 or self.failure is not None:
                    raise AssertionError("no matching message within %.1f s (%s); seen: %r"
                                         % (timeout, self.failure, self.seen))
                self.lock.wait(left)

    def receive(self, timeout):
        """Waits timeout seconds, then takes everything received."""
        time.sleep(timeout)
        return self.take_all()

    def take_all(self):
        with self.lock:
            taken, self.seen = self.seen, []
        return taken

    def hello(self, client_id=None):
        """Greets the server, giving it client_id when one is given; returns the
        connection's uuid from MSG_SERVER_INFO."""
        payload = client_id.encode().ljust(64, b"\0") if client_id else b""
        self.send(MSG_HELLO, echo=(7, 7, 7, 7, 7), payload=payload)
        info = self.wait_for(lambda m: m.type == MSG_SERVER_INFO, 10)
        return info.body[201:217]
