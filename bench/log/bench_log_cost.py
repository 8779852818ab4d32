"""What the log costs the main process on the whole service with real
models, by this build and, side by side in the same run, the builds named by
BENCH_PREVIOUS_BUILD (the ratios are to it) and BENCH_BASE_BUILD (build
directories of their modules):

- with debug off ("info") and on ("debug", many lines a request), 1, 16 and
  64 clients sending analyses: verdicts a second, the median latency, and
  the main process's processor time per request (every thread of it: the
  handlers, the log's reader and listener), measured once every request's
  result line is in orv.log;
- records of 100 KB (they travel in files), put by a child of the main
  process one every BENCH_LOG_COST_BIG_PAUSE seconds (default 0.005: the
  backlog stays nearly empty; 0 puts them as fast as it can, a burst that
  fills the backlog): the main process's processor time per record,
  measured once the last one is in orv.log.

The builds run in BENCH_PAIRS rounds (default 3), each round taking them in
turn, first one way round, then the other; every round's figures are
printed, then the medians of the rounds' ratios.

    PYTHONPATH=build BENCH_PREVIOUS_BUILD=/work/base/build .venv/bin/python bench/log/bench_log_cost.py

BENCH_LOG_COST_REQUESTS sets the requests per row at 1, 16 and 64 clients
(default 150,400,800); BENCH_LOG_COST_BIG the records of 100 KB (default 400);
BENCH_LOG_COST_LEVELS the levels (default info,debug).
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path[:0] = [TESTS]

from support.backend import Backend  # noqa: E402
from support.firewall_api import FirewallApi  # noqa: E402
from support.mlclient import exchange  # noqa: E402
from support.service_run import ServiceRun  # noqa: E402

CLIENT = os.path.join(HERE, "..", "service", "bench_service.py")
SERVICE_BIN = os.path.join(TESTS, "support", "bin")
PAIRS = int(os.environ.get("BENCH_PAIRS", "3"))
LEVELS = [1, 16, 64]
REQUESTS = dict(zip(LEVELS, (int(n) for n in os.environ.get("BENCH_LOG_COST_REQUESTS", "150,400,800").split(","))))
BIG = int(os.environ.get("BENCH_LOG_COST_BIG", "400"))
BIG_PAUSE = float(os.environ.get("BENCH_LOG_COST_BIG_PAUSE", "0.005"))
LOG_LEVELS = os.environ.get("BENCH_LOG_COST_LEVELS", "info,debug").split(",")
VHOST = "shop.example.test"
RESULT = re.compile(rb"Request bench-\d+ \(.*?\) processing result")
CLOCK_TICK = os.sysconf("SC_CLK_TCK")

# Run in the service's process before main(): once the trigger file exists,
# a child of the main process logs BENCH_BIG records of 100 KB through the
# service's logger, one every BENCH_BIG_PAUSE seconds, then waits until the
# bench is done with it.
BIG_PATCH = r"""
import logging, os, threading, time
def _bench_big():
    trigger = os.environ["BENCH_BIG_TRIGGER"]
    while not os.path.exists(trigger):
        time.sleep(0.05)
    pid = os.fork()
    if pid == 0:
        log, text = logging.getLogger("MAIN"), "x" * 100000
        pause = float(os.environ["BENCH_BIG_PAUSE"])
        for i in range(int(os.environ["BENCH_BIG"])):
            log.info("big record %d %s", i, text)
            time.sleep(pause)
        while os.path.exists(trigger):
            time.sleep(0.05)
        os._exit(0)
    os.waitpid(pid, 0)
