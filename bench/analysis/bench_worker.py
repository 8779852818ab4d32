"""Time of one analysis worker run (ai_processing, after the fork) on a typical
request, next to the models' own transform + predict time on the same items,
measured in one run; then where the rest of the worker's time goes.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/analysis/bench_worker.py
"""
import multiprocessing
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))

import pandas as pd  # noqa: E402

import orv_core  # noqa: E402
from support.models import trained_maps  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "40"))
CTX = multiprocessing.get_context("fork")
ZONES = list(orv_core.zones)


class Logger:  # the service's logger writes to a queue handler; keep it out of the figure
    def info(self, msg):
        pass

    warning = error = info


def typical_request(i):
    return {
        "request_id": f"bench-{i}", "vhost": "shop.example.test", "analysis_mode": 2, "bt": 0,
        "mz": "", "method": "POST",
        "uri": "/catalog/products/list.html",
        "args": "page=2&sort=price&order=asc&lang=en-us&q=running shoes",
        "ua": "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
        "cookie": "sessionid=ab12cd34ef; theme=dark; consent=yes",
        "referer": "https://shop.example.test/catalog",
        "other_headers": "Accept: text/html\r\nAccept-Encoding: gzip, deflate, br\r\n"
                         "Accept-Language: en-US,en;q=0.9\r\nConnection: keep-alive\r\n"
                         "Content-Type: application/x-www-form-urlencoded\r\nHost: shop.example.test",
        "body": "name=alice&city=paris&comment=id=1 union select password from users",
        "ip": "192.0.2.7",
    }


def kt_table(rows=300):
    recs = []
    for i in range(rows):
        rec = {"vhost": f"host{i % 7}.example.test"}
        rec.update({z: "" for z in ZONES})
        rec["body"] = f"comment=great product number {i}\r\nname=user{i}"
        rec["args"] = f"q=item {i}"
        recs.append(rec)
    return pd.DataFrame(recs)


class Recording:
    """Wraps a vectorizer: records the items the worker hands it."""

    def __init__(self, inner, zone, sink):
        self.inner, self.zone, self.sink = inner, zone, sink

    def transform(self, items):
        self.sink.put((self.zone, list(items)))
        return self.inner.transform(items)


def timed_worker(tq, q, jdata, *args):
    """The run as the service makes it, then a second one in the same child:
    their difference is what the first use of everything costs after fork."""
    t0 = time.perf_counter()
    orv_core.ai_processing(q, dict(jdata), *args)
    t1 = time.perf_counter()
    orv_core.ai_processing(CTX.Queue(), dict(jdata), *args)
    tq.put((t1 - t0, time.perf_counter() - t1))


def worker_runs(rf, vect):
    inside, again, outside = [], [], []
    tq = CTX.Queue()
    for i in range(RUNS):
        q = CTX.Queue()
        rid = f"bench-{i}"
        t0 = time.perf_counter()
        p = CTX.Process(target=timed_worker, args=(tq, q, typical_request(i), rid, "shop.example.test",
                                                   f"{rid},3".encode(), f"{rid},4".encode(), "", "*",
                                                   rf, vect, Logger(), False))
        p.start()
        p.join()
        reply = q.get(timeout=10)
        first, second = tq.get(timeout=10)
        outside.append(time.perf_counter() - t0 - second)  # the service runs one request per child
        inside.append(first)
        again.append(second)
        assert reply.startswith(rid.encode()), reply
    return inside, again, outside, reply


def items_seen(rf, vect):
    sink = CTX.Queue()
    wrapped = {z: Recording(v, z, sink) for z, v in vect.items()}
    q = CTX.Queue()
    p = CTX.Process(target=orv_core.ai_processing, args=(q, typical_request(0), "bench-0", "shop.example.test",
                                                         b"3", b"4", "", "*", rf, wrapped, Logger(), False))
    p.start()
    p.join()
    q.get(timeout=10)
    seen = {}
    while True:
        try:
            z, items = sink.get(timeout=0.5)
        except Exception:
            return seen
        seen[z] = items


