"""Analysis workers killed as the kernel's out-of-memory killer kills them
(SIGKILL, at any moment of their work, in the middle of a log record
included) while ordinary clients keep the service busy. A killed worker
costs its own request its verdict (code 4) and nothing else: every later
request gets its real verdict and its lines in the log, a worker that ends
waits for nothing of its own without limit, and a stop still ends every
process of the service. The event collector killed in the same way is
started again, and says what it took along."""
import base64
import contextlib
import os
import random
import signal
import threading
import time
from pathlib import Path

import pytest

from support import waits
from support.firewall_api import FirewallApi
from support.mlclient import analysis_request, exchange
from support.service_run import children_of, has_ended, process_name, processes_of, stop_process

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

    def __init__(self, address, n, prefix, each=None, requests=REQUESTS):
        self.address, self.prefix, self.each, self.requests = address, prefix, each, requests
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
            args, expected = rng.choice(self.requests)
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


def workers_of(main):
    return [p for p in processes_of(main) if process_name(p) == "orv-worker"]


def kill_workers(main, seconds, interval, rng, per_round=3):
    """Kills `per_round` random analysis workers of the service (those there
    are, when fewer) every `interval` seconds for `seconds`; the pids
    killed."""
    killed = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        workers = workers_of(main)
        for pid in rng.sample(workers, min(per_round, len(workers))):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
                killed.append(pid)
        time.sleep(interval)
    return killed


def assert_served_and_logged(svc, clients, worker_of):
    """Every request of `clients` got its real verdict, and has in the log
    its receipt line (the service's) and its worker's line (`worker_of(m)`
    is the request id of a worker's line `m`, or None)."""
    codes = clients.join()
    wrong = {rid: got for rid, got in codes.items() if got[0] != got[1]}
    assert wrong == {}, [m for m in svc.messages() if "submitting request" in m or "timeout" in m][-20:]
    deadline = waits.deadline(30)
    while True:
        messages = svc.messages()
        received = set(messages)
        worked = {worker_of(m) for m in messages}
        missing = [rid for rid in codes
                   if f"Request {rid} ({VHOST}) received from Quelvar WAF" not in received or rid not in worked]
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert missing == [], svc.lines()[-20:]


def start_service(backend, run, patch="", env=None, **kw):
    """The whole service with the small models, started."""
    api = FirewallApi(backend, vhosts=["*"])
    svc = run(api.base_url, **kw)
    api.install_models(svc.models_dir)
    svc.start(patch=patch, env=env)
    svc.wait_log("Quelvar AI ORV running on", timeout=120)
    return svc


# The analysis deadline (30 s) and the wait for a worker forked ahead (5 s)
# wide enough for a machine that the kills, and the tests beside them, keep
# busy: a request whose worker no kill met gets its verdict.
BUSY_SCALE = 0.5 * waits.FACTOR


def result_of(message):
    """The request id of an analysis worker's result line."""
    if message.startswith("Request ") and " processing result: " in message:
        return message.split()[1]


@pytest.mark.not_sanitized("thousands of requests under kills: the sanitizer's timing distorts the load")
@pytest.mark.parametrize("attempt", range(2))
def test_killed_workers_cost_only_their_own_requests(backend, fake_service, run, attempt):
    """20 clients, and three random workers killed every 10 ms for 8 s; then
    200 requests more. Debug on: every worker writes a line per zone as well
    as its result line, as a busy log does."""
    svc = start_service(backend, run, debug=True, wait_scale=BUSY_SCALE)
    main = svc.proc.pid
    address = ("127.0.0.1", svc.ml_port)
    clients = Clients(address, 20, f"k{attempt}-")
    try:
        killed = kill_workers(main, 8, 0.01, random.Random(attempt))
    finally:
        during = clients.stop()
    assert killed
    # A kill costs at most the request of the worker it hit (none when the
    # worker still waited for one).
    assert {code for _, code in during.values()} <= {"0", "1", "4"}, during
    assert 0 < sum(code == "4" for _, code in during.values()) <= len(killed)
    # Each kill has taken effect (a worker killed while it waited has been
    # seen gone) before the requests that must not meet it.
    waits.wait_until(lambda: all(has_ended(p) for p in killed), what="the killed workers to end")
    assert_served_and_logged(svc, Clients(address, 20, f"a{attempt}-", each=10), result_of)


