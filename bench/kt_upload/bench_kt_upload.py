"""Training records delivered to KT per second, by the running service (its
sender threads, up to kt_senders at once) next to the former single sender
(one kt_sender thread at a time, taking every waiting record as its batch,
the records of later cycles waiting behind it), measured in one run against
the same fake KT answering each record in 0.25 s, at the shipped 10-s cycle:

- the ordinary round: 10 records a second for 40 s: how many of them KT has
  accepted 15 s after the last;
- the capacity: 240 records waiting at once: records delivered per second
  from the first acceptance to the last, and the service's threads before
  and at their most meanwhile;
- a busy firewall's round: 50 records a second for BENCH_KT_BUSY_SECONDS
  (60), then the same with KT refusing every record (503) for 10 s in the
  middle: how late the last record is accepted after it was put, and the
  service's threads at their most; by this build and, with
  BENCH_PREVIOUS_BUILD set to the build directory of the previous round, by
  that build in the same run (goal: the last record within 15 s);
- the busy round through an outage: 50 records a second, KT resetting
  every connection for BENCH_KT_RESET_OUTAGE (10) seconds from 55 s after
  the first record, the records going on until 5 s after the outage (60 s
  at least): records lost, how late the last is accepted after it was put,
  and the service's threads at their most, by both builds side by side
  (goal: no more lost than the one sender per cycle of the original design
  would drop, about 21 for 10 s; none is better).

- KT up but refusing (503), at 50 records a second for
  BENCH_KT_REFUSAL_SECONDS (60; 120 for the README's figures): a random 5 %
  and 20 % of the uploads, and every upload for 5 % and 20 % of each 7.3 s
  (BENCH_KT_REFUSALS, "random:0.05,random:0.20,bursty:0.05,bursty:0.20");
- KT resetting every connection for each of BENCH_KT_OUTAGES ("10,60";
  600 for ten minutes) seconds from 20 s after the first record, the records
  going on until 20 s after it.
  Both by this build and BENCH_PREVIOUS_BUILD at the same time: records
  delivered by 5 s and by 15 s after the last was put, the median and p99
  of each record's lag from its put to KT's acceptance (a record never
  delivered counts as later than all), and records lost: a run ends once
  KT has every record, or has accepted none for 100 s after the last put
  and the outage (the records not delivered then are lost), or at the
  latest BENCH_KT_AFTER_LAST (600) s after the last put.

The former sender is kept here as it was: the main loop's cycle (every 10 s)
hands what waits to one thread running orv_core.kt_sender batch after batch.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/kt_upload/bench_kt_upload.py

BENCH_KT_DELAY (0.25), BENCH_KT_RATE (10), BENCH_KT_SECONDS (40),
BENCH_KT_BURST (240), BENCH_KT_BUSY_SECONDS and BENCH_KT_RESET_OUTAGE (60,
600) change the figures; BENCH_KT_RECORD_BYTES makes each record that long
(an ordinary request's record is about 1,024; the bound kt_backlog_bytes
counts them); BENCH_KT_ROUNDS (ordinary,burst,busy,reset,refusals,outages)
runs only the rounds it names.
"""
import base64
import os
import random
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
BUSY_RATE = 50
BUSY_SECONDS = float(os.environ.get("BENCH_KT_BUSY_SECONDS", "60"))
OUTAGE = 10.0
RESET_AT = 55.0
RESET_OUTAGE = float(os.environ.get("BENCH_KT_RESET_OUTAGE", "10"))
ROUNDS = os.environ.get("BENCH_KT_ROUNDS", "ordinary,burst,busy,reset,refusals,outages").split(",")
# The refusals round: KT refusing a random share of the uploads (503), or
# every upload in bursts (the share of each 7.3 s), at 50 records a second.
REFUSALS = os.environ.get("BENCH_KT_REFUSALS", "random:0.05,random:0.20,bursty:0.05,bursty:0.20").split(",")
REFUSAL_SECONDS = float(os.environ.get("BENCH_KT_REFUSAL_SECONDS", "60"))
BURST_PERIOD = 7.3
# The outages round: KT resetting every connection for each of these seconds.
OUTAGES = [float(x) for x in os.environ.get("BENCH_KT_OUTAGES", "10,60").split(",") if x]
# A run of those rounds ends once KT has every record, or once it has
# accepted nothing for FED_QUIET s after the last put and the outage's end
# (longer than three 30-s waits of a refused record: the records not
# delivered then are lost), or at the latest AFTER_LAST s after the last put.
AFTER_LAST = float(os.environ.get("BENCH_KT_AFTER_LAST", "600"))
FED_QUIET = 100.0
RECORD_BYTES = int(os.environ.get("BENCH_KT_RECORD_BYTES", "0"))
# After the last record, the reset round ends once KT has accepted nothing
# for this long (a build that lost records never delivers them all).
QUIET = 45.0
PREVIOUS_BUILD = os.environ.get("BENCH_PREVIOUS_BUILD")
CYCLE = 10.0
GRACE = 15.0
SERVICE_BIN = os.path.join(HERE, "..", "..", "tests", "support", "bin")

