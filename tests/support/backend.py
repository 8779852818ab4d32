"""A scriptable HTTP server on loopback, standing in for the firewall API, the
event collector, the geolocation services and the API firewall, and usable as
a forward HTTP proxy.

A test scripts answers per path (optionally per method), the product talks to
the server over real TCP, and every request is recorded before it is answered.

    backend.script("/qw-api/get_dyn_wl_hash", body="{'hash': 'abc'}")
    backend.script("/x", status=500, times=2)   # two failures, then the lasting answer
    backend.script("/x", body={"status": "success"})
    backend.script("/slow", delay=3)            # answer after 3 s (read time-outs)
    backend.script("/drip", body=[b"a", b"b"], pace=0.5)  # body in pieces, 0.5 s apart
    backend.script("/old", status=302, redirect="/new")
    backend.script("/gone", close=True)         # close without answering
    backend.script("/kt", reset=lambda req: down.is_set())  # RST while `down` is set
    backend.script("/m", status=lambda req: 304 if req.body else 202)  # by the request
    reqs = backend.wait_for(2)                  # the first two requests
"""
from __future__ import annotations

import json as _json
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

from support import waits


@dataclass
class Answer:
    status: int = 200  # or callable(request) -> int
    body: object = b""  # bytes, str (UTF-8), a JSON value, or callable(request) -> one of these
    headers: list = field(default_factory=list)  # [(name, value)] or a dict
    delay: float = 0.0  # seconds before answering (the request is recorded at once)
    redirect: str | None = None  # Location header
    close: bool = False  # close the connection without answering
    reset: bool = False  # reset the connection (RST) without answering; or callable(request) -> bool
    reason: str | None = None
    times: int | None = None  # used this many times, then dropped; None: lasting
    pace: float = 0.0  # with a list of byte strings as body: seconds between them

    def render(self, request):
        body = self.body(request) if callable(self.body) else self.body
        if isinstance(body, list) and all(isinstance(b, bytes) for b in body):
            body = b"".join(body)
        headers = list(self.headers.items()) if isinstance(self.headers, dict) else list(self.headers)
        names = {k.lower() for k, _ in headers}
        if isinstance(body, (bytes, bytearray)):
            data = bytes(body)
        elif isinstance(body, str):
            data = body.encode("utf-8")
            if "content-type" not in names:
                headers.append(("Content-Type", "text/plain; charset=utf-8"))
        else:
            data = _json.dumps(body).encode("utf-8")
            if "content-type" not in names:
                headers.append(("Content-Type", "application/json"))
        if self.redirect is not None:
            headers.append(("Location", self.redirect))
        return data, headers


class Request:
    """One recorded request."""

    def __init__(self, method, target, headers, body, client, raw_head):
        self.method = method
        self.target = target  # the request-target as sent: "/p?q" or an absolute URL (proxy)
        self.url = target  # alias
        if method == "CONNECT":  # "host:port"
            self.absolute, self.path, self.path_only, self.query = False, target, target, ""
        else:
            parts = urlsplit(target)
            self.absolute = bool(parts.scheme)
            self.path_only = parts.path
            self.path = (parts.path + ("?" + parts.query if parts.query else "")) if self.absolute else target
            self.query = parts.query
        self.headers = headers  # http.client.HTTPMessage: case-insensitive get(), get_all()
        self.body = body  # raw bytes
        self.client = client  # (host, port) of the peer
        self.raw_head = raw_head  # the request line and header lines as received (bytes)
        self.time = time.monotonic()  # when it was read whole

    def header(self, name, default=None):
        return self.headers.get(name, default)

    @property
    def header_names(self):
        return [k for k in self.headers.keys()]

    @property
    def cookies(self):
        """The Cookie header(s) as a dict; a bare name maps to None."""
        out = {}
        for line in self.headers.get_all("Cookie") or []:
            for piece in line.split(";"):
                piece = piece.strip()
                if not piece:
                    continue
                if "=" in piece:
                    k, v = piece.split("=", 1)
                    out[k.strip()] = v.strip()
                else:
                    out[piece] = None
        return out

    @property
    def args(self):
        """The query as an ordered list of (name, value) pairs."""
        return parse_qsl(self.query, keep_blank_values=True)

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def form(self):
        """The body as urlencoded pairs, in order."""
        return parse_qsl(self.body.decode("ascii"), keep_blank_values=True, strict_parsing=False)

    def json(self):
        return _json.loads(self.body)

    def __repr__(self):
        return f"<Request {self.method} {self.target}>"