@pytest.mark.not_sanitized("thousands of requests under kills: the sanitizer's timing distorts the load")
def test_a_stop_right_after_kills_ends_every_process(backend, fake_service, run):
    svc = start_service(backend, run, debug=True, wait_scale=BUSY_SCALE)
    main = svc.proc.pid
    clients = Clients(("127.0.0.1", svc.ml_port), 20, "s-")
    try:
        assert kill_workers(main, 4, 0.01, random.Random(7))
        began = time.monotonic()
        svc.proc.send_signal(signal.SIGTERM)
        # Within the stop's graces: 5 s for those sent SIGTERM, 5 s more for
        # those then killed.
        assert svc.wait_exit(12) == -signal.SIGTERM
    finally:
        clients.stop()
    waits.wait_until(lambda: not processes_of(main), timeout=12 - (time.monotonic() - began),
                     what="every process of the service to end")


# Workers that, for the requests named "big" and "flood", log what the log
# cannot take at once while the test has stopped the main process (and with
# it the log's listener): one record of 4 MB (its description not text, so
# written whole), or 8 MB in records of 20 KB. Every worker writes a line of
# its own.
LOGGING_WORKERS = """
import pathlib, time
marks = pathlib.Path(os.environ["ORV_TEST_MARKS"])
def logging_worker(q, jdata, request_id, vhost, *args):
    log = args[-2]
    if request_id in ("big", "flood"):
        (marks / "pid").write_text(str(os.getpid()))
        while not (marks / "go").exists():
            time.sleep(0.01)
        if request_id == "big":
            orv_core.log_processing(log, "info", "ml", ["x" * (4 << 20)])
        else:
            for i in range(400):
                orv_core.log_processing(log, "info", "ml", f"flood {i} " + "y" * 20000)
        (marks / "logged").touch()
        if request_id == "big":
            time.sleep(600)
    orv_core.log_processing(log, "info", "ml", f"Worker of {request_id} done")
    q.put(f"{request_id},0".encode())
orv_core._seams.replace_analysis_worker(logging_worker)
"""


def done_of(message):
    """The request id of a logging worker's own line."""
    if message.startswith("Worker of ") and message.endswith(" done"):
        return message.split()[2]


def threads_asleep(pid):
    """True when every thread of `pid` sleeps (waits in the kernel)."""
    with contextlib.suppress(OSError):
        return all(Path(t, "stat").read_text().rsplit(")", 1)[1].split()[0] == "S"
                   for t in Path(f"/proc/{pid}/task").iterdir())
    return False


@pytest.mark.parametrize("case", ["killed in the middle of a record", "ending with records waiting"])
def test_a_worker_the_log_cannot_keep_up_with_holds_nothing_up(backend, fake_service, run, tmp_path, case):
    """A worker logs while the listener is stopped: killed at the point where
    it is left with a record half written, or ending with records the log has
    not taken. It ends (by the kill, or within its bound by itself), and once
    the listener goes on, so does everything else."""
    marks = tmp_path / "marks"
    marks.mkdir()
    svc = start_service(backend, run, patch=LOGGING_WORKERS, env={"ORV_TEST_MARKS": str(marks)},
                        wait_scale=BUSY_SCALE)
    address = ("127.0.0.1", svc.ml_port)
    rid = "big" if case.startswith("killed") else "flood"
    first = threading.Thread(target=exchange, args=(address, analysis_request(rid, vhost=VHOST)))
    first.start()
    pid = int(waits.wait_until(lambda: (marks / "pid").exists() and (marks / "pid").read_text(),
                               what="the worker at work"))
    stop_process(svc.proc.pid)
    try:
        (marks / "go").touch()
        waits.wait_until(lambda: (marks / "logged").exists() and (threads_asleep(pid) or has_ended(pid)),
                         what="the records put")
        if rid == "big":
            with contextlib.suppress(ProcessLookupError):  # it may have ended by itself
                os.kill(pid, signal.SIGKILL)
        waits.wait_until(lambda: has_ended(pid), timeout=10, what="the worker's end")
    finally:
        os.kill(svc.proc.pid, signal.SIGCONT)
    first.join(waits.seconds(60))
    assert_served_and_logged(svc, Clients(address, 5, "n-", each=4, requests=REQUESTS[:1]), done_of)
    if rid == "flood":
        svc.proc.send_signal(signal.SIGTERM)
        svc.wait_exit()
        assert "An error occurred while storing log records to queue: " in svc.output()


