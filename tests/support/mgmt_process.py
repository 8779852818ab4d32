"""A management server in a process of its own, so that a test reads the
server's memory and threads as the kernel reports them (/proc/<pid>/status)
while its clients drive it over TCP.

    with MgmtProcess(tmp_path, settings={"mgmt_max_held_bytes": 2 << 20}, timeout=2) as server:
        server.address, server.status()["Threads"], server.status()["VmHWM"]  # kB for memory
        server.log()                                 # [(level, message)] so far
"""
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

from support import waits
from support.service_run import DIES_WITH_TEST

TESTS = Path(__file__).resolve().parents[1]
BUILD = TESTS.parent / "build"

SERVER = DIES_WITH_TEST + r"""
import json, os, sys, threading
import orv_core
from support.line_log import LineLog

settings, timeout, backlog, log_path = json.loads(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3]), sys.argv[4]
for name, value in settings.items():
    setattr(orv_core.settings, name, value)
if backlog is not None:
    orv_core.MGMTServer.request_queue_size = backlog

server = orv_core.MGMTServer("k", "", {}, {}, "127.0.0.1", 0, LineLog(log_path), False)
if timeout is not None:
    server.timeout = timeout
threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}).start()
print(server.server_address[1], flush=True)
sys.stdin.read()  # until the test closes it
server.shutdown()
server.server_close()
"""


class MgmtProcess:
    # The server's program: its arguments are the settings, the server's
    # timeout, the backlog and the log file; it prints its port.
    script = SERVER

    def __init__(self, tmp_path, settings=None, timeout=None, backlog=None, build=None):
        """`backlog`: the listen backlog in place of the server's own (the
        system's SOMAXCONN). `build`: the directory of another build's
        modules (the benchmarks run builds side by side)."""
        self.log_path = Path(tmp_path) / "server.log"
        # The modules the tests import (PYTHONPATH), the tree's build
        # otherwise; and the tests' support.
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([build or env.get("PYTHONPATH", str(BUILD)), str(TESTS)])
        self.process = subprocess.Popen(
            [sys.executable, "-c", self.script, json.dumps(settings or {}), json.dumps(timeout), json.dumps(backlog),
             str(self.log_path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        ports = [int(p) for p in self.process.stdout.readline().split()]
        self.address = ("127.0.0.1", ports[0])
        self.mgmt_address = ("127.0.0.1", ports[1]) if len(ports) > 1 else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def status(self):
        """Threads, and VmRSS and VmHWM in kB."""
        fields = dict(line.split(":", 1) for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines())
        return {"Threads": int(fields["Threads"]), "VmRSS": int(fields["VmRSS"].split()[0]),
                "VmHWM": int(fields["VmHWM"].split()[0])}

    def settled(self, threads, wait=15.0):
        """status() once the threads are down to `threads` (or after `wait`)."""
        deadline = waits.deadline(wait)
        while True:
            status = self.status()
            if status["Threads"] <= threads or time.monotonic() > deadline:
                return status
            time.sleep(0.05)

    def log(self):
        if not self.log_path.exists():
            return []
        return [tuple(json.loads(line)) for line in self.log_path.read_text().splitlines()]


class Peak:
    """The highest thread count of a process, sampled until stop()."""

    def __init__(self, server):
        self.server, self.threads = server, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()

    def _sample(self):
        while not self._stop.wait(0.01):
            self.threads = max(self.threads, self.server.status()["Threads"])

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self
