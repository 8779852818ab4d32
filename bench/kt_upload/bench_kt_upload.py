"""Training records delivered to KT per second, by the running service (its
sender threads, up to kt_senders at once) next to the former single sender
(one kt_sender thread at a time, taking every waiting record as its batch,
the records of later cycles waiting behind it), measured in one run against
the same fake KT answering each record in 0.25 s, at the shipped 10-s cycle:

- the ordinary round: 10 records a second for 40 s: how many of them KT has
  accepted 15 s after the last;
- the capacity: 240 records waiting at once: records delivered per second
  from the first acceptance to the last, and the service's threads before
  and at their most meanwhile.

The former sender is kept here as it was: the main loop's cycle (every 10 s)
hands what waits to one thread running orv_core.kt_sender batch after batch.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/kt_upload/bench_kt_upload.py

BENCH_KT_DELAY (0.25), BENCH_KT_RATE (10), BENCH_KT_SECONDS (40) and
BENCH_KT_BURST (240) change the figures.
"""
import base64
import os
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.backend import Backend  # noqa: E402
from support.firewall_api import FirewallApi  # noqa: E402
from support.service_run import ServiceRun  # noqa: E402

DELAY = float(os.environ.get("BENCH_KT_DELAY", "0.25"))
RATE = float(os.environ.get("BENCH_KT_RATE", "10"))
SECONDS = float(os.environ.get("BENCH_KT_SECONDS", "40"))
BURST = int(os.environ.get("BENCH_KT_BURST", "240"))
CYCLE = 10.0
GRACE = 15.0
SERVICE_BIN = os.path.join(HERE, "..", "..", "tests", "support", "bin")

# Run in the service before main(): the records put on q_kt from the start,
# either all at once or one every `pace` s, and the time the last was put, in
# a file.
FEED = """
import os, threading, time
def feed():
    count, pace = int(os.environ["BENCH_COUNT"]), float(os.environ["BENCH_PACE"])
    for i in range(count):
        orv_core.q_kt.put(f"r{i}")
        if pace:
            time.sleep(pace)
    open(os.environ["BENCH_FED"], "w").write(repr(time.monotonic()))
threading.Thread(target=feed, daemon=True).start()
"""


class Kt:
    """The fake back end, KT answering each upload after DELAY seconds."""

    def __init__(self):
        self.backend = Backend().__enter__()
        self.api = FirewallApi(self.backend, models={})
        self.path = self.api.path("set_kt_data_uri")
        self.backend.script(self.path, delay=DELAY)

    def accepted(self):
        return [r.time + DELAY for r in self.backend.received(self.path)]

    def close(self):
        self.backend.__exit__(None, None, None)


class Log:
    def info(self, m):
        pass

    warning = error = info


def former(count, pace, grace):
    """The former single sender, fed as the service is, until KT has all
    records or, with `grace`, until `grace` seconds after the last was put;
    returns (the time the last record was put, the times KT answered)."""
    import orv_core

    kt = Kt()
    waiting, queue, lock, sending = [], [], threading.Lock(), [False]
    url = kt.api.base_url + "set_kt_data_uri"
    log = Log()

    def sender():
        while True:
            with lock:
                if not waiting:
                    sending[0] = False
                    return
                batch = waiting[:]
                waiting.clear()
            orv_core.kt_sender(batch, url, {}, {"User-Agent": "bench"}, {"key": "k"}, log, False)

    started = time.monotonic()
    last_put = started + (count - 1) * pace
    end = last_put + grace if grace else started + 900
    put, next_cycle = 0, started + CYCLE
    while time.monotonic() < end and len(kt.accepted()) < count:
        now = time.monotonic()
        while put < count and started + put * pace <= now:  # as the firewall's requests bring them
            queue.append(f"r{put}")
            put += 1
        if now >= next_cycle:  # the main loop's cycle takes them
            next_cycle += CYCLE
            with lock:
                waiting.extend(queue)
                queue.clear()
                start = bool(waiting) and not sending[0]
                sending[0] = sending[0] or start
            if start:
                threading.Thread(target=sender, daemon=True).start()
        time.sleep(0.005)
    # The fake KT stays up: a sender still busy with its batch ends quietly.
    return last_put, kt.accepted()


def service(count, pace, grace, tmp):
    """The running service, fed through q_kt as former() is fed; returns
    (the time the last record was put, the times KT answered, its threads
    once its servers run, and at their most)."""
    kt = Kt()
    run = ServiceRun(tmp, kt.api.base_url, wait_scale=1.0)
    fed = Path(tmp) / "fed"
    env = {"BENCH_COUNT": str(count), "BENCH_PACE": str(pace), "BENCH_FED": str(fed),
           "PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
           "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")}
    run.start(patch=FEED, env=env)
    try:
        run.wait_log("Quelvar AI ORV running on", timeout=120)
        before = most = proc_threads(run.proc.pid)
        deadline = time.monotonic() + 900
        while len(kt.accepted()) < count and time.monotonic() < deadline:
            most = max(most, proc_threads(run.proc.pid))
            if grace and fed.exists() and time.monotonic() > float(fed.read_text()) + grace:
                break
            time.sleep(0.02)
        return float(fed.read_text()), kt.accepted(), before, most
    finally:
        run.stop()
        kt.close()


def proc_threads(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("Threads:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def within(last_put, times):
    return sum(t <= last_put + GRACE for t in times)


def rate(times):
    return (len(times) - 1) / (max(times) - min(times)) if len(times) > 1 else 0.0


def main():
    count = int(RATE * SECONDS)
    pace = 1.0 / RATE
    print(f"KT answering each record in {DELAY:g} s, the main loop's cycle {CYCLE:g} s")
    with tempfile.TemporaryDirectory() as tmp:
        last, got = former(count, pace, GRACE)
        f_within = within(last, got)
        last, got, _, _ = service(count, pace, GRACE, os.path.join(tmp, "ordinary"))
        n_within = within(last, got)
        print(f"{RATE:g} records a second for {SECONDS:g} s ({count}): accepted within {GRACE:g} s of the last:"
              f" {n_within} of {count} (former single sender: {f_within} of {count}),"
              f" ratio {n_within / max(f_within, 1):.2f}")

        _, got = former(BURST, 0, None)
        f_rate = rate(sorted(got))
        _, got, before, most = service(BURST, 0, None, os.path.join(tmp, "burst"))
        n_rate = rate(sorted(got))
        print(f"{BURST} records waiting at once: delivered {n_rate:.1f}/s (former single sender {f_rate:.1f}/s),"
              f" ratio {n_rate / max(f_rate, 1e-9):.2f}; the service's threads {before} before, at most {most}")


if __name__ == "__main__":
    main()
