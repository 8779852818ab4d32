"""Log lines through a stall of orv.log (a FIFO the bench stops reading, as
a disk whose writes stall), with debug on (about ten lines a request), by
this build and, with BENCH_PREVIOUS_BUILD set to the build directory of the
previous round, by that build in the same run:

- a burst of 500 analyses (8 clients) as the stall begins, for stalls of
  BENCH_LOG_BURST_STALLS seconds (3,10,30,60);
- 100 analyses a second from the stall's start to 5 s after its end, for
  stalls of BENCH_LOG_RATE_STALLS seconds (3,10,30,60).

- the same rate while orv.log refuses writes (the process's file-size limit
  makes them fail as a full disk does) for BENCH_LOG_REFUSE seconds (10),
  then takes them again: what standard output says (goal: a line a second
  at most, then one when writes work again, no traceback).

- 100 analyses a second for BENCH_LOG_SURROGATES seconds (10), every tenth
  carrying a lone surrogate in its ID and virtual host (a JSON "\\udce9"):
  the requests whose "received" line reached the log, of each kind (goal:
  all), and the lines saying the log file refused writes or took them again
  (goal: none: the file refused none).

The service runs with its real waits. For each stall: the verdicts (code 4,
an analysis that could not finish, logs no result and is left out), the requests whose result line never reached the
log once the file took writes again (goal: none), the lines saying records
were lost, the main process's growth in resident memory over the stall
(goal: within log_backlog_bytes, 64 MiB), and the longest verdict.

    make bench        or        PYTHONPATH=build .venv/bin/python bench/log/bench_log.py
"""
import os
import re
import resource
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path[:0] = [TESTS]

from support.backend import Backend  # noqa: E402
from support.firewall_api import FirewallApi  # noqa: E402
from support.mlclient import analysis_request, exchange  # noqa: E402
from support.service_run import ServiceRun  # noqa: E402
from support.slow_log import LogPipe  # noqa: E402

PREVIOUS_BUILD = os.environ.get("BENCH_PREVIOUS_BUILD")
SERVICE_BIN = os.path.join(TESTS, "support", "bin")
BURST_STALLS = [int(s) for s in os.environ.get("BENCH_LOG_BURST_STALLS", "3,10,30,60").split(",") if s]
RATE_STALLS = [int(s) for s in os.environ.get("BENCH_LOG_RATE_STALLS", "3,10,30,60").split(",") if s]
REFUSE = int(os.environ.get("BENCH_LOG_REFUSE", "10"))
SURROGATES = int(os.environ.get("BENCH_LOG_SURROGATES", "10"))
RESULT = re.compile(r"Request (q\d+) \(.*?\) processing result")
LOST = re.compile(r"records were lost|were not taken within|An error occurred while storing log records")


def environment(build, tmp):
    """The service's environment: `build`'s modules, and the tests' fake
    service manager (the API firewall's status is asked through it)."""
    env = {"PATH": SERVICE_BIN + os.pathsep + os.environ.get("PATH", ""),
           "ORV_TEST_SERVICE_LOG": str(Path(tmp) / "service-calls.log")}
    if build:
        env["PYTHONPATH"] = build
    return env


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def measure(build, stall, rate):
    """One run: (verdicts, result lines missing, loss lines, RSS growth MiB,
    longest verdict s)."""
    with Backend() as backend, tempfile.TemporaryDirectory() as tmp:
        api = FirewallApi(backend, vhosts=["*"])
        svc = ServiceRun(tmp, api.base_url, debug=True, wait_scale=1.0)
        api.install_models(svc.models_dir)
        log = LogPipe(svc.log_file)
        try:
            svc.start(env=environment(build, tmp))
            log.wait_for("Quelvar AI ORV running on")
            before = rss_kib(svc.proc.pid)
            peak = [before]
            log.stall()
            began = time.monotonic()
            longest = [0.0]

            def analyse(i):
                rid = f"q{i}"
                t = time.monotonic()
                reply = exchange(("127.0.0.1", svc.ml_port), analysis_request(rid, vhost="shop.example.test",
                                                                               args="page=2&sort=price"),
                                 timeout=120)
                longest[0] = max(longest[0], time.monotonic() - t)
                peak[0] = max(peak[0], rss_kib(svc.proc.pid))
                return rid, reply

            with ThreadPoolExecutor(8 if rate is None else 32) as pool:
                if rate is None:
                    futures = [pool.submit(analyse, i) for i in range(500)]
                else:
                    futures, i = [], 0
                    while time.monotonic() - began < stall + 5:
                        futures.append(pool.submit(analyse, i))
                        i += 1
                        time.sleep(max(0.0, began + i / rate - time.monotonic()))
                while time.monotonic() - began < stall:
                    peak[0] = max(peak[0], rss_kib(svc.proc.pid))
                    time.sleep(0.2)
                log.resume()
                replies = dict(f.result() for f in futures)
            # A request whose analysis could not finish (code 4) logs no result.
            wanted = {rid for rid, reply in replies.items()
                      if reply.startswith(f"{rid},".encode()) and not reply.startswith(f"{rid},4".encode())}
            verdicts = len(wanted)
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline and not wanted <= set(RESULT.findall(log.text())):
                time.sleep(0.5)
            time.sleep(1)
            text = log.text()
            missing = len(wanted - set(RESULT.findall(text)))
            return verdicts, missing, len(LOST.findall(text)), (peak[0] - before) / 1024, longest[0]
        finally:
            log.close()
            svc.stop()