# Run in the service before main(): the records put on q_kt from the start,
# either all at once or one every `pace` s, and the times the first and the
# last were put, in files.
FEED = """
import os, threading, time
def feed():
    count, pace = int(os.environ["BENCH_COUNT"]), float(os.environ["BENCH_PACE"])
    size = int(os.environ["BENCH_RECORD_BYTES"])
    for i in range(count):
        orv_core.q_kt.put(f"r{i} {time.monotonic():.4f} ".ljust(size, "x"))
        if i == 0:
            open(os.environ["BENCH_FIRST"], "w").write(repr(time.monotonic()))
        if pace:
            time.sleep(pace)
    open(os.environ["BENCH_FED"], "w").write(repr(time.monotonic()))
threading.Thread(target=feed, daemon=True).start()
"""


class Kt:
    """The fake back end, KT answering each upload after DELAY seconds; given
    `refusing` (a pair), with 503 between those monotonic times, or, with
    `reset`, resetting the connection then."""

    def __init__(self, refusing=None, reset=False):
        self.backend = Backend().__enter__()
        self.api = FirewallApi(self.backend, models={})
        self.path = self.api.path("set_kt_data_uri")
        self.refusing = refusing
        failing = refusing and not reset
        self.backend.script(self.path, delay=DELAY, status=self.status if failing else 200,
                            reset=self.down if reset else False)

    def down(self, request):
        return self.refusing[0] <= request.time < self.refusing[1]

    def status(self, request):
        return 503 if self.down(request) else 200

    def answered(self):
        return [r for r in self.backend.received(self.path) if not (self.refusing and self.down(r))]

    def accepted(self):
        return [r.time + DELAY for r in self.answered()]

    def records(self):
        """The distinct records KT accepted."""
        return {r.body for r in self.answered()}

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


def service(count, pace, grace, tmp, build=None, outage_at=None, reset=None):
    """The running service (of `build`, a build directory, or this one), fed
    through q_kt as former() is fed, KT refusing everything for OUTAGE
    seconds from `outage_at` seconds after the start if given, or, with
    `reset` (a pair of seconds after the first record), resetting every
    connection between them; the reset round ends QUIET seconds after KT's
    last acceptance once the last record was put and the outage is QUIET
    seconds over. Returns (the time the last record was put, the times KT
    accepted, its threads once its servers run, and at their most, the
    records KT accepted)."""
    kt = Kt(refusing=[float("inf")] * 2 if outage_at is not None or reset else None, reset=bool(reset))
    run = ServiceRun(tmp, kt.api.base_url, wait_scale=1.0)
    fed, first = Path(tmp) / "fed", Path(tmp) / "first"
    env = {"BENCH_COUNT": str(count), "BENCH_PACE": str(pace), "BENCH_FED": str(fed), "BENCH_FIRST": str(first),
           "BENCH_RECORD_BYTES": str(RECORD_BYTES),
           "PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
           "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")}
    if build:
        env["PYTHONPATH"] = build
    run.start(patch=FEED, env=env)
    if outage_at is not None:
        started = time.monotonic()
        kt.refusing[:] = [started + outage_at, started + outage_at + OUTAGE]
    try:
        run.wait_log("Quelvar AI ORV running on", timeout=120)
        before = most = proc_threads(run.proc.pid)
        deadline = time.monotonic() + 900 + (reset[1] if reset else 0)
        while time.monotonic() < deadline:
            accepted = kt.accepted()
            if len(accepted) >= count:
                break
            most = max(most, proc_threads(run.proc.pid))
            now = time.monotonic()
            if reset and kt.refusing[0] == float("inf") and first.exists():
                kt.refusing[:] = [float(first.read_text()) + t for t in reset]
            if grace and fed.exists() and now > float(fed.read_text()) + grace:
                break
            if reset and fed.exists() and now > kt.refusing[1] + QUIET and now > max(accepted, default=0) + QUIET:
                break
            time.sleep(0.02)
        return float(fed.read_text()), kt.accepted(), before, most, kt.records()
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


