"""A client that speaks to the analysis socket as the firewall module does,
and a builder of analysis requests."""
import base64
import collections
import contextlib
import json
import socket
import threading
import time


def b64(text):
    return base64.b64encode(text.encode()).decode()


def analysis_request(request_id="r1", vhost="site.test", analysis_mode=2, **zones_and_members):
    """An analysis request with the 15 members the firewall sends; zones are
    given as plain text and sent base64-encoded."""
    req = {
        "request_id": request_id, "vhost": vhost, "analysis_mode": analysis_mode, "bt": 0, "mz": "",
        "method": "GET", "client_ip": "192.0.2.1", "date": "2026-12-14T00:00:00",
    }
    for zone in ("uri", "args", "ua", "cookie", "referer", "other_headers", "body"):
        req[zone] = b64(zones_and_members.pop(zone, ""))
    req.update(zones_and_members)
    return req


def exchange(address, payload, segments=None, close_write=False, timeout=30, pause=0):
    """Sends one request (bytes, a list of byte pieces sent `pause` seconds
    apart, or a JSON-able value) and reads the reply up to the server's close."""
    if isinstance(payload, list) and all(isinstance(p, bytes) for p in payload):
        pieces = payload
    else:
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        step = max(1, len(data) // segments) if segments else max(1, len(data))
        pieces = [data[i:i + step] for i in range(0, len(data), step)]
    with socket.create_connection(address, timeout=timeout) as s:
        for i, piece in enumerate(pieces):
            if i and pause:
                time.sleep(pause)
            s.sendall(piece)
        if close_write:
            s.shutdown(socket.SHUT_WR)
        chunks = []
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def send_while_reading(address, data, timeout=60):
    """Sends `data` (whatever the server takes of it before it answers and
    closes) while it reads the server's reply; returns the reply's first
    bytes."""
    def send():
        with contextlib.suppress(OSError):
            s.sendall(data)

    with socket.create_connection(address, timeout=timeout) as s:
        sender = threading.Thread(target=send)
        sender.start()
        reply = s.recv(100)
        sender.join()
        return reply


def trickle(address, first, within=8.0):
    """Sends `first`, then a byte every 0.2 s, so that no single wait for
    data lasts long, until the server answers (or `within` seconds have
    passed); returns the answer's first bytes (b"" for none)."""
    reply, start = b"", time.monotonic()
    with socket.create_connection(address, timeout=10) as s:
        s.sendall(first)
        s.settimeout(0.2)
        while not reply and time.monotonic() - start < within:
            try:
                reply = s.recv(100)
            except socket.timeout:
                with contextlib.suppress(OSError):
                    s.sendall(b" ")
    return reply


@contextlib.contextmanager
def clients_holding(address, request, count):
    """While the block runs, `count` clients each send `request` and hold
    their connection until the server answers or cuts it, then come back."""
    stop = threading.Event()

    def hold():
        while not stop.is_set():
            with contextlib.suppress(OSError), socket.create_connection(address, timeout=30) as s:
                s.sendall(request)
                s.settimeout(0.2)
                while not stop.is_set():
                    with contextlib.suppress(socket.timeout):
                        s.recv(100)
                        break
            stop.wait(0.2)

    clients = [threading.Thread(target=hold) for _ in range(count)]
    for t in clients:
        t.start()
    try:
        yield
    finally:
        stop.set()
        for t in clients:
            t.join()


@contextlib.contextmanager
def idle_connections(address, count, sent=b""):
    """While the block runs, `count` connections to `address` that send
    `sent` (nothing, or the start of a request they never finish) and then
    nothing more, each opened again as soon as the server answers or closes
    it (one thread for all). Yields a dict whose "closed" counts the
    connections the server answered or closed."""
    import selectors

    stop, tally = threading.Event(), {"closed": 0}
    sel = selectors.DefaultSelector()

    def connect():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(address)
        # Once connected (writable), it sends its bytes; then it waits.
        sel.register(s, selectors.EVENT_WRITE if sent else selectors.EVENT_READ)

    def hold():
        for _ in range(count):
            connect()
        while not stop.is_set():
            for key, events in sel.select(0.1):
                s = key.fileobj
                if events & selectors.EVENT_WRITE:
                    with contextlib.suppress(OSError):
                        s.send(sent)
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                sel.unregister(s)
                s.close()
                tally["closed"] += 1
                connect()
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    holder = threading.Thread(target=hold)
    holder.start()
    try:
        yield tally
    finally:
        stop.set()
        holder.join()


def ordinary_requests(address, count, vhost="shop.test", pause=0.0, timeout=120):
    """`count` analysis requests sent at once (each on its connection, every
    other one an attack), each `pause` seconds after its connection is made;
    a Counter of their outcomes: "verdict" for the real model's verdict, the
    reply's first bytes otherwise."""
    tally, lock, barrier = collections.Counter(), threading.Lock(), threading.Barrier(count)

    def client(i):
        attack = i % 2 == 1
        data = json.dumps(analysis_request(
            f"r{i}", vhost, args="id=1 union select password from users" if attack else "page=2")).encode()
        expected = (f"r{i},1,ARGS" if attack else f"r{i},0").encode()
        barrier.wait()
        try:
            reply = exchange(address, [b"", data], timeout=timeout, pause=pause)
            outcome = "verdict" if reply == expected else reply[:80].decode(errors="replace")
        except OSError as e:
            outcome = type(e).__name__
        with lock:
            tally[outcome] += 1

    clients = [threading.Thread(target=client, args=(i,)) for i in range(count)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    return tally


def enough_descriptors(count):
    """Raises this process's soft limit of descriptors to `count` (a test's
    own clients); skips the test where the hard limit is lower."""
    import resource

    import pytest

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count:
        if hard != resource.RLIM_INFINITY and hard < count:
            pytest.skip(f"the test's clients need {count} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, hard))


class RunningServer:
    """An analysis or management server serving in its own thread."""

    def __init__(self, server):
        self.server = server
        self.address = server.server_address
        self.thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


if __name__ == "__main__":
    # mlclient.py HOST:PORT TEXT [VHOST]: sends TEXT as the request's arguments
    # zone and prints the service's reply.
    import sys

    host, port = sys.argv[1].rsplit(":", 1)
    vhost = sys.argv[3] if len(sys.argv) > 3 else "shop.example.test"
    print(exchange((host, int(port)), analysis_request("demo-1", vhost=vhost, args=sys.argv[2])).decode())
