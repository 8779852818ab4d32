"""The pattern matcher of the API firewall under load, beside the matchers
before it, each application served by gunicorn in rounds taken in turn (the
machine is shared: each round's figures are set beside the other
applications' of the same round, and the ratios are the median of the
rounds').

Ordinary requests: the application of a document of 2,000 operations
(BENCH_ORDINARY_OPERATIONS) served with 2 workers; 8 keep-alive clients send
1,600 ordinary requests (BENCH_ORDINARY_REQUESTS) whose values a pattern
checks: listings whose query holds `q=abc` (`^[a-z]*$`) and creations whose
JSON body holds `"name": "chair 12"` (`^[A-Za-z0-9 _-]+$`). Per round: the
99th percentile of a request's time, requests a second, and the matches
decided in a child of a worker (a fork). Goal: no forks, and p99 and
requests a second no worse than the build before.

Long values from 9 clients: the same application, whose document has an
upload besides, whose base64 value a pattern checks; 9 keep-alive clients
send valid requests of 128 KiB, 512 KiB and 2 MiB values back to back for
BENCH_LONG_SECONDS a round (default 6): the requests served a second, those
refused, the matches per request (each match started, in the worker or in a
child of it) and the share of them decided in a child, and the processor
time of the worker and its children per request. Goal: no fewer requests
served than the build before, one match per request, none refused.

The applications: "base", the matcher of ef0c888 (this build's application
with that matcher's functions, or the application that the build in
BENCH_BASE_BUILD generates); "previous", the application that the build in
BENCH_PREVIOUS_BUILD generates (left out without it); "now".
BENCH_ORDINARY_ROUNDS and BENCH_ROUNDS set the rounds of ordinary requests
(default 10; 0 for none) and of each size of long values (default 4),
BENCH_LONG_SIZES the sizes in KiB ("128,512,2048").

    PYTHONPATH=build BENCH_PREVIOUS_BUILD=/path/to/build .venv/bin/python bench/api_firewall/bench_matcher_load.py
"""
import base64
import http.client
import json
import os
import shutil
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import orv_core

import bench_api_firewall as common
from bench_api_firewall import Client, Gunicorn, RecordingLogger, free_port, percentile

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "4"))
ORDINARY_ROUNDS = int(os.environ.get("BENCH_ORDINARY_ROUNDS", "10"))
ORDINARY_OPERATIONS = int(os.environ.get("BENCH_ORDINARY_OPERATIONS", "2000"))
ORDINARY_REQUESTS = int(os.environ.get("BENCH_ORDINARY_REQUESTS", "1600"))
ORDINARY_CLIENTS = 8
ORDINARY_WORKERS = 2
# The resources the ordinary requests go to: few enough that every
# operation's validator is made before the rounds.
ORDINARY_RESOURCES = 40
LONG_CLIENTS = 9
LONG_SIZES = [int(kib) << 10 for kib in os.environ.get("BENCH_LONG_SIZES", "128,512,2048").split(",") if kib]
LONG_SECONDS = float(os.environ.get("BENCH_LONG_SECONDS", "6"))
TRACE = "123e4567-e89b-12d3-a456-426614174000"

