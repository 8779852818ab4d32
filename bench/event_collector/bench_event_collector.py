"""Events that reach the back end's event collector per 5 s, before and after
the event-collector process is killed (SIGKILL), by the running service at
its shipped waits (10-s cycles), and, with BENCH_PREVIOUS_BUILD set to the
build directory of the previous round, by that build in the same run.

A thread in the service logs BENCH_EC_RATE (20) numbered lines a second, as
a busy service does; each round counts the numbered events the back end
received in the 5 s before the kill and in each 5 s after it, and the time
from the kill to the first numbered event a new collector posts. At the end
the feed stops, and the numbered events that never arrived are set beside
the events the service's lines said were lost. Goal: as many events a 5 s
after a kill as before (a ratio of 1), within a cycle of the kill.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/event_collector/bench_event_collector.py

The back end answers each post after BENCH_EC_DELAY (0.05) s, as one across
a network does, so that a kill often finds a post under way. BENCH_EC_ROUNDS
(3) sets the kills, BENCH_EC_AFTER (20) the seconds measured after each.
"""
import base64
import os
import re
import signal
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests"))

from support.backend import Backend  # noqa: E402
from support.firewall_api import FirewallApi  # noqa: E402
from support.service_run import ServiceRun, children_of, has_ended, process_name  # noqa: E402

RATE = float(os.environ.get("BENCH_EC_RATE", "20"))
ROUNDS = int(os.environ.get("BENCH_EC_ROUNDS", "3"))
AFTER = float(os.environ.get("BENCH_EC_AFTER", "20"))
DELAY = float(os.environ.get("BENCH_EC_DELAY", "0.05"))
WINDOW = 5.0
PREVIOUS_BUILD = os.environ.get("BENCH_PREVIOUS_BUILD")
SERVICE_BIN = os.path.join(HERE, "..", "..", "tests", "support", "bin")

# Run in the service before main(): numbered lines through the service's
# logger, RATE a second, until the file BENCH_STOP exists.
FEED = """
import logging, os, threading, time
def feed():
    log, pace, stop = logging.getLogger("MAIN"), 1 / float(os.environ["BENCH_RATE"]), os.environ["BENCH_STOP"]
    n, start = 0, time.monotonic()
    while not os.path.exists(stop):
        orv_core.log_processing(log, "info", "misc", f"bench event {n}")
        n += 1
        time.sleep(max(0.0, start + n * pace - time.monotonic()))
    open(stop + ".fed", "w").write(str(n))
threading.Thread(target=feed, daemon=True).start()
"""
NUMBERED = re.compile(rb"bench event (\d+)")
LOST = re.compile(r"The event collector ended with exit code .*?: the (\d+) events it (had taken|was sending)")


def numbered(backend, path):
    """(arrival time, number) of every numbered event received."""
    out = []
    for r in backend.received(path):
        for row in r.json()["events"]:
            m = NUMBERED.fullmatch(base64.b64decode(row["description"]))
            if m:
                out.append((r.time, int(m.group(1))))
    return out


def start_time(pid):
    try:
        return int(Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[19])
    except OSError:
        return None


def collector(pid):
    """The service's event collector: of its children that are neither
    analysis templates nor workers, the manager is the first started (at
    import), the collector the other one. None when none runs."""
    kids = [k for k in children_of(pid) if process_name(k) not in ("orv-template", "orv-worker")
            and not has_ended(k) and start_time(k) is not None]
    kids.sort(key=start_time)
    return kids[1] if len(kids) == 2 else None


