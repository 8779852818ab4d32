"""Publishing a 200,000-row exported false-positive table (the seven zones and
the host, short texts in every cell) into the shared state with
update_kt_data_df, next to the same table's pickle round trip (dumps and
loads) in one process: the work of the publication itself, without the
manager. Meanwhile a process of its own asks the manager for a queue's size
in a loop, as the watch does: its longest wait is how close a publication
brings the manager to being taken for lost (shared_state_timeout).

    make bench        or        PYTHONPATH=build .venv/bin/python bench/shared_state/bench_publish.py
"""
import multiprocessing
import os
import pickle
import statistics
import time

import pandas as pd

import orv_core

ROWS = int(os.environ.get("BENCH_ROWS", "200000"))
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
CTX = multiprocessing.get_context("fork")


def table(rows):
    columns = list(orv_core.zones) + ["vhost"]
    return pd.DataFrame({c: [f"{c} item {i}" for i in range(rows)] for c in columns})


def ask(stop, longest):
    worst = 0.0
    while not stop.is_set():
        started = time.monotonic()
        orv_core.q_ec.qsize()
        worst = max(worst, time.monotonic() - started)
        time.sleep(0.01)
    longest.put(worst)


def main():
    df = table(ROWS)
    stop, longest = CTX.Event(), CTX.Queue()
    asker = CTX.Process(target=ask, args=(stop, longest))
    asker.start()
    publish, round_trip = [], []
    for _ in range(RUNS):  # alternating, so that both meet the same load
        started = time.monotonic()
        orv_core.update_kt_data_df(df)
        publish.append(time.monotonic() - started)
        started = time.monotonic()
        pickle.loads(pickle.dumps(df))
        round_trip.append(time.monotonic() - started)
    stop.set()
    worst = longest.get(timeout=60)
    asker.join(60)
    p, r = statistics.median(publish), statistics.median(round_trip)
    limit = orv_core.settings.shared_state_timeout
    print(f"publication of a {ROWS:,}-row table: {p:.3f} s (median of {RUNS})")
    print(f"its pickle round trip in one process: {r:.3f} s")
    print(f"ratio publication / round trip: {p / r:.2f}")
    print(f"the liveness call's longest wait meanwhile: {worst:.3f} s; "
          f"shared_state_timeout {limit:g} s, {limit / max(worst, 1e-6):.0f} times that")


if __name__ == "__main__":
    main()
