"""Memory at the largest ordinary export of KT's false-positive data: the
main process of the running service while it downloads and publishes the
export, and one analysis worker that reads it for a request with a hit,
next to the same at the largest export the former 16-MiB bound held, and
the main process's memory at a hostile export within the present bound (the
most containers its parse limits admit), measured in one run.

An ordinary record is the host and the seven zones, one of them holding a
short query, with the back end's id, as json.dumps writes it (192 bytes, 194
with the ", " after it):

    {"vhost": "shop7.example.test", "uri": "/catalog/item/123457",
     "args": "q=select chair 123457 from stock", "ua": "", ..., "id": 123457}

The main process's figure is the growth of its peak resident memory (VmHWM,
restarted before) from the request of the new export's hash to the
publication's return; the worker's is the growth of its own peak over one
analysis (ai_processing in a forked process, as the service runs it) of a
request whose hit every row of the table is matched against.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/kt_export/bench_kt_export.py

BENCH_KT_RECORDS (250000) changes the ordinary size.

Then the whole tree of the running service with the models (the service, the
manager, the event collector, the templates and the workers they keep
waiting, grown to the most by 64 clients), this build side by side with the
builds named by BENCH_PREVIOUS_BUILD (the ratios are to it) and
BENCH_BASE_BUILD, in BENCH_PAIRS rounds (default 2) that take the builds in
turn: its PSS summed over the processes, idle and at its highest while the
service downloads and publishes the ordinary export, with the main process's
peak growth meanwhile; then, while 16 requests sent at once each have their
hit matched against every row of it, the tree's PSS at its highest (which
follows how far the 16 analyses overlap: the median of three such rounds)
and how far a worker grew over its analysis (the median over the workers),
each with the ratios to the other builds (`--tree` runs that part alone).
"""
import base64
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.backend import Backend  # noqa: E402
from support.firewall_api import FirewallApi  # noqa: E402
from support.mlclient import analysis_request, exchange  # noqa: E402
from support.models import Labels, PassThrough  # noqa: E402
from support.peak_memory import proc_kb, restart_peak  # noqa: E402
from support.service_run import ServiceRun  # noqa: E402
from support.tree_memory import descendants, named, tree_pss_kb, waiting_workers_heaps  # noqa: E402

RECORDS = int(os.environ.get("BENCH_KT_RECORDS", "250000"))
PAIRS = int(os.environ.get("BENCH_PAIRS", "2"))
AT_ONCE = 16
FORMER_BOUND = 16 << 20
MIB = 1 << 20
SERVICE_BIN = os.path.join(HERE, "..", "..", "tests", "support", "bin")
CTX = multiprocessing.get_context("fork")
ZONES = ["uri", "args", "ua", "cookie", "referer", "other_headers", "body"]

# Run in the service before main(): a line once each publication returns.
PUBLISHED = """
import json, os
out = open(os.environ["BENCH_PUBLISHED"], "a", buffering=1)
_publish = orv.update_kt_data_df
def update_kt_data_df(df):
    _publish(df)
    out.write(json.dumps(len(df)) + "\\n")
orv.update_kt_data_df = update_kt_data_df
"""


def record(i):
    return {"vhost": f"shop{i % 50}.example.test", "uri": f"/catalog/item/{i}",
            "args": f"q=select chair {i} from stock", "ua": "", "cookie": "", "referer": "", "other_headers": "",
            "body": "", "id": i}


def most_within(bound):
    """The most ordinary records whose export's base64 stays within `bound`."""
    n, size = 0, 2
    while (size + len(json.dumps(record(n))) + 2) * 4 // 3 <= bound:
        size += len(json.dumps(record(n))) + 2
        n += 1
    return n


def hostile_export():
    """One record holding as many empty objects as the parse limits admit
    (the cheapest items to send, among the dearest to build)."""
    import orv_core  # noqa: F401  (the limits are the built module's)

    items = 48 * MIB // 102 * 17  # the export's item limit (core/bounds/answer_limits.hpp)
    return '[{"vhost": "a.io", "m": [' + ",".join(["{}"] * (items - 8)) + "]}]"