# The matcher of ef0c888: one match of a worker at a time with its request's
# whole time, any other tried for a slice of the worker's time and decided
# again in a child once the slice is cut.
BASE_MATCHER = {
    "match_in_child": """\
def match_in_child(search, text, timeout):
    readable, writable = os.pipe()
    try:
        pid = os.fork()
    except OSError:
        os.close(readable)
        os.close(writable)
        return None, 0.0
    if pid == 0:
        try:
            gc.disable()
            os.close(readable)
            answer = b'T'
            try:
                answer = b'1' if search(text, timeout=timeout) is not None else b'0'
            except TimeoutError:
                pass
            os.write(writable, answer)
        finally:
            os._exit(0)
    os.close(writable)
    answer = b''
    try:
        poll = select.poll()
        poll.register(readable, select.POLLIN)
        if poll.poll(MATCH_CHILD_WAIT * 1000):
            answer = os.read(readable, 1)
    finally:
        os.close(readable)
        if not answer:
            os.kill(pid, signal.SIGKILL)
        usage = os.wait4(pid, 0)[2]
    return {b'1': True, b'0': False}.get(answer), usage.ru_utime + usage.ru_stime
""",
    "pattern_search": """\
PATTERN_SLICE = 0.02
base_whole_time = threading.Lock()


def pattern_search(pattern, text, anchored=False):
    found = known_result(pattern, text, anchored)
    if found is not None:
        return found
    budget = pattern_budget.get()
    if budget is None:
        budget = [PATTERN_TIME]
    compiled = compiled_pattern(pattern)
    search = compiled.match if anchored else compiled.search
    whole = base_whole_time.acquire(blocking=False)
    timeout = max(budget[0] if whole else min(budget[0], PATTERN_SLICE), 0.0)
    start = thread_time()
    try:
        found = search(text, timeout=timeout) is not None
    except TimeoutError:
        found = None
    finally:
        if whole:
            base_whole_time.release()
    spent = thread_time() - start
    if found is None and whole and spent >= timeout * 0.9:
        budget[0] = 0.0
    elif found is None:
        budget[0] -= min(spent, PATTERN_SLICE)
        if budget[0] > 0.001:
            start = thread_time()
            found, spent = match_in_child(search, text, budget[0])
            budget[0] -= spent + thread_time() - start
    else:
        budget[0] -= spent
    if found is None:
        budget[0] = 0.0
        raise TimeoutError('Pattern {!r} could not be matched in time'.format(pattern))
    remember_result(pattern, text, anchored, found)
    return found
""",
}

# Each match started, in a worker or in a child of it, writes one byte to
# the file named by {counter!r}: "w" in a worker (a child of the gunicorn
# master, which loaded the application before it forked its workers), "c" in
# a child of a worker.
COUNTED_PATTERN = """\
def compiled_pattern(pattern):
    return CountedPattern(regex.compile(pattern))


MATCH_COUNTER = os.open({counter!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
MATCH_MASTER = os.getpid()


class CountedPattern:
    def __init__(self, compiled):
        self.compiled = compiled

    def match(self, text, timeout=None):
        os.write(MATCH_COUNTER, b'w' if os.getppid() == MATCH_MASTER else b'c')
        return self.compiled.match(text, timeout=timeout)

    def search(self, text, timeout=None):
        os.write(MATCH_COUNTER, b'w' if os.getppid() == MATCH_MASTER else b'c')
        return self.compiled.search(text, timeout=timeout)
"""

def applications(directory, doc):
    """By name, (api.py, schemas.json) of each application compared."""
    common.generate_document(directory, doc)
    now = (directory / "api.py").read_text(), directory / "schemas.json"
    base_build = os.environ.get("BENCH_BASE_BUILD")
    apps = {"base": common.generated_by(base_build, directory / "base-build", doc) if base_build
            else (common.with_functions(now[0], BASE_MATCHER), now[1])}
    if os.environ.get("BENCH_PREVIOUS_BUILD"):
        apps["previous"] = common.generated_by(os.environ["BENCH_PREVIOUS_BUILD"], directory / "previous-build", doc)
    apps["now"] = now
    return apps


class Served:
    """One application with its matches counted, served by gunicorn."""

    def __init__(self, directory, name, text, schemas, workers):
        run_dir = directory / name
        run_dir.mkdir()
        self.counter = run_dir / "matches"
        text = common.with_functions(text, {"compiled_pattern": COUNTED_PATTERN.format(counter=str(self.counter))})
        shutil.copy(schemas, run_dir / "schemas.json")
        (run_dir / "api.py").write_text(text.replace(str(schemas), str(run_dir / "schemas.json")))
        self.port = free_port()
        orv_core.create_qaf(str(run_dir / "qaf.py"), str(run_dir / "logging.conf"), "127.0.0.1", self.port,
                            RecordingLogger())
        self.server = Gunicorn(run_dir, run_dir / "logging.conf", self.port, workers=workers)
        self.key = json.loads((run_dir / "schemas.json").read_text()).popitem()[0]
        self.workers, self.seen = workers, set(self.server.workers())

    def matches(self):
        """(matches, those decided in a child) since the last call."""
        self.seen.update(self.server.workers())
        marks = self.counter.read_bytes() if self.counter.exists() else b""
        self.counter.write_bytes(b"")
        return len(marks), marks.count(b"c")

    def processor_seconds(self):
        """The processor time of the workers and of their reaped children,
        by worker."""
        return {pid: common.processor_seconds(pid) for pid in self.server.workers()}


