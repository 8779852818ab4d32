"""The analysis worker's exported false-positive step with 600 and with 10,000
false-positive items in the hit zone (for one hit and for three), next to the
same step done through fuzzywuzzy (process.extractOne of every hit over the
zone's items, as the step used to do it), measured in one run.

The native step is timed inside a forked worker run as the service makes it
(debug on): from the worker's "is processing for exported FP" message to its
result line, less the event put of that message, so it covers item building,
preparation, matching, the rewrite of the zone and the verdict's few steps
before its result line. The fuzzywuzzy step does
the same from the same copy of the table in a forked process of its own; the
two alternate, so that both meet the same machine load. Both processes have
used pandas once before (as a worker started ahead of time has), so pandas'
first-use cost is in neither figure. The items resemble the hits without
reaching the threshold, so every hit meets every item: the worst case for
both.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/analysis/bench_fp.py
"""
import json
import multiprocessing
import os
import random
import statistics
import sys
import time

import pandas as pd
from fuzzywuzzy import process

import orv_core

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
from support.models import Labels, PassThrough  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "40"))
CTX = multiprocessing.get_context("fork")
ZONES = list(orv_core.zones)
ZONE = "other_headers"
HITS = [
    "x-a: <b onmouseover=alert(1)>x</b>",
    "x-b: <img src=x onerror=alert(document.domain)>",
    "x-c: ' or 1=1 union select login, password from accounts --",
]
WORDS = ("select union from where alert script img src onerror onload document cookie window "
         "password login users accounts admin id page sort order price lang q name comment "
         "x-a x-b x-c x-request-id accept text html json gzip deflate br keep-alive").split()


MODELS = ({z: Labels(1 if z == ZONE else 0) for z in ZONES}, {z: PassThrough() for z in ZONES})


class TimedLogger:
    """Notes when each message reaches the logger."""

    def __init__(self):
        self.seen = []

    def info(self, msg):
        self.seen.append((time.perf_counter(), msg))

    warning = error = info

    def between(self, first, last):
        start = next(t for t, m in self.seen if first in m)
        end = next(t for t, m in self.seen if last in m)
        return (end - start) * 1000


def fp_items(n, hits, rng):
    """Lookalikes of request header lines: the hits' words in other orders and
    lengths, edited, with benign lines among them; none reaches 95."""
    items = set()
    while len(items) < n:
        if rng.random() < .4:
            words = rng.sample(WORDS, rng.randrange(2, 9))
            item = f"x-{rng.choice('abcdef')}: " + " ".join(words) + f" {rng.randrange(10**6)}"
        else:
            chars = list(rng.choice(HITS))
            for _ in range(rng.randrange(4, 16)):
                chars[rng.randrange(len(chars))] = rng.choice("abcdefghijklmnopqrstuvwxyz0123456789=<>'")
            item = "".join(chars)
        if all(process.extractOne(h, [item])[1] < 95 for h in hits):
            items.add(item)
    return sorted(items)


def table(items, per_row=10):
    rows = []
    for i in range(0, len(items), per_row):
        row = {z: "" for z in ZONES}
        row.update(vhost=f"host{i % 7}.example.test", **{ZONE: "\r\n".join(items[i:i + per_row])})
        rows.append(row)
    return pd.DataFrame(rows)


def request(i, lines):
    return {"request_id": f"fp-{i}", "vhost": "shop.example.test", "analysis_mode": 2, "bt": 0,
            "mz": "", "method": "GET", "uri": "/", "args": "", "ua": "", "cookie": "", "referer": "",
            ZONE: "\r\n".join(lines), "body": "", "ip": "192.0.2.7"}


def warm_pandas():
    pd.DataFrame({"a": ["x"]})["a"].tolist()


def native_step(tq, i, lines):
    warm_pandas()
    log = TimedLogger()
    q = CTX.Queue()
    rid = f"fp-{i}"
    orv_core.ai_processing(q, request(i, lines), rid, "shop.example.test", b"3", b"4", "", "*", *MODELS, log, True)
    reply = q.get(timeout=10)
    assert reply == f"{rid},1,HEADERS".encode(), reply
    puts = []
    for _ in range(5):
        t0 = time.perf_counter()
        orv_core.log_processing(TimedLogger(), "debug", "ml", "event put")
        puts.append((time.perf_counter() - t0) * 1000)
    put = statistics.median(puts)
    tq.put(log.between("is processing for exported FP", "processing result") - put)


def fuzzywuzzy_step(tq, hits):
    warm_pandas()
    df = orv_core.ns.kt_data_df.copy()  # read before the step, as in the worker
    t0 = time.perf_counter()
    texts = [str(c) for c in df[ZONE].tolist() if c is not None and str(c)]
    items = list(dict.fromkeys("\r\n".join(texts).split("\r\n")))
    remaining = list(hits)
    for h in hits:
        if process.extractOne(h, items)[1] >= 95:
            remaining.remove(h)
    "\r\n".join(remaining)
    tq.put((time.perf_counter() - t0) * 1000)


def runs(lines, hits, n):
    tq = CTX.Queue()
    steps, fuzzies = [], []

    def run(target, *args):
        p = CTX.Process(target=target, args=(tq, *args))
        p.start()
        out = tq.get(timeout=600)
        p.join()
        return out

    for i in range(n):
        steps.append(run(native_step, i, lines))
        fuzzies.append(run(fuzzywuzzy_step, hits))
    return statistics.median(steps), statistics.median(fuzzies)


def drain(q):
    out = []
    while not q.empty():
        out.append(q.get())
    return out


def worker_hits(lines):
    """The zone's hits as the worker reports them in its training record."""
    drain(orv_core.q_kt)
    orv_core.update_kt_data_df(pd.DataFrame(columns=ZONES))
    p = CTX.Process(target=orv_core.ai_processing, args=(
        CTX.Queue(), request(0, lines), "fp-0", "shop.example.test", b"3", b"4", "", "*", *MODELS, TimedLogger(),
        False))
    p.start()
    p.join()
    [record] = drain(orv_core.q_kt)
    return json.loads(record)[0][ZONE].split("\r\n")


def main():
    rng = random.Random(15)
    print("exported false-positive step, every row selected, the items resembling the hits (medians);")
    print("native in the worker, through fuzzywuzzy in a worker of its own; 'added' leaves out the step's")
    print("cost with no item for the zone, which does not grow with the table")
    for lines in (HITS[2:], HITS):
        hits = worker_hits(lines)
        orv_core.update_kt_data_df(table([""]))
        native0, fuzzy0 = runs(lines, hits, RUNS)
        print(f"  {len(hits)} hit(s)      no item       native {native0:7.2f} ms   through fuzzywuzzy {fuzzy0:8.2f} ms")
        for n, count in ((600, RUNS), (10_000, max(3, RUNS // 8))):
            items = fp_items(n, hits, rng)
            orv_core.update_kt_data_df(table(items))
            native, fuzzy = runs(lines, hits, count)
            print(f"  {n:6d} items ({count:2d} runs)  native {native:7.2f} ms   through fuzzywuzzy {fuzzy:8.2f} ms"
                  f"   ratio {fuzzy / native:6.1f}, added {(fuzzy - fuzzy0) / (native - native0):6.1f}")
    orv_core.update_kt_data_df(pd.DataFrame(columns=ZONES))
    drain(orv_core.q_kt)


if __name__ == "__main__":
    main()
