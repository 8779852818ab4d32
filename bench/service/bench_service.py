"""Load on a running analysis server with real models: throughput and
latency percentiles at 1, 4 and 16 clients, for requests with a model and
without one, next to the in-process time of the same analysis (the worker's
body run without a process of its own), so that what the service adds per
request (worker start, hand-over, framing) shows as a ratio. The in-process
time is measured again right before each row, so that a busy machine weighs
on both sides of the row's ratio alike. For the model rows it also shows
where the processor time of one request goes: the service's own process, the
manager, the template that forks workers, and the workers.

It ends with the two goal ratios:
  one client:  p50 / in-process time              (goal: at most 2)
  16 clients:  throughput x in-process time        (goal: at least 3,
               that is three processors' worth of analysis)

    make bench        or        PYTHONPATH=build .venv/bin/python bench/service/bench_service.py

The load generator is a separate process that talks to the server over TCP.
BENCH_REQUESTS sets the requests per row (default 200).

Then this build side by side with the builds named by BENCH_PREVIOUS_BUILD
(the ratios are to it) and BENCH_BASE_BUILD (directories of their modules),
each in an analysis server process of its own with the models, in
BENCH_PAIRS rounds (default 4) that take the builds in turn, first one way
round, then the other: throughput with a model at 16 and 64 clients, then,
idle, the heap its waiting workers hold of their own (Private_Dirty of
[heap], the median over the workers) and the PSS of the server's whole tree
(the server, the manager, the templates, the waiting workers), with each
round's ratios and their medians (`--side-by-side` runs that part alone).
"""
import json
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.mlclient import analysis_request, exchange  # noqa: E402

REQUESTS = int(os.environ.get("BENCH_REQUESTS", "200"))
LEVELS = [1, 4, 16]
PAIRS = int(os.environ.get("BENCH_PAIRS", "4"))
SIDE_BY_SIDE_LEVELS = [16, 64]


def typical(i, vhost):
    return analysis_request(
        f"bench-{i}", vhost,
        uri="/catalog/products/list.html",
        args="page=2&sort=price&order=asc&lang=en-us&q=running shoes",
        ua="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
        cookie="sessionid=ab12cd34ef; theme=dark; consent=yes",
        referer="https://shop.example.test/catalog",
        other_headers="Accept: text/html\r\nAccept-Language: en-US,en;q=0.9\r\nHost: shop.example.test",
        body="name=alice&city=paris&comment=id=1 union select password from users",
    )


def client(host, port, vhost, concurrency, count):
    """The load generator: prints one JSON line of latencies in seconds."""
    address = (host, int(port))
    reqs = [json.dumps(typical(i, vhost)).encode() for i in range(count)]

    def one(data):
        t = time.perf_counter()
        reply = exchange(address, data, timeout=120)
        return time.perf_counter() - t, reply

    start = time.perf_counter()
    with ThreadPoolExecutor(int(concurrency)) as pool:
        results = list(pool.map(one, reqs))
    wall = time.perf_counter() - start
    codes = sorted({r.split(b",")[1].decode() for _, r in results})
    print(json.dumps({"wall": wall, "lat": [t for t, _ in results], "codes": codes}))


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def in_process_time(core, rf, vect, log, runs=100):
    """The worker's body without a process: normalization, the models,
    white list, false-positive table and queue puts; the median of `runs`
    warm runs, after a collection of the service's own garbage."""
    import base64
    import gc

    class Q:
        def put(self, item):
            self.item = item

    gc.collect()
    times = []
    for i in range(runs):
        req = typical(i, "shop.example.test")
        jdata = dict(req)
        for z in core.zones:
            jdata[z] = base64.b64decode(req[z]).decode()
        t = time.perf_counter()
        core.ai_processing(Q(), jdata, req["request_id"], "shop.example.test", b"x,3", b"x,4", "",
                           "shop.example.test", rf, vect, log, False)
        times.append(time.perf_counter() - t)
    return statistics.median(times)


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, reaped children's) processor seconds of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / CLOCK_TICK, (cutime + cstime) / CLOCK_TICK


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == pid:
                out.append((int(entry), name))
    return out


def processes():
    """The server's processes by role: the service (this process), the
    manager, the template."""
    roles = {"service": os.getpid()}
    for pid, name in children_of(os.getpid()):
        roles["template" if name == "orv-template" else "manager"] = pid
    return roles