def spent(before, after):
    """The processor time between two processor_seconds(); a worker that
    gunicorn started anew meanwhile counts from its start."""
    return sum(seconds - before.get(pid, 0.0) for pid, seconds in after.items())


def served_all(directory, apps, workers):
    served = {}
    try:
        for name, (text, schemas) in apps.items():
            served[name] = Served(directory, name, text, schemas, workers)
    except BaseException:
        for each in served.values():
            each.server.stop()
        raise
    return served


def in_turn(names, rounds):
    """The order of the applications in each round: each goes first as often."""
    order = list(names)
    for _ in range(rounds):
        yield list(order)
        order = order[1:] + order[:1]


# ---------------------------------------------------------------- ordinary requests

ITEM = json.dumps({"name": "chair 12", "price": 9.5, "tags": ["a", "b"], "owner": {"id": 3, "email": "a@b.example"}})


def ordinary_requests(count):
    """`count` ordinary requests, listings and creations in turn, over the
    bench's resources: (method, path, body, headers)."""
    out = []
    for i in range(count):
        r = i * 7 % ORDINARY_RESOURCES
        if i % 2:
            out.append(("POST", f"/v1/resource{r}/items", ITEM, {"Content-Type": "application/json"}))
        else:
            out.append(("GET", f"/v1/resource{r}/items?limit=10&q=abc", None, {"X-Trace-Id": TRACE}))
    return out


def send_all(served, requests, clients):
    """`requests` sent by `clients` keep-alive clients, each its share in
    turn: (seconds of each request, statuses other than 200, wall time)."""
    shares = [requests[i::clients] for i in range(clients)]
    started = threading.Barrier(clients + 1)

    def client(share):
        conn = http.client.HTTPConnection("127.0.0.1", served.port, timeout=60)
        times, failed = [], []
        started.wait()
        for method, path, body, headers in share:
            t = time.perf_counter()
            conn.request(method, f"/{served.key}{path}", body=body, headers=headers)
            response = conn.getresponse()
            response.read()
            times.append(time.perf_counter() - t)
            if response.status != 200:
                failed.append(response.status)
        conn.close()
        return times, failed

    with ThreadPoolExecutor(clients) as pool:
        results = [pool.submit(client, share) for share in shares]
        started.wait()
        t = time.perf_counter()
        results = [r.result() for r in results]
        wall = time.perf_counter() - t
    return [s for times, _ in results for s in times], [f for _, failed in results for f in failed], wall


def bench_document():
    """The document of ORDINARY_OPERATIONS operations and the upload."""
    doc = common.document(ORDINARY_OPERATIONS)
    doc["paths"].update(common.upload_document()["paths"])
    return doc


def ordinary_load(served):
    print(f"\nOrdinary requests: {ORDINARY_OPERATIONS} operations, {ORDINARY_WORKERS} workers, {ORDINARY_CLIENTS} "
          f"keep-alive clients, {ORDINARY_REQUESTS} requests whose values a pattern checks, {ORDINARY_ROUNDS} rounds")
    requests = ordinary_requests(ORDINARY_REQUESTS)
    rows = {name: [] for name in served}
    for each in served.values():  # every operation's validator made, in both workers
        send_all(each, ordinary_requests(8 * ORDINARY_RESOURCES), ORDINARY_CLIENTS)
        each.matches()
    for order in in_turn(served, ORDINARY_ROUNDS):
        for name in order:
            times, failed, wall = send_all(served[name], requests, ORDINARY_CLIENTS)
            matches, forked = served[name].matches()
            rows[name].append((percentile(times, 0.99), len(requests) / wall, forked, matches, len(failed)))
        print("  " + "   ".join(f"{name} p99 {rows[name][-1][0] * 1000:6.1f} ms {rows[name][-1][1]:6.0f}/s "
                                f"forks {rows[name][-1][2]:3d}" for name in served), flush=True)
    for name, runs in rows.items():
        print(f"  {name:8s} p99 {percentile([r[0] for r in runs], 0.5) * 1000:6.1f} ms (median of rounds)   "
              f"{percentile([r[1] for r in runs], 0.5):6.0f} requests/s   forks {sum(r[2] for r in runs)} of "
              f"{sum(r[3] for r in runs)} matches   not 200: {sum(r[4] for r in runs)}")
    for other in [name for name in rows if name != "now"]:
        pairs = list(zip(rows["now"], rows[other]))
        print(f"  now / {other}: p99 {median_ratio(pairs, 0):.2f}   requests/s {median_ratio(pairs, 1):.2f}   "
              f"(median of the rounds' ratios; goal: p99 at most 1, requests/s at least 1, no forks now)")