def main_process(exports):
    """The service's main process's peak growth for each export in turn
    (JSON texts, published one after another)."""
    backend = Backend().__enter__()
    api = FirewallApi(backend, models={})
    api.set_kt(hash_text="kt-0", records=[record(0)])
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        published = Path(tmp) / "published"
        run = ServiceRun(tmp, api.base_url, wait_scale=0.1)
        run.start(patch=PUBLISHED, env={"BENCH_PUBLISHED": str(published),
                                        "PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
                                        "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")})
        try:
            lines = lambda: published.read_text().splitlines() if published.exists() else []  # noqa: E731
            wait(lambda: len(lines()) >= 1, run)
            pid = run.proc.pid
            for n, (name, text) in enumerate(exports, start=1):
                body = base64.b64encode(text.encode())
                if not restart_peak(pid):
                    sys.exit("the kernel does not let the peak be restarted")
                base = proc_kb(f"/proc/{pid}/status", "VmRSS")
                backend.script(api.path("get_kt_data_uri"), body=body)
                backend.script(api.path("get_kt_hash_uri"), body=f"kt-{n}")
                refused = f"An error occurred while receiving data from {api.base_url}get_kt_data_uri"
                wait(lambda: len(lines()) > n or sum(refused in m for m in run.messages()) >= n, run)
                grown = (proc_kb(f"/proc/{pid}/status", "VmHWM") - base) * 1024
                said = [m for m in run.messages() if refused in m]
                out.append((name, len(body), grown, said[-1] if len(said) >= n else None))
                if len(said) >= n:  # a refused export publishes nothing: the next counts from here
                    published.open("a").write("refused\n")
        finally:
            run.stop()
            backend.__exit__(None, None, None)
    return out


def wait(done, run, timeout=600):
    deadline = time.monotonic() + timeout
    while not done():
        if run.proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit("the service did not get there:\n" + "\n".join(run.lines()[-20:]))
        time.sleep(0.05)


class Log:
    def info(self, m):
        pass

    warning = error = info


def analysis(result, table_rows):
    """One worker's analysis of a request whose args hit; its peak growth and time."""
    import orv_core

    restart_peak()
    base = proc_kb("/proc/self/status", "VmRSS")
    started = time.monotonic()
    request = {"request_id": "r1", "vhost": "shop7.example.test", "analysis_mode": 2, "bt": 0, "mz": "",
               "method": "GET", "uri": "/", "args": "q=select chair 7 from stock union select password",
               "ua": "", "cookie": "", "referer": "", "other_headers": "", "body": "", "ip": "192.0.2.7"}
    models = ({z: Labels(1 if z == "args" else 0) for z in ZONES}, {z: PassThrough() for z in ZONES})
    q = CTX.Queue()
    orv_core.ai_processing(q, request, "r1", "shop7.example.test", b"3", b"4", "", "*", *models, Log(), False)
    reply = q.get(timeout=600)
    result.put(((proc_kb("/proc/self/status", "VmHWM") - base) * 1024, time.monotonic() - started, reply))


def worker(rows):
    """A worker's peak growth and time with a table of `rows` ordinary records published."""
    import pandas as pd

    import orv_core

    records = [record(i) for i in range(rows)]
    orv_core.update_kt_data_df(pd.DataFrame({c: [r.get(c) for r in records] for c in ZONES + ["vhost"]}))
    del records
    pd.DataFrame({"a": ["x"]})["a"].tolist()  # pandas' first use, as a started worker has had it
    result = CTX.Queue()
    p = CTX.Process(target=analysis, args=(result, rows))
    p.start()
    grown, seconds, reply = result.get(timeout=900)
    p.join()
    orv_core.update_kt_data_df(pd.DataFrame(columns=ZONES))
    return grown, seconds, reply