def reset_round(tmp, builds):
    """The busy round through an outage of resets, by each build."""
    seconds = max(BUSY_SECONDS, RESET_AT + RESET_OUTAGE + 5)
    busy = int(BUSY_RATE * seconds)
    got = {}
    for name, build in builds:
        last, times, before, most, records = service(busy, 1 / BUSY_RATE, None, os.path.join(tmp, f"reset-{name.split()[0]}"),
                                                     build, reset=(RESET_AT, RESET_AT + RESET_OUTAGE))
        got[name] = (busy - len(records), max(times) - last, before, most)
    shown = "; ".join(f"{name}: {lost} lost, the last accepted {lag:.1f} s after it was put,"
                      f" threads {b} before, at most {m}" for name, (lost, lag, b, m) in got.items())
    ratio = ""
    if "previous build" in got:
        this, prev = got["this build"], got["previous build"]
        ratio = (f"; ratios: lost {this[0] / prev[0] if prev[0] else float('nan'):.2f},"
                 f" lateness {this[1] / prev[1]:.2f}, threads {this[3] / prev[3]:.2f}")
    size = f" of {RECORD_BYTES} bytes" if RECORD_BYTES else ""
    print(f"{BUSY_RATE} records{size} a second for {seconds:g} s ({busy}), KT resetting every connection for"
          f" {RESET_OUTAGE:g} s from {RESET_AT:g} s after the first record: {shown}{ratio}")


class ScriptedKt:
    """The fake back end, KT answering each upload after DELAY seconds as
    `decide(request)` says once per request: 200, 503, or "reset"."""

    def __init__(self, decide):
        self.backend = Backend().__enter__()
        self.api = FirewallApi(self.backend, models={})
        self.path = self.api.path("set_kt_data_uri")
        self.decide = decide
        self.backend.script(self.path, delay=DELAY, status=lambda r: self.decided(r) if self.decided(r) != "reset"
                            else 200, reset=lambda r: self.decided(r) == "reset")

    def decided(self, request):
        if not hasattr(request, "kt"):
            request.kt = self.decide(request)
        return request.kt

    def deliveries(self):
        """{record number: (put time, first acceptance time)}."""
        got = {}
        for r in self.backend.received(self.path):
            if getattr(r, "kt", None) != 200:
                continue
            number, put = base64.b64decode(r.body).decode().split()[:2]
            n = int(number[1:])
            if n not in got or got[n][1] > r.time + DELAY:
                got[n] = (float(put), r.time + DELAY)
        return got

    def close(self):
        self.backend.__exit__(None, None, None)


