"""Analysis workers killed as the kernel's out-of-memory killer kills them
(SIGKILL, at any moment of their work) while ordinary clients keep the
service busy. A killed worker costs its own request its verdict (code 4) and
nothing else: every later request gets its real verdict, the log goes on,
and a stop still ends every process of the service."""
import contextlib
import os
import random
import signal
import threading
import time

import pytest

from support import waits
from support.firewall_api import FirewallApi
from support.mlclient import analysis_request, exchange
from support.service_run import command_line, has_ended, process_name, running_with

VHOST = "shop.example.test"
ATTACK = "id=1 union select password from users"
# Ordinary requests and the verdict code the small models give each.
REQUESTS = [("page=2&sort=price", "0"), (ATTACK, "1")]


def verdict(reply):
    """The code of an analysis reply "<request id>,<code>[,...]"."""
    parts = reply.decode(errors="replace").split(",")
    return parts[1] if len(parts) > 1 else reply


class Clients:
    """`n` clients, each sending the next ordinary request as the last is
    answered, until stopped or `each` requests; every reply's code is kept
    by request id."""

    def __init__(self, address, n, prefix, each=None):
        self.address, self.prefix, self.each = address, prefix, each
        self.codes = {}  # request id -> (expected code, code received)
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._client, args=(i,)) for i in range(n)]
        for t in self.threads:
            t.start()

    def _client(self, i):
        rng = random.Random(f"{self.prefix}{i}")
        n = 0
        while not self.stopping.is_set() and n != self.each:
            n += 1
            rid = f"{self.prefix}{i}-{n}"
            args, expected = rng.choice(REQUESTS)
            try:
                reply = exchange(self.address, analysis_request(rid, vhost=VHOST, args=args),
                                 timeout=waits.seconds(60))
            except OSError as e:
                reply = repr(e).encode()
            self.codes[rid] = (expected, verdict(reply))

    def stop(self):
        self.stopping.set()
        return self.join()

    def join(self):
        for t in self.threads:
            t.join(waits.seconds(120))
        assert not any(t.is_alive() for t in self.threads)
        return self.codes


def kill_workers(cmdline, seconds, interval, rng):
    """Kills a random analysis worker of the service every `interval` seconds
    for `seconds`; the pids killed."""
    killed = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        workers = [p for p in running_with(cmdline) if process_name(p) == "orv-worker"]
        if workers:
            pid = rng.choice(workers)
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
        time.sleep(interval)
    return killed


@pytest.fixture
def busy_service(backend, fake_service, run):
    """The whole service with the small models, started, debug on (every
    worker writes a line per zone, as well as its result line)."""
    api = FirewallApi(backend, vhosts=["*"])
    # The analysis deadline (6 s) and the wait for a worker forked ahead
    # (1 s) wide enough for a machine the kills keep busy.
    svc = run(api.base_url, debug=True, wait_scale=0.1 * waits.FACTOR)
    api.install_models(svc.models_dir)
    svc.start()
    svc.wait_log("Quelvar AI ORV running on", timeout=120)
    return svc


@pytest.mark.not_sanitized("thousands of requests under kills: the sanitizer's timing distorts the load")
@pytest.mark.parametrize("attempt", range(3))
def test_killed_workers_cost_only_their_own_requests(busy_service, attempt):
    svc = busy_service
    cmdline = command_line(svc.proc.pid)
    address = ("127.0.0.1", svc.ml_port)
    clients = Clients(address, 20, f"k{attempt}-")
    try:
        killed = kill_workers(cmdline, 8, 0.01, random.Random(attempt))
    finally:
        during = clients.stop()
    assert killed
    # Each kill has taken effect (a worker killed while it waited has been
    # seen gone) before the requests that must not meet it.
    waits.wait_until(lambda: all(has_ended(p) for p in killed), what="the killed workers to end")
    assert {code for _, code in during.values()} <= {"0", "1", "4"}, during

    codes = Clients(address, 20, f"a{attempt}-", each=10).join()
    wrong = {rid: got for rid, got in codes.items() if got[0] != got[1]}
    assert wrong == {}, "\n".join(m for m in svc.messages() if "error" in m or "timeout" in m)
    # Every later request has its receipt line (the service's) and its
    # result line (its worker's) in the log.
    deadline = waits.deadline(30)
    while True:
        messages = svc.messages()
        missing = [rid for rid in codes
                   if f"Request {rid} ({VHOST}) received from Quelvar WAF" not in messages
                   or not any(m.startswith(f"Request {rid} ({VHOST}) processing result: ") for m in messages)]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert missing == [], svc.lines()[-20:]