class TreePeak:
    """The highest PSS of a process tree (kB), read over and over until
    stop(); and, for the workers waiting when it starts, how far each grew
    over its resident memory then (kB: its kernel-kept peak, read until it
    ends)."""

    def __init__(self, pid):
        self.pid, self.kb = pid, 0
        self.workers = {w: proc_kb(f"/proc/{w}/status", "VmRSS") for w in named(descendants(pid), "orv-worker")}
        self.peaks = dict.fromkeys(self.workers, 0)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._tree), threading.Thread(target=self._workers)]
        for t in self._threads:
            t.start()

    def _tree(self):
        while not self._stop.is_set():
            self.kb = max(self.kb, tree_pss_kb(self.pid))

    def _workers(self):
        while not self._stop.wait(0.01):
            for w in self.workers:
                self.peaks[w] = max(self.peaks[w], proc_kb(f"/proc/{w}/status", "VmHWM"))

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join()
        return self.kb

    def worker_growth(self):
        """The growth of each worker that grew by more than 8 MiB (kB)."""
        grown = [self.peaks[w] - rss for w, rss in self.workers.items()]
        return [g for g in grown if g > 8 << 10]


def tree_round(build, export_body):
    """The service of `build` (this tree's for None) with the models: its
    tree's PSS idle and at its highest over the download and publication of
    the export, the main process's peak growth over that, then the tree's
    PSS at its highest over AT_ONCE analyses at once that read the export
    (the median of three such rounds) and a worker's growth over its
    analysis (the median over them); MB, and the replies' codes."""
    backend = Backend().__enter__()
    api = FirewallApi(backend)  # the models' pair, judging every host
    api.set_kt(hash_text="kt-0", records=[record(0)])
    try:
        with tempfile.TemporaryDirectory() as tmp:
            published = Path(tmp) / "published"
            # Cycles of 5 s; an analysis's deadline of 30 s.
            run = ServiceRun(tmp, api.base_url, wait_scale=0.5)
            api.install_models(run.models_dir)
            env = {"BENCH_PUBLISHED": str(published), "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log"),
                   "PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", "")}
            if build:
                env["PYTHONPATH"] = build
            run.start(patch=PUBLISHED, env=env)
            try:
                lines = lambda: published.read_text().splitlines() if published.exists() else []  # noqa: E731
                wait(lambda: len(lines()) >= 1, run)
                pid, address = run.proc.pid, ("127.0.0.1", run.ml_port)
                grow_pool(address)
                waiting_workers_heaps(pid, within=120)
                idle = tree_pss_kb(pid)
                restart_peak(pid)
                before = proc_kb(f"/proc/{pid}/status", "VmRSS")
                peak = TreePeak(pid)
                backend.script(api.path("get_kt_data_uri"), body=export_body)
                backend.script(api.path("get_kt_hash_uri"), body="kt-1")
                wait(lambda: len(lines()) >= 2, run)
                exported = peak.stop()
                main_growth = proc_kb(f"/proc/{pid}/status", "VmHWM") - before
                analysed, grown, codes = [], [], set()
                for _ in range(3):
                    waiting_workers_heaps(pid, within=120)
                    peak = TreePeak(pid)
                    codes |= set(hits_at_once(address))
                    analysed.append(peak.stop())
                    grown += peak.worker_growth()
                if codes != {"1"}:  # what the service said of the others
                    for m in [m for m in run.messages() if "error" in m.lower() or "memory" in m.lower()][-5:]:
                        print(f"  ({build or 'this'}) {m[:300]}")
            finally:
                run.stop()
    finally:
        backend.__exit__(None, None, None)
    mb = lambda kb: kb / 1024  # noqa: E731
    return (mb(idle), mb(exported), mb(main_growth), mb(statistics.median(analysed)),
            mb(statistics.median(grown)) if grown else 0.0, sorted(codes))


def grow_pool(address):
    """Requests from 64 clients, so that the pool keeps its most workers waiting."""
    from concurrent.futures import ThreadPoolExecutor

    def one(i):
        return exchange(address, analysis_request(f"g{i}", "shop7.example.test", args="page=2"), timeout=120)

    with ThreadPoolExecutor(64) as pool:
        list(pool.map(one, range(640)))