def median_ratio(pairs, field):
    return percentile([a[field] / b[field] for a, b in pairs], 0.5)


# ---------------------------------------------------------------- long values from 9 clients

def long_round(served, body, seconds):
    """LONG_CLIENTS clients sending `body` back to back for `seconds`:
    (served, refused, wall time)."""
    stop, counts, lock = time.monotonic() + seconds, {"served": 0, "refused": 0}, threading.Lock()
    started = threading.Barrier(LONG_CLIENTS)

    def client():
        c = Client(served.port)
        started.wait()
        while time.monotonic() < stop:
            status, _ = c.send("POST", f"/{served.key}/upload", body)
            with lock:
                counts["served" if status == 200 else "refused"] += 1

    t = time.perf_counter()
    threads = [threading.Thread(target=client) for _ in range(LONG_CLIENTS)]
    for each in threads:
        each.start()
    for each in threads:
        each.join()
    return counts["served"], counts["refused"], time.perf_counter() - t


def long_values(served):
    print(f"\nLong values from {LONG_CLIENTS} clients: {ORDINARY_WORKERS} workers, valid requests whose base64 value "
          f"a pattern checks, sent back to back for {LONG_SECONDS:.0f} s a round, {ROUNDS} rounds")
    for size in LONG_SIZES:
        body = json.dumps({"data": base64.b64encode(os.urandom(size * 3 // 4)).decode()})
        rows = {name: [] for name in served}
        for each in served.values():  # the operation's validator made
            long_round(each, body, 0.5)
            each.matches()
        for order in in_turn(served, ROUNDS):
            for name in order:
                cpu = served[name].processor_seconds()
                done, refused, wall = long_round(served[name], body, LONG_SECONDS)
                matches, forked = served[name].matches()
                answered = max(done + refused, 1)
                rows[name].append((done / wall, refused, matches / answered, forked / max(matches, 1),
                                   spent(cpu, served[name].processor_seconds()) / answered))
        for name, runs in rows.items():
            print(f"  {name:8s} {size >> 10:5d} KiB: served {percentile([r[0] for r in runs], 0.5):6.1f}/s "
                  f"(median of rounds)   refused {sum(r[1] for r in runs)}   matches per request "
                  f"{sum(r[2] for r in runs) / len(runs):4.2f}   in a child {sum(r[3] for r in runs) / len(runs):4.0%}"
                  f"   processor time {sum(r[4] for r in runs) / len(runs) * 1000:6.1f} ms per request   workers' RSS "
                  f"{common.rss_mb(served[name].server.workers()):5.0f} MB", flush=True)
        for other in [name for name in rows if name != "now"]:
            pairs = list(zip(rows["now"], rows[other]))
            print(f"  {size >> 10:5d} KiB: now / {other}: served {median_ratio(pairs, 0):.2f}   processor time per "
                  f"request {median_ratio(pairs, 4):.2f}   (median of the rounds' ratios; goal: served at least 1, one "
                  f"match per request, none refused)")


def main():
    with tempfile.TemporaryDirectory(prefix="bench-matcher-") as tmp:
        os.environ["PATH"] = f"{common.FakeService.BIN}:{os.environ['PATH']}"
        os.environ["ORV_TEST_SERVICE_LOG"] = str(common.FakeService(Path(tmp)).log_file)
        directory = Path(tmp)
        served = served_all(directory, applications(directory, bench_document()), ORDINARY_WORKERS)
        try:
            if ORDINARY_ROUNDS:
                ordinary_load(served)
            long_values(served)
            print("\nWorkers that gunicorn started anew: " + "   ".join(
                f"{name} {len(each.seen) - each.workers}" for name, each in served.items()))
        finally:
            for each in served.values():
                each.server.stop()


if __name__ == "__main__":
    main()
