"""Load run of the analysis server: 1,000 concurrent clients, then 2,000
sequential requests, against a server running in a process of its own with
real small models. Reports the answers by code, the time-outs, and the
server's threads, descriptors, child processes and memory before, between and
after the phases. Expected: every answer is the request's real verdict (0 or
1), no time-out, and nothing left growing once the load has passed.

Then the management server of the same process, with the shipped settings
(a request of at most mgmt_max_request_bytes, 1 MiB, received within the
server's 10-s timeout, and mgmt_max_held_bytes, 48 MiB, for all its
connections together): real requests (GeoIP look-ups of a private address,
nginx reloads through the tests' `service` stand-in) answered alone, then
again while 200 hostile clients hold the socket (half send without end, half
send nothing), in two rounds, with the threads and the memory of the process
(resident, and its peak as the kernel keeps it) before, at their peak and
after each round, and the real requests' latency next to the one measured
alone. Expected: every real request answered, the endless senders cut at the
request bound or at the memory budget, the silent ones answered at the time
limit, memory at its peak within the budget of the baseline, threads back
where they were and memory no higher after the second round than after the
first.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/server_load/load_server.py

Between the two, the analysis socket with the shipped settings (a request of
at most max_request_bytes, 64 MiB, received within the server's 90-s
timeout, and max_held_bytes, 384 MiB, for all its connections together):
real requests alone, then while 40 local clients each send 60 MiB of a
request they never finish and hold it (reconnecting when they are cut), with
the process's peak growth (VmHWM, reset before) next to the budget and the
real requests' answers and latency next to those alone; then one 60 MiB JSON
request of nested empty lists (whose parse would take about 1.5 GB) alone,
its answer and the peak growth. Expected: every real request its verdict, the
growth within the budget and a small constant, the costly request refused
before its parse.

Then, each in a server process of its own, against this build and, side by
side, a former one (BENCH_FORMER_BUILD: the directory of its modules, such as
another tree's build/): 24 uploads of 8 MB sent at once, each judged by the
models (and 48), their text ASCII or holding one emoji (a character past the
basic plane, which the interpreter keeps in four bytes with every other of
the text), with their verdicts, the process's peak growth and what it
still holds once their threads have ended (`--uploads` runs that alone); then a
process at the usual soft limit of 1,024 descriptors (64 of them held as the
whole service's own work holds them) while a client holds 1,000 idle
connections on its analysis socket, opened again as soon as they are
closed, and the firewall's requests (analysis requests, GeoIP requests,
keyed reloads) go on; then the admission's rounds: 500 analysis requests
sent at once at that limit, alone and beside 1,000 connections that send
nothing or "{" and stop, each followed by keyed reloads and GeoIP requests,
and the management socket at the unit's 16,384 beside 1,000 stopped ones.
Expected: every upload its verdict with the growth within the budget, every
request its answer.

BENCH_CONCURRENT and BENCH_SEQUENTIAL change the two counts;
BENCH_ML_HOLDERS (40) and BENCH_ML_SECONDS (20) the analysis socket's run;
BENCH_MGMT_HOSTILE (200) and BENCH_MGMT_SECONDS (15 a round: past the time
limit) the management run; BENCH_UPLOADS (24) and BENCH_IDLE (1000) the last
two, BENCH_BURST (500) and BENCH_IDLE the admission rounds.
"""
import base64
import collections
import contextlib
import hashlib
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.mlclient import analysis_request, exchange, idle_connections  # noqa: E402
from support.peak_memory import restart_peak  # noqa: E402
from support.service_run import children_of  # noqa: E402

