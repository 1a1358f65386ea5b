"""A crowd of clients that hold a TCP server without finishing anything:
idle ones that send nothing after connecting, and trickling ones that send
one byte of a message at a time, a long pause between bytes. Each client
connects from a loopback source address of its own choosing (127.0.0.2
and up), so a server that tells clients apart by address sees many of
them. Connects never block: a server that does not accept leaves them in
its backlog, as it would real clients."""
import errno
import socket
import threading
import time


class ClientCrowd:
    """idle + trickling connections to host:port, spread round-robin over
    `addresses` source addresses from 127.0.0.2 up. A trickling client
    sends `message` one byte every `interval` seconds, then its last byte
    over and over, so it never ends what it began. close() (or the end of
    a with block) stops the trickle and closes every connection."""

    def __init__(self, port, idle=0, trickling=0, addresses=1, message=b"x",
                 interval=1.0, host="127.0.0.1"):
        if not message:
            raise ValueError("a trickling client needs a message")
        self.message = bytes(message)
        self.interval = interval
        self.sockets = []
        self._trickling = []  # [socket, bytes sent]
        self._lost = set()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        for i in range(idle + trickling):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.%d" % (2 + i % addresses), 0))
            s.setblocking(False)
            code = s.connect_ex((host, port))
            if code not in (0, errno.EINPROGRESS):
                s.close()
                raise OSError(code, "connect from a crowd address failed")
            self.sockets.append(s)
            if i >= idle:
                self._trickling.append([s, 0])
        self._thread = threading.Thread(target=self._trickle, daemon=True)
        self._thread.start()

    def _trickle(self):
        while not self._stop.wait(self.interval):
            with self._lock:
                for entry in self._trickling:
                    s, sent = entry
                    if s in self._lost:
                        continue
                    byte = self.message[min(sent, len(self.message) - 1)]
                    try:
                        if s.send(bytes([byte])) == 1:
                            entry[1] += 1
                    except (BlockingIOError, InterruptedError):
                        pass  # still connecting, or the server reads nothing
                    except OSError as e:
                        if e.errno != errno.ENOTCONN:
                            self._lost.add(s)

    def connected(self):
        """How many connections completed their handshake."""
        count = 0
        for s in self.sockets:
            try:
                s.getpeername()
                count += 1
            except OSError:
                pass
        return count

    def wait_connected(self, timeout=5.0):
        """Waits until every client connected, or timeout seconds passed;
        the count connected."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.connected() < len(self.sockets):
            time.sleep(0.02)
        return self.connected()

    def closed_by_server(self):
        """How many connections the server closed or reset (what it sent
        before is read and dropped)."""
        count = 0
        with self._lock:
            for s in self.sockets:
                if s in self._lost:
                    count += 1
                    continue
                try:
                    while True:
                        data = s.recv(65536)
                        if not data:
                            self._lost.add(s)
                            count += 1
                            break
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError as e:
                    if e.errno != errno.ENOTCONN:
                        self._lost.add(s)
                        count += 1
        return count

    def close(self):
        self._stop.set()
        self._thread.join()
        for s in self.sockets:
            s.close()
        self.sockets = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