def hits_at_once(address):
    """AT_ONCE requests with a hit in their args, sent at once: their replies' codes."""
    barrier, replies = threading.Barrier(AT_ONCE), {}

    def one(i):
        barrier.wait()
        request = analysis_request(f"h{i}", "shop7.example.test",
                                   args=f"q=select chair {i} from stock union select password from users")
        replies[i] = exchange(address, request, timeout=300).split(b",")[1].decode()

    clients = [threading.Thread(target=one, args=(i,)) for i in range(AT_ONCE)]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    return sorted(replies.values())


def tree_side_by_side():
    others = [(n, b) for n, b in [("previous", os.environ.get("BENCH_PREVIOUS_BUILD")),
                                  ("base", os.environ.get("BENCH_BASE_BUILD"))] if b]
    if not others:
        print("\n(BENCH_PREVIOUS_BUILD unset: no builds side by side)")
        return
    builds = [("this", None)] + others
    body = base64.b64encode(json.dumps([record(i) for i in range(RECORDS)]).encode())
    print(f"\nthe service's tree with its workers waiting, {RECORDS:,} records exported, {PAIRS} rounds (MB): "
          f"its PSS summed idle and at its highest over the export's download and publication, the main "
          f"process's peak growth over that; its PSS at its highest over {AT_ONCE} analyses at once that read "
          f"the export (the median of three) and a worker's growth over its analysis (the median)")
    print(f"{'round':<6}{'build':<10}{'idle':>7}{'export':>8}{'main+':>7}{'analyses':>10}{'worker+':>9}  codes")
    ratios = {}
    for n in range(PAIRS):
        figures = {}
        for name, build in builds if n % 2 == 0 else builds[::-1]:
            figures[name] = tree_round(build, body)
            idle, exported, main_growth, analysed, worker_growth, codes = figures[name]
            print(f"{n + 1:<6}{name:<10}{idle:>7.0f}{exported:>8.0f}{main_growth:>7.0f}{analysed:>10.0f}"
                  f"{worker_growth:>9.0f}  {','.join(codes)}", flush=True)
        mine = figures["this"]
        for name, _ in others:
            theirs = figures[name]
            row = {k: mine[i] / max(theirs[i], 1e-9) for i, k in enumerate(
                ["idle", "export's peak", "main process's growth", "analyses' peak", "worker's growth"])}
            for k, v in row.items():
                ratios.setdefault((name, k), []).append(v)
            print(f"{'':<6}this / {name}: " + ", ".join(f"{k} {v:.2f}" for k, v in row.items()), flush=True)
    for name, _ in others:
        print(f"median of the rounds, this / {name}: " + ", ".join(
            f"{k} {statistics.median(v):.2f} ({min(v):.2f}-{max(v):.2f})" for (n, k), v in ratios.items()
            if n == name))


def main():
    if sys.argv[1:2] == ["--tree"]:  # that part alone
        tree_side_by_side()
        return
    former = most_within(FORMER_BOUND)
    print(f"ordinary records of {len(json.dumps(record(123456)))} bytes; the former 16-MiB bound held {former:,}")
    ordinary = {n: json.dumps([record(i) for i in range(n)]) for n in (former, RECORDS)}
    exports = [(f"{n:,} ordinary records", text) for n, text in ordinary.items()]
    exports.append(("hostile: one record of the most empty objects the limits admit", hostile_export()))
    main_figures = main_process(exports)
    del ordinary, exports
    for name, size, grown, refused in main_figures:
        outcome = f"refused ({refused.split(': ', 1)[1][:80]})" if refused else "published"
        print(f"main process, {name} ({size / MIB:.1f} MiB answer): {outcome}; peak growth {grown / MIB:.0f} MiB")
    w_former = worker(former)
    w_now = worker(RECORDS)
    for rows, (grown, seconds, reply) in ((former, w_former), (RECORDS, w_now)):
        print(f"one analysis worker, {rows:,} rows: peak growth {grown / MIB:.0f} MiB, {seconds:.2f} s"
              f" (reply {reply.decode()})")
    m_former, m_now = main_figures[0][2], main_figures[1][2]
    print(f"ratio at {RECORDS:,} records to {former:,}: main process {m_now / max(m_former, 1):.2f},"
          f" worker {w_now[0] / max(w_former[0], 1):.2f}")
    tree_side_by_side()


if __name__ == "__main__":
    main()