def refused(build, seconds, rate=100):
    """(standard output's lines, its bytes, tracebacks in it, verdicts) of a
    run at `rate` analyses a second while orv.log refuses writes for
    `seconds`, then 2 s more with writes taken."""
    with Backend() as backend, tempfile.TemporaryDirectory() as tmp:
        api = FirewallApi(backend, vhosts=["*"])
        svc = ServiceRun(tmp, api.base_url, debug=True, wait_scale=1.0)
        api.install_models(svc.models_dir)
        try:
            svc.start(env=environment(build, tmp))
            svc.wait_log("Quelvar AI ORV running on")
            resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE,
                             (svc.log_file.stat().st_size, resource.RLIM_INFINITY))
            began, futures = time.monotonic(), []
            with ThreadPoolExecutor(32) as pool:
                i = 0
                while time.monotonic() - began < seconds + 2:
                    if time.monotonic() - began >= seconds:
                        resource.prlimit(svc.proc.pid, resource.RLIMIT_FSIZE,
                                         (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
                    futures.append(pool.submit(exchange, ("127.0.0.1", svc.ml_port),
                                               analysis_request(f"x{i}", vhost="shop.example.test"), 120))
                    i += 1
                    time.sleep(max(0.0, began + i / rate - time.monotonic()))
                verdicts = sum(f.result().startswith(b"x") for f in futures)
        finally:
            svc.stop()
        out = svc.output()
        return len(out.splitlines()), len(out.encode()), out.count("Traceback"), verdicts


def surrogates(build, seconds, rate=100, every=10):
    """(ordinary requests, those with their received line, requests carrying
    a lone surrogate, those with theirs, lines saying that the file refused
    writes or took them again) of a run at `rate` analyses a second for
    `seconds`, every `every`-th request's ID and host carrying "\\udce9"."""
    with Backend() as backend, tempfile.TemporaryDirectory() as tmp:
        api = FirewallApi(backend, vhosts=["*"])
        svc = ServiceRun(tmp, api.base_url, debug=True, wait_scale=1.0)
        api.install_models(svc.models_dir)
        sent = {True: [], False: []}
        try:
            svc.start(env=environment(build, tmp))
            svc.wait_log("Quelvar AI ORV running on")
            began, futures = time.monotonic(), []
            with ThreadPoolExecutor(32) as pool:
                i = 0
                while time.monotonic() - began < seconds:
                    odd = i % every == 0
                    rid, host = ((f"s{i}\udce9", "shop\udce9.example.test") if odd
                                 else (f"o{i}", "shop.example.test"))
                    sent[odd].append(f"Request {rid} ({host}) received".encode("utf-8", "backslashreplace").decode())
                    futures.append(pool.submit(exchange, ("127.0.0.1", svc.ml_port),
                                               analysis_request(rid, vhost=host), 120))
                    i += 1
                    time.sleep(max(0.0, began + i / rate - time.monotonic()))
                for f in futures:
                    f.result()
            last = sent[False][-1]
            deadline = time.monotonic() + 60
            while not any(m.startswith(last) for m in svc.messages()) and time.monotonic() < deadline:
                time.sleep(0.1)
        finally:
            svc.stop()
        messages, out = svc.messages(), svc.output()
        shown = {m.split(" from ")[0] for m in messages if " received from " in m}
        file_lines = sum(("again: " in line or "An error occurred while writing log records" in line)
                         for line in out.splitlines() + messages)
        return (len(sent[False]), sum(r in shown for r in sent[False]), len(sent[True]),
                sum(r in shown for r in sent[True]), file_lines)


def main():
    builds = [("this build", None)] + ([("previous build", PREVIOUS_BUILD)] if PREVIOUS_BUILD else [])
    rows = [(f"burst of 500, stall {s} s", s, None) for s in BURST_STALLS] + \
           [(f"100/s, stall {s} s", s, 100) for s in RATE_STALLS]
    for title, stall, rate in rows:
        print(title + ":")
        for name, build in builds:
            verdicts, missing, said, growth, longest = measure(build, stall, rate)
            print(f"  {name}: {verdicts} verdicts, {missing} without their result line, {said} loss lines, "
                  f"main process +{growth:.1f} MiB, longest verdict {longest:.2f} s", flush=True)
    if REFUSE:
        print(f"100/s, orv.log refusing writes for {REFUSE} s, then taking them for 2 s:")
        for name, build in builds:
            lines, size, tracebacks, verdicts = refused(build, REFUSE)
            print(f"  {name}: {verdicts} verdicts; standard output {lines} lines, {size} bytes, "
                  f"{tracebacks} tracebacks", flush=True)
    if SURROGATES:
        print(f"100/s for {SURROGATES} s, every tenth request's ID and host carrying a lone surrogate:")
        for name, build in builds:
            ordinary, ordinary_shown, odd, odd_shown, file_lines = surrogates(build, SURROGATES)
            print(f"  {name}: received lines of {ordinary_shown} of {ordinary} ordinary requests and "
                  f"{odd_shown} of {odd} with a lone surrogate; {file_lines} lines saying the file refused "
                  f"writes or took them again", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