def fed_run(count, tmp, build, decide, on_first=None, quiet_after=0.0):
    """The running service of `build` fed `count` records at 50 a second
    through q_kt, against ScriptedKt(decide); `on_first(t)` is called with
    the time the first record was put, and returns when KT may be up for
    good (quiet_after s after it). Ends when KT has every record, when KT
    has accepted nothing for FED_QUIET s after both the last put and that time,
    or AFTER_LAST s after the last put. Returns (the time the last record
    was put, the deliveries, the service's threads at their most)."""
    kt = ScriptedKt(decide)
    run = ServiceRun(tmp, kt.api.base_url, wait_scale=1.0)
    fed, first = Path(tmp) / "fed", Path(tmp) / "first"
    env = {"BENCH_COUNT": str(count), "BENCH_PACE": str(1 / BUSY_RATE), "BENCH_FED": str(fed),
           "BENCH_FIRST": str(first), "BENCH_RECORD_BYTES": str(RECORD_BYTES),
           "PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
           "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")}
    if build:
        env["PYTHONPATH"] = build
    run.start(patch=FEED, env=env)
    try:
        run.wait_log("Quelvar AI ORV running on", timeout=120)
        most, up, got, latest = 0, float("inf"), 0, time.monotonic()
        deadline = time.monotonic() + 3600
        while time.monotonic() < deadline:
            now = time.monotonic()
            if up == float("inf") and first.exists() and first.read_text():
                up = float(first.read_text()) + quiet_after
                on_first and on_first(float(first.read_text()))
            delivered = len(kt.deliveries())
            if delivered >= count:
                break
            if delivered > got:
                got, latest = delivered, now
            most = max(most, proc_threads(run.proc.pid))
            if fed.exists() and fed.read_text():
                last = float(fed.read_text())
                if now > last + AFTER_LAST or (now > max(last, up) + FED_QUIET and now > latest + FED_QUIET):
                    break
            time.sleep(0.1)
        return float(fed.read_text()), kt.deliveries(), most
    finally:
        run.stop()
        kt.close()