class _LineRecorder:
    """The handler's input stream, keeping the lines read (request line and
    headers, as received) until they are taken."""

    def __init__(self, raw):
        self._raw = raw
        self._lines = []

    def readline(self, *args):
        line = self._raw.readline(*args)
        self._lines.append(line)
        return line

    def take(self):
        head, self._lines = b"".join(self._lines), []
        return head

    def __getattr__(self, name):
        return getattr(self._raw, name)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer's head and body are two writes: without this, the body waits
    # for the client's delayed acknowledgement of the head, 40 ms an answer
    # on a kept connection.
    disable_nagle_algorithm = True
    timeout = 30  # an idle keep-alive connection ends its thread after this

    def log_message(self, *args):  # quiet
        pass

    def setup(self):
        ctx = self.server.backend.ssl_context
        if ctx is not None:
            self.request.settimeout(10)
            self.request = ctx.wrap_socket(self.request, server_side=True)
        super().setup()
        self.rfile = _LineRecorder(self.rfile)

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self._serve
        raise AttributeError(name)

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        backend = self.server.backend
        raw_head = self.rfile.take()
        body = b"" if self.command == "CONNECT" else self._read_body()
        req = Request(self.command, self.path, self.headers, body, self.client_address, raw_head)
        answer = backend._record_and_pick(req)
        if answer.delay:
            if backend._stopping.wait(answer.delay):
                self.close_connection = True
                return
        if answer.reset(req) if callable(answer.reset) else answer.reset:
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            self.close_connection = True
            return
        if answer.close:
            self.close_connection = True
            return
        data, headers = answer.render(req)
        status = answer.status(req) if callable(answer.status) else answer.status
        self.send_response(status, answer.reason)
        names = {k.lower() for k, _ in headers}
        for k, v in headers:
            self.send_header(k, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            raw = answer.body(req) if callable(answer.body) else answer.body
            if answer.pace and isinstance(raw, list):
                self.wfile.flush()
                for i, piece in enumerate(raw):
                    if i and backend._stopping.wait(answer.pace):
                        break
                    self.wfile.write(piece)
                    self.wfile.flush()
            else:
                self.wfile.write(data)
        if self.command == "CONNECT":
            self.close_connection = True

    def send_response(self, code, message=None):
        # No Server/Date headers: answers carry only what the test scripted.
        self.log_request(code)
        self.send_response_only(code, message)


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A service's backlog, not the socket module's 5: a burst of hundreds of
    # connections a second is accepted, none left to the client's SYN
    # retransmission a second later.
    request_queue_size = 1024

    def handle_error(self, request, client_address):  # a client that went away is no news
        pass


class Backend:
    """The server. `url` is "http://127.0.0.1:PORT" (https for a TLS back end)."""

    def __init__(self, host="127.0.0.1", certfile=None, keyfile=None):
        self.ssl_context = None
        if certfile:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certfile, keyfile)
            self.ssl_context = ctx
        self._server = _Server((host, 0), _Handler)
        self._server.backend = self
        self.host = host
        self.port = self._server.server_address[1]
        scheme = "https" if certfile else "http"
        self.url = f"{scheme}://{host}:{self.port}"
        self.requests: list[Request] = []
        self._answers: dict = {}  # key -> [Answer, ...] (temporary ones first, then one lasting)
        self._default = Answer(status=200, body=b"")
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=f"test-backend-{self.port}", daemon=True)

    # -- scripting -------------------------------------------------------
    def script(self, path, status=200, body=b"", headers=None, *, method=None, delay=0.0,
               redirect=None, close=False, reset=False, reason=None, times=None, pace=0.0):
        """Scripts the answer for `path` (exact request-target, or its path
        without the query; for a proxied request also the absolute URL). With
        `method` the answer applies to that method only. `times=N` answers N
        requests and then gives way to the next answer; a lasting answer
        (times=None) replaces the previous lasting one."""
        ans = Answer(status=status, body=body, headers=headers or [], delay=delay, redirect=redirect,
                     close=close, reset=reset, reason=reason, times=times, pace=pace)
        key = (method.upper() if method else None, path)
        with self._cond:
            queue = self._answers.setdefault(key, [])
            if times is None:
                queue[:] = [a for a in queue if a.times is not None]
            queue.append(ans)
        return ans

    def default(self, status=200, body=b"", headers=None, **kw):
        """The answer for every request no script matches (200, empty, at first)."""
        self._default = Answer(status=status, body=body, headers=headers or [], **kw)

    def clear(self, path=None):
        with self._cond:
            if path is None:
                self._answers.clear()
            else:
                for key in [k for k in self._answers if k[1] == path]:
                    del self._answers[key]

    def _record_and_pick(self, req):
        with self._cond:
            self.requests.append(req)
            self._cond.notify_all()
            candidates = [req.target, req.path, req.path_only]
            for method in (req.method, None):
                for path in candidates:
                    queue = self._answers.get((method, path))
                    if queue:
                        ans = queue[0]
                        if ans.times is not None:
                            ans.times -= 1
                            if ans.times <= 0:
                                queue.pop(0)
                        return ans
            return self._default

    # -- inspection ------------------------------------------------------
    def wait_for(self, n=1, timeout=15.0, path=None):
        """Waits until n requests (to `path`, when given) have arrived and
        returns them; raises AssertionError after `timeout` seconds."""
        deadline = waits.deadline(timeout)
        with self._cond:
            while True:
                got = self.received(path)
                if len(got) >= n:
                    return got[:n]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} request(s){' to ' + path if path else ''}, got {got}")
                self._cond.wait(left)

    def received(self, path=None):
        with self._cond:
            if path is None:
                return list(self.requests)
            return [r for r in self.requests if path in (r.target, r.path, r.path_only)]

    # -- life ------------------------------------------------------------
    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def make_self_signed_cert(directory, host="127.0.0.1"):
    """A self-signed certificate for `host` (IP and "localhost" as names);
    returns (certfile, keyfile). Uses the openssl command."""
    cert = f"{directory}/cert.pem"
    key = f"{directory}/key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", f"/CN={host}", "-addext", f"subjectAltName=IP:{host},DNS:localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


