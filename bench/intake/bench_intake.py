"""What the memory bounds of the analysis server cost, side by side with
other builds in one run: each build's server runs in a process of its own
(an allocator setting is a process's), and the rounds go to the builds in
turn, their order rotated, so that a busy machine weighs on all alike.

  intake      the median time of one request answered without a model
              (read, checked, counted, decoded, parsed, its zones decoded):
              JSON of 1 MB whose body is base64 (ASCII), and JSON whose text
              is not ASCII (Cyrillic prose, one emoji) of 100 KB, 1 MB, 8 MB;
  latency     one client's median time of an ordinary request judged by the
              models (worker, hand-over, the table's read, reply);
  fp table    the read of a published false-positive table of BENCH_FP_ROWS
              rows (100,000) as an analysis worker reads it
              (ns.kt_data_df.copy());
  secrets     registering BENCH_SECRETS (300) known secrets one after the
              other, each round in a fresh process.

Every figure is printed with its ratio to the first former build, the goal
being at most 1.05.

    BENCH_FORMER_BUILD=/path/to/previous/build [BENCH_BASE_BUILD=/path/to/another/build] \
    PYTHONPATH=build .venv/bin/python bench/intake/bench_intake.py

Without a former build it prints this build's figures alone. BENCH_ROUNDS
(5) sets the rounds.
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "..", "tests")
sys.path.insert(0, TESTS)

from support.mlclient import analysis_request, exchange  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
FP_ROWS = int(os.environ.get("BENCH_FP_ROWS", "100000"))
SECRETS = int(os.environ.get("BENCH_SECRETS", "300"))
PROSE = "Съешь же ещё этих мягких французских булок, да выпей чаю. "


def ascii_request(size):
    body = (b"name=alice&city=paris&comment=great product, fast delivery&" * (size // 40))[:size * 3 // 4]
    req = analysis_request("intake", "other.test", uri="/upload")
    req["body"] = base64.b64encode(body).decode()
    return json.dumps(req).encode()


def prose_request(size):
    """A request whose own text is not ASCII: a member of prose, as a peer
    may add one, with one character outside the basic plane."""
    req = analysis_request("intake", "other.test", uri="/comment")
    req["comment"] = ("\U0001F600 " + PROSE * (size // len(PROSE.encode())))
    return json.dumps(req, ensure_ascii=False).encode()


def model_request():
    return json.dumps(analysis_request(
        "latency", "shop.test", uri="/catalog/products/list.html",
        args="page=2&sort=price&order=asc&lang=en-us&q=running shoes",
        ua="Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
        cookie="sessionid=ab12cd34ef; theme=dark; consent=yes",
        body="name=alice&city=paris&comment=great product, fast delivery")).encode()


# (name, request, its reply, requests a round)
INTAKE = [
    ("intake, 1 MB, ASCII", ascii_request(1_000_000), b"intake,2", 20),
    ("intake, 100 KB, not ASCII", prose_request(100_000), b"intake,2", 60),
    ("intake, 1 MB, not ASCII", prose_request(1_000_000), b"intake,2", 20),
    ("intake, 8 MB, not ASCII", prose_request(8_000_000), b"intake,2", 4),
    ("latency, one client", model_request(), None, 10),
]


# ---- the processes of one build --------------------------------------------


def serve():
    """A build's server: the stand-in models for shop.test, no model for any
    other host, and a published table; then timed reads of the table on
    request (a line "read N" on its input)."""
    import threading

    import pandas as pd

    import orv_core
    from support.line_log import LineLog
    from support.models import trained_maps

    rf, vect = trained_maps()
    log = LineLog(os.devnull)
    server = orv_core.MLServer(True, ["shop.test"], [rf], [vect], ["shop.test"], "k", "http://127.0.0.1:1/",
                               {}, {}, {}, "127.0.0.1", 0, "/tmp", log, False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    columns = list(orv_core.zones) + ["vhost"]
    orv_core.update_kt_data_df(pd.DataFrame({c: [f"{c} item {i} of the export" for i in range(FP_ROWS)]
                                             for c in columns}))
    print(server.server_address[1], flush=True)
    # Commands read from the descriptor, not sys.stdin: a worker's start
    # closes sys.stdin and must not meet its lock held.
    for line in lines(0):
        command, n = line.split()
        times = []
        for _ in range(int(n)):
            started = time.perf_counter()
            orv_core.ns.kt_data_df.copy()
            times.append(time.perf_counter() - started)
        print(json.dumps(times), flush=True)
    server.shutdown()
    server.server_close()


def lines(fd):
    pending = b""
    while chunk := os.read(fd, 4096):
        pending += chunk
        *complete, pending = pending.split(b"\n")
        yield from (line.decode() for line in complete)


def register():
    """Registers SECRETS known secrets (geolocation tokens, each met by a
    look-up of an address that is not public) and prints the seconds."""
    import orv_core
    from support.line_log import LineLog

    log = LineLog(os.devnull)
    tokens = [f"tok-{i:04d}-{os.urandom(8).hex()}" for i in range(SECRETS)]
    started = time.perf_counter()
    for token in tokens:
        orv_core.get_geoip("10.0.0.1", token, {}, {}, log)
    print(time.perf_counter() - started, flush=True)


def environment(build):
    return dict(os.environ, PYTHONPATH=os.pathsep.join([build, TESTS]))


class Build:
    def __init__(self, name, path):
        self.name, self.path = name, os.path.abspath(path)
        self.server = subprocess.Popen([sys.executable, __file__, "--serve"], env=environment(self.path),
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.address = ("127.0.0.1", int(self.server.stdout.readline()))
        self.times = {}

    def record(self, name, seconds):
        self.times.setdefault(name, []).extend(seconds)

    def intake_round(self, name, request, reply, n):
        seconds = []
        for _ in range(n):
            started = time.perf_counter()
            got = exchange(self.address, request, timeout=120)
            seconds.append(time.perf_counter() - started)
            assert got == reply or (reply is None and got.startswith(b"latency,")), (self.name, name, got[:80])
        self.record(name, seconds)

    def table_round(self, n=5):
        self.server.stdin.write(f"read {n}\n")
        self.server.stdin.flush()
        self.record("fp table read", json.loads(self.server.stdout.readline()))

    def secrets_round(self):
        out = subprocess.run([sys.executable, __file__, "--register"], env=environment(self.path), check=True,
                             capture_output=True, text=True).stdout
        self.record(f"registering {SECRETS} secrets", [float(out)])

    def close(self):
        self.server.stdin.close()
        self.server.wait(60)


def builds():
    now = os.environ.get("PYTHONPATH", "build").split(os.pathsep)[0]
    named = [("previous", os.environ.get("BENCH_FORMER_BUILD")), ("base", os.environ.get("BENCH_BASE_BUILD")),
             ("now", now)]
    return [(name, path) for name, path in named if path]


def main():
    all_builds = [Build(name, path) for name, path in builds()]
    try:
        for b in all_builds:  # the worker pool, the first imports
            for name, request, reply, _ in INTAKE:
                b.intake_round(name, request, reply, 2)
            b.times.clear()
        for r in range(ROUNDS):
            order = all_builds[r % len(all_builds):] + all_builds[:r % len(all_builds)]
            for name, request, reply, n in INTAKE:
                for b in order:
                    b.intake_round(name, request, reply, n)
            for b in order:
                b.table_round()
            for b in order + order[::-1] + order + order[::-1]:
                b.secrets_round()
    finally:
        for b in all_builds:
            b.close()
    report(all_builds)


def report(all_builds):
    first = all_builds[0]
    print(f"analysis server: median ms, {ROUNDS} rounds in turn; ratios to {first.name} ({first.path}) of the "
          f"medians, and of the fastest in brackets; goal at most 1.05")
    print(f"{'':34}" + "".join(f"{b.name:>11}" for b in all_builds)
          + "".join(f"{b.name + ' ratio':>20}" for b in all_builds[1:]))
    for name in first.times:
        medians = [statistics.median(b.times[name]) * 1000 for b in all_builds]
        fastest = [min(b.times[name]) * 1000 for b in all_builds]
        print(f"{name:34}" + "".join(f"{m:11.2f}" for m in medians)
              + "".join(f"{m / medians[0]:13.2f} ({f / fastest[0]:.2f})" for m, f in zip(medians[1:], fastest[1:])))


if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        serve()
    elif sys.argv[1:] == ["--register"]:
        register()
    else:
        main()