def main():
    if sys.argv[1:2] == ["--client"]:
        client(*sys.argv[2:6], int(sys.argv[6]))
        return
    if sys.argv[1:2] == ["--side-by-side"]:  # that part alone
        side_by_side()
        return
    import orv_core
    from support.mlclient import RunningServer
    from support.models import trained_maps

    class Log:
        def info(self, msg):
            pass

        warning = error = info

    rf, vect = trained_maps()
    log = Log()
    server = orv_core.MLServer(True, ["shop.example.test"], [rf], [vect], ["shop.example.test"], "k",
                               "http://127.0.0.1:1/", {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)
    running = RunningServer(server)
    host, port = running.address
    exchange(running.address, typical(0, "shop.example.test"))  # the pool's template is made at the first request
    time.sleep(1)
    print(f"{'kind':<10}{'conc':>5}{'req/s':>9}{'p50 ms':>9}{'p99 ms':>9}{'in-proc ms':>11}"
          f"{'p50/in-proc':>12}{'req/s x in-proc':>16}  codes")
    rows = {}
    try:
        for vhost, kind in [("shop.example.test", "model"), ("other.test", "no model")]:
            for c in LEVELS:
                base = in_process_time(orv_core, rf, vect, log)
                roles = processes()
                before = {role: cpu_seconds(pid) for role, pid in roles.items()}
                out = subprocess.run([sys.executable, __file__, "--client", host, str(port), vhost, str(c),
                                      str(REQUESTS)], capture_output=True, text=True, timeout=900,
                                     env=dict(os.environ))
                if out.returncode != 0:
                    print(out.stderr)
                    continue
                time.sleep(0.5)  # the template reaps the last workers
                after = {role: cpu_seconds(pid) for role, pid in roles.items()}
                r = json.loads(out.stdout)
                p50, p99 = percentile(r["lat"], 50), percentile(r["lat"], 99)
                rate = REQUESTS / r["wall"]
                rows[kind, c] = (p50, rate, base)
                print(f"{kind:<10}{c:>5}{rate:>9.1f}{p50 * 1000:>9.2f}{p99 * 1000:>9.2f}{base * 1000:>11.2f}"
                      f"{p50 / base:>12.2f}{rate * base:>16.2f}  {','.join(r['codes'])}")
                if kind == "model":
                    per = {role: (after[role][0] - before[role][0]) * 1000 / REQUESTS for role in roles}
                    workers = (after["template"][1] - before["template"][1]) * 1000 / REQUESTS \
                        if "template" in roles else 0.0
                    print(f"{'':<15}processor ms per request: service {per['service']:.2f}, "
                          f"manager {per.get('manager', 0):.2f}, template {per.get('template', 0):.2f}, "
                          f"workers {workers:.2f} (in-process analysis {base * 1000:.2f})")
    finally:
        running.close()
    if ("model", 1) in rows and ("model", 16) in rows:
        p50, _, base = rows["model", 1]
        _, rate, base16 = rows["model", 16]
        print(f"goal, one client:  p50 / in-process = {p50 / base:.2f}  (goal: at most 2)")
        print(f"goal, 16 clients:  throughput x in-process = {rate * base16:.2f}  (goal: at least 3)")
    side_by_side()


def other_builds():
    """(name, directory) of the builds run beside this one."""
    named = [("previous", os.environ.get("BENCH_PREVIOUS_BUILD")), ("base", os.environ.get("BENCH_BASE_BUILD"))]
    return [(name, build) for name, build in named if build]


def one_server(build):
    """An analysis server process of `build` (this tree's for None) with the
    models: its throughput at each of SIDE_BY_SIDE_LEVELS, then, idle, its
    waiting workers' own heap (the median, kB) and its tree's PSS (MB)."""
    import tempfile

    from support.ml_process import MlProcess
    from support.tree_memory import tree_pss_kb, waiting_workers_heaps

    with tempfile.TemporaryDirectory() as tmp, MlProcess(tmp, build=build) as server:
        host, port = server.address
        exchange(server.address, typical(0, "shop.test"))  # the pool's template
        time.sleep(1)
        rates = {}
        for c in SIDE_BY_SIDE_LEVELS:
            out = subprocess.run([sys.executable, __file__, "--client", host, str(port), "shop.test", str(c),
                                  str(REQUESTS)], capture_output=True, text=True, timeout=900)
            if out.returncode != 0:
                raise SystemExit(out.stderr)
            r = json.loads(out.stdout)
            if r["codes"] != ["1"]:
                raise SystemExit(f"replies other than the verdict: {r['codes']}")
            rates[c] = REQUESTS / r["wall"]
        heap = statistics.median(waiting_workers_heaps(server.process.pid).values())
        return rates, heap, tree_pss_kb(server.process.pid) / 1024


def side_by_side():
    others = other_builds()
    if not others:
        print("\n(BENCH_PREVIOUS_BUILD unset: no builds side by side)")
        return
    builds = [("this", None)] + others
    print(f"\nside by side, {PAIRS} rounds, {REQUESTS} requests with a model a row; idle: the waiting workers' "
          f"own heap (median) and the server tree's PSS")
    print(f"{'round':<6}{'build':<10}" + "".join(f"{f'req/s {c}':>11}" for c in SIDE_BY_SIDE_LEVELS)
          + f"{'heap kB':>9}{'tree MB':>9}")
    ratios = {}
    for n in range(PAIRS):
        figures = {}
        for name, build in builds if n % 2 == 0 else builds[::-1]:
            figures[name] = one_server(build)
            rates, heap, tree = figures[name]
            print(f"{n + 1:<6}{name:<10}" + "".join(f"{rates[c]:>11.1f}" for c in SIDE_BY_SIDE_LEVELS)
                  + f"{heap:>9.0f}{tree:>9.1f}", flush=True)
        mine = figures["this"]
        for name, _ in others:
            theirs = figures[name]
            row = {f"req/s at {c} clients": mine[0][c] / theirs[0][c] for c in SIDE_BY_SIDE_LEVELS}
            row["worker's own heap"] = mine[1] / theirs[1]
            row["idle tree PSS"] = mine[2] / theirs[2]
            for k, v in row.items():
                ratios.setdefault((name, k), []).append(v)
            print(f"{'':<6}this / {name}: " + ", ".join(f"{k} {v:.2f}" for k, v in row.items()), flush=True)
    for name, _ in others:
        print(f"median of the rounds, this / {name}: " + ", ".join(
            f"{k} {statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f})"
            for (n, k), v in ratios.items() if n == name))


if __name__ == "__main__":
    main()