CONCURRENT = int(os.environ.get("BENCH_CONCURRENT", "1000"))
SEQUENTIAL = int(os.environ.get("BENCH_SEQUENTIAL", "2000"))
ATTACK = "id=1 union select password from users"
ML_HOLDERS = int(os.environ.get("BENCH_ML_HOLDERS", "40"))
ML_SECONDS = float(os.environ.get("BENCH_ML_SECONDS", "20"))
ML_HELD = 60 << 20
MGMT_HOSTILE = int(os.environ.get("BENCH_MGMT_HOSTILE", "200"))
MGMT_SECONDS = float(os.environ.get("BENCH_MGMT_SECONDS", "15"))
MGMT_KEY = "bench-key"
UPLOADS = int(os.environ.get("BENCH_UPLOADS", "24"))
UPLOAD_BYTES = 8_000_000
IDLE = int(os.environ.get("BENCH_IDLE", "1000"))
BURST = int(os.environ.get("BENCH_BURST", "500"))
IDLE_SECONDS = 60
ERR = b'{"status": "error"}'
SERVICE_STAND_IN = os.path.join(HERE, "..", "..", "tests", "support", "bin")


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def serve(log_path, descriptor_limit=None):
    """The server process: real models, the analysis server, a log file.
    With `descriptor_limit`, its soft RLIMIT_NOFILE is that, and it opens 64
    descriptors as the whole service's own work holds them (its log, its
    manager and back-end connections, the event collector's pipes)."""
    if descriptor_limit:
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        service_files = [open(os.devnull) for _ in range(64)]  # noqa: F841
    else:
        raise_descriptor_limit()
    import orv_core
    from support.line_log import LineLog
    from support.models import trained_maps

    rf, vect = trained_maps()
    log = LineLog(log_path)
    server = orv_core.MLServer(True, ["shop.test"], [rf], [vect], ["shop.test"], "k", "http://127.0.0.1:1/",
                               {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)
    mgmt = orv_core.MGMTServer(MGMT_KEY, "", {}, {}, "127.0.0.1", 0, log, False)
    servers = [server, mgmt]
    for s in servers:
        threading.Thread(target=s.serve_forever).start()
    settings = orv_core.settings
    print(server.server_address[1], mgmt.server_address[1], settings.mgmt_max_request_bytes,
          settings.mgmt_max_held_bytes, mgmt.timeout, settings.max_held_bytes, flush=True)
    # Until the load generator closes our input; read from the descriptor, as
    # a worker's start closes sys.stdin and must not meet its lock held.
    while os.read(0, 4096):
        pass
    for s in servers:
        s.shutdown()
        s.server_close()


def snapshot(pid):
    status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status") if ":" in line)
    return {
        "threads": int(status["Threads"]),
        "descriptors": len(os.listdir(f"/proc/{pid}/fd")),
        "children": len(children_of(pid)),
        "rss MB": int(status["VmRSS"].split()[0]) // 1024,
        "hwm MB": int(status["VmHWM"].split()[0]) // 1024,
    }


def settled(pid, baseline, wait=30.0):
    """The server's figures once its handler threads and workers have ended."""
    deadline = time.monotonic() + wait
    while True:
        snap = snapshot(pid)
        if (snap["threads"] <= baseline["threads"] and snap["children"] <= baseline["children"]) or \
                time.monotonic() > deadline:
            return snap
        time.sleep(0.2)


def request(i):
    attack = i % 2 == 1
    req = analysis_request(f"load-{i}", "shop.test", uri="/catalog/products/list.html",
                           args=ATTACK if attack else "page=2&sort=price",
                           ua="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
                           cookie="sessionid=ab12cd34ef; theme=dark")
    return json.dumps(req).encode(), (f"load-{i},1,ARGS" if attack else f"load-{i},0").encode()


def run_one(address, i, tally, lock):
    data, expected = request(i)
    try:
        reply = exchange(address, data, timeout=180)
    except OSError as e:
        outcome = f"client error {type(e).__name__}"
    else:
        if reply == expected:
            outcome = "real verdict " + reply.split(b",")[1].decode()
        else:
            outcome = "other answer " + (reply.split(b",")[1].decode() if b"," in reply else reply[:40].decode())
    with lock:
        tally[outcome] += 1


def concurrent_phase(address, n):
    tally, lock = collections.Counter(), threading.Lock()
    barrier = threading.Barrier(n)

    def client(i):
        barrier.wait()
        run_one(address, i, tally, lock)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return tally, time.perf_counter() - start


def sequential_phase(address, n):
    tally, lock = collections.Counter(), threading.Lock()
    start = time.perf_counter()
    for i in range(n):
        run_one(address, i, tally, lock)
    return tally, time.perf_counter() - start


# ---- the analysis socket's budget ---------------------------------------------


def real_run(answered_right, until, first=0):
    """Real requests one after the other (answered_right(i): True when the
    i-th got its right answer) until the time `until`; their latencies and
    the number answered wrongly."""
    latencies, wrong, i = [], 0, first
    while True:
        start = time.perf_counter()
        wrong += not answered_right(i)
        latencies.append(time.perf_counter() - start)
        i += 1
        if time.monotonic() >= until:
            return latencies, wrong


def real_ml_request(address, i):
    """One real analysis request; True when it got its verdict."""
    data, expected = request(i)
    try:
        return exchange(address, data, timeout=180) == expected
    except OSError:
        return False


def real_ml_run(address, until, first=0):
    return real_run(lambda i: real_ml_request(address, i), until, first)


def peak_growth_mb(pid, call):
    """Runs `call`; the process's peak resident memory during it over its
    resident memory before (MB), and the call's result."""
    restart_peak(pid)
    before = snapshot(pid)["rss MB"]
    result = call()
    return snapshot(pid)["hwm MB"] - before, result


def ml_budget_phase(server_pid, address, budget):
    real_ml_run(address, time.monotonic() + 1)  # warm-up
    alone, wrong_alone = real_ml_run(address, time.monotonic() + 5)
    stop, tally, lock = threading.Event(), collections.Counter(), threading.Lock()
    held = b'{"body": "' + b"Q" * ML_HELD
    holders = [threading.Thread(target=waiting_client, args=(address, stop, tally, lock, "holders", held, 0.2))
               for _ in range(ML_HOLDERS)]

    def attacked():
        for t in holders:
            t.start()
        try:
            return real_ml_run(address, time.monotonic() + ML_SECONDS, first=1_000_000)
        finally:
            stop.set()
            for t in holders:
                t.join()

    growth, (loaded, wrong_loaded) = peak_growth_mb(server_pid, attacked)
    costly = b'{"a": [' + b"[]," * (ML_HELD // 3) + b'[]]}'
    costly_growth, costly_reply = peak_growth_mb(server_pid, lambda: exchange(address, costly, timeout=180))

    def p(values, q):
        return statistics.quantiles(values, n=100)[q - 1] * 1000

    budget_mb = budget >> 20
    print(f"\nanalysis socket: {ML_HOLDERS} clients each holding {ML_HELD >> 20} MiB for {ML_SECONDS:.0f} s "
          f"(max_held_bytes {budget}, {budget_mb} MB)")
    print(f"peak growth under the holders: {growth} MB, the budget {budget_mb} MB "
          f"(ratio {growth / budget_mb:.2f}; held at once without a budget: {ML_HOLDERS * (ML_HELD >> 20)} MB)")
    print("holders: " + ", ".join(f"{k}: {v}" for k, v in sorted(tally.items())))
    print(f"real requests alone:        {len(alone)} answered, {wrong_alone} without their verdict, "
          f"p50 {p(alone, 50):.1f} ms, p99 {p(alone, 99):.1f} ms")
    print(f"real requests under holders: {len(loaded)} answered, {wrong_loaded} without their verdict, "
          f"p50 {p(loaded, 50):.1f} ms, p99 {p(loaded, 99):.1f} ms")
    print(f"ratio under holders / alone: p50 {p(loaded, 50) / p(alone, 50):.2f}, "
          f"p99 {p(loaded, 99) / p(alone, 99):.2f}")
    print(f"one {len(costly) >> 20} MiB request of nested empty lists: {costly_reply.decode()!r}, "
          f"peak growth {costly_growth} MB, the budget {budget_mb} MB")
    ok = (wrong_alone == 0 and wrong_loaded == 0 and growth <= budget_mb + 64 and costly_reply == ERR
          and costly_growth <= budget_mb)
    print("result: " + ("every real request its verdict, growth within the budget, the costly parse refused"
                        if ok else "FAULTS, see above"))
    return ok


# ---- the management socket --------------------------------------------------


def real_mgmt_request(address, i):
    """One real management request; True when it got its right answer. Every
    tenth is an nginx reload (no reply: the server closes the connection),
    the others a GeoIP look-up of a private address (the failure form)."""
    if i % 10 == 0:
        req = {"command": "service nginx reload", "lic_key_sha1": hashlib.sha1(MGMT_KEY.encode()).hexdigest()}
        expected = b""
    else:
        req = {"geoip": "10.0.0.1", "request_id": f"m{i}"}
        expected = b'{"status": "fail", "request_id": "m%d"}' % i
    try:
        return exchange(address, req, timeout=60) == expected
    except OSError:
        return False


def real_mgmt_run(address, until):
    return real_run(lambda i: real_mgmt_request(address, i), until)


def endless_sender(address, stop, tally, lock):
    """Sends "{" and then without end; reconnects when the server cuts it."""
    chunk = b"x" * 65536
    while not stop.is_set():
        try:
            with socket.create_connection(address, timeout=30) as s:
                s.sendall(b"{")
                while not stop.is_set():
                    s.sendall(chunk)
        except OSError:
            with lock:
                tally["endless senders cut"] += 1


def waiting_client(address, stop, tally, lock, kind, sent=b"", pause=0.0):
    """Connects, sends `sent` (a request it never finishes, or nothing) and
    waits until the server answers or cuts it; then again, `pause` later.
    Its outcomes are counted under `kind`."""
    while not stop.is_set():
        try:
            with socket.create_connection(address, timeout=30) as s:
                s.sendall(sent)
                s.settimeout(0.2)
                while not stop.is_set():
                    try:
                        reply = s.recv(100)
                    except socket.timeout:
                        continue
                    with lock:
                        tally[f"{kind} answered" if reply == ERR else f"{kind} closed"] += 1
                    break
        except OSError:
            with lock:
                tally[f"{kind} failed"] += 1
        stop.wait(pause)


def silent_client(address, stop, tally, lock):
    """Connects and sends nothing; reconnects when the server answers."""
    waiting_client(address, stop, tally, lock, "silent clients")


class Peak:
    """The highest thread count of a process, sampled, and its highest
    resident memory as the kernel keeps it (VmHWM, reset at the start where
    the kernel allows it; otherwise sampled as well)."""

    def __init__(self, pid):
        self.pid, self.threads, self.rss = pid, 0, 0
        self.reset = restart_peak(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample)
        self._thread.start()

    def _sample(self):
        while not self._stop.wait(0.1):
            snap = snapshot(self.pid)
            self.threads, self.rss = max(self.threads, snap["threads"]), max(self.rss, snap["rss MB"])

    def stop(self):
        self._stop.set()
        self._thread.join()
        if self.reset:
            self.rss = max(self.rss, snapshot(self.pid)["hwm MB"])


def hostile_round(server_pid, address):
    """The hostile clients for MGMT_SECONDS while real requests go on; the
    process's peak, the clients' outcomes, the real requests' latencies and
    how many were answered wrongly."""
    stop, tally, lock = threading.Event(), collections.Counter(), threading.Lock()
    hostile = [threading.Thread(target=endless_sender if i % 2 else silent_client, args=(address, stop, tally, lock))
               for i in range(MGMT_HOSTILE)]
    peak = Peak(server_pid)
    for t in hostile:
        t.start()
    loaded, wrong = real_mgmt_run(address, time.monotonic() + MGMT_SECONDS)
    stop.set()
    for t in hostile:
        t.join()
    peak.stop()
    return peak, tally, loaded, wrong


def mgmt_phase(server_pid, address, settings):
    real_mgmt_run(address, time.monotonic() + 1)  # warm-up
    before = settled(server_pid, snapshot(server_pid))
    alone, wrong_alone = real_mgmt_run(address, time.monotonic() + 5)
    rows, loaded, wrong_loaded, tally = [("before", before["threads"], before["rss MB"])], [], 0, collections.Counter()
    for n in (1, 2):  # a second round shows whether anything is left growing
        peak, got, latencies, wrong = hostile_round(server_pid, address)
        after = settled(server_pid, before)
        rows += [(f"peak in round {n}", peak.threads, peak.rss), (f"after round {n}", after["threads"], after["rss MB"])]
        tally.update(got)
        loaded += latencies
        wrong_loaded += wrong

    def p(values, q):
        return statistics.quantiles(values, n=100)[q - 1] * 1000

    max_request, max_held, timeout = settings
    print(f"\nmanagement socket: {MGMT_HOSTILE} hostile clients, two rounds of {MGMT_SECONDS:.0f} s "
          f"(mgmt_max_request_bytes {max_request}, mgmt_max_held_bytes {max_held}, time limit {timeout:g} s)")
    print(f"{'':<26}{'threads':>9}{'rss MB':>8}")
    for name, threads, rss in rows:
        print(f"{name:<26}{threads:>9}{rss:>8}")
    print("hostile clients: " + ", ".join(f"{k}: {v}" for k, v in sorted(tally.items())))
    print(f"real requests alone:      {len(alone)} answered, {wrong_alone} wrong, "
          f"p50 {p(alone, 50):.2f} ms, p99 {p(alone, 99):.2f} ms")
    print(f"real requests under load: {len(loaded)} answered, {wrong_loaded} wrong, "
          f"p50 {p(loaded, 50):.2f} ms, p99 {p(loaded, 99):.2f} ms")
    print(f"ratio under load / alone: p50 {p(loaded, 50) / p(alone, 50):.2f}, "
          f"p99 {p(loaded, 99) / p(alone, 99):.2f}")
    after_first, after_second = rows[2], rows[4]
    peak_rss = max(rows[1][2], rows[3][2])
    print(f"peak over before: {peak_rss - before['rss MB']} MB (the budget: {max_held >> 20} MB)")
    ok = (wrong_alone == 0 and wrong_loaded == 0 and after_second[1] <= before["threads"]
          and after_second[2] <= after_first[2] + 16
          and peak_rss - before["rss MB"] <= 2 * (max_held >> 20)
          and tally["endless senders cut"] > 0 and tally["silent clients answered"] > 0)
    print("result: " + ("every real request answered, the hostile clients cut, memory within the budget, "
                        "threads back, memory not growing" if ok else "FAULTS, see above"))
    return ok


# ---- large uploads at once; idle connections at the usual descriptor limit --


def start_server(log_path, build=None, descriptor_limit=None):
    """A server process (see serve) of this tree's build, or of `build` (a
    directory holding the modules of another build); its process and the
    first line it prints."""
    env = dict(os.environ, PATH=f"{os.path.abspath(SERVICE_STAND_IN)}{os.pathsep}{os.environ.get('PATH', '')}")
    env.pop("ORV_TEST_SERVICE_LOG", None)
    env.pop("ORV_TEST_SERVICE_RC_FILE", None)
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build, os.path.join(HERE, "..", "..", "tests")])
    args = [sys.executable, __file__, "--serve", log_path] + ([str(descriptor_limit)] if descriptor_limit else [])
    server = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    return server, server.stdout.readline().split()