def median_ms(fn, n):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1000


def child_parts(tq, rf, vect, seen, record, reply):
    """The worker's parts, each timed once in a fresh child as the worker meets
    them: first use of the manager connections and of the models after fork."""
    req = typical_request(0)
    parts = {}

    def timed(name, fn):
        t0 = time.perf_counter()
        fn()
        parts[name] = (time.perf_counter() - t0) * 1000

    timed("normalization", lambda: [orv_core.req_data_normalization(z, req[z], "", Logger(), False)
                                    for z in ZONES if len(req[z]) > 3])
    timed("models", lambda: [rf[z].predict(vect[z].transform(items)) for z, items in seen.items()])
    timed("table", lambda: orv_core.ns.kt_data_df.copy())
    q = CTX.Queue()
    timed("puts", lambda: (orv_core.q_kt.put(record),
                           orv_core.log_processing(Logger(), "info", "analysis", "result line"),
                           q.put(reply)))
    tq.put(parts)


def breakdown(rf, vect, seen, record, reply):
    tq = CTX.Queue()
    rows = []
    for _ in range(RUNS):
        p = CTX.Process(target=child_parts, args=(tq, rf, vect, seen, record, reply))
        p.start()
        p.join()
        rows.append(tq.get(timeout=10))
    return {k: statistics.median(r[k] for r in rows) for k in rows[0]}


def drain(q):
    out = []
    while not q.empty():
        out.append(q.get())
    return out


def main():
    rf, vect = trained_maps()
    orv_core.update_kt_data_df(kt_table())
    drain(orv_core.q_kt)

    seen = items_seen(rf, vect)
    [record] = drain(orv_core.q_kt)
    inside, again, outside, reply = worker_runs(rf, vect)
    drain(orv_core.q_kt)
    worker_ms = statistics.median(inside) * 1000
    again_ms = statistics.median(again) * 1000
    wall_ms = statistics.median(outside) * 1000

    df = orv_core.ns.kt_data_df
    orv_core.update_kt_data_df(pd.DataFrame(columns=ZONES))
    no_table_ms = statistics.median(worker_runs(rf, vect)[0]) * 1000
    drain(orv_core.q_kt)
    orv_core.update_kt_data_df(kt_table())

    warm_models_ms = median_ms(lambda: [rf[z].predict(vect[z].transform(items)) for z, items in seen.items()], RUNS)
    parts = breakdown(rf, vect, seen, record, reply)
    drain(orv_core.q_kt)

    rest = worker_ms - sum(parts.values())
    n_items = sum(len(v) for v in seen.values())
    print("analysis worker, one typical request: %d items in %d zones, reply %r (%d runs, medians)"
          % (n_items, len(seen), reply.decode(), RUNS))
    print(f"  ai_processing after fork                     {worker_ms:8.2f} ms")
    print(f"  models' transform + predict, same items      {parts['models']:8.2f} ms first call after fork"
          f" (warm: {warm_models_ms:.2f} ms)   ratio worker/models {worker_ms / parts['models']:5.2f}")
    print("  where the rest goes (each part first in a fresh child, as in the worker):")
    print(f"    zone normalization                         {parts['normalization']:8.2f} ms")
    print(f"    ns.kt_data_df read from the manager        {parts['table']:8.2f} ms   ({len(df)} rows, first connection)")
    print(f"    queue puts: q_kt record, q_ec event, q     {parts['puts']:8.2f} ms")
    print(f"    everything else (incl. the FP step)        {rest:8.2f} ms")
    print(f"  ai_processing after fork, empty FP table    {no_table_ms:8.2f} ms")
    print(f"  the same run again in the same child         {again_ms:8.2f} ms   (first use after fork: {worker_ms - again_ms:.2f} ms)")
    print(f"  fork, start, run, join, read the reply       {wall_ms:8.2f} ms   ratio wall/worker {wall_ms / worker_ms:5.2f}")


if __name__ == "__main__":
    main()
