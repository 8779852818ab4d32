"""A stop of the whole service (SIGTERM to its main process), by this build
and, with BENCH_PREVIOUS_BUILD set to the build directory of the previous
round, by that build in the same run:

- how long the stop takes, from the signal to the end of the main process
  and to the end of every process of the service, with training records
  waiting for a KT that refuses them (so that the stop writes its line) and
  analysis workers and templates running: once with the log file taking
  writes, once with it taking none (orv.log a FIFO that is no longer read);
  a stop still running after BENCH_STOP_CAP seconds (30) is counted as that
  long, and the file then takes writes again, so that it ends (goal: the
  stalled stop within the graces, 5 s + 5 s);
- the stop lines over a run in which a template is stopped (SIGTERM),
  then one killed (SIGKILL), then the service is stopped, with records
  waiting on q_kt throughout (goal: one line, from the service's stop, with
  the count of every record made).

    make bench        or        PYTHONPATH=build .venv/bin/python bench/stop/bench_stop.py

BENCH_STOP_ROUNDS (5) sets the stops measured per row (the median shows).
"""
import os
import signal
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path[:0] = [TESTS, os.path.join(TESTS, "python")]

from support.backend import Backend  # noqa: E402
from support.firewall_api import FirewallApi  # noqa: E402
from support.service_run import ServiceRun, has_ended, process_name, processes_of  # noqa: E402
from support.slow_log import LogPipe  # noqa: E402
from test_service_stop import STOP_LINE, make_records, parent_of  # noqa: E402

PREVIOUS_BUILD = os.environ.get("BENCH_PREVIOUS_BUILD")
ROUNDS = int(os.environ.get("BENCH_STOP_ROUNDS", "5"))
CAP = float(os.environ.get("BENCH_STOP_CAP", "30"))
SERVICE_BIN = os.path.join(TESTS, "support", "bin")
RECORDS = 12


class Service:
    """The service of `build` (None: this one) with the small models, KT
    refusing every record, KT's hash request left unanswered while `hold`."""

    def __init__(self, backend, tmp, build, hold=None):
        self.api = FirewallApi(backend, vhosts=["*"])
        backend.script(self.api.path("set_kt_data_uri"), status=503)
        if hold is not None:
            backend.script(self.api.path("get_kt_hash_uri"), status=lambda request: hold.wait(120) and 200, body="h")
        self.run = ServiceRun(tmp, self.api.base_url)
        self.api.install_models(self.run.models_dir)
        self.env = {"PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
                    "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")}
        if build:
            self.env["PYTHONPATH"] = build

    def start(self):
        self.run.start(env=self.env)
        return self

    @property
    def address(self):
        return ("127.0.0.1", self.run.ml_port)


def timed_stop(svc):
    """Seconds from SIGTERM to the main process's end (CAP when it has not
    ended by then) and to the end of every process of the service."""
    main_pid = svc.run.proc.pid
    began = time.monotonic()
    svc.run.proc.send_signal(signal.SIGTERM)
    try:
        svc.run.proc.wait(CAP)
        main = time.monotonic() - began
    except Exception:
        main = None
    return began, main, main_pid


def all_ended(main_pid, began):
    deadline = time.monotonic() + 60
    while processes_of(main_pid) and time.monotonic() < deadline:
        time.sleep(0.01)
    return time.monotonic() - began


def one_stop(backend, tmp, build, stalled):
    svc = Service(backend, tmp, build)
    log = LogPipe(svc.run.log_file)
    try:
        svc.start()
        log.wait_for("Quelvar AI ORV running on")
        make_records(svc.address, RECORDS, "r")
        if stalled:
            log.stall()
        began, main, main_pid = timed_stop(svc)
    finally:
        log.close()
    svc.run.proc.wait(60)
    everything = all_ended(main_pid, began)
    out = svc.run.output()
    lines = STOP_LINE.findall(log.text()) + STOP_LINE.findall(out)
    return (CAP if main is None else main), everything, main is None, lines


def stop_lines(backend, tmp, build):
    """The counts of the stop lines written over a run in which a template
    is stopped, then one killed, then the service stopped; and the records
    made."""
    hold = threading.Event()
    svc = Service(backend, tmp, build, hold)
    try:
        svc.start()
        svc.run.wait_log("Quelvar AI ORV running on", timeout=120)
        main = svc.run.proc.pid
        made = 0
        def templates(parent):
            return [p for p in processes_of(main) if process_name(p) == "orv-template" and parent_of(p) == parent]

        for sig in (signal.SIGTERM, signal.SIGKILL):
            make_records(svc.address, RECORDS, f"{sig}-")
            made += RECORDS
            deadline = time.monotonic() + 30
            while not templates(main) and time.monotonic() < deadline:
                time.sleep(0.05)
            if not templates(main):
                continue  # no pool at the moment: its workers are forked by their handlers
            first = templates(main)[0]
            ending = [first] + templates(first)
            os.kill(first, sig)
            while not all(map(has_ended, ending)) and time.monotonic() < deadline + 30:
                time.sleep(0.01)
        make_records(svc.address, RECORDS, "last-")
        made += RECORDS
        svc.run.proc.send_signal(signal.SIGTERM)
        svc.run.proc.wait(60)
    finally:
        hold.set()
    lines = STOP_LINE.findall(svc.run.log_file.read_text()) + STOP_LINE.findall(svc.run.output())
    return [int(n) for n in lines], made


def main():
    builds = [("this build", None)] + ([("previous build", PREVIOUS_BUILD)] if PREVIOUS_BUILD else [])
    print(f"SIGTERM to the service with {RECORDS} training records waiting for a KT that refuses them; "
          f"the median of {ROUNDS} stops")
    with tempfile.TemporaryDirectory() as tmp, Backend() as backend:
        n = 0
        for stalled in (False, True):
            medians = {}
            for name, build in builds:
                stops = []
                for _ in range(ROUNDS):
                    n += 1
                    stops.append(one_stop(backend, os.path.join(tmp, str(n)), build, stalled))
                main = statistics.median(s[0] for s in stops)
                every = statistics.median(s[1] for s in stops)
                capped = sum(s[2] for s in stops)
                said = sorted({len(s[3]) for s in stops})
                medians[name] = main
                print(f"  log {'taking no writes' if stalled else 'taking writes'}, {name}: the main process ended "
                      f"after {main:.2f} s{' (or later: ' + str(capped) + ' ran past ' + format(CAP, 'g') + ' s)' if capped else ''},"
                      f" every process after {every:.2f} s; stop lines per stop: {said}")
            if "previous build" in medians:
                print(f"  ratio (this / previous): {medians['this build'] / medians['previous build']:.2f}")
        print("A run with a template stopped, one killed, then the service stopped; records waiting on q_kt:")
        for name, build in builds:
            n += 1
            counts, made = stop_lines(backend, os.path.join(tmp, str(n)), build)
            print(f"  {name}: {len(counts)} stop lines, counts {counts} ({made} records made)")


if __name__ == "__main__":
    main()