def wait_until(predicate, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def run_build(label, build):
    """The rounds of one build: [(before, [after windows], first event after
    the kill or None)], the numbered events missing, and those the log said
    were lost."""
    with tempfile.TemporaryDirectory() as tmp, Backend() as backend:
        api = FirewallApi(backend, models={})
        path = api.path("set_event")
        backend.script(path, body={"status": "success"}, delay=DELAY)
        run = ServiceRun(tmp, api.base_url, wait_scale=1.0)
        stop = Path(tmp) / "stop"
        env = {"BENCH_RATE": str(RATE), "BENCH_STOP": str(stop),
               "PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
               "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")}
        if build:
            env["PYTHONPATH"] = build
        run.start(patch=FEED, env=env)
        rounds = []
        try:
            run.wait_log("Quelvar AI ORV running on", timeout=120)
            wait_until(lambda: numbered(backend, path), 30)
            for _ in range(ROUNDS):
                time.sleep(WINDOW)
                victim = collector(run.proc.pid)
                killed = time.monotonic()
                if victim:
                    os.kill(victim, signal.SIGKILL)
                time.sleep(AFTER)
                got = numbered(backend, path)
                before = sum(killed - WINDOW <= t < killed for t, _ in got)
                after = [sum(killed + i * WINDOW <= t < killed + (i + 1) * WINDOW for t, _ in got)
                         for i in range(int(AFTER // WINDOW))]
                # The first event posted after the kill by a collector that
                # did not hold it: numbered after the last one posted before.
                last_before = max((n for t, n in got if t < killed), default=-1)
                first = min((t for t, n in got if t >= killed and n > last_before), default=None)
                rounds.append((victim is not None, before, after, None if first is None else first - killed))
            stop.touch()
            fed = Path(str(stop) + ".fed")
            wait_until(fed.exists, 10)
            # Every numbered event logged before the stop has had its chance.
            time.sleep(2 * WINDOW)
            numbers = {n for _, n in numbered(backend, path)}
            missing = sum(1 for n in range(int(fed.read_text())) if n not in numbers)
            said = {"lost": 0, "sending": 0}
            for m in map(LOST.search, run.messages()):
                if m:
                    said["sending" if m.group(2) == "was sending" else "lost"] += int(m.group(1))
            ends = sum("The event collector ended" in m for m in run.messages())
        finally:
            run.stop()
        return rounds, missing, said, ends


def main():
    builds = [("this build", None)] + ([("previous build", PREVIOUS_BUILD)] if PREVIOUS_BUILD else [])
    print(f"Numbered events logged {RATE:g} a second, each post answered in {DELAY:g} s; the collector killed "
          f"{ROUNDS} times, {AFTER:g} s measured after each; the main loop's cycle 10 s")
    print(f"{'build':<16}{'round':>6}{'before':>8}" + "".join(
        f"{f'+{i * WINDOW:g}-{(i + 1) * WINDOW:g} s':>10}" for i in range(int(AFTER // WINDOW))) +
        f"{'first event after the kill':>28}")
    ratios = {}
    for label, build in builds:
        rounds, missing, said, ends = run_build(label, build)
        before_all, after_all = [], []
        for i, (killed, before, after, first) in enumerate(rounds, 1):
            shown = "no collector to kill" if not killed else ("never" if first is None else f"{first:.2f} s")
            print(f"{label:<16}{i:>6}{before:>8}" + "".join(f"{a:>10}" for a in after) + f"{shown:>28}")
            if killed:  # a round that found no collector has no "before" of its own
                before_all.append(before)
            after_all.extend(after)
        mean_before = sum(before_all) / len(before_all) if before_all else 0.0
        mean_after = sum(after_all) / len(after_all)
        ratios[label] = mean_after / mean_before if mean_before else 0.0
        print(f"{label:<16} events a 5 s: {mean_before:.1f} before a kill, {mean_after:.1f} after it "
              f"(ratio {ratios[label]:.2f})")
        print(f"{'':<16} numbered events that never arrived: {missing}; the log's {ends} lines on the "
              f"collector's end: {said['lost']} lost, {said['sending']} being sent")
    print("after/before a kill: " + ", ".join(f"{k} {v:.2f}" for k, v in ratios.items()))


if __name__ == "__main__":
    main()