@contextlib.contextmanager
def served_by(name, build, phase, descriptor_limit=None):
    """A server process of the build `name` for one phase; yields its pid
    and its analysis and management addresses, and stops it after the
    phase."""
    log_path = f"/tmp/orv-load-{phase}-{os.getpid()}-{name}.log"
    server, ports = start_server(log_path, build, descriptor_limit=descriptor_limit)
    try:
        yield server.pid, ("127.0.0.1", int(ports[0])), ("127.0.0.1", int(ports[1]))
    finally:
        server.stdin.close()
        server.wait(60)
        os.unlink(log_path)


def builds():
    """(name, build) of the runs side by side: this tree's, and the former
    one when BENCH_FORMER_BUILD names its directory."""
    former = os.environ.get("BENCH_FORMER_BUILD")
    return [("now", None)] + ([("former", former)] if former else [])


# The uploads' text: ASCII, or holding one character past the basic plane
# (an emoji), which makes the interpreter keep every character in four bytes.
UPLOAD_TEXTS = {"ASCII": b"", "one emoji": "\U0001F600".encode()}


def upload_request(i, text="ASCII"):
    tail = UPLOAD_TEXTS[text]
    body = (b"Lorem ipsum dolor sit amet, consectetur adipiscing elit.\n" * 110_000)[:UPLOAD_BYTES * 3 // 4 - len(tail)]
    body += tail
    req = analysis_request(f"up-{i}", "shop.test", uri="/upload", ua="Mozilla/5.0")
    req["body"] = base64.b64encode(body).decode()
    return json.dumps(req).encode()


def uploads_round(address, pid, n, text):
    """n uploads sent at once: their verdicts, the process's peak growth, and
    what it still holds over where it began once their threads have ended
    (MB)."""
    data = upload_request(0, text)
    tally, lock, barrier = collections.Counter(), threading.Lock(), threading.Barrier(n)

    def client(i):
        text = data.replace(b'"up-0"', b'"up-%d"' % i)
        barrier.wait()
        try:
            reply = exchange(address, text, timeout=180)
            outcome = "verdict" if reply == b"up-%d,0" % i else "error reply" if reply == ERR else "other answer"
        except OSError as e:
            outcome = f"client error {type(e).__name__}"
        with lock:
            tally[outcome] += 1

    def run():
        threads = [threading.Thread(target=client, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    before = snapshot(pid)
    growth, _ = peak_growth_mb(pid, run)
    return tally, growth, settled(pid, before)["rss MB"] - before["rss MB"]


def uploads_phase(budget):
    """UPLOADS uploads of 8 MB at once (and twice as many), their text ASCII
    or holding one emoji, each judged by the real models, against this build
    and the former one."""
    rounds = [(text, n) for text in UPLOAD_TEXTS for n in (UPLOADS, 2 * UPLOADS)]
    rows = []
    for name, build in builds():
        with served_by(name, build, "uploads") as (pid, address, _):
            exchange(address, request(0)[0])  # the worker pool
            for text, n in rounds:
                tally, growth, held = uploads_round(address, pid, n, text)
                rows.append((name, text, n, tally, growth, held))
    print(f"\nanalysis socket: uploads of {UPLOAD_BYTES / 1e6:.0f} MB sent at once (max_held_bytes {budget}, "
          f"{budget >> 20} MB), each judged by the models")
    verdicts = {}
    for name, text, n, tally, growth, held in rows:
        verdicts[(name, text, n)] = tally["verdict"]
        print(f"{name:<8}{text:<10}{n:>4} at once: {tally['verdict']:>3} verdicts; "
              + ", ".join(f"{k}: {v}" for k, v in sorted(tally.items()) if k != "verdict")
              + f"  (peak growth {growth} MB, {held} MB still held after)")
    for text, n in rounds:
        if ("former", text, n) in verdicts:
            now, former = verdicts[("now", text, n)], verdicts[("former", text, n)]
            print(f"verdicts, {text}, {n} at once, now / former: {now} / {former} = {now / max(1, former):.2f}")
    ok = all(verdicts[("now", text, n)] == n for text, n in rounds) and \
        all(growth <= (budget >> 20) for name, _, _, _, growth, _ in rows if name == "now")
    print("result: " + ("every upload its verdict, the growth within the budget" if ok else "FAULTS, see above"))
    return ok


def idle_round(ml_address, mgmt_address):
    """IDLE idle connections held on the analysis socket while the firewall's
    ordinary requests go on: how many of each got their answer, and the idle
    ones' outcomes."""
    got, sent = collections.Counter(), collections.Counter()
    start = time.monotonic()
    with idle_connections(ml_address, IDLE) as idle:
        time.sleep(3)  # all of them made
        for i in range(20):
            if time.monotonic() - start > IDLE_SECONDS:
                break
            data, expected = request(i)
            asks = [("analysis requests", ml_address, data, expected),
                    ("GeoIP requests", mgmt_address, {"geoip": "10.0.0.1", "request_id": f"g{i}"},
                     b'{"status": "fail", "request_id": "g%d"}' % i)]
            if i % 4 == 0:  # a reload has no reply: the server closes the connection
                key = hashlib.sha1(MGMT_KEY.encode()).hexdigest()
                asks.append(("keyed reloads", mgmt_address,
                             {"command": "service nginx reload", "lic_key_sha1": key}, b""))
            for kind, address, req, answer in asks:
                sent[kind] += 1
                try:
                    got[kind] += exchange(address, req, timeout=10) == answer
                except OSError:
                    pass
    return sent, got, {"closed by the server": idle["closed"]}


def idle_phase():
    """IDLE idle connections at a soft limit of 1,024 descriptors, against
    this build and the former one."""
    results = []
    for name, build in builds():
        with served_by(name, build, "idle", descriptor_limit=1024) as (_, ml_address, mgmt_address):
            for i in range(4):  # the worker pool, the first manager connections
                exchange(ml_address, request(i)[0])
                exchange(mgmt_address, {"geoip": "10.0.0.1"})
            results.append((name, *idle_round(ml_address, mgmt_address)))
    print(f"\n{IDLE} idle connections held on the analysis socket of a process at a soft limit of 1,024 "
          f"descriptors (64 of them its own work's), while the firewall's requests go on")
    answered = {}
    for name, sent, got, idle in results:
        answered[name] = sum(got.values())
        print(f"{name:<8}" + ", ".join(f"{kind}: {got[kind]} of {sent[kind]}" for kind in sent)
              + "; idle: " + ", ".join(f"{k}: {v}" for k, v in idle.items()))
    if "former" in answered:
        print(f"answered, now / former: {answered['now']} / {answered['former']} "
              f"= {answered['now'] / max(1, answered['former']):.2f}")
    name, sent, got, _ = results[0]
    ok = got == sent
    print("result: " + ("every request answered" if ok else "FAULTS, see above"))
    return ok


# ---- admission: a burst at the usual limit; hostile connections that stop --


def admission_round(ml_address, mgmt_address, hostile_on, sent):
    """BURST analysis requests at once beside IDLE connections that send
    `sent` and stop (none when `hostile_on` is None), then keyed reloads and
    GeoIP requests one after the other: how many got their answer."""
    from support.mlclient import ordinary_requests

    got = {}
    with (idle_connections(hostile_on, IDLE, sent=sent) if hostile_on else contextlib.nullcontext()):
        if hostile_on:
            time.sleep(3)  # all of them made, and handed over
        tally = ordinary_requests(ml_address, BURST)
        got["verdicts"] = (tally["verdict"], BURST)
        key = hashlib.sha1(MGMT_KEY.encode()).hexdigest()
        answered = 0
        for i in range(10):
            try:
                answered += exchange(mgmt_address, {"command": "service nginx reload", "lic_key_sha1": key},
                                     timeout=10) == b""
                answered += exchange(mgmt_address, {"geoip": "10.0.0.1", "request_id": f"g{i}"}, timeout=10) \
                    == b'{"status": "fail", "request_id": "g%d"}' % i
            except OSError:
                pass
        got["management answers"] = (answered, 20)
    return got


def admission_phase():
    """A burst of BURST requests at once at a soft limit of 1,024 descriptors,
    alone and beside IDLE connections that send nothing or "{" and stop, and
    the management socket beside IDLE stopped ones at the unit's 16,384,
    against this build and the former one."""
    rounds = [("burst at 1,024 alone", 1024, None, b""),
              ("burst at 1,024 beside idle connections", 1024, "ml", b""),
              ("burst at 1,024 beside stopped requests", 1024, "ml", b"{"),
              ("management at 16,384 beside stopped requests", 16384, "mgmt", b"{")]
    rows = []
    for name, build in builds():
        for title, limit, hostile, sent in rounds:
            with served_by(name, build, "admission", descriptor_limit=limit) as (_, ml_address, mgmt_address):
                for i in range(4):  # the worker pool
                    exchange(ml_address, request(i)[0])
                target = {"ml": ml_address, "mgmt": mgmt_address}.get(hostile)
                rows.append((name, title, admission_round(ml_address, mgmt_address, target, sent)))
    print(f"\n{BURST} analysis requests at once, then 10 keyed reloads and 10 GeoIP requests, beside {IDLE} "
          f"connections that send nothing or \"{{\" and stop (opened again as they are closed)")
    for name, title, got in rows:
        print(f"{name:<8}{title:<48}" + ", ".join(f"{k}: {a} of {n}" for k, (a, n) in got.items()))
    ok = all(a == n for name, _, got in rows if name == "now" for a, n in got.values())
    print("result: " + ("every request answered" if ok else "FAULTS, see above"))
    return ok


def main():
    if sys.argv[1:2] == ["--serve"]:
        serve(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None)
        return
    if sys.argv[1:2] == ["--uploads"]:  # that phase alone, with the shipped budget
        import orv_core
        sys.exit(0 if uploads_phase(orv_core.settings.max_held_bytes) else 1)
    raise_descriptor_limit()
    log_path = f"/tmp/orv-load-{os.getpid()}.log"
    env = dict(os.environ, PATH=f"{os.path.abspath(SERVICE_STAND_IN)}{os.pathsep}{os.environ.get('PATH', '')}")
    env.pop("ORV_TEST_SERVICE_LOG", None)
    env.pop("ORV_TEST_SERVICE_RC_FILE", None)
    server = subprocess.Popen([sys.executable, __file__, "--serve", log_path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    try:
        ml_port, mgmt_port, max_request, max_held, timeout, ml_budget = server.stdout.readline().split()
        ml_port, mgmt_port, mgmt_settings = int(ml_port), int(mgmt_port), (int(max_request), int(max_held),
                                                                            float(timeout))
        address = ("127.0.0.1", ml_port)
        for i in range(20):  # warm-up: first imports, first manager connections
            exchange(address, request(i)[0])
        before = settled(server.pid, snapshot(server.pid))
        rows = [("before", before, None, None)]
        tally, wall = concurrent_phase(address, CONCURRENT)
        rows.append((f"after {CONCURRENT} concurrent", settled(server.pid, before), tally, wall))
        tally, wall = sequential_phase(address, SEQUENTIAL)
        rows.append((f"after {SEQUENTIAL} sequential", settled(server.pid, before), tally, wall))
        analysis_ok = report_analysis(rows, log_path)
        budget_ok = ml_budget_phase(server.pid, address, int(ml_budget))
        mgmt_ok = mgmt_phase(server.pid, ("127.0.0.1", mgmt_port), mgmt_settings)
    finally:
        server.stdin.close()
        server.wait(60)
    os.unlink(log_path)
    uploads_ok = uploads_phase(int(ml_budget))
    idle_ok = idle_phase()
    admission_ok = admission_phase()
    sys.exit(0 if analysis_ok and budget_ok and mgmt_ok and uploads_ok and idle_ok and admission_ok else 1)


def report_analysis(rows, log_path):
    """Prints the analysis server's figures; True when nothing was wrong."""
    with open(log_path) as f:
        log = [json.loads(line) for line in f]

    print(f"{'':<26}{'threads':>9}{'fds':>6}{'children':>10}{'rss MB':>8}   answers")
    for name, snap, tally, wall in rows:
        answers = "" if tally is None else ", ".join(f"{k}: {v}" for k, v in sorted(tally.items())) + \
            f"  ({wall:.1f} s)"
        print(f"{name:<26}{snap['threads']:>9}{snap['descriptors']:>6}{snap['children']:>10}"
              f"{snap['rss MB']:>8}   {answers}")
    timeouts = sum("a timeout occurred" in msg for _, msg in log)
    errors = [msg for level, msg in log if level == "error"]
    print(f"time-outs logged by the server: {timeouts}; error lines: {len(errors)}")
    for line in errors[:5]:
        print("  " + line[:200])
    first, last = rows[0][1], rows[-1][1]
    growth = {k: last[k] - first[k] for k in ("threads", "descriptors", "children")}
    print("growth after the load (threads, fds, children): "
          + ", ".join(f"{k} {v:+d}" for k, v in growth.items())
          + f"; rss {last['rss MB'] - rows[1][1]['rss MB']:+d} MB over the sequential phase")
    wrong = sum(v for name, _, tally, _ in rows[1:] for k, v in tally.items() if not k.startswith("real verdict"))
    ok = timeouts == 0 and wrong == 0 and all(v <= 0 for v in growth.values())
    print("result: " + ("every request got its real verdict, nothing grew" if ok else "FAULTS, see above"))
    return ok


if __name__ == "__main__":
    main()