def figures(count, last, deliveries):
    """Delivered by 5 and 15 s after the last put, median and p99 lag (a
    record not delivered counts as late past the end), records lost."""
    lags = sorted(acc - put for put, acc in deliveries.values()) + [float("inf")] * (count - len(deliveries))
    by = {w: sum(acc <= last + w for _, acc in deliveries.values()) for w in (5, 15)}
    return {"by5": by[5], "by15": by[15], "median": lags[len(lags) // 2], "p99": lags[int(len(lags) * 0.99)],
            "lost": count - len(deliveries)}


def side_by_side(title, count, runs):
    """Runs each build's run at once (the same conditions) and prints them."""
    results = {}
    threads = [threading.Thread(target=lambda n=name, f=fn: results.__setitem__(n, f())) for name, fn in runs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    def lag(x):
        return f"{x:.1f} s" if x != float("inf") else "never"
    rows = []
    for name, _ in runs:
        last, deliveries, most = results[name]
        f = figures(count, last, deliveries)
        results[name] = f
        rows.append(f"  {name}: by 5 s {f['by5']}, by 15 s {f['by15']} of {count}; lag median {lag(f['median'])},"
                    f" p99 {lag(f['p99'])}; lost {f['lost']}; threads at most {most}")
    print(title)
    print("\n".join(rows))
    if len(runs) == 2:
        this, prev = results[runs[0][0]], results[runs[1][0]]
        def ratio(a, b):
            return f"{a / b:.2f}" if b and b != float("inf") and a != float("inf") else "n/a"
        print(f"  ratios this/previous: by 5 s {ratio(this['by5'], prev['by5'])}, by 15 s"
              f" {ratio(this['by15'], prev['by15'])}, median lag {ratio(this['median'], prev['median'])},"
              f" p99 lag {ratio(this['p99'], prev['p99'])}")
    sys.stdout.flush()


def refusals_round(tmp, builds):
    """KT up, answering each upload in DELAY s at 50 records a second,
    refusing a random share of the uploads, or every upload in bursts."""
    count = int(BUSY_RATE * REFUSAL_SECONDS)
    for refusal in REFUSALS:
        kind, share = refusal.split(":")
        share = float(share)
        runs = []
        for name, build in builds:
            def run(name=name, build=build):
                if kind == "random":
                    draw = random.Random(7).random
                    decide = lambda r: 503 if draw() < share else 200  # noqa: E731
                    return fed_run(count, os.path.join(tmp, f"{refusal}-{name.split()[0]}"), build, decide)
                start = [float("inf")]
                def decide(r):
                    return 503 if (r.time - start[0]) % BURST_PERIOD < share * BURST_PERIOD else 200
                return fed_run(count, os.path.join(tmp, f"{refusal}-{name.split()[0]}"), build, decide,
                               on_first=lambda t: start.__setitem__(0, t))
            runs.append((name, run))
        what = (f"a random {share:.0%} refused" if kind == "random" else
                f"every upload refused for {share * BURST_PERIOD:.2f} s in each {BURST_PERIOD:g} s")
        side_by_side(f"{BUSY_RATE} records a second for {REFUSAL_SECONDS:g} s ({count}), KT answering in"
                     f" {DELAY:g} s, {what} (503):", count, runs)


def outages_round(tmp, builds):
    """KT resetting every connection for each of OUTAGES seconds, from 20 s
    after the first record, the records going on until 20 s after it."""
    for outage in OUTAGES:
        seconds = 20 + outage + 20
        count = int(BUSY_RATE * seconds)
        runs = []
        for name, build in builds:
            def run(name=name, build=build):
                window = [float("inf"), float("inf")]
                def decide(r):
                    return "reset" if window[0] <= r.time < window[1] else 200
                return fed_run(count, os.path.join(tmp, f"outage{outage:g}-{name.split()[0]}"), build, decide,
                               on_first=lambda t: window.__setitem__(slice(None), [t + 20, t + 20 + outage]),
                               quiet_after=20 + outage)
            runs.append((name, run))
        side_by_side(f"{BUSY_RATE} records a second for {seconds:g} s ({count}), KT resetting every connection for"
                     f" {outage:g} s from 20 s after the first:", count, runs)


def main():
    count = int(RATE * SECONDS)
    pace = 1.0 / RATE
    print(f"KT answering each record in {DELAY:g} s, the main loop's cycle {CYCLE:g} s")
    builds = [("this build", None)] + ([("previous build", PREVIOUS_BUILD)] if PREVIOUS_BUILD else [])
    with tempfile.TemporaryDirectory() as tmp:
        if "ordinary" in ROUNDS:
            last, got = former(count, pace, GRACE)
            f_within = within(last, got)
            last, got, _, _, _ = service(count, pace, GRACE, os.path.join(tmp, "ordinary"))
            n_within = within(last, got)
            print(f"{RATE:g} records a second for {SECONDS:g} s ({count}): accepted within {GRACE:g} s of the last:"
                  f" {n_within} of {count} (former single sender: {f_within} of {count}),"
                  f" ratio {n_within / max(f_within, 1):.2f}")

        if "burst" in ROUNDS:
            _, got = former(BURST, 0, None)
            f_rate = rate(sorted(got))
            _, got, before, most, _ = service(BURST, 0, None, os.path.join(tmp, "burst"))
            n_rate = rate(sorted(got))
            print(f"{BURST} records waiting at once: delivered {n_rate:.1f}/s (former single sender {f_rate:.1f}/s),"
                  f" ratio {n_rate / max(f_rate, 1e-9):.2f}; the service's threads {before} before, at most {most}")

        busy = int(BUSY_RATE * BUSY_SECONDS)
        for outage_at in (None, BUSY_SECONDS / 2) if "busy" in ROUNDS else ():
            late = {}
            for name, build in builds:
                tag = f"busy-{name.split()[0]}-{'outage' if outage_at else 'steady'}"
                last, got, before, most, _ = service(busy, 1 / BUSY_RATE, 120, os.path.join(tmp, tag), build,
                                                     outage_at)
                late[name] = (max(got) - last if len(got) >= busy else float("inf"), len(got), before, most)
            shown = "; ".join(f"{name}: the last accepted {lag:.1f} s after it was put ({n} of {busy} accepted),"
                              f" threads {b} before, at most {m}" for name, (lag, n, b, m) in late.items())
            what = "steady" if outage_at is None else f"KT refusing for {OUTAGE:g} s in the middle"
            ratio = (f", ratio {late['this build'][0] / late['previous build'][0]:.2f}"
                     if "previous build" in late else "")
            print(f"{BUSY_RATE} records a second for {BUSY_SECONDS:g} s, {what}: {shown}{ratio}")

        if "reset" in ROUNDS:
            reset_round(tmp, builds)

        if "refusals" in ROUNDS:
            refusals_round(tmp, builds)

        if "outages" in ROUNDS:
            outages_round(tmp, builds)


if __name__ == "__main__":
    main()
