"""The memcached of the GeoIP cache, as the tests reach it: a private
memcached on a free loopback port, started for the test session and stopped at
its end, so that no test reads or writes a cache of the machine's; and a
scripted cache of ours that answers as a hostile one would."""
import os
import shutil
import socket
import socketserver
import subprocess
import threading
import time

from support import waits
from support.ports import free_port

HOST = "127.0.0.1"


class Memcached:
    """One memcached process, and a small client of its text protocol."""

    def __init__(self):
        exe = shutil.which("memcached")
        if not exe:
            raise RuntimeError("memcached is not installed (scripts/install-deps)")
        self.port = free_port()
        args = [exe, "-l", HOST, "-p", str(self.port), "-U", "0", "-m", "64"]
        if os.geteuid() == 0:
            args += ["-u", "nobody"]  # memcached refuses to run as root
        self.process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = waits.deadline(10)
        while not self._answers():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"memcached did not start on {HOST}:{self.port}")
            time.sleep(0.02)

    def _answers(self):
        try:
            with socket.create_connection((HOST, self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def _command(self, line, payload=None, ends=(b"END\r\n", b"STORED\r\n", b"ERROR\r\n")):
        with socket.create_connection((HOST, self.port), timeout=5) as s:
            s.sendall(line + b"\r\n" + (payload + b"\r\n" if payload is not None else b""))
            data = b""
            while not data.endswith(ends):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data

    def get(self, key):
        """The stored bytes of `key`, or None."""
        data = self._command(b"get " + key.encode())
        if not data.startswith(b"VALUE "):
            return None
        header, rest = data.split(b"\r\n", 1)
        size = int(header.split()[3])
        return rest[:size]

    def set(self, key, value, exptime=600):
        """Stores bytes (or text) under `key`."""
        if isinstance(value, str):
            value = value.encode()
        assert self._command(b"set %s 0 %d %d" % (key.encode(), exptime, len(value)), value) == b"STORED\r\n"

    def flush(self):
        """Empties the cache: what one test stored is not another's."""
        assert self._command(b"flush_all", ends=(b"OK\r\n",)) == b"OK\r\n"

    def ttl(self, key):
        """Seconds left before `key` expires (memcached's meta command), or None."""
        data = self._command(b"mg " + key.encode() + b" t", ends=(b"\r\n",))
        for p in data.split():
            if p.startswith(b"t") and p[1:].lstrip(b"-").isdigit():
                return int(p[1:])
        return None


class ScriptedMemcached:
    """A cache of ours on a free loopback port that speaks memcached's text
    protocol as a test scripts it, as a hostile or broken cache would:
    `answer_get(key)` and `answer_set(key)` give the pieces (bytes) written for
    each command, `pace` seconds apart. `sent` counts the bytes the client
    took; a client that closes ends the answer.

        ScriptedMemcached(lambda key: [b"VALUE %s 0 1073741824\\r\\n" % key] + [b"x" * 65536] * 16384)
    """

    def __init__(self, answer_get, answer_set=lambda key: [b"STORED\r\n"], pace=0.0):
        self.answer_get, self.answer_set, self.pace = answer_get, answer_set, pace
        self.sent = 0
        scripted = self

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                scripted._answer(self.request, self.rfile)

        self._server = socketserver.ThreadingTCPServer((HOST, 0), Handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        threading.Thread(target=self._server.serve_forever, daemon=True, name=f"test-memcached-{self.port}").start()

    def _answer(self, conn, lines):
        try:
            for line in lines:
                words = line.split()
                if words[:1] == [b"get"]:
                    pieces = self.answer_get(words[1])
                elif words[:1] == [b"set"]:
                    lines.read(int(words[4]) + 2)
                    pieces = self.answer_set(words[1])
                else:
                    return
                for piece in pieces:
                    conn.sendall(piece)
                    self.sent += len(piece)
                    time.sleep(self.pace)
        except OSError:  # the client has gone
            pass

    def close(self):
        self._server.shutdown()
        self._server.server_close()