class StalledListener:
    """A listening socket on loopback whose accept queue is full: connection
    attempts to it get no answer to their SYN, so connecting times out.
    (Linux: backlog 0 admits one queued connection; it is filled and never
    accepted.)"""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._fillers = []
        for _ in range(3):
            c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self._fillers.append(c)
        time.sleep(0.2)  # let the handshakes of the fillers settle

    def close(self):
        for c in self._fillers:
            c.close()
        self.sock.close()


class SilentListener:
    """A listening socket on loopback that never accepts: connections are
    established by the kernel, then nothing is ever read or answered (a TLS
    handshake or an answer never comes)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.sock.close()


class RawServer:
    """A loopback server that reads a request's head and then writes what
    `respond(conn)` writes, byte for byte (answers no HTTP server would
    give: malformed status lines, floods of header or trailer lines), then
    closes the connection.

        with RawServer(lambda c: c.sendall(b"garbage\\r\\n\\r\\n")) as raw:
            session.get(raw.url + "/")
    """

    def __init__(self, respond):
        self._respond = respond
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._serve, daemon=True, name=f"test-raw-{self.port}")

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                try:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        chunk = conn.recv(65536)
                        if not chunk:
                            break
                        head += chunk
                    self._respond(conn)
                except OSError:  # the client gave up: no news
                    pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.sock.close()