# ---- the event collector killed --------------------------------------------------

def collector_of(svc):
    """The pid of the service's running event collector, or None."""
    pids = [p for p in children_of(svc.proc.pid) if process_name(p) == "orv-events" and not has_ended(p)]
    return pids[0] if len(pids) == 1 else None


def posted(backend, api):
    """The texts of every event posted so far."""
    return [base64.b64decode(row["description"]).decode()
            for r in backend.received(api.path("set_event")) for row in r.json()["events"]]


@pytest.mark.parametrize("event_status", [True, False], ids=["events on", "events off"])
def test_a_killed_event_collector_is_started_again(backend, fake_service, run, event_status):
    """SIGKILL in the middle of a post: the end is logged with the events of
    that post, a new collector sends what was logged since, and a stop still
    ends it. With the event status off, the new one drops events as the
    first did."""
    api = FirewallApi(backend, event_status=event_status)
    svc = run(api.base_url, debug=True)  # every post's debug line brings the next post
    svc.start()
    svc.wait_log("Quelvar AI ORV running on")
    first = waits.wait_until(lambda: collector_of(svc), what="the event collector")
    events = api.path("set_event")
    if event_status:
        # The ordinary run: the service's lines reach the back end.
        waits.wait_until(lambda: any(m.startswith("Quelvar AI ORV running on") for m in posted(backend, api)),
                         what="the start-up lines posted")
        backend.clear(events)
        held = backend.script(events, body={"status": "success"}, delay=waits.seconds(60), times=1)
        backend.script(events, body={"status": "success"})
        waits.wait_until(lambda: held.times == 0, what="a post held by the back end")
        sending = len(backend.received(events)[-1].json()["events"])
        ended = (f"The event collector ended with exit code -9: the {sending} events it was sending may not "
                 "have reached Quelvar WAF Event Collector")
    else:
        ended = "The event collector ended with exit code -9"
    os.kill(first, signal.SIGKILL)
    messages = svc.wait_log("The event collector has been started again")
    assert ended in messages, [m for m in messages if "event collector" in m]
    assert messages.index(ended) < messages.index("The event collector has been started again")
    second = waits.wait_until(lambda: collector_of(svc), what="the new event collector")
    assert second != first
    if event_status:
        # Events resume: the line about the end, and what was logged while
        # none ran, reach the back end.
        waits.wait_until(lambda: ended in posted(backend, api), what="the end's line posted")
    else:
        assert backend.received(events) == []
    svc.proc.send_signal(signal.SIGTERM)
    assert svc.wait_exit() == -signal.SIGTERM
    waits.wait_until(lambda: has_ended(second), timeout=10, what="the new collector's end with the service")


# A collector whose body ends as soon as it begins.
EVENT_COLLECTOR_ENDS = """
def log_and_event_collector(*args):
    raise SystemExit(3)
orv.log_and_event_collector = log_and_event_collector
"""


def test_a_collector_that_ends_at_once_is_started_once_a_cycle(backend, fake_service, run):
    api = FirewallApi(backend)
    svc = run(api.base_url)
    svc.start(patch=EVENT_COLLECTOR_ENDS)
    svc.wait_log("Quelvar AI ORV running on")
    ended = "The event collector ended with exit code 3"
    svc.wait_log(ended, count=3)
    ends = sum(m == ended for m in svc.messages())
    # One start a cycle's pause, before the cycle's first request.
    cycles = len(backend.received(api.path("get_dyn_wl_hash")))
    assert 3 <= ends <= cycles + 1
    assert svc.proc.poll() is None