threading.Thread(target=_bench_big, daemon=True).start()
"""


def environment(build, tmp):
    env = {"PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
           "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log"),
           "BENCH_BIG_TRIGGER": str(Path(tmp) / "big"), "BENCH_BIG": str(BIG), "BENCH_BIG_PAUSE": str(BIG_PAUSE)}
    if build:
        env["PYTHONPATH"] = build
    return env


def name_of(build):
    return build or "this build"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICK


def count_in(path, pattern):
    total = 0
    for p in [path] + [Path(f"{path}.{i}") for i in range(1, 6)]:
        if p.exists():
            total += len(pattern.findall(p.read_bytes()))
    return total


def wait_count(path, pattern, count, timeout=300):
    """Waits until `count` lines match, or until no more come for 5 s (a
    build that loses lines); how many are missing."""
    deadline, last, since = time.monotonic() + timeout, -1, time.monotonic()
    while (n := count_in(path, pattern)) < count:
        if n != last:
            last, since = n, time.monotonic()
        if time.monotonic() > deadline or time.monotonic() - since > 5:
            return count - n
        time.sleep(0.2)
    return 0


def one_service(build, debug):
    """{clients: (verdicts/s, median latency s, main ms per request)}, and
    for debug, the main process's ms per record of 100 KB."""
    rows, per_big = {}, None
    with Backend() as backend, tempfile.TemporaryDirectory() as tmp:
        api = FirewallApi(backend, vhosts=["*"])
        svc = ServiceRun(tmp, api.base_url, debug=debug, wait_scale=1.0)
        api.install_models(svc.models_dir)
        try:
            svc.start(patch=BIG_PATCH, env=environment(build, tmp))
            svc.wait_log("Quelvar AI ORV running on", timeout=120)
            main = svc.proc.pid
            env = dict(os.environ, PYTHONPATH=build or os.environ.get("PYTHONPATH", ""))
            results = 0
            for i, c in enumerate([16] + LEVELS):  # the first row warms the service up, and is not shown
                n = REQUESTS[c]
                before = cpu_seconds(main)
                out = subprocess.run([sys.executable, CLIENT, "--client", "127.0.0.1", str(svc.ml_port), VHOST,
                                      str(c), str(n)], capture_output=True, text=True, timeout=1800, env=env)
                if out.returncode != 0:
                    raise SystemExit(out.stderr)
                r = json.loads(out.stdout)
                if r["codes"] != ["1"]:
                    raise SystemExit(f"replies other than the verdict: {r['codes']}")
                results += n
                missing = wait_count(svc.log_file, RESULT, results)
                if missing:
                    print(f"  ({name_of(build)}: {missing} result lines never reached the log)", flush=True)
                    results -= missing
                spent = cpu_seconds(main) - before
                if i > 0:
                    rows[c] = (n / r["wall"], statistics.median(r["lat"]), spent * 1000 / n)
            if debug:
                before = cpu_seconds(main)
                trigger = Path(tmp) / "big"
                trigger.write_text("")
                missing = wait_count(svc.log_file, re.compile(rb"big record \d+ x"), BIG)
                if missing:
                    print(f"  ({name_of(build)}: {missing} records of 100 KB never reached the log)", flush=True)
                per_big = (cpu_seconds(main) - before) * 1000 / BIG
                trigger.unlink()
        finally:
            svc.stop()
    return rows, per_big


def main():
    others = [(name, b) for name, b in (("previous", os.environ.get("BENCH_PREVIOUS_BUILD")),
                                         ("base", os.environ.get("BENCH_BASE_BUILD"))) if b]
    builds = [("this", None)] + others
    ratios = {}
    print(f"{'round':<6}{'level':<7}{'build':<10}" + "".join(
        f"{f'v/s {c}':>9}{f'p50ms {c}':>10}{f'cpu/req {c}':>12}" for c in LEVELS) + f"{'cpu/100KB':>11}")
    for n in range(PAIRS):
        for level in LOG_LEVELS:
            figures = {}
            for name, build in builds if n % 2 == 0 else builds[::-1]:
                rows, big = one_service(build, level == "debug")
                figures[name] = rows, big
                print(f"{n + 1:<6}{level:<7}{name:<10}" + "".join(
                    f"{rows[c][0]:>9.1f}{rows[c][1] * 1000:>10.1f}{rows[c][2]:>12.2f}" for c in LEVELS)
                    + (f"{big:>11.3f}" if big is not None else ""), flush=True)
            mine = figures["this"]
            for name, _ in others:
                theirs = figures[name]
                row = {}
                for c in LEVELS:
                    row[f"{level} v/s {c}"] = mine[0][c][0] / theirs[0][c][0]
                    row[f"{level} p50 {c}"] = mine[0][c][1] / theirs[0][c][1]
                    row[f"{level} cpu/req {c}"] = mine[0][c][2] / theirs[0][c][2]
                if mine[1] is not None:
                    row["cpu per 100-KB record"] = mine[1] / theirs[1]
                for k, v in row.items():
                    ratios.setdefault((name, k), []).append(v)
                print(f"{'':<6}this / {name}: " + ", ".join(f"{k} {v:.2f}" for k, v in row.items()), flush=True)
    for name, _ in others:
        print(f"\nmedian of the rounds, this / {name}:")
        for (who, k), v in ratios.items():
            if who == name:
                print(f"  {k:<24} {statistics.median(v):.2f}  ({', '.join(f'{x:.2f}' for x in v)})")


if __name__ == "__main__":
    main()
